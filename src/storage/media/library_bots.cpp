#include "storage/media/library_bots.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "storage/media/media_call.h"
#include "storage/media/media_rows.h"

namespace qv::storage::media {

Result<void> sync_library_bot_tokens(const MediaDb& media,
                                     const std::vector<LibraryBotToken>& tokens,
                                     const std::optional<LockWait>& wait)
{
    const auto stamp = now_iso();
    const auto body = [&](sqlite::Database& conn) {
        SQLite::Statement none(conn, "UPDATE media_library_bots SET configured = 0, updated_at = ?");
        none.bind(1, stamp);
        none.exec();
        SQLite::Statement up(
            conn,
            "INSERT INTO media_library_bots (bot_key, token_id, token_hint, label, configured, "
            "enabled, last_status, created_at, updated_at) VALUES (?1, ?2, ?3, ?3, 1, 1, "
            "'configured', ?4, ?4) ON CONFLICT (bot_key) DO UPDATE SET token_id = "
            "excluded.token_id, token_hint = excluded.token_hint, configured = 1, enabled = 1, "
            "label = COALESCE(NULLIF(label, ''), excluded.token_hint), last_status = CASE WHEN "
            "last_status = 'missing' THEN 'configured' ELSE last_status END, updated_at = "
            "excluded.updated_at");
        for (const auto& t : tokens) {
            up.reset();
            up.bind(1, t.bot_key);
            up.bind(2, t.token_id);
            up.bind(3, t.token_hint);
            up.bind(4, stamp);
            up.exec();
        }
        conn.exec(
            "UPDATE media_library_bots SET last_status = 'missing' WHERE configured = 0 AND enabled = 1");
    };
    if (!wait)
        return immediate_write(media, "sync_library_bots_from_config", body);
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    try {
        db->setBusyTimeout(std::max(0, wait->busy_timeout_ms));
        sqlite::RetryPolicy policy;
        policy.attempts = std::max(1, wait->attempts);
        return sqlite::write_transaction(*db, body, policy);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<std::vector<std::string>> library_channel_ids(const MediaDb& media, std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "SELECT file_channel_id FROM media_items WHERE library_id = ?1 "
                            "UNION ALL SELECT p.channel_id FROM media_item_parts p JOIN media_items i "
                            "ON i.id = p.item_id WHERE i.library_id = ?1");
        q.bind(1, library_id);
        std::vector<std::string> out;
        while (q.executeStep()) {
            if (q.getColumn(0).isNull())
                continue;
            const auto id = std::string(text::trim_ascii(q.getColumn(0).getString()));
            if (id.empty() || id == "qvmulti" || std::find(out.begin(), out.end(), id) != out.end())
                continue;
            out.push_back(id);
        }
        return out;
    });
}

std::string normalize_bot_username(std::string_view name)
{
    std::string_view t = text::trim_ascii(name);
    while (!t.empty() && t.front() == '@')
        t.remove_prefix(1);
    t = text::trim_ascii(t);
    return t.empty() ? std::string() : "@" + std::string(t);
}

namespace {

constexpr const char* kBotColumns =
    "b.bot_key, b.token_id, b.token_hint, b.label, b.username, b.configured, b.enabled, b.last_status, "
    "b.last_error, b.last_checked_at, b.created_at, b.updated_at";

[[noreturn]] void fail(ErrorCode code, std::string message)
{
    throw sqlite::TransactionAbort(Error(code, std::move(message)));
}

std::string trimmed(std::string_view s)
{
    return std::string(text::trim_ascii(s));
}

// The username copy's three updates, inside the caller's transaction.
void copy_public_usernames(sqlite::Database& db)
{
    // The username a key gives: the registry's non-empty one, else what is stored, else empty.
    const auto rule = [](const std::string& key) {
        return "CASE WHEN COALESCE(" + key +
               ", '') = '' THEN '' ELSE COALESCE((SELECT NULLIF(b.username, "
               "'') FROM media_library_bots b WHERE b.bot_key = " +
               key + "), responsible_bot_username, '') END";
    };
    db.exec("UPDATE media_libraries SET responsible_bot_username = " + rule("responsible_bot_key"));
    const std::string item_key = "COALESCE(NULLIF(media_items.responsible_bot_key, ''), (SELECT "
                                 "l.responsible_bot_key FROM media_libraries l WHERE l.id = "
                                 "media_items.library_id))";
    db.exec("UPDATE media_items SET responsible_bot_username = " + rule(item_key));
    const std::string part_key =
        "COALESCE(NULLIF(media_item_parts.responsible_bot_key, ''), (SELECT COALESCE(NULLIF(i."
        "responsible_bot_key, ''), l.responsible_bot_key) FROM media_items i LEFT JOIN media_libraries l ON "
        "l.id = i.library_id WHERE i.id = media_item_parts.item_id))";
    db.exec("UPDATE media_item_parts SET responsible_bot_username = " + rule(part_key));
}

} // namespace

