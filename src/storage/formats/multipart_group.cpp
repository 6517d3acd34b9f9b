#include "storage/formats/multipart_group.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/env.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/text_scan.h"

namespace qv::storage {
namespace {

using formats::fold_case;
using formats::last_path_component;

// Longer inputs are not tokens we made; refusing them early bounds the decoding work.
constexpr std::size_t kMaxTokenLength = 65536;

std::shared_ptr<const text::Regex> compile_or_null(const std::string& pattern, unsigned flags)
{
    auto compiled = text::Regex::compile(pattern, flags);
    if (!compiled.ok()) {
        return nullptr;
    }
    return std::make_shared<const text::Regex>(std::move(compiled).value());
}

const std::vector<std::shared_ptr<const text::Regex>>& builtin_patterns()
{
    static const std::vector<std::shared_ptr<const text::Regex>> patterns = {
        compile_or_null(R"(^(?P<base>.+)\.lpart[-_\s]?(?P<idx>\d{1,6})$)", text::kRegexCaseless),
        compile_or_null(R"(^(?P<base>.+)\.part[-_\s]?(?P<idx>\d{1,6})$)", text::kRegexCaseless),
        compile_or_null(R"(^(?P<base>.+)\.(?P<idx>\d{2,6})$)", text::kRegexCaseless),
    };
    return patterns;
}

const text::Regex& caption_part_pattern()
{
    static const text::Regex pattern =
        text::Regex::compile(R"(\b(?:part[ei]?|pt)\s*[:#-]?\s*(?P<idx>\d+)\s*(?:/|di|of)\s*(?P<total>\d+)\b)",
                             text::kRegexCaseless)
            .value();
    return pattern;
}

const text::Regex& caption_name_pattern()
{
    static const text::Regex pattern = text::Regex::compile(R"(^\s*file\s*name\s*:\s*(?P<name>.+?)\s*$)",
                                                            text::kRegexCaseless | text::kRegexMultiline)
                                           .value();
    return pattern;
}

const text::Regex& sample_pattern()
{
    static const text::Regex pattern =
        text::Regex::compile(R"(^\.(?P<body>[A-Za-z0-9][A-Za-z0-9 _-]{0,39}\d{1,6})$)").value();
    return pattern;
}

const text::Regex& trailing_digits_pattern()
{
    static const text::Regex pattern = text::Regex::compile(R"(^\d{1,6}$)").value();
    return pattern;
}

std::string escape_regex_literal(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// The sample's body without its final run of 1 to 6 digits (shortest such prefix).
std::string sample_prefix(std::string_view body)
{
    for (std::size_t i = 0; i < body.size(); ++i) {
        if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) {
            continue; // not a code point boundary
        }
        if (trailing_digits_pattern().full_match(body.substr(i))) {
            return std::string(body.substr(0, i));
        }
    }
    return std::string(body);
}

constexpr std::size_t kBuiltinPatternCount = 3;

// The three built-in patterns, in order, by hand (they run for every listed row):
//   (.+)\.lpart[-_\s]?(\d{1,6})   (.+)\.part[-_\s]?(\d{1,6})   (.+)\.(\d{2,6})
// The index is the whole trailing digit run (a shorter one would be preceded by a digit, not the literal),
// so each pattern has at most one way to match. The base holds no line feed and no ill-formed UTF-8,
// as with the regex engine.
std::optional<std::pair<std::string, std::int64_t>> match_builtin_part_name(std::string_view name)
{
    const std::size_t digits_start = formats::trailing_digits_start(name);
    if (digits_start == name.size()) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(digits_start);
    const std::size_t digit_count = text::code_point_count(digits);
    if (digit_count > 6) {
        return std::nullopt;
    }
    const auto base_ok = [](std::string_view base) {
        return !base.empty() && base.find('\n') == std::string_view::npos && text::is_valid_utf8(base);
    };
    // Position of the literal's end, with one optional separator before the digits.
    std::vector<std::size_t> literal_ends = {digits_start};
    if (digits_start > 0) {
        const std::size_t sep_start = formats::previous_code_point_start(name, digits_start);
        std::size_t after = 0;
        const char c = name[sep_start];
        if (((c == '-' || c == '_') && sep_start + 1 == digits_start) ||
            (formats::is_space_at(name, sep_start, after) && after == digits_start)) {
            literal_ends.push_back(sep_start);
        }
    }
    for (const std::string_view literal : {std::string_view(".lpart"), std::string_view(".part")}) {
        for (const std::size_t end : literal_ends) {
            if (end < literal.size() || !formats::ascii_word_at(name, end - literal.size(), literal)) {
                continue;
            }
            const std::string_view base = name.substr(0, end - literal.size());
            if (base_ok(base)) {
                if (const auto index = formats::parse_unicode_digits(digits)) {
                    return std::make_pair(std::string(base), *index);
                }
            }
        }
    }
    if (digit_count >= 2 && digits_start > 0 && name[digits_start - 1] == '.') {
        const std::string_view base = name.substr(0, digits_start - 1);
        if (base_ok(base)) {
            if (const auto index = formats::parse_unicode_digits(digits)) {
                return std::make_pair(std::string(base), *index);
            }
        }
    }
    return std::nullopt;
}

struct CaptionReadings
{
    std::string name;                  // caption name, "" when none
    std::optional<std::int64_t> index; // caption part line
    std::optional<std::int64_t> total;
};

CaptionReadings read_caption(std::string_view caption)
{
    CaptionReadings out;
    if (caption.empty()) {
        return out;
    }
    if (auto m = caption_part_pattern().search(caption)) {
        out.index = formats::parse_unicode_digits(m->group("idx"));
        out.total = formats::parse_unicode_digits(m->group("total"));
        if (!out.index || !out.total) {
            out.index.reset();
            out.total.reset();
        }
    }
    if (auto m = caption_name_pattern().search(caption)) {
        out.name = std::string(last_path_component(text::trim_unicode(m->group("name"))));
    }
    return out;
}

std::string strip_part_suffix(std::string_view text, const PartPatterns& patterns)
{
    const std::string_view clean = last_path_component(text::trim_unicode(text));
    if (auto m = patterns.match(clean)) {
        return std::string(text::trim_unicode(m->first));
    }
    return std::string(clean);
}

bool is_no_multipart_id(std::string_view id)
{
    const std::string folded = fold_case(id);
    return folded.empty() || folded == "0" || folded == "none" || folded == "false" || folded == "single";
}

struct CaptionIds
{
    std::string multipart_id;
    std::string stable_id;
    std::string identity;
};

CaptionIds caption_ids(std::string_view caption)
{
    CaptionIds out;
    if (caption.empty()) {
        return out;
    }
    const MediaCaption parsed = parse_caption(caption);
    std::string id(text::trim_unicode(parsed.value("multipart_id")));
    if (id.empty()) {
        id = std::string(text::trim_unicode(parsed.value("backup_id")));
    }
    if (!is_no_multipart_id(id)) {
        out.multipart_id = id;
    }
    out.stable_id = std::string(text::trim_unicode(parsed.value("stable_id")));
    if (!out.multipart_id.empty()) {
        out.identity = "multipart:" + out.multipart_id;
    } else if (!out.stable_id.empty()) {
        out.identity = "stable:" + out.stable_id;
    }
    return out;
}

Error bad_token(std::string_view why)
{
    return Error(ErrorCode::invalid_argument, "Token multipart non valido: " + std::string(why));
}

constexpr std::size_t kTokenFolderIdMax = 128;

bool is_token_folder_id(std::string_view id)
{
    return id.size() <= kTokenFolderIdMax && std::none_of(id.begin(), id.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7f;
           });
}

// Python's os.path.splitext extension of the last component: leading dots do not start one.
std::string_view split_extension(std::string_view name)
{
    const std::string_view component = last_path_component(name);
    std::size_t first = 0;
    while (first < component.size() && component[first] == '.') {
        ++first;
    }
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot < first) {
        return {};
    }
    return component.substr(dot);
}

