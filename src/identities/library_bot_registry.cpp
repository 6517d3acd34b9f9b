/*
 * Keeps what is known about bots and channels in step across the central access registry, the
 * media database's bots and library links, and the older stream_bot_channel_cache table. Reads ask
 * the registry first and turn to the older cache when it has no answer; a listing may also import
 * that cache into the registry. A save of detection rows writes the registry before the cache and
 * the links, so a failure there leaves both as they were. Channels are matched through
 * variants_of, because one channel can be stored in several forms. MediaLibraryCatalog runs the
 * blocking calls as jobs on a runner.
 */
#include "identities/library_bot_registry.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/bot_tokens.h"
#include "identities/index_media_catalog.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/index_db.h"
#include "storage/media/media_call.h"
#include "storage/media/media_requests.h"
#include "storage/media/stream_bot_channel_cache.h"

namespace qv::identities {

namespace {

using nlohmann::json;
namespace media = storage::media;
namespace sqlite = storage::sqlite;

auto logger()
{
    return log::get("library_bot_registry");
}

// The number of libraries named in a channel's library_refs text; further ones become " ...".
constexpr std::size_t kShownLibraries = 3;
constexpr const char* kLegacyImportSource = "stream_legacy_cache";
// Errors of a check that proves nothing about the bot.
constexpr const char* kTransientWords[] = {
    "flood", "wait", "timeout", "temporary", "connection", "server closed"};

// Gives one text form whatever the JSON type, so the number -100123 and the text " -100123 "
// compare equal. Missing, null and other types, such as booleans or objects, give an empty text,
// which callers take as no value.
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return std::string(text::trim_ascii(it->get<std::string>()));
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return {};
}

// A missing key is false here, unlike in row_active, where a missing "active" means active.
bool flag_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && qv::json::switch_value(*it);
}

bool row_any_access(const json& row)
{
    for (const char* key : {"can_read", "can_send", "can_edit", "can_delete", "is_admin", "is_member"})
        if (flag_of(row, key))
            return true;
    return false;
}

// Rows without the mark count as active, so a row has to say that it is inactive to be left out of
// the decoration maps.
bool row_active(const json& row)
{
    const auto it = row.find("active");
    return it == row.end() || it->is_null() || flag_of(row, "active");
}

// The first name that is not empty wins, from the user name down to the token id. The last resort
// is the first eight characters of the key, and an empty key gives an empty label.
std::string best_label(const json& row)
{
    for (const char* key : {"bot_username", "bot_label", "display_name", "label", "token_id"}) {
        std::string value = text_of(row, key);
        if (!value.empty())
            return value;
    }
    return text_of(row, "bot_key").substr(0, 8);
}

/// The variants a stored channel text stands for, without the virtual channel.
std::vector<std::string> variants_of(const std::string& channel)
{
    const std::string trimmed(text::trim_ascii(channel));
    // No variants means that callers match no channel, so an empty id or the virtual channel
    // cannot select rows by accident.
    if (trimmed.empty() || trimmed == kVirtualMultipartChannel)
        return {};
    return storage::channel_id_variants(trimmed);
}

/// The wanted keys: every variant of the listed channels; none when every channel is wanted.
std::optional<std::set<std::string>> wanted_keys(const std::optional<std::vector<std::string>>& ids)
{
    // None and an empty set differ: none lets keys_for accept every key, while an empty list of
    // channels gives an empty set that accepts no key.
    if (!ids)
        return std::nullopt;
    std::set<std::string> out;
    for (const auto& id : *ids)
        for (auto& v : variants_of(id))
            out.insert(std::move(v));
    return out;
}

/// The stored keys of `channel` that the caller wants.
std::vector<std::string> keys_for(const std::string& channel,
                                  const std::optional<std::set<std::string>>& wanted)
{
    // One channel can give several keys, one for each wanted form. The maps built from them can
    // then be looked up by whichever form the caller holds.
    std::vector<std::string> out;
    for (auto& v : variants_of(channel))
        if (!wanted || wanted->count(v) != 0)
            out.push_back(std::move(v));
    return out;
}

// One pair of library and channel, so a library that stores files in two channels appears twice
// with the same id.
struct LibraryUse
{
    std::int64_t id = 0;
    std::string name;
    std::string type;
    std::string updated_at;
    std::string responsible;
    std::string channel;
};

/// Every enabled library with each channel its items or parts are stored in.
std::vector<LibraryUse> library_uses(sqlite::Database& db)
{
    // UNION drops duplicates: a library with fifty items in channel A and parts in A and B gives
    // two rows. The last test also drops parts without a channel, since NULL <> '' is not true.
    // The reading loop relies on the column order of this SELECT.
    SQLite::Statement q(db,
                        "SELECT l.id, l.name, l.type, COALESCE(l.updated_at, ''), "
                        "COALESCE(l.responsible_bot_key, ''), u.ch FROM media_libraries l JOIN ("
                        "SELECT library_id, TRIM(file_channel_id) AS ch FROM media_items "
                        "WHERE file_channel_id IS NOT NULL UNION SELECT i.library_id, TRIM(p.channel_id) "
                        "FROM media_item_parts p JOIN media_items i ON i.id = p.item_id) u "
                        "ON u.library_id = l.id WHERE l.enabled = 1 AND u.ch <> ''");
    std::vector<LibraryUse> out;
    while (q.executeStep())
        out.push_back({q.getColumn(0).getInt64(),
                       q.getColumn(1).getString(),
                       q.getColumn(2).getString(),
                       q.getColumn(3).getString(),
                       q.getColumn(4).getString(),
                       q.getColumn(5).getString()});
    return out;
}

