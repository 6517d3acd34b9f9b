#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {
class KeptStatements;
} // namespace qv::storage::sqlite

namespace mtproto::sim {

using Db = qv::storage::sqlite::Database;

struct BlobInfo
{
    std::string sha256; // hex, the blob's name
    std::int64_t size = 0;
};

/// Bytes of a file that go into a blob: `size` bytes from `offset`, or the rest of the file without a size.
struct BlobPiece
{
    std::filesystem::path file;
    std::int64_t offset = 0;
    std::optional<std::int64_t> size;
};

/// Telegram's upload limit counts 512 KiB parts: 4000 (2000 MiB), 8000 (4000 MiB) with Premium. A store may
/// scale the counts down so that tests meet the limit with a few MiB.
struct UploadLimits
{
    static constexpr std::int64_t kPartSize = 524288;
    static constexpr std::int64_t kMaxParts = 8000;

    std::int64_t max_parts_free = 4000;
    std::int64_t max_parts_premium = 8000;

    [[nodiscard]] std::int64_t max_bytes(bool premium) const
    {
        return (premium ? max_parts_premium : max_parts_free) * kPartSize;
    }

    /// 1 <= free <= premium <= kMaxParts.
    [[nodiscard]] bool valid() const
    {
        return max_parts_free >= 1 && max_parts_free <= max_parts_premium && max_parts_premium <= kMaxParts;
    }
};

/// The simulated Telegram's cloud: sim.db (WAL, shared by the product, qv-tgsim and other processes)
/// plus content-addressed blob files. Not thread-safe: the Server serialises access.
class Store
{
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    /// Opens the store in `dir`; with `create` the folder, the database and its schema are made when missing,
    /// otherwise a missing store is a not_found error.
    [[nodiscard]] static qv::Result<std::shared_ptr<Store>> open(const std::filesystem::path& dir,
                                                                 bool create);

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    [[nodiscard]] Db& db() { return *m_db; }

    /// The statements kept prepared on db() for the server's calls (used under the server's mutex only).
    [[nodiscard]] qv::storage::sqlite::KeptStatements& kept() { return *m_kept; }

    /// 32 random bytes made with the store: the key of every access hash and file reference.
    [[nodiscard]] const std::string& secret() const { return m_secret; }

    /// The store's upload limits, read when it was opened.
    [[nodiscard]] const UploadLimits& upload_limits() const { return m_upload_limits; }

    /// Keeps new limits in the store (invalid_argument when they are not valid()).
    [[nodiscard]] qv::Result<void> set_upload_limits(const UploadLimits& limits);

    /// One BEGIN IMMEDIATE transaction, retried whole when another process holds the file.
    [[nodiscard]] qv::Result<void> transaction(const std::function<void(Db&)>& body);

    /// Streams a file into blobs/<aa>/<sha256> (temporary file, then rename); an existing blob is reused.
    [[nodiscard]] qv::Result<BlobInfo> put_blob_file(const std::filesystem::path& source);
    /// The pieces one after the other as one blob (the parts of an upload), copied. With `known` (their
    /// digest and size, taken as they were written) they are read once, not twice.
    [[nodiscard]] qv::Result<BlobInfo> put_blob_parts(const std::vector<BlobPiece>& pieces,
                                                      std::optional<BlobInfo> known = std::nullopt);
    /// The whole file `file` (open as `fd`, which the caller keeps from being written meanwhile) becomes a
    /// blob without a copy: synced, then linked under the blob's name. The caller must never write to the
    /// file again while it has another link (the blob). Copied where the file system has no hard links.
    [[nodiscard]] qv::Result<BlobInfo> put_blob_in_place(const std::filesystem::path& file,
                                                         int fd,
                                                         std::optional<BlobInfo> known = std::nullopt);
    [[nodiscard]] qv::Result<BlobInfo> put_blob_bytes(std::string_view bytes);
    /// Where the parts of an account's pending upload are kept.
    [[nodiscard]] std::filesystem::path upload_dir(std::int64_t account_id, std::int64_t file_id) const;
    [[nodiscard]] std::filesystem::path blob_path(const std::string& sha256) const;
    [[nodiscard]] qv::Result<std::string> read_blob(const std::string& sha256) const;

    /// Next value of a named id counter (meta row "next_<name>"), starting at `first`. Inside a transaction.
    static std::int64_t next_id(Db& db, const std::string& name, std::int64_t first);

private:
    Store();
    [[nodiscard]] qv::Result<void> init_schema();
    /// The secret and the upload limits from the meta rows; false when the store has no secret yet.
    [[nodiscard]] bool read_settings();
    [[nodiscard]] qv::Result<BlobInfo> finish_blob(const std::filesystem::path& source,
                                                   std::string_view bytes,
                                                   const std::string& sha,
                                                   std::int64_t size);

    std::filesystem::path m_dir;
    std::unique_ptr<Db> m_db;
    std::unique_ptr<qv::storage::sqlite::KeptStatements> m_kept; // goes before the connection it holds
    std::string m_secret;
    UploadLimits m_upload_limits;
};

} // namespace mtproto::sim
