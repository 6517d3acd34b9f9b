#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::qvctl {

/// Lines of standard input, read on a thread of their own so that a stop never waits for the next line.
class StdinLines
{
public:
    StdinLines()
    {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
                m_changed.notify_all();
            }
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_changed.notify_all();
        }).detach(); // blocked in a read until the process ends
    }

    StdinLines(const StdinLines&) = delete;
    StdinLines& operator=(const StdinLines&) = delete;

    /// The next line within `bound`; none on time-out or at the end of the input.
    std::optional<std::string> next(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, bound, [this] { return !m_lines.empty() || m_closed; });
        if (m_lines.empty())
            return std::nullopt;
        auto line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_closed = false;
};

} // namespace qv::qvctl
