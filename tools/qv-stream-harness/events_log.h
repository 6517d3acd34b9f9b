#pragma once

// The harness's stand-in for the server page: every stream event becomes one JSON line in a file
// (event, file_name, client, agent, stream_id, progress or metadata).

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "streaming/stream_event_port.h"

namespace qv::harness {

class EventsLog final : public streaming::StreamEventPort
{
public:
    explicit EventsLog(std::filesystem::path file);

    void report_started(const std::string& file_name,
                        const std::string& client_address,
                        const std::string& user_agent,
                        double stream_id) override;
    void report_progress(const std::string& file_name,
                         const std::string& client_address,
                         const nlohmann::json& progress,
                         double stream_id) override;
    void report_metadata(double stream_id, const nlohmann::json& metadata) override;
    void report_stopped(const std::string& file_name,
                        const std::string& client_address,
                        double stream_id) override;

private:
    void append(const nlohmann::ordered_json& line);

    std::filesystem::path m_file;
    std::mutex m_mutex;
};

} // namespace qv::harness
