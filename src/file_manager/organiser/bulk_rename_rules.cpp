/*
 * Turns selected files into rename units, checks whether a split file's parts are complete, and
 * computes the new name for one unit under one operation. Loading runs first: each reference is
 * resolved alone, then matched against the units of its folder, so a part can lead to its whole
 * group. For the template operation the values built from the unit must be handed to the name
 * transform; the other operations work on the old name and the settings alone. Settings are mostly
 * read by direct key access, so they must already hold each key the operation reads, with the
 * right type.
 */
#include "file_manager/organiser/bulk_rename_rules.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "file_manager/index_access.h"
#include "file_manager/logical_names.h"
#include "file_manager/organiser/media_rename.h"
#include "file_manager/organiser/media_rename_parse.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager::organiser {

namespace {

using nlohmann::json;
namespace sq = storage::sqlite;
using Pair = std::pair<std::string, std::string>; // (message id, channel id)

// Caps the numbers printed in a message and also the missing indexes the validation collects, so
// one part with a huge index cannot make that loop run for long.
constexpr std::size_t kListedIndexes = 20;
constexpr std::string_view kDateFallback = "%Y-%m-%d";
// One separator character must follow the word and the digits must end at a word boundary:
// "tmdb-603" and "{tmdb-603}" match, while "tmdb-6" is too short. Group 1 is the bare number that
// tmdb_id_in returns.
constexpr std::string_view kTmdbToken = R"(\btmdb[-_: ](\d{2,12})\b)";

// Meant for the fixed patterns written in this code. A pattern typed by the user goes through
// text::Regex::compile in replace_text instead, where a bad one comes back as an error to report.
const text::Regex& rx(std::string_view pattern, unsigned flags = text::kRegexNone)
{
    return text::cached_regex(pattern, flags);
}

std::string sub(std::string_view value, std::string_view pattern, std::string_view with, unsigned flags = 0)
{
    return text::replace_all_literal(rx(pattern, flags), value, with);
}

// A missing key, a null and a non-object all give the empty string, so callers test one condition
// for "no value". Other types give their JSON text: 12 becomes "12" and true becomes "true".
std::string text_of(const json& values, std::string_view key)
{
    if (!values.is_object())
        return {};
    const auto found = values.find(key);
    if (found == values.end() || found->is_null())
        return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// Ids may arrive as strings or as integers, and both end as the same text, so 42 and " 42 " are
// one id. A fraction, a boolean or a null gives the empty string, and a selection without a
// message id is dropped by the loader.
std::string id_text(const json& value)
{
    if (value.is_string())
        return std::string(text::trim_ascii(value.get<std::string>()));
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.dump();
    return {};
}

// Numbers past the first kListedIndexes are left out of the text without a mark.
std::string joined_numbers(const std::vector<std::int64_t>& numbers)
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < numbers.size() && i < kListedIndexes; ++i)
        texts.push_back(std::to_string(numbers[i]));
    return text::join(texts, ", ");
}

/// Byte offsets of every code point of the text, and its end.
std::vector<std::size_t> code_points(std::string_view text)
{
    // For "aé" the result is {0, 1, 3}: two characters and the end. Positions in the settings
    // count characters, and cutting at these offsets never splits a multi-byte one.
    std::vector<std::size_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        out.push_back(pos);
        (void)text::decode_utf8(text, pos);
    }
    // The end offset keeps the list from ever being empty and makes the position just after the
    // last character a valid index, which splice needs to append.
    out.push_back(text.size());
    return out;
}

std::int64_t clamp_position(std::int64_t value, std::int64_t length)
{
    return std::clamp<std::int64_t>(value, 0, length);
}

/// Characters [from, from + count) of the text replaced by `with` (count cut at the end of the text).
std::string splice(std::string_view text, std::int64_t from, std::int64_t count, std::string_view with)
{
    // Covers insertion (count 0), overwriting and removal (empty `with`). With "abcdef", from 2,
    // count 3 and "X", the kept pieces are "ab" and "f", giving "abXf".
    const auto offsets = code_points(text);
    const auto length = static_cast<std::int64_t>(offsets.size()) - 1;
    from = clamp_position(from, length);
    // The count is compared with what is left of the text before anything is added, so a very
    // large count cannot overflow from + count.
    const auto to = clamp_position(count > length - from ? length : from + count, length);
    std::string out(text.substr(0, offsets[static_cast<std::size_t>(from)]));
    out += with;
    out += text.substr(offsets[static_cast<std::size_t>(to)]);
    return out;
}

// Counts characters, not bytes, to match the positions splice takes.
std::int64_t length_of(std::string_view text)
{
    return static_cast<std::int64_t>(text::code_point_count(text));
}

