/*
 * Finds which processes listen on a TCP port and, once the user agrees, ends them so that the
 * server can bind it. The decision runs in one direction: list the other listeners, refuse if one
 * belongs to a different data root, ask, end each owner in turn, then poll until the port is free.
 * Processes are identified by pid and start time together, and that identity is read again before
 * signals go out, because the system can change while a message box is open or a wait runs. No
 * state is kept between calls; the functions block their caller by sleeping between looks.
 */
#include "streaming/http/port_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "base/process_table.h"
#include "storage/data_root.h"

namespace qv::streaming::http {

namespace {

// These waits are on other processes, so they run on real time.
using SteadyClock = std::chrono::steady_clock;
constexpr auto kTerminateWait = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr auto kExitPoll = std::chrono::milliseconds(50);
constexpr auto kPortPoll = std::chrono::milliseconds(200);

struct Listed
{
    long pid;
    std::uint64_t start_ticks;
};

/// Still the process we listed: alive, and started when it was then.
bool is_same_process(const Listed& process)
{
    // A zombie has already exited and only waits for its parent to collect it, so it counts as
    // gone; otherwise the waits below would run to their full bound for it.
    const auto stat = process::read_stat(process.pid);
    return stat && stat->start_ticks == process.start_ticks && stat->state != 'Z' && stat->state != 'X';
}

// Checks identity before the port, so a new process that received the same pid does not pass for
// the owner even if it listens there too.
bool still_listens(const PortOwner& owner, int port)
{
    if (!is_same_process({owner.pid, owner.start_ticks}))
        return false;
    const auto pids = process::listening_pids(port);
    return std::find(pids.begin(), pids.end(), owner.pid) != pids.end();
}

/// Sends `signal`; a process that is gone already is no error.
Result<void> send_signal(long pid, int signal)
{
    // ESRCH covers the process that exits between the caller's identity check and this call.
    if (::kill(static_cast<pid_t>(pid), signal) == 0 || errno == ESRCH)
        return ok_result();
    return Error(errno == EPERM ? ErrorCode::permission_denied : ErrorCode::unknown, std::strerror(errno));
}

bool any_alive(const std::vector<Listed>& processes)
{
    return std::any_of(processes.begin(), processes.end(), is_same_process);
}

void wait_gone(const std::vector<Listed>& processes, SteadyClock::duration bound)
{
    const auto deadline = SteadyClock::now() + bound;
    // Returns early once all are gone, and says nothing about which way it ended; callers look
    // again themselves.
    while (any_alive(processes) && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(kExitPoll);
}

std::vector<PortOwner> other_owners(int port)
{
    auto owners = port_owners(port);
    const long self = ::getpid();
    // Our own pid must not reach the callers: they would offer this process for ending, or wait
    // for a port that it holds itself.
    owners.erase(
        std::remove_if(owners.begin(), owners.end(), [self](const PortOwner& o) { return o.pid == self; }),
        owners.end());
    return owners;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b)
{
    // The error code overload keeps a folder that cannot be examined from throwing; it then
    // compares as different. An empty path matches nothing, not even another empty one.
    std::error_code ec;
    return !a.empty() && !b.empty() && (a == b || std::filesystem::equivalent(a, b, ec));
}

void report(const std::function<void(const std::string&)>& log_fn, const std::string& line)
{
    if (log_fn)
        log_fn(line);
}

} // namespace

std::string PortOwner::label() const
{
    std::string text = "PID " + std::to_string(pid);
    if (!name.empty())
        text += " - " + name;
    if (!exe.empty())
        text += " - " + exe;
    return text;
}

std::string instance_data_root(long pid)
{
    const auto dir = process::working_dir(pid);
    // Both facts must agree: a lock file left by another pid, or a process merely started in that
    // folder, yields an empty string.
    if (!dir || storage::read_lock_pid(*dir / storage::kInstanceLockFileName) != pid)
        return {};
    return dir->string();
}

std::vector<PortOwner> port_owners(int port)
{
    std::vector<PortOwner> owners;
    for (const long pid : process::listening_pids(port)) {
        const auto stat = process::read_stat(pid);
        if (!stat || stat->state == 'Z')
            continue; // gone or a zombie meanwhile
        PortOwner owner;
        owner.pid = pid;
        owner.name = stat->name;
        owner.start_ticks = stat->start_ticks;
        if (const auto exe = process::executable(pid))
            owner.exe = exe->string();
        owner.data_root = instance_data_root(pid);
        owners.push_back(std::move(owner));
    }
    return owners;
}

bool current_process_uses_port(int port)
{
    const auto pids = process::listening_pids(port);
    return std::find(pids.begin(), pids.end(), static_cast<long>(::getpid())) != pids.end();
}

Result<void> end_port_owner(const PortOwner& owner, int port)
{
    if (!still_listens(owner, port))
        return ok_result(); // gone, replaced by another process under the same pid, or no longer in the way
    // Descendants are collected before any signal, since children of a process that has exited are
    // reparented and could no longer be found through it.
    std::vector<Listed> family;
    for (const long pid : process::descendants(owner.pid)) {
        if (const auto stat = process::read_stat(pid))
            family.push_back({pid, stat->start_ticks});
    }
    for (const auto& member : family) {
        if (is_same_process(member))
            (void)send_signal(member.pid, SIGTERM); // a descendant that refuses is killed below
    }
    // Looked at again because the loss of its children may already have made the owner exit or
    // release the port.
    if (still_listens(owner, port)) {
        if (auto sent = send_signal(owner.pid, SIGTERM); !sent.ok())
            return sent;
    }
    // Added last, so the kill pass below also reaches the descendants before the owner.
    family.push_back({owner.pid, owner.start_ticks});
    wait_gone(family, kTerminateWait);
    if (!any_alive(family))
        return ok_result();
    for (const auto& member : family) {
        if (member.pid == owner.pid) {
            // An owner that is alive but has released the port is not killed, though the wait
            // below still covers it.
            if (still_listens(owner, port)) {
                if (auto sent = send_signal(owner.pid, SIGKILL); !sent.ok())
                    return sent;
            }
        } else if (is_same_process(member)) {
            (void)send_signal(member.pid, SIGKILL);
        }
    }
    // Success here means that no signal to the owner was refused, not that everything is gone;
    // wait_port_free gives the verdict on the port.
    wait_gone(family, kKillWait);
    return ok_result();
}

bool wait_port_free(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        // The look comes before the deadline test, so a zero timeout still gets one look, and the
        // default 5 s gives about 25.
        if (other_owners(port).empty())
            return true;
        if (SteadyClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPortPoll);
    }
}

bool ensure_server_port_available(PortGuardPrompter& prompter,
                                  int port,
                                  const std::filesystem::path& data_root,
                                  const std::function<void(const std::string&)>& log_fn)
{
    const std::string port_text = std::to_string(port);
    const auto others = other_owners(port);
    if (others.empty()) {
        if (current_process_uses_port(port))
            report(log_fn, "La porta " + port_text + " è già usata da questa istanza di Quiverly.");
        return true;
    }
    // Ending another profile's instance would close the user's other window: name it and free nothing.
    std::string profiles;
    std::string roots;
    for (const auto& owner : others) {
        // An empty data root marks an ordinary process, and a matching one an instance of this
        // same profile; both may be offered for ending.
        if (owner.data_root.empty() || same_folder(owner.data_root, data_root))
            continue;
        profiles += "\n" + owner.label() + " (cartella dati " + owner.data_root + ")";
        roots += (roots.empty() ? "" : ", ") + owner.data_root;
    }
    // One listener from another profile is enough to stop here, even when the rest could be ended.
    if (!profiles.empty()) {
        prompter.warn(
            "Porta in uso",
            "La porta " + port_text + " è usata da Quiverly di un altro profilo:" + profiles +
                "\n\nQuesta istanza non lo chiude: chiudi quel Quiverly oppure scegli per questo profilo "
                "un'altra \"Porta di ascolto\" nelle impostazioni del server.");
        report(log_fn,
               "Porta " + port_text + " occupata da Quiverly di un altro profilo (" + roots +
                   "): non viene chiuso.");
        return false;
    }
    std::string question =
        "La porta " + port_text +
        " è ancora in uso.\n\nPer funzionare Quiverly ha bisogno che sia libera.\nVuoi liberarla?";
    question += "\n\nProcesso rilevato:";
    for (const auto& owner : others)
        question += "\n" + owner.label();
    if (!prompter.ask_yes_no("Porta in uso", question)) {
        prompter.warn("Server Quiverly", "Così il plugin server non funzionerà.");
        report(log_fn, "Porta " + port_text + " occupata: l'utente ha scelto di non liberarla.");
        return false;
    }
    std::vector<std::string> errors;
    // An error does not stop the loop: the remaining owners are still tried, and the messages are
    // shown together.
    for (const auto& owner : others) {
        if (auto ended = end_port_owner(owner, port); !ended.ok())
            errors.push_back(owner.label() + ": " + ended.error().message);
    }
    // After an error the wait is skipped, so the user hears of it without a further 5 s delay.
    if (errors.empty() && wait_port_free(port)) {
        report(log_fn, "Porta " + port_text + " liberata correttamente.");
        return true;
    }
    std::string detail;
    for (const auto& error : errors)
        detail += (detail.empty() ? "" : "\n") + error;
    // Empty only when no signal was refused and the wait timed out.
    if (detail.empty())
        detail = "La porta risulta ancora occupata.";
    prompter.critical("Porta in uso",
                      "Non sono riuscito a liberare la porta " + port_text + ".\n\n" + detail);
    report(log_fn, "Impossibile liberare la porta " + port_text + ": " + detail);
    return false;
}

} // namespace qv::streaming::http
