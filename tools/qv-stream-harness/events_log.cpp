/*
 * Records stream events in a file as JSON, one object per line. Each report method builds an
 * object that starts with the event's name and hands it to append, which writes under a mutex, so
 * lines reported from several threads do not mix.
 */
#include "qv-stream-harness/events_log.h"

#include <fstream>

namespace qv::harness {

EventsLog::EventsLog(std::filesystem::path file)
    : m_file(std::move(file))
{}

void EventsLog::append(const nlohmann::ordered_json& line)
{
    // A port never fails its caller: a line that cannot be written is lost, the stream goes on.
    std::lock_guard lock(m_mutex);
    // Opened anew for each line and closed on return, so a finished line does not wait in this
    // stream's buffer. A failed open does not throw; the write then does nothing.
    std::ofstream out(m_file, std::ios::app);
    // The -1 indent keeps the object on one line, and the replace handler substitutes invalid
    // UTF-8 where the default would throw.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void EventsLog::report_started(const std::string& file_name,
                               const std::string& client_address,
                               const std::string& user_agent,
                               double stream_id)
{
    append({{"event", "started"},
            {"file_name", file_name},
            {"client", client_address},
            {"agent", user_agent},
            {"stream_id", stream_id}});
}

void EventsLog::report_progress(const std::string& file_name,
                                const std::string& client_address,
                                const nlohmann::json& progress,
                                double stream_id)
{
    append({{"event", "progress"},
            {"file_name", file_name},
            {"client", client_address},
            {"stream_id", stream_id},
            {"progress", progress}});
}

void EventsLog::report_metadata(double stream_id, const nlohmann::json& metadata)
{
    // Carries no file name, so a reader ties it to its stream through stream_id.
    append({{"event", "metadata"}, {"stream_id", stream_id}, {"metadata", metadata}});
}

void EventsLog::report_stopped(const std::string& file_name,
                               const std::string& client_address,
                               double stream_id)
{
    append({{"event", "stopped"},
            {"file_name", file_name},
            {"client", client_address},
            {"stream_id", stream_id}});
}

} // namespace qv::harness
