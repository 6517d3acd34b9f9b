#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Ranged reads of one file through the local server's byte bridge. Blocking: the mount's own threads.
namespace qv::exports::fuse {

inline constexpr char kBridgeAgent[] = "Quiverly-FUSE/1.0";

/// What the bridge needs to serve a file: its identity as stored and the listing's facts.
struct BridgeFile
{
    std::string channel_id; // "qvmulti" for a group
    std::string message_id; // "qvmulti:<token>" for a group
    std::string name;
    std::string parent_id;
    std::string date;
    std::string ext;
    std::int64_t size = 0;

    /// One text naming the file's bytes, for caches.
    [[nodiscard]] std::string key() const { return channel_id + '/' + message_id; }
};

/// The wait before retry `attempt` (1, 2, ...) of a 429 or 503: the larger of `retry_after` and 0.25 s
/// times the attempt (counted up to 8), at most 5 s and never past `left`. Zero when nothing is left.
[[nodiscard]] std::chrono::milliseconds retry_pause(std::optional<double> retry_after_seconds,
                                                    int attempt,
                                                    std::chrono::milliseconds left);

/// A Retry-After value in seconds (a decimal number); none for anything else, dates included.
[[nodiscard]] std::optional<double> parse_retry_after(const std::string& text);

struct BlockRead
{
    enum class Status
    {
        data, // `bytes` holds what the server sent (shorter than asked at the end of the file)
        end,  // 404 or 416: nothing there
        io_error,
    };
    Status status = Status::io_error;
    std::string bytes;
    std::string error; // for the log
};

class BridgeClient final
{
public:
    /// `base_url` "http://127.0.0.1:<port>"; every read retries busy answers until `deadline` has passed. A
    /// 503 marked as "no bot can read the channel" is an input/output error at once.
    BridgeClient(std::string base_url, std::string token, std::chrono::milliseconds deadline);

    /// One GET with one Range of [offset, offset + length) of the file.
    [[nodiscard]] BlockRead read(const BridgeFile& file, std::int64_t offset, std::size_t length) const;

private:
    /// True the first time a file is refused for want of a reader (its log line is written once).
    [[nodiscard]] bool first_refusal(const std::string& file_key) const;

    struct Refusals
    {
        std::mutex mutex;
        std::set<std::string> logged;
    };

    std::string m_base_url;
    std::string m_token;
    std::chrono::milliseconds m_deadline;
    std::shared_ptr<Refusals> m_refusals = std::make_shared<Refusals>();
};

} // namespace qv::exports::fuse