/// The libraries (ids) that use any form of `channel`.
std::vector<std::int64_t> libraries_of_channel(sqlite::Database& db, const std::string& channel)
{
    const auto forms = variants_of(channel);
    std::set<std::string> wanted(forms.begin(), forms.end());
    std::vector<std::int64_t> out;
    // The search in out keeps a library from being listed twice when its items use two forms of
    // the same channel. Callers update and count once per id, so a duplicate would inflate their
    // totals.
    for (const auto& use : library_uses(db))
        if (wanted.count(use.channel) != 0 && std::find(out.begin(), out.end(), use.id) == out.end())
            out.push_back(use.id);
    return out;
}

std::map<std::string, std::string> bot_labels(sqlite::Database& db)
{
    SQLite::Statement q(db,
                        "SELECT bot_key, COALESCE(username, ''), COALESCE(label, ''), COALESCE(token_id, '') "
                        "FROM media_library_bots");
    std::map<std::string, std::string> out;
    while (q.executeStep()) {
        // The label is the first text that is not empty among user name, label and token id, then
        // the first eight characters of the key.
        const std::string key = q.getColumn(0).getString();
        std::string label = q.getColumn(1).getString();
        if (label.empty())
            label = q.getColumn(2).getString();
        if (label.empty())
            label = q.getColumn(3).getString();
        if (label.empty())
            label = key.substr(0, 8);
        out[key] = label;
    }
    return out;
}

// Gives a cache row the shape of a registry row, so both sources go through the same helpers. The
// signature fills bot_sig and token_sig, the error fills detail and last_error, and active is true
// when at least one of the six access flags is set.
json legacy_row_json(const media::StreamBotChannelCacheRow& r)
{
    return json{
        {"channel_id", r.channel_id},
        {"bot_sig", r.bot_sig},
        {"token_sig", r.bot_sig},
        {"bot_key", r.bot_key},
        {"bot_label", r.bot_label},
        {"can_read", r.can_read},
        {"can_send", r.can_send},
        {"can_edit", r.can_edit},
        {"can_delete", r.can_delete},
        {"is_admin", r.is_admin},
        {"is_member", r.is_member},
        {"detail", r.last_error},
        {"last_error", r.last_error},
        {"source", r.source.empty() ? std::string(kLegacyImportSource) : r.source},
        {"active", r.can_read || r.can_send || r.can_edit || r.can_delete || r.is_admin || r.is_member}};
}

// The text is lowered first, so "FLOOD_WAIT_30" matches "flood".
bool transient(const std::string& error)
{
    const std::string lowered = text::to_lower_ascii(error);
    return std::any_of(std::begin(kTransientWords), std::end(kTransientWords), [&](const char* word) {
        return lowered.find(word) != std::string::npos;
    });
}

// Has three answers. With no flag set, a transient error gives none (unknown) and other errors, or
// no error text, give false. With a flag set, admin, send, edit and delete follow their own flag,
// while "read" and other words give true, since some access is proven. A plain member therefore
// gets true for "read" and false for "send".
std::optional<bool> legacy_answer(const media::StreamBotChannelCacheRow& r, const std::string& permission)
{
    const bool any = r.can_read || r.can_send || r.can_edit || r.can_delete || r.is_admin || r.is_member;
    if (!any)
        return transient(r.last_error) ? std::nullopt : std::optional<bool>(false);
    const std::string p = text::to_lower_ascii(permission);
    if (p == "admin")
        return r.is_admin;
    if (p == "send")
        return r.can_send;
    if (p == "edit")
        return r.can_edit;
    if (p == "delete")
        return r.can_delete;
    return true;
}

} // namespace

// Failing to read the token records is logged and gives an empty list, so callers see it as no bot
// being configured.
std::vector<ConfiguredLibraryBot> configured_library_bots()
{
    std::vector<ConfiguredLibraryBot> out;
    std::vector<BotTokenRecord> records;
    try {
        records = token_records(true, true);
    } catch (const std::exception& e) {
        logger()->debug("Impossibile leggere i token configurati: {}", e.what());
        return out;
    }
    for (const auto& r : records) {
        if (r.token.empty())
            continue;
        ConfiguredLibraryBot bot;
        // Stored identity values win; missing ones are derived from the token, so a record holding
        // just a token still gets a key, an id and a hint.
        bot.bot_key = r.bot_key.empty() ? bot_key(r.token) : r.bot_key;
        bot.token_id = r.token_id.empty() ? token_id(r.token) : r.token_id;
        bot.token_hint = r.token_hint.empty() ? token_hint(r.token) : r.token_hint;
        bot.username = r.username;
        bot.label = r.display_name.empty() ? bot.token_hint : r.display_name;
        // Records with the same key collapse into the first one, as the key identifies the bot
        // everywhere else in this class.
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.bot_key == bot.bot_key; }))
            out.push_back(std::move(bot));
    }
    return out;
}

