#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"

// The library-bot registry's tables of the media database (`media_library_bots`, `media_library_bot_links`):
// mirroring the configured tokens into it, and the channels a library's bots must read.
namespace qv::storage::media {

/// A configured library-bot token as the registry stores it: never the token itself.
struct LibraryBotToken
{
    std::string bot_key;
    std::string token_id;
    std::string token_hint;
};

/// Marks exactly `tokens` configured (inserting the new ones, enabling them, labelling them by their hint
/// when they have no label), every other bot not configured, and enabled bots no longer configured
/// `missing`; one BEGIN IMMEDIATE transaction under the file's busy retry. Links stay as they are.
[[nodiscard]] Result<void> sync_library_bot_tokens(const MediaDb& media,
                                                   const std::vector<LibraryBotToken>& tokens);

/// The distinct channel ids (trimmed, first-seen order) holding the library's items or their parts,
/// without empty ids and the virtual multipart channel.
[[nodiscard]] Result<std::vector<std::string>> library_channel_ids(const MediaDb& media,
                                                                   std::int64_t library_id);

} // namespace qv::storage::media
