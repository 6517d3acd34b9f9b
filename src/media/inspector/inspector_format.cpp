/*
 * Turns loosely typed database and JSON values into the numbers, texts, rich-text spans, keys and
 * folders that the inspector works with. A value is first classed as set or unset, then read as
 * trimmed text or as a number through one strict parser, and the formatters build on those steps.
 * Bad input ends in a fallback text, a zero or an empty optional instead of an exception from the
 * parser, and only the report folders return an Error. Apart from the regular expressions compiled
 * once on first use, the functions share no state, so they need no call order. Row de-duplication
 * joins the pieces: it builds a key per row, scores rivals and sorts the survivors.
 */
#include "media/inspector/inspector_format.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>

#include <SQLiteCpp/Exception.h>

#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "media/inspector/detail/record_fields.h"
#include "storage/media/media_db.h"

namespace qv::media::inspector {

namespace {

namespace fs = std::filesystem;
using detail::field;
using detail::value_text;

bool truthy(const Record& value)
{
    return detail::is_set(value);
}

bool falsy(const Record& value)
{
    return !detail::is_set(value);
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

/// A decimal number in its plain text form (sign, digits, one point, exponent; inf and nan).
std::optional<double> parse_number(std::string_view raw)
{
    // The whole trimmed text has to match the grammar before strtod sees it, because strtod alone
    // would accept a numeric prefix such as "12abc" as 12 and also read hexadecimal.
    const std::string text = trimmed(raw);
    if (text.empty())
        return std::nullopt;
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-')
        ++i;
    // The words are compared after the sign, so "-inf" passes here, while strtod gets the full
    // text and keeps the sign. Callers that can't use infinity or NaN have to test for them.
    const std::string word = text::to_lower_ascii(std::string_view(text).substr(i));
    if (word == "inf" || word == "infinity" || word == "nan")
        return std::strtod(text.c_str(), nullptr);
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    // Digits are counted on both sides of the point together, so "5." and ".5" are numbers but "."
    // and "+" are not.
    if (digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++exponent;
        // An exponent mark needs at least one digit: "1e5" is read, "1e" and "1e+" are refused.
        if (exponent == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

/// Lenient number of a value: numbers as they are, text parsed (a comma as the decimal point).
std::optional<double> lenient_number(const Record& value)
{
    if (falsy(value))
        return std::nullopt;
    if (value.is_number())
        return value.get<double>();
    std::string text = trimmed(value_text(value));
    // Every comma becomes a point, so "12,5" reads as 12.5, while a text with grouping such as
    // "1.234,5" turns into "1.234.5" and is refused by the parser.
    std::replace(text.begin(), text.end(), ',', '.');
    return parse_number(text);
}

/// The size and duration texts as numbers: numbers and numeric text, else none.
std::optional<double> as_number(const Record& value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string())
        return parse_number(value.get_ref<const std::string&>());
    return std::nullopt;
}

// The search is case-sensitive, so callers lower-case the text first and pass lower-case needles.
bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::string joined_lower(const std::vector<Record>& values)
{
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The space between values keeps a needle from matching across two of them: "10" and "80"
        // join as "10 80", which doesn't contain "1080".
        if (i)
            out += ' ';
        out += value_text(values[i]);
    }
    // Names and types are ASCII nearly always; the Unicode lowering is kept for the others.
    const bool ascii =
        std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? text::to_lower_ascii(out) : text::to_lower(out);
}

/// The lower-cased suffix of the last path component ("" when the dot is its first or last character).
std::string suffix_of(std::string_view name)
{
    // Cutting at the last slash first keeps a dot in a folder name from counting: "v1.2/film" has
    // no suffix.
    const auto slash = name.rfind('/');
    const auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size())
        return {};
    return text::to_lower_ascii(last.substr(dot));
}

// Empty text is not a number here, and only ASCII digits count.
bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both arguments are inserted as they are. Callers escape the content themselves, since some of it
// carries markup such as the strike tag, and a style must not contain a single quote because that
// would end the attribute.
std::string span(std::string_view style, std::string_view content)
{
    return "<span style='" + std::string(style) + "'>" + std::string(content) + "</span>";
}

// Blank or unreadable values become 0, so the result can't be told apart from a stored zero.
std::int64_t int_field(const Record& row, std::string_view key)
{
    return int_or_none(field(row, key)).value_or(0);
}

Result<fs::path> report_folder(const storage::media::MediaDb& media, const fs::path& below)
{
    std::error_code ec;
    auto base = fs::weakly_canonical(fs::absolute(media.file(), ec), ec);
    // When the path can't be resolved, the folder is built from the plain absolute path instead of
    // giving up.
    if (ec)
        base = fs::absolute(media.file());
    const fs::path folder = base.parent_path() / below;
    fs::create_directories(folder, ec);
    // The error code is what tells failure, not the return value: create_directories returns false
    // for a folder that already exists, which is fine here.
    if (ec)
        return Error(ErrorCode::io, "cartella non creabile " + folder.string() + ": " + ec.message());
    return folder;
}

} // namespace

// Only "warning" has its own colour; any other state, including an unknown one, gets the red of
// missing items.
std::string_view accent_color(std::string_view state, bool dark)
{
    if (state == "warning")
        return dark ? "#fbbf24" : "#b45309";
    return dark ? "#fb7185" : "#dc2626";
}

std::string_view success_color(bool dark)
{
    return dark ? "#86efac" : "#0B7A3B";
}

std::string_view note_text_color(bool dark)
{
    return dark ? "#FACC15" : "#8A4B00";
}

std::string_view note_bg_color(bool dark)
{
    return dark ? "#3A2608" : "#FFF4D6";
}

std::string_view note_border_color(bool dark)
{
    return dark ? "#F59E0B" : "#F0C278";
}

Record safe_json(const Record& value, const Record& fallback)
{
    if (value.is_null())
        return fallback;
    // This comes before the empty test so that an empty object or list is returned as it is and
    // not swapped for the fallback.
    if (value.is_object() || value.is_array())
        return value;
    if (falsy(value))
        return fallback;
    const std::string text = trimmed(value_text(value));
    if (text.empty())
        return fallback;
    // The last argument turns parse exceptions off; unreadable text yields a discarded value,
    // which is tested next. Readable text may still hold a scalar, "5" giving the number 5, so a
    // caller that needs a container has to check the type, as list_from_json does.
    auto parsed = Record::parse(text, nullptr, false);
    return parsed.is_discarded() ? fallback : parsed;
}

Record list_from_json(const Record& value)
{
    auto parsed = safe_json(value, Record::array());
    return parsed.is_array() ? parsed : Record::array();
}

std::optional<std::int64_t> int_or_none(const Record& value)
{
    const auto number = lenient_number(value);
    // The parser lets "inf" and "nan" through, and casting either to an integer is undefined, so
    // they stop here. With finite input, "12,7" gives 12 and "-3.9" gives -3.
    if (!number || !std::isfinite(*number))
        return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*number));
}

