/*
 * Turns the text of a request (a bot command, a link, a bare number or a prefixed reference) into
 * a media item id, and answers related questions about libraries, bots and channels.
 * parse_media_request classifies the text without touching a database, then
 * resolve_media_item_request picks the lookup that fits the form. The lookups by source message
 * share channel_variants, because the same channel may be written with or without its "-100"
 * prefix. Finding nothing is an empty optional inside a successful Result, which callers must keep
 * apart from a failed one.
 */
#include "storage/media/media_requests.h"

#include <algorithm>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/channel_file_counts.h"
#include "storage/media/item_lists.h"
#include "storage/media/media_call.h"
#include "storage/media/media_rows.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::media {

namespace {

// Stands in the channel column of multipart groups instead of a real channel, so lookups by
// channel have to leave it out.
constexpr std::string_view kVirtualChannel = "qvmulti";
constexpr std::string_view kCommandWords[] = {"/start", "/file", "/get"};
// Compared with exact letter case, and at most one is removed: "item_12" becomes "12", which then
// reads as a plain item id.
constexpr std::string_view kWrappers[] = {"qvfile_", "qvfile:", "file_", "file:", "item_", "item:"};
// Unlike the prefixes passed to body_after, these must match in exact letter case.
constexpr std::string_view kLegacyPrefixes[] = {"qvmulti:", "qvmulti_", "multi:", "multi_"};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s)
{
    return text::trim_ascii(s);
}