LibraryBotRegistry::LibraryBotRegistry(storage::bot_access::BotAccessDb access,
                                       storage::media::MediaDb media,
                                       std::function<std::vector<ConfiguredLibraryBot>()> configured)
    : m_access(std::move(access))
    , m_media(std::move(media))
    , m_configured(std::move(configured))
{}

std::vector<ConfiguredLibraryBot> LibraryBotRegistry::configured() const
{
    // A supplier given to the constructor replaces the token records; an empty function means the
    // configured tokens.
    return m_configured ? m_configured() : configured_library_bots();
}

// Brings the bot's row in the media database up to date from the configuration. None means that no
// configured bot has this key, and then nothing is written. The list is read afresh on each call,
// so callers with many rows should call this once per key.
Result<std::optional<ConfiguredLibraryBot>>
LibraryBotRegistry::upsert_configured(const std::string& key) const
{
    const auto bots = configured();
    const auto it = std::find_if(bots.begin(), bots.end(), [&](const auto& b) { return b.bot_key == key; });
    if (it == bots.end())
        return std::optional<ConfiguredLibraryBot>();
    const ConfiguredLibraryBot bot = *it;
    const std::string stamp = media::now_iso();
    // On an existing row, an empty label or user name keeps the stored one: NULLIF turns the empty
    // user name into NULL and COALESCE falls back to the old value. The update leaves enabled,
    // last_status and created_at alone, so a bot disabled in the table stays disabled.
    QV_TRY_VOID(media::immediate_write(m_media, "upsert_library_bot", [&](sqlite::Database& db) {
        SQLite::Statement up(
            db,
            "INSERT INTO media_library_bots (bot_key, token_id, token_hint, label, username, configured, "
            "enabled, last_status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''), 1, 1, "
            "'configured', ?6, ?6) ON CONFLICT (bot_key) DO UPDATE SET token_id = excluded.token_id, "
            "token_hint = excluded.token_hint, label = COALESCE(NULLIF(excluded.label, ''), label), "
            "username = COALESCE(excluded.username, username), configured = 1, updated_at = "
            "excluded.updated_at");
        up.bind(1, bot.bot_key);
        up.bind(2, bot.token_id);
        up.bind(3, bot.token_hint);
        up.bind(4, bot.label);
        up.bind(5, bot.username);
        up.bind(6, stamp);
        up.exec();
    }));
    return std::optional<ConfiguredLibraryBot>(bot);
}

// Tells whether the bot may do this in the channel as far as the stores know, with none for
// unknown. The registry's answer comes first; the older cache is asked when the registry fails or
// has no answer. An empty permission means "read".
std::optional<bool> LibraryBotRegistry::bot_channel_cache_allows(const std::string& channel_id,
                                                                 const std::string& bot_key,
                                                                 const std::string& bot_sig,
                                                                 const std::string& permission) const
{
    const BotRef ref{bot_key, bot_sig};
    const std::string p = permission.empty() ? std::string("read") : text::to_lower_ascii(permission);
    const auto central = bot_channel_allows(m_access, channel_id, ref, p);
    if (central.ok() && central->has_value()) {
        const auto row = get_channel_access(m_access, channel_id, ref);
        const std::string source = row.ok() && row->has_value() ? text_of(**row, "source") : std::string();
        // rfind at position 0 is a starts-with test. A registry row that came from streaming
        // answers for "read" alone; for "send" or the others the result is unknown, and the older
        // cache is not asked either. When the row cannot be fetched, the source is empty and the
        // registry's answer stands.
        if (source.rfind(kStreamSourcePrefix, 0) != 0 || p == "read")
            return **central;
        return std::nullopt;
    }
    const auto legacy = media::list_stream_bot_channel_cache(m_media);
    if (!legacy.ok())
        return std::nullopt;
    const auto forms = variants_of(channel_id);
    for (const auto& r : *legacy) {
        if (std::find(forms.begin(), forms.end(), r.channel_id) == forms.end())
            continue;
        // An empty key or signature matches nothing, or else a row that lacks the same value would
        // answer for another bot. The first matching row decides.
        if ((!bot_key.empty() && r.bot_key == bot_key) || (!bot_sig.empty() && r.bot_sig == bot_sig))
            return legacy_answer(r, p);
    }
    return std::nullopt;
}

