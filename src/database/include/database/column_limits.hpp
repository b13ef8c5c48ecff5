#pragma once
// The sizes of the text columns that store what visitors type, as
// db/schema.sql declares them: the one place that knows them. Input is
// checked against them before any database work, so that an over-long text
// is refused as invalid input rather than failing at the database.
#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace database {

struct ColumnLimit {
    std::string_view table;
    std::string_view column;
    size_t maxChars;  // VARCHAR(n): characters, not bytes
};

// Every text column written from request input.
std::span<const ColumnLimit> columnLimits();

// An error naming field when value has more characters than table.column
// holds. A column missing from the table is a programming error: it fails
// every value, so that a test shows it at once.
common::Status checkLength(std::string_view table, std::string_view column, std::string_view value,
                           std::string_view field);

}  // namespace database