// An empty string is not a number here, so callers need no separate check for emptiness.
bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The value of a digit run, none when it does not fit.
std::optional<std::int64_t> digits_value(std::string_view s)
{
    if (!all_digits(s))
        return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        // Tests before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580 a next digit of 7 still fits and gives INT64_MAX, while 8 lowers the
        // bound to 922337203685477579 and the run is refused.
        if (v > (INT64_MAX - (c - '0')) / 10)
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// True for an empty string as well, so strict_pair asks all_digits first.
bool is_zero(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// The result is a view into the argument, which has to outlive it.
std::string_view first_word(std::string_view s)
{
    const auto end = std::find_if(s.begin(), s.end(), is_space);
    return s.substr(0, static_cast<std::size_t>(end - s.begin()));
}

/// The body after `prefix` (any letter case) and one ':' or '_'; none otherwise.
std::optional<std::string_view> body_after(std::string_view ref, std::string_view prefix)
{
    // The size test guarantees that a separator position exists, so the index below stays in
    // range. The body itself may be empty.
    if (ref.size() <= prefix.size() || text::to_lower_ascii(ref.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    const char sep = ref[prefix.size()];
    // Requiring a separator right after the prefix keeps similar prefixes apart: "qvsrcs:1:2" does
    // not match "qvsrc", because an 's' follows it.
    if (sep != ':' && sep != '_')
        return std::nullopt;
    return ref.substr(prefix.size() + 1);
}

// Yields at least one piece, and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty
// input gives one empty piece. The pieces are views into the input.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return out;
        start = at + 1;
    }
}

/// One pair of a source reference, strictly: a non-zero signed channel and a positive message.
std::optional<SourcePair> strict_pair(std::string_view chunk)
{
    chunk = trim(chunk);
    // The last colon separates the message, so "-1001234:56" gives channel "-1001234" and message
    // "56". A further colon would stay in the channel part and fail the digit check.
    const auto colon = chunk.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view channel = chunk.substr(0, colon);
    const std::string_view message = chunk.substr(colon + 1);
    // The sign is set aside for the digit checks only; the returned channel keeps it.
    const std::string_view digits = !channel.empty() && channel.front() == '-' ? channel.substr(1) : channel;
    if (!all_digits(digits) || is_zero(digits) || !all_digits(message) || is_zero(message))
        return std::nullopt;
    // Both ids stay text, exactly as written, because the lookups compare them as text.
    return SourcePair{std::string(channel), std::string(message)};
}

// Keeps the order of first appearance. Two spellings of one channel count as different pairs here,
// as no channel variants are applied.
void add_once(std::vector<SourcePair>& pairs, SourcePair pair)
{
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
        pairs.push_back(std::move(pair));
}

/// qvmulti's lenient pairs: bad chunks skipped, repeats once.
std::vector<SourcePair> lenient_pairs(std::string_view body)
{
    // Ids are trimmed and must not be empty, but they are not required to be numeric. For example
    // "-1001:5, x, -1001:5" yields the single pair "-1001" and "5".
    std::vector<SourcePair> out;
    for (auto chunk : split(body, ',')) {
        chunk = trim(chunk);
        const auto colon = chunk.rfind(':');
        if (chunk.empty() || colon == std::string_view::npos)
            continue;
        SourcePair p{std::string(trim(chunk.substr(0, colon))), std::string(trim(chunk.substr(colon + 1)))};
        if (p.channel_id.empty() || p.message_id.empty())
            continue;
        add_once(out, std::move(p));
    }
    return out;
}

/// The library id before the first colon of a native body and what follows it.
std::optional<std::pair<std::int64_t, std::string_view>> library_head(std::string_view body)
{
    // The first colon ends the library id, whereas pairs split at their last one: "7:-1001:5"
    // gives library 7 and the rest "-1001:5".
    const auto colon = body.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto id = digits_value(trim(body.substr(0, colon)));
    if (!id || *id <= 0)
        return std::nullopt;
    return std::make_pair(*id, body.substr(colon + 1));
}

/// qvitem, qvref or the library form of qvmulti; none when the body does not parse.
std::optional<MediaRequest> parse_native(std::string_view ref)
{
    // An empty result does not reject the text for good: parse_media_request goes on to try the
    // legacy token reading.
    MediaRequest out;
    out.reference = std::string(ref);
    if (const auto body = body_after(ref, "qvitem")) {
        const auto id = digits_value(trim(*body));
        if (!id || *id <= 0)
            return std::nullopt;
        out.form = MediaRequestForm::qvitem;
        out.item_id = *id;
        return out;
    }
    if (const auto body = body_after(ref, "qvref")) {
        const auto head = library_head(*body);
        if (!head)
            return std::nullopt;
        // In "qvref:7:-1001234:56" the library is already taken off, so the last colon splits
        // "-1001234" from "56".
        const auto last = head->second.rfind(':');
        if (last == std::string_view::npos)
            return std::nullopt;
        SourcePair pair{std::string(trim(head->second.substr(0, last))),
                        std::string(trim(head->second.substr(last + 1)))};
        if (pair.channel_id.empty() || pair.message_id.empty())
            return std::nullopt;
        out.form = MediaRequestForm::qvref;
        out.library_id = head->first;
        // Exactly one pair is stored for this form, and resolve_media_item_request relies on that
        // when it takes the front element.
        out.pairs.push_back(std::move(pair));
        return out;
    }
    if (const auto body = body_after(ref, "qvmulti")) {
        const auto head = library_head(*body);
        if (!head)
            return std::nullopt;
        out.pairs = lenient_pairs(head->second);
        // Bad chunks are tolerated only while at least one usable pair remains; resolve_multipart
        // needs a non-empty list.
        if (out.pairs.empty())
            return std::nullopt;
        out.form = MediaRequestForm::qvmulti;
        out.library_id = head->first;
        return out;
    }
    return std::nullopt;
}

// Returns -1 for a character that is no hex digit, which lets percent_decoded tell it from a real
// zero.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is copied through unchanged, so "50%" survives. A '+' is
// not turned into a space.
std::string percent_decoded(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound covers both digits, since i + 2 is the index of the second one.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own increment steps over the '%'.
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string_view cut_at(std::string_view s, char c)
{
    const auto at = s.find(c);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

/// The path of a link ("scheme://host/path?query#frag") or of a bare path.
std::string_view link_path(std::string_view s)
{
    if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
        // Searching starts past the three characters of "://", so the slash found is the one that
        // ends the host. A link without such a slash has an empty path.
        const auto slash = s.find('/', scheme + 3);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    return cut_at(cut_at(s, '?'), '#');
}

std::string placeholders_for(std::size_t n)
{
    return sqlite::placeholders(n);
}

// What is needed to choose among matching items: the library for the bot filter, the timestamp and
// id for the ranking.
struct Candidate
{
    std::int64_t id = 0;
    std::string updated_at;
    std::int64_t library_id = 0;
};

// Timestamps are compared as text, which follows time only while they share one sortable format.
// Equal timestamps fall back to the larger id, so the choice is stable.
bool newer(const Candidate& a, const Candidate& b)
{
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id > b.id;
}

/// Items of enabled libraries holding the message in any channel form, as their own file or as a part;
/// both queries name their index so that a lookup never scans.
std::map<std::int64_t, Candidate> items_holding(sqlite::Database& db, const SourcePair& pair)
{
    std::map<std::int64_t, Candidate> out;
    const auto variants = channel_variants(pair.channel_id);
    std::vector<std::string> forms;
    // The virtual channel is dropped because its message ids name groups and not real messages.
    for (const auto& v : variants)
        if (v != kVirtualChannel)
            forms.push_back(v);
    if (forms.empty())
        return out;
    const std::string in = "(" + placeholders_for(forms.size()) + ")";
    // SQLite refuses to prepare a statement whose INDEXED BY index does not exist, so renaming or
    // dropping either index makes these queries fail instead of slowing down. An enabled flag of
    // NULL counts as enabled.
    const std::string queries[] = {
        "SELECT i.id, COALESCE(i.updated_at, ''), i.library_id FROM media_items i INDEXED BY "
        "idx_media_items_file_ref JOIN media_libraries l ON l.id = i.library_id WHERE i.file_channel_id IN " +
            in + " AND i.file_message_id = ? AND COALESCE(l.enabled, 1) = 1",
        "SELECT i.id, COALESCE(i.updated_at, ''), i.library_id FROM media_item_parts p INDEXED BY "
        "idx_media_item_parts_ref JOIN media_items i ON i.id = p.item_id JOIN media_libraries l ON l.id = "
        "i.library_id WHERE p.channel_id IN " +
            in + " AND p.message_id = ? AND COALESCE(l.enabled, 1) = 1"};
    for (const auto& sql : queries) {
        auto q_use = qv::storage::sqlite::kept_statement(db, sql);
        auto& q = *q_use;
        // Channel forms take the first placeholders and the message id the one after them; both
        // queries keep this order, so one binding loop serves both.
        int at = 1;
        for (const auto& f : forms)
            q.bind(at++, f);
        q.bind(at, pair.message_id);
        while (q.executeStep()) {
            const std::int64_t id = q.getColumn(0).getInt64();
            // Keyed by item id, so an item found through its own file and again through a part is
            // kept once.
            if (id > 0)
                out[id] = Candidate{id, q.getColumn(1).getString(), q.getColumn(2).getInt64()};
        }
    }
    return out;
}

/// The libraries a bot serves (enabled ones: responsible or enabled link).
std::set<std::int64_t> eligible_libraries(sqlite::Database& db, const std::string& bot_key)
{
    // The numbered parameter ?1 appears twice in the text but is bound once.
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT id FROM media_libraries WHERE COALESCE(enabled, 1) = 1 AND (responsible_bot_key "
        "= ?1 OR id IN (SELECT library_id FROM media_library_bot_links WHERE bot_key = ?1 AND "
        "COALESCE(enabled, 1) = 1))");
    auto& q = *q_use;
    q.bind(1, bot_key);
    std::set<std::int64_t> out;
    while (q.executeStep())
        out.insert(q.getColumn(0).getInt64());
    return out;
}

// Finds the item that holds all the given messages, by intersecting the items found for each pair,
// and returns the newest one left. A non-empty bot key limits the search to that bot's libraries;
// an empty key leaves it open to every enabled library.
std::optional<std::int64_t>
resolve_global(sqlite::Database& db, std::vector<SourcePair> pairs, const std::string& bot_key)
{
    pairs.erase(std::remove_if(pairs.begin(),
                               pairs.end(),
                               [](const SourcePair& p) {
                                   return trim(p.channel_id).empty() || trim(p.message_id).empty();
                               }),
                pairs.end());
    if (pairs.empty())
        return std::nullopt;
    // Unset means no bot filter. A set but empty value would mean that the bot serves nothing,
    // which ends the search below.
    std::optional<std::set<std::int64_t>> eligible;
    if (!bot_key.empty()) {
        eligible = eligible_libraries(db, bot_key);
        if (eligible->empty())
            return std::nullopt;
    }
    std::optional<std::map<std::int64_t, Candidate>> common;
    for (const auto& pair : pairs) {
        auto found = items_holding(db, pair);
        if (eligible)
            std::erase_if(found, [&](const auto& kv) { return eligible->count(kv.second.library_id) == 0; });
        // One message that nobody holds is enough to empty the intersection, so the remaining
        // pairs need no query.
        if (found.empty())
            return std::nullopt;
        // The first pair seeds the set and later pairs can only shrink it. If the first finds
        // items 3 and 5 and the second 5 and 9, only 5 remains.
        if (!common) {
            common = std::move(found);
            continue;
        }
        std::erase_if(*common, [&](const auto& kv) { return found.count(kv.first) == 0; });
        if (common->empty())
            return std::nullopt;
    }
    std::optional<Candidate> best;
    for (const auto& [id, c] : *common) {
        if (!best || newer(c, *best))
            best = c;
    }
    return best ? std::optional<std::int64_t>(best->id) : std::nullopt;
}

// Looks for one message inside one library. An item whose own file matches wins over an item that
// has it as a part, even if the latter was updated later.
std::optional<std::int64_t>
resolve_single(sqlite::Database& db, std::int64_t library_id, const SourcePair& want)
{
    // Channels are not filtered in SQL, because the match has to allow for their different
    // spellings. Rows come newest first, so the first match is the answer and the walk can stop.
    SQLite::Statement items(
        db,
        "SELECT id, COALESCE(file_channel_id, ''), file_message_id FROM media_items WHERE "
        "library_id = ? AND COALESCE(file_message_id, '') <> '' AND COALESCE(file_channel_id, "
        "'') <> 'qvmulti' ORDER BY updated_at DESC, id DESC");
    items.bind(1, library_id);
    while (items.executeStep())
        if (telegram_ref_matches({items.getColumn(1).getString(), items.getColumn(2).getString()}, want))
            return items.getColumn(0).getInt64();
    // Reached only when no single file matched; it repeats the walk over the parts, again with the
    // newest item first.
    SQLite::Statement parts(
        db,
        "SELECT i.id, COALESCE(p.channel_id, ''), p.message_id FROM media_item_parts p JOIN "
        "media_items i ON i.id = p.item_id WHERE i.library_id = ? AND COALESCE(p.message_id, "
        "'') <> '' ORDER BY i.updated_at DESC, i.id DESC, p.part_index ASC");
    parts.bind(1, library_id);
    while (parts.executeStep())
        if (telegram_ref_matches({parts.getColumn(1).getString(), parts.getColumn(2).getString()}, want))
            return parts.getColumn(0).getInt64();
    return std::nullopt;
}

// Finds an item of the library whose parts cover every wanted pair. Extra parts are allowed, but
// an item with exactly as many parts as wanted pairs is preferred.
std::optional<std::int64_t>
resolve_multipart(sqlite::Database& db, std::int64_t library_id, const std::vector<SourcePair>& wanted)
{
    // The subquery counts all parts of an item, including those without a usable reference that
    // the outer WHERE drops. An item with such parts is therefore not taken for an exact fit.
    SQLite::Statement q(
        db,
        "SELECT i.id, p.channel_id, p.message_id, (SELECT COUNT(*) FROM media_item_parts c WHERE "
        "c.item_id = i.id) FROM media_item_parts p JOIN media_items i ON i.id = p.item_id WHERE "
        "i.library_id = ? AND COALESCE(p.channel_id, '') <> '' AND COALESCE(p.message_id, '') <> "
        "'' ORDER BY i.updated_at DESC, i.id DESC, p.part_index ASC");
    q.bind(1, library_id);

    // Progress of one item: its full part count, which wanted pairs have been met, and how many of
    // them.
    struct Seen
    {
        std::int64_t parts = 0;
        std::vector<bool> matched;
        std::size_t count = 0;
    };

    std::map<std::int64_t, Seen> seen;
    while (q.executeStep()) {
        const std::int64_t id = q.getColumn(0).getInt64();
        auto& s = seen[id];
        // The wanted list is not empty, so an empty vector marks the first row of this item.
        if (s.matched.empty())
            s.matched.assign(wanted.size(), false);
        s.parts = q.getColumn(3).getInt64();
        const SourcePair have{q.getColumn(1).getString(), q.getColumn(2).getString()};
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            // A pair already met is skipped, and the break below lets one part satisfy one pair at
            // most. Without both, a repeated part could raise the count without covering anything
            // new.
            if (s.matched[k] || !telegram_ref_matches(have, wanted[k]))
                continue;
            s.matched[k] = true;
            ++s.count;
            break;
        }
    }
    std::optional<std::int64_t> best;
    std::tuple<bool, std::size_t, std::int64_t> best_key{};
    for (const auto& [id, s] : seen) {
        if (s.count != wanted.size())
            continue;
        // Tuples compare left to right, and count is equal for all items that get here, so exact
        // size decides first and then the larger id. With two wanted pairs, item 4 with two parts
        // gives (true, 2, 4) and beats item 9 with three parts, (false, 2, 9).
        const auto key = std::make_tuple(s.parts == static_cast<std::int64_t>(wanted.size()), s.count, id);
        if (!best || key > best_key) {
            best = id;
            best_key = key;
        }
    }
    return best;
}

// Tries the token as a stored virtual id first, then as an encoded folder and file name. Neither
// query is tied to a library.
std::optional<std::int64_t> resolve_legacy(sqlite::Database& db, const std::string& token)
{
    // Callers may pass the token with or without its prefix; the column is compared with the
    // prefixed form, so it is added only where absent.
    const std::string virtual_id = token.rfind("qvmulti:", 0) == 0 ? token : "qvmulti:" + token;
    SQLite::Statement q(
        db,
        "SELECT id FROM media_items WHERE file_message_id = ? ORDER BY updated_at DESC, id DESC "
        "LIMIT 1");
    q.bind(1, virtual_id);
    if (q.executeStep())
        return q.getColumn(0).getInt64();
    std::string folder;
    std::string name;
    // A token that does not decode is not an error: both names stay empty and the request simply
    // finds nothing.
    if (auto decoded = decode_token(token); decoded.ok()) {
        folder = decoded->first;
        name = decoded->second;
    }
    if (folder.empty() && name.empty())
        return std::nullopt;
    // An empty folder switches its condition off, so the name alone decides. Only items with parts
    // qualify, as this path serves multipart groups.
    SQLite::Statement by_name(
        db,
        "SELECT i.id FROM media_items i WHERE COALESCE(i.file_name, '') = ?1 AND (?2 = '' OR "
        "i.folder_id = ?2) AND EXISTS (SELECT 1 FROM media_item_parts p WHERE p.item_id = "
        "i.id) ORDER BY i.updated_at DESC, i.id DESC LIMIT 1");
    by_name.bind(1, name);
    by_name.bind(2, folder);
    if (by_name.executeStep())
        return by_name.getColumn(0).getInt64();
    return std::nullopt;
}

// Expects a statement with its parameters already bound, and reads the first column of the first
// row.
std::optional<std::int64_t> single_id(SQLite::Statement& q)
{
    if (q.executeStep())
        return q.getColumn(0).getInt64();
    return std::nullopt;
}

} // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a name. A
// value outside the enumeration also ends as "none".
const char* media_request_form_name(MediaRequestForm form)
{
    switch (form) {
    case MediaRequestForm::item_id:
        return "item_id";
    case MediaRequestForm::qvitem:
        return "qvitem";
    case MediaRequestForm::qvref:
        return "qvref";
    case MediaRequestForm::qvmulti:
        return "qvmulti";
    case MediaRequestForm::qvsrc:
        return "qvsrc";
    case MediaRequestForm::qvsrcs:
        return "qvsrcs";
    case MediaRequestForm::legacy:
        return "legacy";
    case MediaRequestForm::none:
        break;
    }
    return "none";
}

// Removes one leading command and then one wrapper, in that order: "/start qvfile_qvsrc:-1001:5"
// becomes "qvsrc:-1001:5". The result is a copy, so it does not depend on the input's lifetime.
std::string strip_media_request_prefix(std::string_view text)
{
    std::string_view s = trim(text);
    for (const auto word : kCommandWords) {
        // Only the start of the word is compared, so a command with something attached, such as
        // "/start@name 12", also matches and is removed up to the first space.
        if (s.substr(0, word.size()) != word)
            continue;
        const auto gap = std::find_if(s.begin(), s.end(), is_space);
        // A command with nothing after it leaves an empty string, which parse_media_request
        // reports as the form none.
        s = gap == s.end() ? std::string_view() : trim(s.substr(static_cast<std::size_t>(gap - s.begin())));
        break;
    }
    for (const auto wrapper : kWrappers) {
        if (s.substr(0, wrapper.size()) == wrapper) {
            s = trim(s.substr(wrapper.size()));
            break;
        }
    }
    return std::string(s);
}

// Accepts the request as a whole or not at all: one malformed pair gives an empty list, so a group
// is not looked up from half of its messages. Only the first word is read, and text after it is
// ignored.
std::vector<SourcePair> parse_telegram_source_request(std::string_view text)
{
    // The views made below point into this string, so it must stay alive until the pairs have been
    // copied out.
    const std::string stripped = strip_media_request_prefix(text);
    const std::string_view word = first_word(stripped);
    if (word.empty())
        return {};
    bool single = false;
    auto body = body_after(word, "qvsrcs");
    if (!body) {
        body = body_after(word, "qvsrc");
        single = true;
    }
    if (!body)
        return {};
    const auto chunks = split(*body, ',');
    // The limit counts pieces before repeats are merged, so a repeated pair uses it up too.
    if (chunks.size() > kMaxSourcePairs)
        return {};
    std::vector<SourcePair> pairs;
    for (const auto chunk : chunks) {
        auto pair = strict_pair(chunk);
        if (!pair)
            return {};
        add_once(pairs, std::move(*pair));
    }
    // Checked after merging, so "qvsrc:-1001:5,-1001:5" passes as one pair while two different
    // pairs under the singular prefix are refused.
    if (single && pairs.size() != 1)
        return {};
    return pairs;
}

// Tries three readings in turn: a legacy prefix, a path whose second-to-last segment is "multi",
// and at last the text after the final "/multi/". Empty means that none applied.
std::string extract_multipart_token(std::string_view text)
{
    const std::string_view s = trim(text);
    for (const auto prefix : kLegacyPrefixes)
        if (s.substr(0, prefix.size()) == prefix)
            return std::string(trim(s.substr(prefix.size())));
    std::vector<std::string> segments;
    for (const auto seg : split(link_path(s), '/'))
        if (!seg.empty())
            segments.push_back(percent_decoded(seg));
    if (segments.size() >= 2 && segments[segments.size() - 2] == "multi")
        return std::string(trim(segments.back()));
    // Covers tokens that contain slashes themselves: "/multi/ab/cd" gives "ab/cd", here without
    // percent decoding. The 7 is the length of "/multi/".
    if (const auto at = s.rfind("/multi/"); at != std::string_view::npos)
        return std::string(trim(cut_at(cut_at(s.substr(at + 7), '?'), '#')));
    return {};
}

// Readings go from strict to loose: source pairs, bare number, native reference, legacy token. The
// order matters, because "qvmulti:7:-1001:5" would also pass as a legacy token and lose its
// library and pairs.
MediaRequest parse_media_request(std::string_view text)
{
    MediaRequest out;
    if (auto pairs = parse_telegram_source_request(text); !pairs.empty()) {
        const std::string stripped = strip_media_request_prefix(text);
        out.reference = std::string(first_word(stripped));
        // The form is derived from the word again, since the pairs alone do not tell which prefix
        // was used.
        out.form = body_after(out.reference, "qvsrcs") ? MediaRequestForm::qvsrcs : MediaRequestForm::qvsrc;
        out.pairs = std::move(pairs);
        return out;
    }
    const std::string ref = strip_media_request_prefix(text);
    // Set before classification, so the stripped text is available even when the form stays none.
    out.reference = ref;
    if (ref.empty())
        return out;
    // A number too large for 64 bits ends here with the form none; it is not passed on to the
    // other readings.
    if (all_digits(ref)) {
        if (const auto id = digits_value(ref)) {
            out.form = MediaRequestForm::item_id;
            out.item_id = *id;
        }
        return out;
    }
    if (auto native = parse_native(ref))
        return std::move(*native);
    // Also catches native prefixes whose body did not parse: "qvmulti:abc" has no library id, so
    // it becomes a legacy request with the token "abc".
    if (auto token = extract_multipart_token(ref); !token.empty()) {
        out.form = MediaRequestForm::legacy;
        out.token = std::move(token);
    }
    return out;
}

// Lists the spellings under which a channel may be stored, the trimmed input first and without
// repeats. A blank id gives an empty list, which makes lookups and matches fail instead of
// matching blank rows.
std::vector<std::string> channel_variants(std::string_view channel_id)
{
    const std::string id(trim(channel_id));
    if (id.empty())
        return {};
    std::vector<std::string> out{id};
    const auto add = [&](std::string v) {
        if (std::find(out.begin(), out.end(), v) == out.end())
            out.push_back(std::move(v));
    };
    // "-1001234567890" also gives "1234567890".
    if (id.size() > 4 && id.rfind("-100", 0) == 0 && all_digits(std::string_view(id).substr(4))) {
        add(id.substr(4));
    } else if (id.size() > 3 && id.rfind("100", 0) == 0 && all_digits(std::string_view(id).substr(3))) {
        // "1001234567890" has lost its minus sign, so both "-1001234567890" and the bare
        // "1234567890" are added.
        add("-" + id);
        add(id.substr(3));
    } else if (all_digits(id) && id.size() >= 10) {
        // Ten digits or more are taken for a bare channel id, so "1234567890" also gives
        // "-1001234567890". Shorter numbers keep their one spelling.
        add("-100" + id);
    }
    return out;
}

// Message ids must be equal as text after trimming, and the channels must share one spelling.
// "1234567890" and "-1001234567890" match this way; two blank channels do not, as neither has a
// variant.
bool telegram_ref_matches(const SourcePair& a, const SourcePair& b)
{
    const auto ma = trim(a.message_id);
    if (ma.empty() || ma != trim(b.message_id))
        return false;
    const auto va = channel_variants(a.channel_id);
    const auto vb = channel_variants(b.channel_id);
    return std::any_of(
        va.begin(), va.end(), [&](const auto& v) { return std::find(vb.begin(), vb.end(), v) != vb.end(); });
}

// An empty optional means that the text names no item. The bot key narrows only the qvsrc and
// qvsrcs forms; the others are resolved without regard to it.
Result<std::optional<std::int64_t>>
resolve_media_item_request(const MediaDb& media, std::string_view text, std::string_view bot_key)
{
    const MediaRequest request = parse_media_request(trim(text));
    switch (request.form) {
    case MediaRequestForm::none:
        return std::optional<std::int64_t>{};
    // The id is returned as given, without a look at the database, so the caller must still expect
    // that no such item exists.
    case MediaRequestForm::item_id:
    case MediaRequestForm::qvitem:
        return std::optional<std::int64_t>(request.item_id);
    default:
        break;
    }
    const std::string key(trim(bot_key));
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<std::int64_t> {
        switch (request.form) {
        case MediaRequestForm::qvsrc:
        case MediaRequestForm::qvsrcs:
            return resolve_global(db, request.pairs, key);
        case MediaRequestForm::qvref:
        case MediaRequestForm::qvmulti: {
            const auto found = request.form == MediaRequestForm::qvref
                                   ? resolve_single(db, request.library_id, request.pairs.front())
                                   : resolve_multipart(db, request.library_id, request.pairs);
            if (found)
                return found;
            // A native body that finds nothing still gets the legacy reading, as older clients expect.
            const std::string token = extract_multipart_token(request.reference);
            // For "qvmulti:7:-1001:5" the token is "7:-1001:5", and resolve_legacy puts the prefix
            // back to search for the whole string as a virtual id.
            return token.empty() ? std::nullopt : resolve_legacy(db, token);
        }
        case MediaRequestForm::legacy:
            return resolve_legacy(db, request.token);
        default:
            return std::nullopt;
        }
    });
}

// Reshapes the package into one JSON object with the keys in the order item, parts, bot. An item
// without a package gives an empty optional and no empty object.
Result<std::optional<nlohmann::ordered_json>> get_media_item_delivery_package(const MediaDb& media,
                                                                              std::int64_t item_id)
{
    QV_TRY(auto package, read_media_item_delivery_package(media, item_id));
    if (!package)
        return std::optional<nlohmann::ordered_json>{};
    nlohmann::ordered_json out;
    out["item"] = std::move(package->item);
    out["parts"] = std::move(package->parts);
    // The key is written even without a bot, with null as its value, so readers can rely on its
    // presence.
    out["bot"] = package->bot ? std::move(*package->bot) : nlohmann::ordered_json();
    return std::optional<nlohmann::ordered_json>(std::move(out));
}

// Returns the most recently updated item of the wanted kind, with the larger id first on equal
// timestamps. Both query texts take the library id as their single parameter, so the binding below
// fits either.
Result<std::optional<std::int64_t>>
first_deliverable_item_id(const MediaDb& media, std::int64_t library_id, bool multipart)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(
            db,
            multipart
                ? "SELECT i.id FROM media_items i WHERE i.library_id = ? AND EXISTS (SELECT 1 "
                  "FROM media_item_parts p WHERE p.item_id = i.id) ORDER BY i.updated_at "
                  "DESC, i.id DESC LIMIT 1"
                // A group's virtual id is no message of the item's own: only a single item can go alone.
                : "SELECT id FROM media_items WHERE library_id = ? AND "
                  "COALESCE(file_message_id, '') <> '' AND COALESCE(file_channel_id, '') <> 'qvmulti' "
                  "AND substr(file_message_id, 1, 7) <> 'qvmulti' AND substr(file_message_id, 1, 5) <> "
                  "'multi' "
                  "ORDER BY updated_at DESC, id DESC LIMIT 1");
        q.bind(1, library_id);
        return single_id(q);
    });
}

