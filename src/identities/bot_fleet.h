#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The rules of the fleet's bot settings, shared by the Bot Tokens tab and qvctl: how the configured tokens
// are listed, picked and matched to the bots seen in channels, how a token is added, edited and deleted in
// the settings document, and how the autostart switch, the batch rules and the scheduler's priorities are
// stored. Pure functions over the settings map except where a name says it writes.
// Thread: any; the writers read the document again just before they save.
namespace qv::identities::fleet {

inline constexpr const char* kStatusToRead = "da aggiornare";
inline constexpr const char* kNameNotRead = "Nome non letto";

/// BOT_TOKEN_META when it is a map, else an empty map.
[[nodiscard]] nlohmann::json meta_map(const nlohmann::json& settings);
/// The entry of `sig` when it is a map, else an empty map.
[[nodiscard]] nlohmann::json meta_entry(const nlohmann::json& meta, const std::string& sig);
/// BOT_TOKENS as texts exactly as stored (anything but a text reads as empty); empty when not a list.
[[nodiscard]] std::vector<std::string> listed_tokens(const nlohmann::json& settings);

/// One row of the token list: every entry of BOT_TOKENS in order, untrimmed and unfiltered.
struct TokenListRow
{
    std::string token;
    std::string name;   // bot_display_name with a record, else "Nome non letto"
    std::string masked; // mask_token
    std::string status; // the record's, else "da aggiornare"/"ok", then ": error" when the record has one
};

[[nodiscard]] std::vector<TokenListRow> token_list_rows(const nlohmann::json& settings);

/// One row of the token picker: trimmed tokens, empty ones skipped; the status without the error.
struct TokenPickerRow
{
    std::string token;
    std::string name;
    std::string status;
    std::string masked;
};

[[nodiscard]] std::vector<TokenPickerRow> token_picker_rows(const nlohmann::json& settings);

/// The single checked row when exactly one is checked, else the current row (-1: none).
[[nodiscard]] int selected_token_index(const std::vector<int>& checked_rows, int current_row);

/// Configured tokens by signature and by lower-case name variant; the later token wins a shared key.
struct IdentityMaps
{
    std::map<std::string, std::string> by_sig;
    std::map<std::string, std::string> by_name;
};

[[nodiscard]] IdentityMaps configured_bot_tokens_by_identity(const nlohmann::json& settings);
/// How a bot found in a channel (an access row) is named: its username with "@" unless the name already
/// starts with "@", else the name, else "bot".
[[nodiscard]] std::string channel_bot_display_name(const nlohmann::json& row);
/// The configured token of an access row: by its token_sig or bot_sig first, then by its name; empty
/// when none.
[[nodiscard]] std::string configured_token_for(const nlohmann::json& row, const IdentityMaps& maps);

// ---- token add, edit and delete ----

/// The record of a token never read: the masked token as its name, "da aggiornare", never checked.
[[nodiscard]] nlohmann::json placeholder_meta(std::string_view token);

/// A change to the token keys: the keys to save, or why it is refused (an empty refusal and no changes:
/// nothing to do).
struct TokenChange
{
    std::string refusal;
    nlohmann::json changes = nlohmann::json::object(); // BOT_TOKENS, BOT_TOKEN, BOT_TOKEN_META
    std::string preferred;                             // the token the list selects afterwards
    std::string removed;                               // the token taken out of the list (edit and delete)

    [[nodiscard]] bool has_changes() const { return !changes.empty(); }
};

/// Appends the trimmed answer; "Il token è già presente." when it is listed.
[[nodiscard]] TokenChange add_token_change(const nlohmann::json& settings, std::string_view answer);
/// Replaces entry `index`; "Esiste già un token identico." when another entry equals the answer.
[[nodiscard]] TokenChange
edit_token_change(const nlohmann::json& settings, int index, std::string_view answer);
/// Removes entry `index`; the first remaining token becomes primary when the primary goes.
[[nodiscard]] TokenChange delete_token_change(const nlohmann::json& settings, int index);

/// Saves a change through save_config.
[[nodiscard]] Result<void> save_token_change(const TokenChange& change);

/// The folders of the settings and backup bots' sessions under the data folder the settings name.
[[nodiscard]] std::vector<std::filesystem::path> bot_session_folders(const nlohmann::json& settings);
/// Deletes the session files of a removed token (settings_bot_<id>.session*, backup_bot_<id>.session*)
/// unless a token still configured has the same id. Returns how many were deleted.
int remove_token_sessions(const std::string& removed,
                          const std::vector<std::string>& still_configured,
                          const std::vector<std::filesystem::path>& folders);

// ---- autostart, batch rules ----

/// Sets `auto_start` in the bot plug-in's document; the failure's text when it could not.
[[nodiscard]] Result<void> mirror_auto_start(bool enabled);

struct BatchRules
{
    int bots = 4;
    int channels = 20;
    int parallel = 1;
    int pause_ms = 8000;
};

/// The values the rule boxes start from: the parallel box always 1, the pause at least 8000 ms.
[[nodiscard]] BatchRules batch_rules_shown(const nlohmann::json& settings);
/// The four settings keys for the boxes' values.
[[nodiscard]] nlohmann::json batch_rules_changes(const BatchRules& boxes);
/// The scheduler change that goes with them: no allocation caps, the settings plug-in uncapped and its
/// pause in seconds.
[[nodiscard]] nlohmann::json batch_rules_scheduler_change(int pause_ms);
[[nodiscard]] std::string batch_rules_message(const BatchRules& boxes);

// ---- scheduler priorities ----

struct PriorityValues
{
    bool enabled = true;
    std::int64_t aging = 25;
    std::int64_t streaming = 400;
    std::int64_t upload = 300;
    std::int64_t caption = 200;
    std::int64_t deletion = 200;
    std::int64_t download = 100;
};

/// From the scheduler's defaults; a default that is 0 or missing counts as the built-in number.
[[nodiscard]] PriorityValues recommended_priority_values(const nlohmann::json& defaults);
/// What the page shows for a stored configuration: priorities 1..999, aging 0..200.
[[nodiscard]] PriorityValues priority_values_from_config(const nlohmann::json& config,
                                                         const PriorityValues& recommended);
/// The change a save merges: the scheduler flags and the five priorities.
[[nodiscard]] nlohmann::json priority_change(const PriorityValues& values);
/// "Ordine attuale: Streaming (400) > ... . Aging: +25 punti ogni 30s."
[[nodiscard]] std::string priority_order_line(const PriorityValues& values);
/// The warning, the disabled note or the recommended note.
[[nodiscard]] std::string priority_status_line(const PriorityValues& values);

} // namespace qv::identities::fleet
