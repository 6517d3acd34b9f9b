#include "storage/formats/caption_format.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/assert.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/text_scan.h"

namespace qv::storage {
namespace {

using formats::fold_case;
using formats::one_line;
using text::code_point_count;

struct PartLine
{
    std::optional<std::int64_t> index; // none: digits beyond int64
    std::optional<std::int64_t> total;
};

// ^\s*(?:part|parte|parti|pt)\s*[:#-]?\s*(\d+)\s*(?:/|di|of)\s*(\d+)\s*$ without case, by hand:
// every step is deterministic, so one linear pass decides it.
std::optional<PartLine> match_part_line(std::string_view line)
{
    const std::size_t start = formats::skip_space(line, 0);
    for (const std::string_view word : {"part", "parte", "parti", "pt"}) {
        if (!formats::ascii_word_at(line, start, word)) {
            continue;
        }
        std::size_t i = formats::skip_space(line, start + word.size());
        if (i < line.size() && (line[i] == ':' || line[i] == '#' || line[i] == '-')) {
            ++i;
        }
        i = formats::skip_space(line, i);
        const std::size_t index_end = formats::skip_digits(line, i);
        if (index_end == i) {
            continue;
        }
        const std::string_view index = line.substr(i, index_end - i);
        i = formats::skip_space(line, index_end);
        if (i < line.size() && line[i] == '/') {
            ++i;
        } else if (formats::ascii_word_at(line, i, "di") || formats::ascii_word_at(line, i, "of")) {
            i += 2;
        } else {
            continue;
        }
        i = formats::skip_space(line, i);
        const std::size_t total_end = formats::skip_digits(line, i);
        if (total_end == i || formats::skip_space(line, total_end) != line.size()) {
            continue;
        }
        return PartLine{formats::parse_unicode_digits(index),
                        formats::parse_unicode_digits(line.substr(i, total_end - i))};
    }
    return std::nullopt;
}

struct FieldLine
{
    std::string_view key;
    std::string_view value;
};

// ^\s*([^:]{1,64}?)\s*:\s*(.*?)\s*$ on a trimmed line: the key is the text before the first colon
// without its trailing blanks (1 to 64 code points), the value the trimmed rest. Ill-formed UTF-8 never
// matches.
std::optional<FieldLine> match_field_line(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !text::is_valid_utf8(line)) {
        return std::nullopt;
    }
    const std::string_view key = text::trim_unicode(line.substr(0, colon));
    if (key.empty() || code_point_count(key) > 64) {
        return std::nullopt;
    }
    return FieldLine{key, text::trim_unicode(line.substr(colon + 1))};
}

const std::unordered_map<std::string_view, std::string_view>& alias_table()
{
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"filename", "filename"},
        {"path", "path"},
        {"tmdb", "tmdb"},
        {"skip", "skip"},
        {"part", "part"},
        {"quiverlymedia", "schema_version"},
        {"quiverlygallery", "schema_version"},
        {"qvgversion", "schema_version"},
        {"deviceid", "device_id"},
        {"qvgdeviceid", "device_id"},
        {"devicename", "device_name"},
        {"qvgdevicename", "device_name"},
        {"stableid", "stable_id"},
        {"qvgitemid", "stable_id"},
        {"size", "size"},
        {"qvgsize", "size"},
        {"sha256", "sha256"},
        {"qvgsha256", "sha256"},
        {"multipart", "multipart_id"},
        {"qvgbackupid", "backup_id"},
        {"partsize", "part_size"},
        {"qvgpartsize", "part_size"},
        {"partsha256", "part_sha256"},
        {"qvgpartsha256", "part_sha256"},
        {"originalpath", "original_path"},
        {"qvgoriginalpath", "original_path"},
        {"mime", "mime_type"},
        {"qvgmime", "mime_type"},
        {"mediatype", "media_type"},
        {"qvgmediatype", "media_type"},
        {"albumid", "album_id"},
        {"qvgalbumid", "album_id"},
        {"albumname", "album_name"},
        {"qvgalbumname", "album_name"},
        {"collectionid", "collection_id"},
        {"qvgcollectionid", "collection_id"},
        {"collectionname", "collection_name"},
        {"qvgcollectionname", "collection_name"},
        {"collectiontype", "collection_type"},
        {"qvgcollectiontype", "collection_type"},
    };
    return table;
}

bool is_legacy_semantic(std::string_view semantic)
{
    return semantic == "filename" || semantic == "path" || semantic == "tmdb" || semantic == "skip" ||
           semantic == "part";
}

