/*
 * Turns loosely typed JSON settings into a complete record, keeps named presets of such records in
 * the media database, and renders file and folder names from templates. Most of it leans on
 * media_rename_settings, which fills in missing keys and fixes their types, so that later code can
 * read modes, switches and templates without checks. Rendering goes from tag to alias to value to
 * formatted text, and ends in media_rename_sanitize_component, so one rendered template is one
 * path component. The tag collectors use the same patterns and aliases as the renderer, which lets
 * a caller learn beforehand whether the templates refer to probed values. Apart from the regex
 * cache, state lives only in the preset setting.
 */
#include "file_manager/organiser/media_rename_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/text/regex.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/media_settings.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace jt = ::qv::json;

// Group 1 is the tag name.
constexpr std::string_view kDollarTag = R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})";
// Group 1 is the name and group 2 the optional format, so {season:02d} yields "season" and "02d".
// A format may hold no braces, which keeps nested replacement fields out of the pattern handed to
// fmt. A name may hold no hyphen, so literal text such as {tmdb-123} is not taken for a tag.
constexpr std::string_view kBraceTag = R"(\{([A-Za-z_][A-Za-z0-9_]*)(?::([^{}]+))?\})";
constexpr std::string_view kFormerAutoPreset = "Auto - TMDB o regole";

struct TemplateDefault
{
    std::string_view key;
    std::string_view value;
};

// Doubles as the list of template keys that media_rename_settings normalises. The file templates
// put no dot before {ext}, so the value must bring its own: season 3, episode 7 and ".mkv" give
// "Show - S03E07 - Pilot.mkv".
constexpr std::array<TemplateDefault, 5> kTemplateDefaults = {{
    {"series_folder_template", "{series_title}{year_suffix}"},
    {"season_folder_template", "Season {season:02d}"},
    {"episode_file_template", "{series_title} - S{season:02d}E{episode:02d} - {episode_title}{ext}"},
    {"movie_folder_template", "{movie_title}{year_suffix}"},
    {"movie_file_template", "{movie_title}{year_suffix}{ext}"},
}};

struct BoolDefault
{
    std::string_view key;
    bool value;
};

// The fallback applies to a missing or null entry; unrecognised text reads as false even where the
// default here is true.
constexpr std::array<BoolDefault, 5> kBoolDefaults = {{
    {"recursive", true},
    {"create_folders", true},
    {"rename_files", true},
    {"include_unchanged", false},
    {"require_year", true},
}};

// Written tag name -> value key, in the order the loose match tries them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kAliases = {{
    {"title", "title"},
    {"seriesTitle", "series_title"},
    {"series_title", "series_title"},
    {"movieTitle", "movie_title"},
    {"movie_title", "movie_title"},
    {"episodeTitle", "episode_title"},
    {"episode_title", "episode_title"},
    {"year", "year"},
    {"yearSuffix", "year_suffix"},
    {"year_suffix", "year_suffix"},
    {"season", "season"},
    {"episode", "episode"},
    {"tmdb", "tmdb"},
    {"tmdbId", "tmdb_id"},
    {"tmdb_id", "tmdb_id"},
    {"tmdbTag", "tmdb_tag"},
    {"tmdb_tag", "tmdb_tag"},
    {"edition", "edition"},
    {"videoFormat", "video_format"},
    {"video_format", "video_format"},
    {"videoCodec", "video_codec"},
    {"video_codec", "video_codec"},
    {"hdr", "hdr"},
    {"audioCodec", "audio_codec"},
    {"audio_codec", "audio_codec"},
    {"audioChannels", "audio_channels"},
    {"audio_channels", "audio_channels"},
    {"filesize", "filesize"},
    {"fileSize", "filesize"},
    {"file_size", "filesize"},
    {"ext", "ext"},
    {"libraryName", "library_name"},
    {"library_name", "library_name"},
}};

// These are value keys, not written names, so a tag has to go through its alias before it is
// compared with them.
constexpr std::array<std::string_view, 5> kProbeKeys = {
    "hdr", "video_format", "video_codec", "audio_codec", "audio_channels"};

const text::Regex& rx(std::string_view pattern, unsigned flags = text::kRegexNone)
{
    return text::cached_regex(pattern, flags);
}

