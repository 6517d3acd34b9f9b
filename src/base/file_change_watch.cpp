#include "base/file_change_watch.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace qv {

namespace {

// Everything that can change what a reader of the file finds; opening and reading it are not changes.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR;

// The folder itself went or its watch ended: whatever was watched through it may have changed.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

} // namespace

FileChangeWatch::FileChangeWatch()
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{}

bool FileChangeWatch::watch(const std::filesystem::path& file)
{
    std::lock_guard lock(m_mutex);
    if (!m_fd)
        return false;
    // Events already queued for a folder watched before belong to it; take them in first, so a folder
    // that went and came back is not mistaken for its old watch.
    take_reported_locked();
    if (!watch_locked(file))
        return false;
    // A symbolic link's target changes in its own folder.
    std::error_code ec;
    if (std::filesystem::is_symlink(file, ec)) {
        const auto target = std::filesystem::canonical(file, ec);
        if (!ec && !watch_locked(target))
            return false;
    }
    return true;
}

bool FileChangeWatch::watch_locked(const std::filesystem::path& file)
{
    const auto name = file.filename().string();
    if (name.empty())
        return false;
    auto folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    const int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), kFolderEvents);
    if (wd < 0)
        return false;
    m_folders[wd].insert(name);
    return true;
}

std::uint64_t FileChangeWatch::generation()
{
    std::lock_guard lock(m_mutex);
    take_reported_locked();
    return m_generation;
}

void FileChangeWatch::take_reported_locked()
{
    if (!m_fd)
        return;
    alignas(inotify_event) std::array<char, 8192> buffer;
    for (;;) {
        const auto n = ::read(m_fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // EAGAIN: nothing more reported
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof(inotify_event);
            at += sizeof(inotify_event) + event.len;
            if (event.mask & IN_Q_OVERFLOW) {
                ++m_generation;
                continue;
            }
            const auto folder = m_folders.find(event.wd);
            if (folder == m_folders.end())
                continue;
            if (event.mask & kFolderGone) {
                ++m_generation;
                // A moved folder's watch follows it away from its path: end it. Watching its files again
                // adds a new watch on the path.
                if (event.mask & IN_MOVE_SELF)
                    ::inotify_rm_watch(m_fd.get(), event.wd);
                m_folders.erase(folder);
                continue;
            }
            if (event.len > 0 && folder->second.contains(std::string_view(name)))
                ++m_generation;
        }
    }
}

} // namespace qv
