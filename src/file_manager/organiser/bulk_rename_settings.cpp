/*
 * Turns loosely typed bulk rename settings into a complete, bounded record, and keeps named
 * presets plus the last used settings as one JSON payload in the media database. Reading goes from
 * the stored payload through view_of, which lays the stored presets over the built-in ones and
 * settles which preset is current. Each change loads the payload, builds a whole new one, stores
 * it and returns the view read back from the database. No state is held in memory between calls.
 * Built-in presets exist in code, so deleting one is recorded by name in the payload.
 */
#include "file_manager/organiser/bulk_rename_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "storage/media/media_settings.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace jt = ::qv::json;

// A boolean setting and the value passed as its default to media_rename_bool.
struct FlagKey
{
    std::string_view key;
    bool fallback;
};

constexpr std::array<FlagKey, 5> kFlags = {{
    {"case_sensitive", false},
    {"regex", false},
    {"insert_from_right", false},
    {"insert_overwrite", false},
    {"remove_from_right", false},
}};

// An integer setting with its default and inclusive range; out-of-range input is clamped to the
// nearer bound, not replaced by the default.
struct IntKey
{
    std::string_view key;
    std::int64_t fallback;
    std::int64_t min;
    std::int64_t max;
};

constexpr auto kNoMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kNoMax = std::numeric_limits<std::int64_t>::max();

// Positions and the count cannot be negative, while numbering may start below zero and step
// backwards or by zero. Digits stay within 1 and 12, so 40 becomes 12 and 0 becomes 1.
constexpr std::array<IntKey, 6> kInts = {{
    {"insert_position", 0, 0, kNoMax},
    {"remove_position", 0, 0, kNoMax},
    {"remove_count", 1, 0, kNoMax},
    {"number_start", 1, kNoMin, kNoMax},
    {"number_step", 1, kNoMin, kNoMax},
    {"number_digits", 2, 1, 12},
}};

struct TextKey
{
    std::string_view key;
    std::string_view fallback;
};

// The default applies only when the key is missing or null; a text that was given is kept as it
// is, without trimming.
constexpr std::array<TextKey, 6> kTexts = {{
    {"template", BULK_RENAME_TECHNICAL_TEMPLATE},
    {"search", ""},
    {"replacement", ""},
    {"insert_text", ""},
    {"number_separator", " - "},
    {"date_format", "%Y-%m-%d"},
}};

// A setting limited to a fixed list of lower-case words, since the input is folded to lower case
// before it is compared.
struct ChoiceKey
{
    std::string_view key;
    // Order matters at the front only: moving another word there changes what missing or unknown
    // input turns into.
    std::vector<std::string_view> allowed; // the first one is the default
};

const std::array<ChoiceKey, 4>& choices()
{
    static const std::array<ChoiceKey, 4> table = {{
        {"operation", {"replace", "case", "date", "insert", "number", "remove", "template"}},
        {"number_mode", {"prefix", "suffix", "replace"}},
        {"case_mode", {"lower", "title", "upper", "sentence"}},
        {"date_mode", {"prefix", "insert", "suffix", "replace"}},
    }};
    return table;
}

// These names must match the keys built in default_bulk_rename_presets. A built-in preset missing
// here could not be deleted: no deletion would be recorded and view_of would add it again.
constexpr std::array<std::string_view, 3> kBuiltinNames = {
    "Formato tecnico", "Cerca e sostituisci", "Numerazione prefisso"};

/// The member, or null when the record has none.
json member(const json& record, std::string_view key)
{
    if (!record.is_object())
        return nullptr;
    // The value is returned as a copy, so the result does not depend on the record staying alive.
    const auto found = record.find(key);
    return found == record.end() ? json(nullptr) : *found;
}

// Makes input comparable with the choice lists: " Title " becomes "title". Null gives an empty
// text, which matches no choice and so leads to the default.
std::string folded_choice(const json& value)
{
    return text::to_lower_ascii(text::trim_unicode(value.is_null() ? std::string() : jt::plain_text(value)));
}

std::string trimmed(std::string_view value)
{
    return std::string(text::trim_unicode(value));
}

// Converts through text because the two JSON types differ in how they keep object keys: this one
// sorts them, ordered_json keeps insertion order. dump throws when a string is not valid UTF-8.
json to_plain(const ordered_json& value)
{
    return json::parse(value.dump());
}

