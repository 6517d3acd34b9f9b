/*
 * Finds the NFO file that belongs to a video, reads its XML and turns it into one JSON metadata
 * record. identify_from_paths chains find_nfo and parse_nfo, and no state is kept between calls.
 * parse_nfo works in a fixed order: size, bytes, UTF-8 cleaning, XML, a single root element, then
 * the fields. A failure in one of those steps leaves through unreadable with the outcome failed.
 * Missing elements are not failures: they become empty texts, empty lists or null numbers.
 * youtube_key serves twice, to build the trailer entry and to keep YouTube references out of the
 * theme audio URL.
 */
#include "media/scrapers/nfo_scraper.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <pugixml.hpp>

#include "base/env.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace qv::media::scrapers {

namespace {

using nlohmann::json;

auto logger()
{
    return log::get("nfo_scraper");
}

// Must stay in lower case, since theme_audio_url compares them with lower-cased text.
constexpr const char* kThemeSuffixes[] = {".aac", ".m4a", ".mp3", ".oga", ".ogg", ".wav", ".wma", ".flac", ".opus"};

/// The bytes as UTF-8 with every ill-formed sequence dropped.
std::string without_bad_utf8(std::string_view bytes)
{
    if (text::is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(bytes, pos);
        // The decoder answers 0xFFFD for an ill-formed sequence, but a real U+FFFD in the text
        // decodes to the same value. Only the real one is spelled EF BF BD, so the bytes tell them
        // apart. The bytes 41 FF 42 come out as "AB".
        if (cp == 0xFFFD && bytes.substr(start, pos - start) != "\xEF\xBF\xBD")
            continue;
        out.append(bytes.substr(start, pos - start));
    }
    return out;
}

/// The element's own text: its character data before the first child element, trimmed.
std::string own_text(const pugi::xml_node& element)
{
    // One text can be split over several character data and CDATA nodes, so the pieces are joined
    // before trimming. An element holding "Uno", then a child element, then "tre" gives "Uno".
    std::string out;
    for (const auto& child : element.children()) {
        if (child.type() == pugi::node_element)
            break;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
    }
    return std::string(text::trim_unicode(out));
}

// A missing child and a blank one both give "", so callers can test one value before they try
// another element name.
std::string xml_text_of(const pugi::xml_node& root, const char* name)
{
    const auto child = root.child(name);
    return child ? own_text(child) : std::string();
}

json texts_of(const pugi::xml_node& root, const char* name)
{
    auto out = json::array();
    for (const auto& child : root.children(name))
        if (auto value = own_text(child); !value.empty())
            out.push_back(std::move(value));
    return out;
}

// Takes the first theme element with text and accepts it only if it names an audio file. A
// reference with a known scheme is returned as written; anything else must be an existing,
// non-empty local file and comes back as a file URL.
std::string theme_audio_url(const pugi::xml_node& root, const std::filesystem::path& nfo)
{
    std::string value;
    // Only the first non-empty element counts: if its value is refused below, the later names are
    // not tried.
    for (const char* name : {"theme_audio_url", "themeaudio", "theme"})
        if (value = xml_text_of(root, name); !value.empty())
            break;
    if (value.empty() || youtube_key(value))
        return {};
    // The suffix is looked for before the query, so "Tune.MP3?x=1" is tested as "tune.mp3".
    const auto before_query = text::to_lower_ascii(value.substr(0, value.find('?')));
    if (std::none_of(std::begin(kThemeSuffixes), std::end(kThemeSuffixes),
                     [&](const char* suffix) { return before_query.ends_with(suffix); }))
        return {};
    // Lower case serves the scheme test only. The value itself is returned in its own case,
    // because paths can be case-sensitive.
    const auto lower = text::to_lower_ascii(value);
    for (const char* scheme : {"http://", "https://", "file://", "content://"})
        if (lower.starts_with(scheme))
            return value;
    std::error_code ec;
    std::filesystem::path file(value);
    // A relative name is taken from the NFO's folder, not the working directory: "theme.mp3" named
    // in /film/a/movie.nfo becomes /film/a/theme.mp3.
    if (file.is_relative())
        file = std::filesystem::absolute(nfo, ec).parent_path() / file;
    if (ec)
        return {};
    // Resolves links and ".." parts. It accepts paths that do not exist, so the regular-file test
    // after it is what refuses a missing file.
    file = std::filesystem::weakly_canonical(file, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec) || ec)
        return {};
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size < 1)
        return {};
    return "file://" + http::percent_encode(file.string(), "/");
}

// Text that is no number becomes null rather than 0, so an absent rating differs from a rating of
// zero. With `whole` the fraction is cut: "95.7" gives 95.
json optional_number(const std::string& text, bool whole)
{
    const auto value = parse_double_text(text);
    if (!value)
        return nullptr;
    if (whole)
        return static_cast<long long>(std::trunc(*value));
    return *value;
}

ScrapeResult unreadable(const std::filesystem::path& path, const std::string& reason)
{
    logger()->warn("NFO non leggibile {}: {}", path.string(), reason);
    return {json::object(), ScrapeOutcome::failed, "NFO non leggibile " + path.string() + ": " + reason, 0};
}

} // namespace

