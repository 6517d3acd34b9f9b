#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

// What a lane reports for each message it sent, and the resume state a split upload is handed.
namespace qv::transfers::upload {

/// One sent message. The lanes leave `sha` empty (the worker hashes later); `db_name`, `part_index` and
/// `total_parts` are set for split parts only.
struct UploadRecord
{
    std::int64_t id = 0;
    std::string path;
    std::int64_t size = 0;
    std::optional<std::string> sha;
    std::string cap;
    std::optional<std::string> db_name;
    std::optional<int> part_index;
    std::optional<int> total_parts;
    /// The bot that sent it (bot lane only).
    std::string bot_key;
    std::string bot_label;
};

/// A send handed to Telegram whose answer has not been recorded yet: after a crash the channel is asked for
/// it before it is sent again. Part 0 is a file sent whole.
struct PendingSend
{
    std::string name;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point started;
    int total_parts = 0;
};

/// The parts of a split upload Telegram already confirmed, kept across runs. Calls block on a disk: run
/// them off the event loop.
class MultipartResumeState
{
public:
    virtual ~MultipartResumeState() = default;
    /// Marks a send as handed over before it starts; a confirmed record of the same part clears it.
    virtual void mark_pending(int /*part*/, const PendingSend& /*send*/) {}
    /// The mark of a part whose send never came back confirmed, or none.
    [[nodiscard]] virtual std::optional<PendingSend> pending(int /*part*/) { return std::nullopt; }
    /// Confirmed part numbers within 1..total (any positive one for total 0).
    [[nodiscard]] virtual std::set<int> completed_parts(int total) = 0;
    /// The stored record of a confirmed part, or none.
    [[nodiscard]] virtual std::optional<UploadRecord> part_info(int index) = 0;
    virtual void record_part(const UploadRecord& record) = 0;
};

} // namespace qv::transfers::upload
