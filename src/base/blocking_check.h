#pragma once

namespace qv {

/// Marks the calling thread, for the scope's life, as one that must not block on a disk: the GUI thread
/// while it handles an event or builds the window, a Loop's thread while it runs. Nestable; the innermost
/// role is the one reported.
class NoBlockingScope final
{
public:
    explicit NoBlockingScope(const char* role);
    ~NoBlockingScope();
    NoBlockingScope(const NoBlockingScope&) = delete;
    NoBlockingScope& operator=(const NoBlockingScope&) = delete;

private:
    const char* m_previous;
};

/// Lifts the mark for the scope's life: work a runner was handed on purpose (InlineRunner's jobs, which
/// stand for the worker pool in tests on a fake clock).
class BlockingAllowed final
{
public:
    BlockingAllowed();
    ~BlockingAllowed();
    BlockingAllowed(const BlockingAllowed&) = delete;
    BlockingAllowed& operator=(const BlockingAllowed&) = delete;
};

/// The role of the calling thread while it must not block ("GUI", a loop's name), else null.
[[nodiscard]] const char* non_blocking_role();

/// Debug builds: stops the program with a message naming `what` and the thread's role when the calling
/// thread must not block, so that blocking work on the GUI thread or a loop fails the tests that reach it.
/// Release builds: nothing. Called where every database connection and every atomic file begins.
void assert_may_block(const char* what);

} // namespace qv
