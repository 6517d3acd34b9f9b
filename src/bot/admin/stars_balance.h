#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/delivery/stars/admin_reads.h"

namespace botapi {
struct Config;
}

// The Stars panel's live refresh: the payments summary, the payers named from Telegram, the real balance,
// and Telegram's incoming transactions checked against the paid payments of the ledger. Blocking (the bot
// database, the configuration file and the Bot API): from a worker.
namespace qv::bot::admin {

/// The Bot API reads the refresh makes, with the bot's token.
struct StarsReads
{
    std::function<stars::ReadResult<stars::StarAmount>(const std::string& token)> balance;
    std::function<stars::ReadResult<std::vector<nlohmann::json>>(
        const std::string& token, std::int64_t offset, std::int64_t limit)>
        transactions;
    std::function<stars::ReadResult<stars::ChatProfile>(const std::string& token, std::int64_t user)> profile;
};

inline constexpr int kLedgerPageSize = 100;
inline constexpr int kLedgerMostTransactions = 1000;
inline constexpr int kPayersNamedPerRun = 8;

/// One run: `ok`, `balance` {`amount`, `nanostar_amount`}, `summary`, `error` and, once the balance was
/// read, `ledger` {`telegram_in`, `db_paid`, `unmatched` (Telegram's charges the ledger lacks), `missing`
/// (paid payments Telegram does not list)}.
[[nodiscard]] nlohmann::ordered_json refresh_stars_snapshot(const std::filesystem::path& config,
                                                            const StarsReads& reads);
/// The same over a Bot API client of its own at `api`, made and ended within the call.
[[nodiscard]] nlohmann::ordered_json refresh_stars_snapshot(const std::filesystem::path& config,
                                                            const botapi::Config& api);

/// The status line of an arrived snapshot: "Saldo aggiornato: <now_text>" with the ledger's verdict, or
/// "Solo dati locali: <error>" (at most 120 characters of it).
[[nodiscard]] std::string stars_status_text(const nlohmann::ordered_json& snapshot,
                                            const std::string& now_text);
/// One line per charge the ledger lacks (user, Stars, date, charge); "" when none.
[[nodiscard]] std::string ledger_tooltip(const nlohmann::ordered_json& snapshot);

} // namespace qv::bot::admin
