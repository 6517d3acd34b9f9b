#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "mtproto/sim/store.h"

namespace mtproto::sim::detail {

/// The SHA-256 of each pending upload, taken while its parts arrive, so that the send joins the parts in
/// one pass instead of reading them twice. Only a shortcut: whatever casts doubt on it (a part stored
/// twice, an upload forgotten to bound the memory) leaves the join to hash the parts itself.
/// Thread: any; parts of one upload may arrive at once on several threads.
class UploadDigests final
{
public:
    /// Part `index` of the upload is stored in `dir` (write_upload_part) and holds `bytes`. A part that
    /// comes before those ahead of it is read back from `dir` when its turn comes.
    void stored(std::int64_t account,
                std::int64_t file_id,
                int index,
                std::string_view bytes,
                const std::filesystem::path& dir);
    /// The digest and size of parts 0 to `parts` - 1 when each was stored once and there were no more;
    /// nullopt otherwise. The upload is forgotten either way.
    [[nodiscard]] std::optional<BlobInfo> take(std::int64_t account, std::int64_t file_id, int parts);

    /// Uploads followed at once; the oldest beyond this is forgotten.
    static constexpr std::size_t kMaxUploads = 64;

private:
    struct Upload;
    using Key = std::pair<std::int64_t, std::int64_t>;

    std::mutex m_mutex;
    std::map<Key, std::shared_ptr<Upload>> m_uploads;
    std::uint64_t m_started = 0;
};

} // namespace mtproto::sim::detail