// Unlike int_or_none this has no finite test, so a text of "inf" or "nan" reaches the caller as
// such.
std::optional<double> float_or_none(const Record& value)
{
    return lenient_number(value);
}

bool is_sqlite_locked_error(const std::exception& error)
{
    // The type is tested before the text, so an unrelated exception that happens to mention
    // "locked" doesn't count as a busy database.
    if (dynamic_cast<const SQLite::Exception*>(&error) == nullptr)
        return false;
    return contains(text::to_lower_ascii(error.what()), "locked");
}

bool is_sqlite_locked_error(const Error& error)
{
    return error.code == ErrorCode::database && contains(text::to_lower_ascii(error.message), "locked");
}

std::string compact(const Record& value, std::string_view fallback)
{
    if (falsy(value))
        return std::string(fallback);
    auto text = trimmed(value_text(value));
    return text.empty() ? std::string(fallback) : text;
}

std::string title(const Record& row)
{
    for (const char* key : {"title", "file_name", "name"}) {
        const auto& value = field(row, key);
        // Blankness is tested here because compact would turn a blank title into "Senza titolo"
        // and end the search before file_name is tried.
        if (!falsy(value) && !trimmed(value_text(value)).empty())
            return compact(value, "Senza titolo");
    }
    return "Senza titolo";
}