// Builds three maps keyed by stored channel form: a text naming the libraries that use the
// channel, the labels of the bots these libraries assign, and the access rows found for it. The
// first two need the media database and an error there ends the call. The third may stay empty,
// since a failed listing is logged and the other maps are still returned.
Result<json> LibraryBotRegistry::bot_channel_decoration_maps(
    const std::optional<std::vector<std::string>>& channel_ids) const
{
    const auto wanted = wanted_keys(channel_ids);
    json maps{{"library_refs", json::object()}, {"bot_refs", json::object()}, {"detected", json::object()}};

    // Libraries and the bots they assign.
    QV_TRY(auto uses, media::on_media_db(m_media, [](sqlite::Database& db) {
               std::vector<LibraryUse> all = library_uses(db);
               return std::make_pair(std::move(all), bot_labels(db));
           }));
    QV_TRY(auto links, media::on_media_db(m_media, [](sqlite::Database& db) {
               SQLite::Statement q(
                   db, "SELECT library_id, bot_key FROM media_library_bot_links WHERE enabled = 1");
               std::map<std::int64_t, std::vector<std::string>> out;
               while (q.executeStep())
                   out[q.getColumn(0).getInt64()].push_back(q.getColumn(1).getString());
               return out;
           }));
    auto& labels = uses.second;
    // Labels from the database win; the configuration fills in bots that have no row there yet.
    for (const auto& bot : configured())
        if (labels.count(bot.bot_key) == 0)
            labels[bot.bot_key] = !bot.username.empty() ? bot.username
                                  : !bot.label.empty()  ? bot.label
                                                        : bot.token_id;
    const auto label_of = [&](const std::string& key) {
        const auto it = labels.find(key);
        return it != labels.end() ? it->second : key.substr(0, 8);
    };
    // The pointers refer to elements of uses.first, which must not be changed or moved while this
    // map is in use.
    std::map<std::string, std::vector<const LibraryUse*>> libraries_by_key;
    for (const auto& use : uses.first)
        for (const auto& key : keys_for(use.channel, wanted)) {
            auto& list = libraries_by_key[key];
            // A library that stores files under two forms of one channel reaches the same key
            // twice, and is listed once.
            if (std::none_of(list.begin(), list.end(), [&](const LibraryUse* u) { return u->id == use.id; }))
                list.push_back(&use);
        }
    for (auto& [key, list] : libraries_by_key) {
        // The most recently updated library comes first, with the name deciding ties, so the three
        // that are shown are the newest.
        std::stable_sort(list.begin(), list.end(), [](const LibraryUse* a, const LibraryUse* b) {
            return a->updated_at != b->updated_at ? a->updated_at > b->updated_at : a->name < b->name;
        });
        std::string text;
        std::set<std::string> bots;
        // The loop covers every library though the text names three at most, because the bots of
        // the others belong in the set too. With five libraries the text shows three and " ...",
        // and the bots come from all five. Being a set of labels, it is sorted and shows two bots
        // with the same label once.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const LibraryUse& u = *list[i];
            if (i < kShownLibraries)
                text += (i == 0 ? "" : ", ") + std::to_string(u.id) + " - " + u.name + " (" + u.type + ")";
            if (!u.responsible.empty())
                bots.insert(label_of(u.responsible));
            if (const auto it = links.find(u.id); it != links.end())
                for (const auto& bot : it->second)
                    bots.insert(label_of(bot));
        }
        if (list.size() > kShownLibraries)
            text += " ...";
        maps["library_refs"][key] = text;
        if (!bots.empty())
            maps["bot_refs"][key] = json(std::vector<std::string>(bots.begin(), bots.end()));
    }

    // The access rows: the central registry, filled once from the older cache when it has nothing.
    std::vector<json> rows;
    if (auto listed = list_bot_channel_access(std::nullopt, false); listed.ok())
        rows = std::move(*listed);
    else
        logger()->debug("Mappa permessi bot/canale non costruita. {}", listed.error().message);
    for (json& row : rows) {
        if (!row_active(row) || !row_any_access(row))
            continue;
        row["bot_label"] = best_label(row);
        // The row is copied under each wanted form of its channel, with the display label already
        // set above.
        for (const auto& key : keys_for(text_of(row, "channel_id"), wanted)) {
            json& list = maps["detected"][key];
            // operator[] adds a null value for a new key, which becomes an array on first use.
            if (!list.is_array())
                list = json::array();
            list.push_back(row);
        }
    }
    return maps;
}

// Copies the older cache into the registry. False means the cache was empty or unreadable; true
// means there were rows to import, not that they were stored, because a failed save is just
// logged. The caller reads the registry again to find out.
bool LibraryBotRegistry::import_legacy_cache() const
{
    const auto legacy = media::list_stream_bot_channel_cache(m_media);
    if (!legacy.ok() || legacy->empty())
        return false;
    json batch = json::array();
    for (const auto& r : *legacy)
        batch.push_back(legacy_row_json(r));
    const auto imported = save_channel_access_rows(m_access, batch, SaveAccessOptions{kLegacyImportSource});
    if (!imported.ok())
        logger()->warn("Import cache bot/canali non riuscito: {}", imported.error().message);
    return true;
}

