/*
 * Translates the media settings between the stored map of key to text and the MediaSettingsValues
 * that the form shows. load_media_settings reads the map and values_from_settings turns it into
 * typed values, replacing missing or unusable entries with defaults; save_media_settings sends the
 * values through settings_rows, which tidies them and writes flags as "1" or "0". Both directions
 * spell the same keys separately, so a key must be changed in both places. The remaining functions
 * parse and join the comma lists, apply the Tidal music profile and word the channel summary.
 */
#include "pages/media_library/settings_form.h"

#include <algorithm>

#include "base/text/unicode.h"

namespace qv::pages::media_library {

namespace {

namespace sm = storage::media;
using Stored = std::map<std::string, std::string>;

// Used in two cases: on load when the key is missing, and on save when the name is blank.
constexpr const char* kDefaultRemoteName = "quiverly_media_index.enc";

std::string trimmed(std::string_view value)
{
    return std::string(text::trim_unicode(value));
}

// Changes only the bytes a to z, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string upper_ascii(std::string value)
{
    for (char& c : value)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return value;
}

// Null means the key is missing, which callers treat differently from a stored empty text. The
// pointer refers into the map and is good only while that entry exists.
const std::string* find(const Stored& stored, const char* key)
{
    const auto it = stored.find(key);
    return it == stored.end() ? nullptr : &it->second;
}

// Only the exact text "1" counts as on; "true" or an empty text reads as off. The fallback applies
// to a missing key alone.
bool check(const Stored& stored, const char* key, bool fallback)
{
    const std::string* value = find(stored, key);
    return value == nullptr ? fallback : *value == "1";
}

// A stored empty text wins over the fallback, so a field the user has cleared stays cleared after
// loading.
std::string text_or(const Stored& stored, const char* key, const std::string& fallback)
{
    const std::string* value = find(stored, key);
    return value == nullptr ? fallback : *value;
}

// Reads a whole number and keeps it within the range. With a fallback of 5, "12abc" gives 5
// because stoll stops after two characters, and a number too long for long long throws and also
// gives 5, not the upper limit. A value that parses but lies outside the range moves to the nearer
// end.
int number(const Stored& stored, const char* key, int fallback, IntRange range)
{
    const std::string* value = find(stored, key);
    int out = fallback;
    if (value != nullptr && !trimmed(*value).empty()) {
        const std::string text = trimmed(*value);
        try {
            std::size_t used = 0;
            const long long parsed = std::stoll(text, &used);
            // Clamping while the value is still a long long keeps the cast to int from cutting off
            // high digits.
            if (used == text.size())
                out = static_cast<int>(std::clamp<long long>(parsed, range.min, range.max));
        } catch (const std::exception&) {
            // Not a whole number: the page default.
        }
    }
    return std::clamp(out, range.min, range.max);
}

// Accepts only an exact, case-sensitive match with a list entry. Otherwise `shown` keeps what it
// held, so an outdated stored value never reaches the form.
void choice(const Stored& stored, const char* key, const std::vector<std::string>& items, std::string& shown)
{
    const std::string* value = find(stored, key);
    if (value != nullptr && std::find(items.begin(), items.end(), *value) != items.end())
        shown = *value;
}

const char* flag(bool on)
{
    return on ? "1" : "0";
}

// Nothing is escaped, so a part containing a comma would be read back as two.
std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : ",") + part;
    return out;
}

// Removes the prefix once: "-1001234" becomes "1234", "-1234" stays as it is, and a bare "-100"
// becomes empty.
std::string without_peer_prefix(std::string id)
{
    if (id.starts_with("-100"))
        id.erase(0, 4);
    return id;
}

} // namespace

// These are the stored values themselves, and choice() compares against them. Renaming an entry
// makes settings saved under the old text be ignored on load. The list is built on first use and
// lives until the program ends, so the reference can be kept.
const std::vector<std::string>& language_choices()
{
    static const std::vector<std::string> items = {"it", "en", "es", "fr", "de"};
    return items;
}

const std::vector<std::string>& video_scraper_choices()
{
    static const std::vector<std::string> items = {"nfo+tmdb", "nfo", "tmdb"};
    return items;
}

// "tidal+tags" must stay in the list, because ensure_tidal_music_profile assigns it and choice()
// would otherwise reject it at the next load.
const std::vector<std::string>& music_scraper_choices()
{
    static const std::vector<std::string> items = {
        "tidal+tags", "tags", "nfo+musicbrainz", "nfo", "musicbrainz"};
    return items;
}

// Splits at commas, strips each id and drops empty pieces, so " -1001234 , ,55" gives "1234" and
// "55". Order and duplicates are kept.
std::vector<std::string> parse_backup_channels(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    // With no comma left, find returns npos and min turns it into the text's length; from then
    // becomes length + 1 and ends the loop. The <= lets an empty text make one harmless pass,
    // since substr accepts a start equal to the length.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        std::string piece = without_peer_prefix(trimmed(std::string_view(text).substr(from, comma - from)));
        // Removing the prefix can expose a space, as in "-100 1234", so the piece is trimmed
        // again.
        piece = trimmed(piece);
        if (!piece.empty())
            out.push_back(piece);
        from = comma + 1;
    }
    return out;
}

