/*
 * Reads and writes the media database's key/value settings and seeds them, together with the
 * scraper profiles, when the schema is set up. Values pass through stored_form on the way in and
 * readable_form on the way out, so the two secret settings are kept as Fernet tokens and callers
 * see plain text. The getters and setters initialise the database and open their own connection;
 * the two ensure_default functions work on a connection the caller passes in. The image cache
 * folder is checked on single reads and on seeding, and falls back to a folder under the
 * database's root.
 */
#include "storage/media/media_settings.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/data_root.h"
#include "storage/secret_file.h"

namespace qv::storage::media {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("media_db");
}

constexpr const char* kImageCacheKey = "image_cache_dir";
constexpr const char* kTidalBatchKey = "music_tidal_batch_size";
constexpr const char* kWriteProbe = ".quiverly-write-test";
constexpr std::size_t kSettingsKeyBytes = crypto::Fernet::kKeyBytes;

// A setting and its first value; a null value means it is worked out at run time, as
// DEFAULT_SETTINGS does for the image cache folder.
struct Default
{
    const char* key;
    const char* value;
};

// `image_cache_dir` takes its folder from the database's root.
constexpr Default kDefaults[] = {
    {"default_media_backup_channels", ""},
    {"media_db_remote_name", "quiverly_media_index.enc"},
    {"media_db_publish_variants", "full,no_music,music_only"},
    {"media_db_auto_backup_enabled", "0"},
    {"media_db_auto_backup_frequency", "daily"},
    {"media_db_keep_versions", "5"},
    {"metadata_language", "it"},
    {"metadata_country", "IT"},
    {"movie_scraper", "nfo+tmdb"},
    {"series_scraper", "nfo+tmdb"},
    {"music_scraper", "tidal+tags"},
    {"tidal_client_id", ""},
    {"tidal_client_secret", ""},
    {"tidal_country_code", "IT"},
    {"music_use_tidal_album_id", "1"},
    {"music_use_local_tags", "1"},
    {"music_use_local_cover", "1"},
    {"music_only_new_or_incomplete", "1"},
    {"music_skip_complete_albums", "1"},
    {"music_tidal_request_interval_ms", "1200"},
    {kTidalBatchKey, "1"},
    {"music_use_genre_fallback", "1"},
    {"music_genre_request_interval_ms", "1000"},
    {kImageCacheKey, nullptr},
    {"save_images_to_telegram", "0"},
    {"encrypt_media_db", "1"},
    {"tmdb_api_key", ""},
    {"tmdb_match_threshold", "72"},
    {"tmdb_download_posters", "1"},
    {"tmdb_download_backdrops", "1"},
    {"tmdb_download_season_images", "1"},
    {"tmdb_download_episode_images", "1"},
    {"tmdb_live_scraper_images", "1"},
    {"tmdb_auto_manual_queue", "1"},
    {"library_bots_auto_start", "0"},
};

// Only what differs between the built-in profiles; their language, country and other providers are
// fixed in the SQL of ensure_default_profile.
struct BuiltInProfile
{
    const char* name;
    const char* music_provider;
};

constexpr BuiltInProfile kProfiles[] = {
    {"Predefinito", "tidal+tags"},
    {"Film - NFO + TMDb", "tidal+tags"},
    {"Serie TV - NFO + TMDb", "tidal+tags"},
    {"Musica - TIDAL + tag locali", "tidal+tags"},
    {"Musica - solo tag locali", "tags"},
    {"Musica - NFO + MusicBrainz", "nfo+musicbrainz"},
};

// Built from the database's root, so two databases with different roots get different folders.
std::string default_image_cache_dir(const MediaDb& media)
{
    return (media.root() / "media_cache" / "images").string();
}

