#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/publishing/fernet_stream.h"
#include "storage/media/media_db.h"

// The key of the encrypted desktop backup. It lives outside the database it protects, so that a restore
// on another machine, or after database encryption was switched, can still open older backups: the
// application's identifier cipher when encryption is on, else the fallback key of
// `plugin/server/media_backup.key` (the key text alone, 0600, made once and never replaced). A fallback
// key an older version kept in the media setting `media_db_fallback_key` moves into that file at first
// use and the setting is blanked. Thread: any but the GUI thread and a loop's thread (files, SQLite).
namespace qv::media::publishing {

inline constexpr const char* kFallbackKeySetting = "media_db_fallback_key";

/// Where a key came from.
enum class BackupKeySource
{
    app_cipher, // ENABLE_DB_ENCRYPTION with a valid ENCRYPTION_KEY_ENC
    fallback,   // plugin/server/media_backup.key
};

struct BackupKey
{
    StreamKey key;
    BackupKeySource source = BackupKeySource::fallback;
};

/// `<root of the media database>/plugin/server/media_backup.key`.
[[nodiscard]] std::filesystem::path media_backup_key_file(const storage::media::MediaDb& media);

/// The key that encrypts a backup: the app cipher, else the fallback key (made on first use, or moved
/// out of the database). An unusable fallback file is an error; it is never replaced.
[[nodiscard]] Result<BackupKey> media_backup_key(const storage::media::MediaDb& media);

/// The fallback key, moved out of the database when the file is missing and the setting holds one; none
/// when neither exists and `create` is false.
[[nodiscard]] Result<std::optional<BackupKey>> fallback_backup_key(const storage::media::MediaDb& media,
                                                                   bool create);

/// Every key a backup of this installation may be encrypted with: the app cipher, then the fallback key
/// (never made here, so that a key imported later is not shadowed).
[[nodiscard]] Result<std::vector<StreamKey>>
media_backup_decryption_keys(const storage::media::MediaDb& media);

/// Stores `key_text` (trimmed, a valid Fernet key) as the fallback key. When the file exists the same key
/// is accepted and another one refused: backups made with the key in place would become unreadable.
[[nodiscard]] Result<BackupKey> import_media_backup_key(const storage::media::MediaDb& media,
                                                        std::string_view key_text);

/// The fallback key's text, made when missing: for an export.
[[nodiscard]] Result<std::string> fallback_key_text(const storage::media::MediaDb& media);

/// "app" or "fallback".
[[nodiscard]] std::string_view backup_key_source_name(BackupKeySource source);

} // namespace qv::media::publishing
