#include "launcher/boot_log.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

struct BootLogState
{
    std::mutex mutex;
    fs::path file;
    std::chrono::steady_clock::time_point start{};
    bool started = false;
};

BootLogState& state()
{
    static BootLogState instance;
    return instance;
}

} // namespace

std::string format_ms(double ms)
{
    return fmt::format("{:.1f}", ms);
}

std::string
format_boot_log_line(std::chrono::system_clock::time_point time, double elapsed_ms, std::string_view text)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{} [boot +{} ms] {}\n", stamp, format_ms(elapsed_ms), text);
}

void start_boot_log(const fs::path& root_dir)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file = root_dir / "logs" / "startup.log";
    s.start = std::chrono::steady_clock::now();
    s.started = true;
}

double boot_elapsed_ms()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.started)
        return 0.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.start).count();
}

fs::path boot_log_file()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file;
}

void boot_line(std::string_view text)
{
    const double elapsed = boot_elapsed_ms();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file.empty())
        return;
    try {
        (void)make_directories(s.file.parent_path(), kPrivateDirMode);
        // Owner-only, as every file of the data root; appended with one write per line.
        const int fd = ::open(s.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const std::string line = format_boot_log_line(std::chrono::system_clock::now(), elapsed, text);
        [[maybe_unused]] const ::ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // the boot log never stops the start
    }
}

} // namespace qv::launcher
