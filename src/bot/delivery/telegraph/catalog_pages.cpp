/*
 * Turns a folder's entries into linked Telegraph pages and answers the top page's URL.
 * publish_catalog_page gathers sorted entries with deep links, answers from the cache when it
 * holds the same title, bot and entries, and otherwise calls lay_out_catalog. That makes one page
 * if the entries fit, else letter buckets split into shards by digest, and hands each page to a
 * sink that returns its URL. Pages go out leaves first, since a parent needs its children's URLs.
 * Leaf pages are assembled as text that has to match serialise_nodes byte for byte.
 */
#include "bot/delivery/telegraph/catalog_pages.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_lock.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/telegraph/telegraph_store.h"

namespace qv::bot::telegraph {

namespace fs = std::filesystem;
namespace store = storage::telegraph;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kFolderIcon = "\xF0\x9F\x93\x81";           // 📁
constexpr std::string_view kFileIcon = "\xF0\x9F\x8E\x9E\xEF\xB8\x8F"; // 🎞️
constexpr std::string_view kLeafIcon = "\xF0\x9F\x93\x82";             // 📂
constexpr std::string_view kIndexIcon = "\xF0\x9F\x93\x9A";            // 📚
constexpr std::string_view kMiddleDot = "\xC2\xB7";                    // ·
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";                 // …
constexpr std::string_view kArrow = "\xE2\x86\x92";                    // →
constexpr std::string_view kDefaultTitle = "Catalogo Quiverly";
constexpr std::string_view kPageTooLarge = "Pagina Telegraph oltre il limite consentito";
// First line of the text hashed by _catalog_cache_key. Changing it changes the keys, so entries
// stored under the old label are no longer found and their pages are laid out again.
constexpr std::string_view kCacheLabel = "quiverly-telegraph-catalog-v6-stable-shards";

std::shared_ptr<qv::log::Logger> logger()
{
    static const auto logger = qv::log::get("bot.telegraph");
    return logger;
}

const std::string& dot()
{
    static const std::string separator = " " + std::string(kMiddleDot) + " ";
    return separator;
}

/// Blanks collapsed and both ends trimmed (Python's split/join).
std::string collapse(std::string_view value)
{
    // Most names are ASCII with single inner blanks: nothing to change.
    bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ';
    // value[i + 1] stays in range: a blank in last place has already made plain false, so a blank
    // seen here has a byte after it. Control bytes such as a tab, and bytes from 0x80 up, leave
    // this path for the decoding loop below.
    for (std::size_t i = 0; plain && i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        plain = byte >= 0x20 && byte < 0x80 && !(byte == ' ' && value[i + 1] == ' ');
    }
    if (plain)
        return std::string(value);
    std::string out;
    bool blank = false;
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t at = pos;
        const char32_t cp = text::decode_utf8(value, pos);
        if (text::is_python_space(cp)) {
            // A blank is held back until the next visible character, so an inner run gives one
            // blank and a run at the end gives none. The out.empty() test drops blanks at the
            // start.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out.append(value.substr(at, pos - at));
    }
    return out;
}

ordered_json text_node(std::string_view tag, std::string text)
{
    // ordered_json keeps the keys as inserted. The plain json type would sort them and put
    // children before tag, and the lines spelled by hand in li_content would no longer match the
    // serialised nodes.
    return ordered_json{{"tag", tag}, {"children", ordered_json::array({std::move(text)})}};
}

ordered_json link_node(std::string text, const std::string& href)
{
    return ordered_json{
        {"tag", "a"}, {"attrs", {{"href", href}}}, {"children", ordered_json::array({std::move(text)})}};
}

void add_footer(ordered_json& nodes, std::string_view bot_username)
{
    if (auto footer = _bot_footer_node(bot_username))
        nodes.push_back(std::move(*footer));
}

/// The entry's digest: SHA-256 of kind NUL ref NUL name, 32 bytes big-endian.
std::string item_digest(const CatalogItem& item)
{
    // NUL keeps the fields apart, so moving a character from one field to its neighbour gives
    // another digest. Icon and url are left out: an entry whose link changes stays in the same
    // shard.
    std::string text = item.kind;
    text += '\0';
    text += item.ref;
    text += '\0';
    text += item.name;
    return crypto::sha256(text);
}

bool digest_bit(const std::string& digest, std::size_t bit)
{
    // Bit 0 is the top bit of the first byte, so the bits read in order spell the digest from its
    // most significant end. Bit 9, for example, is in byte 1 and is shifted down by 6.
    const auto byte = static_cast<unsigned char>(digest[bit / 8]);
    return ((byte >> (7 - bit % 8)) & 1U) != 0;
}

[[noreturn]] void too_large()
{
    throw TelegraphError(std::string(kPageTooLarge));
}

LogicalPage make_page(std::string key, std::string title, std::string content, std::size_t entries)
{
    // The size is taken before content is moved into the page. emit trusts this figure for the
    // size limit, so a page built without make_page has to set it itself.
    const std::size_t bytes = content.size();
    return LogicalPage{std::move(key), std::move(title), std::move(content), entries, bytes};
}

LogicalPage make_page(std::string key, std::string title, const ordered_json& nodes, std::size_t entries)
{
    return make_page(std::move(key), std::move(title), serialise_nodes(nodes), entries);
}

// A leaf page is assembled from each entry's serialised line, so that planning shards costs additions
// instead of building and serialising every candidate page; _build_leaf_nodes is its reference form.
constexpr std::string_view kListOpen = R"({"tag":"ol","children":[)";
// Together with kListOpen this spells the ol node as serialise_nodes does, tag first and without
// blanks. leaf_size takes the lengths from these constants, so the count follows an edit to them.
constexpr std::string_view kListClose = "]}";

/// Valid UTF-8 text escaped as serialise_nodes escapes it, without the quotes.
void append_json_escaped(std::string& out, std::string_view text)
{
    // Bytes are copied in runs: an escape first flushes the bytes since the last one, then
    // restarts the run behind itself. For a"b the quote at 1 flushes a, writes \" and sets run to
    // 2, and the append after the loop adds b. Bytes from 0x80 up stay in the run, so accents and
    // emoji are written as plain UTF-8.
    std::size_t run = 0; // start of the bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += fmt::format("\\u{:04x}", byte);
        }
    }
    out.append(text.substr(run));
}