std::string title_with_year(const Record& title_value, const Record& year)
{
    auto out = compact(title_value, "Senza titolo");
    const auto year_text = trimmed(value_text(year));
    if (!year_text.empty())
        out += " (" + year_text + ")";
    return out;
}

std::string short_note(const Record& value, std::size_t limit)
{
    const std::string text = value_text(value);
    std::string collapsed;
    bool space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // decode_utf8 moves pos past the code point, which is what advances the loop; start keeps
        // the first byte so the original bytes can be copied below.
        const char32_t cp = text::decode_utf8(text, pos);
        if (text::is_python_space(cp)) {
            space = true;
            continue;
        }
        // A space is written only when a later visible character arrives and something precedes
        // it, which drops leading and trailing whitespace: "  a \n b " becomes "a b".
        if (space && !collapsed.empty())
            collapsed += ' ';
        space = false;
        collapsed.append(text, start, pos - start);
    }
    if (text::code_point_count(collapsed) <= limit)
        return collapsed;
    // One place is kept for the ellipsis. With limit 5, "abc defg" is cut to "abc ", loses its
    // trailing space and ends as "abc…". The test on limit also prevents unsigned wrap-around at
    // 0; limits 0 and 1 leave just the ellipsis.
    std::string cut = limit > 1 ? text::first_code_points(collapsed, limit - 1) : std::string();
    while (!cut.empty() && cut.back() == ' ')
        cut.pop_back();
    return cut + "…";
}

std::string fmt_int(const Record& value)
{
    std::int64_t number = 0;
    if (value.is_null()) {
        number = 0;
    } else if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d))
            return "0";
        number = static_cast<std::int64_t>(std::trunc(d));
    } else if (value.is_string()) {
        std::string text = trimmed(value.get_ref<const std::string&>());
        std::string_view digits = text;
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        // Text must be an optional sign and digits, so "12.5" as text gives "0" although the
        // number 12.5 gives "12".
        if (!all_digits(digits))
            return "0";
        number = std::strtoll(text.c_str(), nullptr, 10);
    } else {
        return "0";
    }
    const bool negative = number < 0;
    // The magnitude is taken in unsigned arithmetic because the lowest 64-bit value has no
    // positive signed counterpart.
    std::string digits = std::to_string(negative ? -static_cast<unsigned long long>(number)
                                                 : static_cast<unsigned long long>(number));
    std::string out;
    // The first group takes the digits left over from groups of three: "1234567" has 7, so the
    // first group is "1" and the loop adds ".234" and ".567". A length divisible by three starts
    // with a full group, which avoids a leading point.
    const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out += digits.substr(0, first);
    for (std::size_t i = first; i < digits.size(); i += 3)
        out += "." + digits.substr(i, 3);
    return negative ? "-" + out : out;
}

std::string fmt_size(const Record& value)
{
    double number = as_number(value).value_or(0.0);
    if (!std::isfinite(number))
        number = 0.0;
    static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    // 1536 is divided once and prints as "1.50 KB". The unit test stops at TB, so larger sizes
    // show a growing TB figure, and negative sizes don't enter the loop and print as bytes.
    while (number >= 1024.0 && unit + 1 < kUnits.size()) {
        number /= 1024.0;
        ++unit;
    }
    if (unit == 0)
        return std::to_string(static_cast<std::int64_t>(number)) + " B";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f %s", number, kUnits[unit]);
    return buffer;
}