// Drops everything but ASCII letters and digits, so "Video-Format", "video_format" and
// "videoFormat" all compare as "videoformat".
std::string lower_alnum(std::string_view value)
{
    std::string out;
    for (const char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return out;
}

// Null counts as "auto", and so does any unknown word; the result is one of "series", "movie" and
// "auto", and each of these maps to itself when normalised again.
std::string normalized_mode(const json& value)
{
    const auto mode =
        text::to_lower_ascii(text::trim_ascii(jt::plain_text(value.is_null() ? json("auto") : value)));
    for (const auto* series : {"show", "serie", "shows", "series", "episode", "episodes"})
        if (mode == series)
            return "series";
    for (const auto* movie : {"film", "movie", "movies"})
        if (mode == movie)
            return "movie";
    return "auto";
}

std::string normalized_strategy(const json& value)
{
    const auto strategy = text::to_lower_ascii(text::trim_ascii(jt::plain_text(value)));
    if (strategy == "skip" || strategy == "salta")
        return "skip";
    if (strategy == "error" || strategy == "errore")
        return "error";
    return "rename";
}

// Gives null both for an absent key and for a record that is not an object. Use has_member where
// an absent entry must be told from one stored as null.
json member(const json& record, std::string_view key)
{
    if (!record.is_object())
        return nullptr;
    const auto found = record.find(key);
    return found == record.end() ? json(nullptr) : *found;
}

bool has_member(const json& record, std::string_view key)
{
    return record.is_object() && record.find(key) != record.end();
}

// Goes through text because the two JSON types differ in how they store objects; the result has
// its keys sorted, so insertion order is lost. Strings must be valid UTF-8, since dump throws
// otherwise.
json to_json(const ordered_json& value)
{
    return json::parse(value.dump());
}

ordered_json to_ordered(const json& value)
{
    return ordered_json::parse(value.dump());
}

bool format_is_float_type(std::string_view format)
{
    return !format.empty() && std::string_view("eEfFgG%").find(format.back()) != std::string_view::npos;
}

// Throws fmt::format_error when the format does not suit the value's type;
// media_rename_format_value catches it and falls back to plain text.
std::string format_with(const json& value, std::string_view format)
{
    const std::string pattern = "{:" + std::string(format) + "}";
    // Tested first because is_number_integer is also true for unsigned numbers, and one above the
    // int64 range would not survive the signed read below.
    if (value.is_number_unsigned())
        return fmt::format(fmt::runtime(pattern), value.get<std::uint64_t>());
    if (value.is_number_integer() || value.is_boolean()) {
        // A boolean formats as 0 or 1, so true with "02d" gives "01".
        const auto number = value.is_boolean() ? std::int64_t{value.get<bool>()} : value.get<std::int64_t>();
        // fmt refuses a floating-point presentation for an integer argument, so a signed 5 with
        // ".1f" is converted first and gives "5.0".
        if (format_is_float_type(format))
            return fmt::format(fmt::runtime(pattern), static_cast<double>(number));
        return fmt::format(fmt::runtime(pattern), number);
    }
    if (value.is_number_float())
        return fmt::format(fmt::runtime(pattern), value.get<double>());
    if (value.is_string())
        return fmt::format(fmt::runtime(pattern), value.get<std::string>());
    return jt::plain_text(value);
}

// The last dot counts only if a non-dot character stands before it: "a.mkv" has an extension,
// while ".nfo" and "..." have none.
bool has_file_extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && name.find_first_not_of('.') < dot;
}

} // namespace

// The fallback also answers for arrays and objects. Text never reaches it: whatever parse_bool
// does not recognise, the empty string included, is false.
bool media_rename_bool(const json& value, bool fallback)
{
    if (value.is_null())
        return fallback;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return text::parse_bool(text::to_lower_ascii(text::trim_ascii(value.get<std::string>())))
            .value_or(false);
    return fallback;
}

