/*
 * Finds, moves, makes and imports the key of the media database backup. The application's cipher
 * is preferred when there is one; otherwise the key is text kept in a secret file.
 * fallback_backup_key is the hub for that file: it reads it, else moves a key out of the settings
 * table, else generates one when asked. Writes to the file go through a store-once call, and the
 * text it returns, not the text handed in, becomes the key, so a file that appeared in the
 * meantime wins.
 */
#include "media/publishing/backup_key.h"

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/media/media_settings.h"
#include "storage/secret_file.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;
namespace sm = storage::media;

namespace {

constexpr std::size_t kKeyTextBytes = 44; // URL-safe base64 of 32 bytes, padded

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// Trims first, so that the id and the cipher come from the same text and a trailing newline in the
// file changes neither. Text that is no valid Fernet key comes back as an error.
Result<StreamKey> stream_key(std::string_view key_text)
{
    const auto trimmed = text::trim_ascii(key_text);
    QV_TRY(auto cipher, crypto::Fernet::from_key(trimmed));
    return StreamKey{fernet_key_id(trimmed), std::make_shared<const crypto::Fernet>(std::move(cipher))};
}

// None sends the callers on to the fallback key. The id comes from the same function stream_key
// uses, so the two kinds of key can be compared by id.
std::optional<StreamKey> app_key()
{
    const auto settings = storage::encryption_settings();
    const auto cipher = storage::get_fernet();
    if (!cipher)
        return std::nullopt;
    return StreamKey{fernet_key_id(settings.key), cipher};
}

// Names the file and leaves out its content, because that content is a key.
Error unusable_file(const fs::path& file)
{
    return Error(ErrorCode::corrupt, "chiave del backup media non leggibile o non valida: " + file.string());
}

// The text has been read already; the path serves the error message. A text that does not parse is
// reported as an unusable file.
Result<BackupKey> key_from_file(const fs::path& file, const std::string& text)
{
    auto key = stream_key(text);
    if (!key.ok())
        return unusable_file(file);
    return BackupKey{std::move(key).value(), BackupKeySource::fallback};
}

/// Blanks the stored fallback key so that its text stays nowhere in the database: freed bytes are zeroed
/// and the log is folded in and emptied (best effort when another connection holds it).
Result<void> blank_stored_key(const sm::MediaDb& media)
{
    QV_TRY(auto db, media.connect_media_db());
    try {
        // Must be on before the update, because SQLite zeroes content at the moment it is freed
        // and does not go back over earlier deletions.
        db->exec("PRAGMA secure_delete=ON");
        QV_TRY_VOID(storage::sqlite::write_transaction(*db, [](storage::sqlite::Database& conn) {
            SQLite::Statement update(conn, "UPDATE media_settings SET value = '' WHERE key = ?");
            update.bind(1, kFallbackKeySetting);
            update.exec();
        }));
        // The log can still hold older copies of the page with the key after the commit.
        // Truncating it has to follow the transaction, since a checkpoint cannot run inside one.
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    return {};
}

/// Moves the database's fallback key into `file` (never replacing it); none when there is none.
Result<std::optional<std::string>> migrate_stored_key(const sm::MediaDb& media, const fs::path& file)
{
    QV_TRY(const auto stored, sm::get_setting(media, kFallbackKeySetting));
    const std::string text(text::trim_ascii(stored));
    if (text.empty())
        return std::optional<std::string>();
    // The file is written before the setting is blanked. If the process stops between the two, the
    // key exists twice, and the next fallback_backup_key call blanks the setting; the other order
    // could lose the key.
    const auto kept = storage::store_secret_text_once(file, text, kKeyTextBytes);
    if (!kept)
        return unusable_file(file);
    // A different key in the file wins for use, but the stored one stays, because blanking it
    // would discard a second key that older backups may need.
    if (text::trim_ascii(*kept) == text) {
        QV_TRY_VOID(blank_stored_key(media));
        logger().info("Chiave di fallback del backup media spostata in {}", file.string());
    } else {
        logger().warn("media_db_fallback_key diversa dalla chiave di {}: lasciata nel database",
                      file.string());
    }
    return std::optional<std::string>(*kept);
}

} // namespace

fs::path media_backup_key_file(const sm::MediaDb& media)
{
    return media.root() / "plugin" / "server" / "media_backup.key";
}

std::string_view backup_key_source_name(BackupKeySource source)
{
    return source == BackupKeySource::app_cipher ? "app" : "fallback";
}

Result<std::optional<BackupKey>> fallback_backup_key(const sm::MediaDb& media, bool create)
{
    const auto file = media_backup_key_file(media);
    std::error_code ec;
    if (fs::exists(file, ec)) {
        const auto text = storage::read_secret_file(file, kKeyTextBytes);
        // A file that is there but cannot be read ends in an error and not in a new key, which
        // could not open the backups made with the old one.
        if (!text)
            return unusable_file(file);
        // Parsed before the database is touched: a damaged file returns here, and the copy in the
        // setting survives.
        QV_TRY(auto key, key_from_file(file, *text));
        // A copy an older version left in the database goes now, if it is this very key.
        QV_TRY(const auto stored, sm::get_setting(media, kFallbackKeySetting));
        if (!text::trim_ascii(stored).empty() && text::trim_ascii(stored) == text::trim_ascii(*text))
            QV_TRY_VOID(blank_stored_key(media));
        return std::optional<BackupKey>(std::move(key));
    }
    QV_TRY(const auto migrated, migrate_stored_key(media, file));
    if (migrated) {
        QV_TRY(auto key, key_from_file(file, *migrated));
        return std::optional<BackupKey>(std::move(key));
    }
    // Callers that only look for a key stop here, with no file written.
    if (!create)
        return std::optional<BackupKey>();
    QV_TRY(auto fresh, crypto::Fernet::generate_key());
    const auto kept = storage::store_secret_text_once(file, std::move(fresh), kKeyTextBytes);
    if (!kept)
        return unusable_file(file);
    QV_TRY(auto key, key_from_file(file, *kept));
    return std::optional<BackupKey>(std::move(key));
}

Result<BackupKey> media_backup_key(const sm::MediaDb& media)
{
    if (auto app = app_key()) {
        // A key an older version left in the database leaves it now too; an unusable fallback file must
        // not stop a backup that does not need it.
        if (const auto moved = fallback_backup_key(media, false); !moved.ok())
            logger().warn("Chiave di fallback del backup media non verificata: {}", moved.error().message);
        return BackupKey{std::move(*app), BackupKeySource::app_cipher};
    }
    QV_TRY(auto fallback, fallback_backup_key(media, true));
    // With create set, the call gives either a key or an error, so the optional is filled here.
    return std::move(*fallback);
}

Result<std::vector<StreamKey>> media_backup_decryption_keys(const sm::MediaDb& media)
{
    std::vector<StreamKey> keys;
    if (auto app = app_key())
        keys.push_back(std::move(*app));
    // An unusable fallback file is an error here even when the application's key was found, unlike
    // in media_backup_key.
    QV_TRY(auto fallback, fallback_backup_key(media, false));
    // The list holds at most the application's key at this point. Equal ids mean the same key,
    // which is listed once.
    if (fallback && (keys.empty() || keys.front().key_id != fallback->key.key_id))
        keys.push_back(std::move(fallback->key));
    return keys;
}

Result<BackupKey> import_media_backup_key(const sm::MediaDb& media, std::string_view key_text)
{
    const std::string text(text::trim_ascii(key_text));
    auto imported = stream_key(text);
    if (!imported.ok())
        return Error(ErrorCode::invalid_argument, "chiave Fernet non valida");
    // This may first move a key out of the database into the file, so the import is compared with
    // that key as well. The new text was checked above, so an invalid import changes nothing.
    QV_TRY(const auto present, fallback_backup_key(media, false));
    if (present && present->key.key_id != imported->key_id)
        return Error(ErrorCode::already_exists,
                     "media_backup.key contiene già un'altra chiave (Key-Id " + present->key.key_id +
                         "): i backup cifrati con essa diventerebbero illeggibili.");
    if (present)
        return std::move(*present);
    const auto file = media_backup_key_file(media);
    const auto kept = storage::store_secret_text_once(file, text, kKeyTextBytes);
    if (!kept)
        return unusable_file(file);
    return key_from_file(file, *kept);
}

Result<std::string> fallback_key_text(const sm::MediaDb& media)
{
    // Run for its effect: afterwards the file exists and holds a valid key, whether it was found,
    // moved or made.
    QV_TRY_VOID(fallback_backup_key(media, true));
    const auto file = media_backup_key_file(media);
    const auto text = storage::read_secret_file(file, kKeyTextBytes);
    if (!text)
        return unusable_file(file);
    return std::string(text::trim_ascii(*text));
}

} // namespace qv::media::publishing
