#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

// Which bots of the system offer /help, as the command table's file says now: the /help record's targets
// normalised, a decision per bot, and the registered bots that offer it with their labels. Nothing is
// cached, so an edit of the table applies at the next question. Thread: any thread that may block.
namespace qv::bot {

struct HelpTargets
{
    bool all = true;
    std::vector<std::string> bot_types;
    std::vector<std::string> bot_keys;

    bool operator==(const HelpTargets&) const = default;
};

/// A bot as its callers describe it.
struct HelpBot
{
    std::string bot_key;
    std::string bot_type = "media";
    std::string label;
    std::string username;
    std::string token_hint;
};

/// Anything but an object: every bot. Lists trimmed, blanks and repeats dropped; restricted to nobody
/// reads as everybody.
[[nodiscard]] HelpTargets normalize_targets(const nlohmann::json& targets);

/// The command records of the file as it stands: a missing file is one /help record for every bot; a file
/// that cannot be read or parsed, no record; a top level that is not an object is the error.
[[nodiscard]] Result<std::vector<nlohmann::json>> load_commands(const std::filesystem::path& file);
[[nodiscard]] Result<std::vector<nlohmann::json>> load_commands();

/// The targets of the first record whose trimmed trigger is "/help"; every bot without one.
[[nodiscard]] Result<HelpTargets> help_command_targets(const std::filesystem::path& file);
[[nodiscard]] Result<HelpTargets> help_command_targets();

[[nodiscard]] bool bot_allows_help(const HelpBot& bot, const HelpTargets& targets);
/// With the file's current targets; a failure to load them offers /help.
[[nodiscard]] bool bot_allows_help(const HelpBot& bot);

/// The registered bots (the registry refreshed first when `sync`) that offer /help, in the registry's
/// order; none when the registry cannot be read. Fails only when the targets cannot be loaded.
[[nodiscard]] Result<std::vector<HelpBot>> help_enabled_bots(bool sync = true);
/// Every registered bot in the registry's order (none when it cannot be read).
[[nodiscard]] std::vector<HelpBot> registered_help_bots(bool sync);

/// "<name> - <kind>": the first non-empty of label, username, token hint and key, else "Bot"; the kind
/// "Librerie" for a library bot, "File Manager" for any other.
[[nodiscard]] std::string label_for_bot(const HelpBot& bot);

} // namespace qv::bot