/// start + position * step, held at the ends of the range instead of overflowing.
std::int64_t number_at(std::int64_t start, std::int64_t step, std::int64_t position)
{
    std::int64_t product = 0;
    std::int64_t sum = 0;
    // The sign of the true product, worked out beforehand because the wrapped result of an
    // overflowing multiplication says nothing about it. A zero factor cannot overflow, so its sign
    // does not matter here.
    const bool negative = (step < 0) != (position < 0);
    if (__builtin_mul_overflow(step, position, &product))
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // A sum overflows only when both terms have the same sign, so the sign of the product alone
    // tells which end was passed.
    if (__builtin_add_overflow(start, product, &sum))
        return product < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    return sum;
}

// Formats the injected clock's time in the local time zone. A format that cannot be rendered falls
// back to kDateFallback, so a bad setting still yields a date.
std::string local_date(std::string_view format, const Clock& clock)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
    std::tm local{};
    // localtime_r fills this local struct; plain localtime returns shared storage that another
    // thread could overwrite.
    localtime_r(&now, &local);
    const auto render = [&](std::string_view pattern) -> std::optional<std::string> {
        // strftime takes a C string and would silently stop at an embedded NUL, so such a format
        // counts as unusable.
        if (pattern.find('\0') != std::string_view::npos)
            return std::nullopt;
        // Handled apart because strftime also returns 0 for an empty result, which below means
        // failure. An empty format thus gives an empty date, not the fallback.
        if (pattern.empty())
            return std::string();
        char buffer[512];
        const std::string terminated(pattern);
        const std::size_t written = std::strftime(buffer, sizeof buffer, terminated.c_str(), &local);
        // Zero means the result did not fit in the buffer or came out empty; the buffer's contents
        // cannot be relied on when it did not fit.
        if (written == 0)
            return std::nullopt;
        return std::string(buffer, written);
    };
    if (auto out = render(format))
        return *out;
    return render(kDateFallback).value_or("");
}

