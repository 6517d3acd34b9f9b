/*
 * Cleans library titles and rates TMDB hits against them with a number from 0 to 100. The scorer
 * passes the query and the hit's titles through the same normalisation before it compares them, so
 * case and punctuation do not count. The functions keep no state of their own; the regular
 * expressions come from a shared cache.
 */
#include "media/scrapers/title_match.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "media/scrapers/json_fields.h"

namespace qv::media::scrapers {

std::string collapse_blanks(std::string_view text)
{
    // A blank is only noted, and written before the next other character, which drops those at
    // both ends.
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (text::is_ascii_blank(c)) {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The bytes of an accented letter lie outside a-z, so in UTF-8 "Amélie" becomes "am lie".
std::string normalize_title(std::string_view title)
{
    std::string out;
    bool gap = false;
    for (const char raw : title) {
        char c = raw;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !out.empty())
                out += ' ';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

TitleYear extract_bracketed_year(std::string_view title, std::optional<int> year)
{
    const std::string trimmed(text::trim_ascii(title));
    // With a year given the title keeps its brackets: "Dune (2021)" comes back only trimmed.
    if (year)
        return {trimmed, year};
    const auto& pattern = text::cached_regex(R"([(\[]((?:19|20)[0-9]{2})[)\]])");
    const auto found = pattern.search(trimmed);
    if (!found)
        return {trimmed, std::nullopt};
    const auto& around = text::cached_regex(R"(\s*[(\[](?:19|20)[0-9]{2}[)\]]\s*)");
    const std::string cleaned = collapse_blanks(text::replace_all_literal(around, trimmed, " "));
    return {std::string(text::trim_ascii(cleaned)), std::atoi(std::string(found->group(1)).c_str())};
}

int match_score(const nlohmann::json& hit,
                std::string_view query_title,
                std::optional<int> query_year,
                std::string_view tmdb_type)
{
    const auto query = normalize_title(query_title);
    double ratio = 0.0;
    for (const auto& candidate :
         {text_or(hit, "title", "name"), text_or(hit, "original_title", "original_name")}) {
        const auto normal = normalize_title(candidate);
        if (!normal.empty())
            ratio = std::max(ratio, pyforms::similarity_ratio(query, normal));
    }
    // Example: a ratio of 0.75, one year apart, with a poster and 1000 votes gives 75 + 5 + 3 + 2
    // = 85.
    int score = static_cast<int>(ratio * 100.0);
    const auto date = text_of(hit, tmdb_type == "tv" ? "first_air_date" : "release_date");
    if (query_year && date.size() >= 4 &&
        std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
        const int difference = std::abs(std::atoi(date.substr(0, 4).c_str()) - *query_year);
        // A hit three years off loses 12 points; from seven years on the loss stays at 25.
        if (difference == 0)
            score += 12;
        else if (difference == 1)
            score += 5;
        else
            score -= std::min(25, 4 * difference);
    }
    if (!text_of(hit, "poster_path").empty())
        score += 3;
    if (const auto votes = hit.find("vote_count"); votes != hit.end() && votes->is_number())
        score += static_cast<int>(std::min<double>(6.0, std::max(0.0, votes->get<double>()) / 500.0));
    return std::clamp(score, 0, 100);
}

} // namespace qv::media::scrapers
