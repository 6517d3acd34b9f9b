#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/types.h"

namespace mtproto::sim {

/// The window an upload.getFile asked for.
struct FilePartCall
{
    std::int64_t offset = 0;
    std::int32_t limit = 0;

    bool operator==(const FilePartCall&) const = default;
};

struct CallRecord
{
    SysTime time; // when the server answered (or, for a stalled request, when it was given up)
    std::optional<std::int64_t> account_id;
    ClientId client_id = 0;
    std::string method; // "messages.getHistory"
    std::optional<PeerId> peer;
    std::string summary;
    std::string outcome; // "ok", the raw error name, or the local failure's kind ("TimeoutError")
    int dc_id = 0;       // the DC the connection talks to (0: the user's other apps)
    std::uint64_t connection =
        0; // a client's main connection carries the client's id; media connections their own
    std::optional<FilePartCall> file_part;
    std::int64_t file_bytes = 0; // the bytes an upload.getFile answered
    std::optional<int> saved_part = std::nullopt; // the part index an upload.save*FilePart carried
};

/// Every remote call the server answered, so tests can assert what was (or was not) asked. Thread-safe.
class CallLog
{
public:
    void record(CallRecord record);
    [[nodiscard]] std::size_t mark() const;
    [[nodiscard]] std::vector<CallRecord> since(std::size_t mark) const;
    [[nodiscard]] int count(std::string_view method) const;
    /// The records of one method, oldest first.
    [[nodiscard]] std::vector<CallRecord> of(std::string_view method) const;
    [[nodiscard]] std::optional<CallRecord> last() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<CallRecord> m_records;
};

} // namespace mtproto::sim