/// Every non-alphanumeric ASCII character escaped, so the text matches only itself.
std::string regex_literal(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // isalnum is undefined for negative values, which a plain char holds for non-ASCII bytes
        // on many platforms.
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through unescaped so that multi-byte UTF-8 characters stay
        // whole. "a.b" becomes "a\.b".
        if (u < 0x80 && !std::isalnum(u))
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// When regex_error is set, text is the unchanged input and the caller reports the error in the
// note.
struct Replaced
{
    std::string text;
    std::optional<std::string> regex_error{};
};

// Three routes: a user regex, a plain search for exact case, and an escaped regex for a literal
// text in any case. The search text must not be empty: the plain search would find it at the same
// place forever. bulk_rename_transform_name checks this before calling.
Replaced replace_text(const std::string& text, const json& settings)
{
    const auto search = settings["search"].get<std::string>();
    const auto replacement = settings["replacement"].get<std::string>();
    const bool case_sensitive = settings["case_sensitive"].get<bool>();
    const unsigned flags = case_sensitive ? text::kRegexNone : text::kRegexCaseless;
    if (settings["regex"].get<bool>()) {
        auto compiled = text::Regex::compile(search, flags);
        if (!compiled.ok())
            return {text, compiled.error().message};
        // A pattern that compiles can still fail while it runs or because of its replacement, so
        // this result is checked as well.
        auto out = compiled->replace(text, replacement);
        if (!out.ok())
            return {text, out.error().message};
        return {std::move(*out)};
    }
    if (case_sensitive) {
        std::string out;
        std::size_t last = 0;
        // Each search resumes after the match in the original text, so the replacement is never
        // searched again: "a" replaced by "aa" in "aba" gives "aabaa" and ends.
        for (auto at = text.find(search); at != std::string::npos; at = text.find(search, last)) {
            out.append(text, last, at - last);
            out += replacement;
            last = at + search.size();
        }
        out.append(text, last);
        return {out};
    }
    // Only the matching needs a regex here, to ignore case; the replacement goes in as literal
    // text, so characters that are special in a regex replacement have no effect.
    auto literal = text::Regex::compile(regex_literal(search), flags);
    if (!literal.ok())
        return {text};
    return {text::replace_all_literal(*literal, text, replacement)};
}

// Any mode other than the three tested ones gives lower case.
std::string change_case(const std::string& text, std::string_view mode)
{
    if (mode == "upper")
        return text::to_upper(text);
    if (mode == "title")
        return text::title_case(text);
    if (mode == "sentence") {
        // decode_utf8 moves `first` past the first character, however many bytes it has, so the
        // split does not cut it. "hELLO World" becomes "Hello world".
        std::size_t first = 0;
        (void)text::decode_utf8(text, first);
        return text::to_upper(std::string_view(text).substr(0, first)) +
               text::to_lower(std::string_view(text).substr(first));
    }
    return text::to_lower(text);
}

// Any mode other than "suffix" and "replace" puts the value in front: "007", " - " and "Film" give
// "007 - Film". In "replace" mode both the old text and the separator are dropped.
std::string
placed(std::string_view mode, const std::string& value, std::string_view separator, const std::string& text)
{
    if (mode == "suffix")
        return text + std::string(separator) + value;
    if (mode == "replace")
        return value;
    return value + std::string(separator) + text;
}

// Explains why probe tags in the new name are only estimates, and adds the labels of the requested
// tags that stayed empty.
std::string probe_note(const json& settings, const json& values)
{
    const auto missing = bulk_rename_missing_probe_labels(settings, values);
    const std::string tail = missing.empty() ? std::string() : "; mancanti: " + text::join(missing, ", ");
    const auto status = text_of(values, "probe_status");
    // The cause is recognised by phrases inside the status text, so rewording those statuses where
    // they are produced would move them to the generic message below.
    if (status.find("file reale") != std::string::npos || status.find("non disponibile") != std::string::npos)
        return "Avviso: probe non eseguito, sorgente file non disponibile; tag stimati dal nome" + tail;
    if (!status.empty())
        return "Avviso: probe non completo (" + status + "); tag stimati dal nome" + tail;
    return "Avviso: tag stimati dal nome" + tail;
}

BulkRenameName template_name(std::string_view old_name, const json& settings, const json& values)
{
    const std::string fallback = old_name.empty() ? std::string("file") : std::string(old_name);
    const auto rendered =
        media_rename_format_template(settings["template"].get<std::string>(), values, fallback);
    auto ext = text_of(values, "ext");
    // The extension in the values wins; the old name's own is used only when they have none.
    if (ext.empty())
        ext = bulk_rename_split_name(old_name).second;
    BulkRenameName out;
    out.name = bulk_rename_sanitize_filename(media_rename_ensure_ext(rendered, ext), fallback);
    // The note appears only if the template uses a probe tag and the values did not come from
    // ffprobe, so a template with no such tag gets no warning.
    if (bulk_rename_settings_need_probe(settings) && text_of(values, "probe_source") != "ffprobe")
        out.note = probe_note(settings, values);
    return out;
}

// Zero stands for "no number" and leaves the tag blank; 3 gives "03" and 112 stays "112".
std::string two_digits_or_empty(std::int64_t value)
{
    return value == 0 ? std::string() : fmt::format("{:02d}", value);
}

std::string clean_value_title(std::string_view value, std::string_view fallback)
{
    // The braced form must go first: removing the bare token from "Film {tmdb-603}" would leave
    // "{}" behind. The empty brackets go last, since "Film (tmdb-603)" only becomes "Film ()"
    // after the step before.
    std::string out = sub(value, R"(\{tmdb-\d+\})", "", text::kRegexCaseless);
    out = sub(out, kTmdbToken, "", text::kRegexCaseless);
    out = sub(out, R"(\(\s*\))", "");
    return media_rename_clean_title(out, fallback.empty() ? std::string_view(out) : fallback);
}

std::optional<std::string> tmdb_id_in(std::string_view text)
{
    if (const auto m = rx(kTmdbToken, text::kRegexCaseless).search(text))
        return std::string(m->group(1));
    return std::nullopt;
}

// ---- loading the selection ----

struct Reference
{
    std::string message_id;
    std::string channel_id;
    std::string name;
};

// Builds the minimal unit that carries an error to the preview when no full unit can be made.
SortUnit error_shell(
    std::string message_id, std::string channel_id, bool multipart, std::string name, std::string parent_id)
{
    SortUnit unit;
    unit.multipart = multipart;
    unit.message_id = std::move(message_id);
    unit.channel_id = std::move(channel_id);
    // The extension is derived before the next line moves the name away.
    unit.ext = normalize_ext_from_db_or_name("", name);
    unit.file_name = std::move(name);
    unit.parent_id = std::move(parent_id);
    // Computed last because the key is derived from the filled unit; the loader uses it to drop
    // duplicates.
    unit.unit_key = sort_unit_key(unit);
    return unit;
}

/// What one reference gives before the folders' units are consulted: none (dropped), a plain unit or an
/// error unit; `folder` the folder whose units may hold it, `lookup` extra pairs to find it under.
struct Made
{
    std::optional<BulkRenameUnit> unit;
    std::optional<std::string> folder;
    std::vector<Pair> lookup;
};

// A group that can be fetched yields no unit, only its folder and its parts as lookup pairs; the
// loader then takes the unit from the folder's own grouping. A group that cannot be fetched yields
// an error unit and no folder to load.
Made resolve_virtual(sq::Database& db, const storage::index::IdentifierKeys& keys, const Reference& ref)
{
    Made made;
    auto group = storage::index::fetch_group_from_db(db, ref.message_id, keys.cipher.get());
    if (group.ok()) {
        made.folder = group->parent_id.empty() ? std::string(ROOT_FOLDER_ID) : group->parent_id;
        for (const auto& part : group->parts)
            made.lookup.emplace_back(part.message_id, part.channel_id);
        return made;
    }
    std::string folder(ROOT_FOLDER_ID);
    std::string name = !ref.name.empty() ? ref.name : "multipart";
    // The virtual id itself encodes a folder and a name, which gives the error unit a recognisable
    // name even when its rows are gone. Empty or undecodable values keep the defaults set above.
    if (const auto decoded = storage::decode_token(storage::virtual_token_from_message_id(ref.message_id));
        decoded.ok()) {
        if (!decoded->first.empty())
            folder = decoded->first;
        if (!decoded->second.empty())
            name = decoded->second;
    }
    made.unit = BulkRenameUnit{error_shell(ref.message_id, ref.channel_id, true, name, folder),
                               "gruppo virtuale non risolvibile: " + group.error().message};
    return made;
}

// Takes the first active row found for the pair. When none is active the result is empty and the
// loader drops the reference.
Made resolve_row(sq::Database& db,
                 const storage::index::IdentifierKeys& keys,
                 const FileColumns& columns,
                 const Reference& ref)
{
    Made made;
    const auto rowids = storage::index::find_file_rowids(db, keys, ref.channel_id, ref.message_id);
    // Where the table has no additional_info column an empty literal takes its place, so the
    // column positions stay the same in both cases.
    SQLite::Statement query(db,
                            "SELECT " + grouping_select_list(columns) + ", " +
                                (columns.additional_info ? "COALESCE(additional_info, '')" : "''") +
                                " FROM files WHERE rowid = ? AND status = 'active'");
    for (const auto rowid : rowids) {
        query.reset();
        query.bind(1, rowid);
        if (!query.executeStep())
            continue;
        const auto row = read_grouping_row(query, keys);
        const std::string folder =
            row.parent_id && !row.parent_id->empty() ? *row.parent_id : std::string(ROOT_FOLDER_ID);
        // Set for a lone part too, so that its folder is loaded and the complete group holding it,
        // if there is one, can replace the error unit made below.
        made.folder = folder;
        // A name that parses as a part is not renamed alone, as that would separate it from its
        // group. An unknown total shows as "?", as in "parte 2/?".
        if (const auto part = storage::parse_part_name(row.file_name, row.caption, row.ext)) {
            auto unit = error_shell(ref.message_id, ref.channel_id, false, part->base_name, folder);
            unit.caption = row.caption;
            unit.size = storage::sql_value_to_size(row.peso);
            made.unit = BulkRenameUnit{
                std::move(unit),
                "multipart incompleto o non ricostruibile (parte " + std::to_string(part->index) + "/" +
                    (part->total ? std::to_string(*part->total) : std::string("?")) + ")"};
            return made;
        }
        SortUnit unit;
        unit.message_id = ref.message_id;
        unit.channel_id = ref.channel_id;
        unit.file_name = row.file_name;
        unit.caption = row.caption;
        unit.ext = row.ext;
        unit.parent_id = folder;
        unit.size = storage::sql_value_to_size(row.peso);
        // Column 8 is the extra one appended after the grouping list, so adding a column to that
        // list shifts this index.
        unit.additional_info = query.getColumn(8).getString();
        unit.unit_key = sort_unit_key(unit);
        made.unit = BulkRenameUnit{std::move(unit), std::nullopt};
        return made;
    }
    return made;
}

// The lookup index, the list of row references and the validation all use this choice, so they
// agree on which rows make up a group.
const std::vector<storage::MultipartPart>& physical_parts(const SortUnit& unit)
{
    return unit.move_parts.empty() ? unit.parts : unit.move_parts;
}

} // namespace

