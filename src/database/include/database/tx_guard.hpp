#pragma once
#include <string_view>

#include "database/database.hpp"
#include "logging/logger.hpp"

namespace database {

// Rolls a transaction back on every way out unless it has ended (committed
// or rolled back), logging "Error rolling back <what> transaction. Error %v"
// when the rollback fails.
class TxGuard {
public:
    TxGuard(database::Tx& tx, std::string_view what) : tx_(tx), what_(what) {}
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;
    ~TxGuard() {
        if (tx_.done()) return;
        if (auto st = tx_.rollback(); !st) {
            logging::Printf("Error rolling back {} transaction. Error {}\n", what_, st.error());
        }
    }

private:
    database::Tx& tx_;
    std::string_view what_;
};

}  // namespace database