/// The cipher of the secrets; the key file is made only for a write.
Result<crypto::Fernet> settings_cipher(const MediaDb& media, bool make_key)
{
    const auto file = media.settings_key_file();
    // A read must not make a key: a fresh one could not decrypt tokens written with another.
    const auto key = make_key ? load_or_create_secret_file(file, kSettingsKeyBytes)
                              : read_secret_file(file, kSettingsKeyBytes);
    if (!key)
        return Error(ErrorCode::crypto, "chiave delle impostazioni media non disponibile: " + file.string());
    return crypto::Fernet::from_raw_key(std::string_view(*key).substr(0, kSettingsKeyBytes));
}

Result<std::string> stored_form(const MediaDb& media, std::string_view key, std::string_view value)
{
    // An empty secret is stored as empty text, so clearing one needs no key and creates no key
    // file.
    if (!is_secret_setting(key) || value.empty())
        return std::string(value);
    QV_TRY(const auto cipher, settings_cipher(media, true));
    return cipher.encrypt(value);
}

/// A secret as readers get it: a token decrypted, a plain value of an older version as it is.
std::string readable_form(const MediaDb& media, std::string_view key, std::string value)
{
    // The token test lets a secret stored in plain text still be read; it becomes a token the next
    // time it is set.
    if (!is_secret_setting(key) || !crypto::is_fernet_token(value))
        return value;
    auto cipher = settings_cipher(media, false);
    if (cipher.ok())
        if (auto plain = cipher->decrypt(value); plain.ok())
            return std::move(plain).value();
    // Only the setting's name is logged, never its value. The stored token stays in the database,
    // so it can be read again if the right key comes back.
    logger()->warn("Impostazione media {} non decifrabile con la chiave di questa installazione: letta vuota",
                   key);
    return {};
}

/// Both sides resolved without requiring that they exist; a failure to resolve means "not the same".
bool same_folder(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and normalises the rest, so links
    // and `..` do not make one folder look like two.
    const auto left = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec)
        return false;
    const auto right = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && left == right;
}

std::optional<std::string> stored_value(sqlite::Database& db, std::string_view key)
{
    SQLite::Statement query(db, "SELECT value FROM media_settings WHERE key = ?");
    query.bind(1, std::string(key));
    // A missing row and a NULL value look the same to callers, and both lead to the caller's
    // fallback.
    if (!query.executeStep() || query.getColumn(0).isNull())
        return std::nullopt;
    return query.getColumn(0).getString();
}

void store_value(sqlite::Database& db, std::string_view key, std::string_view value)
{
    // Replaces the value in place. ON CONFLICT needs `key` to be unique in media_settings.
    SQLite::Statement upsert(db,
                             "INSERT INTO media_settings (key, value) VALUES (?, ?)"
                             " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    upsert.bind(1, std::string(key));
    upsert.bind(2, std::string(value));
    upsert.exec();
}

} // namespace

// The defaults in table order, with the null entry replaced by this database's image folder.
std::vector<SettingRow> DEFAULT_SETTINGS(const MediaDb& media)
{
    std::vector<SettingRow> rows;
    rows.reserve(std::size(kDefaults));
    for (const auto& entry : kDefaults)
        rows.emplace_back(entry.key, entry.value ? std::string(entry.value) : default_image_cache_dir(media));
    return rows;
}

// Decides what is encrypted on writing and decrypted on reading. A name added here keeps its
// existing plain value readable, since readable_form lets through what is not a token.
bool is_secret_setting(std::string_view key)
{
    return key == "tmdb_api_key" || key == "tidal_client_secret";
}

