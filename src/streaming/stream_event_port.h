#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::streaming {

/// Where streams report that they started, how far they are, their runtime metrics and that they stopped
/// (the server page shows one card per stream). Stream ids are the streams' start times in seconds.
/// Thread: callable from any thread; an implementation delivers to its own thread and never fails.
class StreamEventPort
{
public:
    virtual ~StreamEventPort() = default;
    virtual void report_started(const std::string& file_name,
                                const std::string& client_address,
                                const std::string& user_agent,
                                double stream_id) = 0;
    /// `progress`: a percent 0..100 as a number (integer or decimal).
    virtual void report_progress(const std::string& file_name,
                                 const std::string& client_address,
                                 const nlohmann::json& progress,
                                 double stream_id) = 0;
    /// `metadata`: an object with text keys.
    virtual void report_metadata(double stream_id, const nlohmann::json& metadata) = 0;
    virtual void
    report_stopped(const std::string& file_name, const std::string& client_address, double stream_id) = 0;
};

} // namespace qv::streaming