struct Bucket
{
    std::string parent_id;
    std::string base_name;
    std::string identity;
    std::optional<std::int64_t> expected_total;
    std::vector<MultipartPart> parts;
    std::vector<std::tuple<std::int64_t, int, int>> scores; // parallel to parts
};

bool part_order(const MultipartPart& a, const MultipartPart& b)
{
    return std::tie(a.index, a.message_id, a.channel_id) < std::tie(b.index, b.message_id, b.channel_id);
}

std::optional<MultipartGroup> complete_group(Bucket& bucket)
{
    if (bucket.parts.size() < 2) {
        return std::nullopt;
    }
    std::vector<std::size_t> order(bucket.parts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return part_order(bucket.parts[a], bucket.parts[b]);
    });

    std::int64_t first = 1;
    std::int64_t max_index = 0;
    for (const auto& p : bucket.parts) {
        if (p.index == 0) {
            first = 0;
        }
        max_index = std::max(max_index, p.index);
    }
    const std::int64_t expected = bucket.expected_total ? *bucket.expected_total
                                  : first == 0          ? max_index + 1
                                                        : max_index;
    // Each wanted index needs its own row, so more wanted indexes than rows can never be complete.
    if (expected < 1 || static_cast<std::uint64_t>(expected) > bucket.parts.size()) {
        return std::nullopt;
    }
    MultipartGroup group;
    group.parent_id = bucket.parent_id;
    group.base_name = bucket.base_name;
    group.identity = bucket.identity;
    std::size_t cursor = 0;
    for (std::int64_t wanted = first; wanted < first + expected; ++wanted) {
        while (cursor < order.size() && bucket.parts[order[cursor]].index < wanted) {
            ++cursor;
        }
        std::optional<std::size_t> best;
        for (std::size_t k = cursor; k < order.size() && bucket.parts[order[k]].index == wanted; ++k) {
            if (!best || bucket.scores[order[k]] > bucket.scores[*best]) {
                best = order[k];
            }
        }
        if (!best) {
            return std::nullopt;
        }
        group.parts.push_back(bucket.parts[*best]);
    }
    for (const std::size_t i : order) {
        group.hidden_parts.push_back(bucket.parts[i]);
    }
    return group;
}

} // namespace

