#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"

// The media library's own settings, the key/value table `media_settings` of the media database, and its
// built-in scraper profiles. Other parts keep keys of their own there too (the organiser's presets). The
// two service secrets (`tmdb_api_key`, `tidal_client_secret`) are stored as Fernet tokens whose key lives
// outside the database (MediaDb::settings_key_file); readers get plain text. Thread: any but the GUI
// thread and an event loop's thread; each operation initialises the database and opens its own connection.
namespace qv::storage::media {

using SettingRow = std::pair<std::string, std::string>;

/// The 35 defaults, in order; `image_cache_dir` is `<root>/media_cache/images`, absolute.
[[nodiscard]] std::vector<SettingRow> DEFAULT_SETTINGS(const MediaDb& media);

/// True for the keys whose values are stored encrypted.
[[nodiscard]] bool is_secret_setting(std::string_view key);

/// The text stored under `key`, or `fallback` when the key has no row or a NULL value. `image_cache_dir`
/// always passes the folder check (safe_image_cache_dir). A secret that does not decrypt with this
/// installation's key reads as empty, with one warning naming the key.
[[nodiscard]] Result<std::string>
get_setting(const MediaDb& media, std::string_view key, std::string_view fallback = {});

/// Stores `value` under `key` (none: empty text), inserting or replacing, and commits. A secret is stored
/// encrypted (an empty one as empty text); its key file is made on first use.
[[nodiscard]] Result<void>
set_setting(const MediaDb& media, std::string_view key, std::optional<std::string_view> value);

/// Stores every row as set_setting does, all in one write transaction: a failure leaves every key as it
/// was.
[[nodiscard]] Result<void> set_settings(const MediaDb& media, const std::vector<SettingRow>& rows);

/// Every row, key to value (NULL as empty text, secrets decrypted, nothing checked).
[[nodiscard]] Result<std::map<std::string, std::string>> get_settings(const MediaDb& media);

/// Seeds the missing defaults, then the image cache folder check (its result stored when it differs; the
/// folder is made, and a failure there throws). With `repairs` (a file found below version 17) a stored
/// `music_tidal_batch_size` of "8" becomes "1". Inside the caller's transaction; SQL failures throw.
void ensure_default_settings(sqlite::Database& conn, const MediaDb& media, bool repairs);

/// Inserts each of the six built-in profiles whose name is missing. With `repairs`, the music sources of
/// "Predefinito" become "tidal+tags" when empty, NULL or "nfo+musicbrainz". SQL failures throw.
void ensure_default_profile(sqlite::Database& conn, bool repairs);

/// The folder check of `image_cache_dir`: the value trimmed and `~` expanded when it is a writable
/// folder (made when missing), else the default folder after a warning ("image_cache_dir non accessibile
/// (...)" for a default folder of another data root, "image_cache_dir configurato ma non scrivibile
/// (...)" otherwise); an empty value, or one naming the default folder, gives the default folder's text.
[[nodiscard]] std::string safe_image_cache_dir(const MediaDb& media, std::string_view value);

/// Makes the folder with its parents, writes and removes `.quiverly-write-test` in it; false on any failure.
[[nodiscard]] bool is_writable_directory(const std::filesystem::path& folder);

/// An empty value, or one that ends in `/media_cache/images` and holds the word `quiverly` (backslashes
/// read as slashes, trailing slashes dropped, case ignored).
[[nodiscard]] bool looks_like_default_image_cache_dir(std::string_view value);

} // namespace qv::storage::media
