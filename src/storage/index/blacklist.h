#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// One stored ban as the blacklist manager lists it.
struct BlacklistRow
{
    std::int64_t id = 0;
    std::string ip;
    std::string user_agent;
    std::string ban_type;
    std::optional<std::int64_t> duration_minutes;
    std::string ban_start;
    std::optional<std::string> ban_end;
};

/// Every ban in the table's order (the table is made when missing). Blocking.
[[nodiscard]] Result<std::vector<BlacklistRow>> list_blacklist(const std::filesystem::path& db_path);
/// A temporary ban with an end that `now` has passed; an end that cannot be read counts as not passed.
[[nodiscard]] bool ban_is_expired(const BlacklistRow& row, std::chrono::system_clock::time_point now);
/// Deletes one ban; true when a row went.
[[nodiscard]] Result<bool> delete_blacklist(const std::filesystem::path& db_path, std::int64_t id);
/// Deletes the temporary bans whose end, to the second, is at or before `now` (local time); permanent bans
/// and temporary ones without end stay. Returns the number deleted.
[[nodiscard]] Result<std::int64_t> clear_expired_blacklist(const std::filesystem::path& db_path,
                                                           std::chrono::system_clock::time_point now);

/// The stored time form: local time "YYYY-MM-DD HH:MM:SS.ffffff", always six fractional digits.
[[nodiscard]] std::string format_ban_time(std::chrono::system_clock::time_point when);
/// Reads the stored form with 1 to 6 fractional digits, or without a fraction.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_ban_time(std::string_view text);

} // namespace qv::storage::index
