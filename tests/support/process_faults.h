#pragma once

#include <functional>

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

} // namespace qv::test