// Accepts an object, with "type" and "name" as second choices for missing or empty fields, or an
// array of kind, message id, channel id and an optional name. Other shapes give none. The kind and
// the ids are not checked here; the loader filters them.
std::optional<BulkRenameSelection> bulk_rename_selection_from_json(const json& item)
{
    BulkRenameSelection out;
    if (item.is_object()) {
        const auto field = [&](const char* first, const char* second) {
            const auto value = text_of(item, first);
            return value.empty() && second ? text_of(item, second) : value;
        };
        out.kind = field("kind", "type");
        // The contains check is required: operator[] on a const json object with a missing key is
        // undefined behaviour.
        out.message_id = item.contains("message_id") ? id_text(item["message_id"]) : std::string();
        out.channel_id = item.contains("channel_id") ? id_text(item["channel_id"]) : std::string();
        out.name = field("file_name", "name");
        return out;
    }
    if (item.is_array() && item.size() >= 3) {
        out.kind = item[0].is_string() ? item[0].get<std::string>() : std::string();
        out.message_id = id_text(item[1]);
        out.channel_id = id_text(item[2]);
        if (item.size() > 3 && item[3].is_string())
            out.name = item[3].get<std::string>();
        return out;
    }
    return std::nullopt;
}

// Works in three passes: resolve each reference, load each folder involved once, then choose one
// unit per reference. The result follows the selection order, and references leading to the same
// unit give it once, at the place of the first.
std::vector<BulkRenameUnit> bulk_rename_load_selected_units(sq::Database& db,
                                                            const storage::index::IdentifierKeys& keys,
                                                            const std::vector<BulkRenameSelection>& selected)
{
    std::vector<Reference> refs;
    for (const auto& item : selected)
        if (text::trim_ascii(item.kind) == "file" && !item.message_id.empty())
            refs.push_back({item.message_id, item.channel_id, item.name});

    const auto columns = FileColumns::probe(db);
    // Stays parallel to refs: made[i] belongs to refs[i], which the last pass relies on.
    std::vector<Made> made;
    std::set<std::string> folders;
    for (const auto& ref : refs) {
        made.push_back(storage::is_virtual_message_id(ref.message_id) ? resolve_virtual(db, keys, ref)
                                                                      : resolve_row(db, keys, columns, ref));
        if (made.back().folder)
            folders.insert(*made.back().folder);
    }

    std::vector<SortUnit> loaded;
    // Maps to positions rather than pointers, because `loaded` still grows and may move its
    // elements.
    std::map<Pair, std::size_t> indexed;
    for (const auto& folder : folders) {
        for (auto& unit : load_sort_units(db, keys, FolderId{folder})) {
            const auto at = loaded.size();
            // emplace keeps the first entry for a pair, so a later unit never takes over a pair
            // already indexed.
            indexed.emplace(Pair{unit.message_id, unit.channel_id}, at);
            for (const auto& part : physical_parts(unit))
                indexed.emplace(Pair{part.message_id, part.channel_id}, at);
            // The move comes last, since the lines above still read the unit's ids and parts.
            loaded.push_back(std::move(unit));
        }
    }

    std::vector<BulkRenameUnit> out;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const SortUnit* found = nullptr;
        // The reference's own pair is tried first, then the parts of its virtual group, so a group
        // is found even when only its parts are indexed.
        std::vector<Pair> lookups{{refs[i].message_id, refs[i].channel_id}};
        lookups.insert(lookups.end(), made[i].lookup.begin(), made[i].lookup.end());
        for (const auto& pair : lookups)
            if (const auto it = indexed.find(pair); it != indexed.end()) {
                found = &loaded[it->second];
                break;
            }
        const auto& own = made[i].unit;
        std::optional<BulkRenameUnit> chosen;
        // An error unit gives way only to a complete group. With part 2 selected, the error stays
        // if the folder lists that row alone, but the group is used if the folder holds one
        // containing it. A plain unit prefers the folder's version and keeps its own only when
        // none is found.
        if (own && own->bulk_multipart_error && (!found || !found->multipart))
            chosen = own;
        else if (found)
            chosen = BulkRenameUnit{*found, std::nullopt};
        else
            chosen = own;
        // Selecting a virtual id together with three of its parts reaches the same unit key four
        // times; only the first insertion succeeds.
        if (!chosen || !taken.insert(chosen->unit.unit_key).second)
            continue;
        out.push_back(std::move(*chosen));
    }
    return out;
}

