/*
 * Builds the HTML captions of folder and season cards from loosely typed JSON, and cuts them to
 * the length a caption may have. Values are read through lookups that turn a missing or mistyped
 * field into null, empty text or zero, so an incomplete document drops lines instead of failing.
 * Texts are shortened first, then escaped, then put between tags; the assembled lines go through
 * cut_html last. Lengths of finished HTML count visible UTF-16 units, as Telegram does, while
 * shorten counts code points of plain text.
 */
#include "bot/delivery/tmdb/card_captions.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/markup_escape.h"

namespace qv::bot::tmdb {

namespace {

using nlohmann::json;

constexpr std::string_view kRule = "━━━━━━━━━━━━━━━━━━━━";
constexpr std::size_t kGenres = 4;
constexpr std::size_t kActors = 5;

// Gives a shared null for a missing key or a non-object, so lookups can be nested without checks.
// The result is a reference into `object`, which must outlive it.
const json& field(const json& object, const char* key)
{
    static const json kNull;
    if (!object.is_object())
        return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

/// A value as the captions print it: texts as they are, whole numbers without a fraction, else empty.
std::string text_of(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    // 120.0 prints as "120" and 7.5 as "7.5". Booleans, nulls, arrays and objects reach the end
    // and give empty text.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d))
            return std::to_string(static_cast<long long>(d));
        return fmt::format("{}", d);
    }
    return {};
}

std::string trimmed_text(const json& value)
{
    return text::trimmed_unicode(text_of(value));
}

// Numeric text isn't converted: a runtime stored as "120" counts as 0, and its caption line is
// left out.
double number_of(const json& value)
{
    if (value.is_number() && !value.is_boolean()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? d : 0.0;
    }
    return 0.0;
}

/// Names of a list of mappings (their `name`) or of plain values: trimmed, empty and repeated ones skipped.
std::string names(const json& items, std::size_t limit, const char* only_type = nullptr)
{
    std::vector<std::string> out;
    if (!items.is_array())
        return {};
    for (const auto& item : items) {
        // The limit counts accepted names, so blanks and repeats don't use it up: with a limit of
        // 2, the list "A", "", "A", "B" still gives "A, B".
        if (out.size() >= limit)
            break;
        // With a type asked for, an entry that has no `type` is skipped too, since its text is
        // empty.
        if (only_type != nullptr && text_of(field(item, "type")) != only_type)
            continue;
        auto name = item.is_object() ? trimmed_text(field(item, "name")) : trimmed_text(item);
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end())
            continue;
        out.push_back(std::move(name));
    }
    std::string joined;
    for (const auto& name : out)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// Inserts both parts as they are, so a value that comes from the data must be escaped by the
// caller.
std::string labelled(std::string_view label, std::string_view value)
{
    return fmt::format("<b>{}</b>  {}", label, value);
}

// Empty entries survive as blank lines between sections; only the two ends of the whole text are
// trimmed.
std::string joined_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "" : "\n") + lines[i];
    return text::trimmed_unicode(out);
}

// Characters beyond the basic plane take a surrogate pair: 🎬 counts 2, "é" counts 1.
std::size_t utf16_units(char32_t cp)
{
    return cp >= 0x10000 ? 2 : 1;
}

/// One piece of an HTML text: a tag, a character reference or one character.
struct Token
{
    enum Kind
    {
        tag,
        reference,
        character
    } kind;

    std::size_t begin, end;
    std::size_t units; // visible UTF-16 units
    char32_t cp = 0;   // for a character
};