/// The text as a JSON string, as serialise_nodes writes it.
void append_json_string(std::string& out, std::string_view text)
{
    if (!text::is_valid_utf8(text)) { // the serialiser's own handling of bad bytes
        out += serialise_nodes(ordered_json(std::string(text)));
        return;
    }
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

/// An entry's serialised line: the li node of _build_leaf_nodes.
std::string li_content(const CatalogItem& item)
{
    std::string out;
    out.reserve(96 + item.icon.size() + item.name.size() + item.url.size());
    out += R"({"tag":"li","children":[)";
    // The tail is a blank, a middle dot and a blank, none of which JSON escapes, so the fast path
    // appends it raw. It parts the name from the link and is dropped when there is no link.
    const std::string_view tail = item.url.empty() ? std::string_view() : std::string_view(dot());
    // The line's parts are escaped in place; bad bytes take the serialiser's path for the whole line.
    if (text::is_valid_utf8(item.icon) && text::is_valid_utf8(item.name)) {
        out += '"';
        append_json_escaped(out, item.icon);
        out += ' ';
        append_json_escaped(out, item.name);
        out += tail;
        out += '"';
    } else {
        append_json_string(out, item.icon + " " + item.name + std::string(tail));
    }
    if (item.url.empty()) {
        out += "]}";
        return out;
    }
    out += R"(,{"tag":"a","attrs":{"href":)";
    append_json_string(out, item.url);
    // The closers end, in turn, the attrs object, the link, the li's children and the li itself,
    // matching the openers written above. The two wordings are repeated in _build_leaf_nodes and
    // have to stay equal there.
    out += item.kind == "folder" ? R"(},"children":["Apri nel bot"]}]})"
                                 : R"(},"children":["Invia dal bot"]}]})";
    return out;
}

/// The heading and count line of a leaf page, serialised and joined by a comma.
std::string
leaf_head(std::string_view title, std::size_t count, int page_number, std::string_view bucket_display)
{
    // The heading and the count line must be built as in _build_leaf_nodes. A bucket display adds
    // both its own text to the heading and a page number to the count: "Pagina 1 · 40 elementi"
    // instead of "40 elementi".
    std::string heading = std::string(kLeafIcon) + " " + _clean_text(title, 120);
    if (!bucket_display.empty())
        heading += dot() + std::string(bucket_display);
    const std::string line = bucket_display.empty()
                                 ? fmt::format("{} elementi", count)
                                 : fmt::format("Pagina {}{}{} elementi", page_number, dot(), count);
    return serialise_nodes(text_node("h3", heading)) + "," + serialise_nodes(text_node("p", line));
}

/// "," and the footer, or nothing.
std::string footer_content(std::string_view bot_username)
{
    const auto footer = _bot_footer_node(bot_username);
    return footer ? "," + serialise_nodes(*footer) : std::string();
}

std::size_t
leaf_size(const std::string& head, std::size_t lines_bytes, std::size_t lines, const std::string& footer)
{
    // The exact length of what leaf_from writes, term by term: bracket, head, comma, list opener,
    // lines with the commas between them, list closer, footer, bracket. The footer brings its own
    // comma. With a 100-byte head, lines of 50 and 60 bytes and no footer it is 1 + 100 + 1 + 24 +
    // 110 + 1 + 2 + 0 + 1 = 240. A change in leaf_from needs the same change here, or pages are
    // accepted or split on a wrong size.
    return 1 + head.size() + 1 + kListOpen.size() + lines_bytes + (lines > 0 ? lines - 1 : 0) +
           kListClose.size() + footer.size() + 1;
}

std::string
leaf_from(const std::string& head, const std::vector<const std::string*>& lines, const std::string& footer)
{
    std::size_t bytes = 0;
    for (const auto* line : lines)
        bytes += line->size();
    std::string out;
    out.reserve(leaf_size(head, bytes, lines.size(), footer));
    out += '[';
    out += head;
    out += ',';
    out += kListOpen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            out += ',';
        out += *lines[i];
    }
    out += kListClose;
    out += footer;
    out += ']';
    return out;
}

std::string emit(const PageSink& sink, const LogicalPage& page)
{
    // The limit is checked before the sink runs, so an oversized page ends the layout with an
    // exception and is not sent. Pages emitted earlier in the same layout stay published.
    if (page.bytes > MAX_CONTENT_BYTES)
        too_large();
    return sink(page);
}

/// The top page's URL of an index tree over `links`.
std::string publish_index_tree(const std::string& title,
                               std::vector<LinkEntry> links,
                               const std::string& prefix,
                               std::string_view bot_username,
                               const PageSink& sink)
{
    // Counts the rounds from the bottom up. Each round that needs several pages publishes them,
    // then replaces the links by one link per page, until a round fits on a single page.
    int level = 0;
    for (;;) {
        // The groups are measured with the headings used below: this level's heading if all links
        // fit on one page, the next level's for the pages of a split. Three groups at level 0
        // become pages l1:g000001 to l1:g000003, and the next round lays out just three links at
        // level 1.
        const auto groups = _split_links_for_index(title, links, level, bot_username);
        if (groups.size() <= 1) {
            // An empty list gives no groups and also lands here, so the tree has a root page in
            // each case. The root's key does not name its level, so it stays the same when the
            // tree grows taller.
            auto page = make_page(
                prefix + ":root", title, _build_index_nodes(title, links, level, bot_username), links.size());
            return emit(sink, page);
        }
        std::vector<LinkEntry> next;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto& group = groups[i];
            const std::string number = fmt::format("{:03d}", i + 1);
            // The key is made of level and position, not of the links inside, so the second group
            // of a level has the same key from one publication to the next even if its links
            // shift.
            auto page = make_page(fmt::format("{}:l{}:g{:06d}", prefix, level + 1, i + 1),
                                  title + dot() + "Indice " + number,
                                  _build_index_nodes(title, group, level + 1, bot_username),
                                  group.size());
            LinkEntry entry;
            entry.label = "Indice " + number;
            // The label shows the range a page covers, for instance "Indice 002 · first → last".
            // With an empty label at either end the bare number is used.
            if (!group.front().label.empty() && !group.back().label.empty())
                entry.label +=
                    dot() + group.front().label + " " + std::string(kArrow) + " " + group.back().label;
            // The page goes out before its link is stored: the URL is known only from the sink,
            // and the parent page is built from it in the next round.
            entry.url = emit(sink, page);
            next.push_back(std::move(entry));
        }
        links = std::move(next);
        ++level;
    }
}

std::string local_iso_now()
{
    const auto seconds = static_cast<std::time_t>(std::floor(store::now_seconds()));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char out[32];
    // Year first and fixed width, so comparing two of these strings as text compares their times.
    // The trimming in store_cache_entry relies on that.
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    return out;
}

fs::path cache_lock(const fs::path& config_path)
{
    return fs::path(cache_path(config_path).string() + ".lock");
}

