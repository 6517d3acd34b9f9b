#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The TV app's user backups: documents named "backup_<id>.enc" whose metadata travels in "key: value"
// caption lines. Pure functions; the store records what they read.
namespace qv::storage::index::tv_admin {

/// A document whose name ends in ".enc" (any case) is a backup; any other document is not.
[[nodiscard]] bool is_backup_file_name(std::string_view file_name);

/// The anonymous name: "backup_", at least 12 hex digits (either case) or hyphens, ".enc" in exactly this
/// case, and nowhere a run of seven or more decimal digits (a phone number or an account id).
[[nodiscard]] bool is_conforming_backup_name(std::string_view file_name);

/// The id part of "backup_<12+ hex digits or hyphens>.enc", whether or not the name conforms otherwise.
[[nodiscard]] std::optional<std::string> backup_uuid_from_name(std::string_view file_name);

/// The value of `key` in a caption: the first line "key: value" or "key = value" (key in any case, value not
/// empty), else the first JSON-style pair "key": "value" (key in exact case); none otherwise.
[[nodiscard]] std::optional<std::string> caption_value(std::string_view caption, std::string_view key);

/// What a backup says about itself and its owner.
struct BackupIdentity
{
    std::string backup_uuid, user_uuid, telegram_user_id, license_id, device_id, username, phone;
};

/// The identities of a backup from its name and caption, with their fallbacks: backup identity from
/// `backup_uuid`, the name, else `new_uuid()`; user identity from `user_uuid`, `user`, else the backup's.
[[nodiscard]] BackupIdentity read_backup_identity(std::string_view file_name,
                                                  std::string_view caption,
                                                  const std::function<std::string()>& new_uuid);

} // namespace qv::storage::index::tv_admin
