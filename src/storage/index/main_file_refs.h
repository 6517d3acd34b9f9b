#pragma once

#include <string_view>

#include "base/result.h"
#include "storage/index/file_rows.h"

// What the media library's write-back asks of database.db about one stored message: its caption made equal
// to Telegram's, and whether a cover it uploaded is still an active row. Both find rows through the keyed
// lookup, so rows whose identifiers are stored as tokens are found too.
namespace qv::storage::index {

/// Replaces the caption of the files rows of the message, with the channel id in its bare and its -100
/// form; how many rows. 0 for empty ids and on any failure (a missing table or column included), which is
/// logged at debug level.
[[nodiscard]] int update_main_file_caption_for_ref(FileRowStore& store,
                                                   std::string_view channel_id,
                                                   std::string_view message_id,
                                                   std::string_view caption);

/// True when a files row of exactly this (plain) pair exists and is active; false for empty ids.
[[nodiscard]] Result<bool> active_file_exists(const FileRowStore& store,
                                              std::string_view channel_id,
                                              std::string_view message_id);

} // namespace qv::storage::index