void store_cache_entry(const fs::path& config_path, const std::string& key, const CatalogPublication& result)
{
    try {
        const auto lock = process_lock(cache_lock(config_path));
        // Read again under the lock. The copy read at the start of publish_catalog_page may be old
        // by the time the pages are out, and writing that back would drop entries added meanwhile.
        ordered_json cache = _read_cache_unlocked(config_path);
        cache["version"] = kCatalogCacheVersion;
        if (!config_path.empty()) {
            const auto migrated = store::legacy_tokens_migrated(config_path);
            // The token map is dropped from the cache once the store reports the migration as
            // done. If that query fails, or the config path is empty, the map stays:
            // standalone_folder_tokens still reads it in the second case.
            if (migrated.ok() && migrated.value())
                cache.erase("folder_tokens");
        }
        if (!cache.contains("entries") || !cache["entries"].is_object())
            cache["entries"] = ordered_json::object();
        auto& entries = cache["entries"];
        entries[key] = ordered_json{{"url", result.url},
                                    {"shown", result.shown},
                                    {"total", result.total},
                                    {"pages", result.pages},
                                    {"mode", result.mode},
                                    {"created_at", local_iso_now()}};
        // The new entry is already in, so this trims back to the limit. It also guarantees that
        // order has at least kMaxCacheEntries elements for the loop below.
        if (entries.size() > kMaxCacheEntries) {
            std::vector<std::pair<std::string, std::string>> order; // (created_at, key)
            for (const auto& [k, v] : entries.items())
                order.emplace_back(v.is_object() && v.contains("created_at")
                                       ? json::plain_text(v["created_at"])
                                       : std::string(),
                                   k);
            // Newest first. Entries without a created_at got an empty string, sort last and are
            // the first to go; the stable sort leaves entries of the same second in their stored
            // order.
            std::stable_sort(
                order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            std::set<std::string> keep;
            for (std::size_t i = 0; i < kMaxCacheEntries; ++i)
                keep.insert(order[i].second);
            ordered_json kept = ordered_json::object();
            // Filtering the old object instead of writing out the sorted list keeps the surviving
            // entries in their stored order.
            for (const auto& [k, v] : entries.items())
                if (keep.count(k) != 0)
                    kept[k] = v;
            entries = std::move(kept);
        }
        const auto written = _write_cache_unlocked(config_path, cache);
        if (!written.ok())
            logger()->warn("Telegraph: impossibile aggiornare cache catalogo: {}", written.error().message);
    } catch (const std::exception& e) {
        // A failure is logged and swallowed: the pages are already published and their URL is
        // valid, so the caller still gets its result. The cost is that the next call for the same
        // content finds no cache entry.
        logger()->warn("Telegraph: impossibile aggiornare cache catalogo: {}", e.what());
    }
}

std::string url_path(std::string_view url)
{
    // Gives the part behind the host, without query, fragment and slashes at the ends:
    // "/Abc-01-02/?x=1" behind scheme and host gives "Abc-01-02". No scheme, or no slash behind
    // the host, gives an empty string, which the caller reads as no usable page.
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    const auto slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos)
        return {};
    std::string path(url.substr(slash));
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

template <class T> T checked_store(Result<T> result)
{
    // Turns a store failure into the exception the rest of this code uses and carries the retry
    // delay along, so a caller can wait as it would after a Telegraph failure.
    if (!result.ok())
        throw TelegraphError(result.error().message, retry_after_of(result.error()));
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

/// Standalone folder tokens: the legacy map first, else the shortest free SHA-256 prefix.
std::vector<std::string> standalone_folder_tokens(const std::vector<CatalogFolder>& subfolders)
{
    // The empty path selects the cache used without a configuration. Both directions of its map
    // are needed: by folder to keep a token already handed out, by token to see whether a prefix
    // is taken by another folder.
    const ordered_json cache = _read_cache(fs::path());
    std::map<std::string, std::string> by_folder;
    std::map<std::string, std::string> by_token;
    if (const auto it = cache.find("folder_tokens"); it != cache.end() && it->is_object())
        for (const auto& [token, folder] : it->items()) {
            by_folder[json::plain_text(folder)] = token;
            by_token[token] = json::plain_text(folder);
        }
    std::vector<std::string> out;
    for (const auto& [id, name] : subfolders) {
        if (const auto it = by_folder.find(id); it != by_folder.end()) {
            out.push_back(it->second);
            continue;
        }
        const std::string hex = crypto::to_hex(crypto::sha256(id));
        std::string chosen;
        // Lengths are in hex digits. A folder whose first 16 digits are taken by another one gets
        // 20, then 24, then 32. Nothing is written back here: a token is computed again from the
        // id on the next call.
        for (const std::size_t length : {16U, 20U, 24U, 32U}) {
            const std::string token = hex.substr(0, length);
            const auto it = by_token.find(token);
            if (it == by_token.end() || it->second == id) {
                chosen = token;
                break;
            }
        }
        if (chosen.empty())
            throw TelegraphError("Impossibile creare deep-link per la cartella");
        // Recorded at once, so later folders in the same call see the prefix as taken, and an id
        // listed twice gets the same token both times.
        by_folder[id] = chosen;
        by_token[chosen] = id;
        out.push_back(chosen);
    }
    return out;
}

} // namespace

std::string _clean_text(std::string_view value, std::size_t limit)
{
    // Blanks are collapsed before counting, so they don't use up the limit, which is in code
    // points and not in bytes.
    std::string out = collapse(value);
    if (text::code_point_count(out) <= limit)
        return out;
    // One place is kept for the ellipsis, and the loop below removes blanks, dots and dashes in
    // front of it. "Alpha - Beta" with limit 9 is cut to "Alpha - ", then trimmed to "Alpha…".
    // With the limits used here, 120 to 250, the result including the ellipsis fits.
    out = text::first_code_points(out, std::max<std::size_t>(1, limit - 1));
    while (!out.empty() && (out.back() == ' ' || out.back() == '.' || out.back() == '-'))
        out.pop_back();
    return out + std::string(kEllipsis);
}

std::string _sort_text(std::string_view value)
{
    // ASCII is its own NFKD form without marks, and folds by lower-casing: no Unicode tables needed.
    if (std::all_of(
            value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // This shortcut has to give what the general path gives for the same text, or names would
        // sort differently depending on whether they contain an accent.
        std::string out = collapse(value);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Blanks are collapsed after the decomposition, since that can itself produce plain blanks,
    // for example from a no-break space. " Élan  Vital" becomes "elan vital".
    return text::casefold(collapse(text::nfkd_without_marks(value)));
}

static std::string bucket_of_sort_text(std::string_view sort)
{
    // Takes the first digit or ASCII letter and skips the rest, so "...alpha" goes to A and "[2]
    // alpha" to 09#. Bytes of other scripts are skipped too, and a name without a digit or ASCII
    // letter ends in 09#. The input must come from _sort_text: upper-case letters are not
    // recognised.
    for (const char c : sort) {
        if (c >= '0' && c <= '9')
            return "09#";
        if (c >= 'a' && c <= 'z')
            return std::string(1, static_cast<char>(c - 'a' + 'A'));
    }
    return "09#";
}

/// _bucket_order(bucket_of_sort_text(sort)) without building the bucket's name.
static std::size_t bucket_index_of_sort_text(std::string_view sort)
{
    // The arithmetic below assumes 09# at index 0 and the letters behind it in order, so that c
    // gives 2 + 1 = 3. The assertion checks both ends of the table and the first letter at compile
    // time.
    static_assert(ALPHA_BUCKETS.front() == "09#" && ALPHA_BUCKETS[1] == "A" && ALPHA_BUCKETS.back() == "Z");
    for (const char c : sort) {
        if (c >= '0' && c <= '9')
            return 0;
        if (c >= 'a' && c <= 'z')
            return static_cast<std::size_t>(c - 'a') + 1;
    }
    return 0;
}

std::string _alpha_bucket(std::string_view name)
{
    return bucket_of_sort_text(_sort_text(name));
}

std::size_t _bucket_order(std::string_view bucket)
{
    // A bucket that is not in the table gives the table's size, so it sorts behind Z.
    const auto it = std::find(ALPHA_BUCKETS.begin(), ALPHA_BUCKETS.end(), bucket);
    return static_cast<std::size_t>(it - ALPHA_BUCKETS.begin());
}

std::string _bot_url(std::string_view bot_username)
{
    std::string name = text::trimmed_unicode(bot_username);
    // Leading @ signs are all removed, so "@name" and "name" give the same address. An empty
    // result means no bot: _bot_footer_node then gives no footer and _bot_start_url an empty link.
    while (!name.empty() && name.front() == '@')
        name.erase(name.begin());
    return name.empty() ? std::string() : "https://t.me/" + name;
}

std::string _bot_start_url(std::string_view bot_username, std::string_view payload)
{
    const auto unreserved = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    };
    std::string replaced_payload;
    std::string_view safe = payload; // the usual case: nothing to replace
    if (!std::all_of(payload.begin(), payload.end(), unreserved)) {
        bool replaced = false;
        for (const char c : payload) {
            if (unreserved(c)) {
                replaced_payload += c;
                replaced = false;
            } else if (!replaced) {
                // A run of characters not allowed in a payload becomes one underscore: "a b!!c"
                // gives "a_b_c". Underscores that were in the payload are kept as they are and not
                // merged.
                replaced_payload += '_';
                replaced = true;
            }
        }
        // The view is set once the loop has finished: appending can move the string's buffer, and
        // a view taken earlier would dangle.
        safe = replaced_payload;
    }
    // Checked on the payload after replacement and before the bot name is looked at, so an
    // overlong payload throws even when no link could be made. Cutting it instead would give a
    // link to another token.
    if (safe.size() > kMaxDeepLinkBytes)
        throw TelegraphError("Deep-link Telegram oltre il limite di 64 byte");
    std::string url = _bot_url(bot_username);
    if (url.empty() || safe.empty())
        return url;
    // Only unreserved characters are left: nothing to percent-encode.
    url.reserve(url.size() + 7 + safe.size());
    url += "?start=";
    url += safe;
    return url;
}

std::optional<ordered_json> _bot_footer_node(std::string_view bot_username)
{
    const std::string url = _bot_url(bot_username);
    if (url.empty())
        return std::nullopt;
    // The name is taken back out of the finished URL, so the text shows it trimmed and without @
    // whatever the caller passed. The prefix here must equal the one in _bot_url.
    const std::string name = url.substr(std::string_view("https://t.me/").size());
    return ordered_json{{"tag", "p"}, {"children", ordered_json::array({link_node("Apri @" + name, url)})}};
}

ordered_json _build_leaf_nodes(std::string_view title,
                               const std::vector<CatalogItem>& items,
                               int page_number,
                               std::string_view bucket_display,
                               std::string_view bot_username)
{
    // Builds as nodes what leaf_head, li_content and footer_content write as text. Wording, key
    // order and order of children must agree with them: the planner measures and publishes the
    // text form.
    ordered_json nodes = ordered_json::array();
    std::string heading = std::string(kLeafIcon) + " " + _clean_text(title, 120);
    if (!bucket_display.empty())
        heading += dot() + std::string(bucket_display);
    nodes.push_back(text_node("h3", heading));
    nodes.push_back(text_node("p",
                              bucket_display.empty()
                                  ? fmt::format("{} elementi", items.size())
                                  : fmt::format("Pagina {}{}{} elementi", page_number, dot(), items.size())));
    ordered_json list = ordered_json::array();
    for (const auto& item : items) {
        const std::string line = item.icon + " " + item.name;
        // An entry without a URL becomes a plain line, with neither the separating dot nor an
        // action link.
        if (item.url.empty()) {
            list.push_back(text_node("li", line));
            continue;
        }
        list.push_back(ordered_json{
            {"tag", "li"},
            {"children",
             ordered_json::array(
                 {line + dot(),
                  link_node(item.kind == "folder" ? "Apri nel bot" : "Invia dal bot", item.url)})}});
    }
    nodes.push_back(ordered_json{{"tag", "ol"}, {"children", std::move(list)}});
    add_footer(nodes, bot_username);
    return nodes;
}

ordered_json _build_index_nodes(std::string_view title,
                                const std::vector<LinkEntry>& links,
                                int level,
                                std::string_view bot_username)
{
    ordered_json nodes = ordered_json::array();
    // The level changes the heading alone, and " Catalogo completo" is two bytes longer than "
    // Indice catalogo". A page near the size limit can therefore fit at one level and not at the
    // other.
    nodes.push_back(text_node("h3",
                              std::string(kIndexIcon) +
                                  (level == 0 ? " Catalogo completo" : " Indice catalogo") + dot() +
                                  _clean_text(title, 120)));
    ordered_json list = ordered_json::array();
    for (const auto& link : links) {
        std::string label = _clean_text(link.label, 140);
        // An empty label would leave a link with no text to press, so a fixed wording stands in.
        if (label.empty())
            label = "Apri pagina";
        list.push_back(
            ordered_json{{"tag", "li"}, {"children", ordered_json::array({link_node(label, link.url)})}});
    }
    nodes.push_back(ordered_json{{"tag", "ol"}, {"children", std::move(list)}});
    add_footer(nodes, bot_username);
    return nodes;
}

ordered_json _build_alpha_index_nodes(std::string_view title,
                                      const std::vector<LinkEntry>& bucket_links,
                                      std::int64_t total,
                                      std::string_view bot_username)
{
    ordered_json nodes = ordered_json::array();
    nodes.push_back(text_node("h3", std::string(kIndexIcon) + " " + _clean_text(title, 120)));
    nodes.push_back(text_node("p", fmt::format("{} elementi", total)));
    ordered_json nav = ordered_json::array();
    // All buckets are listed, linked where bucket_links has one and as plain text where it
    // doesn't, so the row of letters keeps its shape as the catalogue changes.
    for (std::size_t i = 0; i < ALPHA_BUCKETS.size(); ++i) {
        if (i != 0)
            nav.push_back(" | ");
        const std::string bucket(ALPHA_BUCKETS[i]);
        const auto it = std::find_if(
            bucket_links.begin(), bucket_links.end(), [&](const LinkEntry& l) { return l.bucket == bucket; });
        if (it != bucket_links.end())
            nav.push_back(link_node(bucket, it->url));
        else
            nav.push_back(bucket);
    }
    nodes.push_back(ordered_json{{"tag", "p"}, {"children", std::move(nav)}});
    std::string rule;
    for (int i = 0; i < 20; ++i)
        rule += "\xE2\x94\x81"; // ━
    nodes.push_back(text_node("p", rule));
    // Sorted on a copy, as the caller's links are const. The list follows the order of the letter
    // row whatever order the links came in.
    std::vector<LinkEntry> ordered = bucket_links;
    std::stable_sort(ordered.begin(), ordered.end(), [](const LinkEntry& a, const LinkEntry& b) {
        return _bucket_order(a.bucket) < _bucket_order(b.bucket);
    });
    ordered_json list = ordered_json::array();
    for (const auto& link : ordered)
        list.push_back(ordered_json{{"tag", "li"},
                                    {"children", ordered_json::array({link_node(link.label, link.url)})}});
    nodes.push_back(ordered_json{{"tag", "ul"}, {"children", std::move(list)}});
    add_footer(nodes, bot_username);
    return nodes;
}

std::size_t _content_size(const ordered_json& nodes)
{
    return serialise_nodes(nodes).size();
}

void _sort_catalog_items(std::vector<CatalogItem>& items)
{
    std::vector<std::pair<std::pair<std::size_t, std::string>, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string sort = _sort_text(items[i].name);
        // The bucket is worked out before the sort text is moved into the key on the next line;
        // afterwards the string would be empty or unspecified.
        const std::size_t order = bucket_index_of_sort_text(sort);
        keys.push_back({{order, std::move(sort)}, i});
    }
    // Positions are sorted, not the keys: moving short strings costs more than comparing them.
    std::vector<std::size_t> positions(keys.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = i;
    // Compares bucket first and sort text second. The bucket has to lead, since plain text order
    // would put "(z" before "a" although it belongs under Z. Equal keys keep their input order.
    std::stable_sort(positions.begin(), positions.end(), [&keys](std::size_t a, std::size_t b) {
        return keys[a].first < keys[b].first;
    });
    std::vector<CatalogItem> sorted;
    sorted.reserve(items.size());
    // Positions are a permutation, so each item is moved from once before the old vector is
    // replaced.
    for (const std::size_t position : positions)
        sorted.push_back(std::move(items[keys[position].second]));
    items = std::move(sorted);
}

std::vector<std::pair<std::string, std::vector<CatalogItem>>>
_group_items_by_alpha(const std::vector<CatalogItem>& items)
{
    // Keyed by the bucket's place in the table, so walking the map gives the buckets in display
    // order. A bucket without items gets no slot and doesn't appear in the result.
    std::map<std::size_t, std::pair<std::string, std::vector<std::pair<std::string, CatalogItem>>>> buckets;
    for (const auto& item : items) {
        std::string sort = _sort_text(item.name);
        const std::string bucket = bucket_of_sort_text(sort);
        auto& slot = buckets[_bucket_order(bucket)];
        slot.first = bucket;
        slot.second.emplace_back(std::move(sort), item);
    }
    std::vector<std::pair<std::string, std::vector<CatalogItem>>> out;
    for (auto& [order, slot] : buckets) {
        // Within a bucket this gives the same order as _sort_catalog_items, ties included, as the
        // sort is stable.
        std::stable_sort(slot.second.begin(), slot.second.end(), [](const auto& a, const auto& b) {
            return a.first < b.first;
        });
        std::vector<CatalogItem> list;
        list.reserve(slot.second.size());
        for (auto& entry : slot.second)
            list.push_back(std::move(entry.second));
        out.emplace_back(slot.first, std::move(list));
    }
    return out;
}

std::string _stable_shard_label(std::string_view bits)
{
    if (bits.empty())
        return "0/0";
    // One hex digit for four bits, rounded up. "10110" has 5 bits, so width is 2; it is padded to
    // "10110000" and gives "b0/5".
    const std::size_t width = std::max<std::size_t>(1, (bits.size() + 3) / 4);
    std::string padded(bits);
    padded.append(width * 4 - bits.size(), '0');
    std::string hex;
    for (std::size_t i = 0; i < width; ++i) {
        int value = 0;
        for (std::size_t b = 0; b < 4; ++b)
            value = value * 2 + (padded[i * 4 + b] == '1' ? 1 : 0);
        hex += "0123456789abcdef"[value];
    }
    // The number of bits is part of the label because the padding hides it: "1" and "10" both give
    // the digit 8, and "8/1" and "8/2" tell them apart.
    return fmt::format("{}/{}", hex, bits.size());
}

namespace {

/// A shard as planned: its entries stay where they are.
struct PlannedShard
{
    std::string prefix;
    std::string label;
    // Pointers into the caller's items, which must outlive the plan and must not be moved or
    // resized while it is in use.
    std::vector<const CatalogItem*> items;
    std::string content;
};

/// The shards of one bucket's entries (in bucket order) whose serialised lines are given.
std::vector<PlannedShard> plan_shards(std::string_view title,
                                      const std::vector<const CatalogItem*>& items,
                                      const std::vector<const std::string*>& lines,
                                      std::string_view bot_username,
                                      std::string_view bucket)
{
    struct Entry
    {
        const CatalogItem* item;
        std::string digest; // computed when a set is first split: most buckets fit one page
        const std::string* line;
    };
    struct Pending
    {
        std::string prefix;
        std::size_t depth;
        std::vector<Entry*> entries;
    };
    // Filled completely before addresses are taken, and not resized after that: the pending sets
    // hold pointers into this vector.
    std::vector<Entry> all;
    all.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        all.push_back({items[i], {}, lines[i]});
    const std::string footer = footer_content(bot_username);
    std::vector<Pending> stack;
    {
        // The work starts with the whole bucket under an empty prefix. If it fits, the result is
        // one shard labelled "0/0" and no digest is computed.
        Pending first{"", 0, {}};
        first.entries.reserve(all.size());
        for (auto& e : all)
            first.entries.push_back(&e);
        stack.push_back(std::move(first));
    }
    std::vector<PlannedShard> shards;
    while (!stack.empty()) {
        Pending set = std::move(stack.back());
        stack.pop_back();
        // The cheap count test comes first. A set above it is split even if its bytes would fit on
        // a page.
        if (set.entries.size() <= MAX_ITEMS_PER_PAGE) {
            std::string label = _stable_shard_label(set.prefix);
            // The page number is fixed at 1 and the label comes from the prefix alone. A running
            // number would make a page's text depend on the shards before it, so one new entry
            // could change many pages.
            const std::string head = leaf_head(title, set.entries.size(), 1, std::string(bucket) + dot() + label);
            std::size_t bytes = 0;
            for (const auto* e : set.entries)
                bytes += e->line->size();
            // The size is added up from lines already serialised, so trying a set costs no page
            // text. The text is built once the set is known to fit.
            if (leaf_size(head, bytes, set.entries.size(), footer) <= MAX_CONTENT_BYTES) {
                std::vector<const CatalogItem*> list;
                std::vector<const std::string*> shard_lines;
                list.reserve(set.entries.size());
                shard_lines.reserve(set.entries.size());
                for (const auto* e : set.entries) {
                    list.push_back(e->item);
                    shard_lines.push_back(e->line);
                }
                shards.push_back({std::move(set.prefix),
                                  std::move(label),
                                  std::move(list),
                                  leaf_from(head, shard_lines, footer)});
                continue;
            }
        }
        // Computed at the first split for the whole bucket. A deeper set descends from that split,
        // so its entries already have their digests.
        if (set.depth == 0)
            for (auto* e : set.entries)
                e->digest = item_digest(*e->item);
        // Equal digests agree in each bit, so no further split could part them. A set of one entry
        // counts as equal too: a single line that doesn't fit on a page also ends in the exception
        // below.
        const bool same = std::all_of(set.entries.begin(), set.entries.end(), [&](const Entry* e) {
            return e->digest == set.entries.front()->digest;
        });
        if (set.depth >= kMaxShardDepth || same)
            throw TelegraphError("Catalogo contiene troppi riferimenti duplicati per creare shard stabili");
        Pending zero{set.prefix + "0", set.depth + 1, {}};
        Pending one{set.prefix + "1", set.depth + 1, {}};
        // The depth is the index of the bit that decides, so the bits along the way spell the
        // prefix. digest_bit reads a 256-bit digest, which kMaxShardDepth must not exceed. Entries
        // are handed out in order, so both halves stay sorted by name.
        for (auto* e : set.entries)
            (digest_bit(e->digest, set.depth) ? one : zero).entries.push_back(e);
        // An empty half is dropped. If all entries share a bit, one set goes on with a prefix one
        // bit longer and is tried again.
        if (!one.entries.empty())
            stack.push_back(std::move(one));
        if (!zero.entries.empty())
            stack.push_back(std::move(zero));
    }
    // A set that was split gives no shard of its own, so no prefix is the beginning of another,
    // and comparing them as text orders the shards by digest. The shards of a bucket are listed in
    // this order, not by name.
    std::sort(shards.begin(), shards.end(), [](const PlannedShard& a, const PlannedShard& b) {
        return a.prefix < b.prefix;
    });
    return shards;
}

} // namespace

std::vector<HashShard> _stable_hash_shards(std::string_view title,
                                           const std::vector<CatalogItem>& items,
                                           std::string_view bot_username,
                                           std::string_view bucket)
{
    std::vector<std::string> lines;
    std::vector<const CatalogItem*> pointers;
    std::vector<const std::string*> line_pointers;
    lines.reserve(items.size());
    for (const auto& item : items)
        lines.push_back(li_content(item));
    // The addresses are taken in a second pass, when lines is complete.
    for (std::size_t i = 0; i < items.size(); ++i) {
        pointers.push_back(&items[i]);
        line_pointers.push_back(&lines[i]);
    }
    std::vector<HashShard> out;
    // The plan points into the caller's items, so the entries are copied out here to give shards
    // that stand on their own.
    for (auto& planned : plan_shards(title, pointers, line_pointers, bot_username, bucket)) {
        std::vector<CatalogItem> list;
        list.reserve(planned.items.size());
        for (const auto* item : planned.items)
            list.push_back(*item);
        out.push_back({std::move(planned.prefix),
                       std::move(planned.label),
                       std::move(list),
                       std::move(planned.content)});
    }
    return out;
}

std::string _leaf_content(std::string_view title,
                          const std::vector<CatalogItem>& items,
                          int page_number,
                          std::string_view bucket_display,
                          std::string_view bot_username)
{
    std::vector<std::string> lines;
    lines.reserve(items.size());
    for (const auto& item : items)
        lines.push_back(li_content(item));
    std::vector<const std::string*> pointers;
    pointers.reserve(lines.size());
    for (const auto& line : lines)
        pointers.push_back(&line);
    return leaf_from(
        leaf_head(title, items.size(), page_number, bucket_display), pointers, footer_content(bot_username));
}

std::vector<std::vector<LinkEntry>> _split_links_for_index(std::string_view title,
                                                           const std::vector<LinkEntry>& links,
                                                           int level,
                                                           std::string_view bot_username)
{
    std::vector<std::vector<LinkEntry>> groups;
    std::size_t start = 0;
    while (start < links.size()) {
        // Takes as many links as the count limit allows and shrinks the group until its page fits.
        // A single link is accepted unmeasured; emit still checks its page and throws if it is too
        // large.
        std::size_t size = std::min(MAX_LINKS_PER_INDEX_PAGE, links.size() - start);
        for (;;) {
            if (size <= 1)
                break;
            const std::vector<LinkEntry> group(links.begin() + static_cast<std::ptrdiff_t>(start),
                                               links.begin() + static_cast<std::ptrdiff_t>(start + size));
            // The whole list on one page is the tree's top page, with this level's heading.
            const int heading = start == 0 && size == links.size() ? level : level + 1;
            if (_content_size(_build_index_nodes(title, group, heading, bot_username)) <= MAX_CONTENT_BYTES)
                break;
            // Rounding down makes the group smaller by at least one link as long as kIndexShrink
            // is below 1, so the loop ends; the lower bound of 1 keeps start moving.
            size = std::max<std::size_t>(
                1, static_cast<std::size_t>(std::floor(static_cast<double>(size) * kIndexShrink)));
        }
        groups.emplace_back(links.begin() + static_cast<std::ptrdiff_t>(start),
                            links.begin() + static_cast<std::ptrdiff_t>(start + size));
        start += size;
    }
    return groups;
}

std::string _catalog_cache_key(std::string_view title,
                               std::string_view bot_username,
                               const std::vector<CatalogItem>& items)
{
    std::string text(kCacheLabel);
    text += '\n';
    text += _clean_text(title, 250);
    text += '\n';
    text += bot_username;
    text += '\n';
    // With the count and one line for each entry, an entry added, removed or renamed gives another
    // key. Links are not part of the text.
    text += std::to_string(items.size());
    text += '\n';
    // The order of the entries counts, so callers must pass them sorted as _catalog_items does.
    // Names from there have had tabs and line breaks collapsed to blanks, so a name cannot imitate
    // a separator.
    for (const auto& item : items) {
        text += item.kind;
        text += '\t';
        text += item.ref;
        text += '\t';
        text += item.name;
        text += '\n';
    }
    return crypto::to_hex(crypto::sha256(text));
}

CatalogLayout lay_out_catalog(std::string_view title_view,
                              const std::vector<CatalogItem>& items,
                              std::string_view bot_username,
                              const PageSink& sink)
{
    const std::string title(title_view);
    CatalogLayout layout;
    layout.total = static_cast<std::int64_t>(items.size());
    if (items.empty()) {
        ordered_json nodes = ordered_json::array();
        nodes.push_back(text_node("h3", std::string(kLeafIcon) + " " + _clean_text(title, 120)));
        nodes.push_back(text_node("p", "Questa cartella non contiene elementi visibili."));
        add_footer(nodes, bot_username);
        // The key "root" serves the empty page, the single page and the letter index alike, and
        // publish_catalog_page seeds the existing page under it too. The top page thus keeps one
        // key while the catalogue grows or shrinks.
        layout.url = emit(sink, make_page("root", title, std::move(nodes), 0));
        layout.pages = 1;
        return layout;
    }
    // Every entry's line is serialised once, for the single page and the shards alike.
    std::vector<std::string> lines;
    lines.reserve(items.size());
    std::size_t line_bytes = 0;
    for (const auto& item : items) {
        lines.push_back(li_content(item));
        line_bytes += lines.back().size();
    }
    const std::string footer = footer_content(bot_username);
    {
        const std::string head = leaf_head(title, items.size(), 1, {});
        // The single page is tested by bytes alone; MAX_ITEMS_PER_PAGE applies to the shards
        // planned below.
        if (leaf_size(head, line_bytes, items.size(), footer) <= MAX_CONTENT_BYTES) {
            std::vector<const std::string*> all;
            all.reserve(lines.size());
            for (const auto& line : lines)
                all.push_back(&line);
            layout.url = emit(sink, make_page("root", title, leaf_from(head, all, footer), items.size()));
            layout.pages = 1;
            return layout;
        }
    }

    struct Bucket
    {
        std::string name;
        std::size_t count;
        std::vector<PlannedShard> shards;
    };

    // _group_items_by_alpha's order, with one sort text per entry.
    std::vector<std::pair<std::pair<std::size_t, std::string>, std::size_t>> order;
    order.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string sort = _sort_text(items[i].name);
        const std::size_t bucket = bucket_index_of_sort_text(sort);
        order.push_back({{bucket, std::move(sort)}, i});
    }
    const auto by_key = [](const auto& a, const auto& b) {
        return a.first < b.first;
    };
    if (!std::is_sorted(order.begin(), order.end(), by_key)) // callers hand them sorted
        std::stable_sort(order.begin(), order.end(), by_key);
    std::vector<Bucket> buckets;
    for (std::size_t from = 0; from < order.size();) {
        std::size_t to = from;
        std::vector<const CatalogItem*> members;
        std::vector<const std::string*> member_lines;
        // Entries of one bucket lie next to each other after the sort, so a run with the same
        // bucket index is the whole bucket.
        while (to < order.size() && order[to].first.first == order[from].first.first) {
            members.push_back(&items[order[to].second]);
            member_lines.push_back(&lines[order[to].second]);
            ++to;
        }
        const std::string name(ALPHA_BUCKETS[order[from].first.first]);
        // All buckets are planned before the first shard is emitted, so one that cannot be split
        // throws before anything is published.
        auto shards = plan_shards(title, members, member_lines, bot_username, name);
        buckets.push_back({name, members.size(), std::move(shards)});
        // Counts the leaf pages. The index pages made further down are not added.
        layout.pages += static_cast<std::int64_t>(buckets.back().shards.size());
        from = to;
    }
    layout.pages = std::max<std::int64_t>(1, layout.pages);
    std::vector<LinkEntry> bucket_links;
    for (auto& bucket : buckets) {
        std::vector<LinkEntry> shard_links;
        for (auto& shard : bucket.shards) {
            const std::string section = "Sezione " + shard.label;
            // The key is made of bucket and digest prefix, such as "leaf:A:h01", or "leaf:A:hroot"
            // for an unsplit bucket. An entry added to another shard leaves this key as it is.
            auto page =
                make_page("leaf:" + bucket.name + ":h" + (shard.prefix.empty() ? "root" : shard.prefix),
                          title + dot() + bucket.name + dot() + section,
                          std::move(shard.content),
                          shard.items.size());
            LinkEntry link;
            link.label = bucket.name + dot() + section;
            link.url = emit(sink, page);
            link.prefix = shard.prefix;
            shard_links.push_back(std::move(link));
        }
        LinkEntry link;
        link.bucket = bucket.name;
        link.count = static_cast<std::int64_t>(bucket.count);
        // A bucket with one shard is linked directly, saving an index page with one link. With 900
        // entries on 4 pages the label reads "A · 900 elementi · 4 pagine" and leads to the
        // bucket's own index.
        if (shard_links.size() == 1) {
            link.label = fmt::format("{}{}{} elementi", bucket.name, dot(), bucket.count);
            link.url = shard_links.front().url;
        } else {
            link.label = fmt::format(
                "{}{}{} elementi{}{} pagine", bucket.name, dot(), bucket.count, dot(), shard_links.size());
            link.url = publish_index_tree(title + dot() + bucket.name,
                                          std::move(shard_links),
                                          "bucket:" + bucket.name,
                                          bot_username,
                                          sink);
        }
        bucket_links.push_back(std::move(link));
    }
    // Built and emitted last, as it needs the URL of each bucket. If an earlier page fails, the
    // exception passes here and the root is not sent.
    auto index = make_page("root",
                           title + dot() + "Indice",
                           _build_alpha_index_nodes(title, bucket_links, layout.total, bot_username),
                           bucket_links.size());
    layout.url = emit(sink, index);
    return layout;
}

std::vector<CatalogItem> _catalog_items(const fs::path& config_path,
                                        const std::vector<CatalogFolder>& subfolders,
                                        const std::vector<CatalogFile>& files,
                                        std::string_view bot_username)
{
    std::vector<CatalogItem> items;
    // Subfolders win: if there are any, the files are ignored and the catalogue lists folders
    // alone.
    if (!subfolders.empty()) {
        std::vector<std::string> tokens;
        if (config_path.empty()) {
            tokens = standalone_folder_tokens(subfolders);
        } else {
            std::vector<std::string> ids;
            ids.reserve(subfolders.size());
            for (const auto& [id, name] : subfolders)
                ids.push_back(id);
            std::map<std::string, std::string> by_id;
            for (auto& [id, token] : checked_store(store::tokens_for_folders(config_path, ids)))
                by_id[id] = std::move(token);
            for (const auto& [id, name] : subfolders) {
                // The lookup uses the trimmed id while the item below keeps the id as given. A
                // folder without a token stops the generation, unlike a file, which is then listed
                // without a link.
                const auto it = by_id.find(text::trimmed_unicode(id));
                if (it == by_id.end() || it->second.empty())
                    throw TelegraphError("Token cartella mancante nella generazione Telegraph");
                tokens.push_back(it->second);
            }
        }
        // tokens has one element for each subfolder, in the same order, on both paths above.
        for (std::size_t i = 0; i < subfolders.size(); ++i)
            items.push_back({"folder",
                             subfolders[i].first,
                             std::string(kFolderIcon),
                             _clean_text(subfolders[i].second, 170),
                             _bot_start_url(bot_username, "qvc_" + tokens[i])});
    } else {
        std::map<std::pair<std::string, std::string>, std::string> by_ref;
        if (!config_path.empty()) {
            std::vector<store::FileRef> refs;
            refs.reserve(files.size());
            for (const auto& file : files)
                refs.push_back({file.message_id, file.channel_id});
            for (auto& [ref, token] : checked_store(store::tokens_for_files(config_path, refs)))
                by_ref[{ref.message_id, ref.channel_id}] = std::move(token);
        }
        for (const auto& file : files) {
            std::string url;
            const std::string message = text::trimmed_unicode(file.message_id);
            const std::string channel = text::trimmed_unicode(file.channel_id);
            // Without a configuration the ids themselves go into the link: message 12 in channel
            // -100 gives "f_12_-100", where the minus sign is an allowed character. With one, the
            // store's token is used, and a file that has none keeps an empty url.
            if (config_path.empty()) {
                if (!message.empty() && !channel.empty())
                    url = _bot_start_url(bot_username, "f_" + message + "_" + channel);
            } else if (const auto it = by_ref.find({message, channel});
                       it != by_ref.end() && !it->second.empty()) {
                url = _bot_start_url(bot_username, "qvf_" + it->second);
            }
            items.push_back({"file",
                             file.channel_id + ":" + file.message_id,
                             std::string(kFileIcon),
                             _clean_text(file.file_name, 170),
                             std::move(url)});
        }
    }
    // The order matters to both users of the list: the cache key hashes the entries in sequence,
    // and lay_out_catalog can then skip its own sort.
    _sort_catalog_items(items);
    return items;
}

CatalogPublication publish_catalog_page(const fs::path& config_path,
                                        std::string_view title,
                                        const std::vector<CatalogFolder>& subfolders,
                                        const std::vector<CatalogFile>& files,
                                        std::string_view bot_username,
                                        std::string_view root_folder_id,
                                        std::string_view existing_root_url)
{
    const auto token_result = _telegraph_token(config_path, bot_username);
    if (!token_result.ok())
        throw TelegraphError(token_result.error().message, retry_after_of(token_result.error()));
    const std::string token = token_result.value();
    std::string clean = _clean_text(title.empty() ? kDefaultTitle : title, 250);
    // Catches a title made of blanks: it is not empty on the line above but has nothing left after
    // the cleaning.
    if (clean.empty())
        clean = std::string(kDefaultTitle);

    const ordered_json cache = _read_cache(config_path);
    if (!config_path.empty()) {
        // Runs before _catalog_items, which asks the store for tokens: folder tokens still held in
        // the cache have to be handled before folders are looked up there.
        const auto migrated = _ensure_legacy_token_migration(config_path, cache);
        if (!migrated.ok())
            throw TelegraphError(migrated.error().message);
    }
    const auto items = _catalog_items(config_path, subfolders, files, bot_username);
    CatalogPublication result;
    result.total = result.shown = static_cast<std::int64_t>(items.size());
    result.mode = subfolders.empty() ? "file" : "cartelle";

    const std::string root(root_folder_id);
    if (!config_path.empty() && !root.empty() &&
        (existing_root_url.rfind("http://", 0) == 0 || existing_root_url.rfind("https://", 0) == 0)) {
        const std::string path = url_path(existing_root_url);
        // Gives the store the known top page under the key "root" before the sink publishes
        // anything, so lay_out_catalog's "root" page meets that record. It needs a configuration,
        // a root id and an http or https URL with a path.
        if (!path.empty())
            checked_store(store::seed_page_record(config_path, root, "root", path, existing_root_url, clean));
    }

    // Turns each failed publication into an exception, which ends the layout at that page and
    // carries the retry delay. It captures locals by reference and must not outlive this call.
    const PageSink sink = [&](const LogicalPage& page) {
        auto url =
            _publish_page_content(token, config_path, root, page.key, page.title, page.content, bot_username);
        if (!url.ok())
            throw TelegraphError(url.error().message, retry_after_of(url.error()));
        return url.value();
    };

    // An empty folder bypasses the cache both ways: its page goes to the sink on each call and no
    // entry is stored.
    if (items.empty()) {
        const auto layout = lay_out_catalog(clean, items, bot_username, sink);
        return CatalogPublication{layout.url, 0, 0, 1, {}, false};
    }

    const std::string key = _catalog_cache_key(clean, bot_username, items);
    if (const auto entries = cache.find("entries"); entries != cache.end() && entries->is_object()) {
        if (const auto it = entries->find(key); it != entries->end() && it->is_object()) {
            // An entry without a URL counts as a miss and the pages are laid out again.
            const std::string url = it->contains("url") ? json::plain_text((*it)["url"]) : std::string();
            if (!url.empty()) {
                // A count that is absent or not an integer falls back to the value worked out from
                // the current items, or to 1 for pages, so a damaged entry still gives a usable
                // answer.
                auto number = [&](const char* name, std::int64_t fallback) {
                    const auto v = it->find(name);
                    return v != it->end() && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
                };
                result.url = url;
                result.shown = number("shown", result.total);
                result.total = number("total", result.total);
                result.pages = number("pages", 1);
                if (const auto m = it->find("mode");
                    m != it->end() && m->is_string() && !m->get<std::string>().empty())
                    result.mode = m->get<std::string>();
                result.cached = true;
                return result;
            }
        }
    }

    const auto layout = lay_out_catalog(clean, items, bot_username, sink);
    result.url = layout.url;
    result.pages = layout.pages;
    // Stored once the whole layout has succeeded. After an exception there is no entry, so a later
    // call goes through the layout again instead of answering a half-built catalogue.
    store_cache_entry(config_path, key, result);
    return result;
}

} // namespace qv::bot::telegraph