// Starts from a copy, so unknown keys survive, then overwrites the known ones. Normalising a
// record twice gives the same result as once, which lets other functions call this on input that
// may already be normalised.
json media_rename_settings(const json& settings)
{
    json out = settings.is_object() ? settings : json::object();
    out["mode"] = normalized_mode(member(settings, "mode"));
    // Set to "rules" whatever the caller sent.
    out["metadata_mode"] = "rules";
    for (const auto& entry : kBoolDefaults)
        out[std::string(entry.key)] = media_rename_bool(member(settings, entry.key), entry.value);
    out["conflict_strategy"] = normalized_strategy(member(settings, "conflict_strategy"));
    for (const auto& entry : kTemplateDefaults) {
        auto text = std::string(text::trim_ascii(jt::plain_text(member(settings, entry.key))));
        // A template that is blank after trimming gets the default, so later code does not meet an
        // empty one.
        out[std::string(entry.key)] = text.empty() ? std::string(entry.value) : text;
    }
    // The entry under "manual_overrides" is consulted only when "metadata_overrides" is missing,
    // null or an empty object. A value of another type, such as an array, does not trigger that
    // and ends as an empty object.
    json overrides = member(settings, "metadata_overrides");
    if (overrides.is_null() || (overrides.is_object() && overrides.empty()))
        overrides = member(settings, "manual_overrides");
    out["metadata_overrides"] = overrides.is_object() ? overrides : json::object();
    return out;
}

// Stored presets are laid over the built-in ones by name. Assigning to an existing key of an
// ordered object keeps its position, so "Auto - regole guidate" remains first even when a stored
// preset replaces its settings.
MediaRenamePresets get_media_rename_presets(const storage::media::MediaDb& media)
{
    MediaRenamePresets out;
    out.presets = ordered_json::object();
    out.presets["Auto - regole guidate"] = to_ordered(media_rename_settings(json::object()));
    out.presets["Serie TV - Jellyfin/Emby"] = to_ordered(media_rename_settings(json{{"mode", "series"}}));
    out.presets["Film - Jellyfin/Emby"] = to_ordered(media_rename_settings(json{{"mode", "movie"}}));
    std::string stored_current;
    if (const auto stored = storage::media::get_setting(media, kMediaRenamePresetsKey); stored.ok()) {
        const auto parsed = jt::parse_ordered(*stored);
        if (parsed && parsed->is_object()) {
            const auto presets = parsed->find("presets");
            if (presets != parsed->end() && presets->is_object()) {
                for (const auto& [raw_name, settings] : presets->items()) {
                    std::string name(text::trim_ascii(raw_name));
                    if (name.empty() || !settings.is_object())
                        continue;
                    // Stored settings under this name replace the built-in automatic preset
                    // instead of adding a second one. If both names are stored, the later entry in
                    // the document wins.
                    if (name == kFormerAutoPreset)
                        name = "Auto - regole guidate";
                    // Normalised on reading too, so a stored record that lacks some keys comes
                    // back complete.
                    out.presets[name] = to_ordered(media_rename_settings(to_json(settings)));
                }
            }
            const auto current = parsed->find("current");
            if (current != parsed->end() && current->is_string())
                stored_current = std::string(text::trim_ascii(current->get<std::string>()));
        }
    }
    // A stored choice that names no preset falls back to the first one, which exists because the
    // built-ins are added before anything is read. A current name equal to kFormerAutoPreset
    // therefore also lands on the automatic preset, since its entry was renamed above.
    out.current = !stored_current.empty() && out.presets.contains(stored_current) ? stored_current
                                                                                  : out.presets.begin().key();
    return out;
}

// Reads the whole set, changes one entry and writes everything back as a single setting, built-in
// presets included. Saving under a built-in name thus overrides that preset on later reads.
Result<MediaRenamePresets> save_media_rename_preset(const storage::media::MediaDb& media,
                                                    std::string_view name_arg,
                                                    const json& settings)
{
    // Trimmed as it is on reading, so the stored current name matches its preset's key.
    const std::string name(text::trim_ascii(name_arg));
    if (name.empty())
        return Error(ErrorCode::invalid_argument, "Nome preset mancante.");
    auto loaded = get_media_rename_presets(media);
    json normalized = media_rename_settings(settings);
    // Overrides are keyed to particular files, whereas a preset is meant to be applied to others.
    normalized.erase("metadata_overrides");
    json presets = to_json(loaded.presets);
    presets[name] = normalized;
    const json document{{"current", name}, {"presets", presets}};
    jt::Style style; // Python's json.dumps(sort_keys=True, ensure_ascii=False)
    style.sort_keys = true;
    style.ensure_ascii = false;
    if (const auto saved =
            storage::media::set_setting(media, kMediaRenamePresetsKey, jt::write(document, style));
        !saved.ok()) {
        // The underlying cause goes to the log only; the caller gets a general message.
        log::get("file_manager")
            ->error("Impossibile salvare preset rinomina media. {}", saved.error().message);
        return Error(ErrorCode::io, "Impossibile salvare il preset rinomina media.");
    }
    return get_media_rename_presets(media);
}

