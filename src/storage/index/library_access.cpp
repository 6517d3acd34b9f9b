/*
 * Decides whether a Telegram user may receive files by going down a ladder of checks, where the
 * first one that applies gives both the verdict and its reason. The path form settles what needs
 * no query (role, blank channels, no index file), then opens a connection and passes on to the
 * connection form, which repeats the first two checks because it can be called directly. From
 * there an unknown user is let through, a ban refuses, channels without permission rows are open,
 * and last the user's own row decides. A database failure is an error value, distinct from a
 * refusal.
 */
#include "storage/index/library_access.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

bool table_exists(sqlite::Database& db, const char* name)
{
    // The handle has to stay in scope as long as `q`, which is only a reference obtained through
    // it; the other queries here follow the same pattern.
    auto q_use = qv::storage::sqlite::kept_statement(
        db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    auto& q = *q_use;
    q.bind(1, name);
    return q.executeStep();
}

// Collects the variants of every channel once each, in the order first seen. A channel whose
// variants throw is skipped without losing the others; when nothing at all comes out the input is
// returned, so a non-empty input never leads to an empty IN list.
std::vector<std::string> lookup_forms(const std::vector<std::string>& channels)
{
    std::vector<std::string> out;
    for (const auto& c : channels) {
        try {
            for (auto& v : channel_id_variants(c))
                if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end())
                    out.push_back(std::move(v));
        } catch (const std::exception&) {
        }
    }
    return out.empty() ? channels : out;
}

/// Binds the forms after `first` bound parameters.
void bind_forms(SQLite::Statement& q, int first, const std::vector<std::string>& forms)
{
    for (const auto& f : forms)
        q.bind(first++, f);
}

// Blank entries are dropped, so a list of blanks counts as no channel: {" 12 ", "  "} gives
// {"12"}.
std::vector<std::string> trimmed_channels(const std::vector<std::string>& channel_ids)
{
    std::vector<std::string> channels;
    for (const auto& c : channel_ids)
        if (auto t = std::string(text::trim_ascii(c)); !t.empty())
            channels.push_back(std::move(t));
    return channels;
}

} // namespace

Result<AccessVerdict> user_has_media_library_access(const std::filesystem::path& db_path,
                                                    std::int64_t telegram_user_id,
                                                    std::int64_t /*library_id*/,
                                                    const std::vector<std::string>& channel_ids,
                                                    int role,
                                                    bool /*allow_bot_fallback*/)
{
    if (role >= 4)
        return AccessVerdict{true, "admin"};
    if (trimmed_channels(channel_ids).empty())
        return AccessVerdict{true, "nessun canale da verificare"};
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec))
        return AccessVerdict{true, "permessi TV non configurati"}; // reading must not create the index
    QV_TRY(auto db, open_index_connection(db_path));
    return user_has_media_library_access(*db, telegram_user_id, channel_ids, role);
}

Result<AccessVerdict> user_has_media_library_access(sqlite::Database& db_ref,
                                                    std::int64_t telegram_user_id,
                                                    const std::vector<std::string>& channel_ids,
                                                    int role)
{
    if (role >= 4)
        return AccessVerdict{true, "admin"};
    const auto channels = trimmed_channels(channel_ids);
    if (channels.empty())
        return AccessVerdict{true, "nessun canale da verificare"};
    const auto forms = lookup_forms(channels);
    auto* db = &db_ref;
    try {
        // Tested before the queries below are prepared: SQLite refuses to prepare a statement on a
        // missing table, and the unconfigured panel would then come back as an error.
        for (const char* table : {"tv_users", "tv_user_channel_permissions", "tv_user_bans"})
            if (!table_exists(*db, table))
                return AccessVerdict{true, "permessi TV non configurati"};
        auto user_use = qv::storage::sqlite::kept_statement(
            *db,
            "SELECT user_uuid, COALESCE(status, '') FROM tv_users WHERE telegram_user_id = ? "
            "LIMIT 1");
        auto& user = *user_use;
        // Bound as decimal text, not as an integer; SQLite holds the two unequal unless the
        // column's affinity converts one of them.
        user.bind(1, std::to_string(telegram_user_id));
        if (!user.executeStep())
            return AccessVerdict{true, "utente TV non presente, uso permessi bot"};
        const std::string uuid = user.getColumn(0).getString();
        const std::string status = text::to_lower_ascii(user.getColumn(1).getString());
        auto ban_use = qv::storage::sqlite::kept_statement(
            *db, "SELECT 1 FROM tv_user_bans WHERE user_uuid = ? AND active = 1");
        auto& ban = *ban_use;
        ban.bind(1, uuid);
        // Either sign of a ban is enough, an active row or the status in any ASCII letter case. It
        // comes before the permissions, so an allowed channel can't outweigh it.
        if (ban.executeStep() || status == "banned")
            return AccessVerdict{false, "utente bannato nel pannello TV"};
        // The library bots' fallback stands in only for users the panel does not know (answered above): a
        // TV-app user is judged by the panel's permissions, so a revoked one holds against the bots too.
        const std::string in = "(" + sqlite::placeholders(forms.size()) + ")";
        // Asks about the channels, not the user: a row of anyone, whatever its status, puts them
        // under the panel's control. With none, the user is let through.
        auto any_use = qv::storage::sqlite::kept_statement(
            *db, "SELECT 1 FROM tv_user_channel_permissions WHERE channel_id IN " + in + " LIMIT 1");
        auto& any = *any_use;
        bind_forms(any, 1, forms);
        if (!any.executeStep())
            return AccessVerdict{true, "nessun permesso canale TV registrato"};
        // The uuid takes parameter 1, so the forms start at 2: three forms fill 2 to 4. One row
        // matching one form of one channel is enough.
        auto own_use = qv::storage::sqlite::kept_statement(
            *db,
            "SELECT 1 FROM tv_user_channel_permissions WHERE user_uuid = ? AND channel_id IN " + in +
                " AND status IN ('allowed', 'invited', 'joined') LIMIT 1");
        auto& own = *own_use;
        own.bind(1, uuid);
        bind_forms(own, 2, forms);
        if (own.executeStep())
            return AccessVerdict{true, "permesso canale valido"};
        // Reached when the channels do have permission rows but this user has none in the three
        // accepted statuses.
        return AccessVerdict{false, "utente senza accesso alla libreria/canale"};
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
