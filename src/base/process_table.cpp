/*
 * Answers questions about running processes by reading /proc anew on each call, with no state kept
 * between calls. A process may end between two reads, so results are snapshots: lookups of one pid
 * give nullopt when its entry can't be read, and the scans over all processes leave such a pid
 * out. Finding who listens on a port takes two steps, from the kernel's TCP tables to socket
 * inodes, then from those inodes to the processes whose descriptors link to them. Walking down
 * from a parent and testing for life both rest on the parsed stat line.
 */
#include "base/process_table.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace qv::process {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A"; // TCP_LISTEN in /proc/net/tcp*
constexpr std::string_view kSocketLinkPrefix = "socket:[";

fs::path proc_dir(long pid)
{
    return fs::path("/proc") / std::to_string(pid);
}

std::optional<std::string> read_whole(const fs::path& file)
{
    // Streamed to the end because files under /proc report a size of 0. An empty file gives an
    // empty string, not nullopt.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Socket inodes listening on `port`, in the order of /proc/net/tcp then /proc/net/tcp6.
std::vector<std::uint64_t> listening_inodes(int port)
{
    std::vector<std::uint64_t> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                  timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != kListenState)
                continue;
            // The port is in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
            const long local_port = std::strtol(local.c_str() + colon + 1, nullptr, 16);
            const std::uint64_t number = std::strtoull(inode.c_str(), nullptr, 10);
            if (local_port == port && number != 0)
                inodes.push_back(number);
        }
    }
    return inodes;
}

/// The first process found holding each of `inodes`.
std::map<std::uint64_t, long> socket_owners(const std::vector<std::uint64_t>& inodes)
{
    // A set, so that a repeated inode can't keep the size comparison that ends the scan from
    // coming true.
    const std::set<std::uint64_t> wanted(inodes.begin(), inodes.end());
    std::map<std::uint64_t, long> owners;
    for (const long pid : all_pids()) {
        std::error_code ec;
        // Listing another user's descriptors needs privileges; on a refusal `ec` ends this loop
        // and the scan goes on with the next pid.
        for (fs::directory_iterator it(proc_dir(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(it->path(), link_ec).string();
            if (link_ec || target.rfind(kSocketLinkPrefix, 0) != 0)
                continue;
            // For "socket:[12345]" the parse starts after the bracket and stops at the closing
            // one, giving 12345.
            const std::uint64_t inode = std::strtoull(target.c_str() + kSocketLinkPrefix.size(), nullptr, 10);
            if (wanted.count(inode) != 0)
                owners.emplace(inode, pid);
        }
        if (owners.size() == wanted.size())
            break;
    }
    return owners;
}

} // namespace

// In ascending order, which socket_owners relies on: when a forked server shares its socket, the
// lowest pid is the one recorded.
std::vector<long> all_pids()
{
    std::vector<long> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(std::strtol(name.c_str(), nullptr, 10));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<unsigned> owner_uid(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in(proc_dir(pid) / "status");
    std::string line;
    while (std::getline(in, line)) {
        // The line lists the real, effective, saved and filesystem ids; the parse stops after the
        // first, so this is the real uid.
        if (line.rfind("Uid:", 0) == 0)
            return static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    return std::nullopt;
}

std::optional<ProcessStat> read_stat(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    const auto text = read_whole(proc_dir(pid) / "stat");
    if (!text)
        return std::nullopt;
    // "<pid> (<name>) <state> <ppid> ..." where the name may hold blanks and parentheses.
    const auto open = text->find('(');
    // Searching from the end keeps a name such as "a) b" whole: "7 (a) b) S 1" leaves "S 1" as the
    // rest.
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessStat stat;
    stat.pid = pid;
    stat.name = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    std::string field;
    std::vector<std::string> fields; // fields 3.. of proc(5)
    while (rest >> field)
        fields.push_back(field);
    // proc(5) counts fields from 1 and `fields` begins at field 3, so the start time, field 22,
    // sits at index 19. The length check on it also covers the parent pid at index 1.
    constexpr std::size_t kStartTimeIndex = 22 - 3;
    if (fields.size() <= kStartTimeIndex || fields[0].empty())
        return std::nullopt;
    stat.state = fields[0][0];
    stat.ppid = std::strtol(fields[1].c_str(), nullptr, 10);
    stat.start_ticks = std::strtoull(fields[kStartTimeIndex].c_str(), nullptr, 10);
    return stat;
}

// A zombie keeps its /proc entry until its parent collects it, so the entry alone doesn't prove
// life.
bool is_alive(long pid)
{
    const auto stat = read_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Kernel threads have no executable and give nullopt. If the file was removed while running, the
// kernel appends " (deleted)" to the path.
std::optional<fs::path> executable(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc_dir(pid) / "exe", ec);
    if (ec)
        return std::nullopt;
    return exe;
}

std::optional<fs::path> working_dir(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::error_code ec;
    fs::path dir = fs::read_symlink(proc_dir(pid) / "cwd", ec);
    if (ec || dir.empty())
        return std::nullopt;
    return dir;
}

// Arguments end in NUL: "ls\0-l\0" gives "ls" and "-l", and empty arguments are kept. A kernel
// thread or zombie yields an empty vector rather than nullopt.
std::optional<std::vector<std::string>> command_line(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    const auto bytes = read_whole(proc_dir(pid) / "cmdline");
    if (!bytes)
        return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < bytes->size()) {
        const auto end = bytes->find('\0', start);
        out.push_back(bytes->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Breadth first, so children come before grandchildren. A process whose parent has ended carries
// its adopter's pid as parent and is no longer found under the old ancestor.
std::vector<long> descendants(long pid)
{
    std::multimap<long, long> children; // parent -> child
    for (const long candidate : all_pids()) {
        if (const auto stat = read_stat(candidate))
            children.emplace(stat->ppid, candidate);
    }
    std::vector<long> found;
    std::vector<long> parents{pid};
    // Walked by index because the loop body appends to `parents`, which may reallocate.
    for (std::size_t next = 0; next < parents.size(); ++next) {
        const auto [first, last] = children.equal_range(parents[next]);
        for (auto it = first; it != last; ++it) {
            // The stat files are read one after another, so reused pids could form a loop;
            // skipping those already found makes the walk end.
            if (std::find(found.begin(), found.end(), it->second) != found.end())
                continue;
            found.push_back(it->second);
            parents.push_back(it->second);
        }
    }
    return found;
}

// An empty result doesn't prove the port is free, as the owner's descriptors may be unreadable to
// us. A process listening on both IPv4 and IPv6 is listed once.
std::vector<long> listening_pids(int port)
{
    const auto inodes = listening_inodes(port);
    if (inodes.empty())
        return {};
    const auto owners = socket_owners(inodes);
    std::vector<long> pids;
    for (const auto inode : inodes) {
        const auto it = owners.find(inode);
        if (it != owners.end() && std::find(pids.begin(), pids.end(), it->second) == pids.end())
            pids.push_back(it->second);
    }
    return pids;
}

} // namespace qv::process
