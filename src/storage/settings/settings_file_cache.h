#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::storage::settings {

/// A value read from a settings file, kept for a short lifetime so callers that ask on every row or
/// request do not reread the document. A read for another settings file, or past the lifetime, reads
/// again: a switch of settings file answers for itself at once. Thread-safe; the read runs outside the
/// lock, so a slow disk holds no other caller.
template <class T> class SettingsFileCache
{
public:
    explicit SettingsFileCache(std::chrono::steady_clock::duration lifetime)
        : m_lifetime(lifetime)
    {}

    /// The value kept for `settings_file` while fresh, else `read()`'s answer, which is then kept.
    template <class Read> T get(const std::filesystem::path& settings_file, Read&& read)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_value && m_settings_file == settings_file &&
                std::chrono::steady_clock::now() - m_read_at < m_lifetime)
                return *m_value;
        }
        T value = std::forward<Read>(read)();
        std::lock_guard lock(m_mutex);
        m_value = value;
        m_settings_file = settings_file;
        m_read_at = std::chrono::steady_clock::now();
        return value;
    }

    /// The next get reads.
    void forget()
    {
        std::lock_guard lock(m_mutex);
        m_value.reset();
    }

private:
    const std::chrono::steady_clock::duration m_lifetime;
    std::mutex m_mutex;
    std::optional<T> m_value;
    std::filesystem::path m_settings_file; // the document `m_value` was read from
    std::chrono::steady_clock::time_point m_read_at;
};

} // namespace qv::storage::settings
