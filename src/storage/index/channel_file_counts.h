#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/index/identifier_keys.h"

namespace qv::storage::index {

struct ChannelFileCount
{
    std::string channel_id; // as stored, decrypted
    std::int64_t files = 0;

    bool operator==(const ChannelFileCount&) const = default;
};

/// The active `files` rows per channel (channel ids decrypted, so encrypted rows of one channel count
/// together), without empty ids and the multi-part marker "qvmulti", in order of first appearance.
/// Read-only: a missing file or `files` table gives an empty list, and nothing is created.
[[nodiscard]] Result<std::vector<ChannelFileCount>>
count_active_files_by_channel(const std::filesystem::path& db_path, const IdentifierKeys& keys);

} // namespace qv::storage::index