// Lists the unit's own pair first and then, for a group, the pair of each physical part. Parts
// without a message id are skipped.
std::vector<std::pair<std::string, std::string>> bulk_rename_unit_refs(const BulkRenameUnit& unit)
{
    std::vector<Pair> out;
    if (!unit.unit.message_id.empty())
        out.emplace_back(unit.unit.message_id, unit.unit.channel_id);
    if (unit.unit.multipart)
        for (const auto& part : physical_parts(unit.unit))
            if (!part.message_id.empty())
                out.emplace_back(part.message_id, part.channel_id);
    return out;
}

// Errors describe a unit that cannot be renamed as a whole, while warnings let it through. An
// error already set by the loader is reported alone, because such a unit has no parts worth
// checking. A single file passes with neither.
BulkRenameValidation bulk_rename_validate_unit(const BulkRenameUnit& unit)
{
    BulkRenameValidation out;
    if (unit.bulk_multipart_error) {
        out.errors.push_back(*unit.bulk_multipart_error);
        return out;
    }
    if (!unit.unit.multipart)
        return out;
    const auto& parts = physical_parts(unit.unit);
    if (parts.size() < 2)
        out.errors.emplace_back("multipart senza almeno 2 parti fisiche");
    // Counts how often each index occurs; the map's order also gives the highest index and sorted
    // lists for the messages.
    std::map<std::int64_t, int> seen;
    std::size_t without = 0;
    for (const auto& part : parts) {
        std::optional<std::int64_t> index;
        // A stored index above zero wins; otherwise the index is read from the part's name or
        // caption, which may also yield 0.
        if (part.index > 0)
            index = part.index;
        else if (const auto parsed = storage::parse_part_name(part.file_name, part.caption, part.ext))
            index = parsed->index;
        if (index)
            ++seen[*index];
        else
            ++without;
    }
    if (without > 0)
        out.errors.push_back(std::to_string(without) + " parti senza indice riconoscibile");
    if (seen.empty()) {
        out.errors.emplace_back("nessun indice parte riconoscibile");
        return out;
    }
    std::vector<std::int64_t> missing;
    std::vector<std::int64_t> repeated;
    const std::int64_t highest = seen.rbegin()->first;
    // Numbering may start at 0 or 1, so 0 is expected only if some part has it. Parts 1, 2 and 4
    // report 3 as missing; parts 0 and 2 report 1.
    for (std::int64_t n = seen.contains(0) ? 0 : 1; n <= highest && missing.size() < kListedIndexes; ++n)
        if (!seen.contains(n))
            missing.push_back(n);
    for (const auto& [index, count] : seen)
        if (count > 1)
            repeated.push_back(index);
    if (!missing.empty())
        out.errors.push_back("parti mancanti: " + joined_numbers(missing));
    // Only a warning: parts 1, 1 and 2 still cover every index, and the duplicated rows are
    // renamed along with the others.
    if (!repeated.empty())
        out.warnings.push_back("indici duplicati " + joined_numbers(repeated) +
                               "; verranno aggiornate tutte le righe fisiche");
    return out;
}

