/*
 * Keeps call records in one vector behind one mutex, in the order they were added. Readers get
 * copies, so a result stays valid while other threads keep recording. A test takes mark() before
 * an action and hands it to since() to see just what was added after it.
 */
#include "mtproto/sim/call_log.h"

#include <algorithm>

namespace mtproto::sim {

void CallLog::record(CallRecord record)
{
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
}

std::size_t CallLog::mark() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

std::vector<CallRecord> CallLog::since(std::size_t mark) const
{
    std::lock_guard lock(m_mutex);
    // A mark taken before clear() can lie past the end and then yields nothing. With 5 records,
    // mark 3 gives the last two.
    if (mark >= m_records.size())
        return {};
    return {m_records.begin() + static_cast<std::ptrdiff_t>(mark), m_records.end()};
}

int CallLog::count(std::string_view method) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(
        m_records.begin(), m_records.end(), [&](const CallRecord& r) { return r.method == method; }));
}

std::vector<CallRecord> CallLog::of(std::string_view method) const
{
    std::lock_guard lock(m_mutex);
    std::vector<CallRecord> out;
    for (const auto& record : m_records)
        if (record.method == method)
            out.push_back(record);
    return out;
}

std::optional<CallRecord> CallLog::last() const
{
    std::lock_guard lock(m_mutex);
    if (m_records.empty())
        return std::nullopt;
    return m_records.back();
}

void CallLog::clear()
{
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

} // namespace mtproto::sim
