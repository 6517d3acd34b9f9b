/*
 * Hashes an upload's parts in index order while they arrive in whatever order. Each stored part
 * either extends the running SHA-256 or waits by index until the gap before it closes, then is
 * read back from disk. One mutex guards the map and another each upload, so hashing one upload
 * does not hold up the rest. Taking the digest removes the entry and yields a result only for an
 * unbroken run of parts.
 */
#include "mtproto/sim/detail/upload_digests.h"

#include <algorithm>
#include <set>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/sim/detail/upload_parts.h"

namespace mtproto::sim::detail {

struct UploadDigests::Upload
{
    std::mutex mutex;
    std::uint64_t started = 0;
    qv::mtproto::net::Sha256 sha;
    int next = 0;          // the first part not hashed yet
    std::int64_t size = 0; // bytes hashed
    std::set<int> waiting; // stored, ahead of `next`
    bool spoiled = false;  // the digest can no longer be trusted
};

void UploadDigests::stored(std::int64_t account,
                           std::int64_t file_id,
                           int index,
                           std::string_view bytes,
                           const std::filesystem::path& dir)
{
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_uploads[{account, file_id}];
        if (!slot) {
            slot = std::make_shared<Upload>();
            slot->started = ++m_started;
            if (m_uploads.size() > kMaxUploads) {
                // The entry just added has the highest `started`, so it is not the one erased and
                // `slot` stays valid. Later parts of an erased upload start a new entry at part 0.
                const auto oldest =
                    std::min_element(m_uploads.begin(), m_uploads.end(), [](auto& a, auto& b) {
                        return a.second->started < b.second->started;
                    });
                m_uploads.erase(oldest);
            }
        }
        upload = slot;
    }
    std::lock_guard lock(upload->mutex);
    if (upload->spoiled)
        return;
    // Stored again: the file may now hold other bytes than those hashed.
    if (index < upload->next || !upload->waiting.insert(index).second) {
        upload->spoiled = true;
        return;
    }
    // With `next` 0, part 1 only waits; when part 0 arrives it is hashed from `bytes`, then part 1
    // from disk, leaving `next` at 2.
    while (!upload->waiting.empty() && *upload->waiting.begin() == upload->next) {
        std::string read_back;
        std::string_view part = bytes;
        if (upload->next != index) {
            auto file = read_upload_part(dir, upload->next);
            if (!file.ok()) {
                upload->spoiled = true;
                return;
            }
            read_back = std::move(file).value();
            part = read_back;
        }
        upload->sha.update(part);
        upload->size += static_cast<std::int64_t>(part.size());
        upload->waiting.erase(upload->waiting.begin());
        ++upload->next;
    }
}

std::optional<BlobInfo> UploadDigests::take(std::int64_t account, std::int64_t file_id, int parts)
{
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_uploads.find({account, file_id});
        if (it == m_uploads.end())
            return std::nullopt;
        // A `stored` call still hashing keeps its own pointer, and the lock below waits for it.
        upload = std::move(it->second);
        m_uploads.erase(it);
    }
    std::lock_guard lock(upload->mutex);
    // For `parts` 3, `next` must be 3; a waiting part 4 would mean more was sent.
    if (upload->spoiled || upload->next != parts || !upload->waiting.empty())
        return std::nullopt;
    return BlobInfo{qv::crypto::to_hex(upload->sha.finish()), upload->size};
}

} // namespace mtproto::sim::detail
