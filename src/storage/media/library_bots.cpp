#include "storage/media/library_bots.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "storage/media/media_call.h"

namespace qv::storage::media {

Result<void> sync_library_bot_tokens(const MediaDb& media, const std::vector<LibraryBotToken>& tokens)
{
    const auto stamp = now_iso();
    return immediate_write(media, "sync_library_bots_from_config", [&](sqlite::Database& conn) {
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
    });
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

} // namespace qv::storage::media