// Reads the list leniently: "No-Music, music only" ticks no_music and music_only, and plain
// "music" also means music_only.
PublishBoxes parse_publish_variants(const std::string& text)
{
    PublishBoxes out;
    bool any = false;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        std::string piece = text::to_lower(trimmed(std::string_view(text).substr(from, comma - from)));
        for (char& c : piece)
            if (c == '-' || c == ' ' || c == '\t')
                c = '_';
        // Must come before the continue, or an empty piece would be read again forever.
        from = comma + 1;
        if (piece.empty())
            continue;
        // Set for unknown names too, so a list holding nothing but unknown names ticks no box at
        // all; only a list without any names falls back to full.
        any = true;
        out.full = out.full || piece == "full";
        out.no_music = out.no_music || piece == "no_music";
        out.music_only = out.music_only || piece == "music_only" || piece == "music";
    }
    if (!any)
        out.full = true;
    return out;
}

// Starts from a copy of `shown`, which matters for the language and the three scrapers: they keep
// the shown value when the stored one is missing or not in its list. The other settings read here
// take the fixed default given beside their key.
MediaSettingsValues values_from_settings(const Stored& stored, const MediaSettingsValues& shown)
{
    MediaSettingsValues v = shown;
    v.backup_channels = parse_backup_channels(text_or(stored, "default_media_backup_channels", ""));
    v.remote_name = text_or(stored, "media_db_remote_name", kDefaultRemoteName);
    v.keep_versions = number(stored, "media_db_keep_versions", 5, kKeepVersionsRange);
    v.encrypt = check(stored, "encrypt_media_db", true);
    // A missing key ticks all three boxes, while a key stored with empty text ticks only full.
    const PublishBoxes boxes =
        parse_publish_variants(text_or(stored, "media_db_publish_variants", "full,no_music,music_only"));
    v.publish_full = boxes.full;
    v.publish_no_music = boxes.no_music;
    v.publish_music_only = boxes.music_only;
    v.auto_backup = check(stored, "media_db_auto_backup_enabled", false);
    choice(stored, "metadata_language", language_choices(), v.language);
    v.country = text_or(stored, "metadata_country", "IT");
    choice(stored, "movie_scraper", video_scraper_choices(), v.movie_scraper);
    choice(stored, "series_scraper", video_scraper_choices(), v.series_scraper);
    choice(stored, "music_scraper", music_scraper_choices(), v.music_scraper);
    v.image_cache_dir = text_or(stored, "image_cache_dir", "");
    v.save_images_to_telegram = check(stored, "save_images_to_telegram", false);
    v.tmdb_key = text_or(stored, "tmdb_api_key", "");
    v.tidal_client_id = text_or(stored, "tidal_client_id", "");
    v.tidal_client_secret = text_or(stored, "tidal_client_secret", "");
    v.tidal_country = text_or(stored, "tidal_country_code", "IT");
    // A blank Tidal country is replaced already on load, whereas a blank metadata country stays
    // blank in the form and becomes "IT" only when saved.
    if (trimmed(v.tidal_country).empty())
        v.tidal_country = "IT";
    v.use_tidal_album_id = check(stored, "music_use_tidal_album_id", true);
    v.use_local_tags = check(stored, "music_use_local_tags", true);
    v.use_local_cover = check(stored, "music_use_local_cover", true);
    v.only_new_or_incomplete = check(stored, "music_only_new_or_incomplete", true);
    v.skip_complete_albums = check(stored, "music_skip_complete_albums", true);
    v.tidal_interval_ms = number(stored, "music_tidal_request_interval_ms", 1200, kTidalIntervalRange);
    v.tidal_batch = number(stored, "music_tidal_batch_size", 1, kTidalBatchRange);
    v.match_threshold = number(stored, "tmdb_match_threshold", 72, kMatchThresholdRange);
    v.download_posters = check(stored, "tmdb_download_posters", true);
    v.download_backdrops = check(stored, "tmdb_download_backdrops", true);
    v.download_season_images = check(stored, "tmdb_download_season_images", true);
    v.download_episode_images = check(stored, "tmdb_download_episode_images", true);
    v.live_scraper_images = check(stored, "tmdb_live_scraper_images", true);
    v.tmdb_manual_queue = check(stored, "tmdb_auto_manual_queue", true);
    return v;
}

// Lists the ticked variants in a fixed order. With none ticked it also ticks full in the caller's
// values, which is why the parameter is not const, so the form and the saved list agree.
std::vector<std::string> selected_publish_variants(MediaSettingsValues& values)
{
    std::vector<std::string> out;
    if (values.publish_full)
        out.emplace_back("full");
    if (values.publish_no_music)
        out.emplace_back("no_music");
    if (values.publish_music_only)
        out.emplace_back("music_only");
    if (out.empty()) {
        values.publish_full = true;
        out.emplace_back("full");
    }
    return out;
}

