#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sessions/telegram_sessions.h"

// The move of the application to another Telegram number, without widgets: the files it touches, the
// verified local backup made before anything changes, the clean-up of the new number's session and the
// replacement of the saved login. The reset mode never moves a database in the process that may still
// write it: it leaves a journal that the next start (or `qvctl account recover`) applies before any
// database is opened. Thread: every function blocks (files, SQLite): never on the GUI thread or a loop.
namespace qv::identities {

inline constexpr std::string_view ACCOUNT_SWITCH_BACKUP_PREFIX = "account-switch";
inline constexpr std::string_view kResetArchiveFolder = "reset-archived-db";
/// In the application root while a reset waits to be applied.
inline constexpr std::string_view kSwitchJournalName = "account_switch_pending.json";

enum class SwitchMode
{
    keep,  // databases and configuration stay
    reset, // databases archived into the backup, the index made again holding only the new login
};

[[nodiscard]] std::string_view mode_name(SwitchMode mode);
[[nodiscard]] std::optional<SwitchMode> parse_switch_mode(std::string_view text);

/// Trimmed; a leading "+" kept; every other character that is not a digit dropped.
[[nodiscard]] std::string normalize_switch_phone(std::string_view raw);
/// Starts with "+" and is at least 8 characters long.
[[nodiscard]] bool switch_phone_valid(std::string_view normalised);
/// The trimmed text as a whole number (no sign, no blanks inside, fits Telegram's 32-bit field).
[[nodiscard]] std::optional<std::int64_t> parse_switch_api_id(std::string_view text);

/// True for Telegram's answer to an expired code (PHONE_CODE_EXPIRED in any of its spellings).
[[nodiscard]] bool is_expired_code_error(std::string_view message);

/// What the runtime root is chosen from.
struct RootInputs
{
    std::string root_dir_setting; // ROOT_DIR
    std::optional<std::string> data_dir_env;
    std::optional<std::string> root_env;
    bool packaged = false;
    std::filesystem::path executable_dir;
    std::filesystem::path working_dir;
};

/// ROOT_DIR when set, else QUIVERLY_DATA_DIR, else QUIVERLY_ROOT, else the executable's folder (packaged)
/// or the working directory; expanded and made absolute.
[[nodiscard]] std::filesystem::path runtime_root(const RootInputs& inputs);
/// DB_NAME: absolute as it is, relative under the root; empty: database.db under the root.
[[nodiscard]] std::filesystem::path main_database_path(std::string_view db_name,
                                                       const std::filesystem::path& root);
/// The main database, quiverly_media.db, cache_channels.db and backend/channel_monitor.db under the root;
/// absolute, repeats dropped, in that order.
[[nodiscard]] std::vector<std::filesystem::path> switch_databases(const std::filesystem::path& main_db,
                                                                  const std::filesystem::path& root);
/// The file and its -wal, -shm and -journal companions, those that exist as files.
[[nodiscard]] std::vector<std::filesystem::path> database_set_files(const std::filesystem::path& db);

/// Where one switch works.
struct SwitchLayout
{
    std::filesystem::path app_root;     // the backups folder and the journal live here
    std::filesystem::path runtime_root; // databases and session files
    std::filesystem::path main_db;
    std::vector<std::filesystem::path> databases;
    std::vector<std::filesystem::path> session_folders; // runtime root, QUIVERLY_ROOT, working directory
};

/// The layout from the settings (ROOT_DIR, DB_NAME) and the environment as they are now.
[[nodiscard]] SwitchLayout current_switch_layout(const std::filesystem::path& app_root);
/// The layout of explicit folders (tests, tools): the session folders are the runtime root only.
[[nodiscard]] SwitchLayout switch_layout(const std::filesystem::path& app_root,
                                         const std::filesystem::path& runtime_root,
                                         std::string_view db_name = {});

/// "<normalised phone>.session" in each session folder, absolute, repeats dropped; none for no number.
[[nodiscard]] std::vector<std::filesystem::path> session_files_of(const SwitchLayout& layout,
                                                                  std::string_view phone);

/// `name` in `folder` when free, else "<name>.1", "<name>.2" ... the first that is free.
[[nodiscard]] std::filesystem::path free_target(const std::filesystem::path& folder, const std::string& name);

/// A backup made and checked.
struct SwitchBackup
{
    std::filesystem::path folder;
    std::vector<std::filesystem::path> copied; // the copies, in copy order (manifest `copied`)
};

/// Makes `backups/account-switch-<stamp>` under the app root and copies into it every database of the
/// switch through SQLite's online backup (one consistent file each, whatever others write meanwhile), then
/// every session file of both numbers whole; writes manifest.json. Before returning it trusts the copy:
/// every database copy opens and passes quick_check, every copy has its expected size, the manifest lists
/// every copy and the folder is synced. Any failure is an error; the folder made so far stays, nothing
/// outside it is touched.
[[nodiscard]] Result<SwitchBackup> create_switch_backup(const SwitchLayout& layout,
                                                        std::string_view current_phone,
                                                        std::string_view new_phone,
                                                        std::chrono::system_clock::time_point now);

/// Deletes each session file of the number and its -journal companion; the count of files deleted.
[[nodiscard]] Result<int> remove_session_files(const SwitchLayout& layout, std::string_view phone);

/// Mode keep: makes the index complete (create_tables) and replaces every saved login row by `row` in one
/// transaction.
[[nodiscard]] Result<void> replace_saved_login(const std::filesystem::path& main_db,
                                               const storage::sessions::StoredLoginTexts& row);

/// A reset waiting for the next start.
struct SwitchJournal
{
    std::filesystem::path backup_folder;
    std::filesystem::path main_db;
    std::vector<std::filesystem::path> databases;
    storage::sessions::StoredLoginTexts login; // as save_session stores it
};

[[nodiscard]] std::filesystem::path switch_journal_path(const std::filesystem::path& app_root);
/// Writes the journal whole (0600, synced). Until it is in place nothing of the switch is applied.
[[nodiscard]] Result<void> write_switch_journal(const std::filesystem::path& app_root,
                                                const SwitchJournal& journal);

struct SwitchRecovery
{
    int archived = 0; // database files moved into reset-archived-db by this call
    std::filesystem::path backup_folder;
};

/// The steps of the apply, for tests that stop a process between them.
using ApplyStepHook = std::function<void(std::string_view step)>;

/// Applies a pending reset: moves every database file with its companions into
/// `<backup>/reset-archived-db/` (names planned once, .1/.2 when taken, companions after their file),
/// makes the empty index with create_tables, saves the login and removes the journal. Each step is
/// recorded in the journal first, so a process killed at any point is finished by the next call. None
/// when no switch is pending. Call it before anything opens a database.
[[nodiscard]] Result<std::optional<SwitchRecovery>>
apply_pending_switch(const std::filesystem::path& app_root, const ApplyStepHook& hook = {});

} // namespace qv::identities
