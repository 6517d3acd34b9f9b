/*
 * Finds, tests and ends mounts and the processes behind them, with the kernel's mount table as the
 * judge. Its text is split into lines and fields, unescaped and searched from the end; is_mounted
 * does this afresh at every call, and both waiting and unmounting decide success by it and not by
 * a program's exit code. The listing test for a mount that may hang runs on a detached thread, and
 * ending a process compares start times before the forced kill.
 */
#include "exports/platform/mount_table.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <sys/statfs.h>

#include "base/process_runner.h"
#include "base/process_table.h"

namespace qv::exports::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kUnmountBound{5000};
constexpr std::chrono::milliseconds kPoll{50};

/// The path as the table writes it: absolute, normalised, no trailing separator.
std::string comparable(const fs::path& path)
{
    std::string text = path.lexically_normal().string();
    // /mnt/a/ and /mnt/x/../a both give /mnt/a; the size test keeps "/" itself from becoming
    // empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::vector<std::string_view> split_blanks(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos)
            break;
        const auto end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

} // namespace

std::string unescape_mount_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A blank arrives as \040: 0*64 + 4*8 + 0 = 32. Decoded output is not scanned again, so
        // \134040 yields the four characters \040 and not a blank.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) {
                    return c >= '0' && c <= '7';
                })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text)
{
    std::vector<MountEntry> table;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const auto fields = split_blanks(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root point options [optional...] - type source super-options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The number of optional fields varies, so type and source are found from the dash and not
        // by index. At least six fields must come before it and a type and source after it; with
        // one optional field the dash has index 7 and the type index 8.
        if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3)
            continue;
        table.push_back(MountEntry{unescape_mount_field(fields[4]),
                                   unescape_mount_field(*(dash + 1)),
                                   unescape_mount_field(*(dash + 2))});
    }
    return table;
}

std::vector<MountEntry> read_mount_table(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

std::optional<MountEntry>
find_mount(const std::vector<MountEntry>& table, const fs::path& point, std::string_view fs_type)
{
    const std::string wanted = comparable(point);
    // Later lines are later mounts, so the first match from the end is the topmost one and decides
    // alone.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (comparable(it->mount_point) != wanted)
            continue;
        if (it->fs_type == fs_type)
            return *it;
        return std::nullopt; // covered by a mount of another type
    }
    return std::nullopt;
}

bool is_mounted(const fs::path& point, std::string_view fs_type)
{
    return find_mount(read_mount_table(), point, fs_type).has_value();
}

int statfs_errno(const fs::path& point)
{
    struct statfs info{};
    return ::statfs(point.c_str(), &info) == 0 ? 0 : errno;
}

bool is_dead_connection_errno(int error)
{
    return error == ENOTCONN || error == ECONNABORTED || error == ECONNREFUSED;
}

bool is_dead_mount(const fs::path& point, StatfsProbe probe)
{
    return is_dead_connection_errno(probe(point));
}

int list_directory_errno(const fs::path& point)
{
    DIR* dir = ::opendir(point.c_str());
    if (dir == nullptr)
        return errno != 0 ? errno : EIO;
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // errno must start at 0 to tell them apart.
    errno = 0;
    while (::readdir(dir) != nullptr) {
    }
    // Saved first, because closedir may change errno.
    const int error = errno;
    ::closedir(dir);
    return error;
}

bool mount_answers_read(const fs::path& point, std::chrono::milliseconds timeout, ListProbe probe)
{
    // The promise is shared with the thread, which may outlive this call: after a timeout the
    // probe still has somewhere to put its answer. A future from std::async would instead wait for
    // the probe when destroyed.
    auto answer = std::make_shared<std::promise<int>>();
    auto result = answer->get_future();
    std::thread([answer, point, probe] { answer->set_value(probe(point)); }).detach();
    return result.wait_for(timeout) == std::future_status::ready && result.get() == 0;
}

bool wait_for_mount(const fs::path& point,
                    std::string_view fs_type,
                    bool present,
                    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The table is read before the clock, so a timeout of 0 still gets one look.
        if (is_mounted(point, fs_type) == present)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

UnmountOutcome unmount(const fs::path& point, std::string_view fs_type, bool lazy)
{
    const std::string target = point.string();
    const std::vector<std::vector<std::string>> attempts{
        {"fusermount3", lazy ? "-uz" : "-u", target},
        {"fusermount", lazy ? "-uz" : "-u", target},
        lazy ? std::vector<std::string>{"umount", "-l", target} : std::vector<std::string>{"umount", target},
    };
    std::string last_error;
    for (const auto& argv : attempts) {
        // Checked before each program, so the loop ends as soon as the previous one worked, and a
        // point that is not mounted runs none.
        if (!is_mounted(point, fs_type))
            return UnmountOutcome{true, {}};
        if (!find_on_path(argv[0]))
            continue;
        const auto run = run_program_capture(argv, kUnmountBound, 4096);
        if (!run.ok()) {
            last_error = argv[0] + ": " + run.error().message;
            continue;
        }
        if (run->exit_code != 0) {
            std::string text = run->err.empty() ? run->out : run->err;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (text.empty())
                text = "exit " + std::to_string(run->exit_code);
            // umount and fusermount name themselves already: "umount: /x: target is busy."
            last_error = text.starts_with(argv[0] + ":") ? text : argv[0] + ": " + text;
        }
    }
    // The loop looks only before a program runs, so the last one's result is seen here.
    if (!is_mounted(point, fs_type))
        return UnmountOutcome{true, {}};
    return UnmountOutcome{false, last_error.empty() ? "no unmount program found" : last_error};
}

bool command_matches(const std::vector<std::string>& argv,
                     std::string_view program,
                     const std::vector<std::string>& arguments)
{
    // The empty test also guards argv.begin() + 1 below. /usr/bin/rclone counts as rclone.
    if (argv.empty() || fs::path(argv[0]).filename().string() != program)
        return false;
    return std::all_of(arguments.begin(), arguments.end(), [&](const std::string& wanted) {
        return std::find(argv.begin() + 1, argv.end(), wanted) != argv.end();
    });
}

std::vector<long>
matching_processes(std::string_view program, const std::vector<std::string>& arguments, unsigned uid)
{
    std::vector<long> found;
    for (const long pid : process::all_pids()) {
        if (process::owner_uid(pid) != uid || !process::is_alive(pid))
            continue;
        const auto argv = process::command_line(pid);
        // A process can end after it was listed, so its command line may be absent.
        if (argv && command_matches(*argv, program, arguments))
            found.push_back(pid);
    }
    return found;
}

bool end_process(long pid, std::chrono::milliseconds grace)
{
    // An exited child stays in the process table until it is reaped, so reaping comes before the
    // alive test.
    const auto gone = [pid] {
        reap_child(pid);
        return !process::is_alive(pid);
    };
    if (gone())
        return true;
    // The pid with its start time names one process: a number reused meanwhile is left alone.
    const auto started = process::read_stat(pid);
    // False as well when either reading failed, so SIGKILL is sent only when both start times are
    // known and agree.
    const auto same = [pid, started] {
        const auto now = process::read_stat(pid);
        return started && now && now->start_ticks == started->start_ticks;
    };
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (gone())
            return true;
        std::this_thread::sleep_for(kPoll);
    }
    if (same())
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    // SIGKILL takes effect a little later: 40 looks 50 ms apart allow about 2 s on top of grace.
    for (int i = 0; i < 40; ++i) {
        if (gone())
            return true;
        std::this_thread::sleep_for(kPoll);
    }
    return gone();
}

} // namespace qv::exports::platform