// Answers from the first source that has rows: the registry, the registry again after an import,
// then the older cache itself. A registry failure leads to the cache as well, so an error comes
// back just when the media database cannot be read either. The import is tried when the registry
// holds no row at all for the request.
Result<std::vector<json>>
LibraryBotRegistry::list_bot_channel_access(const std::optional<std::string>& channel_id,
                                            bool include_without_access) const
{
    try {
        auto listed = list_channel_access(m_access, channel_id, include_without_access);
        // Errors are thrown so that the one handler below deals with failed results and real
        // exceptions alike, and control goes on to the older cache.
        if (!listed.ok())
            throw std::runtime_error(listed.error().message);
        if (!listed->empty())
            return std::move(*listed);
        // The registry knows the channel when it holds rows once inactive ones count: nothing is active.
        auto known = list_channel_access(m_access, channel_id, true);
        if (!known.ok())
            throw std::runtime_error(known.error().message);
        // The empty answer is deliberate: going on to the older cache would bring back access that
        // the registry holds as inactive.
        if (!known->empty())
            return std::vector<json>{};
        if (import_legacy_cache()) {
            listed = list_channel_access(m_access, channel_id, include_without_access);
            if (listed.ok() && !listed->empty())
                return std::move(*listed);
        }
    } catch (const std::exception& e) {
        logger()->debug("Lettura bot_access.db fallita, uso stream_bot_channel_cache legacy. {}", e.what());
    }
    QV_TRY(const auto legacy, media::list_stream_bot_channel_cache(m_media, channel_id));
    QV_TRY(const auto names,
           media::on_media_db(m_media, [](sqlite::Database& db) { return bot_labels(db); }));
    std::vector<json> out;
    for (const auto& r : legacy) {
        json row = legacy_row_json(r);
        if (!include_without_access && !row_any_access(row))
            continue;
        std::string display = r.bot_label;
        // The name shown is the first that is not empty: the row's own label, the label in the
        // media database, the key, then the signature.
        if (const auto it = names.find(r.bot_key); it != names.end() && display.empty())
            display = it->second;
        for (const std::string* next : {&r.bot_key, &r.bot_sig})
            if (display.empty())
                display = *next;
        row["display_name"] = display;
        out.push_back(std::move(row));
    }
    // Orders by channel, then bots that can send, then bots that can read, then name without
    // regard to case. The flags are negated because false sorts before true: in one channel, a
    // sender named "zeta" comes before a reader named "alfa".
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
        const auto key = [](const json& r) {
            return std::make_tuple(text_of(r, "channel_id"),
                                   !flag_of(r, "can_send"),
                                   !flag_of(r, "can_read"),
                                   text::to_lower_ascii(text_of(r, "display_name")));
        };
        return key(a) < key(b);
    });
    return out;
}

Result<std::vector<std::int64_t>>
LibraryBotRegistry::library_ids_for_channel(const std::string& channel_id) const
{
    return media::library_ids_for_channel(m_media, channel_id);
}

// Clears the bot's access in both stores independently. If one fails, a warning is logged, its
// count is 0 and the other is still handled.
json LibraryBotRegistry::remove_bot_channel_access(const std::string& channel_id,
                                                   const std::string& bot_key,
                                                   const std::string& bot_sig) const
{
    int central_rows = 0;
    int legacy_rows = 0;
    if (const auto central = remove_channel_access(m_access, channel_id, BotRef{bot_key, bot_sig});
        central.ok())
        central_rows = *central;
    else
        logger()->warn(
            "Rimozione dal registro centrale fallita per {}: {}", channel_id, central.error().message);
    const auto forms = variants_of(channel_id);
    // Without channel forms the IN list would be empty, and without a key or signature no row
    // could match, so the write is skipped.
    if (!forms.empty() && (!bot_key.empty() || !bot_sig.empty())) {
        const auto legacy =
            media::immediate_write(m_media, "remove_bot_channel_access", [&](sqlite::Database& db) {
                std::string marks;
                for (std::size_t i = 0; i < forms.size(); ++i)
                    marks += i == 0 ? "?" : ", ?";
                // The row stays with its flags cleared and the removal text as its error, which
                // lets legacy_answer find it. The tests against '' keep an empty key or signature
                // from matching rows that lack one.
                SQLite::Statement q(
                    db,
                    "UPDATE stream_bot_channel_cache SET can_read = 0, can_send = 0, "
                    "can_edit = 0, can_delete = 0, is_admin = 0, is_member = 0, is_primary = 0, "
                    "last_error = ? WHERE channel_id IN (" +
                        marks + ") AND ((? <> '' AND bot_key = ?) OR (? <> '' AND bot_sig = ?))");
                // The binding order must follow the marks in the text: the error, one value per
                // channel form, then the key twice and the signature twice. Three forms make eight
                // values.
                int i = 1;
                q.bind(i++, std::string(access_words::kRemovedDetail));
                for (const auto& f : forms)
                    q.bind(i++, f);
                for (const auto* v : {&bot_key, &bot_key, &bot_sig, &bot_sig})
                    q.bind(i++, *v);
                legacy_rows = q.exec();
            });
        if (!legacy.ok()) {
            // The write can fail after exec has set the count, so it goes back to zero.
            legacy_rows = 0;
            logger()->warn(
                "Rimozione dalla cache media fallita per {}: {}", channel_id, legacy.error().message);
        }
    }
    return json{{"central_rows", central_rows},
                {"legacy_rows", legacy_rows},
                {"status", std::string(access_words::kRemoved)},
                {"detail", std::string(access_words::kRemovedDetail)}};
}