// True only when album ids are switched on and both credentials hold more than white space.
bool use_tidal_settings_present(const MediaSettingsValues& values)
{
    return values.use_tidal_album_id && !trimmed(values.tidal_client_id).empty() &&
           !trimmed(values.tidal_client_secret).empty();
}

// Returns true only when it changed the scraper, so a caller can tell whether there is something
// new to show or save. Loading and saving here do not call it.
bool ensure_tidal_music_profile(MediaSettingsValues& values)
{
    if (!use_tidal_settings_present(values) || values.music_scraper == "tidal+tags")
        return false;
    values.music_scraper = "tidal+tags";
    return true;
}

// Takes the values by non-const reference because selected_publish_variants may tick full in them.
// Numbers are written as they stand; their ranges are applied when number() reads them back.
std::vector<sm::SettingRow> settings_rows(MediaSettingsValues& values)
{
    const std::string variants = joined(selected_publish_variants(values));
    std::string remote = trimmed(values.remote_name);
    if (remote.empty())
        remote = kDefaultRemoteName;
    std::string country = trimmed(values.country);
    if (country.empty())
        country = "IT";
    // The Tidal country is upper-cased as well as trimmed, so " it " is saved as "IT"; the
    // metadata country is only trimmed.
    std::string tidal_country = upper_ascii(trimmed(values.tidal_country));
    if (tidal_country.empty())
        tidal_country = "IT";
    return {
        {"default_media_backup_channels", joined(values.backup_channels)},
        {"media_db_remote_name", remote},
        {"encrypt_media_db", flag(values.encrypt)},
        {"media_db_publish_variants", variants},
        {"media_db_auto_backup_enabled", flag(values.auto_backup)},
        {"media_db_keep_versions", std::to_string(values.keep_versions)},
        {"metadata_language", values.language},
        {"metadata_country", country},
        {"movie_scraper", values.movie_scraper},
        {"series_scraper", values.series_scraper},
        {"music_scraper", values.music_scraper},
        {"image_cache_dir", trimmed(values.image_cache_dir)},
        {"save_images_to_telegram", flag(values.save_images_to_telegram)},
        {"tmdb_api_key", trimmed(values.tmdb_key)},
        {"tidal_client_id", trimmed(values.tidal_client_id)},
        {"tidal_client_secret", trimmed(values.tidal_client_secret)},
        {"tidal_country_code", tidal_country},
        {"music_use_tidal_album_id", flag(values.use_tidal_album_id)},
        {"music_use_local_tags", flag(values.use_local_tags)},
        {"music_use_local_cover", flag(values.use_local_cover)},
        {"music_only_new_or_incomplete", flag(values.only_new_or_incomplete)},
        {"music_skip_complete_albums", flag(values.skip_complete_albums)},
        {"music_tidal_request_interval_ms", std::to_string(values.tidal_interval_ms)},
        {"music_tidal_batch_size", std::to_string(values.tidal_batch)},
        {"tmdb_match_threshold", std::to_string(values.match_threshold)},
        {"tmdb_download_posters", flag(values.download_posters)},
        {"tmdb_download_backdrops", flag(values.download_backdrops)},
        {"tmdb_download_season_images", flag(values.download_season_images)},
        {"tmdb_download_episode_images", flag(values.download_episode_images)},
        {"tmdb_live_scraper_images", flag(values.live_scraper_images)},
        {"tmdb_auto_manual_queue", flag(values.tmdb_manual_queue)},
    };
}

// Names at most three channels and counts the rest: five ids give "5 canali: A, B, C +2". Blank
// ids are dropped before counting, and if none remain the result is empty.
std::string channels_summary(const std::vector<std::string>& ids,
                             const std::vector<std::pair<std::string, std::string>>& available)
{
    std::vector<std::string> clean;
    for (const auto& id : ids) {
        std::string bare = trimmed(without_peer_prefix(trimmed(id)));
        if (!bare.empty())
            clean.push_back(bare);
    }
    if (clean.empty())
        return {};
    std::string names;
    for (std::size_t i = 0; i < clean.size() && i < 3; ++i) {
        std::string name = clean[i];
        // The first entry with an equal id supplies the title; without one the id itself is shown.
        // Ids in `available` are compared as given, so they match only without the "-100" prefix.
        for (const auto& [title, id] : available)
            if (id == clean[i]) {
                name = title;
                break;
            }
        names += (i == 0 ? "" : ", ") + name;
    }
    std::string out = std::to_string(clean.size()) + " canali: " + names;
    if (clean.size() > 3)
        out += " +" + std::to_string(clean.size() - 3);
    return out;
}

Result<MediaSettingsValues> load_media_settings(const sm::MediaDb& media, const MediaSettingsValues& shown)
{
    QV_TRY(const auto stored, sm::get_settings(media));
    return values_from_settings(stored, shown);
}

// Works on its own copy, so a full box ticked by settings_rows for an empty selection does not
// show in the caller's values.
Result<void> save_media_settings(const sm::MediaDb& media, MediaSettingsValues values)
{
    return sm::set_settings(media, settings_rows(values));
}

} // namespace qv::pages::media_library
