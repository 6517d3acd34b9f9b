#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the token keys of the stream side come from: the data root of the running process and the bot
// plug-in's configuration. The installation's secret files are storage/secret_file.h.
namespace qv::streaming::tokens {

/// The data root of the running process as the environment names it (QUIVERLY_DATA_DIR, QUIVERLY_ROOT).
[[nodiscard]] std::filesystem::path current_data_root();

/// The end-user bot's token: `bot_token` of the bot plug-in's configuration, else the settings' BOT_TOKEN;
/// the first non-empty, trimmed. Empty when neither gives one.
[[nodiscard]] std::string configured_bot_token();

/// A text key of the bot plug-in's configuration, trimmed (empty when absent or not text); none when the
/// file cannot be read as a JSON object.
[[nodiscard]] std::optional<std::string> bot_config_text(const char* key);

} // namespace qv::streaming::tokens