Result<Rows> list_library_bots(const MediaDb& media, bool include_unconfigured)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(
            db,
            std::string("SELECT ") + kBotColumns +
                ", (SELECT COUNT(*) FROM media_library_bot_links k WHERE k.bot_key = b.bot_key AND "
                "COALESCE(k.enabled, 1) = 1) AS library_count FROM media_library_bots b" +
                (include_unconfigured ? "" : " WHERE b.configured = 1") +
                " ORDER BY b.configured DESC, b.enabled DESC, COALESCE(b.username, b.label, b.token_hint), "
                "b.token_hint");
        return all_rows(q);
    });
}

Result<std::optional<nlohmann::ordered_json>> get_library_bot(const MediaDb& media, std::string_view bot_key)
{
    return on_media_db(media, [&](sqlite::Database& db) -> std::optional<nlohmann::ordered_json> {
        SQLite::Statement q(
            db, std::string("SELECT ") + kBotColumns + " FROM media_library_bots b WHERE b.bot_key = ?");
        q.bind(1, trimmed(bot_key));
        auto rows = all_rows(q);
        if (rows.empty())
            return std::nullopt;
        return std::move(rows.front());
    });
}

Result<void> set_library_bot_runtime_status(const MediaDb& media,
                                            std::string_view bot_key,
                                            std::string_view status,
                                            std::string_view error,
                                            std::string_view username,
                                            std::string_view label)
{
    const auto stamp = now_iso();
    const std::string name = normalize_bot_username(username);
    const std::string state = trimmed(status).empty() ? "unknown" : trimmed(status);
    QV_TRY_VOID(immediate_write(media, "set_library_bot_runtime_status", [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "UPDATE media_library_bots SET last_status = ?2, last_error = ?3, username = "
                            "COALESCE(NULLIF(?4, ''), username), label = COALESCE(NULLIF(?5, ''), label), "
                            "last_checked_at = ?6, updated_at = ?6 WHERE bot_key = ?1");
        q.bind(1, trimmed(bot_key));
        q.bind(2, state);
        q.bind(3, std::string(error));
        q.bind(4, name);
        q.bind(5, trimmed(label));
        q.bind(6, stamp);
        q.exec();
    }));
    if (name.empty())
        return ok_result();
    return sync_library_bot_public_refs(media);
}

Result<void>
assign_library_bot(const MediaDb& media, std::int64_t library_id, std::string_view bot_key, bool primary)
{
    const std::string key = trimmed(bot_key);
    if (key.empty())
        return Error(ErrorCode::invalid_argument, "Bot non valido");
    const auto stamp = now_iso();
    QV_TRY_VOID(immediate_write(media, "assign_library_bot", [&](sqlite::Database& db) {
        SQLite::Statement known(db, "SELECT 1 FROM media_library_bots WHERE bot_key = ?");
        known.bind(1, key);
        if (!known.executeStep())
            fail(ErrorCode::not_found, "Bot non trovato nella configurazione");
        SQLite::Statement library(db, "SELECT 1 FROM media_libraries WHERE id = ?");
        library.bind(1, library_id);
        if (!library.executeStep())
            fail(ErrorCode::not_found, "Libreria non trovata: " + std::to_string(library_id));
        if (primary) {
            SQLite::Statement others(db,
                                     "UPDATE media_library_bot_links SET enabled = 0, is_primary = 0, "
                                     "updated_at = ?3 WHERE library_id = ?1 AND bot_key <> ?2");
            others.bind(1, library_id);
            others.bind(2, key);
            others.bind(3, stamp);
            others.exec();
        }
        // An additional bot joins the library beside the responsible one; only a primary assignment
        // replaces it.
        SQLite::Statement link(
            db,
            "INSERT INTO media_library_bot_links (library_id, bot_key, priority, is_primary, enabled, "
            "channel_status, created_at, updated_at) VALUES (?1, ?2, 100, ?3, 1, 'unknown', ?4, ?4) "
            "ON CONFLICT (library_id, bot_key) DO UPDATE SET enabled = 1, is_primary = CASE WHEN ?3 = 1 THEN "
            "1 ELSE is_primary END, updated_at = excluded.updated_at");
        link.bind(1, library_id);
        link.bind(2, key);
        link.bind(3, primary ? 1 : 0);
        link.bind(4, stamp);
        link.exec();
        if (primary) {
            SQLite::Statement lib(
                db,
                "UPDATE media_libraries SET responsible_bot_key = ?2, responsible_bot_username "
                "= COALESCE((SELECT NULLIF(username, '') FROM media_library_bots WHERE "
                "bot_key = ?2), responsible_bot_username, ''), updated_at = ?3 WHERE id = ?1");
            lib.bind(1, library_id);
            lib.bind(2, key);
            lib.bind(3, stamp);
            lib.exec();
        }
    }));
    return sync_library_bot_public_refs(media);
}

