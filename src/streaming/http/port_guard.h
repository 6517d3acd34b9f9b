#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::streaming::http {

/// One process listening on a port, as seen when the listeners were listed.
struct PortOwner
{
    long pid = 0;
    std::string name;              // may be empty
    std::string exe;               // may be empty
    std::uint64_t start_ticks = 0; // with the pid, names this process and no later one that reuses the pid
    std::string data_root;         // a Quiverly instance's data root; empty for any other process

    /// "PID <pid>", then " - <name>" and " - <exe>" for those that are known.
    [[nodiscard]] std::string label() const;
};

/// The questions the guard asks; the shell answers them with message boxes.
class PortGuardPrompter
{
public:
    virtual ~PortGuardPrompter() = default;
    /// A Yes/No question with Yes preselected; true for Yes.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    virtual void warn(const std::string& title, const std::string& text) = 0;
    virtual void critical(const std::string& title, const std::string& text) = 0;
};

/// The data root whose running Quiverly instance `pid` is, or empty. The launcher works inside its data root
/// and writes its PID into the root's instance lock file, so a process whose working folder's lock file
/// names it is that root's instance.
[[nodiscard]] std::string instance_data_root(long pid);

/// The processes with a TCP socket listening on `port`, each once, in the order the system lists them.
[[nodiscard]] std::vector<PortOwner> port_owners(int port);

[[nodiscard]] bool current_process_uses_port(int port);

/// Ends `owner` and its descendants, each only while it is still the process that was listed (same pid and
/// start time), and the owner only while it still listens on `port`: first a termination request, after
/// 3 s a kill, then up to 2 s for them to go. An error only when the system refused a signal.
/// Blocks the calling thread.
[[nodiscard]] Result<void> end_port_owner(const PortOwner& owner, int port);

/// True once no other process listens on `port`, looking every 0.2 s; false after `timeout`.
[[nodiscard]] bool wait_port_free(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// True when the server may bind `port`: no other process listens there, or the user agreed and every
/// other listener was ended within the bounds. A Quiverly instance of a data root other than `data_root`
/// (the user's other profile) is never offered for ending: the guard says whose it is and gives up.
/// Asks through `prompter`; `log_fn` gets one line per outcome. Blocks the calling thread (up to 5 s per
/// process it ends and 5 s for the port).
[[nodiscard]] bool ensure_server_port_available(PortGuardPrompter& prompter,
                                                int port,
                                                const std::filesystem::path& data_root,
                                                const std::function<void(const std::string&)>& log_fn = {});

} // namespace qv::streaming::http