// The order matters: forbidden characters become blanks before blanks are collapsed, and the ends
// are stripped last, so "Alien: Covenant?" becomes "Alien Covenant". Path separators are replaced
// as well, so a title such as "Face/Off" cannot add a folder level. The fallback is returned as
// given, without being sanitised.
std::string media_rename_sanitize_component(std::string_view value, std::string_view fallback)
{
    std::string out(text::trim_ascii(value));
    out = text::replace_all_literal(rx(R"([\x00-\x1f]+)"), out, " ");
    out = text::replace_all_literal(rx(R"([<>:"/\\|?*]+)"), out, " ");
    out = text::replace_all_literal(rx(R"(\s+)"), out, " ");
    out = std::string(text::strip_chars(out, " \t\r\n\v\f.-_"));
    return out.empty() ? std::string(fallback) : out;
}

std::string media_rename_clean_title(std::string_view value, std::string_view fallback)
{
    return media_rename_sanitize_component(storage::media::clean_title(value), fallback);
}

// Exact names are tried before the loose comparison. A name made only of characters that
// lower_alnum drops, such as "__", matches no alias and is returned as its own key.
std::string media_rename_template_alias(std::string_view tag)
{
    const std::string name(text::trim_ascii(tag));
    if (name.empty())
        return {};
    for (const auto& [written, key] : kAliases)
        if (written == name)
            return std::string(key);
    const auto loose = lower_alnum(name);
    for (const auto& [written, key] : kAliases)
        if (lower_alnum(written) == loose)
            return std::string(key);
    return name;
}

// Repeated tags are kept, so a template that uses {title} twice yields two entries.
std::vector<TemplateTag> media_rename_template_tags(std::string_view template_text)
{
    std::vector<TemplateTag> out;
    for (const auto& m : rx(kDollarTag).find_all(template_text))
        out.push_back({std::string(m.group(1)), media_rename_template_alias(m.group(1))});
    // The lookbehind skips the brace part of a ${tag}, which the loop above has already collected.
    for (const auto& m : rx(std::string("(?<!\\$)") + std::string(kBraceTag)).find_all(template_text))
        out.push_back({std::string(m.group(1)), media_rename_template_alias(m.group(1))});
    std::erase_if(out, [](const TemplateTag& tag) { return tag.name.empty() || tag.key.empty(); });
    return out;
}

std::vector<TemplateTag> media_rename_settings_tags(const json& settings_arg)
{
    // Normalising guarantees that the keys read below exist with the right type; operator[] on a
    // const object must not be used with an absent key.
    const auto settings = media_rename_settings(settings_arg);
    const auto mode = settings["mode"].get<std::string>();
    // Mode "auto" counts as both kinds, since either may turn up among the files.
    const bool series = mode == "auto" || mode == "series";
    const bool movie = mode == "auto" || mode == "movie";
    std::vector<std::string_view> templates;
    if (settings["create_folders"].get<bool>()) {
        if (series) {
            templates.push_back("series_folder_template");
            templates.push_back("season_folder_template");
        }
        if (movie)
            templates.push_back("movie_folder_template");
    }
    if (settings["rename_files"].get<bool>()) {
        if (series)
            templates.push_back("episode_file_template");
        if (movie)
            templates.push_back("movie_file_template");
    }
    std::vector<TemplateTag> out;
    for (const auto key : templates) {
        auto tags = media_rename_template_tags(settings[std::string(key)].get<std::string>());
        out.insert(out.end(), tags.begin(), tags.end());
    }
    return out;
}

bool media_rename_is_probe_key(std::string_view key)
{
    return std::find(kProbeKeys.begin(), kProbeKeys.end(), key) != kProbeKeys.end();
}

// With both create_folders and rename_files off no template is in use, so the answer is false
// whatever the templates contain.
bool media_rename_settings_need_probe(const json& settings)
{
    const auto tags = media_rename_settings_tags(settings);
    return std::any_of(
        tags.begin(), tags.end(), [](const TemplateTag& tag) { return media_rename_is_probe_key(tag.key); });
}

