#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

// Outside programs, always from an argument vector and never through a shell. A child that outlives its
// time is ended by its own process id.
namespace qv {

/// The program's full path on the executable search path, or nullopt (a name holding "/" is not searched).
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(const std::string& program);

/// What a finished run left: its exit code (128 + the signal for a killed child) and both outputs.
struct ProgramRun
{
    int exit_code = 0;
    std::string out;
    std::string err;
};

/// Runs the vector with standard input on /dev/null, capturing standard output and error output (each at
/// most `limit` bytes; the rest is read and dropped, so the child never blocks on a full pipe). A child
/// still running at `timeout` is killed by its pid and the result is ErrorCode::timeout; a program that
/// cannot start is ErrorCode::unavailable.
[[nodiscard]] Result<ProgramRun> run_program_capture(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t limit = 1 << 20);

/// What a child gets beyond its argument vector.
struct ChildSetup
{
    /// Written to the child's standard input, which then closes; none: /dev/null. A secret belongs here,
    /// never in the argument vector (every local user reads that in /proc) nor in `environment` (the
    /// child's /proc/<pid>/environ keeps it for the child's whole life).
    std::optional<std::string> input;
    /// Added to (or replacing in) the environment the child inherits.
    std::vector<std::pair<std::string, std::string>> environment;
    /// The child leads a new session (setsid): no terminal and no signal of ours reaches it.
    bool new_session = false;
    /// The child is killed (SIGKILL) when the thread that started it ends, so a killed parent never
    /// leaves it running. For helpers the caller waits for on the same thread (decoders, probes).
    bool die_with_parent = false;
};

/// run_program_capture with a standard input text and environment additions.
[[nodiscard]] Result<ProgramRun> run_program_capture(const std::vector<std::string>& argv,
                                                     const ChildSetup& setup,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t limit = 1 << 20);

/// Starts the vector without waiting for it: standard input on /dev/null, or a pipe holding `setup.input`
/// (at most 4 KiB, written before the start, then closed: the child reads it to its end), standard output
/// and error output appended to `output` (created 0600; empty: /dev/null), `setup.environment` added. A
/// secret goes in `input`: the environment of a process stays readable in /proc. The child's pid; the
/// caller reaps it (reap_child) or leaves it to outlive this process.
[[nodiscard]] Result<long> start_program(const std::vector<std::string>& argv,
                                         const std::filesystem::path& output,
                                         const ChildSetup& setup = {});

/// Collects a child start_program started and nobody has collected yet, once it has exited, without
/// waiting; its exit code (128 + the signal), or nullopt while it runs or when it is no such child (another
/// part of the process's child, a pid reused since, one handed to reap_when_it_ends).
std::optional<int> reap_child(long pid);

/// Hands a child start_program started (and nobody collected) to a small thread that collects it when it
/// ends, so a child that outlives its start (a mount) leaves no zombie behind. A later reap_child of it then
/// finds nothing; any other pid is left alone.
void reap_when_it_ends(long pid);

/// Runs the vector with its output discarded; the exit code.
[[nodiscard]] Result<int> run_program(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout);

/// Standard output (at most `limit` bytes) of a run that exits with 0; another exit code is unavailable.
[[nodiscard]] Result<std::string> run_program_output(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t limit = 65536);

/// Starts the vector without waiting for it; it is reaped when it ends. True when it started.
bool spawn_detached(const std::vector<std::string>& argv);
/// The same in a session of its own (setsid), with exactly `env` ("NAME=value") as its environment.
bool spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

} // namespace qv