std::size_t reference_units(std::string_view ref)
{
    // &#NNN; and &#xHH; may name a character beyond the basic plane
    if (ref.size() > 3 && ref[1] == '#') {
        const bool hex = ref[2] == 'x' || ref[2] == 'X';
        unsigned long value = 0;
        // The bound leaves out the final ";". For "&#x1F3AC;" the loop reads 1F3AC, which is at
        // least 0x10000 and so counts 2 units; a named reference such as "&amp;" skips this branch
        // and counts 1.
        for (std::size_t i = hex ? 3 : 2; i + 1 < ref.size(); ++i)
            value = value * (hex ? 16 : 10) +
                    static_cast<unsigned long>(
                        std::isdigit(static_cast<unsigned char>(ref[i]))
                            ? ref[i] - '0'
                            : (std::tolower(static_cast<unsigned char>(ref[i])) - 'a' + 10));
        return value >= 0x10000 ? 2 : 1;
    }
    return 1;
}

// The tokens are contiguous and cover the whole input, so a token's `end` is a valid place to cut.
// A "<" without a later ">" is taken as an ordinary character.
std::vector<Token> tokens_of(std::string_view html)
{
    std::vector<Token> out;
    std::size_t pos = 0;
    while (pos < html.size()) {
        const char c = html[pos];
        if (c == '<') {
            const auto close = html.find('>', pos);
            if (close != std::string_view::npos) {
                out.push_back({Token::tag, pos, close + 1, 0});
                pos = close + 1;
                continue;
            }
        } else if (c == '&') {
            const auto semi = html.find(';', pos);
            // The distance bound keeps a bare "&" in running text from swallowing everything up to
            // some distant ";". It also keeps the number read by reference_units small.
            if (semi != std::string_view::npos && semi - pos <= 10) {
                out.push_back(
                    {Token::reference, pos, semi + 1, reference_units(html.substr(pos, semi + 1 - pos))});
                pos = semi + 1;
                continue;
            }
        }
        const auto begin = pos;
        // decode_utf8 moves `pos` past the character, which is why the start is saved first.
        const char32_t cp = text::decode_utf8(html, pos);
        out.push_back({Token::character, begin, pos, utf16_units(cp), cp});
    }
    return out;
}

/// "b" of "<b>", "</b>" or "<a href=…>"; empty for anything else.
std::string tag_name(std::string_view tag)
{
    std::size_t i = 1;
    if (i < tag.size() && tag[i] == '/')
        ++i;
    std::string name;
    while (i < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[i])) || tag[i] == '-'))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i++])));
    return name;
}

bool closing(std::string_view tag)
{
    return tag.size() > 1 && tag[1] == '/';
}