// Stores detection results in a fixed order: read the current primaries, refresh the bots, save
// the registry, then the older cache, the links and lastly the primaries. The primaries have to be
// read before the registry is written, and the links need the bots' rows. After the registry is
// saved, failures are logged and the result is still a summary.
Result<AccessMirrorSummary>
LibraryBotRegistry::save_bot_channel_access_rows(const json& rows, const SaveAccessOptions& options) const
{
    const std::vector<json> kept = normalize_access_rows(rows);
    AccessMirrorSummary summary;
    if (kept.empty())
        return summary;
    summary.rows = static_cast<int>(kept.size());
    summary.valid = static_cast<int>(
        std::count_if(kept.begin(), kept.end(), [](const json& row) { return flag_of(row, "ok"); }));

    // The primaries in force before the save: a detection row carries no primary mark of its own.
    std::map<std::string, std::string> primary_before;
    // Each channel of the batch gets an entry, with an empty key when it has no primary or the
    // registry cannot be read. The last loop of the method walks this map, so a channel without an
    // entry would get no primary.
    for (const auto& row : kept) {
        const std::string channel = text_of(row, "channel_id");
        if (primary_before.count(channel) != 0)
            continue;
        std::string key;
        if (const auto stored = list_channel_access(m_access, channel, false); stored.ok())
            for (const auto& s : *stored)
                if (flag_of(s, "is_primary")) {
                    key = text_of(s, "bot_key");
                    break;
                }
        primary_before[channel] = key;
    }

    std::set<std::string> upserted;
    for (const auto& row : kept) {
        const std::string key = text_of(row, "bot_key");
        // insert tells whether the key is new, so a bot found in ten channels is refreshed once.
        // The set also keeps keys that turn out not to be configured.
        if (!key.empty() && upserted.insert(key).second)
            if (const auto bot = upsert_configured(key); !bot.ok())
                logger()->warn("Bot libreria non aggiornato: {}", bot.error().message);
    }

    // An error here returns before the cache and the links are touched, so they do not run ahead
    // of the registry.
    QV_TRY(const auto counts, save_channel_access_rows(m_access, json(kept), options));
    summary.central_removed = counts.removed;
    summary.central_active = counts.active;

    // The older cache and the library links follow the same rows.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(m_access.clock().system_now().time_since_epoch())
            .count();
    const std::string source = options.source.empty() ? std::string(kSourceSettingsDetect) : options.source;
    for (const auto& row : kept) {
        // A row has three possible outcomes: some access is stored with its flags, a proven loss
        // is stored and later switches links off, and everything else is skipped.
        const bool access = row_any_access(row);
        const bool prunes = row_prunes_access(row);
        if (!access && !prunes)
            continue; // a passing failure leaves the older stores as they are
        media::StreamBotChannelCacheRow cache;
        cache.channel_id = text_of(row, "channel_id");
        cache.bot_sig = text_of(row, "bot_sig");
        cache.bot_label = text_of(row, "bot_label");
        cache.bot_key = text_of(row, "bot_key");
        // Members and admins count as readers even when can_read is false; the links below apply
        // the same rule.
        cache.can_read = flag_of(row, "can_read") || flag_of(row, "is_member") || flag_of(row, "is_admin");
        cache.can_send = flag_of(row, "can_send");
        cache.can_edit = flag_of(row, "can_edit");
        cache.can_delete = flag_of(row, "can_delete");
        cache.is_admin = flag_of(row, "is_admin");
        cache.is_member = flag_of(row, "is_member");
        cache.checked_at = now;
        // Found and lost access have separate lifetimes. With now at 1000, an ok_ttl_seconds of
        // 600 and a fail_ttl_seconds of 60, a row with access expires at 1600 and a lost one at
        // 1060.
        cache.expires_at = now + (access ? options.ok_ttl_seconds : options.fail_ttl_seconds);
        cache.last_error = text_of(row, "detail").substr(0, kMaxDetailChars);
        cache.source = source;
        if (const auto up = media::upsert_stream_bot_channel_cache(m_media, cache); !up.ok())
            logger()->warn("Cache media bot/canali non aggiornata: {}", up.error().message);
    }
    const std::string stamp = media::now_iso();
    const auto linked = media::immediate_write(m_media, "save_bot_channel_links", [&](sqlite::Database& db) {
        // The counts start from zero inside the body, so running it again would not add to an
        // earlier attempt.
        summary.links = 0;
        summary.removed = 0;
        for (const auto& row : kept) {
            const std::string key = text_of(row, "bot_key");
            if (key.empty() || upserted.count(key) == 0)
                continue;
            // The set can hold keys of bots that are not configured, so the bot's row itself is
            // looked up, and a link is not made for a bot the table lacks.
            SQLite::Statement known(db, "SELECT 1 FROM media_library_bots WHERE bot_key = ?");
            known.bind(1, key);
            if (!known.executeStep())
                continue;
            const bool access = row_any_access(row);
            const bool prunes = row_prunes_access(row);
            // The row's channel leads to each enabled library that stores files in it, so one
            // detection can update several links, and a channel no library uses updates none.
            for (const std::int64_t library : libraries_of_channel(db, text_of(row, "channel_id"))) {
                if (access) {
                    // A new link starts enabled. An existing one gets fresh permissions and
                    // status, with its old error cleared, while enabled and is_primary keep their
                    // values: a check does not switch a disabled link back on or change the
                    // primary.
                    SQLite::Statement up(
                        db,
                        "INSERT INTO media_library_bot_links (library_id, bot_key, enabled, channel_status, "
                        "channel_error, can_read, can_send, can_edit, can_delete, last_checked_at, "
                        "created_at, "
                        "updated_at) VALUES (?1, ?2, 1, ?3, NULL, ?4, ?5, ?6, ?7, ?8, ?8, ?8) ON CONFLICT "
                        "(library_id, bot_key) DO UPDATE SET channel_status = excluded.channel_status, "
                        "channel_error = NULL, can_read = excluded.can_read, can_send = excluded.can_send, "
                        "can_edit = excluded.can_edit, can_delete = excluded.can_delete, last_checked_at = "
                        "excluded.last_checked_at, updated_at = excluded.updated_at");
                    up.bind(1, library);
                    up.bind(2, key);
                    up.bind(3, text_of(row, "status").empty() ? std::string("ok") : text_of(row, "status"));
                    up.bind(4,
                            static_cast<int>(flag_of(row, "can_read") || flag_of(row, "is_member") ||
                                             flag_of(row, "is_admin")));
                    up.bind(5, static_cast<int>(flag_of(row, "can_send")));
                    up.bind(6, static_cast<int>(flag_of(row, "can_edit")));
                    up.bind(7, static_cast<int>(flag_of(row, "can_delete")));
                    up.bind(8, stamp);
                    summary.links += up.exec();
                } else if (prunes) {
                    // The test on enabled makes the count cover links that go off now: saving the
                    // same lost access twice adds to removed the first time and 0 the second.
                    SQLite::Statement off(
                        db,
                        "UPDATE media_library_bot_links SET enabled = 0, is_primary = 0, "
                        "channel_status = 'assente', can_read = 0, can_send = 0, can_edit = 0, "
                        "can_delete = 0, updated_at = ? WHERE library_id = ? AND bot_key = ? "
                        "AND enabled = 1");
                    off.bind(1, stamp);
                    off.bind(2, library);
                    off.bind(3, key);
                    summary.removed += off.exec();
                }
            }
        }
    });
    if (!linked.ok())
        logger()->warn("Link bot libreria non aggiornati: {}", linked.error().message);

    // One primary per channel: the one in force if it still qualifies, else a library's responsible bot
    // that does, else none.
    for (const auto& [channel, before] : primary_before) {
        // The candidates are tried in order until the registry accepts one. If A was primary and a
        // library names B as responsible, B is tried when A is refused. When reading the libraries
        // fails, the earlier primary is still tried.
        std::vector<std::string> candidates;
        if (!before.empty())
            candidates.push_back(before);
        const auto responsible = media::on_media_db(m_media, [&](sqlite::Database& db) {
            std::vector<std::string> keys;
            for (const auto& use : library_uses(db)) {
                const auto forms = variants_of(channel);
                if (!use.responsible.empty() &&
                    std::find(forms.begin(), forms.end(), use.channel) != forms.end())
                    keys.push_back(use.responsible);
            }
            return keys;
        });
        if (responsible.ok())
            candidates.insert(candidates.end(), responsible->begin(), responsible->end());
        bool set = false;
        for (const auto& key : candidates)
            if (const auto done = set_primary_for_channel(m_access, channel, key); done.ok()) {
                set = true;
                break;
            }
        // Counts channels that have a primary after the save, including those where the earlier
        // one was confirmed.
        if (set)
            ++summary.primaries;
    }
    return summary;
}