// The keys come out sorted, because the source type has already lost any other order.
ordered_json to_ordered(const json& value)
{
    return ordered_json::parse(value.dump());
}

bool is_builtin(std::string_view name)
{
    return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

/// The trimmed, non-empty names of `deleted_presets`, each once, sorted.
std::vector<std::string> deleted_names(const ordered_json& payload)
{
    // The set gives both the uniqueness and the sorting.
    std::set<std::string> names;
    const auto found = payload.find("deleted_presets");
    if (found != payload.end() && found->is_array())
        for (const auto& entry : *found)
            if (entry.is_string())
                if (auto name = trimmed(entry.get<std::string>()); !name.empty())
                    names.insert(std::move(name));
    return {names.begin(), names.end()};
}

// Builds what callers see from a raw payload without writing anything. An empty payload gives the
// built-in presets, the first of them as current, and its settings as the last used ones.
BulkRenamePresets view_of(const ordered_json& payload)
{
    const auto deleted = deleted_names(payload);
    BulkRenamePresets view;
    // Kept in a named variable because items() refers to the object it walks, which must outlive
    // the loop.
    const auto builtins = default_bulk_rename_presets();
    for (const auto& [name, settings] : builtins.items())
        if (std::find(deleted.begin(), deleted.end(), name) == deleted.end())
            view.presets[name] = settings;
    const auto stored = payload.find("presets");
    if (stored != payload.end() && stored->is_object()) {
        // Stored presets come second so that one named like a built-in replaces its settings while
        // keeping its place in the order. The deleted names are not applied here: they hide only
        // the built-in versions. If two stored names are equal once trimmed, the later one wins.
        for (const auto& [raw_name, settings] : stored->items()) {
            const auto name = trimmed(raw_name);
            if (name.empty() || !settings.is_object())
                continue;
            // Normalising on every read fills in keys that a stored preset lacks and corrects
            // values outside the present limits.
            view.presets[name] = to_ordered(bulk_rename_settings(to_plain(settings)));
        }
    }
    std::string current;
    if (const auto found = payload.find("current"); found != payload.end() && found->is_string())
        current = trimmed(found->get<std::string>());
    // A current name that no longer matches a preset falls back to the first one; with no presets
    // left it stays empty.
    if (!current.empty() && view.presets.contains(current))
        view.current = current;
    else if (!view.presets.empty())
        view.current = view.presets.begin().key();
    // Stored last settings win over the current preset, so edits that were never saved as a preset
    // survive. The plain defaults serve only when there is no preset either.
    if (const auto found = payload.find("last_settings"); found != payload.end() && found->is_object())
        view.last_settings = bulk_rename_settings(to_plain(*found));
    else if (!view.current.empty())
        view.last_settings = to_plain(view.presets[view.current]);
    else
        view.last_settings = bulk_rename_settings();
    return view;
}

// Builds the payload from nothing, so a new top-level key must be added here as well or the next
// change drops it.
ordered_json payload_of(const ordered_json& presets,
                        std::string_view current,
                        const json& last_settings,
                        const std::vector<std::string>& deleted)
{
    ordered_json payload{
        {"presets", presets}, {"current", current}, {"last_settings", to_ordered(last_settings)}};
    // The key is left out when nothing is deleted; deleted_names reads its absence as an empty
    // list.
    if (!deleted.empty())
        payload["deleted_presets"] = deleted;
    return payload;
}

// Reads the payload again after the write, so the caller gets the same view as a later
// get_bulk_rename_presets, with fallbacks for the current preset already applied.
Result<BulkRenamePresets>
stored_view(const storage::media::MediaDb& media, const ordered_json& payload, std::string_view failure)
{
    if (!store_bulk_rename_presets_payload(media, payload))
        return Error(ErrorCode::io, std::string(failure));
    return get_bulk_rename_presets(media);
}

// Trims the name before use, as view_of does with stored names, so that saving, deleting and
// looking up agree on one spelling.
Result<std::string> preset_name(std::string_view name)
{
    auto out = trimmed(name);
    if (out.empty())
        return Error(ErrorCode::invalid_argument, "Nome preset mancante.");
    return out;
}

} // namespace

