#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded_replace.h"
#include "mtproto/types.h"

namespace qv {
class FileChangeWatch;
}

// The bot's command table (commands.json normalised and merged with the built-in commands), which
// commands this bot offers, the buttons they carry and the configured callback tokens that stand for
// their values, and the /start welcome and menu built from them. A table is immutable once made; a change
// of the file makes a new one.
namespace qv::bot {

struct BotConfigView;

/// The main bot's type.
inline constexpr std::string_view kMediaBotType = "media";
inline constexpr std::size_t kConfigCallbackTokenHex = 24;
/// The welcome footer's target and the product's name.
inline constexpr std::string_view kDefaultBotName = "Quiverly Bot";

struct CommandButton
{
    std::string label;
    std::string type = "text"; // text, media or link
    std::string argument;
    std::string icon;
};

struct CommandRecord
{
    std::string trigger;
    std::string response;
    std::string icon;
    std::string media;
    std::vector<CommandButton> buttons;
    /// {all, bot_types, bot_keys}, or whatever record the file holds.
    nlohmann::ordered_json targets;
    bool system_locked = false;

    /// The record as commands.json holds it, fields in this order.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

using qv::FileStamp;
using qv::stamp_of;

class CommandTable
{
public:
    CommandTable() = default;
    explicit CommandTable(std::vector<CommandRecord> commands);

    /// The table of a raw command list (the file's `commands`): merged, normalised, merged again.
    [[nodiscard]] static CommandTable from_raw(const nlohmann::ordered_json& raw_commands);

    [[nodiscard]] const std::vector<CommandRecord>& commands() const { return m_commands; }

    /// {"commands": [...]}.
    [[nodiscard]] nlohmann::ordered_json to_document() const;
    /// The first command whose trigger, lower-cased, is `lower_trigger`.
    [[nodiscard]] const CommandRecord* find_lower(std::string_view lower_trigger) const;
    /// The first command whose trigger is exactly `trigger` (after trimming).
    [[nodiscard]] const CommandRecord* find_exact(std::string_view trigger) const;

private:
    std::vector<CommandRecord> m_commands;
};

using CommandTablePtr = std::shared_ptr<const CommandTable>;

/// The table with the built-in commands only.
[[nodiscard]] CommandTablePtr system_command_table();

struct CommandLoadHooks
{
    /// Runs between the read and the rewrite (tests: an editor saving in between).
    std::function<void()> before_rewrite;
};

/// Reads, normalises and, when the file is missing or differs from the table, rewrites it (an atomic 0600
/// guarded replace, indent 4, raw UTF-8), only while the file is still the one read; otherwise it reads
/// again. A file that does not parse as a JSON object is never rewritten: the system commands are served
/// and the fault is logged once per change of the file. A failed rewrite is logged. Blocking (files).
[[nodiscard]] CommandTablePtr load_command_table(const std::filesystem::path& file,
                                                 const CommandLoadHooks* hooks = nullptr);

/// The cached table, following the file through a change watch (never a stat of its own).
/// Thread: any; one load at a time.
class CommandTableSource
{
public:
    explicit CommandTableSource(std::function<std::filesystem::path()> path);
    ~CommandTableSource();
    CommandTableSource(const CommandTableSource&) = delete;
    CommandTableSource& operator=(const CommandTableSource&) = delete;

    /// The table as last loaded; none before the first load.
    [[nodiscard]] CommandTablePtr cached() const;
    /// True when nothing is loaded or the file may have changed since the last load. Never waits.
    [[nodiscard]] bool stale() const;
    /// Loads when stale, then answers the table. Blocking (files): the bot calls it through db_call.
    [[nodiscard]] CommandTablePtr get();

    [[nodiscard]] std::filesystem::path path() const { return m_path(); }

    [[nodiscard]] std::size_t loads() const;

    CommandLoadHooks hooks;

private:
    std::function<std::filesystem::path()> m_path;
    std::unique_ptr<FileChangeWatch> m_watch;
    mutable std::mutex m_lock; // _CMD_LOCK
    CommandTablePtr m_table;
    std::uint64_t m_generation = 0;
    bool m_watching = false;
    std::size_t m_loads = 0;
};

/// The bot key of the configured token; empty without one.
[[nodiscard]] std::string current_bot_key(const BotConfigView& cfg);
[[nodiscard]] bool command_allowed_for_bot(const CommandRecord& command,
                                           std::string_view bot_key,
                                           std::string_view bot_type = kMediaBotType);
[[nodiscard]] std::vector<const CommandRecord*> commands_for_bot(const CommandTable& table,
                                                                 std::string_view bot_key,
                                                                 std::string_view bot_type = kMediaBotType);

/// 24 hex of SHA-256(kind ‖ NUL ‖ value); the kind trimmed and lower-cased, the value as given.
[[nodiscard]] std::string config_callback_token(std::string_view kind, std::string_view value);
/// cfg:<kind>:<token>; throws CallbackDataError "callback config incompleta" for another kind or a
/// blank value.
[[nodiscard]] std::string config_callback_data(std::string_view kind, std::string_view value);
/// The values a kind c, t or m reaches among this bot's commands (empty for others).
[[nodiscard]] std::set<std::string>
configured_callback_values(const CommandTable& table, std::string_view bot_key, std::string_view kind);
/// The one value whose token is `token` (trimmed, any case); empty for none or a collision.
[[nodiscard]] std::string resolve_config_callback_value(const CommandTable& table,
                                                        std::string_view bot_key,
                                                        std::string_view kind,
                                                        std::string_view token);
/// The same over product codes (kind p).
[[nodiscard]] std::string
resolve_token_among(const std::vector<std::string>& values, std::string_view kind, std::string_view token);

/// The address of a link button when Telegram takes it (http, https or tg); none otherwise.
[[nodiscard]] std::optional<std::string> link_button_address(std::string_view argument);

/// Configured buttons as rows of inline buttons (text and media as cfg: tokens, links as URL buttons).
[[nodiscard]] std::vector<std::vector<mtproto::InlineButton>>
command_buttons_to_rows(const std::vector<CommandButton>& buttons, int max_per_row = 2);

/// The icon when it is exactly one code point; empty otherwise.
[[nodiscard]] std::string single_code_point_icon(std::string_view icon);

/// The /start record's extra text ({BOT_NAME} filled in; empty for the legacy default).
[[nodiscard]] std::string start_extra_text(const CommandRecord* entry, const BotConfigView& cfg);
/// The welcome in Markdown.
[[nodiscard]] std::string
build_start_message(const BotConfigView& cfg, const CommandRecord* entry, std::string_view bot_username);

using CommandsByTrigger = std::map<std::string, const CommandRecord*, std::less<>>;
[[nodiscard]] CommandsByTrigger commands_by_lower_trigger(const std::vector<const CommandRecord*>& commands);
[[nodiscard]] std::optional<mtproto::InlineButton> nav_button(const CommandsByTrigger& commands,
                                                              std::string_view trigger,
                                                              std::string_view label,
                                                              std::string_view fallback_icon);
[[nodiscard]] std::vector<std::vector<mtproto::InlineButton>>
start_custom_command_rows(const std::vector<const CommandRecord*>& commands, int max_per_row = 2);

} // namespace qv::bot
