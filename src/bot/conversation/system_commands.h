#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The built-in command records of the bot (always taken from here, never from commands.json), their
// merge with the configured ones, and the trigger rule both share.
namespace qv::bot {

/// The thirteen system triggers, in their fixed order, all lower case.
inline constexpr std::array<std::string_view, 13> kSystemCommandTriggers{"/start",
                                                                         "/file",
                                                                         "/lista",
                                                                         "/preferiti",
                                                                         "/continua",
                                                                         "/login",
                                                                         "/premium",
                                                                         "/profilo",
                                                                         "/help",
                                                                         "/stat",
                                                                         "/admin",
                                                                         "/app",
                                                                         "/quiverly"};

[[nodiscard]] bool is_system_trigger(std::string_view lower_trigger);

/// The old default /start answer, compared after {BOT_NAME} is filled in.
inline constexpr std::string_view kLegacyStartResponse =
    "Benvenuto sul bot di {BOT_NAME}. Qui potrai ispezionare i file gestiti.";

struct GlobalShortcut
{
    std::string_view label;
    std::string_view command;
};

/// The six reply-keyboard labels and their commands, in keyboard order.
[[nodiscard]] const std::array<GlobalShortcut, 6>& global_shortcuts();
/// The command of a label; empty for any other text.
[[nodiscard]] std::string_view shortcut_command(std::string_view label);

/// Fresh copies, at every call, of the thirteen built-in records in their fixed order (fields trigger,
/// response, icon, media, buttons, system_locked, targets).
[[nodiscard]] nlohmann::ordered_json generic_system_commands();

/// The built-in records, then the given ones that are objects with a non-empty trigger that is neither a
/// system trigger nor a lower-case repeat, copied with the normalised trigger and system_locked false,
/// sorted by lower-case trigger. Anything that is not a list counts as an empty one. Never fails.
[[nodiscard]] nlohmann::ordered_json merge_system_commands(const nlohmann::ordered_json& commands);

/// Trimmed; leading '*' removed; '/' put in front; an "@bot" suffix of the command word dropped when the
/// word has text on both sides of its first '@'. A value that is not text gives "".
[[nodiscard]] std::string normalize_command_trigger_value(const nlohmann::ordered_json& value);
[[nodiscard]] std::string normalize_command_trigger(std::string_view value);

/// The built-in Markdown of /premium, /app and /quiverly.
[[nodiscard]] std::string default_premium_text();

} // namespace qv::bot
