#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the system's process table (/proc on Linux) tells about processes and listening sockets.
namespace qv::process {

struct ProcessStat
{
    long pid = 0;
    long ppid = 0;
    char state = '?';              // R, S, D, Z, ...
    std::uint64_t start_ticks = 0; // start time since boot in clock ticks: with the pid, names one process
    std::string name;              // the kernel's short command name
};

/// The process's status line, or nullopt when it is gone or cannot be read.
[[nodiscard]] std::optional<ProcessStat> read_stat(long pid);

/// The process exists and is not a zombie.
[[nodiscard]] bool is_alive(long pid);

/// The executable of the process (/proc/<pid>/exe), or nullopt when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> executable(long pid);

/// The working folder of the process (/proc/<pid>/cwd), or nullopt when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> working_dir(long pid);

/// The process's arguments (/proc/<pid>/cmdline), argv[0] first; nullopt when it is gone or unreadable.
[[nodiscard]] std::optional<std::vector<std::string>> command_line(long pid);

/// Every process id the table lists now, ascending.
[[nodiscard]] std::vector<long> all_pids();

/// The real user id owning the process, or nullopt when it is gone or unreadable.
[[nodiscard]] std::optional<unsigned> owner_uid(long pid);

/// Every process below `pid` (children, their children, ...), parents before their children.
[[nodiscard]] std::vector<long> descendants(long pid);

/// The processes owning a TCP socket (IPv4 or IPv6) that listens on `port`, each once, in the order the
/// system lists the sockets. Sockets whose owner cannot be seen (another user's process, a process gone
/// meanwhile) are skipped.
[[nodiscard]] std::vector<long> listening_pids(int port);

} // namespace qv::process
