/*
 * Reads, merges and writes a JSON settings document whose shape is fixed by two key tables and one
 * table of defaults. load_for_edit turns the raw document into a normalised form and keeps the
 * file's stamp beside it; save_whole needs that same result back, as the baseline that tells a
 * field the editor changed from one it left alone. update_key takes a shorter path and sets one
 * key in the raw document without normalising anything. Both writers do their work in a callback
 * that can run again on fresh bytes after a conflict, so each run starts from the bytes it is
 * handed.
 */
#include "storage/settings/bot_plugin_document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/time_format.h"

namespace qv::storage::settings {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The order here is the order of the written file, because ordered_json keeps insertion order.
// Each name needs an entry in default_plugin_config: the const lookups of defaults[name] have no
// defined result for an absent key. The count is explicit, so removing a name without lowering it
// would leave an empty key at the end.
constexpr std::array<std::string_view, 21> kKeys{
    "bot_token",
    "api_id",
    "api_hash",
    "bot_name",
    "auto_start",
    "mode",
    "allow_registration",
    "auto_approve_registration",
    "required_membership_enabled",
    "required_membership_channels",
    "app_package_access_mode",
    "BOT_CATALOG_PUBLIC_BASE_URL",
    "telegraph_access_token",
    "tmdb_api_key",
    "tmdb_match_threshold",
    "tmdb_poster_cache_mb",
    "stars_payments_enabled",
    "stars_eur_per_star",
    "daily_download_limit_enabled",
    "daily_download_limit",
    "anti_spam",
};

// The same contract as kKeys, against the nested anti_spam defaults. Sub-keys that are not listed
// here do not reach the editor's form.
constexpr std::array<std::string_view, 13> kAntiSpamKeys{
    "global_msgs_per_sec",
    "per_chat_msgs_per_sec",
    "per_group_msgs_per_min",
    "jitter_ms_min",
    "jitter_ms_max",
    "max_consecutive_retries",
    "user_window_seconds",
    "user_max_hits",
    "adaptive_decay_secs",
    "adaptive_min_rate",
    "adaptive_step_down",
    "adaptive_step_up",
    "adaptive_max_rate",
};

auto logger()
{
    return qv::log::get("bot");
}

// Strings come back without their JSON quotes and null as empty text; other values become their
// JSON text, so the number 42 gives "42".
std::string text_of(const ojson& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

// Null, arrays and objects count as false, and so does text outside the accepted words: " Yes " is
// true, "enabled" is false.
bool truthy(const ojson& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        const std::string t = text::to_lower(text::trim_unicode(value.get<std::string>()));
        return t == "1" || t == "true" || t == "yes" || t == "on" || t == "si" || t == "sì";
    }
    return false;
}

// A blank is only remembered when met and is written just before the next visible character, so
// trailing blanks vanish: "  a \t b " becomes "a b".
std::string collapse_blanks(std::string_view text)
{
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            // Still false while nothing has been written, which drops leading blanks.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// `seen` is shared by the calls made for one list, so a channel repeated in a later array item is
// dropped too; the first occurrence fixes its place.
void append_channels(std::string_view text, ojson& out, std::set<std::string>& seen)
{
    std::size_t start = 0;
    // With "a," the second round starts at 2, equal to the size: substr still accepts that
    // position and yields an empty piece, which is skipped.
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of(",\n", start);
        const auto piece =
            collapse_blanks(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!piece.empty() && seen.insert(piece).second)
            out.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

// Accepts an array or a single text, and an array item may itself hold several names: ["a, b",
// "b\nc"] gives ["a", "b", "c"]. Null gives an empty array.
ojson channel_list(const ojson& value)
{
    ojson out = ojson::array();
    std::set<std::string> seen;
    if (value.is_array()) {
        for (const auto& item : value)
            append_channels(text_of(item), out, seen);
    } else if (!value.is_null()) {
        append_channels(text_of(value), out, seen);
    }
    return out;
}

// Reduces the accepted spellings to "disabled", "approved" or "premium". Text that is not
// recognised, null included, ends as "premium", the same value as the default.
std::string access_mode(const ojson& value)
{
    std::string mode = text::to_lower(text::trim_unicode(text_of(value)));
    // Hyphens and inner spaces become underscores before the lookup, so "All-Approved" matches
    // all_approved. New entries in the sets must be lower case with underscores.
    for (auto& c : mode)
        if (c == '-' || c == ' ')
            c = '_';
    static const std::set<std::string> kDisabled{
        "no", "off", "none", "spento", "disable", "disabled", "disattivato"};
    static const std::set<std::string> kApproved{
        "all", "both", "classic", "approved", "classico", "standard", "all_approved"};
    if (kDisabled.contains(mode))
        return "disabled";
    if (kApproved.contains(mode))
        return "approved";
    return "premium";
}

/// The parser's message without its "last read" excerpt, which quotes the file's bytes (the token among
/// them) and must never reach a log, an error or the screen.
std::string parse_error_text(const std::exception& e)
{
    std::string text = e.what();
    // The cut runs from the marker to the end of the message; a message without the marker is kept
    // whole.
    if (const auto cut = text.find("; last read"); cut != std::string::npos)
        text.erase(cut);
    return text;
}

json::Style file_style()
{
    json::Style style;
    style.indent = 4;
    style.ensure_ascii = false;
    return style;
}

// The document holds tokens and API keys, so both the file and a folder created for it get the
// private modes.
AtomicWriteOptions private_file()
{
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    return options;
}

/// The file's document: none with `why` when it exists and is empty or not a JSON object.
std::optional<ojson> parse_document(const StampedBytes& read, std::string& why)
{
    // A missing file is an empty document rather than an error, which lets update_key create it
    // with a single key.
    if (!read.stamp.exists)
        return ojson::object();
    if (read.bytes.empty()) {
        why = "file vuoto";
        return std::nullopt;
    }
    try {
        auto parsed = ojson::parse(read.bytes);
        if (parsed.is_object())
            return parsed;
        if (parsed.is_null())
            return ojson::object(); // "null" holds no key to lose
        why = "atteso oggetto JSON";
    } catch (const std::exception& e) {
        why = parse_error_text(e);
    }
    return std::nullopt;
}

/// The 21 keys of `document` filled from the defaults and normalised; none when anti_spam is no object.
std::optional<ojson> editable_form(const ojson& document)
{
    // Const on purpose: a lookup through it cannot insert a null entry by accident.
    const ojson defaults = default_plugin_config();
    ojson out = ojson::object();
    for (const auto key : kKeys) {
        const std::string name(key);
        const auto it = document.find(name);
        // Defaults are already in normalised form and are copied as they are.
        if (it == document.end()) {
            out[name] = defaults[name];
            continue;
        }
        // Handled apart from normalize_plugin_value because it is filled key by key: an object
        // holding only user_max_hits keeps that value and gets the other twelve from the defaults.
        if (key == "anti_spam") {
            if (!it->is_object())
                return std::nullopt;
            ojson anti = ojson::object();
            for (const auto sub : kAntiSpamKeys) {
                const std::string sub_name(sub);
                anti[sub_name] = it->contains(sub_name) ? (*it)[sub_name] : defaults["anti_spam"][sub_name];
            }
            out[name] = std::move(anti);
            continue;
        }
        out[name] = normalize_plugin_value(key, *it);
    }
    return out;
}

} // namespace

// The span views a constant array with static storage, so callers may keep it.
std::span<const std::string_view> plugin_config_keys()
{
    return kKeys;
}

std::span<const std::string_view> anti_spam_keys()
{
    return kAntiSpamKeys;
}

ojson default_plugin_config()
{
    // Nested braces whose pairs start with a string make nlohmann build an object. A new key must
    // be added both here and in kKeys, or in kAntiSpamKeys for a nested one.
    return ojson{{"bot_token", ""},
                 {"api_id", nullptr},
                 {"api_hash", ""},
                 {"bot_name", ""},
                 {"auto_start", true},
                 {"mode", "private"},
                 {"allow_registration", false},
                 {"auto_approve_registration", false},
                 {"required_membership_enabled", false},
                 {"required_membership_channels", ojson::array()},
                 {"app_package_access_mode", "premium"},
                 {"BOT_CATALOG_PUBLIC_BASE_URL", ""},
                 {"telegraph_access_token", ""},
                 {"tmdb_api_key", ""},
                 {"tmdb_match_threshold", 75},
                 {"tmdb_poster_cache_mb", 1024},
                 {"stars_payments_enabled", false},
                 {"stars_eur_per_star", 0.01},
                 {"daily_download_limit_enabled", false},
                 {"daily_download_limit", 100},
                 {"anti_spam",
                  ojson{{"global_msgs_per_sec", 25.0},
                        {"per_chat_msgs_per_sec", 0.8},
                        {"per_group_msgs_per_min", 18},
                        {"jitter_ms_min", 120},
                        {"jitter_ms_max", 420},
                        {"max_consecutive_retries", 3},
                        {"user_window_seconds", 30},
                        {"user_max_hits", 10},
                        {"adaptive_decay_secs", 60},
                        {"adaptive_min_rate", 0.3},
                        {"adaptive_step_down", 0.8},
                        {"adaptive_step_up", 1.05},
                        {"adaptive_max_rate", 0.8}}}};
}

const char* plugin_file_state_name(PluginFileState state)
{
    switch (state) {
    case PluginFileState::missing:
        return "missing";
    case PluginFileState::empty:
        return "empty";
    case PluginFileState::invalid:
        return "invalid";
    case PluginFileState::ok:
        return "ok";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default branch,
    // so compilers can warn when a new state is left out.
    return "ok";
}

// Works on one value without looking at other keys. The result must be stable when normalised
// again, since save_whole compares a loaded value with a freshly normalised one to detect edits.
ojson normalize_plugin_value(std::string_view key, const ojson& value)
{
    if (key == "auto_start" || key == "required_membership_enabled" || key == "stars_payments_enabled")
        return truthy(value);
    if (key == "required_membership_channels")
        return channel_list(value);
    if (key == "app_package_access_mode")
        return access_mode(value);
    if (key == "BOT_CATALOG_PUBLIC_BASE_URL" || key == "telegraph_access_token")
        return std::string(text::trim_unicode(text_of(value)));
    // Numbers below the floor are raised to it, so 0 and -1 both give 0.0001. A value that is not
    // a number, even the text "0.02", gives 0.01.
    if (key == "stars_eur_per_star") {
        double euro = 0.01;
        if (value.is_number())
            euro = value.get<double>();
        // Must come before std::max, which would return a NaN first argument unchanged.
        if (!std::isfinite(euro))
            euro = 0.01;
        return std::max(euro, 0.0001);
    }
    return value;
}

LoadedPluginConfig load_for_edit(const fs::path& path, bool create_when_missing)
{
    LoadedPluginConfig loaded;
    // Set first, so that each early return below already carries a complete default table.
    loaded.config = default_plugin_config();
    auto read = read_file_stamped(path);
    if (!read.ok()) {
        logger()->error("Errore caricamento config.json: {}", read.error().message);
        loaded.state = PluginFileState::invalid;
        loaded.invalid_reason = read.error().message;
        // The failed read delivered no stamp, so one is taken separately.
        loaded.stamp = stamp_of(path);
        return loaded;
    }
    loaded.stamp = read->stamp;
    if (!read->stamp.exists) {
        loaded.state = PluginFileState::missing;
        if (!create_when_missing)
            return loaded;
        // The write is guarded by the stamp of the absent file, so a file another process creates
        // in the meantime is not overwritten by defaults.
        const auto written =
            write_file_guarded(path, json::write(loaded.config, file_style()), read->stamp, private_file());
        // The stamp must describe the file just created, not the earlier absence. The state stays
        // `missing`, which tells the caller that the values are defaults and not stored settings.
        if (written.ok())
            loaded.stamp = stamp_of(path);
        else
            logger()->error("Non posso creare config.json: {}", written.error().message);
        return loaded;
    }
    // Tested before parsing, because the parser would report zero bytes as a syntax error and the
    // state would become `invalid`.
    if (read->bytes.empty()) {
        logger()->warn("config.json bot vuoto: uso configurazione predefinita");
        loaded.state = PluginFileState::empty;
        return loaded;
    }
    ojson document;
    try {
        document = ojson::parse(read->bytes);
    } catch (const std::exception& e) {
        loaded.invalid_reason = parse_error_text(e);
        logger()->warn("config.json bot JSON non valido: {}", loaded.invalid_reason);
        loaded.state = PluginFileState::invalid;
        return loaded;
    }
    if (!document.is_object()) {
        logger()->warn("config.json bot non valido: atteso oggetto JSON");
        loaded.state = PluginFileState::invalid;
        loaded.invalid_reason = "atteso oggetto JSON";
        return loaded;
    }
    loaded.state = PluginFileState::ok;
    if (auto form = editable_form(document))
        loaded.config = std::move(*form);
    else
        logger()->error("Errore caricamento config.json: {}", "anti_spam non è un oggetto JSON");
    return loaded;
}

// The value is stored exactly as given; a caller that wants the editor's form must normalise it
// first. Keys outside kKeys are accepted and kept.
Result<void> update_key(const fs::path& path, std::string_view key, const ojson& value)
{
    if (const auto made = ensure_directory(path.parent_path(), kPrivateDirMode); !made.ok())
        return made.error();
    const std::string name(key);
    // The callback has three outcomes: an error stops the edit, an empty optional leaves the file
    // untouched, and text replaces it. nlohmann compares numbers by value, so a stored 25 and a
    // given 25.0 count as the same.
    return edit_file_guarded(
        path,
        [&](const StampedBytes& read) -> Result<std::optional<std::string>> {
            std::string why;
            auto document = parse_document(read, why);
            if (!document)
                return Error(ErrorCode::corrupt,
                             "configurazione del bot non valida (" + why +
                                 "), lasciata com'era: " + path.string());
            // The same value already stored: nothing to write (another writer's formatting and the bot's
            // reload on a change of modification time are left alone).
            if (const auto it = document->find(name); it != document->end() && *it == value)
                return std::optional<std::string>();
            (*document)[name] = value;
            return std::optional<std::string>(json::write(*document, file_style()));
        },
        private_file());
}

Result<SaveWholeOutcome> save_whole(const fs::path& path,
                                    const LoadedPluginConfig& loaded,
                                    const ojson& fields,
                                    const SaveWholeOptions& options)
{
    if (const auto made = ensure_directory(path.parent_path(), kPrivateDirMode); !made.ok())
        return made.error();
    const ojson defaults = default_plugin_config();
    // Declared outside the callback so that it survives a repeated run.
    SaveWholeOutcome outcome;
    // The merge runs on the file as it stands under the lock: what another writer stored since the editor
    // loaded stays, unless the editor changed that same field.
    const auto saved = edit_file_guarded(
        path,
        [&](const StampedBytes& read) -> Result<std::optional<std::string>> {
            std::string why;
            auto document = parse_document(read, why);
            // An empty file also yields no document, but it has no bytes worth keeping, so it
            // skips the replace_invalid question and is simply filled.
            const bool empty_file = read.stamp.exists && read.bytes.empty();
            if (!document && !empty_file) {
                if (!options.replace_invalid)
                    return Error(ErrorCode::corrupt,
                                 "config.json non valido: " + why + ". Il file non verrà sovrascritto.");
                // A repeated run finds the path already set and does not make another copy.
                if (outcome.invalid_copy.empty()) {
                    fs::path copy = path;
                    copy += ".invalid-" + file_stamp();
                    AtomicWriteOptions keep;
                    keep.file_mode = kPrivateFileMode;
                    // Refusing to replace protects a copy kept by an earlier save; the clash is
                    // answered with a longer name below.
                    keep.replace_existing = false;
                    // The copy is written before the new document is even built. If it fails, the
                    // error leaves the callback and the invalid file stays in place.
                    if (auto kept = write_file_atomic(copy, read.bytes, keep); !kept.ok()) {
                        if (kept.error().code != ErrorCode::already_exists)
                            return kept.error();
                        copy += "-" + std::to_string(read.stamp.mtime_ns); // a second save in one second
                        QV_TRY_VOID(write_file_atomic(copy, read.bytes, keep));
                    }
                    outcome.invalid_copy = copy;
                }
            }
            std::optional<ojson> now; // the file in the editor's form
            if (document)
                now = editable_form(*document);
            // Built from the key table rather than from the file's document, so the result holds
            // just the listed keys, in table order.
            ojson out = ojson::object();
            for (const auto key : kKeys) {
                const std::string name(key);
                const ojson before = loaded.config.value(name, defaults[name]);
                // A key absent from `fields` falls back to the baseline and therefore counts as
                // unchanged.
                const ojson field = fields.contains(name) ? fields[name] : before;
                // `now` is set only when a document exists, so testing it first also protects the
                // document access. A key the file lacks takes the editor's value, not the default
                // that editable_form filled in.
                if (!now || !document->contains(name)) {
                    out[name] = field;
                    continue;
                }
                // Merged per sub-key, so edits to different limits survive together: if the editor
                // moves jitter_ms_max from 420 to 500 while another writer sets user_max_hits from
                // 10 to 15, the result holds 500 and 15.
                if (key == "anti_spam" && field.is_object() && before.is_object()) {
                    ojson anti = ojson::object();
                    for (const auto sub : kAntiSpamKeys) {
                        const std::string sub_name(sub);
                        const ojson mine = field.value(sub_name, defaults[name][sub_name]);
                        const bool untouched = mine == before.value(sub_name, defaults[name][sub_name]);
                        anti[sub_name] = untouched ? (*now)[name][sub_name] : mine;
                    }
                    out[name] = std::move(anti);
                    continue;
                }
                // With daily_download_limit loaded as 100 and now 200 in the file, an editor still
                // showing 100 writes 200, while one showing 150 writes 150.
                out[name] = field == before ? (*now)[name] : field;
            }
            // The publisher's token stored after the editor opened wins over the editor's.
            std::string telegraph = text_of(out["telegraph_access_token"]);
            // An empty stored token does not win, so a token entered in the editor can still be
            // saved.
            if (now && !text_of((*now)["telegraph_access_token"]).empty())
                telegraph = text_of((*now)["telegraph_access_token"]);
            out["telegraph_access_token"] = std::string(text::trim_unicode(telegraph));
            // The text must be produced before `out` is moved into the outcome. Each run
            // overwrites `written`, so it matches the last attempt.
            std::string bytes = json::write(out, file_style());
            outcome.written = std::move(out);
            return std::optional<std::string>(std::move(bytes));
        },
        private_file());
    if (!saved.ok())
        return saved.error();
    return outcome;
}

} // namespace qv::storage::settings