// Looks at enabled link rows alone. A bot that is merely the library's responsible one gets false
// here, although eligible_libraries counts it.
Result<bool>
bot_is_associated_with_library(const MediaDb& media, std::int64_t library_id, std::string_view bot_key)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // The cast lets a key stored as a number compare equal to the text that is bound.
        auto q_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT 1 FROM media_library_bot_links WHERE library_id = ? AND CAST(bot_key AS TEXT) "
            "= ? AND COALESCE(enabled, 1) = 1");
        auto& q = *q_use;
        q.bind(1, library_id);
        q.bind(2, std::string(bot_key));
        return q.executeStep();
    });
}

// Lists enabled libraries with an item file or a part in the channel, in ascending id order and
// each once. It gathers every spelling of the channel first, so a library is found whichever one
// its rows use.
Result<std::vector<std::int64_t>> library_ids_for_channel(const MediaDb& media, std::string_view channel_id)
{
    std::vector<std::string> forms;
    const std::string id(trim(channel_id));
    const auto add = [&](std::string v) {
        if (!v.empty() && v != kVirtualChannel && std::find(forms.begin(), forms.end(), v) == forms.end())
            forms.push_back(std::move(v));
    };
    add(id);
    for (auto& v : channel_id_variants(id))
        add(std::move(v));
    add(bare_channel_id(id));
    // A blank or virtual channel is answered here, before the database is needed.
    if (forms.empty() || id == kVirtualChannel)
        return std::vector<std::int64_t>{};
    return on_media_db(media, [&](sqlite::Database& db) {
        const std::string in = "(" + placeholders_for(forms.size()) + ")";
        SQLite::Statement q(
            db,
            "SELECT l.id FROM media_libraries l WHERE COALESCE(l.enabled, 1) = 1 AND (l.id IN "
            "(SELECT i.library_id FROM media_items i INDEXED BY idx_media_items_file_channel_library "
            "WHERE i.file_channel_id IN " +
                in +
                ") OR l.id IN (SELECT i.library_id FROM media_item_parts p INDEXED BY "
                "idx_media_item_parts_ref JOIN media_items i ON i.id = p.item_id WHERE p.channel_id "
                "IN " +
                in + ")) ORDER BY l.id");
        // The same IN list stands in the text twice, so the forms are bound twice: three forms
        // fill parameters 1 to 3 and again 4 to 6.
        int at = 1;
        for (int round = 0; round < 2; ++round)
            for (const auto& f : forms)
                q.bind(at++, f);
        std::vector<std::int64_t> out;
        while (q.executeStep())
            out.push_back(q.getColumn(0).getInt64());
        return out;
    });
}

