#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The companion TV app's administration in database.db: its users, their channel permissions, invites,
// bans and encrypted backups, the library channels and a log of it all. Plain functions, callable from any
// thread: each opens its own connection, ensures the schema and closes it again. Nothing here talks to
// Telegram; the callers hand the facts in. Log rows are written after the commit of what they report.
namespace qv::storage::index::tv_admin {

/// A row as a map from column name to value, detached from the database.
using Record = nlohmann::ordered_json;

inline constexpr const char* kLoggerName = "quiverly_tv_admin";

/// The permission statuses; the first three grant access.
[[nodiscard]] bool is_permission_status(const std::string& status);

/// Local time, "YYYY-MM-DD HH:MM:SS".
[[nodiscard]] std::string now_iso();

/// The eight tables, three indexes, the display_name column and the five default settings (added only when
/// absent). Every other operation runs this first; a memo on the file's path and inode skips it afterwards.
[[nodiscard]] Result<void> init_tv_admin_db(const std::filesystem::path& db);

[[nodiscard]] Result<std::string>
get_setting(const std::filesystem::path& db, const std::string& key, const std::string& fallback = {});
/// No value stores empty text.
[[nodiscard]] Result<void>
set_setting(const std::filesystem::path& db, const std::string& key, const std::optional<std::string>& value);
/// Every key with its value, as one object.
[[nodiscard]] Result<Record> all_settings(const std::filesystem::path& db);

/// Inserts the row, then writes "event: message" to the logger at the level named (info for other names).
[[nodiscard]] Result<void> log_event(const std::filesystem::path& db,
                                     const std::string& level,
                                     const std::string& event,
                                     const std::string& message,
                                     const Record& payload = Record::object());
[[nodiscard]] Result<std::vector<Record>> list_logs(const std::filesystem::path& db, int limit = 300);

/// Counts the index's files and folders per channel into tv_library_channels; then the channel list.
[[nodiscard]] Result<std::vector<Record>> detect_library_channels(const std::filesystem::path& db);
/// Most files first, then by channel id.
[[nodiscard]] Result<std::vector<Record>> list_library_channels(const std::filesystem::path& db);
[[nodiscard]] std::string channel_label(const Record& channel);
[[nodiscard]] Result<void> update_library_channel_title(const std::filesystem::path& db,
                                                        const std::string& channel_id,
                                                        const std::string& title = {},
                                                        const std::string& username = {});

[[nodiscard]] Result<std::vector<Record>> list_users(const std::filesystem::path& db);
[[nodiscard]] Result<std::vector<Record>> list_backups(const std::filesystem::path& db, int limit = 500);
[[nodiscard]] Result<std::vector<Record>> list_permissions(const std::filesystem::path& db);
[[nodiscard]] Result<std::vector<Record>> list_invites(const std::filesystem::path& db, int limit = 500);
[[nodiscard]] Result<std::vector<Record>> list_user_comparison(const std::filesystem::path& db);

struct InviteRequest
{
    std::string user_uuid, channel_id;
    std::string batch_uuid, invite_link, channel_title;
    std::string status = "creato";
    std::string expires_at;
};

/// `batch_uuid`, `invite_uuid`, `user_uuid`, `channel_id`. Fails on the foreign key for an unknown user.
[[nodiscard]] Result<Record> create_invite_record(const std::filesystem::path& db,
                                                  const InviteRequest& request);
[[nodiscard]] Result<void> update_invite_status(const std::filesystem::path& db,
                                                const std::string& invite_uuid,
                                                const std::string& status,
                                                const std::string& invite_link = {},
                                                const std::string& private_message_id = {},
                                                const std::string& error = {});
/// Open invites whose user has joined their channel become "accettato"; how many did.
[[nodiscard]] Result<std::int64_t> mark_invites_accepted_from_permissions(const std::filesystem::path& db);

struct ScanResult
{
    std::int64_t missing = 0, duplicates = 0;
};

[[nodiscard]] Result<ScanResult> mark_backups_scan_result(const std::filesystem::path& db,
                                                          const std::string& channel_id,
                                                          const std::vector<std::string>& message_ids);

struct UserFields
{
    std::string user_uuid, telegram_user_id, license_id, device_id, phone, username, last_access,
        display_name;
};

/// The UUID used: the given one trimmed, or a new version-4 UUID.
[[nodiscard]] Result<std::string> upsert_user(const std::filesystem::path& db, const UserFields& fields);
[[nodiscard]] std::string user_display_name(const Record& user);
[[nodiscard]] Result<std::optional<Record>> find_user_by_telegram_id(const std::filesystem::path& db,
                                                                     const std::string& telegram_user_id);
[[nodiscard]] Result<std::optional<Record>> find_user_by_uuid(const std::filesystem::path& db,
                                                              const std::string& user_uuid);

struct BackupRegistered
{
    std::string user_uuid, backup_uuid, file_name;
    bool valid = false;
};

/// None for a file that is not a backup (no change, nothing logged).
[[nodiscard]] Result<std::optional<BackupRegistered>>
register_backup_from_message(const std::filesystem::path& db,
                             const std::string& channel_id,
                             const std::string& message_id,
                             const std::string& file_name,
                             std::int64_t size_bytes = 0,
                             const std::string& caption = {},
                             const std::string& created_at = {});

/// An unknown status is invalid_argument and writes nothing.
[[nodiscard]] Result<void> set_permission(const std::filesystem::path& db,
                                          const std::string& user_uuid,
                                          const std::string& channel_id,
                                          const std::string& status = "allowed",
                                          const std::string& invite_link = {});
/// A participant found in the channel: `joined`, unless the administrator revoked the user there; a
/// revocation is never undone by a sync, it is logged instead (WARNING tv_permission_revoked_member) so the
/// user can be removed from the channel. True when the permission is now `joined`.
[[nodiscard]] Result<bool> record_channel_member(const std::filesystem::path& db,
                                                 const std::string& user_uuid,
                                                 const std::string& channel_id);
/// The invite row, or none.
[[nodiscard]] Result<std::optional<Record>> find_invite(const std::filesystem::path& db,
                                                        const std::string& invite_uuid);
[[nodiscard]] Result<void> ban_user(const std::filesystem::path& db,
                                    const std::string& user_uuid,
                                    const std::string& reason = {},
                                    bool active = true);

/// Deletes one backup message on Telegram: true when it is gone, false when it stays; throws when the
/// deletion failed and the clean-up must stop.
using DeleteBackupMessage = std::function<bool(const std::string& channel_id, const std::string& message_id)>;

struct CleanupResult
{
    int max_per_user = 5;
    std::vector<Record> deleted; // rows marked "deleted", as read before the change
    std::int64_t deleted_count = 0;
    std::vector<Record> stale; // rows over the limit that are still active (no callback, or it said no)
    std::string error;         // why the run stopped early; empty when it ran to its end
};

/// Keeps the newest `keep` active backups of each user (0: 5, never below 1). Each stale row is marked
/// "deleted" and committed as soon as the callback said its message is gone; a callback that throws ends
/// the run with what was done kept and `error` set. Without a callback nothing is marked.
[[nodiscard]] Result<CleanupResult> cleanup_old_backups(const std::filesystem::path& db,
                                                        int keep,
                                                        const DeleteBackupMessage& delete_message = {});

/// The record form of a clean-up result (`max_per_user`, `deleted`, `deleted_count`, `stale`).
[[nodiscard]] Record cleanup_record(const CleanupResult& result);

} // namespace qv::storage::index::tv_admin
