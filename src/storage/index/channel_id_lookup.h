#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/index/identifier_keys.h"
#include "storage/index/trash.h"

// Database-backed channel identifier questions: whether a stored reference belongs to the account's own
// Saved Messages. The pure channel forms live in storage/formats/channel_id_forms.h.
namespace qv::storage::index {

/// True for a Saved Messages alias, or for a stored files row of (any form of) the channel and the message
/// marked as Saved Messages: the peer kind its additional_info records (me/self/saved_messages; any other
/// kind says no), or, for a row that records none, a phone's backup caption (a Media caption naming a
/// device, or in the "qvg-" form). The library's own Media captions (covers posted to channels) mark nothing.
/// Never fails: a missing file, table or column, or any SQLite error, gives false.
[[nodiscard]] bool is_saved_messages_reference(const ChannelRef& channel,
                                               const MessageRef& message,
                                               const std::filesystem::path& db_path,
                                               const IdentifierKeys& keys);
/// get_db_name() and the cipher of the settings.
[[nodiscard]] bool is_saved_messages_reference(const ChannelRef& channel, const MessageRef& message = {});

/// True when a files row's additional_info says its message lives in Saved Messages (peer_kind me, self
/// or saved_messages, at the top or under quiverly_media / quiverly_gallery). A caption alone never does.
[[nodiscard]] bool additional_info_marks_saved_messages(std::string_view additional_info);

/// True when any pair is a Saved Messages reference.
[[nodiscard]] bool references_include_saved_messages(const std::vector<FilePair>& pairs,
                                                     const std::filesystem::path& db_path,
                                                     const IdentifierKeys& keys);
[[nodiscard]] bool references_include_saved_messages(const std::vector<FilePair>& pairs);

} // namespace qv::storage::index
