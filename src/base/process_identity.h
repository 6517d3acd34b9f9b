#pragma once

#include <optional>
#include <string>

namespace qv {

/// A process as other processes can recognise it later: its id and a start token that tells it from a
/// later process that reuses the id (or from any process of an earlier boot).
struct ProcessStamp
{
    long pid = 0;
    std::string start_token;
};

/// The start token of a live process: "<boot id>:<start time in clock ticks>" from /proc; nullopt when the
/// process does not exist, is a zombie, or its start cannot be read.
[[nodiscard]] std::optional<std::string> process_start_token(long pid);

/// This process (read afresh after a fork).
[[nodiscard]] ProcessStamp current_process_stamp();

/// True while the process that `stamp` names still runs: same id, same start token.
[[nodiscard]] bool process_still_running(const ProcessStamp& stamp);

} // namespace qv