std::optional<std::string> youtube_key(std::string_view raw)
{
    const auto value = text::trim_unicode(raw);
    if (value.empty())
        return std::nullopt;
    // Tried in order, the first match wins. The lookbehinds stop a longer host name that merely
    // ends in the YouTube one from matching. The last two forms catch references that carry the
    // key only as a parameter: "?v=abc_12" gives "abc_12", while "?v=abc12" is one character
    // short.
    static const char* const kForms[] = {
        R"((?<![a-z0-9-])(?:[a-z0-9-]+\.)*youtube\.com/(?:watch\?v=|embed/|shorts/)([A-Za-z0-9_-]{6,})|(?<![a-z0-9-])youtu\.be/([A-Za-z0-9_-]{6,}))",
        R"([?&]v=([A-Za-z0-9_-]{6,}))",
        R"([?&]video_id=([A-Za-z0-9_-]{6,}))",
    };
    for (const char* form : kForms) {
        const auto match = text::cached_regex(form, text::kRegexCaseless).search(value);
        if (!match)
            continue;
        // The first form has one group for each of its two alternatives and only one of them takes
        // part in a match, so the groups are searched for the one that did.
        for (std::size_t group = 1; group < match->size(); ++group)
            if (match->matched(group))
                return std::string(match->group(group));
    }
    return std::nullopt;
}

std::string_view NfoScraper::provider_name() const
{
    return "nfo";
}

std::optional<std::filesystem::path> NfoScraper::find_nfo(const std::string& file_path,
                                                          const std::string& folder_path) const
{
    std::vector<std::filesystem::path> candidates;
    if (!file_path.empty())
        candidates.push_back(std::filesystem::path(file_path).replace_extension(".nfo"));
    if (!folder_path.empty()) {
        candidates.push_back(std::filesystem::path(folder_path) / "movie.nfo");
        candidates.push_back(std::filesystem::path(folder_path) / "tvshow.nfo");
    }
    // The order is the priority: the file's own NFO comes before the folder's. A candidate that
    // can't be examined counts as absent and the next one is tried.
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && !ec)
            return candidate;
    }
    return std::nullopt;
}

ScrapeResult NfoScraper::parse_nfo(const std::filesystem::path& path) const
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return unreadable(path, ec.message());
    // Checked before the file is opened, so an oversized one is never loaded into memory.
    if (size > kMaxNfoBytes)
        return unreadable(path, "larger than " + std::to_string(kMaxNfoBytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof())
        return unreadable(path, "read error");
    const std::string data = without_bad_utf8(bytes);

    // pugixml reads no DTD and expands no entity but the five predefined ones and character references. As a
    // fragment it keeps the text outside the root, which a well-formed document cannot have.
    pugi::xml_document document;
    const auto parsed = document.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_fragment,
                                             pugi::encoding_utf8);
    // The offset counts bytes of the cleaned text, so it can be lower than the position in the
    // file when bad bytes were dropped.
    if (!parsed)
        return unreadable(path, std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
    pugi::xml_node root;
    // Fragment parsing accepts several roots and loose text, so this loop restores the rule of
    // exactly one root. The root's name is not checked.
    for (const auto& node : document.children()) {
        if (node.type() == pugi::node_element) {
            if (root)
                return unreadable(path, "more than one root element");
            root = node;
        } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
                   !text::trim_unicode(node.value()).empty()) {
            return unreadable(path, "text outside the root element");
        }
    }
    // An empty file parses without error as a fragment and is refused here.
    if (!root)
        return unreadable(path, "no root element");

    auto people = json::array();
    for (const auto& actor : root.children("actor")) {
        auto name = xml_text_of(actor, "name");
        if (name.empty())
            continue;
        people.push_back(
            {{"name", std::move(name)}, {"role", xml_text_of(actor, "role")}, {"type", "actor"}});
    }
    const auto trailer = xml_text_of(root, "trailer");
    auto videos = json::array();
    // Without a key the list stays empty, but the trailer text is still kept in extra.trailer_url.
    // Apart from the key, the entry's fields are fixed values.
    if (const auto key = youtube_key(trailer))
        videos.push_back({{"site", "YouTube"},
                          {"type", "Trailer"},
                          {"key", *key},
                          {"name", "Trailer NFO"},
                          {"official", false},
                          {"iso_639_1", ""},
                          {"size", 1080}});
    auto id = xml_text_of(root, "id");
    auto overview = xml_text_of(root, "plot");
    if (overview.empty())
        overview = xml_text_of(root, "outline");
    auto release = xml_text_of(root, "premiered");
    if (release.empty())
        release = xml_text_of(root, "releasedate");
    // The path stands in for a missing id, so provider_id is filled even for an NFO without one.
    json record{{"provider_id", id.empty() ? path.string() : id},
                {"overview", overview},
                {"tagline", xml_text_of(root, "tagline")},
                {"genres", texts_of(root, "genre")},
                {"people", std::move(people)},
                {"studios", texts_of(root, "studio")},
                {"rating", optional_number(xml_text_of(root, "rating"), false)},
                {"release_date", release},
                {"runtime", optional_number(xml_text_of(root, "runtime"), true)},
                {"extra",
                 {{"title", xml_text_of(root, "title")},
                  {"originaltitle", xml_text_of(root, "originaltitle")},
                  {"year", xml_text_of(root, "year")},
                  {"source", path.string()},
                  {"trailer_url", trailer},
                  {"theme_audio_url", theme_audio_url(root, path)},
                  {"videos", std::move(videos)}}}};
    return {std::move(record), ScrapeOutcome::found, {}, 0};
}

ScrapeResult NfoScraper::identify_from_paths(const std::string& file_path, const std::string& folder_path) const
{
    const auto nfo = find_nfo(file_path, folder_path);
    if (!nfo)
        return {};
    return parse_nfo(*nfo);
}

} // namespace qv::media::scrapers
