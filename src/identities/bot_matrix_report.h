#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The report of the long bot/channel operations, shared by the Bot Tokens tab and qvctl: which tab a row
// belongs in, the log line of a row, and the history of the last report kept in the settings document.
// Thread: any; save_bot_matrix_rows writes the settings (blocking).
namespace qv::identities::fleet {

inline constexpr std::size_t kBotMatrixHistoryLimit = 1000;
inline constexpr const char* kMatrixRowsKey = "BOT_CHANNEL_MATRIX_LAST_ROWS";
inline constexpr const char* kMatrixSavedAtKey = "BOT_CHANNEL_MATRIX_LAST_SAVED_AT";

enum class MatrixBucket
{
    ok,
    todo,
    deferred, // "Flood"
};

/// `ok` gives ok; a status with "flood", "rinviato" or "limite", or a detail with "flood", gives deferred;
/// anything else todo (case ignored).
[[nodiscard]] MatrixBucket matrix_row_bucket(const nlohmann::json& row);

/// "L", "I", "M", "C" for read, send, edit and delete, in this order; "-" when none.
[[nodiscard]] std::string permission_short(const nlohmann::json& row);
/// "lettura: si, invio: no, ...".
[[nodiscard]] std::string permission_detail(const nlohmann::json& row);

/// The short reason of a detail: the known Telegram refusals explained, else the text before
/// "(caused by", cut to 220 characters unless it is about a flood wait.
[[nodiscard]] std::string simplify_bot_matrix_detail(std::string_view detail);
/// "✅ 3/10 @bot -> Canale: riuscita: messaggi ok [LIMC] - detail".
[[nodiscard]] std::string
bot_matrix_log_line(int done, int total, const nlohmann::json& row, bool include_perms);
/// Rows 1 to 3, the last, and every step-th (step = max(10, total / 20); 10 when total <= 0).
[[nodiscard]] bool should_log_bot_progress(long long done, long long total);

/// The rows that are maps, the last kBotMatrixHistoryLimit of them.
[[nodiscard]] std::vector<nlohmann::json> compact_bot_history_rows(const nlohmann::json& rows);
/// Exactly the history fields of one report row.
[[nodiscard]] nlohmann::json history_row(const nlohmann::json& row);
/// The history rows of `rows` (last kBotMatrixHistoryLimit) and `saved_at`, as settings changes.
[[nodiscard]] nlohmann::json history_changes(const nlohmann::json& rows, const std::string& saved_at);
/// The local time now as "YYYY-MM-DDTHH:MM:SS".
[[nodiscard]] std::string local_time_to_seconds();
/// Writes the history into the settings document (save_config).
[[nodiscard]] Result<void> save_bot_matrix_rows(const nlohmann::json& rows);

} // namespace qv::identities::fleet
