#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv::identities {

// What the upload engine needs of the media library's bots: the bots linked to the libraries stored in a
// channel, which older configurations upload through. The media library implements the port over its
// database; until it does, NoUploadLibraryBots stands in and answers no links.
// Thread: any; the calls block on the media database, so coroutines call them on a worker.
class UploadLibraryBots
{
public:
    virtual ~UploadLibraryBots() = default;

    /// Configured library-bot token records (`bot_key` and the token fields) of bots linked to an
    /// enabled library.
    [[nodiscard]] virtual Result<std::vector<nlohmann::json>> assigned_library_bot_tokens() = 0;
    /// Ascending ids of the enabled libraries with items stored in the channel (any id form).
    [[nodiscard]] virtual Result<std::vector<std::int64_t>> library_ids_for_channel(std::string_view channel_id) = 0;
    /// The library's enabled bot links (`bot_key`, `library_id`, `priority`, `is_primary`, `channel_status`,
    /// `can_send`, ..., the bot's `username`, `label`, `token_hint`), primary first, then by priority.
    [[nodiscard]] virtual Result<std::vector<nlohmann::json>> list_library_bot_links(std::int64_t library_id) = 0;
    /// The bot's row in the library bot registry, or none.
    [[nodiscard]] virtual Result<std::optional<nlohmann::json>> get_library_bot(std::string_view bot_key) = 0;
    /// The distinct channel ids holding the library's items, in first-seen order.
    [[nodiscard]] virtual Result<std::vector<std::string>> library_channel_ids(std::int64_t library_id) = 0;
};

/// The stand-in while the media library keeps no bot links: every answer is empty.
class NoUploadLibraryBots final : public UploadLibraryBots
{
public:
    Result<std::vector<nlohmann::json>> assigned_library_bot_tokens() override { return std::vector<nlohmann::json>{}; }
    Result<std::vector<std::int64_t>> library_ids_for_channel(std::string_view) override
    {
        return std::vector<std::int64_t>{};
    }
    Result<std::vector<nlohmann::json>> list_library_bot_links(std::int64_t) override
    {
        return std::vector<nlohmann::json>{};
    }
    Result<std::optional<nlohmann::json>> get_library_bot(std::string_view) override
    {
        return std::optional<nlohmann::json>{};
    }
    Result<std::vector<std::string>> library_channel_ids(std::int64_t) override { return std::vector<std::string>{}; }
};

} // namespace qv::identities
