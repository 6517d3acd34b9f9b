#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The texts of the Runtime sub-tab: durations, times, bot names, the error cell, the summary line and the
// colour token of a status. Pure functions. Thread: any.
namespace qv::pages::settings::bot_fleet {

/// "{h}h {m}m" from an hour, "{m}m {s}s" from a minute, else "{s}s"; empty for 0 or less or not a number.
[[nodiscard]] std::string runtime_seconds_label(const nlohmann::json& seconds);
/// Local "%d/%m %H:%M:%S"; empty for 0 or less or not a number.
[[nodiscard]] std::string runtime_time_label(const nlohmann::json& timestamp);
/// bot_username, else bot_label, token_id, bot_key, bot_sig, else "bot".
[[nodiscard]] std::string runtime_bot_label(const nlohmann::json& row);
/// "{type}: {first 120 characters of the text}", or whichever of the two there is.
[[nodiscard]] std::string runtime_error_label(const nlohmann::json& flood);
/// The theme token of a status cell's text; empty for the default colour.
[[nodiscard]] std::string_view runtime_status_token(std::string_view status);
/// "Disponibili: ... | Prossimo retry: {time or -}".
[[nodiscard]] std::string runtime_summary_line(const nlohmann::json& snapshot);
/// The "runtime" card: available identities over the identities the snapshot lists.
[[nodiscard]] std::string runtime_card_text(const nlohmann::json& snapshot);
/// A cell's text: empty for absent, empty, null and zero values.
[[nodiscard]] std::string runtime_cell_text(const nlohmann::json& value);

} // namespace qv::pages::settings::bot_fleet
