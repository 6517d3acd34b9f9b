#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_token.h"

// Putting a backup archive back into a data root. The whole archive is checked in a staging folder first
// (every member's CRC, the manifest's items and sizes, every database's integrity, the index's keys);
// only then is a safety copy made and the files installed under a journal, so that the root is wholly old
// or wholly new, also after a kill at any moment.
namespace qv::backup {

inline constexpr const char* kRestoreJournalName = "restore-journal.json";
inline constexpr const char* kCloseToFinishText = "Chiudi Quiverly per completare il ripristino";

struct RestoreRequest
{
    std::filesystem::path archive;
    std::filesystem::path root;
    std::string key; // the Fernet key text for a ".enc" archive
    bool is_frozen = false;
    bool accept_fewer = false;
    bool inspect_only = false; // check everything, touch nothing
    /// Asked when the archive's index holds fewer active files than the live one: true installs it.
    std::function<bool(std::int64_t archive_files, std::int64_t live_files)> confirm_fewer;
    /// Starts the swap process for a staging folder the live program still holds; empty: no hand-over
    /// (the restore is rolled back and fails).
    std::function<Result<void>(const std::filesystem::path& staging, const std::filesystem::path& root)>
        spawn_swapper;
    std::function<void(int percent, const std::string& text)> progress;
    StopToken stop;
    int online_restore_attempts = 30;
};

struct RestoreOutcome
{
    enum class End
    {
        restored,    // every file is in place: the program restarts
        handed_over, // the swap process installs it once the program has closed
        inspected,   // inspect_only: the archive passed every check
        failed,      // nothing changed (message says why)
    };
    End end = End::failed;
    std::string message;
    std::filesystem::path safety_copy;
    std::int64_t files = 0;
    std::vector<std::string> skipped; // "[name] -> reason"
    std::int64_t archive_files = -1;  // active index rows in the archive's database.db (-1: none)
    std::int64_t live_files = -1;
};

[[nodiscard]] RestoreOutcome restore_archive(const RestoreRequest& request);

/// The folder a restore writes into: the root, or `<root>/_internal` in a packaged build whose root has no
/// backend/ and plugin/ (created when missing).
[[nodiscard]] std::filesystem::path effective_restore_root(const std::filesystem::path& root, bool is_frozen);

struct RecoveryOutcome
{
    enum class End
    {
        nothing,     // no journal
        cleaned,     // a restore that had not begun installing: its staging removed
        rolled_back, // the old data is back
        finished,    // the new data is in place
        failed,      // the journal stays (message says why)
    };
    End end = End::nothing;
    std::string message;
};

/// Ends a restore journal left in `root` (the caller holds the root's instance lock): a restore that was
/// installing is rolled back, a hand-over to the swap process is installed, a finished one cleaned up.
[[nodiscard]] RecoveryOutcome recover_interrupted_restore(const std::filesystem::path& root);

/// The lock that keeps one program on a data root (quiverly.instance.lock, flock). Thread: one owner.
class RootLock final
{
public:
    RootLock() = default;
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    /// true: held; false: another process holds it.
    [[nodiscard]] Result<bool> try_acquire(const std::filesystem::path& root);

    [[nodiscard]] bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

namespace testing {
/// The named journal step kills this process (SIGKILL) when reached; empty: off. Steps: "preparing",
/// "extracted", "checked", "safety", "installing", "installed-<n>", "verified", "committed".
void kill_at_step(std::string step);
} // namespace testing

} // namespace qv::backup
