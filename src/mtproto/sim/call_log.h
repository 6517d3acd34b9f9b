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

struct CallRecord
{
    SysTime time;
    std::optional<std::int64_t> account_id;
    ClientId client_id = 0;
    std::string method; // "messages.getHistory"
    std::optional<PeerId> peer;
    std::string summary;
    std::string outcome; // "ok" or the raw error name
};

/// Every remote call the server answered, so tests can assert what was (or was not) asked. Thread-safe.
class CallLog
{
public:
    void record(CallRecord record);
    [[nodiscard]] std::size_t mark() const;
    [[nodiscard]] std::vector<CallRecord> since(std::size_t mark) const;
    [[nodiscard]] int count(std::string_view method) const;
    [[nodiscard]] std::optional<CallRecord> last() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<CallRecord> m_records;
};

} // namespace mtproto::sim