// The Media compact keys without the "qvg" prefix.
bool is_media_compact_key(std::string_view compact)
{
    static const std::unordered_set<std::string_view> keys = {
        "quiverlymedia",
        "quiverlygallery",
        "deviceid",
        "devicename",
        "stableid",
        "size",
        "sha256",
        "multipart",
        "partsize",
        "partsha256",
        "originalpath",
        "mime",
        "mediatype",
        "albumid",
        "albumname",
        "collectionid",
        "collectionname",
        "collectiontype",
    };
    return keys.contains(compact);
}

// Key trimmed, case-folded, '_' as '-', starting "qvg-".
bool has_qvg_prefix(std::string_view key)
{
    std::string folded = fold_case(text::trim_unicode(key));
    std::replace(folded.begin(), folded.end(), '_', '-');
    return folded.starts_with("qvg-");
}

// Key written for a semantic key the program adds itself.
std::optional<std::string_view> written_key_for(std::string_view semantic)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 6> keys = {{
        {"original_path", "Original-Path"},
        {"album_id", "Album-ID"},
        {"album_name", "Album-Name"},
        {"collection_id", "Collection-ID"},
        {"collection_name", "Collection-Name"},
        {"collection_type", "Collection-Type"},
    }};
    for (const auto& [sem, key] : keys) {
        if (sem == semantic) {
            return key;
        }
    }
    return std::nullopt;
}

bool is_hex64(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string hash_value(std::string_view value)
{
    const std::string_view trimmed = text::trim_unicode(value);
    return is_hex64(trimmed) ? text::to_lower_ascii(trimmed) : std::string();
}

std::optional<std::int64_t> non_negative_integer(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return parse_int64(text);
}

// Splits into lines: CRLF and lone CR count as LF.
template <class Fn> void for_each_line(std::string_view text, Fn&& fn)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            fn(text.substr(start, i - start));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
}

void parse_line(std::string_view line, MediaCaption& out)
{
    if (const auto part = match_part_line(line)) {
        if (part->index && part->total && *part->total > 1 && *part->index >= 1 &&
            *part->index <= *part->total) {
            out.part_index = *part->index;
            out.part_total = *part->total;
        } else {
            out.unknown_lines.emplace_back(line);
        }
        return;
    }
    const auto field = match_field_line(line);
    if (!field) {
        out.unknown_lines.emplace_back(line);
        return;
    }
    const std::string compact = compact_caption_key(field->key);
    std::string semantic = semantic_caption_key(compact);
    if (is_legacy_semantic(semantic)) {
        out.legacy_fields[semantic] = std::string(field->value);
    } else if (is_media_compact_key(compact) || has_qvg_prefix(field->key)) {
        out.media_fields.push_back(CaptionField{
            std::string(field->key), std::string(field->value), std::string(line), std::move(semantic)});
    } else {
        out.unknown_lines.emplace_back(line);
    }
}

std::string legacy_or_empty(const MediaCaption& caption, const std::string& key)
{
    const auto it = caption.legacy_fields.find(key);
    return it == caption.legacy_fields.end() ? std::string() : it->second;
}

} // namespace

std::string compact_caption_key(std::string_view key)
{
    return formats::without_separators(fold_case(text::trim_unicode(key)));
}

std::string semantic_caption_key(std::string_view compact_key)
{
    const auto& table = alias_table();
    if (const auto it = table.find(compact_key); it != table.end()) {
        return std::string(it->second);
    }
    if (compact_key.starts_with("qvg")) {
        return "qvg:" + std::string(compact_key.substr(3));
    }
    return std::string(compact_key);
}

bool MediaCaption::is_media() const
{
    return std::any_of(media_fields.begin(), media_fields.end(), [](const CaptionField& f) {
        return f.semantic_key == "schema_version" || has_qvg_prefix(f.key);
    });
}

std::string MediaCaption::value(std::string_view semantic_key) const
{
    for (auto it = media_fields.rbegin(); it != media_fields.rend(); ++it) {
        if (it->semantic_key == semantic_key) {
            return it->value;
        }
    }
    return {};
}

std::string MediaCaption::sha256() const
{
    return hash_value(value("sha256"));
}

std::string MediaCaption::part_sha256() const
{
    return hash_value(value("part_sha256"));
}

bool MediaCaption::is_multipart() const
{
    return part_total > 1 && part_index >= 1 && part_index <= part_total;
}

std::string MediaCaption::row_sha256() const
{
    return is_multipart() ? part_sha256() : sha256();
}