Result<void> unassign_library_bot(const MediaDb& media, std::int64_t library_id, std::string_view bot_key)
{
    const std::string key = trimmed(bot_key);
    const auto stamp = now_iso();
    QV_TRY_VOID(immediate_write(media, "unassign_library_bot", [&](sqlite::Database& db) {
        SQLite::Statement link(
            db,
            "UPDATE media_library_bot_links SET enabled = 0, is_primary = 0, updated_at = ?3 "
            "WHERE library_id = ?1 AND bot_key = ?2");
        link.bind(1, library_id);
        link.bind(2, key);
        link.bind(3, stamp);
        link.exec();
        SQLite::Statement lib(
            db,
            "UPDATE media_libraries SET responsible_bot_key = NULL, responsible_bot_username = "
            "'', updated_at = ?3 WHERE id = ?1 AND responsible_bot_key = ?2");
        lib.bind(1, library_id);
        lib.bind(2, key);
        lib.bind(3, stamp);
        lib.exec();
    }));
    return sync_library_bot_public_refs(media);
}

Result<Rows> list_library_bot_links(const MediaDb& media, std::optional<std::int64_t> library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(
            db,
            std::string(
                "SELECT k.library_id, k.bot_key, k.priority, k.is_primary, k.enabled, k.channel_status, "
                "k.channel_error, k.can_read, k.can_send, k.can_edit, k.can_delete, k.permissions_json, "
                "k.last_checked_at, k.created_at, k.updated_at, l.name AS library_name, l.type AS "
                "library_type, b.token_hint, b.label, b.username, b.configured, b.last_status, "
                "b.last_error FROM media_library_bot_links k JOIN media_libraries l ON l.id = "
                "k.library_id LEFT JOIN media_library_bots b ON b.bot_key = k.bot_key WHERE "
                "COALESCE(k.enabled, 1) = 1") +
                (library_id ? " AND k.library_id = ?1" : "") +
                " ORDER BY l.name COLLATE NOCASE, k.is_primary DESC, k.priority ASC");
        if (library_id)
            q.bind(1, *library_id);
        return all_rows(q);
    });
}

Result<void> set_library_bot_channel_status(const MediaDb& media,
                                            std::int64_t library_id,
                                            std::string_view bot_key,
                                            std::string_view status,
                                            std::string_view error)
{
    const auto stamp = now_iso();
    const std::string state = trimmed(status).empty() ? "unknown" : trimmed(status);
    return immediate_write(media, "set_library_bot_channel_status", [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "UPDATE media_library_bot_links SET channel_status = ?3, channel_error = ?4, "
                            "last_checked_at = ?5, updated_at = ?5 WHERE library_id = ?1 AND bot_key = ?2");
        q.bind(1, library_id);
        q.bind(2, trimmed(bot_key));
        q.bind(3, state);
        q.bind(4, std::string(error));
        q.bind(5, stamp);
        q.exec();
    });
}

Result<void> sync_library_bot_public_refs(const MediaDb& media)
{
    return immediate_write(media, "sync_library_bot_public_refs", copy_public_usernames);
}

Result<int> store_library_bot_usernames(const MediaDb& media,
                                        const std::vector<std::pair<std::string, std::string>>& key_usernames)
{
    const auto stamp = now_iso();
    int updated = 0;
    QV_TRY_VOID(immediate_write(media, "refresh_library_bot_public_names", [&](sqlite::Database& db) {
        updated = 0;
        SQLite::Statement q(
            db,
            "UPDATE media_library_bots SET username = ?2, label = ?2, last_status = CASE WHEN "
            "last_status IN ('missing', 'error', 'unknown', 'configured') THEN 'configured' "
            "ELSE last_status END, last_error = '', last_checked_at = ?3, updated_at = ?3 "
            "WHERE bot_key = ?1");
        for (const auto& [key, username] : key_usernames) {
            const std::string name = normalize_bot_username(username);
            if (name.empty())
                continue;
            q.reset();
            q.bind(1, key);
            q.bind(2, name);
            q.bind(3, stamp);
            updated += q.exec();
        }
    }));
    return updated;
}

Result<std::vector<std::string>> assigned_library_bot_keys(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) {
        SQLite::Statement q(
            db,
            "SELECT k.bot_key FROM media_library_bot_links k JOIN media_libraries l ON l.id = "
            "k.library_id WHERE COALESCE(k.enabled, 1) = 1 AND COALESCE(l.enabled, 1) = 1 UNION "
            "SELECT responsible_bot_key FROM media_libraries WHERE COALESCE(enabled, 1) = 1");
        std::vector<std::string> out;
        while (q.executeStep()) {
            if (q.getColumn(0).isNull())
                continue;
            std::string key = trimmed(q.getColumn(0).getString());
            if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end())
                out.push_back(std::move(key));
        }
        return out;
    });
}

} // namespace qv::storage::media
