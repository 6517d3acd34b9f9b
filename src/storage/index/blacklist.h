#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv {
class Clock;
}

// The `blacklist` table of database.db: bans of one client address together with one exact User-Agent.
// Rows are only inserted and deleted, never updated.
namespace qv::storage::index {

inline constexpr std::string_view kBanPermanent = "permanent";
inline constexpr std::string_view kBanTemporary = "temporary";

struct BlacklistCheck
{
    bool banned = false;
    std::optional<std::string> ban_type; // "permanent" or "temporary" when banned
    bool failed = false;                 // the table could not be read: nobody knows whether it bans
};

/// Creates the table when missing.
[[nodiscard]] Result<void> initialize_blacklist_table(sqlite::Database& db);

/// Adds one ban starting now (local time); a temporary ban with minutes ends that many minutes later, any
/// other ban has no end. An unknown type or negative minutes are refused.
[[nodiscard]] Result<void> insert_blacklist(const std::filesystem::path& db_path,
                                            std::string_view ip,
                                            std::string_view user_agent,
                                            std::string_view ban_type,
                                            std::optional<std::int64_t> duration_minutes,
                                            const Clock& clock);

/// Whether the exact pair is banned now: a permanent row wins; else an unexpired temporary row bans.
/// A database error is logged and reads as not banned with `failed` set: the caller decides.
/// Blocking: run it on the worker pool.
[[nodiscard]] BlacklistCheck check_blacklist(const std::filesystem::path& db_path,
                                             std::string_view ip,
                                             std::string_view user_agent,
                                             const Clock& clock);

/// The stored time form: local time "YYYY-MM-DD HH:MM:SS.ffffff", always six fractional digits.
[[nodiscard]] std::string format_ban_time(std::chrono::system_clock::time_point when);
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_ban_time(std::string_view text);

} // namespace qv::storage::index
