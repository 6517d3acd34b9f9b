#include "media/inspector/flat_tree.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text/unicode.h"
#include "media/inspector/detail/record_fields.h"

namespace qv::media::inspector {

namespace {

using detail::field;

std::string text(const Record& row, std::string_view key)
{
    const auto& value = field(row, key);
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    return value.dump();
}

bool flag(const Record& row, std::string_view key)
{
    const auto value = int_or_none(field(row, key));
    return value && *value != 0;
}

std::int64_t number(const Record& row, std::string_view key)
{
    return int_or_none(field(row, key)).value_or(0);
}

std::string lower(std::string_view value)
{
    return text::to_lower(value);
}

bool is_title_type(const std::string& type)
{
    return type == "movie" || type == "video" || type == "series";
}

std::vector<std::string> words_of(std::string_view search)
{
    std::vector<std::string> out;
    std::string current;
    for (const char c : lower(text::trim_unicode(search))) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty())
                out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

std::string series_key_of(const Record& row)
{
    auto key = text(row, "series_key");
    return key.empty() ? "id:" + text(row, "id") : key;
}

} // namespace

bool row_matches_search(const Record& row, std::string_view search)
{
    const auto words = words_of(search);
    if (words.empty())
        return true;
    std::string joined;
    for (const char* key : {"title", "original_title", "file_name", "path", "series_key"}) {
        const auto value = text(row, key);
        if (value.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += value;
    }
    joined = lower(joined);
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
        return joined.find(w) != std::string::npos;
    });
}

bool row_matches_filter(const Record* row, std::string_view status, std::string_view search)
{
    if (row == nullptr)
        return status == "all" && words_of(search).empty();
    if (!row_matches_search(*row, search))
        return false;
    const bool meta = flag(*row, "has_metadata");
    const bool poster = flag(*row, "has_poster");
    const bool backdrop = flag(*row, "has_backdrop");
    const auto type = text(*row, "type");
    if (status == "not_scraped")
        return !meta;
    if (status == "incomplete")
        return !meta || !poster || !backdrop;
    if (status == "missing_poster")
        return !poster;
    if (status == "missing_backdrop")
        return !backdrop;
    if (status == "missing_art")
        return !poster || !backdrop;
    if (status == "missing_title_poster")
        return is_title_type(type) && !poster;
    if (status == "missing_title_backdrop")
        return is_title_type(type) && !backdrop;
    if (status == "missing_title_art")
        return is_title_type(type) && (!poster || !backdrop);
    if (status == "missing_season_poster")
        return type == "season" && !poster;
    if (status == "missing_episode_thumb")
        return type == "episode" && !backdrop;
    if (status == "manual_queue")
        return flag(*row, "manual_task");
    return true;
}

bool flat_query_is_whole(std::string_view status, std::string_view type)
{
    return (type == "all" || type == "series" || type == "seasons" || type == "episodes") && status != "all";
}

std::string flat_node_title(const Record& row, std::string_view extra)
{
    auto title = text(row, "title");
    if (title.empty())
        title = text(row, "file_name");
    if (title.empty())
        title = "Senza titolo";
    const auto type = text(row, "type");
    std::string out;
    if (type == "episode")
        out = fmt::format(
            "S{:02d}E{:02d} - {}", number(row, "season_number"), number(row, "episode_number"), title);
    else if (type == "season")
        out = text(row, "title").empty() ? "Stagione " + std::to_string(number(row, "season_number"))
                                         : text(row, "title");
    else
        out = title;
    if (const auto year = text(row, "year"); !year.empty())
        out += " (" + year + ")";
    if (!extra.empty())
        out += "  -  " + std::string(extra);
    return out;
}

