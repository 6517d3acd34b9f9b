#include "support/log_capture.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"

namespace qv::test {

namespace {

/// Added once to a logger, then switched on and off by captures.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    void set_enabled(bool on)
    {
        std::lock_guard lock(mutex_);
        m_enabled = on;
        m_messages.clear();
    }

    std::vector<std::string> messages(const std::optional<spdlog::level::level_enum>& level = std::nullopt)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [at, text] : m_messages)
            if (!level || at == *level)
                out.push_back(text);
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (m_enabled)
            m_messages.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }

    void flush_() override {}

private:
    bool m_enabled = false;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> m_messages;
};

std::shared_ptr<CaptureSink> sink_for(const std::string& name)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<CaptureSink>> sinks;
    std::lock_guard lock(mutex);
    auto& sink = sinks[name];
    if (!sink) {
        sink = std::make_shared<CaptureSink>();
        qv::log::add_sink(name, sink);
    }
    return sink;
}

} // namespace

LogCapture::LogCapture(const std::string& logger_name)
    : m_name(logger_name)
{
    sink_for(m_name)->set_enabled(true);
}

LogCapture::~LogCapture()
{
    sink_for(m_name)->set_enabled(false);
}

std::vector<std::string> LogCapture::messages() const
{
    return sink_for(m_name)->messages();
}

std::vector<std::string> LogCapture::messages_at(const std::string& level) const
{
    return sink_for(m_name)->messages(spdlog::level::from_str(level));
}

bool LogCapture::contains(const std::string& text) const
{
    const auto all = messages();
    return std::any_of(
        all.begin(), all.end(), [&text](const std::string& m) { return m.find(text) != std::string::npos; });
}

} // namespace qv::test
