#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

/// How an outside program ended: its exit code (-1 when it did not start or was killed) and its output.
struct ProgramRun
{
    int exit_code = -1;
    std::string output;
};

/// Runs an argument vector with standard input from /dev/null and its output (stdout and stderr) in
/// `log`; a program still running after `bound` is ended by its pid.
[[nodiscard]] ProgramRun run_program(const std::vector<std::string>& argv,
                                     const std::filesystem::path& log,
                                     std::chrono::seconds bound = std::chrono::minutes(3));

/// A program left running (a server), its outputs in `log`.out and `log`.err; ended by its pid.
class BackgroundProgram
{
public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~BackgroundProgram(); // stop()
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    /// The first line it printed, waiting at most `bound`; empty when none came (or it ended first).
    [[nodiscard]] std::string first_line(std::chrono::seconds bound);
    /// SIGTERM, then SIGKILL after 10 s: its exit code, -1 when it was killed or never ran.
    int stop();
    /// What it wrote to standard error so far.
    [[nodiscard]] std::string errors() const;
    /// Its process id; 0 once it was stopped (or never ran).
    [[nodiscard]] int pid() const { return m_pid; }

private:
    std::filesystem::path m_out, m_err;
    int m_pid = 0;
};

/// The source tree (found from QV_TEST_DATA_DIR, which ctest sets).
[[nodiscard]] std::filesystem::path source_dir();

/// The node_modules folder of the reference client as scripts/install-deps installs it (QV_INTEROP_DIR,
/// else the cache folder).
[[nodiscard]] std::filesystem::path interop_modules();

/// The version of the reference client pinned by tests/interop/package-lock.json.
inline constexpr std::string_view kReferenceClientVersion = "2.26.22";

/// Why the reference client of `version` cannot run here, or "" when it can.
[[nodiscard]] std::string reference_client_missing(std::string_view version = kReferenceClientVersion);

} // namespace qv::test