// Depends only on the unit's sort key, so the same unit gets the same key each time it is
// computed. It keeps 16 hex digits, that is 64 bits, of the hash.
std::string bulk_rename_unit_key(const BulkRenameUnit& unit)
{
    const auto key = unit.unit.unit_key.empty() ? sort_unit_key(unit.unit) : unit.unit.unit_key;
    return "bulk|" + crypto::to_hex(crypto::sha1(key)).substr(0, 16);
}

std::string bulk_rename_display_name(const BulkRenameUnit& unit)
{
    if (unit.unit.multipart)
        return unit.unit.file_name;
    return logical_name_for_sort(unit.unit.file_name, unit.unit.caption, unit.unit.ext);
}

// The extension keeps its dot: "a.tar.gz" gives "a.tar" and ".gz". Leading dots do not start an
// extension, so ".txt" is all stem; the second test also covers a name made only of dots.
std::pair<std::string, std::string> bulk_rename_split_name(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot)
        return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string bulk_rename_sanitize_filename(std::string_view value, std::string_view fallback)
{
    std::string out(text::trim_unicode(value));
    out = sub(out, R"([\x00-\x1f]+)", " ");
    out = sub(out, R"([/\\]+)", " ");
    // Runs after the two replacements above, which can add spaces next to existing ones: "a / b"
    // first becomes "a", three spaces, "b", and then "a b".
    out = sub(out, R"(\s+)", " ");
    // Checked after stripping, so a value of only dots and spaces counts as empty. The fallback is
    // returned exactly as given, and callers pass an empty one to detect this case.
    const auto kept = text::strip_chars(out, " .");
    return std::string(kept.empty() ? fallback : kept);
}

// The result follows the order of the label table, not of the template, and a tag used twice
// appears once. Operations other than "template" never request a probe.
std::vector<std::string> bulk_rename_requested_probe_aliases(const json& settings)
{
    std::vector<std::string> out;
    if (text_of(settings, "operation") != "template")
        return out;
    std::set<std::string, std::less<>> keys;
    for (const auto& tag : media_rename_template_tags(text_of(settings, "template")))
        keys.insert(tag.key);
    for (const auto& [alias, label] : BULK_RENAME_PROBE_TAG_LABELS)
        if (keys.contains(alias))
            out.emplace_back(alias);
    return out;
}

