#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "channels/copy/selected_copy.h"
#include "storage/index/identifier_keys.h"

namespace qv::channels::copy {

/// A file picked by itself: its row's (message id, channel id) as stored or plain.
struct PickedFile
{
    std::string message_id;
    std::string channel_id;
};

/// The copy jobs of a selection of the index: each picked file (relative path empty), then every active
/// file below each picked folder (relative path: the folder's name and the folders below it), ordered by
/// folder, name without case, message id and channel id; each message once. The final caption is the
/// source caption. Blocking (SQLite).
[[nodiscard]] Result<std::vector<CopyJob>> collect_send_jobs(const std::filesystem::path& db_path,
                                                             const storage::index::IdentifierKeys& keys,
                                                             const std::vector<std::string>& folders,
                                                             const std::vector<PickedFile>& files);

} // namespace qv::channels::copy