std::string fmt_duration(const Record& value)
{
    const auto number = as_number(value);
    if (!number || !std::isfinite(*number) || *number <= 0)
        return "-";
    // The unit is guessed from the size of the number: 5400 is taken as seconds, becomes 90
    // minutes and prints "01:30:00", while 45 is taken as minutes. Exactly 1000 still counts as
    // minutes and prints "16:40:00".
    const double minutes_exact = *number > 1000 ? *number / 60.0 : *number;
    const auto minutes = round_half_even(minutes_exact);
    const auto hours = minutes / 60;
    if (hours >= 1) {
        char buffer[64];
        // Seconds are a fixed 00 since the value is already rounded to whole minutes.
        std::snprintf(buffer,
                      sizeof buffer,
                      "%02lld:%02lld:00",
                      static_cast<long long>(hours),
                      static_cast<long long>(minutes % 60));
        return buffer;
    }
    return std::to_string(minutes) + " min";
}

std::string year_from_date(const Record& value)
{
    const std::string text = trimmed(value_text(value));
    // Only the first four characters are examined, so "2019-05-01" and "20190501" both give
    // "2019"; no range is checked.
    if (text.size() >= 4 && all_digits(std::string_view(text).substr(0, 4)))
        return text.substr(0, 4);
    return {};
}

std::string quality_from_text(const std::vector<Record>& values)
{
    const std::string text = joined_lower(values);
    // The order is the priority: a text holding both "2160" and "1080" is reported as 2160p.
    // Needles match anywhere in the text, even inside a longer word or number.
    static constexpr std::array<std::pair<const char*, const char*>, 5> kRules = {
        {{"2160", "2160p"}, {"4k", "2160p"}, {"1080", "1080p"}, {"720", "720p"}, {"480", "480p"}}};
    for (const auto& [needle, label] : kRules)
        if (contains(text, needle))
            return label;
    return "-";
}

std::string codec_from_text(const std::vector<Record>& values)
{
    const std::string text = joined_lower(values);
    const auto any = [&](std::initializer_list<const char*> needles) {
        return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return contains(text, n); });
    };
    // Video codecs are tried before audio ones, so "x265 aac" gives "H.265"; an audio name is
    // returned only when no video codec is found.
    if (any({"h265", "h.265", "hevc", "x265"}))
        return "H.265";
    if (any({"h264", "h.264", "avc", "x264"}))
        return "H.264";
    if (contains(text, "av1"))
        return "AV1";
    if (contains(text, "vp9"))
        return "VP9";
    if (contains(text, "aac"))
        return "AAC";
    if (contains(text, "flac"))
        return "FLAC";
    return "-";
}