std::vector<std::string> bulk_rename_probe_tag_labels(const json& settings)
{
    std::vector<std::string> out;
    for (const auto& alias : bulk_rename_requested_probe_aliases(settings))
        for (const auto& [known, label] : BULK_RENAME_PROBE_TAG_LABELS)
            if (known == alias)
                out.emplace_back(label);
    return out;
}

bool bulk_rename_settings_need_probe(const json& settings)
{
    return !bulk_rename_requested_probe_aliases(settings).empty();
}

// A value of only blanks counts as missing.
std::vector<std::string> bulk_rename_missing_probe_labels(const json& settings, const json& values)
{
    std::vector<std::string> out;
    for (const auto& alias : bulk_rename_requested_probe_aliases(settings))
        if (text::trim_ascii(text_of(values, alias)).empty())
            for (const auto& [known, label] : BULK_RENAME_PROBE_TAG_LABELS)
                if (known == alias)
                    out.emplace_back(label);
    return out;
}

// Later assignments win over earlier ones: first the values parsed from the name, then the TMDB
// id, then the fixed name and number fields, and last the media details. The position is
// zero-based.
json bulk_rename_template_values(sq::Database& db,
                                 const BulkRenameUnit& unit,
                                 std::string_view old_name,
                                 std::int64_t position,
                                 const json& settings,
                                 const StreamLinkPort& links)
{
    const auto [stem, old_ext] = bulk_rename_split_name(old_name);
    std::string ext(text::trim_ascii(unit.unit.ext));
    if (ext.empty())
        ext = old_ext;
    // Stored extensions may lack the dot, so "mkv" becomes ".mkv" to match the form the name split
    // gives.
    if (!ext.empty() && ext.front() != '.')
        ext.insert(ext.begin(), '.');

    json values;
    const auto episode = media_rename_parse_episode_from_filename(old_name);
    // Counts as an episode only with both numbers above zero. The empty object used when the
    // catalogue gives no values is not null, so a recognised episode is never parsed again as a
    // movie below.
    if (episode && episode->season_number > 0 && episode->episode_number > 0)
        values = media_rename_values_from_catalog(*episode, old_name, "series", ext).value_or(json::object());
    if (values.is_null())
        values = media_rename_values_from_catalog(media_rename_parse_movie(old_name), old_name, "movie", ext)
                     .value_or(json::object());

    // The id is looked for in the old name, then the caption, then the additional info, and the
    // first hit wins.
    std::optional<std::string> tmdb = tmdb_id_in(old_name);
    if (!tmdb)
        tmdb = tmdb_id_in(unit.unit.caption);
    if (!tmdb)
        tmdb = tmdb_id_in(unit.unit.additional_info);
    if (tmdb) {
        values["tmdb_id"] = values["tmdb"] = *tmdb;
        values["tmdbTag"] = values["tmdb_tag"] = "{tmdb-" + *tmdb + "}";
    }
    for (const auto* key : {"title", "movie_title", "series_title"}) {
        const auto value = text_of(values, key);
        // Only "title" has a fixed replacement word; the other two pass an empty fallback, which
        // makes clean_value_title use the cleaned text itself.
        if (!value.empty())
            values[key] = clean_value_title(value, std::string_view(key) == "title" ? "Titolo" : "");
    }

    const std::string original(old_name);
    values["original_name"] = values["originalName"] = values["file_name"] = values["fileName"] = original;
    values["stem"] = values["name"] = stem;
    values["ext"] = ext;
    // The first unit has position 0 and shows as 1.
    values["index"] = values["number"] = position + 1;
    values["season2"] = two_digits_or_empty(media_rename_int_value(values.value("season", json(0))));
    values["episode2"] = two_digits_or_empty(media_rename_int_value(values.value("episode", json(0))));

    const bool probe = bulk_rename_settings_need_probe(settings);
    if (unit.bulk_multipart_error) {
        // A unit with a loading error is never probed. The status must be set after this call,
        // because its result replaces the values; the template's note then quotes that status.
        values = media_rename_add_specs_to_values(db, unit.unit, old_name, values, false, links);
        if (probe)
            values["probe_status"] = "nessuna sorgente probe disponibile";
        return values;
    }
    return media_rename_add_specs_to_values(db, unit.unit, old_name, values, probe, links);
}