// Makes one bot the primary of a channel, in the registry first and then in the media database.
// The registry decides whether the bot qualifies, so a refusal leaves the links and the libraries'
// responsible bot unchanged. The bot's own row is refreshed before that and stays so even if the
// registry refuses.
Result<json> LibraryBotRegistry::set_primary_bot_for_channel(const std::string& channel_id,
                                                             const std::string& bot_key) const
{
    const std::string key(text::trim_ascii(bot_key));
    const std::string channel(text::trim_ascii(channel_id));
    if (key.empty())
        return Error(ErrorCode::invalid_argument, kPrimaryBotInvalid);
    if (channel.empty())
        return Error(ErrorCode::invalid_argument, kPrimaryChannelInvalid);
    QV_TRY(const auto bot, upsert_configured(key));
    // No value here means the key belongs to no configured bot, which is a different answer from a
    // failed write.
    if (!bot)
        return Error(ErrorCode::not_found, kPrimaryBotUnknown);
    const auto central = set_primary_for_channel(m_access, channel, key);
    if (!central.ok()) {
        // The registry's invalid_argument is taken as the bot not qualifying for this channel and
        // gets the text meant for the user. Other errors pass through unchanged.
        if (central.error().code == ErrorCode::invalid_argument)
            return Error(ErrorCode::invalid_argument, kPrimaryBotNotReady);
        return central.error();
    }
    const std::string stamp = media::now_iso();
    int libraries = 0;
    const auto forms = variants_of(channel);
    QV_TRY_VOID(media::immediate_write(m_media, "set_primary_bot_for_channel", [&](sqlite::Database& db) {
        // Reset inside the body for the same reason as the counts in the save above.
        libraries = 0;
        for (const std::int64_t library : libraries_of_channel(db, channel)) {
            // The links of the library's other bots are switched off, not deleted, so their rows
            // keep the status 'replaced'. This goes by library: a library that also uses other
            // channels loses its other bots for those too.
            SQLite::Statement others(db,
                                     "UPDATE media_library_bot_links SET enabled = 0, is_primary = 0, "
                                     "channel_status = 'replaced', updated_at = ? WHERE library_id = ? AND "
                                     "bot_key <> ?");
            others.bind(1, stamp);
            others.bind(2, library);
            others.bind(3, key);
            others.exec();
            // Unlike the link written by a detection save, this one also turns an existing link
            // back on and marks it primary. It records all four permissions as granted without
            // reading them from the registry row.
            SQLite::Statement link(
                db,
                "INSERT INTO media_library_bot_links (library_id, bot_key, priority, is_primary, enabled, "
                "channel_status, can_read, can_send, can_edit, can_delete, created_at, updated_at) VALUES "
                "(?1, ?2, 0, 1, 1, 'primary', 1, 1, 1, 1, ?3, ?3) ON CONFLICT (library_id, bot_key) DO "
                "UPDATE "
                "SET priority = 0, is_primary = 1, enabled = 1, channel_status = 'primary', can_read = 1, "
                "can_send = 1, can_edit = 1, can_delete = 1, updated_at = excluded.updated_at");
            link.bind(1, library);
            link.bind(2, key);
            link.bind(3, stamp);
            link.exec();
            // A later detection save reads this responsible bot as a candidate for primary, so it
            // has to follow the choice made here. An empty user name is stored as NULL.
            SQLite::Statement lib(
                db,
                "UPDATE media_libraries SET responsible_bot_key = ?, responsible_bot_username "
                "= NULLIF(?, ''), updated_at = ? WHERE id = ?");
            lib.bind(1, key);
            lib.bind(2, bot->username);
            lib.bind(3, stamp);
            lib.bind(4, library);
            lib.exec();
            ++libraries;
        }
        std::string marks;
        for (std::size_t i = 0; i < forms.size(); ++i)
            marks += i == 0 ? "?" : ", ?";
        // One statement sets the mark on the chosen bot's rows and clears it on the others of the
        // channel, so the old and the new primary are not both marked in between.
        SQLite::Statement legacy(
            db,
            "UPDATE stream_bot_channel_cache SET is_primary = CASE WHEN bot_key = ? THEN 1 "
            "ELSE 0 END WHERE channel_id IN (" +
                marks + ")");
        // The key comes first because its mark stands before the IN list in the text.
        int i = 1;
        legacy.bind(i++, key);
        for (const auto& f : forms)
            legacy.bind(i++, f);
        legacy.exec();
    }));
    return json{{"libraries", libraries}, {"channels", 1}, {"central_rows", *central}};
}

