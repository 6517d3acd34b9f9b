#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "launcher/directories.h"

namespace qv::launcher {

/// Files left by older layouts in the application or resource directory, carried over once.
inline constexpr std::array<std::string_view, 12> MIGRATE_REL_PATHS = {
    "database.db",
    "database.db-wal",
    "database.db-shm",
    "cache_channels.db",
    "cache_channels.db-wal",
    "cache_channels.db-shm",
    "credentials.json",
    "drive_token.json",
    "token.json",
    "bot_session.session",
    "bot_session.session-journal",
    "bot_session.session.meta.json",
};
/// The database files among them: only ever taken from the application directory.
inline constexpr std::array<std::string_view, 3> DB_REL_PATHS = {
    "database.db", "database.db-wal", "database.db-shm"};
/// Suffixes of the session files at the top level of a source directory.
inline constexpr std::array<std::string_view, 3> MIGRATE_GLOB_PATTERNS = {
    "*.session", "*.session-journal", "*.session.meta.json"};

/// Written into the data root after the first carry-over: a file the user deletes later stays deleted.
inline constexpr const char* kCarryOverMarkerName = ".carry-over-done";
/// Written by the database guard's quarantine: no database file is carried over again.
inline constexpr const char* kQuarantineMarkerRel = "backups/malformed-db/.do-not-remigrate-runtime-db";

/// True when `name` matches one of MIGRATE_GLOB_PATTERNS.
[[nodiscard]] bool matches_migrate_pattern(std::string_view name);

/// Mirrors the mutable files, carries older data over once and creates the standing folders.
/// A copy that fails is skipped silently; a mutable file or folder that cannot be made is an error.
[[nodiscard]] Result<void> prepare_user_data_dir(const LauncherDirs& dirs);

} // namespace qv::launcher
