#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "bot/ports/bot_services.h"

// Where the bot finds its configuration, its command table and the media files its commands name.
namespace qv::bot::admin {

/// The folders a relative media path is tried against, in order: QUIVERLY_ROOT, the program's install
/// root (the folder holding plugin/), the working folder; each absolute, empty and repeated ones dropped.
[[nodiscard]] std::vector<std::filesystem::path> default_media_path_bases();

/// A command's media text as an existing file: trimmed, a leading "~" and $NAME / ${NAME} expanded
/// (unknown names stay as written); an absolute path only as itself, a relative one joined to each base
/// in turn. None for empty text or when nothing exists. Blocking (stat).
[[nodiscard]] std::optional<std::filesystem::path>
resolve_media_path(std::string_view text, const std::vector<std::filesystem::path>& bases);

/// The BotPaths of a running application: storage's configuration files, and media resolved as above,
/// then confined to the folders the bot may send from.
class PluginBotPaths final : public BotPaths
{
public:
    [[nodiscard]] std::filesystem::path get_config_path() override;
    [[nodiscard]] std::filesystem::path get_commands_path() override;
    [[nodiscard]] std::optional<LocalMediaPath> resolve_media_path(std::string_view value) override;
};

} // namespace qv::bot::admin