// Accepts numbers, booleans and numeric strings; anything else, or a string that does not parse,
// gives the fallback. The clamp comes last and covers the fallback too, and needs min not above
// max. With a range of 1 to 12, 2.9 gives 2 and true gives 1.
std::int64_t bulk_rename_int(const json& value, std::int64_t fallback, std::int64_t min, std::int64_t max)
{
    std::int64_t out = fallback;
    // Must be tested before is_number_integer, which is also true for unsigned values; a number
    // above the signed maximum is capped instead of wrapping to a negative one.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        out = number > static_cast<std::uint64_t>(kNoMax) ? kNoMax : static_cast<std::int64_t>(number);
    } else if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // Infinity and NaN keep the fallback. The limits sit just inside the 64-bit range, about
        // 9.223e18, because casting a double outside it is undefined behaviour.
        if (std::isfinite(number))
            out = number >= 9.2e18 ? kNoMax : number <= -9.2e18 ? kNoMin : static_cast<std::int64_t>(number);
    } else if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
    } else if (value.is_string()) {
        out = parse_int_text(value.get<std::string>()).value_or(fallback);
    }
    return std::clamp(out, min, max);
}

// Gives a record holding every known key with a usable value, whatever the input; null or another
// non-object gives all defaults. Its choices and integers are accepted unchanged when passed in
// again, so settings may be normalised repeatedly.
json bulk_rename_settings(const json& settings)
{
    // Starting from a copy keeps keys that are not known here, and they are then stored along with
    // the rest.
    json out = settings.is_object() ? settings : json::object();
    for (const auto& choice : choices()) {
        const auto given = folded_choice(member(settings, choice.key));
        // An unknown word is replaced, not reported: an operation of "foo" becomes "replace".
        const bool known =
            std::find(choice.allowed.begin(), choice.allowed.end(), given) != choice.allowed.end();
        out[std::string(choice.key)] = known ? given : std::string(choice.allowed.front());
    }
    const auto apply_to = folded_choice(member(settings, "apply_to"));
    // Italian and older-style words are accepted as input, but only "full" or "stem" is ever
    // written; missing or unknown input means "stem".
    out["apply_to"] = apply_to == "full" || apply_to == "tutto" || apply_to == "filename" ? "full" : "stem";
    const auto strategy = folded_choice(member(settings, "conflict_strategy"));
    // "salta" and "errore" map to "skip" and "error"; everything else, a missing value included,
    // becomes "rename".
    out["conflict_strategy"] = strategy == "skip" || strategy == "salta"     ? "skip"
                               : strategy == "error" || strategy == "errore" ? "error"
                                                                             : "rename";
    for (const auto& entry : kTexts) {
        const auto given = member(settings, entry.key);
        out[std::string(entry.key)] = given.is_null() ? std::string(entry.fallback) : jt::plain_text(given);
    }
    for (const auto& entry : kFlags)
        out[std::string(entry.key)] = media_rename_bool(member(settings, entry.key), entry.fallback);
    for (const auto& entry : kInts)
        out[std::string(entry.key)] =
            bulk_rename_int(member(settings, entry.key), entry.fallback, entry.min, entry.max);
    return out;
}

// Each preset passes through the normaliser, so it names only what matters to it and still comes
// out complete. The insertion order decides which preset view_of falls back to.
ordered_json default_bulk_rename_presets()
{
    ordered_json presets = ordered_json::object();
    presets["Formato tecnico"] = to_ordered(bulk_rename_settings(
        json{{"operation", "template"}, {"apply_to", "stem"}, {"template", BULK_RENAME_TECHNICAL_TEMPLATE}}));
    presets["Cerca e sostituisci"] =
        to_ordered(bulk_rename_settings(json{{"operation", "replace"}, {"apply_to", "stem"}}));
    presets["Numerazione prefisso"] = to_ordered(bulk_rename_settings(json{{"operation", "number"},
                                                                           {"apply_to", "stem"},
                                                                           {"number_start", 1},
                                                                           {"number_step", 1},
                                                                           {"number_digits", 2},
                                                                           {"number_mode", "prefix"},
                                                                           {"number_separator", " - "}}));
    return presets;
}

ordered_json to_json(const BulkRenamePresets& view)
{
    return ordered_json{{"presets", view.presets},
                        {"current", view.current},
                        {"last_settings", to_ordered(view.last_settings)}};
}