// ---- patterns ----

std::shared_ptr<const PartPatterns> PartPatterns::make(const std::vector<std::string>& custom_samples)
{
    auto out = std::shared_ptr<PartPatterns>(new PartPatterns());
    out->m_patterns = builtin_patterns();
    for (const auto& sample : custom_samples) {
        auto normal = normalize_custom_multipart_suffix(sample);
        if (!normal.ok()) {
            continue;
        }
        const std::string prefix = sample_prefix(std::string_view(normal.value()).substr(1));
        auto compiled = prefix.empty() ? builtin_patterns()[2]
                                       : compile_or_null(R"(^(?P<base>.+)\.)" + escape_regex_literal(prefix) +
                                                             R"((?P<idx>\d{1,6})$)",
                                                         text::kRegexCaseless);
        if (compiled) {
            out->m_samples.push_back(normal.value());
            out->m_patterns.push_back(std::move(compiled));
        }
    }
    return out;
}

const PartPatterns& PartPatterns::builtin()
{
    static const std::shared_ptr<const PartPatterns> patterns = make({});
    return *patterns;
}

std::optional<std::pair<std::string, std::int64_t>> PartPatterns::match(std::string_view name) const
{
    if (auto builtin = match_builtin_part_name(name)) {
        return builtin;
    }
    for (std::size_t k = kBuiltinPatternCount; k < m_patterns.size(); ++k) {
        const auto& pattern = m_patterns[k];
        if (!pattern) {
            continue;
        }
        if (auto m = pattern->full_match(name)) {
            const auto index = formats::parse_unicode_digits(m->group("idx"));
            if (index) {
                return std::make_pair(std::string(m->group("base")), *index);
            }
        }
    }
    return std::nullopt;
}

// ---- custom samples ----

