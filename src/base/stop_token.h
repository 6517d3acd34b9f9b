#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace qv {

/// Read side of a stop request, checked by long domain jobs between steps. Cheap to copy; thread-safe.
/// A default-constructed token never stops.
class StopToken final
{
public:
    StopToken() = default;

    [[nodiscard]] bool stop_requested() const { return m_flag && m_flag->load(std::memory_order_acquire); }

    [[nodiscard]] bool stop_possible() const { return m_flag != nullptr; }

private:
    friend class StopSource;

    explicit StopToken(std::shared_ptr<std::atomic<bool>> flag)
        : m_flag(std::move(flag))
    {}

    std::shared_ptr<std::atomic<bool>> m_flag;
};

/// Write side: whoever owns the job (a worker adapter, a page) asks it to stop. Thread-safe.
class StopSource final
{
public:
    StopSource()
        : m_flag(std::make_shared<std::atomic<bool>>(false))
    {}

    [[nodiscard]] StopToken token() const { return StopToken(m_flag); }

    void request_stop() { m_flag->store(true, std::memory_order_release); }

    [[nodiscard]] bool stop_requested() const { return m_flag->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

/// Where a long job reports how far it got; adapters turn it into the worker's progress(int, QString) signal.
class Progress
{
public:
    virtual ~Progress() = default;
    /// `percent` 0..100, or -1 when the amount of work is unknown.
    virtual void report(int percent, std::string_view text) = 0;
};

/// Discards every report.
class NullProgress final : public Progress
{
public:
    void report(int, std::string_view) override {}
};

/// Forwards every report to a callable; it runs on the job's thread.
class ProgressCallback final : public Progress
{
public:
    using Fn = std::function<void(int percent, std::string_view text)>;

    explicit ProgressCallback(Fn fn)
        : m_fn(std::move(fn))
    {}

    void report(int percent, std::string_view text) override
    {
        if (m_fn)
            m_fn(percent, text);
    }

private:
    Fn m_fn;
};

/// A shared sink for callers that do not care about progress.
[[nodiscard]] inline Progress& null_progress()
{
    static NullProgress sink;
    return sink;
}

} // namespace qv