// A failed read, unreadable JSON and a value that is not an object all give an empty object, so
// callers can use find without checking the shape.
ordered_json load_bulk_rename_presets_payload(const storage::media::MediaDb& media)
{
    const auto stored = storage::media::get_setting(media, BULK_RENAME_PRESETS_SETTING_KEY);
    if (!stored.ok())
        return ordered_json::object();
    auto parsed = jt::parse_ordered(*stored);
    return parsed && parsed->is_object() ? std::move(*parsed) : ordered_json::object();
}

bool store_bulk_rename_presets_payload(const storage::media::MediaDb& media, const ordered_json& payload)
{
    jt::Style style;
    // Sorted keys mean that the order of presets in memory is not kept by storage; after a reload
    // the built-in ones still come first because view_of adds them first.
    style.sort_keys = true;
    style.ensure_ascii = false;
    const auto saved =
        storage::media::set_setting(media, BULK_RENAME_PRESETS_SETTING_KEY, jt::write(payload, style));
    // The detail goes to the log only; the caller turns false into its own error text.
    if (!saved.ok()) {
        log::get("file_manager")
            ->error("Impossibile salvare preset rinomina in massa. {}", saved.error().message);
        return false;
    }
    return true;
}

BulkRenamePresets get_bulk_rename_presets(const storage::media::MediaDb& media)
{
    return view_of(load_bulk_rename_presets_payload(media));
}

// Adds or overwrites the preset, makes it current and makes its normalised settings the last used
// ones.
Result<BulkRenamePresets>
save_bulk_rename_preset(const storage::media::MediaDb& media, std::string_view name_arg, const json& settings)
{
    QV_TRY(const auto name, preset_name(name_arg));
    const auto payload = load_bulk_rename_presets_payload(media);
    auto deleted = deleted_names(payload);
    // Saving under the name of a deleted built-in preset ends its deletion.
    std::erase(deleted, name);
    // Taken from the view, so the built-in presets still shown are stored as well. From then on
    // those stored copies take precedence over the definitions in code.
    auto presets = view_of(payload).presets;
    const auto normalized = bulk_rename_settings(settings);
    presets[name] = to_ordered(normalized);
    return stored_view(media,
                       payload_of(presets, name, normalized, deleted),
                       "Impossibile salvare il preset rinomina in massa.");
}

// Works on the stored presets rather than the view, so a deletion does not write built-in presets
// into the payload. Deleting a name that does not exist is no error.
Result<BulkRenamePresets> delete_bulk_rename_preset(const storage::media::MediaDb& media,
                                                    std::string_view name_arg)
{
    QV_TRY(const auto name, preset_name(name_arg));
    const auto payload = load_bulk_rename_presets_payload(media);
    ordered_json remaining = ordered_json::object();
    if (const auto stored = payload.find("presets"); stored != payload.end() && stored->is_object())
        for (const auto& [stored_name, settings] : stored->items())
            if (trimmed(stored_name) != name)
                remaining[stored_name] = settings;
    auto deleted = deleted_names(payload);
    // Removing the stored copy is not enough for a built-in preset: without this mark view_of
    // would bring back "Numerazione prefisso" from code on the next read.
    if (is_builtin(name) && std::find(deleted.begin(), deleted.end(), name) == deleted.end()) {
        deleted.push_back(name);
        std::sort(deleted.begin(), deleted.end());
    }
    std::string current;
    if (const auto found = payload.find("current"); found != payload.end() && found->is_string())
        current = found->get<std::string>();
    // Clearing the name lets view_of choose the first remaining preset as current.
    if (trimmed(current) == name)
        current.clear();
    const auto last = payload.find("last_settings");
    // The last used settings outlive the preset they may have come from.
    const json last_settings =
        bulk_rename_settings(last != payload.end() && last->is_object() ? to_plain(*last) : json(nullptr));
    return stored_view(media,
                       payload_of(remaining, current, last_settings, deleted),
                       "Impossibile eliminare il preset rinomina in massa.");
}

// Changes only the last used settings: the current preset keeps its name and its own stored
// settings, and the deleted names are carried over so that hidden built-in presets do not
// reappear.
Result<BulkRenamePresets> save_bulk_rename_last_settings(const storage::media::MediaDb& media,
                                                         const json& settings)
{
    const auto payload = load_bulk_rename_presets_payload(media);
    const auto view = view_of(payload);
    return stored_view(
        media,
        payload_of(view.presets, view.current, bulk_rename_settings(settings), deleted_names(payload)),
        "Impossibile salvare le impostazioni rinomina in massa.");
}

} // namespace qv::file_manager::organiser