// Computes the name only; it neither looks for conflicts nor touches the database. The note
// carries a warning or an error text for the caller and stays empty when there is nothing to say.
// An unknown operation leaves the text as it is, apart from the final cleaning.
BulkRenameName bulk_rename_transform_name(std::string_view old_name,
                                          std::int64_t position,
                                          const json& settings,
                                          const json& template_values,
                                          const Clock& clock)
{
    const auto operation = text_of(settings, "operation");
    if (operation == "template")
        return template_name(old_name, settings, template_values);

    // Unless the whole name is to be changed, the extension is set aside here and put back at the
    // end, so the operation cannot alter it.
    auto [text, suffix] = settings["apply_to"].get<std::string>() == "full"
                              ? std::pair<std::string, std::string>{std::string(old_name), {}}
                              : bulk_rename_split_name(old_name);
    std::string note;
    if (operation == "replace") {
        if (settings["search"].get<std::string>().empty()) {
            note = "Cerca vuoto";
        } else {
            auto replaced = replace_text(text, settings);
            // A failed regex returns the old name exactly, without the cleaning below, so the
            // failure itself causes no rename.
            if (replaced.regex_error)
                return {std::string(old_name), "Regex non valida: " + *replaced.regex_error};
            text = std::move(replaced.text);
        }
    } else if (operation == "insert") {
        const auto length = length_of(text);
        const auto given = settings["insert_position"].get<std::int64_t>();
        // From the right, the offset counts back from the end: 2 in "abcdef" gives position 4,
        // just before "ef", and 0 appends.
        const auto at =
            clamp_position(settings["insert_from_right"].get<bool>() ? length - given : given, length);
        const auto insert = settings["insert_text"].get<std::string>();
        // Overwriting removes as many characters as are inserted: "XY" at position 1 of "abcd"
        // gives "aXYd".
        text = splice(text, at, settings["insert_overwrite"].get<bool>() ? length_of(insert) : 0, insert);
    } else if (operation == "remove") {
        const auto length = length_of(text);
        const auto count = settings["remove_count"].get<std::int64_t>();
        const auto given = settings["remove_position"].get<std::int64_t>();
        // From the right, the offset is the number of characters kept after the removed block:
        // offset 1 and count 2 in "abcdef" give position 3, which removes "de" and leaves "abcf".
        const auto at = clamp_position(
            settings["remove_from_right"].get<bool>() ? length - given - count : given, length);
        text = splice(text, at, count, "");
    } else if (operation == "number") {
        const auto number = number_at(settings["number_start"].get<std::int64_t>(),
                                      settings["number_step"].get<std::int64_t>(),
                                      position);
        // The digits are a minimum width that includes a minus sign: with 3 digits, 7 gives "007",
        // -7 gives "-07" and 1234 stays whole. fmt throws on a negative width.
        const auto value = fmt::format("{:0{}d}", number, settings["number_digits"].get<std::int64_t>());
        text = placed(settings["number_mode"].get<std::string>(),
                      value,
                      settings["number_separator"].get<std::string>(),
                      text);
    } else if (operation == "case") {
        text = change_case(text, settings["case_mode"].get<std::string>());
    } else if (operation == "date") {
        const auto date = local_date(settings["date_format"].get<std::string>(), clock);
        const auto mode = settings["date_mode"].get<std::string>();
        // Shares the position settings of the insert operation but never overwrites, whatever the
        // overwrite setting says.
        if (mode == "insert") {
            const auto length = length_of(text);
            const auto given = settings["insert_position"].get<std::int64_t>();
            text = splice(
                text,
                clamp_position(settings["insert_from_right"].get<bool>() ? length - given : given, length),
                0,
                date);
        } else {
            auto separator = settings["number_separator"].get<std::string>();
            // The separator setting is shared with numbering. There an empty one joins directly,
            // while a date gets " - " in its place.
            if (separator.empty())
                separator = " - ";
            text = placed(mode, date, separator, text);
        }
    }

    // A text that sanitises to nothing falls back as an empty result does: joined to its suffix it would
    // turn ".txt" into the name "txt".
    auto name = bulk_rename_sanitize_filename(text + suffix, "");
    if (name.empty() || bulk_rename_sanitize_filename(text, "").empty()) {
        // The old name is rebuilt from its stem and extension. Removing all of "Film" from
        // "Film.mkv" leaves only ".mkv", so the result is "Film.mkv" again; an empty old name
        // gives "file".
        const auto [old_stem, old_ext] = bulk_rename_split_name(old_name);
        const std::string base = !old_stem.empty()   ? old_stem
                                 : !old_name.empty() ? std::string(old_name)
                                                     : "file";
        // The suffix is empty when the whole name was being changed, and the old extension is used
        // then so that it is not lost.
        name = bulk_rename_sanitize_filename(base + (!suffix.empty() ? suffix : old_ext), "file");
    }
    return {std::move(name), std::move(note)};
}

} // namespace qv::file_manager::organiser