Result<std::string> normalize_custom_multipart_suffix(std::string_view value)
{
    std::string text(text::trim_unicode(value));
    if (text.empty()) {
        return Error(ErrorCode::invalid_argument, "Inserisci un suffisso multipart, per esempio .seg001");
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    if (const auto slash = text.rfind('/'); slash != std::string::npos) {
        text.erase(0, slash + 1);
    }
    text = std::string(text::trim_unicode(text));
    if (!text.starts_with('.')) {
        text.insert(text.begin(), '.');
    }
    auto m = sample_pattern().full_match(text);
    if (!m) {
        return Error(ErrorCode::invalid_argument,
                     "Formato non valido. Usa esempi come .seg001, .xpart001 o .z01.");
    }
    return "." + std::string(m->group("body"));
}

std::vector<std::string> custom_multipart_suffixes_from(const nlohmann::json& setting)
{
    std::vector<std::string> items;
    if (setting.is_string()) {
        const std::string& text = setting.get_ref<const std::string&>();
        std::size_t start = 0;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == '\n') {
                items.emplace_back(text::trim_unicode(std::string_view(text).substr(start, i - start)));
                start = i + 1;
            }
        }
    } else if (setting.is_array()) {
        for (const auto& item : setting) {
            if (item.is_string()) {
                items.emplace_back(text::trim_unicode(item.get_ref<const std::string&>()));
            } else if (item.is_number()) {
                items.push_back(item.dump());
            }
        }
    }
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto builtin : DEFAULT_MULTIPART_SUFFIXES) {
        seen.push_back(fold_case(builtin));
    }
    for (const auto& item : items) {
        if (item.empty()) {
            continue;
        }
        auto normal = normalize_custom_multipart_suffix(item);
        if (!normal.ok()) {
            continue;
        }
        std::string folded = fold_case(normal.value());
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
            continue;
        }
        seen.push_back(std::move(folded));
        out.push_back(std::move(normal).value());
    }
    return out;
}

// ---- virtual identifiers ----

bool is_virtual_message_id(std::string_view value)
{
    return value.starts_with(VIRTUAL_PREFIX);
}

std::string virtual_token_from_message_id(std::string_view value)
{
    return std::string(is_virtual_message_id(value) ? value.substr(VIRTUAL_PREFIX.size()) : value);
}

std::string encode_token(std::string_view parent_id, std::string_view base_name, std::string_view identity)
{
    // Stored text can hold ill-formed UTF-8; the token must stay valid JSON text.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["p"] = text::valid_utf8(parent_id);
    object["b"] = text::valid_utf8(base_name);
    const std::string_view trimmed_identity = text::trim_unicode(identity);
    if (!trimmed_identity.empty()) {
        object["g"] = text::valid_utf8(trimmed_identity);
    }
    return crypto::base64url_encode(json::write(object, json::compact()), false);
}

Result<TokenFields> decode_token_identity(std::string_view token)
{
    const std::string bare = virtual_token_from_message_id(token);
    if (bare.empty() || bare.size() > kMaxTokenLength) {
        return bad_token("lunghezza");
    }
    auto bytes = crypto::base64url_decode(bare, crypto::Base64Padding::optional);
    if (!bytes.ok()) {
        return bad_token("base64");
    }
    if (text::valid_utf8(bytes.value()) != bytes.value()) {
        return bad_token("UTF-8");
    }
    const auto parsed = json::parse(bytes.value());
    if (!parsed || !parsed->is_object()) {
        return bad_token("JSON");
    }
    TokenFields out;
    for (const auto& [key, v] : parsed->items()) {
        if (key != "p" && key != "b" && key != "g") {
            return bad_token("chiave sconosciuta");
        }
        if (!v.is_null() && !v.is_string()) {
            return bad_token("valore non testuale");
        }
        const std::string text = v.is_string() ? v.get<std::string>() : std::string();
        if (key == "p") {
            out.parent_id = text;
        } else if (key == "b") {
            out.base_name = text;
        } else {
            out.identity = text;
        }
    }
    // Any folder id the index stores: the file manager's ten digits, an upload's 32, an older build's own.
    // It is only ever a bound value, never a path; bounded and free of control characters all the same.
    if (!out.parent_id.empty() && !is_token_folder_id(out.parent_id)) {
        return bad_token("cartella");
    }
    if (out.base_name.empty()) {
        return bad_token("nome mancante");
    }
    return out;
}

Result<std::pair<std::string, std::string>> decode_token(std::string_view token)
{
    QV_TRY(auto fields, decode_token_identity(token));
    return std::make_pair(std::move(fields.parent_id), std::move(fields.base_name));
}

std::string caption_group_identity(std::string_view caption)
{
    return caption_ids(caption).identity;
}