// Without a plot limit, kFolderPlotLimit applies; folder_caption calls this again with a smaller
// one when the first result is too long.
std::string folder_lines(const json& enrichment, std::optional<std::size_t> plot_limit)
{
    const json& detail = field(enrichment, "detail");
    const json& extra = field(detail, "extra");
    const bool series = text_of(field(enrichment, "media_type")) == "series";
    // The detail's title and date win; the enrichment's own `title` and `year` are fallbacks for
    // when the detail has none.
    auto title = trimmed_text(field(extra, "title"));
    if (title.empty())
        title = text_of(field(enrichment, "title"));
    auto year = year_of_date(text_of(field(detail, "release_date")));
    if (year.empty())
        year = text_of(field(enrichment, "year"));
    auto heading = std::string(series ? "📺" : "🎬") + " " + title;
    if (!year.empty())
        heading += " (" + year + ")";

    std::vector<std::string> lines{"<b>" + escape_html(heading) + "</b>", std::string(kRule)};
    // This line is printed even without a rating, as "-". The votes are added only when they are a
    // non-zero number, as in "7.8/10 · 1200 voti".
    auto rating = rating_text(field(detail, "rating"));
    if (const auto votes = number_of(field(extra, "vote_count")); votes != 0)
        rating += " · " + text_of(field(extra, "vote_count")) + " voti";
    lines.push_back(labelled("⭐ VALUTAZIONE", escape_html(rating)));

    std::vector<std::string> facts;
    if (series) {
        const json& seasons = field(extra, "seasons");
        if (seasons.is_array() && !seasons.empty()) {
            facts.push_back(std::to_string(seasons.size()) + " stagioni");
            // Seasons without a numeric count add 0: three seasons with 10, 8 and no count give "3
            // stagioni · 18 episodi". A total of 0 leaves the episodes out.
            double episodes = 0;
            for (const auto& season : seasons)
                episodes += number_of(field(season, "episode_count"));
            if (episodes > 0)
                facts.push_back(std::to_string(static_cast<long long>(episodes)) + " episodi");
        }
    } else if (const double runtime = number_of(field(detail, "runtime")); runtime != 0) {
        facts.push_back(text_of(field(detail, "runtime")) + " min");
    }
    if (auto status = trimmed_text(field(extra, "status")); !status.empty())
        facts.push_back(std::move(status));
    if (!facts.empty()) {
        std::string joined;
        for (const auto& fact : facts)
            joined += (joined.empty() ? "" : " · ") + fact;
        lines.push_back(labelled("📌 INFO", escape_html(joined)));
    }
    if (auto genres = names(field(detail, "genres"), kGenres); !genres.empty())
        lines.push_back(labelled("🏷️ GENERI", escape_html(genres)));
    if (auto cast = names(field(detail, "people"), kActors, "Actor"); !cast.empty())
        lines.push_back(labelled("🎭 CAST", escape_html(cast)));
    if (const auto plot = trimmed_text(field(detail, "overview")); !plot.empty()) {
        lines.emplace_back();
        lines.emplace_back("<b>📝 TRAMA</b>");
        // Shortened before escaping, so the cut can't fall inside a character reference and the
        // limit counts the plot's own characters.
        lines.push_back(escape_html(shorten(plot, plot_limit.value_or(kFolderPlotLimit))));
    }
    lines.emplace_back();
    // The fraction of the score is dropped, not rounded: 87.9 shows as "87%", and a missing score
    // as "0%".
    lines.push_back(labelled(
        "🔎 MATCH TMDB", std::to_string(static_cast<long long>(number_of(field(enrichment, "score")))) + "%"));
    return joined_lines(lines);
}

} // namespace

// Checks only the first four characters: "2019-05-01" gives "2019", while a shorter text or one
// starting with a non-digit gives an empty year.
std::string year_of_date(std::string_view date)
{
    if (date.size() < 4)
        return {};
    for (std::size_t i = 0; i < 4; ++i)
        if (date[i] < '0' || date[i] > '9')
            return {};
    return std::string(date.substr(0, 4));
}

// Accepts numbers, booleans (as 1 or 0) and numeric text; the rest gives "-", which season_caption
// compares against to leave its line out.
std::string rating_text(const json& value)
{
    std::optional<double> number;
    if (value.is_number() && !value.is_boolean())
        number = value.get<double>();
    else if (value.is_boolean())
        number = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_string()) {
        try {
            std::size_t used = 0;
            const auto text = text::trimmed_unicode(value.get<std::string>());
            const double d = std::stod(text, &used);
            // The whole text must be a number: in "7.5/10" the conversion stops after 3 of 6
            // characters, so the result is "-". Text that doesn't start with a number, or is
            // empty, throws and ends the same way.
            if (used == text.size())
                number = d;
        } catch (const std::exception&) {
        }
    }
    // std::stod also accepts "nan" and "inf", so the finite check is needed for texts as well as
    // for numbers.
    if (!number || !std::isfinite(*number))
        return "-";
    return fmt::format("{:.1f}/10", *number);
}

