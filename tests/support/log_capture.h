#pragma once

#include <string>
#include <vector>

namespace qv::test {

/// Collects the messages one logger writes while the capture lives (the logger's other sinks go on).
/// Attach it before the code under test starts threads that log through the same logger.
class LogCapture final
{
public:
    explicit LogCapture(const std::string& logger_name);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> messages() const;
    /// The messages written at one level ("info", "warning", "error", ...: spdlog's level names).
    [[nodiscard]] std::vector<std::string> messages_at(const std::string& level) const;
    /// True when some message contains `text`.
    [[nodiscard]] bool contains(const std::string& text) const;

private:
    std::string m_name;
};

} // namespace qv::test