// ---- recognition ----

std::optional<PartName> parse_part_name(std::string_view file_name,
                                        std::string_view caption,
                                        std::string_view ext,
                                        const PartPatterns& patterns)
{
    const std::string_view name = last_path_component(text::trim_unicode(file_name));
    if (name.empty()) {
        return std::nullopt;
    }
    const CaptionReadings readings = read_caption(caption);
    if (auto m = patterns.match(name)) {
        const std::string base = readings.name.empty() ? m->first : readings.name;
        return PartName{strip_part_suffix(base, patterns), m->second, readings.total};
    }
    std::string_view digits = text::trim_unicode(ext);
    while (digits.starts_with('.')) {
        digits.remove_prefix(1);
    }
    const auto dot = name.rfind('.');
    if (!digits.empty() && trailing_digits_pattern().full_match(digits) && dot != std::string_view::npos &&
        name.substr(dot + 1) == digits) {
        if (const auto index = formats::parse_unicode_digits(digits)) {
            // The one-digit suffix itself is what is stripped: the patterns do not know it.
            std::string base = readings.name.empty() ? std::string(text::trim_unicode(name.substr(0, dot)))
                                                     : strip_part_suffix(readings.name, patterns);
            return PartName{std::move(base), *index, readings.total};
        }
    }
    if (readings.index) {
        return PartName{strip_part_suffix(readings.name.empty() ? name : readings.name, patterns),
                        *readings.index,
                        readings.total};
    }
    return std::nullopt;
}

GroupedRows
group_rows(const std::vector<MultipartRow>& rows, std::string_view parent_id, const PartPatterns& patterns)
{
    std::vector<Bucket> buckets;
    std::map<std::pair<std::string, std::string>, std::size_t> bucket_index;
    for (const auto& row : rows) {
        const auto part = parse_part_name(row.file_name, row.caption, row.ext, patterns);
        if (!part) {
            continue;
        }
        const CaptionIds ids = caption_ids(row.caption);
        const std::string parent =
            row.parent_id && !row.parent_id->empty() ? *row.parent_id : std::string(parent_id);
        auto key =
            std::make_pair(parent, ids.identity.empty() ? "name:" + part->base_name : "id:" + ids.identity);
        auto [it, inserted] = bucket_index.try_emplace(std::move(key), buckets.size());
        if (inserted) {
            buckets.push_back(Bucket{parent, part->base_name, ids.identity, std::nullopt, {}, {}});
        }
        Bucket& bucket = buckets[it->second];
        const CaptionReadings readings = read_caption(row.caption);
        const std::int64_t size = sql_value_to_size(row.peso);
        bucket.parts.push_back(MultipartPart{row.message_id,
                                             row.channel_id,
                                             row.file_name,
                                             size,
                                             part->index,
                                             parent,
                                             row.date,
                                             row.ext,
                                             row.caption,
                                             ids.multipart_id,
                                             ids.stable_id});
        const bool name_is_part =
            patterns.match(last_path_component(text::trim_unicode(row.file_name))).has_value();
        bucket.scores.emplace_back(size, readings.name.empty() ? 0 : 1, name_is_part ? 1 : 0);
        if (part->total && *part->total > 0) {
            bucket.expected_total = std::max(bucket.expected_total.value_or(0), *part->total);
        }
    }
    GroupedRows out;
    for (auto& bucket : buckets) {
        if (auto group = complete_group(bucket)) {
            for (const auto& p : group->hidden_parts) {
                out.hidden.emplace(p.message_id, p.channel_id);
            }
            out.groups.push_back(std::move(*group));
        }
    }
    return out;
}

