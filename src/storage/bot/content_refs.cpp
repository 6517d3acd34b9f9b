/*
 * Keeps two kinds of lasting handle in the bot database: text tokens for content descriptors, and
 * integer aliases for lists of (channel, message) source pairs. Descriptors are normalised to a
 * target key, compared with the stored payload and written when changed or not seen recently;
 * resolving a token rebuilds the descriptor from payload and columns. A source list is validated
 * first, then encoded arithmetically when it is one small pair, or stored under the hash of its
 * JSON text. Pruning depends on the refresh interval used when remembering, so the two must be
 * changed together.
 */
#include "storage/bot/content_refs.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/crypto/digest.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "storage/bot/detail/content_refs_on.h"
#include "storage/bot/detail/store_call.h"

namespace qv::storage::bot {

namespace {

using detail::store_call;

// Counted after duplicates are dropped; a longer list is refused as a whole, not cut.
constexpr std::size_t kMaxSourceRefs = 128;

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// All zeros give "0", which normalize_app_source_refs then refuses as an id.
std::string without_leading_zeros(std::string_view digits)
{
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> words)
{
    return std::find(words.begin(), words.end(), value) != words.end();
}

std::string now_seconds()
{
    return pyforms::iso_seconds(std::chrono::system_clock::now());
}

// Same text form as now_seconds, because the results are compared as strings with stored
// last_seen_at values, both here and in SQL.
std::string days_ago(int days)
{
    return pyforms::iso_seconds(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
}

// What remember_content_refs_on knows of a key's row: read in batches first, then replaced after
// each write so that later entries of the same list see it.
struct StoredRef
{
    std::string token;
    std::string payload;
    std::string last_seen;
};

// The title column is never left empty: title, then file name, then a fixed word.
std::string row_title(const Descriptor& d)
{
    std::string title = descriptor_text(d, "title");
    if (title.empty())
        title = descriptor_text(d, "file_name");
    return title.empty() ? std::string("Contenuto") : title;
}

std::optional<std::string> token_of_key(sqlite::Database& db, const std::string& key)
{
    SQLite::Statement query(db, "SELECT ref_token FROM bot_content_refs WHERE target_key = ?");
    query.bind(1, key);
    if (query.executeStep())
        return sqlite::column_text(query.getColumn(0));
    return std::nullopt;
}

// The conflict is on target_key, and neither ref_token nor created_at is in the update list. A row
// that already exists therefore keeps its first token and creation time whatever is bound here,
// and tokens already handed out go on resolving. SQLite accepts this clause only with a unique
// index on target_key.
void write_ref(sqlite::Database& db,
               const std::string& token,
               const std::string& key,
               const Descriptor& d,
               const std::string& payload,
               const std::string& now)
{
    SQLite::Statement upsert(
        db,
        "INSERT INTO bot_content_refs (ref_token, target_key, target_type, folder_id, parent_folder_id, "
        "message_id, channel_id, title, file_name, payload_json, created_at, last_seen_at) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(target_key) DO UPDATE SET target_type = "
        "excluded.target_type, "
        "folder_id = excluded.folder_id, parent_folder_id = excluded.parent_folder_id, message_id = "
        "excluded.message_id, channel_id = excluded.channel_id, title = excluded.title, file_name = "
        "excluded.file_name, payload_json = excluded.payload_json, last_seen_at = excluded.last_seen_at");
    std::string type = descriptor_text(d, "content_type");
    upsert.bind(1, token);
    upsert.bind(2, key);
    // The column falls back to "file", the same default normalize_descriptor_identity uses.
    upsert.bind(3, type.empty() ? std::string("file") : type);
    upsert.bind(4, descriptor_text(d, "folder_id"));
    upsert.bind(5, descriptor_text(d, "parent_folder_id"));
    upsert.bind(6, descriptor_text(d, "message_id"));
    upsert.bind(7, descriptor_text(d, "channel_id"));
    upsert.bind(8, row_title(d));
    upsert.bind(9, descriptor_text(d, "file_name"));
    upsert.bind(10, payload);
    upsert.bind(11, now);
    upsert.bind(12, now);
    upsert.exec();
}

/// One entry of a source list as (channel, message) texts; none when it is no dictionary or pair.
std::optional<SourceRef> source_entry(const nlohmann::json& entry)
{
    // Integers become their decimal text, so -1001234 and "-1001234" are treated alike afterwards.
    // Other types give the empty text, which the digit check in normalize_app_source_refs refuses.
    auto text = [](const nlohmann::json& v) -> std::string {
        if (v.is_string())
            return text::trimmed_unicode(v.get<std::string>());
        if (v.is_number_integer())
            return v.dump();
        return {};
    };
    if (entry.is_object()) {
        // The longer key wins by being present, even if its value is null; the short one is not
        // tried then.
        const auto channel =
            entry.contains("channel_id") ? entry["channel_id"] : entry.value("channel", nlohmann::json());
        const auto message =
            entry.contains("message_id") ? entry["message_id"] : entry.value("message", nlohmann::json());
        return SourceRef{text(channel), text(message)};
    }
    if (entry.is_array() && entry.size() == 2)
        return SourceRef{text(entry[0]), text(entry[1])};
    return std::nullopt;
}

// Hashes key, NUL and nonce, reads the first eight bytes as a big-endian number and folds it into
// the multipart range, from APP_SOURCE_MULTIPART_BASE up to but excluding base plus span. The same
// key and nonce give the same candidate, and another nonce gives a fresh one after a collision.
std::int64_t stored_alias_candidate(const std::string& target_key, int nonce)
{
    std::string material = target_key;
    material += '\0';
    material += std::to_string(nonce);
    const std::string digest = crypto::sha256(material);
    std::uint64_t value = 0;
    // The cast to unsigned char matters: a negative char would be sign-extended and overwrite the
    // bytes already shifted in.
    for (int i = 0; i < 8; ++i)
        value = (value << 8U) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    return APP_SOURCE_MULTIPART_BASE + static_cast<std::int64_t>(value % APP_SOURCE_MULTIPART_SPAN);
}

// Returns the stored list along with the alias, so that callers can check the text itself and not
// rely on the hash alone.
std::optional<std::pair<std::int64_t, std::string>> alias_of_key(sqlite::Database& db, const std::string& key)
{
    SQLite::Statement query(db,
                            "SELECT alias_id, refs_json FROM bot_app_source_aliases WHERE target_key = ?");
    query.bind(1, key);
    if (query.executeStep())
        return std::pair{query.getColumn(0).getInt64(), sqlite::column_text(query.getColumn(1))};
    return std::nullopt;
}

} // namespace

// Gives ids one text form whether the JSON holds them as string or integer: 42 and " 42 " both
// read as "42". A missing key, null, boolean, fraction or nested value reads as empty, so callers
// need a single emptiness test.
std::string descriptor_text(const Descriptor& descriptor, std::string_view key)
{
    if (!descriptor.is_object())
        return {};
    const auto it = descriptor.find(std::string(key));
    if (it == descriptor.end())
        return {};
    if (it->is_string())
        return text::trimmed_unicode(it->get<std::string>());
    if (it->is_number_integer())
        return it->dump();
    return {};
}

std::string canonical_library_category(std::string_view category_raw, std::string_view type_raw)
{
    const std::string category = text::casefold(text::trim_unicode(category_raw));
    const std::string type = text::casefold(text::trim_unicode(type_raw));
    // The series test comes first and either argument can satisfy it: type "episode" with category
    // "film" is "series", and so is type "movie" with category "tv".
    if (one_of(type, {"season", "series", "episode"}) ||
        one_of(category, {"tv", "show", "serie", "shows", "series"}))
        return "series";
    if (type == "movie" || one_of(category, {"film", "films", "movie", "cinema", "movies"}))
        return "movies";
    return "other";
}

// Works on a copy and leaves channel_id as given; the canonical channel goes into target_key
// alone. A non-object input is treated as an empty descriptor, which ends up with an empty key.
Descriptor normalize_descriptor_identity(const Descriptor& descriptor)
{
    Descriptor out = descriptor.is_object() ? descriptor : Descriptor::object();
    std::string type = text::casefold(descriptor_text(out, "content_type"));
    if (type.empty())
        type = "file";
    out["content_type"] = type;
    out["category"] = canonical_library_category(descriptor_text(out, "category"), type);
    // A message id decides first, so a file inside a folder is keyed by its message. The folder id
    // becomes the key just for the folder-like types; otherwise the key the descriptor already had
    // is canonicalised. Channel "-1000123" with message "45" gives "file:123:45".
    const std::string message = descriptor_text(out, "message_id");
    const std::string folder = descriptor_text(out, "folder_id");
    if (!message.empty())
        out["target_key"] =
            "file:" + canonical_channel_id(descriptor_text(out, "channel_id")) + ":" + message;
    else if (!folder.empty() && one_of(type, {"movie", "folder", "season", "series"}))
        out["target_key"] = "folder:" + folder;
    else
        out["target_key"] = canonical_target_key(descriptor_text(out, "target_key"));
    return out;
}

// The token is dropped so that a descriptor coming back with its token yields the same text as the
// one first stored; otherwise each round trip would look like a change and cause a write. A
// descriptor that cannot be serialised is stored as an empty object.
std::string descriptor_json(const Descriptor& descriptor)
{
    try {
        Descriptor copy = descriptor.is_object() ? descriptor : Descriptor::object();
        copy.erase("ref_token");
        return pyforms::compact_sorted_raw(copy);
    } catch (const std::exception&) {
        return "{}";
    }
}

// Season 1, episode 5 gives "S01E05"; season 2 without an episode gives "Stagione 02"; an episode
// with neither number falls back to the file name. The descriptor must be a JSON object, since
// value() throws on other types.
std::string descriptor_subtitle(const Descriptor& d)
{
    auto two = [](std::int64_t n) {
        std::string s = std::to_string(n);
        return s.size() < 2 ? "0" + s : s;
    };
    const std::string type = text::casefold(descriptor_text(d, "content_type"));
    const std::int64_t season = pyforms::safe_int(d.value("season_number", nlohmann::ordered_json()), 0);
    const std::int64_t episode = pyforms::safe_int(d.value("episode_number", nlohmann::ordered_json()), 0);
    if (type == "episode" && (season != 0 || episode != 0))
        return episode != 0 ? "S" + two(season) + "E" + two(episode) : "Stagione " + two(season);
    if (type == "season")
        return "Stagione " + two(season);
    return descriptor_text(d, "file_name");
}

// Runs in three steps: normalise everything, read the known rows in batches, then write what
// differs. The answer has the input's order and length, and an entry without a target key comes
// back normalised but without a new token.
std::vector<Descriptor> detail::remember_content_refs_on(sqlite::Database& db,
                                                         const std::vector<Descriptor>& descriptors)
{
    // These three vectors run in parallel: index i is the same descriptor in each, so every branch
    // below has to push to all of them.
    std::vector<Descriptor> normal;
    std::vector<std::string> keys;
    std::vector<std::string> payloads;
    for (const auto& d : descriptors) {
        normal.push_back(normalize_descriptor_identity(d));
        keys.push_back(descriptor_text(normal.back(), "target_key"));
        // An unkeyed descriptor is stored nowhere; one without a token is written as it is, sparing the
        // copy that drops the token (the token keeps its place in the answer).
        if (keys.back().empty()) {
            payloads.emplace_back();
        } else if (normal.back().contains("ref_token")) {
            payloads.push_back(descriptor_json(normal.back()));
        } else {
            try {
                payloads.push_back(pyforms::compact_sorted_raw(normal.back()));
            } catch (const std::exception&) {
                payloads.emplace_back("{}");
            }
        }
    }
    if (normal.empty())
        return normal;
    const std::string now = now_seconds();
    // Rows seen since this moment with an unchanged payload are left alone, which spares a write
    // each time the same page is shown.
    const std::string refresh_limit = days_ago(kContentRefRefreshDays);
    std::map<std::string, StoredRef> stored;
    // A key that appears several times in the list is looked up once, and the empty key is left
    // out of the query.
    const std::set<std::string> distinct(keys.begin(), keys.end());
    std::vector<std::string> sorted;
    for (const auto& key : distinct)
        if (!key.empty())
            sorted.push_back(key);
    for (const auto& batch : chunks(sorted)) {
        // A view remembers a page of the same size each time: kept for the operations' connection.
        auto query = sqlite::kept_statement(db,
                                            "SELECT target_key, ref_token, payload_json, last_seen_at FROM "
                                            "bot_content_refs WHERE target_key IN (" +
                                                sqlite::placeholders(batch.size()) + ")");
        // SQLite parameters are numbered from 1.
        for (std::size_t i = 0; i < batch.size(); ++i)
            query->bind(static_cast<int>(i + 1), batch[i]);
        while (query->executeStep())
            stored[sqlite::column_text(query->getColumn(0))] = {sqlite::column_text(query->getColumn(1)),
                                                                sqlite::column_text(query->getColumn(2)),
                                                                sqlite::column_text(query->getColumn(3))};
    }
    // Current means stored, with identical payload text, and seen recently enough. It reads the
    // map at the time of the call, so its answer for a key can change during the write loop.
    auto current = [&](std::size_t i) {
        const auto it = stored.find(keys[i]);
        return it != stored.end() && it->second.payload == payloads[i] &&
               it->second.last_seen >= refresh_limit;
    };
    // Decided before any write, so a list that is wholly current takes no write lock.
    bool write = false;
    for (std::size_t i = 0; i < normal.size(); ++i)
        write = write || (!keys[i].empty() && !current(i));
    std::optional<detail::ImmediateTransaction> transaction;
    if (write)
        transaction.emplace(db);
    for (std::size_t i = 0; i < normal.size(); ++i) {
        if (keys[i].empty())
            continue;
        // Also catches a repeated key: once its first entry is written, an equal second one finds
        // the map updated and takes the token without another write. If the second has a different
        // payload it rewrites the row, and the last entry's data stays.
        if (current(i)) {
            normal[i]["ref_token"] = stored[keys[i]].token;
            continue;
        }
        // Read again inside the write lock: another process may have stored this key meanwhile.
        std::string token = token_of_key(db, keys[i]).value_or(std::string());
        // Allocation checks that the token is free and the write follows, both under the same
        // write lock, so another process cannot claim the token in between.
        if (token.empty())
            token = allocate_content_ref_token(db, keys[i]);
        write_ref(db, token, keys[i], normal[i], payloads[i], now);
        stored[keys[i]] = {token, payloads[i], now};
        normal[i]["ref_token"] = token;
    }
    // Reached when every write has succeeded; an exception in the loop leaves before the commit.
    if (transaction)
        transaction->commit();
    return normal;
}

Result<std::vector<Descriptor>> remember_content_refs(const std::vector<Descriptor>& descriptors)
{
    if (descriptors.empty())
        return std::vector<Descriptor>{};
    return store_call("the content references", [&](sqlite::Database& db) {
        return detail::remember_content_refs_on(db, descriptors);
    });
}

// A descriptor without a usable target key is a success too, returned without a new token, so
// callers should test for ref_token.
Result<Descriptor> remember_content_ref(const Descriptor& descriptor)
{
    auto out = remember_content_refs({descriptor});
    if (!out.ok())
        return out.error();
    return out.value().empty() ? Descriptor::object() : out.value().front();
}

// The payload is the main source and the columns fill its gaps. Normalising at the end recomputes
// category and target key from the merged fields, so a row stored under older values still answers
// in the current form. A blank or unknown token gives an empty object, not an error.
Descriptor detail::resolve_content_ref_on(sqlite::Database& db, const std::string& raw_token)
{
    const std::string token = text::trimmed_unicode(raw_token);
    if (token.empty())
        return Descriptor::object();
    auto use =
        sqlite::kept_statement(db,
                               "SELECT target_key, folder_id, parent_folder_id, message_id, channel_id, "
                               "title, file_name, target_type, payload_json FROM bot_content_refs WHERE "
                               "ref_token = ?");
    auto& query = *use;
    query.bind(1, token);
    if (!query.executeStep())
        return Descriptor::object();
    // Parsing without exceptions yields a discarded value for broken text; that is no object, so
    // the columns alone then describe the target.
    Descriptor out = Descriptor::parse(sqlite::column_text(query.getColumn(8)), nullptr, false);
    if (!out.is_object())
        out = Descriptor::object();
    // The order must match the first seven columns of the query, because the loop uses one index
    // for both.
    static constexpr const char* kColumns[] = {
        "target_key", "folder_id", "parent_folder_id", "message_id", "channel_id", "title", "file_name"};
    for (int i = 0; i < 7; ++i) {
        const auto it = out.find(kColumns[i]);
        // Absent, null and the empty string count as missing; a number in the payload is kept,
        // even zero.
        const bool missing =
            it == out.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
        if (missing)
            out[kColumns[i]] = sqlite::column_text(query.getColumn(i));
    }
    if (descriptor_text(out, "content_type").empty()) {
        const std::string type = sqlite::column_text(query.getColumn(7));
        out["content_type"] = type.empty() ? std::string("file") : type;
    }
    out["ref_token"] = token;
    return normalize_descriptor_identity(out);
}

Result<Descriptor> resolve_content_ref(const std::string& token)
{
    if (text::trim_unicode(token).empty())
        return Descriptor::object();
    return store_call("a content reference",
                      [&](sqlite::Database& db) { return detail::resolve_content_ref_on(db, token); });
}

// Opens its own read-only connection instead of using store_call, and waits about a quarter of a
// second for a lock, so that a busy database gives an error quickly. The answer is built from
// columns alone: the payload is not parsed, and there is no target key or category. The channel id
// is the stored text, trimmed but not made canonical.
Result<Descriptor> resolve_content_ref_for_delivery(const std::string& raw_token)
{
    const std::string token = text::trimmed_unicode(raw_token);
    if (token.empty())
        return Descriptor::object();
    try {
        sqlite::OpenOptions options;
        // A database that does not exist is reported as an error and not created.
        options.create = false;
        options.read_only = true;
        options.lock_wait_seconds = 0.25;
        options.file_mode = std::nullopt;
        auto opened = sqlite::open(std::filesystem::absolute(get_db_path()), options);
        if (!opened.ok())
            return opened.error();
        auto& db = *opened.value();
        db.exec("PRAGMA query_only = ON");
        // In milliseconds, the same limit as lock_wait_seconds above.
        db.exec("PRAGMA busy_timeout = 250");
        SQLite::Statement query(db,
                                "SELECT target_type, message_id, channel_id, title, file_name FROM "
                                "bot_content_refs WHERE ref_token = ?");
        query.bind(1, token);
        if (!query.executeStep())
            return Descriptor::object();
        Descriptor out = Descriptor::object();
        std::string type = text::trimmed_unicode(sqlite::column_text(query.getColumn(0)));
        out["ref_token"] = token;
        out["content_type"] = type.empty() ? std::string("file") : type;
        out["message_id"] = text::trimmed_unicode(sqlite::column_text(query.getColumn(1)));
        out["channel_id"] = text::trimmed_unicode(sqlite::column_text(query.getColumn(2)));
        out["title"] = text::trimmed_unicode(sqlite::column_text(query.getColumn(3)));
        out["file_name"] = text::trimmed_unicode(sqlite::column_text(query.getColumn(4)));
        return out;
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

// All or nothing: one malformed entry empties the result, so a list is not taken for a shorter
// one. Order is kept and a repeated pair stays at its first place. For example [["-1000012", "7"],
// [12, 7]] becomes the single pair ("12", "7").
std::vector<SourceRef> normalize_app_source_refs(const nlohmann::json& refs)
{
    if (!refs.is_array())
        return {};
    std::vector<SourceRef> out;
    std::set<SourceRef> seen;
    for (const auto& entry : refs) {
        auto pair = source_entry(entry);
        if (!pair)
            return {};
        // References into the pair, so the changes below reach the value that is checked for
        // duplicates and stored.
        auto& [channel, message] = *pair;
        if ((channel.starts_with("-100") && all_digits(std::string_view(channel).substr(4))))
            channel = channel.substr(4);
        else if (channel.starts_with("+") && all_digits(std::string_view(channel).substr(1)))
            channel = channel.substr(1);
        // Also refuses empty texts and the negative numbers left over when no prefix was removed.
        if (!all_digits(channel) || !all_digits(message))
            return {};
        channel = without_leading_zeros(channel);
        message = without_leading_zeros(message);
        // Zero is no valid id here, and resolve_app_source_alias likewise treats a zero part as no
        // pair.
        if (channel == "0" || message == "0")
            return {};
        if (seen.insert(*pair).second)
            out.push_back(*pair);
    }
    if (out.empty() || out.size() > kMaxSourceRefs)
        return {};
    return out;
}

// This text is both stored and hashed into the alias key, so changing its form would make existing
// rows unfindable by key. Order counts: the same pairs in another order are another list.
std::string app_source_refs_json(const std::vector<SourceRef>& refs)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [channel, message] : refs)
        list.push_back({channel, message});
    return pyforms::compact_ascii(list);
}

namespace {

/// The alias a list needs without the database: one small pair; 0 when it needs a stored one.
std::int64_t direct_app_source_alias(const std::vector<SourceRef>& refs)
{
    // The length limits keep both std::stoll calls within 64 bits.
    if (refs.size() == 1 && refs[0].second.size() <= 9 && refs[0].first.size() <= 18) {
        const std::int64_t channel = std::stoll(refs[0].first);
        const std::int64_t message = std::stoll(refs[0].second);
        const std::int64_t room =
            (APP_SOURCE_MULTIPART_BASE - APP_SOURCE_DIRECT_BASE) / APP_SOURCE_PART_SCALE;
        // The message must stay below the scale or it would spill into the channel part. Bounding
        // the channel by the available room also keeps the multiplication from overflowing.
        if (message < APP_SOURCE_PART_SCALE && channel <= room) {
            // Channel 12 with message 7 gives the base plus 12 times the scale plus 7;
            // resolve_app_source_alias divides by the scale to get 12 back, with 7 as the
            // remainder.
            const std::int64_t alias = APP_SOURCE_DIRECT_BASE + channel * APP_SOURCE_PART_SCALE + message;
            // With the channel at the limit, adding the message can still reach the multipart
            // range, which belongs to stored aliases.
            if (alias < APP_SOURCE_MULTIPART_BASE)
                return alias;
        }
    }
    return 0;
}

/// The stored alias of `refs` (not empty), found or allocated; inside the caller's write transaction.
std::int64_t
stored_app_source_alias(sqlite::Database& db, const std::vector<SourceRef>& refs, const std::string& now)
{
    const std::string text = app_source_refs_json(refs);
    const std::string key = crypto::to_hex(crypto::sha256(text));
    const auto found = alias_of_key(db, key);
    // Both the key and the text must agree before the stored alias is reused.
    if (found && found->second == text)
        return found->first;
    SQLite::Statement owner(db, "SELECT target_key FROM bot_app_source_aliases WHERE alias_id = ?");
    std::int64_t alias = 0;
    // Nonce 0 is tried first; a candidate held by another key moves on to the next. Because
    // candidates depend on the key alone, the result depends on the list and on which aliases are
    // already taken.
    for (int nonce = 0; nonce < 1024 && alias == 0; ++nonce) {
        const std::int64_t candidate = stored_alias_candidate(key, nonce);
        owner.reset();
        owner.bind(1, candidate);
        if (!owner.executeStep() || sqlite::column_text(owner.getColumn(0)) == key)
            alias = candidate;
    }
    owner.reset();
    // Zero means that every attempt met another key's alias. Throwing here leaves before the
    // caller's commit.
    if (alias == 0)
        throw std::runtime_error("Impossibile allocare alias sorgente App");
    if (found) {
        SQLite::Statement update(db,
                                 "UPDATE bot_app_source_aliases SET refs_json = ?, updated_at = ? WHERE "
                                 "target_key = ?");
        update.bind(1, text);
        update.bind(2, now);
        update.bind(3, key);
        update.exec();
        return found->first;
    }
    SQLite::Statement insert(db,
                             "INSERT INTO bot_app_source_aliases (alias_id, target_key, refs_json, "
                             "created_at, updated_at) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, alias);
    insert.bind(2, key);
    insert.bind(3, text);
    insert.bind(4, now);
    insert.bind(5, now);
    insert.exec();
    return alias;
}

} // namespace

// Zero is the answer for an invalid or empty list, not an error. A single small pair is answered
// by arithmetic without opening the database.
Result<std::int64_t> remember_app_source_alias(const nlohmann::json& raw)
{
    const auto refs = normalize_app_source_refs(raw);
    if (refs.empty())
        return std::int64_t{0};
    if (const auto direct = direct_app_source_alias(refs); direct > 0)
        return direct;
    return store_call("an app source alias", [&](sqlite::Database& db) -> std::int64_t {
        const std::string text = app_source_refs_json(refs);
        // A list already known is answered by this read without taking the write lock.
        // stored_app_source_alias looks again inside the transaction, since another process may
        // have added the row in between.
        if (auto found = alias_of_key(db, crypto::to_hex(crypto::sha256(text)));
            found && found->second == text)
            return found->first;
        detail::ImmediateTransaction transaction(db);
        const auto alias = stored_app_source_alias(db, refs, now_seconds());
        transaction.commit();
        return alias;
    });
}

// Answers by position: an invalid list, a small pair and a longer list give zero, a direct alias
// and a stored alias, in that order.
Result<std::vector<std::int64_t>> remember_app_source_aliases(const std::vector<nlohmann::json>& lists)
{
    std::vector<std::int64_t> aliases(lists.size(), 0);
    // Holds the original index with each list that needs the database, so that the result goes
    // back to its own place after the others were skipped.
    std::vector<std::pair<std::size_t, std::vector<SourceRef>>> stored;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        auto refs = normalize_app_source_refs(lists[i]);
        if (refs.empty())
            continue;
        aliases[i] = direct_app_source_alias(refs);
        if (aliases[i] == 0)
            stored.emplace_back(i, std::move(refs));
    }
    if (stored.empty())
        return aliases;
    // One transaction for the whole list: a folder of thousands of parts is one commit, not thousands.
    QV_TRY_VOID(store_call("app source aliases", [&](sqlite::Database& db) {
        detail::ImmediateTransaction transaction(db);
        const std::string now = now_seconds();
        for (const auto& [at, refs] : stored)
            aliases[at] = stored_app_source_alias(db, refs, now);
        transaction.commit();
    }));
    return aliases;
}

// Reverses both encodings, choosing by range: below the multipart base the pair is computed,
// within the multipart span it is read from the table. Anything else, an unknown alias included,
// gives an empty list and not an error.
Result<std::vector<SourceRef>> resolve_app_source_alias(const nlohmann::json& value)
{
    if (!value.is_number_integer())
        return std::vector<SourceRef>{};
    // An unsigned value above INT64_MAX would turn negative in the signed conversion below, so it
    // is refused first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::vector<SourceRef>{};
    const std::int64_t alias = value.get<std::int64_t>();
    if (alias >= APP_SOURCE_DIRECT_BASE && alias < APP_SOURCE_MULTIPART_BASE) {
        const std::int64_t rest = alias - APP_SOURCE_DIRECT_BASE;
        const std::int64_t channel = rest / APP_SOURCE_PART_SCALE;
        const std::int64_t message = rest % APP_SOURCE_PART_SCALE;
        // A zero part cannot come from direct_app_source_alias, because normalised pairs hold no
        // zero.
        if (channel > 0 && message > 0)
            return std::vector<SourceRef>{{std::to_string(channel), std::to_string(message)}};
        return std::vector<SourceRef>{};
    }
    // The lower bound is tested first, so the subtraction yields an offset from zero upward to
    // compare with the span.
    if (alias < APP_SOURCE_MULTIPART_BASE || alias - APP_SOURCE_MULTIPART_BASE >= APP_SOURCE_MULTIPART_SPAN)
        return std::vector<SourceRef>{};
    return store_call("an app source alias", [&](sqlite::Database& db) -> std::vector<SourceRef> {
        SQLite::Statement query(db, "SELECT refs_json FROM bot_app_source_aliases WHERE alias_id = ?");
        query.bind(1, alias);
        if (!query.executeStep())
            return {};
        // Stored text passes through the same checks as fresh input; broken JSON or one bad entry
        // gives an empty list.
        const auto parsed = nlohmann::json::parse(sqlite::column_text(query.getColumn(0)), nullptr, false);
        return parsed.is_discarded() ? std::vector<SourceRef>{} : normalize_app_source_refs(parsed);
    });
}

Result<int> prune_content_refs(int days)
{
    // Zero or less means the default. A smaller positive value is raised to the refresh interval:
    // remember_content_refs_on leaves last_seen_at untouched for that long, so a shorter limit
    // could delete references still in use.
    days = days <= 0 ? kContentRefPruneDefaultDays : std::max(days, kContentRefRefreshDays);
    const std::string limit = days_ago(days);
    return store_call("the content reference pruning", [&](sqlite::Database& db) -> int {
        // Tokens used by favourites or the watch history are kept whatever their age. The null
        // filters are needed: in SQL, NOT IN against a set containing a null is not true for any
        // value, so a single null row would stop the pruning altogether.
        SQLite::Statement remove(db,
                                 "DELETE FROM bot_content_refs WHERE last_seen_at < ? AND ref_token NOT IN "
                                 "(SELECT ref_token FROM bot_favorites WHERE ref_token IS NOT NULL) AND "
                                 "ref_token NOT IN (SELECT ref_token FROM bot_watch_history WHERE ref_token "
                                 "IS NOT NULL)");
        remove.bind(1, limit);
        // The result is the number of rows deleted.
        return remove.exec();
    });
}

} // namespace qv::storage::bot