std::vector<FlatNode>
build_flat_tree(const Records& rows, std::string_view status, std::string_view type, std::string_view search)
{
    std::map<std::string, std::size_t> series;
    std::map<std::string, std::vector<std::size_t>> seasons;
    std::map<std::string, std::vector<std::size_t>> episodes;
    std::vector<std::size_t> films;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto kind = text(rows[i], "type");
        if (kind == "series")
            series.emplace(series_key_of(rows[i]), i);
        else if (kind == "season")
            seasons[text(rows[i], "series_key")].push_back(i);
        else if (kind == "episode")
            episodes[text(rows[i], "series_key")].push_back(i);
        else if (kind == "movie" || kind == "video")
            films.push_back(i);
        else
            rest.push_back(i);
    }
    const auto matches = [&](std::size_t i) {
        return row_matches_filter(&rows[i], status, search);
    };
    const auto by_title = [&](std::size_t a, std::size_t b) {
        return lower(text(rows[a], "title")) < lower(text(rows[b], "title"));
    };
    const auto item = [](std::size_t i) {
        FlatNode node;
        node.row = i;
        return node;
    };
    std::vector<FlatNode> out;

    if (type == "all" || type == "series" || type == "titles" || type == "seasons" || type == "episodes") {
        FlatNode section;
        section.section = true;
        section.title = "Serie TV";
        std::set<std::string> key_set;
        for (const auto& [key, _] : series)
            key_set.insert(key);
        for (const auto& [key, _] : seasons)
            key_set.insert(key);
        for (const auto& [key, _] : episodes)
            key_set.insert(key);
        std::vector<std::string> keys(key_set.begin(), key_set.end());
        const auto sort_name = [&](const std::string& key) {
            const auto found = series.find(key);
            return found != series.end() ? lower(text(rows[found->second], "title")) : lower(key);
        };
        std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
            return sort_name(a) < sort_name(b);
        });
        for (const auto& key : keys) {
            auto season_rows = seasons.count(key) ? seasons[key] : std::vector<std::size_t>{};
            std::stable_sort(season_rows.begin(), season_rows.end(), [&](std::size_t a, std::size_t b) {
                const auto na = number(rows[a], "season_number"), nb = number(rows[b], "season_number");
                return na != nb ? na < nb : lower(text(rows[a], "title")) < lower(text(rows[b], "title"));
            });
            const auto episode_rows = episodes.count(key) ? episodes[key] : std::vector<std::size_t>{};
            const auto series_row = series.find(key);
            const bool series_match = series_row != series.end() && matches(series_row->second);
            const bool season_match = std::any_of(season_rows.begin(), season_rows.end(), matches);
            const bool episode_match = std::any_of(episode_rows.begin(), episode_rows.end(), matches);
            const bool visible = type == "series"     ? series_match
                                 : type == "seasons"  ? season_match
                                 : type == "episodes" ? episode_match
                                                      : series_match || season_match || episode_match;
            if (!visible)
                continue;
            FlatNode series_node;
            if (series_row != series.end()) {
                series_node = item(series_row->second);
            } else {
                series_node.placeholder = true;
                series_node.title = key.empty() ? "Serie senza nome" : key;
            }
            std::set<std::int64_t> numbers;
            for (const auto i : season_rows)
                numbers.insert(number(rows[i], "season_number"));
            for (const auto i : episode_rows)
                numbers.insert(number(rows[i], "season_number"));
            for (const auto n : numbers) {
                std::optional<std::size_t> season_row;
                for (const auto i : season_rows)
                    if (number(rows[i], "season_number") == n) {
                        season_row = i;
                        break;
                    }
                std::vector<std::size_t> eps;
                for (const auto i : episode_rows)
                    if (number(rows[i], "season_number") == n)
                        eps.push_back(i);
                std::stable_sort(eps.begin(), eps.end(), [&](std::size_t a, std::size_t b) {
                    const auto ea = number(rows[a], "episode_number"), eb = number(rows[b], "episode_number");
                    return ea != eb ? ea < eb : lower(text(rows[a], "title")) < lower(text(rows[b], "title"));
                });
                if (type == "seasons" &&
                    !row_matches_filter(season_row ? &rows[*season_row] : nullptr, status, search))
                    continue;
                if (type == "episodes" && std::none_of(eps.begin(), eps.end(), matches))
                    continue;
                FlatNode season_node;
                if (season_row) {
                    season_node = item(*season_row);
                } else {
                    season_node.placeholder = true;
                    season_node.title = "Stagione " + std::to_string(n);
                }
                season_node.extra = std::to_string(eps.size()) + " episodi";
                if (type != "seasons")
                    for (const auto i : eps)
                        if (status == "all" || matches(i))
                            season_node.children.push_back(item(i));
                series_node.children.push_back(std::move(season_node));
            }
            section.children.push_back(std::move(series_node));
        }
        if (!section.children.empty())
            out.push_back(std::move(section));
    }

    if (type == "all" || type == "movies" || type == "titles") {
        FlatNode section;
        section.section = true;
        section.title = "Film";
        std::stable_sort(films.begin(), films.end(), by_title);
        for (const auto i : films)
            if (matches(i))
                section.children.push_back(item(i));
        if (!section.children.empty())
            out.push_back(std::move(section));
    }

    if (type == "all" || type == "music") {
        FlatNode section;
        section.section = true;
        section.title = "Musica / Altro";
        std::map<std::int64_t, std::size_t> by_id;
        for (const auto i : rest)
            by_id[number(rows[i], "id")] = i;
        std::map<std::size_t, std::vector<std::size_t>> children;
        std::vector<std::size_t> tops;
        for (const auto i : rest) {
            const auto parent = int_or_none(field(rows[i], "parent_id"));
            const auto found = parent ? by_id.find(*parent) : by_id.end();
            if (found != by_id.end() && found->second != i)
                children[found->second].push_back(i);
            else
                tops.push_back(i);
        }
        std::set<std::size_t> visiting;
        std::function<std::optional<FlatNode>(std::size_t)> grouped =
            [&](std::size_t i) -> std::optional<FlatNode> {
            if (!visiting.insert(i).second)
                return std::nullopt; // a parent loop
            FlatNode node = item(i);
            auto kids = children.count(i) ? children[i] : std::vector<std::size_t>{};
            std::stable_sort(kids.begin(), kids.end(), by_title);
            for (const auto k : kids)
                if (auto child = grouped(k))
                    node.children.push_back(std::move(*child));
            visiting.erase(i);
            if (!matches(i) && node.children.empty())
                return std::nullopt;
            return node;
        };
        std::stable_sort(tops.begin(), tops.end(), by_title);
        for (const auto i : tops)
            if (auto node = grouped(i))
                section.children.push_back(std::move(*node));
        if (!section.children.empty())
            out.push_back(std::move(section));
    }
    return out;
}

} // namespace qv::media::inspector