std::string shorten(std::string_view value, std::size_t limit)
{
    std::string collapsed;
    std::size_t pos = 0;
    bool blank = false;
    while (pos < value.size()) {
        const auto begin = pos;
        const char32_t cp = text::decode_utf8(value, pos);
        if (text::is_python_space(cp)) {
            blank = true;
            continue;
        }
        // A blank is written only when another character follows it, which drops leading and
        // trailing white space and reduces each inner run to one blank.
        if (blank && !collapsed.empty())
            collapsed += ' ';
        blank = false;
        collapsed.append(value.substr(begin, pos - begin));
    }
    if (text::code_point_count(collapsed) <= limit)
        return collapsed;
    // For limits above 1, one code point is reserved for the "…": a limit of 10 keeps 9.
    auto kept = text::first_code_points(collapsed, std::max<std::size_t>(1, limit) - (limit > 1 ? 1 : 0));
    if (kept.empty())
        kept = text::first_code_points(collapsed, 1);
    // The cut may fall just after a word: "ab cd ef" with limit 4 keeps "ab ", which becomes
    // "ab…". Removing single bytes is fine because a blank is one byte in UTF-8.
    while (!kept.empty() && kept.back() == ' ')
        kept.pop_back();
    return kept + "…";
}

// Tags count nothing: "<b>A&amp;B</b>" has length 3.
std::size_t visible_length(std::string_view html)
{
    std::size_t units = 0;
    for (const auto& token : tokens_of(html))
        units += token.units;
    return units;
}

// Cuts between tokens, so a tag, reference or character is never split, and closes the tags still
// open at the cut. "<b>abcdef</b>" with limit 4 has a budget of 3 and becomes "<b>abc…</b>". Text
// that fits is returned unchanged.
std::string cut_html(std::string_view html, std::size_t limit)
{
    const auto tokens = tokens_of(html);
    std::size_t total = 0;
    for (const auto& token : tokens)
        total += token.units;
    if (total <= limit)
        return std::string(html);
    const std::size_t budget = limit > 0 ? limit - 1 : 0; // room for "…"

    // A cut is kept with the tags open at it; the best one ends a line or follows a closing tag.
    struct Cut
    {
        std::size_t end = 0;
        std::vector<std::string> open;
    };

    std::optional<Cut> clean, any;
    std::vector<std::string> open;
    std::size_t used = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        // Recorded before the newline is counted, so the end of a line is a candidate even when
        // the newline itself no longer fits.
        if (token.kind == Token::character && token.cp == '\n' && used <= budget)
            clean = Cut{token.begin, open};
        if (used + token.units > budget)
            break;
        used += token.units;
        if (token.kind == Token::tag) {
            const auto tag = html.substr(token.begin, token.end - token.begin);
            const auto name = tag_name(tag);
            if (closing(tag)) {
                // Only the innermost open tag is closed; a closing tag that doesn't match leaves
                // the list as it was.
                if (!open.empty() && open.back() == name)
                    open.pop_back();
                // Taken after the pop, so the tag that just ended isn't closed a second time in
                // the output.
                clean = Cut{token.end, open};
            } else if (!name.empty() && name != "br" && tag[tag.size() - 2] != '/') {
                // "br" and self-closing tags stay off the list, because they have no end tag to
                // add later.
                open.push_back(name);
            }
        }
        any = Cut{token.end, open};
    }
    // A clean cut wins even when `any` reaches further, so a last line that doesn't fit is dropped
    // whole instead of being split. "<b>Hello</b> world" with limit 8 gives "<b>Hello</b>…",
    // although the budget of 7 reaches into "world".
    const Cut cut = clean ? *clean : any.value_or(Cut{});
    auto out = std::string(html.substr(0, cut.end));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n'))
        out.pop_back();
    out += "…";
    // Innermost first, so that the added end tags nest correctly.
    for (auto it = cut.open.rbegin(); it != cut.open.rend(); ++it)
        out += "</" + *it + ">";
    return out;
}

