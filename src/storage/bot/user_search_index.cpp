#include "storage/bot/user_search_index.h"

#include <string>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/bot/user_search_sql.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::bot {
namespace {

// The unit separator joins the two orders of the names: no search text holds it (checked), so no match
// spans both.
constexpr char kNamesSeparator = '\x1f';

// The same folded texts the search's condition compares with (user_search_sql.cpp).
constexpr const char* kFolded =
    "qv_casefold(TRIM(COALESCE(u.first_name,'') || ' ' || COALESCE(u.last_name,''))) || char(31) || "
    "qv_casefold(TRIM(COALESCE(u.last_name,'') || ' ' || COALESCE(u.first_name,''))), "
    "qv_casefold(COALESCE(u.username,''))";

/// An FTS5 phrase: the text between double quotes, each inner one doubled.
std::string phrase(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

bool indexable(std::string_view text)
{
    return text::code_point_count(text) >= 3 && text.find(kNamesSeparator) == std::string_view::npos;
}

} // namespace

void refresh_user_search_index(sqlite::Database& db)
{
    if (!db.execAndGet("SELECT EXISTS (SELECT 1 FROM bot_user_search WHERE fresh = 0)").getInt())
        return;
    db.exec("BEGIN IMMEDIATE");
    try {
        db.exec("DELETE FROM bot_user_search_fts WHERE rowid IN (SELECT telegram_id FROM bot_user_search "
                "WHERE fresh = 0)");
        db.exec(
            std::string("INSERT INTO bot_user_search_fts (rowid, names, username) SELECT u.telegram_id, ") +
            kFolded +
            " FROM bot_user_search s JOIN users u ON u.telegram_id = s.telegram_id WHERE s.fresh = 0");
        db.exec("UPDATE bot_user_search SET fresh = 1 WHERE fresh = 0");
        db.exec("COMMIT");
    } catch (...) {
        if (sqlite3_get_autocommit(db.getHandle()) == 0)
            db.exec("ROLLBACK");
        throw;
    }
}

bool fill_user_search_candidates(sqlite::Database& db, std::string_view search_text)
{
    // The search's own reading of the text (build_user_search_sql): trimmed and folded; the username
    // without its leading "@"; any digit also tests the ids, which the index does not hold.
    const std::string text = text::trimmed_unicode(search_text);
    const std::string folded = text::casefold(text);
    std::string_view username_view = folded;
    while (!username_view.empty() && username_view.front() == '@')
        username_view.remove_prefix(1);
    const std::string username = text::trimmed_unicode(username_view);
    for (const char c : text)
        if (c >= '0' && c <= '9')
            return false;
    if (!indexable(folded) || (!username.empty() && !indexable(username)))
        return false;
    if (!sqlite::has_table(db, "bot_user_search_fts"))
        return false;
    // A tool that wrote users without the triggers (an older version) leaves the index out of step.
    if (!db.execAndGet("SELECT (SELECT COUNT(*) FROM users) = (SELECT COUNT(*) FROM bot_user_search)")
             .getInt())
        return false;
    const std::string table = std::string("temp.") + kUserSearchCandidates;
    db.exec(std::string("CREATE TEMP TABLE IF NOT EXISTS ") + kUserSearchCandidates +
            " (id INTEGER PRIMARY KEY)");
    db.exec("DELETE FROM " + table);
    // On a fresh row a match of the index is the search's own answer: the same folded texts, and a phrase
    // of trigrams is the text itself.
    std::string match = "names : " + phrase(folded);
    if (!username.empty())
        match += " OR username : " + phrase(username);
    SQLite::Statement hits(
        db,
        "INSERT OR IGNORE INTO " + table +
            " (id) SELECT rowid FROM bot_user_search_fts WHERE bot_user_search_fts MATCH ?");
    hits.bind(1, match);
    hits.exec();
    // A stale row's index entry is an older name: the search's own condition decides on it.
    db.exec("DELETE FROM " + table +
            " WHERE id IN (SELECT telegram_id FROM bot_user_search WHERE fresh = 0)");
    const auto exact = build_user_search_sql(search_text, UserSearchAlias::u);
    SQLite::Statement stale(db,
                            "INSERT OR IGNORE INTO " + table +
                                " (id) SELECT u.telegram_id FROM users u WHERE u.telegram_id IN (SELECT "
                                "telegram_id FROM bot_user_search WHERE fresh = 0)" +
                                exact.sql);
    for (std::size_t i = 0; i < exact.params.size(); ++i)
        stale.bind(static_cast<int>(i + 1), exact.params[i]);
    stale.exec();
    return true;
}

} // namespace qv::storage::bot