Result<std::vector<StreamingChannelRef>> LibraryBotRegistry::list_streaming_channel_refs(int limit) const
{
    // The channels come from the media database and the index together; the index path is looked
    // up on each call, so a changed setting takes effect at the next listing.
    QV_TRY(const auto channels,
           media::list_streaming_channel_refs(m_media, storage::index::get_db_name(), limit));
    std::vector<StreamingChannelRef> out;
    out.reserve(channels.size());
    for (const auto& c : channels)
        out.push_back({c.channel_id, c.title, c.library_ref, c.item_count});
    return out;
}

MediaLibraryCatalog::MediaLibraryCatalog(BlockingRunner& runner,
                                         std::shared_ptr<const LibraryBotRegistry> registry)
    : m_runner(runner)
    , m_registry(std::move(registry))
{}

boost::asio::awaitable<Result<AccessMirrorSummary>>
MediaLibraryCatalog::save_bot_channel_access_rows(json rows, SaveAccessOptions options)
{
    // A named job: GCC 12 moves a capturing lambda made inside a co_await expression byte by byte.
    std::function<Result<AccessMirrorSummary>()> job =
        [registry = m_registry, rows = std::move(rows), options = std::move(options)] {
            // The job owns the rows, the options and a share of the registry, so it uses nothing
            // of this object while it waits or runs.
            return registry->save_bot_channel_access_rows(rows, options);
        };
    co_return co_await run_blocking<Result<AccessMirrorSummary>>(m_runner, std::move(job));
}

boost::asio::awaitable<Result<std::vector<StreamingChannelRef>>>
MediaLibraryCatalog::list_streaming_channel_refs(int limit)
{
    // Named for the same reason as the job in the save above, and it holds the registry in the
    // same way.
    std::function<Result<std::vector<StreamingChannelRef>>()> job = [registry = m_registry, limit] {
        return registry->list_streaming_channel_refs(limit);
    };
    co_return co_await run_blocking<Result<std::vector<StreamingChannelRef>>>(m_runner, std::move(job));
}

boost::asio::awaitable<Result<json>> MediaLibraryCatalog::set_primary_bot_for_channel(std::string channel_id,
                                                                                      std::string bot_key)
{
    // The texts are moved into the job, so they live as long as it does and not just as long as
    // the caller's strings.
    std::function<Result<json>()> job =
        [registry = m_registry, channel_id = std::move(channel_id), bot_key = std::move(bot_key)] {
            return registry->set_primary_bot_for_channel(channel_id, bot_key);
        };
    co_return co_await run_blocking<Result<json>>(m_runner, std::move(job));
}

} // namespace qv::identities