std::string folder_caption(const json& enrichment)
{
    auto caption = folder_lines(enrichment, std::nullopt);
    const auto length = visible_length(caption);
    const bool has_plot = !trimmed_text(field(field(enrichment, "detail"), "overview")).empty();
    if (length > kCaptionLimit && has_plot) {
        // The subtraction is unsigned and relies on the comparison above. The signed type lets the
        // next step go below zero for a very long caption before the minimum applies.
        const auto over = static_cast<long long>(length - kCaptionLimit);
        // A caption 50 units too long gets a plot limit of kFolderPlotLimit less 70, but not less
        // than kShortPlotMin.
        const auto limit = std::max<long long>(static_cast<long long>(kShortPlotMin),
                                               static_cast<long long>(kFolderPlotLimit) - over - 20);
        caption = folder_lines(enrichment, static_cast<std::size_t>(limit));
    }
    // Still needed after the second pass: the minimum may stop the plot from shrinking enough, the
    // plot may already be shorter than the new limit, or the excess may come from other lines.
    return cut_html(caption, kCaptionLimit);
}

// Mixes two documents: the season's own data comes first, and the series fills in where the season
// has none. There is no second pass with a shorter plot as in folder_caption; an overlong result
// goes straight to cut_html.
std::string season_caption(const json& series, const json& season_detail, std::int64_t season_number)
{
    const json& series_detail = field(series, "detail");
    const json& series_extra = field(series_detail, "extra");
    const json& season_extra = field(season_detail, "extra");
    auto series_title = trimmed_text(field(series_extra, "title"));
    if (series_title.empty())
        series_title = text_of(field(series, "title"));
    auto season_title = trimmed_text(field(season_extra, "title"));
    // Padded to two digits: season 3 becomes "Season 03".
    if (season_title.empty())
        season_title = fmt::format("Season {:02d}", season_number);
    auto heading = "📺 " + series_title + " · " + season_title;
    const auto release = trimmed_text(field(season_detail, "release_date"));
    if (const auto year = year_of_date(release); !year.empty())
        heading += " (" + year + ")";

    std::vector<std::string> lines{"<b>" + escape_html(heading) + "</b>", std::string(kRule)};
    std::vector<std::string> facts;
    if (const json& episodes = field(season_extra, "episodes"); episodes.is_array() && !episodes.empty())
        facts.push_back(std::to_string(episodes.size()) + " episodi");
    // The date is printed as it stands, even when no year could be read from it for the heading.
    if (!release.empty())
        facts.push_back("Dal " + release);
    if (auto status = trimmed_text(field(series_extra, "status")); !status.empty())
        facts.push_back(std::move(status));
    if (!facts.empty()) {
        std::string joined;
        for (const auto& fact : facts)
            joined += (joined.empty() ? "" : " · ") + fact;
        lines.push_back(labelled("📌 STAGIONE", escape_html(joined)));
    }
    if (const auto rating = rating_text(field(series_detail, "rating")); rating != "-")
        lines.push_back(labelled("⭐ SERIE", escape_html(rating)));
    if (auto genres = names(field(series_detail, "genres"), kGenres); !genres.empty())
        lines.push_back(labelled("🏷️ GENERI", escape_html(genres)));
    // The fallback also applies when the season lists people but none of them is an "Actor" with a
    // name.
    auto cast = names(field(season_detail, "people"), kActors, "Actor");
    if (cast.empty())
        cast = names(field(series_detail, "people"), kActors, "Actor");
    if (!cast.empty())
        lines.push_back(labelled("🎭 CAST", escape_html(cast)));
    auto description = trimmed_text(field(season_detail, "overview"));
    if (description.empty())
        description = trimmed_text(field(series_detail, "overview"));
    if (!description.empty()) {
        lines.emplace_back();
        lines.emplace_back("<b>📝 DESCRIZIONE</b>");
        lines.push_back(escape_html(shorten(description, kSeasonPlotLimit)));
    }
    lines.emplace_back();
    // The score belongs to the match of the series; the season document isn't asked for one.
    lines.push_back(labelled(
        "🔎 MATCH TMDB", std::to_string(static_cast<long long>(number_of(field(series, "score")))) + "%"));
    return cut_html(joined_lines(lines), kCaptionLimit);
}

} // namespace qv::bot::tmdb