std::string playable_file_name(const Record& row)
{
    Record chosen;
    for (const char* key : {"file_name", "original_filename", "title"}) {
        const auto& value = field(row, key);
        if (!falsy(value) && !trimmed(value_text(value)).empty()) {
            chosen = value;
            break;
        }
    }
    // When none of the three fields holds text, chosen is still null and compact supplies "media".
    std::string name = compact(chosen, "media");
    const std::string original = trimmed(value_text(field(row, "original_filename")));
    const std::string suffix = suffix_of(name);
    // An all-digit suffix marks a numbered part. "film.mkv.001" with the original name "film.mkv"
    // becomes "film.mkv"; if the original has no suffix or a numeric one too, the name stays.
    if (!suffix.empty() && all_digits(std::string_view(suffix).substr(1))) {
        const std::string original_suffix = suffix_of(original);
        if (!original_suffix.empty() && !all_digits(std::string_view(original_suffix).substr(1)))
            name = original;
    }
    std::string ext = text::to_lower(trimmed(value_text(field(row, "ext"))));
    if (!ext.empty() && ext.front() != '.')
        ext = "." + ext;
    const bool has_letter = std::any_of(ext.begin(), ext.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    // The suffix is computed again because the name may have just been replaced. "film" with ext
    // "mkv" becomes "film.mkv", but ext "001" has no letter and is not added; the limit of 12
    // counts the dot.
    if (!ext.empty() && suffix_of(name).empty() && has_letter && text::code_point_count(ext) <= 12)
        name += ext;
    return name;
}

std::string source_for_image(const Record& row, std::string_view kind)
{
    // The list order is the preference. The local poster path is consulted only for "poster" and
    // "thumb", so the other kinds can come back empty when it is the sole image.
    std::vector<const char*> keys;
    if (kind == "poster")
        keys = {"poster_source", "poster_local_path", "thumb_source", "backdrop_source"};
    else if (kind == "backdrop")
        keys = {"backdrop_source", "poster_source"};
    else if (kind == "thumb")
        keys = {"thumb_source", "backdrop_source", "poster_source", "poster_local_path"};
    else
        keys = {"poster_source", "backdrop_source"};
    for (const char* key : keys) {
        auto text = trimmed(value_text(field(row, key)));
        if (!text.empty() && !falsy(field(row, key)))
            return text;
    }
    return {};
}

std::string html_escape(std::string_view text)
{
    return text::escape_html(text);
}

std::string red_count(const Record& value, bool dark)
{
    // The count goes in unescaped because fmt_int yields nothing but digits, points and a minus
    // sign.
    return span("color:" + std::string(accent_color("missing", dark)) + "; font-weight:900", fmt_int(value));
}

std::string green_strike(std::string_view text, bool dark)
{
    return span("color:" + std::string(success_color(dark)) + "; font-weight:900",
                "<s>" + html_escape(text) + "</s>");
}

std::string muted_inline(std::string_view text)
{
    return span("color:" + std::string(MUTED) + "; font-weight:800", html_escape(text));
}

std::string note_inline(std::string_view text, bool dark)
{
    return span("color:" + std::string(note_text_color(dark)) +
                    "; background:" + std::string(note_bg_color(dark)) + "; border:1px solid " +
                    std::string(note_border_color(dark)) + "; font-weight:900",
                "Nota: " + html_escape(text));
}

std::int64_t counted_open_missing_count(const Record& value)
{
    const auto number = int_or_none(value).value_or(0);
    return number > 1 ? number : 0;
}

std::string normalize_series_name(std::string_view value)
{
    // Case and accents are folded first, since the patterns below know only plain lower-case
    // letters.
    std::string text = text::nfkd_without_marks(text::casefold(value));
    static const auto tmdb_tag = text::Regex::compile(R"(\{tmdb-\d+\})").value();
    static const auto country = text::Regex::compile(R"(\((?:us|usa|uk|u\.s\.|u\.s\.a\.|u\.k\.)\))").value();
    static const auto articles =
        text::Regex::compile(R"(\b(?:the|a|an|i|il|lo|la|le|gli|un|una|uno|el|los|las|les)\b)").value();
    static const auto other = text::Regex::compile(R"([^a-z0-9]+)").value();
    // The tag and country patterns need their braces, brackets and dots, so they run before the
    // last pattern, which wipes out punctuation. In the other order "{tmdb-12}" would leave "tmdb
    // 12" in the name.
    text = text::replace_all_literal(tmdb_tag, text, " ");
    text = text::replace_all_literal(country, text, " ");
    // Articles go wherever they stand, not just at the front: "Lost in the Dark" gives "lost in
    // dark". A title made only of articles and symbols ends up empty.
    text = text::replace_all_literal(articles, text, " ");
    text = text::replace_all_literal(other, text, " ");
    return std::string(text::trim_ascii(text));
}

LogicalEpisodeKey logical_episode_key(const Record& row)
{
    const std::int64_t season = int_field(row, "season_number");
    const std::int64_t episode = int_field(row, "episode_number");
    // Two files of season 1 episode 5 share {"numbered", 1, "5"} whatever their hashes. The tag
    // keeps them apart from an unnumbered row whose fallback text happens to be "5".
    if (episode > 0)
        return {"numbered", season, std::to_string(episode)};
    std::string fallback = trimmed(value_text(field(row, "hash")));
    if (fallback.empty()) {
        std::string name = trimmed(value_text(field(row, "file_name")));
        if (name.empty())
            name = trimmed(value_text(field(row, "title")));
        fallback = text::to_lower(name);
    }
    // The id comes last so that rows without hash or name don't all fall under one empty key.
    if (fallback.empty())
        fallback = value_text(field(row, "id"));
    return {"unnumbered", season, fallback};
}

Records dedupe_logical_episodes(const Records& rows)
{
    using Score = std::tuple<int, int, int, double, std::int64_t>;
    // Tuples compare from left to right, so a row with good metadata beats a larger file without
    // it. A size that is not finite counts as 0, because NaN would make the comparison
    // meaningless.
    const auto score = [](const Record& row) {
        const double size = as_number(field(row, "size")).value_or(0.0);
        // the smaller id scores higher
        return Score{truthy(field(row, "metadata_ok")) ? 1 : 0,
                     truthy(field(row, "file_ok")) ? 1 : 0,
                     truthy(field(row, "has_backdrop")) ? 1 : 0,
                     std::isfinite(size) ? size : 0.0,
                     -int_field(row, "id")};
    };
    // Maps each key to a position in kept. Winners replace the old row in place, so positions hold
    // until the sort, after which the map is no longer used.
    std::map<LogicalEpisodeKey, std::size_t> kept_at;
    Records kept;
    for (const auto& row : rows) {
        const auto key = logical_episode_key(row);
        const auto found = kept_at.find(key);
        if (found == kept_at.end()) {
            kept_at.emplace(key, kept.size());
            kept.push_back(row);
        } else if (score(row) > score(kept[found->second])) {
            kept[found->second] = row;
        }
    }
    const auto sort_text = [](const Record& row) {
        for (const char* key : {"sort_title", "title"}) {
            const auto& value = field(row, key);
            if (!falsy(value))
                return text::to_lower(value_text(value));
        }
        return std::string();
    };
    // Rows without a positive episode number sort ahead of the numbered ones of their season.
    std::stable_sort(kept.begin(), kept.end(), [&](const Record& a, const Record& b) {
        const auto ka = std::make_tuple(int_field(a, "season_number"), int_field(a, "episode_number"));
        const auto kb = std::make_tuple(int_field(b, "season_number"), int_field(b, "episode_number"));
        if (ka != kb)
            return ka < kb;
        const auto ta = sort_text(a), tb = sort_text(b);
        if (ta != tb)
            return ta < tb;
        return int_field(a, "id") < int_field(b, "id");
    });
    return kept;
}

Result<fs::path> report_dir(const storage::media::MediaDb& media)
{
    return report_folder(media, fs::path("release") / "reports" / "media_duplicates");
}

Result<fs::path> skip_intro_report_dir(const storage::media::MediaDb& media)
{
    return report_folder(media, fs::path("release") / "reports" / "skip_intro");
}

std::int64_t round_half_even(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Working from the floor handles negatives as well: 2.5 gives 2, 3.5 gives 4, and -2.5 has
    // floor -3, which is odd, so it goes up to -2.
    const double floor = std::floor(value);
    const double diff = value - floor;
    double rounded = floor;
    if (diff > 0.5)
        rounded = floor + 1;
    else if (diff == 0.5)
        rounded = std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1;
    return static_cast<std::int64_t>(rounded);
}

std::int64_t percent_of(std::int64_t part, std::int64_t whole)
{
    // Multiplying as a double keeps the fraction: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and
    // gives 38. A whole of 0 is treated as 1, and the result is not capped at 100.
    return round_half_even(100.0 * static_cast<double>(part) /
                           static_cast<double>(std::max<std::int64_t>(whole, 1)));
}

} // namespace qv::media::inspector
