#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "transfers/upload/upload_record.h"

// The checkpoint of a split upload: which parts of one unchanged source file Telegram confirmed for one
// channel, so an interrupted upload (even a killed process) goes on with the parts still missing.
namespace qv::transfers::upload {

/// The folder of the checkpoints: `upload_resume` in the data root.
[[nodiscard]] std::filesystem::path multipart_resume_dir(const std::filesystem::path& data_root);

/// What names a checkpoint: the target and the source as it is now (a touched file no longer matches).
struct MultipartResumeIdentity
{
    std::string channel_id;
    std::string source_path;
    std::string upload_name;
    std::string original_name;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;

    [[nodiscard]] nlohmann::json to_json() const;
    /// Sorted keys, ", " and ": ", raw UTF-8 and a name's non-UTF-8 bytes as they are.
    [[nodiscard]] std::string json_text() const;
    /// The checkpoint's file name: lower-case hex SHA-256 of json_text() and ".json".
    [[nodiscard]] std::string file_name() const;
};

/// The identity of `path` as it is on disk now.
[[nodiscard]] Result<MultipartResumeIdentity> multipart_resume_identity(const std::string& channel_id,
                                                                      const std::filesystem::path& path,
                                                                      const std::string& upload_name,
                                                                      const std::string& original_name);

/// One checkpoint file: the upload journal of one source file and target. It holds a pending mark for each
/// send handed over, then each message Telegram confirmed (the parts of a split file, or the one message of
/// a whole file), until the index rows of all of them have committed. Every operation takes one lock;
/// reads and writes go to the disk each time, so a record survives a killed process.
class ResumeCheckpoint final : public MultipartResumeState
{
public:
    ResumeCheckpoint(std::filesystem::path dir, MultipartResumeIdentity identity);

    /// The state of `path`'s upload to `channel_id`, or the reason none can be made ("⚠️ Resume multipart
    /// non disponibile: {reason}").
    [[nodiscard]] static Result<std::shared_ptr<ResumeCheckpoint>> build(const std::filesystem::path& dir,
                                                                         const std::string& channel_id,
                                                                         const std::filesystem::path& path,
                                                                         const std::string& upload_name,
                                                                         const std::string& original_name);

    std::set<int> completed_parts(int total) override;
    std::optional<UploadRecord> part_info(int index) override;
    /// Nothing is stored without a positive part number (its index, else the ".NNN" ending of db_name),
    /// an id and a db_name.
    void record_part(const UploadRecord& record) override;
    /// Deletes the checkpoint; a missing file is fine.
    void cleanup();

    void mark_pending(int part, const PendingSend& send) override;
    std::optional<PendingSend> pending(int part) override;
    /// The one message of a file sent whole; clears its pending mark.
    void record_message(const UploadRecord& record);
    [[nodiscard]] std::optional<UploadRecord> message();
    /// The split's part count as stored (0 when none).
    [[nodiscard]] int total_parts();

    [[nodiscard]] const std::filesystem::path& state_path() const { return m_path; }
    [[nodiscard]] const MultipartResumeIdentity& identity() const { return m_identity; }

private:
    /// The stored object, or an empty one when missing, unreadable, of another identity or (with a total)
    /// of another split.
    nlohmann::json read_payload(std::optional<int> total) const;
    void write_payload(nlohmann::json payload) const;
    [[nodiscard]] nlohmann::json fresh_payload(int total_parts) const;

    const std::filesystem::path m_path;
    const MultipartResumeIdentity m_identity;
    mutable std::mutex m_mutex;
};

} // namespace qv::transfers::upload
