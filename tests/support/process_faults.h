#pragma once

#include <filesystem>
#include <functional>

#include <sys/types.h>

// Faults that need a process of their own or SQLite's own hooks: a process killed in the middle of a
// commit, a write slipped in right before another connection's transaction, a file the test may not read.
namespace qv::test {

/// Runs `body` in a forked child in which SQLite is made to die (SIGKILL) the moment it would delete a
/// rollback journal, that is after the journal was synced and the database file written: the state a
/// power cut or a kill leaves in the middle of a commit. True when the child was killed that way.
[[nodiscard]] bool run_killed_at_journal_delete(const std::function<void()>& body);

/// While alive, runs `action` once, on the first "BEGIN IMMEDIATE" any SQLite connection opened from now
/// on is about to run (before it takes the write lock). The action may use other connections.
class BeforeNextWriteTransaction final
{
public:
    explicit BeforeNextWriteTransaction(std::function<void()> action);
    ~BeforeNextWriteTransaction();
    BeforeNextWriteTransaction(const BeforeNextWriteTransaction&) = delete;
    BeforeNextWriteTransaction& operator=(const BeforeNextWriteTransaction&) = delete;

    [[nodiscard]] bool ran() const;
};

/// Runs `body` without the rights of root, so file permissions hold: directly when the process is not
/// root, else in a forked child switched to the user and group "nobody" (65534). Returns body's result,
/// or -1 when the child could not drop its rights or did not end normally.
[[nodiscard]] int run_unprivileged(const std::function<int()>& body);

/// Another process holding the locks SQLite's exclusive mode takes on `file` (made when missing), as a
/// running program with the database open does, until the object goes; the child is then ended by its pid.
/// `pid` is -1 when the child could not take the locks.
class LockedElsewhere final
{
public:
    explicit LockedElsewhere(const std::filesystem::path& file);
    ~LockedElsewhere();
    LockedElsewhere(const LockedElsewhere&) = delete;
    LockedElsewhere& operator=(const LockedElsewhere&) = delete;

    pid_t pid = -1;

private:
    void end();
};

} // namespace qv::test
