#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// bot_manager.db: where it lives (the data root's plugin/bot, or the legacy file beside the bot's code),
// the one-time move of the legacy file into the data root, its private creation, and the connections to it
// and to the index that the bot reads. Every statement on the bot database takes its path and its
// connections from here.
// Thread: any thread that may block (debug builds stop a call made on a Loop's thread or the GUI thread).
namespace qv::storage::bot {

inline constexpr const char* kBotDbFileName = "bot_manager.db";
inline constexpr const char* kMarkerSuffix = ".source-migration-v1.json";
inline constexpr const char* kLockSuffix = ".source-migration-v1.lock";
inline constexpr const char* kRecoverySuffix = ".pre-source-migration-v1.bak";
inline constexpr int kBotDbBusyTimeoutMs = 30000;
inline constexpr std::size_t kChunkSize = 500;

/// The process-wide locks of the bot database, always taken in this order, never on a loop's thread.
/// DB_LOCK serialises the operations that say so, from before their connection opens until it is closed.
inline std::recursive_mutex DB_LOCK;
/// Serialises the schema bootstrap.
inline std::recursive_mutex SCHEMA_INIT_LOCK;
/// Guards the path choice, the migration and the private creation.
inline std::recursive_mutex BOT_DB_PATH_LOCK;

/// The runtime root: QUIVERLY_DATA_DIR when set and not empty, else QUIVERLY_ROOT; trimmed, `~` expanded,
/// absolute. None when the chosen text is blank: a QUIVERLY_DATA_DIR of blanks alone still wins the choice.
[[nodiscard]] std::optional<std::filesystem::path> runtime_root();
/// bot_manager.db in the bot plug-in's folder of the installed program (the resource folder).
[[nodiscard]] std::filesystem::path legacy_bot_db_path();
/// <root>/plugin/bot/bot_manager.db.
[[nodiscard]] std::filesystem::path runtime_bot_db_path(const std::filesystem::path& root);

/// The bot database in use: the legacy path without a runtime root; else the path chosen for the root at
/// the first call of the process (the one-time migration runs then): the runtime path, or the legacy one
/// after a failed migration.
[[nodiscard]] std::filesystem::path get_db_path();

/// A new connection to the bot database, created owner-only before SQLite sees it; busy timeout 30000 ms,
/// usable from another thread than the opener's (one at a time), foreign keys off, qv_casefold() registered.
[[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_bot_db();
/// A connection to the index database (DB_NAME), read by the bot; the same timeout and qv_casefold().
[[nodiscard]] Result<std::unique_ptr<sqlite::Database>> connect_main_db();

/// This thread's kept connection to the index, opened as connect_main_db (storage/sqlite/reader_cache.h):
/// for the bot's frequent reads, which end inside the call (no transaction or statement left open).
[[nodiscard]] Result<std::shared_ptr<sqlite::Database>> kept_main_db();

/// Runs `body` with every bot-database operation it makes on this thread on one connection and in one
/// transaction, committed once at its end: one log sync for a run of small writes in place of one each.
/// The process lock is held throughout. An operation that fails inside returns its error as usual and its
/// own writes are undone; the others are kept. When `body` throws or the commit fails, nothing is kept and
/// the failure is the Error. Called inside another such run, it is part of that one.
[[nodiscard]] Result<void> in_one_commit(const std::function<void()>& body);

/// Registers qv_casefold(text): full Unicode case folding (NULL stays NULL, other values as their text).
void register_casefold(sqlite::Database& db);

/// Consecutive lists of at most `size` items, in order; nothing for an empty input.
template <class T>
[[nodiscard]] std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t size = kChunkSize)
{
    std::vector<std::vector<T>> out;
    if (size == 0)
        size = 1;
    for (std::size_t at = 0; at < items.size(); at += size)
        out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(at),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + size)));
    return out;
}

// The steps of the move and of the private creation, for the tests and the tools.

/// Moves the legacy database into the runtime root once per tree (marker and lock file beside the runtime
/// file); returns the path to use: the runtime path, or the legacy one when the move failed.
[[nodiscard]] std::filesystem::path migrate_legacy_bot_db(const std::filesystem::path& runtime_root);
/// Copies `source` into `destination` through SQLite's online backup: a temporary file beside it, checked
/// with PRAGMA integrity_check, synced, renamed. Without `overwrite` an existing destination is kept.
[[nodiscard]] Result<void> sqlite_backup_atomic(const std::filesystem::path& source,
                                                const std::filesystem::path& destination,
                                                bool overwrite);
/// Creates the runtime database file (O_EXCL, 0600) in its 0700 folder, once per path and process; a path
/// that is not the runtime path of the current root is left alone.
[[nodiscard]] Result<void> prepare_runtime_db_file(const std::filesystem::path& path);

namespace testing {
/// Forgets the paths chosen and prepared in this process, as a new process would.
void reset_path_state();
/// Connections to the bot database opened in this process (connect_bot_db's and the operations' kept ones).
[[nodiscard]] std::uint64_t bot_db_connections_opened();
/// Runs just before the migration's copy over the runtime path is renamed into place; empty: none.
void set_before_runtime_rename(std::function<void()> hook);
} // namespace testing

} // namespace qv::storage::bot