std::optional<std::pair<std::string, std::int64_t>> MediaCaption::multipart_part_identity() const
{
    if (!is_multipart()) {
        return std::nullopt;
    }
    std::string group(text::trim_unicode(value("multipart_id")));
    if (group.empty() || fold_case(group) == "single") {
        group = std::string(text::trim_unicode(value("backup_id")));
    }
    if (group.empty()) {
        return std::nullopt;
    }
    return std::make_pair(std::move(group), part_index);
}

nlohmann::json MediaCaption::metadata() const
{
    nlohmann::json out = nlohmann::json::object();
    if (!is_media()) {
        return out;
    }
    if (!file_name.empty()) {
        out["file_name"] = file_name;
    }
    out["relative_path"] = path;
    static constexpr std::string_view kTextKeys[] = {
        "schema_version",
        "device_id",
        "device_name",
        "stable_id",
        "backup_id",
        "original_path",
        "mime_type",
        "media_type",
        "multipart_id",
        "album_id",
        "album_name",
        "collection_id",
        "collection_name",
        "collection_type",
    };
    for (const auto key : kTextKeys) {
        const std::string raw = value(key);
        const std::string_view v = text::trim_unicode(raw);
        if (!v.empty()) {
            out[std::string(key)] = std::string(v);
        }
    }
    for (const std::string_view key : {std::string_view("size"), std::string_view("part_size")}) {
        if (const auto n = non_negative_integer(value(key))) {
            out[std::string(key)] = *n;
        }
    }
    if (const auto h = sha256(); !h.empty()) {
        out["sha256"] = h;
    }
    if (const auto h = part_sha256(); !h.empty()) {
        out["part_sha256"] = h;
    }
    if (part_index > 0 && part_total > 1) {
        out["part_index"] = part_index;
        out["part_total"] = part_total;
    }
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : media_fields) {
        fields.push_back({{"key", f.key}, {"value", f.value}});
    }
    out["fields"] = std::move(fields);
    return out;
}

MediaCaption parse_caption(std::string_view caption)
{
    MediaCaption out;
    for_each_line(caption, [&](std::string_view raw) {
        const std::string_view line = text::trim_unicode(raw);
        if (!line.empty()) {
            parse_line(line, out);
        }
    });
    out.file_name = legacy_or_empty(out, "filename");
    out.path = legacy_or_empty(out, "path");
    return out;
}

std::vector<std::string>
preserved_media_lines(std::string_view primary_caption,
                      std::string_view fallback_caption,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& updates)
{
    const MediaCaption primary = parse_caption(primary_caption);
    const MediaCaption fallback = parse_caption(fallback_caption);
    if (!primary.is_media() && !fallback.is_media()) {
        return {};
    }

    // Insertion-ordered map from semantic key to (key as written, line).
    struct Entry
    {
        std::string semantic;
        std::string key;
        std::string line;
    };

    std::vector<Entry> entries;
    auto put = [&entries](const std::string& semantic, const std::string& key, std::string line) {
        for (auto& e : entries) {
            if (e.semantic == semantic) {
                e.key = key;
                e.line = std::move(line);
                return;
            }
        }
        entries.push_back(Entry{semantic, key, std::move(line)});
    };
    for (const auto* caption : {&fallback, &primary}) {
        for (const auto& f : caption->media_fields) {
            put(f.semantic_key, f.key, f.raw_line);
        }
    }
    for (const auto& update : updates) {
        const std::string& semantic = update.first;
        const std::optional<std::string>& new_value = update.second;
        if (!new_value) {
            continue;
        }
        std::string key;
        if (const auto it = std::find_if(
                entries.begin(), entries.end(), [&](const Entry& e) { return e.semantic == semantic; });
            it != entries.end()) {
            key = it->key;
        } else if (const auto written = written_key_for(semantic)) {
            key = std::string(*written);
        } else {
            continue;
        }
        put(semantic, key, caption_line(key, *new_value));
    }
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (auto& e : entries) {
        lines.push_back(std::move(e.line));
    }
    return lines;
}

Result<std::string> validate_caption_length(std::string_view caption, std::int64_t max_length)
{
    const std::string_view trimmed = text::trim_unicode(caption);
    if (trimmed.empty()) {
        return Error(ErrorCode::invalid_argument, "caption vuota");
    }
    const auto length = static_cast<std::int64_t>(code_point_count(trimmed));
    if (length > max_length) {
        return Error(ErrorCode::invalid_argument,
                     "caption troppo lunga: " + std::to_string(length) + "/" + std::to_string(max_length));
    }
    return std::string(trimmed);
}