Result<std::string> get_setting(const MediaDb& media, std::string_view key, std::string_view fallback)
{
    QV_TRY_VOID(media.init_media_db());
    std::optional<std::string> stored;
    {
        // The inner block closes the connection before the key file is read or the image folder is
        // probed.
        QV_TRY(auto db, media.connect_media_db());
        try {
            stored = stored_value(*db, key);
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    }
    // The fallback is returned as given and never decrypted; a stored empty string counts as a
    // value and does not bring in the fallback.
    std::string value = stored ? readable_form(media, key, std::move(*stored)) : std::string(fallback);
    // Applies to the fallback too, so a blank value gives the default folder. This read can create
    // the configured folder and write a probe file in it.
    if (key == kImageCacheKey)
        return safe_image_cache_dir(media, value);
    return value;
}

Result<void> set_setting(const MediaDb& media, std::string_view key, std::optional<std::string_view> value)
{
    QV_TRY_VOID(media.init_media_db());
    // Encrypted before the connection is opened, so a missing key leaves the database untouched.
    // No value is stored as empty text.
    QV_TRY(const auto stored, stored_form(media, key, value.value_or(std::string_view())));
    QV_TRY(auto db, media.connect_media_db());
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) { store_value(conn, key, stored); });
}

Result<void> set_settings(const MediaDb& media, const std::vector<SettingRow>& rows)
{
    QV_TRY_VOID(media.init_media_db());
    std::vector<SettingRow> stored;
    stored.reserve(rows.size());
    // All values are prepared first: if one cannot be encrypted, none is written. When a key
    // occurs twice, the later row wins.
    for (const auto& [key, value] : rows) {
        QV_TRY(auto form, stored_form(media, key, value));
        stored.emplace_back(key, std::move(form));
    }
    QV_TRY(auto db, media.connect_media_db());
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        for (const auto& [key, value] : stored)
            store_value(conn, key, value);
    });
}

// Gives what is stored and adds no defaults. Unlike get_setting, it returns `image_cache_dir` as
// stored, without checking the folder.
Result<std::map<std::string, std::string>> get_settings(const MediaDb& media)
{
    QV_TRY_VOID(media.init_media_db());
    std::map<std::string, std::string> rows;
    {
        QV_TRY(auto db, media.connect_media_db());
        try {
            SQLite::Statement query(*db, "SELECT key, value FROM media_settings");
            while (query.executeStep())
                rows[query.getColumn(0).getString()] = sqlite::column_text(query.getColumn(1));
        } catch (const std::exception& e) {
            return sqlite::to_error(e);
        }
    }
    // Runs after the connection has closed, and only secrets change. One that cannot be decrypted
    // becomes empty rather than failing the whole call.
    for (auto& [key, value] : rows)
        value = readable_form(media, key, std::move(value));
    return rows;
}

// Uses the caller's connection directly, because set_setting would call init_media_db and open
// another one. Failure to make the image folder is thrown as TransactionAbort, to leave the
// caller's transaction with the error.
void ensure_default_settings(sqlite::Database& conn, const MediaDb& media, bool repairs)
{
    // Inserts only absent keys, so a value the user has changed or emptied stays as it is.
    SQLite::Statement insert(conn,
                             "INSERT INTO media_settings (key, value) SELECT ?1, ?2"
                             " WHERE NOT EXISTS (SELECT 1 FROM media_settings WHERE key = ?1)");
    for (const auto& [key, value] : DEFAULT_SETTINGS(media)) {
        insert.bind(1, key);
        insert.bind(2, value);
        insert.exec();
        // A statement that has run must be reset before the next round can bind to it.
        insert.reset();
    }
    if (repairs) {
        // "8" was the default of older versions, not a choice.
        if (const auto batch = stored_value(conn, kTidalBatchKey); batch && text::trim_ascii(*batch) == "8")
            store_value(conn, kTidalBatchKey, "1");
    }
    // A blank, NULL or unusable folder comes back as the default and is written over the old
    // value, so later reads start from a usable path.
    const std::string stored = stored_value(conn, kImageCacheKey).value_or(std::string());
    const std::string checked = safe_image_cache_dir(media, stored);
    if (checked != stored)
        store_value(conn, kImageCacheKey, checked);
    // Still needed after the check: when the default is chosen, safe_image_cache_dir returns it
    // without creating it.
    if (auto made = ensure_directory(checked, kPrivateDirMode); !made.ok())
        throw sqlite::TransactionAbort(
            Error(made.error().code, "cartella image_cache_dir non creata: " + made.error().message));
}