// An entry that is present but null is returned as null and later renders as nothing; it does not
// fall through to the written name.
json media_rename_value_for_tag(const json& values, std::string_view tag)
{
    const auto key = media_rename_template_alias(tag);
    if (has_member(values, key))
        return member(values, key);
    if (has_member(values, tag))
        return member(values, tag);
    return "";
}

// Only format errors are absorbed here. Other exceptions pass to the caller;
// media_rename_format_template answers them with its fallback.
std::string media_rename_format_value(const json& value, std::string_view format)
{
    if (value.is_null())
        return {};
    if (format.empty())
        return jt::plain_text(value);
    try {
        return format_with(value, format);
    } catch (const fmt::format_error&) {
        return jt::plain_text(value);
    }
}

// Optional parts are tidied after rendering. With empty year and id, "Alien (${year})
// {tmdb-${tmdb_id}}${ext}" first gives "Alien () {tmdb-}.mkv"; the empty id tag and the empty
// parentheses go, blanks collapse to "Alien .mkv", and the blank before the extension is removed,
// leaving "Alien.mkv".
std::string
media_rename_format_template(std::string_view template_text, const json& values, std::string_view fallback)
{
    std::string rendered;
    try {
        // Dollar tags go first because the brace pattern also matches the inner part of ${title}
        // and would leave the dollar sign behind.
        rendered = rx(kDollarTag).replace_with(template_text, [&](const text::Match& m) {
            return media_rename_format_value(media_rename_value_for_tag(values, m.group(1)));
        });
        rendered = rx(kBraceTag).replace_with(rendered, [&](const text::Match& m) {
            const auto name = m.group(1);
            // A tag with no entry under either name stays in the text as written, while one with a
            // null or empty entry disappears.
            if (!has_member(values, name) && !has_member(values, media_rename_template_alias(name)))
                return std::string(m.group(0));
            return media_rename_format_value(media_rename_value_for_tag(values, name), m.group(2));
        });
    } catch (const std::exception&) {
        rendered = std::string(fallback);
    }
    rendered = text::replace_all_literal(rx(R"(\{tmdb-\})", text::kRegexCaseless), rendered, "");
    // Must follow the id removal and precede the collapsing of blanks, which closes the gaps that
    // both leave.
    rendered = text::replace_all_literal(rx(R"(\(\s*\))"), rendered, "");
    rendered = std::string(text::trim_ascii(text::replace_all_literal(rx(R"(\s+)"), rendered, " ")));
    // Runs after trimming because it is anchored to the end of the text; it accepts extensions of
    // one to eight ASCII letters or digits.
    rendered = rx(R"(\s+(\.[A-Za-z0-9]{1,8})$)").replace_with(rendered, [](const text::Match& m) {
        return std::string(m.group(1));
    });
    return media_rename_sanitize_component(rendered, fallback);
}

// Sanitising comes first and strips trailing dots, so "Alien." with "mkv" becomes "Alien.mkv". The
// extension is only trimmed and given a leading dot, not sanitised.
std::string media_rename_ensure_ext(std::string_view file_name, std::string_view ext_arg)
{
    auto name = media_rename_sanitize_component(file_name, "video");
    std::string ext(text::trim_ascii(ext_arg));
    if (!ext.empty() && ext.front() != '.')
        ext.insert(ext.begin(), '.');
    if (!ext.empty() && !has_file_extension(name))
        name += ext;
    return name;
}

// Steps of 1024, with PB as the last unit however large the size. 1536 bytes become 1.5 after one
// division, print as "1.50" and lose the trailing zero: "1.5KB".
std::string media_rename_format_filesize(double bytes)
{
    if (!std::isfinite(bytes) || !(bytes > 0))
        return {};
    constexpr std::array<std::string_view, 6> kUnits = {"B", "KB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    double value = bytes;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0)
        return fmt::format("{}B", static_cast<std::int64_t>(value));
    auto text = fmt::format("{:.2f}", value);
    // Two decimals are always printed, so the point shields zeros of the whole part: "100.00"
    // shrinks to "100." and then to "100".
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + std::string(kUnits[unit]);
}

} // namespace qv::file_manager::organiser
