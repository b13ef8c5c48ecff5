// Prints the column-size table that input is checked against, one
// "table.column maxChars" line per column, for tests/openapi/check_limits.py.
#include <fmt/format.h>

#include "database/column_limits.hpp"

int main() {
    for (const auto& l : database::columnLimits()) fmt::print("{}.{} {}\n", l.table, l.column, l.maxChars);
    return 0;
}