std::vector<ListingRow> collapse_file_rows(const std::vector<MultipartRow>& rows,
                                           std::string_view parent_id,
                                           const PartPatterns& patterns)
{
    const GroupedRows grouped = group_rows(rows, parent_id, patterns);
    std::map<std::pair<std::string, std::string>, std::size_t> group_of;
    for (std::size_t g = 0; g < grouped.groups.size(); ++g) {
        for (const auto& p : grouped.groups[g].hidden_parts) {
            group_of.emplace(std::make_pair(p.message_id, p.channel_id), g);
        }
    }
    std::vector<bool> emitted(grouped.groups.size(), false);
    std::vector<ListingRow> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const auto it = group_of.find(std::make_pair(row.message_id, row.channel_id));
        if (it == group_of.end()) {
            out.push_back(
                ListingRow{row.message_id, row.file_name, row.peso, row.date, row.channel_id, row.ext});
            continue;
        }
        if (emitted[it->second]) {
            continue;
        }
        emitted[it->second] = true;
        const MultipartGroup& group = grouped.groups[it->second];
        out.push_back(ListingRow{group.virtual_message_id(),
                                 group.base_name,
                                 SqlValue(group.total_size()),
                                 group.date(),
                                 std::string(VIRTUAL_CHANNEL_ID),
                                 group.ext()});
    }
    return out;
}

// ---- group values ----

std::string MultipartGroup::token() const
{
    return encode_token(parent_id, base_name, identity);
}

std::string MultipartGroup::virtual_message_id() const
{
    return std::string(VIRTUAL_PREFIX) + token();
}

std::int64_t MultipartGroup::total_size() const
{
    std::int64_t total = 0;
    for (const auto& p : parts) {
        total += std::max<std::int64_t>(p.size, 0);
    }
    return total;
}

std::string MultipartGroup::ext() const
{
    return text::to_lower(split_extension(base_name));
}

std::string MultipartGroup::date() const
{
    std::string best;
    for (const auto& p : parts) {
        if (!p.date.empty() && p.date > best) {
            best = p.date;
        }
    }
    return best;
}

std::string MultipartGroup::mime_type() const
{
    return mime_type_for_name(base_name);
}

std::int64_t sql_value_to_size(const SqlValue& value)
{
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return *i;
    }
    const auto from_double = [](double d) -> std::int64_t {
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
            return 0;
        }
        return static_cast<std::int64_t>(d);
    };
    if (const auto* d = std::get_if<double>(&value)) {
        return from_double(*d);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        if (const auto n = parse_int64(text::trim_unicode(*s))) {
            return *n;
        }
        if (const auto d = parse_double_text(*s)) {
            return from_double(*d);
        }
    }
    return 0;
}

namespace {

// Extension to MIME type; the first extension of a type is the one a type maps back to.
const std::vector<std::pair<std::string_view, std::string_view>>& mime_table()
{
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {".mkv", "video/x-matroska"},    {".mp4", "video/mp4"},
        {".m4v", "video/x-m4v"},         {".avi", "video/x-msvideo"},
        {".mov", "video/quicktime"},     {".webm", "video/webm"},
        {".ts", "video/mp2t"},           {".m2ts", "video/mp2t"},
        {".mpg", "video/mpeg"},          {".mpeg", "video/mpeg"},
        {".wmv", "video/x-ms-wmv"},      {".flv", "video/x-flv"},
        {".3gp", "video/3gpp"},          {".mp3", "audio/mpeg"},
        {".flac", "audio/flac"},         {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},           {".ogg", "audio/ogg"},
        {".opus", "audio/opus"},         {".wav", "audio/x-wav"},
        {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
        {".png", "image/png"},           {".gif", "image/gif"},
        {".webp", "image/webp"},         {".heic", "image/heic"},
        {".pdf", "application/pdf"},     {".zip", "application/zip"},
        {".rar", "application/vnd.rar"}, {".7z", "application/x-7z-compressed"},
        {".txt", "text/plain"},          {".srt", "application/x-subrip"},
        {".json", "application/json"},   {".iso", "application/x-iso9660-image"},
    };
    return table;
}

} // namespace

std::string mime_type_for_name(std::string_view name)
{
    static const std::unordered_map<std::string_view, std::string_view> by_ext(mime_table().begin(),
                                                                               mime_table().end());
    const std::string ext = text::to_lower(split_extension(name));
    const auto it = by_ext.find(ext);
    return it == by_ext.end() ? std::string("application/octet-stream") : std::string(it->second);
}

std::string extension_for_mime_type(std::string_view mime_type)
{
    const std::string type = text::to_lower(text::trim_ascii(mime_type));
    for (const auto& [ext, mime] : mime_table()) {
        if (mime == type) {
            return std::string(ext);
        }
    }
    return {};
}

} // namespace qv::storage