std::string caption_line(std::string_view key, std::string_view value)
{
    std::string line(one_line(key));
    line.append(": ");
    line.append(text::trim_unicode(one_line(value)));
    return line;
}

namespace {

/// The lines that tie a cover image to its media ("Media-Item: ", "Source-Message: "): a rebuilt cover
/// caption keeps them, from the live caption first, or the cover loses its item.
std::vector<std::string> cover_link_lines(std::string_view live_caption, std::string_view db_caption)
{
    std::vector<std::string> out;
    for (const std::string_view caption : {live_caption, db_caption}) {
        const MediaCaption parsed = parse_caption(caption);
        if (!parsed.is_media() || fold_case(text::trim_unicode(parsed.value("schema_version"))) != "image")
            continue;
        for (const std::string_view key :
             {std::string_view("mediaitem"), std::string_view("sourcemessage")}) {
            for (const auto& line : parsed.unknown_lines) {
                const auto field = match_field_line(line);
                if (field && compact_caption_key(field->key) == key) {
                    out.push_back(line);
                    break;
                }
            }
        }
        if (!out.empty())
            break;
    }
    return out;
}

} // namespace

Result<std::string> build_caption(const CaptionBuild& args)
{
    const MediaCaption live = parse_caption(args.telegram_caption);
    const MediaCaption stored = parse_caption(args.db_caption);
    std::map<std::string, std::string> legacy = stored.legacy_fields;
    for (const auto& [key, v] : live.legacy_fields) {
        legacy[key] = v;
    }

    std::vector<std::string> lines;
    if (args.include_file_name) {
        const std::string name(text::trim_unicode(one_line(args.file_name)));
        if (name.empty()) {
            return Error(ErrorCode::invalid_argument, "nome file DB mancante");
        }
        lines.push_back(caption_line("fileName", name));
    }
    if (args.include_path) {
        const std::string path(text::trim_unicode(one_line(args.path)));
        if (path.empty()) {
            return Error(ErrorCode::invalid_argument, "path DB mancante");
        }
        lines.push_back(caption_line("path", path));
    }
    for (const char* key : {"tmdb", "skip"}) {
        const auto it = legacy.find(key);
        if (it != legacy.end() && !text::trim_unicode(it->second).empty()) {
            lines.push_back(caption_line(key, it->second));
        }
    }
    if (args.part_total > 1) {
        if (args.part_index < 1 || args.part_index > args.part_total) {
            return Error(ErrorCode::invalid_argument,
                         "parte multipart non affidabile: " + std::to_string(args.part_index) + "/" +
                             std::to_string(args.part_total));
        }
        lines.push_back("part: " + std::to_string(args.part_index) + "/" + std::to_string(args.part_total));
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> updates;
    if (args.update_original_path) {
        updates.emplace_back("original_path", args.original_path);
    }
    for (auto& line : preserved_media_lines(args.telegram_caption, args.db_caption, updates)) {
        lines.push_back(std::move(line));
    }
    for (auto& line : cover_link_lines(args.telegram_caption, args.db_caption)) {
        lines.push_back(std::move(line));
    }

    std::string caption;
    for (const auto& line : lines) {
        if (!caption.empty()) {
            caption.push_back('\n');
        }
        caption.append(line);
    }
    return validate_caption_length(caption, args.max_length);
}

std::string merge_additional_info(const std::optional<std::string>& existing, const nlohmann::json& metadata)
{
    if (metadata.is_null() || metadata.empty()) {
        return existing.value_or(std::string());
    }
    nlohmann::json envelope = nlohmann::json::object();
    const std::string_view trimmed = existing ? text::trim_unicode(*existing) : std::string_view();
    if (!trimmed.empty()) {
        if (auto parsed = json::parse(trimmed)) {
            if (parsed->is_object()) {
                envelope = std::move(*parsed);
            } else {
                envelope["legacy_value"] = std::move(*parsed);
            }
        } else {
            envelope["legacy_value"] = text::valid_utf8(trimmed);
        }
    }
    envelope["quiverly_media"] = metadata;
    json::Style style = json::compact();
    style.sort_keys = true;
    style.ensure_ascii = false;
    return json::write(envelope, style);
}

namespace {

bool is_line_blank(char c)
{
    return c == ' ' || c == '\t';
}

/// After `pos`: blanks, then the word (ASCII, any case); the position after it, or npos.
std::size_t after_word(std::string_view line, std::size_t pos, std::string_view word)
{
    if (line.size() - pos < word.size())
        return std::string_view::npos;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = line[pos + i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != word[i])
            return std::string_view::npos;
    }
    return pos + word.size();
}

std::size_t skip_blanks(std::string_view line, std::size_t pos)
{
    while (pos < line.size() && is_line_blank(line[pos]))
        ++pos;
    return pos;
}

/// The words (a blank run between two of them), optional blanks and a colon, after leading blanks.
bool starts_with_label(std::string_view line, std::initializer_list<std::string_view> words)
{
    std::size_t pos = skip_blanks(line, 0);
    bool first = true;
    for (const auto word : words) {
        if (!first) {
            const std::size_t gap = skip_blanks(line, pos);
            if (gap == pos)
                return false;
            pos = gap;
        }
        first = false;
        pos = after_word(line, pos, word);
        if (pos == std::string_view::npos)
            return false;
    }
    pos = skip_blanks(line, pos);
    return pos < line.size() && line[pos] == ':';
}

bool is_origin_line(std::string_view line)
{
    return starts_with_label(line, {"copyfrom"}) || starts_with_label(line, {"origine"}) ||
           starts_with_label(line, {"copy", "from"}) || starts_with_label(line, {"copiato", "da"});
}

std::string_view trim_end_unicode(std::string_view text)
{
    // The trimmed view ends where the trailing white space starts.
    const auto trimmed = text::trim_unicode(text);
    if (trimmed.empty())
        return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

} // namespace

bool is_caption_path_line(std::string_view line)
{
    return starts_with_label(line, {"path"}) || starts_with_label(line, {"percorso"});
}

std::string lf_line_ends(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string strip_caption_metadata(std::string_view caption, bool strip_path, bool strip_origin)
{
    const std::string text = lf_line_ends(caption);
    std::string out;
    std::size_t begin = 0;
    bool first = true;
    while (begin <= text.size()) {
        const auto end = text.find('\n', begin);
        const std::string_view line =
            std::string_view(text).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!(strip_path && is_caption_path_line(line)) && !(strip_origin && is_origin_line(line))) {
            if (!first)
                out.push_back('\n');
            out.append(line);
            first = false;
        }
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return std::string(trim_end_unicode(out));
}

std::string
caption_with_metadata(std::string_view caption, std::string_view caption_path, std::string_view copy_from)
{
    const std::string path(text::strip_chars(text::trim_unicode(caption_path), " \t/\\"));
    const std::string origin(text::trim_unicode(copy_from));
    if (path.empty() && origin.empty())
        return lf_line_ends(caption);
    const std::string base = strip_caption_metadata(caption, !path.empty(), !origin.empty());
    std::string out;
    if (!text::trim_unicode(base).empty())
        out = base + "\n";
    if (!path.empty())
        out += caption_line("Path", path);
    if (!origin.empty()) {
        if (!path.empty())
            out.push_back('\n');
        out += caption_line("CopyFrom", origin);
    }
    return out;
}

std::vector<std::string> virtual_path_segments(std::string_view path, bool drop_root_names)
{
    std::string unified(text::trim_unicode(path));
    std::replace(unified.begin(), unified.end(), '\\', '/');
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= unified.size()) {
        const auto end = unified.find('/', begin);
        const auto piece = text::trim_unicode(std::string_view(unified).substr(
            begin, end == std::string::npos ? std::string::npos : end - begin));
        const auto lowered = text::to_lower(piece);
        const bool root_name = drop_root_names && (lowered == "cartella radice" || lowered == "root");
        if (!piece.empty() && piece != "." && piece != ".." && !root_name)
            out.emplace_back(piece);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return out;
}

std::string normalize_virtual_path(std::string_view path)
{
    return text::join(virtual_path_segments(path), "/");
}

std::string join_virtual_path(std::initializer_list<std::string_view> parts)
{
    std::string joined;
    for (const auto part : parts) {
        if (text::trim_unicode(part).empty())
            continue;
        if (!joined.empty())
            joined.push_back('/');
        joined.append(part);
    }
    return normalize_virtual_path(joined);
}

std::string display_channel_id(std::string_view channel_id)
{
    const std::string bare = bare_channel_id(channel_id);
    if (!bare.empty() && bare.find_first_not_of("0123456789") == std::string::npos)
        return "-100" + bare;
    return std::string(text::trim_unicode(channel_id));
}

std::string copy_from_text(std::string_view channel_id, std::string_view channel_title)
{
    std::string out = display_channel_id(channel_id);
    const auto title = text::trim_unicode(channel_title);
    if (!title.empty())
        out += " (" + std::string(title) + ")";
    return out;
}

} // namespace qv::storage