namespace {

// Adds one counted row to the channel's record, creating it on first sight. Records are keyed by
// the trimmed id as written, so two spellings of one channel stay separate entries.
void merge_channel(std::map<std::string, StreamingChannel>& by_channel,
                   std::vector<std::string>& order,
                   const std::string& raw_channel,
                   const std::string& title,
                   const std::string& library_ref,
                   std::int64_t count)
{
    const std::string channel(trim(raw_channel));
    auto [it, created] = by_channel.try_emplace(channel);
    auto& rec = it->second;
    if (created) {
        rec.channel_id = channel;
        rec.title = title;
        rec.library_ref = library_ref;
        // Pushed only on creation, so the list holds each channel once, in order of first
        // appearance.
        order.push_back(channel);
    } else {
        // A title equal to the id is just a placeholder, and a later row with a library name may
        // replace it.
        if (rec.title.empty() || rec.title == rec.channel_id)
            rec.title = title;
        // The name is joined on unless its text already occurs in the list. An empty name is found
        // at once and so adds nothing.
        if (rec.library_ref.find(library_ref) == std::string::npos)
            rec.library_ref += (rec.library_ref.empty() ? "" : ", ") + library_ref;
    }
    rec.item_count += count;
}

} // namespace

// Merges the channels of the media libraries with those of the file index, largest first. A
// failing media query fails the whole call, while a failing index is only logged.
Result<std::vector<StreamingChannel>>
list_streaming_channel_refs(const MediaDb& media, const std::filesystem::path& index_db, int limit)
{
    std::map<std::string, StreamingChannel> by_channel;
    std::vector<std::string> order;
    QV_TRY_VOID(on_media_db(media, [&](sqlite::Database& db) {
        // UNION ALL is needed because the counts are summed afterwards: a plain UNION would
        // collapse a file row and a part row with equal channel, name and count, turning 3 + 3
        // into 3. Grouping by library name gives one row per library, which merge_channel
        // combines.
        SQLite::Statement q(
            db,
            "SELECT i.file_channel_id, COALESCE(l.name, ''), COUNT(*) FROM media_items i LEFT JOIN "
            "media_libraries l ON l.id = i.library_id WHERE TRIM(COALESCE(i.file_channel_id, '')) "
            "NOT IN ('', 'qvmulti') GROUP BY i.file_channel_id, l.name UNION ALL SELECT p.channel_id, "
            "COALESCE(l.name, ''), COUNT(*) FROM media_item_parts p JOIN media_items i ON i.id = "
            "p.item_id LEFT JOIN media_libraries l ON l.id = i.library_id WHERE "
            "TRIM(COALESCE(p.channel_id, '')) NOT IN ('', 'qvmulti') GROUP BY p.channel_id, l.name");
        while (q.executeStep()) {
            const std::string name = q.getColumn(1).getString();
            const std::string channel = q.getColumn(0).getString();
            merge_channel(by_channel,
                          order,
                          channel,
                          name.empty() ? std::string(trim(channel)) : name,
                          name,
                          q.getColumn(2).getInt64());
        }
    }));
    // The index's own files (channel ids decrypted): a failure here only loses the File Manager's channels.
    if (auto counts = index::count_active_files_by_channel(index_db, index::IdentifierKeys::current());
        counts.ok()) {
        // Runs after the library rows and passes the channel id as the title, so a title already
        // taken from a library is kept.
        for (const auto& c : *counts)
            merge_channel(
                by_channel, order, c.channel_id, std::string(trim(c.channel_id)), "File Manager", c.files);
    } else {
        log::get("media_db")->debug("Lettura canali legacy files fallita: {}", counts.error().message);
    }
    std::vector<StreamingChannel> out;
    out.reserve(order.size());
    // Moving out of the map is sound because no channel occurs twice in the list.
    for (const auto& channel : order)
        out.push_back(std::move(by_channel[channel]));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.item_count != b.item_count ? a.item_count > b.item_count : a.title < b.title;
    });
    // Zero selects the default of 1000 and a negative limit becomes 1. The cut comes after
    // sorting, so the channels with the fewest items are the ones dropped.
    const std::size_t cap = limit == 0 ? 1000 : (limit < 0 ? 1 : static_cast<std::size_t>(limit));
    if (out.size() > cap)
        out.resize(cap);
    return out;
}

} // namespace qv::storage::media