// Profiles are matched by name, so one the user has edited is kept, and one that was deleted or
// renamed is made again on the next call. All those added in one call share a timestamp.
void ensure_default_profile(sqlite::Database& conn, bool repairs)
{
    const std::string stamp = now_iso();
    SQLite::Statement insert(conn,
                             "INSERT INTO scraper_profiles (name, language, country, movie_provider, "
                             "series_provider, music_provider, image_provider, prefer_local_nfo, created_at) "
                             "SELECT ?1, 'it', 'IT', 'nfo+tmdb', 'nfo+tmdb', ?2, 'local', 1, ?3"
                             " WHERE NOT EXISTS (SELECT 1 FROM scraper_profiles WHERE name = ?1)");
    for (const auto& profile : kProfiles) {
        insert.bind(1, profile.name);
        insert.bind(2, profile.music_provider);
        insert.bind(3, stamp);
        insert.exec();
        insert.reset();
    }
    // Changes the music source only where it is blank or the old default; a choice such as 'tags'
    // stays.
    if (repairs) {
        // Older versions gave "Predefinito" MusicBrainz as its music source.
        conn.exec("UPDATE scraper_profiles SET music_provider = 'tidal+tags' WHERE name = 'Predefinito' AND "
                  "(music_provider IS NULL OR TRIM(music_provider) = '' OR music_provider = 'nfo+musicbrainz')");
    }
}

// Returns the configured folder if it can be written to, otherwise the default. The default itself
// is returned unprobed.
std::string safe_image_cache_dir(const MediaDb& media, std::string_view value)
{
    const std::string fallback = default_image_cache_dir(media);
    const std::string configured(text::trim_unicode(value));
    if (configured.empty())
        return fallback;
    const fs::path expanded = expand_user(configured);
    // Comes before the write test, so another spelling of the default folder gives the one
    // standard spelling and touches nothing on disk.
    if (same_folder(expanded, fallback))
        return fallback;
    if (is_writable_directory(expanded))
        return expanded.string();
    // The branches differ only in the warning; both end in the default.
    if (looks_like_default_image_cache_dir(configured))
        logger()->warn("image_cache_dir non accessibile ({}), uso il default runtime {}", configured, fallback);
    else
        logger()->warn(
            "image_cache_dir configurato ma non scrivibile ({}), uso il default runtime {}", configured, fallback);
    return fallback;
}

// Finds out by doing: it makes the folder if needed, writes a small file and removes it. A folder
// created this way stays, even if the write then fails.
bool is_writable_directory(const fs::path& folder)
{
    // A non-zero error code means the folder could not be made.
    if (make_directories(folder, kPrivateDirMode))
        return false;
    AtomicWriteOptions options;
    options.durable = false; // a probe, removed at once
    options.file_mode = kPrivateFileMode;
    options.create_parent_dirs = false;
    const fs::path probe = folder / kWriteProbe;
    if (!write_file_atomic(probe, "ok", options).ok())
        return false;
    std::error_code ec;
    fs::remove(probe, ec);
    // A folder where files can be written but not removed counts as not writable.
    return !ec;
}

// Recognises a default folder from another root or system by its text, without looking at the
// disk. `C:\Quiverly\Media_Cache\Images\` becomes `c:/quiverly/media_cache/images` and matches;
// `/srv/media_cache/images` has the tail but not the name, so it does not. Blank counts as
// default.
bool looks_like_default_image_cache_dir(std::string_view value)
{
    std::string text = text::to_lower_ascii(text::trim_unicode(value));
    if (text.empty())
        return true;
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    constexpr std::string_view kTail = "/media_cache/images";
    return text.ends_with(kTail) && text.find("quiverly") != std::string::npos;
}

} // namespace qv::storage::media
