/*
 * Keeps the bot's folder tree, stored as rows of one folders table in which a node is either
 * virtual or monitored and names its parent by id. Reads share a few SQL expressions, so every
 * query sees the same cleaned parent, type and display name, and rows become records in one place.
 * Writes run through store_call; rename, delete and move also hold an immediate transaction, so
 * that what they check is still true when they write. A second group of functions climbs the main
 * index from any folder to the nearest monitored one, remembering each answer on the way.
 */
#include "storage/bot/bot_tree.h"

#include <deque>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/crypto/digest.h"
#include "base/text/ascii.h"
#include "storage/bot/detail/store_call.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/index_names.h"

namespace qv::storage::bot {

namespace {

using detail::Lock;
using detail::store_call;
using detail::trimmed;

// The stored parent and type as every read sees them (see normalize_bot_parent).
constexpr const char* kParentExpr = "(CASE WHEN substr(trim(COALESCE(bot_parent_id, '')), 1, 8) = 'botvirt_' "
                                    "THEN trim(bot_parent_id) ELSE '' "
                                    "END)";

// The hook lives in a function-local static and is handed out by reference, so the setter in
// testing replaces the very object that move_bot_folder_nodes looks at. It starts empty, so it
// must be tested before it is called.
std::function<void()>& after_move_checks()
{
    static std::function<void()> hook;
    return hook;
}

// Any stored type other than 'virtual', NULL included, reads as 'monitored', so old or odd rows
// still fall into one of the two kinds.
constexpr const char* kTypeExpr = "(CASE WHEN bot_node_type = 'virtual' THEN 'virtual' ELSE 'monitored' END)";
// The same fallback as in record_of, written in SQL so that rows can be sorted by it: alias, then
// name, then id. A row with alias '' and name 'Films' sorts as 'Films'.
constexpr const char* kDisplayExpr = "(CASE WHEN trim(COALESCE(alias, '')) <> '' THEN trim(alias) WHEN "
                                     "COALESCE(name, '') <> '' THEN name ELSE id "
                                     "END)";

// The order of these columns is a contract with record_of, which reads them by position from 0 to
// 6. A column added or moved here must be changed there too.
std::string record_columns()
{
    return std::string("id, COALESCE(name, ''), COALESCE(alias, ''), COALESCE(media_type, ''), ") +
           kParentExpr + ", " + kTypeExpr + ", CAST(COALESCE(bot_sort_order, 0) AS INTEGER)";
}

// Explicit sort order comes first. On a tie the type decides: as text 'virtual' is greater than
// 'monitored', so DESC puts virtual folders ahead. Then come display name and name, both without
// regard to ASCII case.
std::string sibling_order()
{
    return std::string("CAST(COALESCE(bot_sort_order, 0) AS INTEGER) ASC, ") + kTypeExpr + " DESC, " +
           kDisplayExpr + " COLLATE NOCASE, COALESCE(name, '') COLLATE NOCASE";
}

// Expects a query that has just stepped onto a row selected with record_columns. The id is the
// last resort for the display name, so a record read from a row with an id has something to show.
BotFolderRecord record_of(SQLite::Statement& query)
{
    BotFolderRecord record;
    record.id = sqlite::column_text(query.getColumn(0));
    record.name = sqlite::column_text(query.getColumn(1));
    record.alias = sqlite::column_text(query.getColumn(2));
    record.media_type = sqlite::column_text(query.getColumn(3));
    record.bot_parent_id = sqlite::column_text(query.getColumn(4));
    record.bot_node_type = sqlite::column_text(query.getColumn(5));
    record.bot_sort_order = query.getColumn(6).getInt64();
    const std::string alias = trimmed(record.alias);
    record.display_name = !alias.empty() ? alias : !record.name.empty() ? record.name : record.id;
    return record;
}

// The tail is pasted into the SQL as it is, so it must be built from constants of this code and
// never from caller input; it has no way to bind a value.
std::vector<BotFolderRecord> read_records(sqlite::Database& db, const std::string& tail)
{
    // Read by every view and live check: prepared once for the operations' kept connection.
    auto query = sqlite::kept_statement(db, "SELECT " + record_columns() + " FROM folders " + tail);
    std::vector<BotFolderRecord> out;
    while (query->executeStep())
        out.push_back(record_of(*query));
    return out;
}

// A missing row comes back as a default record, which callers recognise by empty(), not as an
// error.
BotFolderRecord read_record(sqlite::Database& db, const std::string& id)
{
    auto query = sqlite::kept_statement(db, "SELECT " + record_columns() + " FROM folders WHERE id = ?");
    query->bind(1, id);
    return query->executeStep() ? record_of(*query) : BotFolderRecord{};
}

// Sorting by parent first keeps the children of one parent together, and within such a group
// sibling_order applies. get_bot_virtual_folder_children relies on this and filters without
// sorting again.
std::vector<BotFolderRecord> whole_tree(sqlite::Database& db)
{
    return read_records(db, std::string("ORDER BY ") + kParentExpr + " COLLATE NOCASE, " + sibling_order());
}

std::vector<BotFolderRecord> monitored_records(sqlite::Database& db)
{
    return read_records(db,
                        std::string("WHERE ") + kTypeExpr + " = 'monitored' ORDER BY " + kDisplayExpr +
                            " COLLATE NOCASE, COALESCE(name, '') COLLATE NOCASE");
}

// Leaves the store operation by exception. Inside in_immediate this also rolls the transaction
// back, so a refusal may come after earlier statements of the same body.
[[noreturn]] void refuse(const char* message)
{
    throw detail::StoreRefusal(ErrorCode::invalid_argument, message);
}

/// Runs `body` as one immediate transaction with the busy retry; a refusal inside it stays a refusal.
template <class F> void in_immediate(sqlite::Database& db, F&& body)
{
    std::optional<detail::StoreRefusal> refused;
    auto done = sqlite::write_transaction(db, [&](sqlite::Database& d) {
        // The body may run more than once because of the busy retry, so a refusal kept from an
        // earlier run must not outlive it. For the same reason bodies have to reset or reassign
        // the results they hand out through captures.
        refused.reset();
        try {
            body(d);
        } catch (const detail::StoreRefusal& e) {
            refused.emplace(e);
            // The refusal is turned into the abort that write_transaction understands, so nothing
            // is committed; the original is kept aside to be thrown again below.
            throw sqlite::TransactionAbort(Error(e.code(), e.what()));
        }
    });
    // Checked before the transaction's own result, because after a refusal that result is an error
    // as well and would hide the refusal's type from the caller.
    if (refused)
        throw *refused;
    if (!done.ok())
        throw ErrorException(done.error());
}

/// The node and every node below it, breadth first, each once; the node first even when it does not exist.
std::vector<std::string> descendants(const std::multimap<std::string, std::string>& children,
                                     const std::string& node)
{
    std::vector<std::string> out;
    // The start node counts as seen from the beginning, so a cycle that leads back to it ends
    // instead of queuing it again.
    std::set<std::string> seen{node};
    std::deque<std::string> queue{node};
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        out.push_back(id);
        // Only virtual nodes are expanded. A row whose parent is not a virtual id is read as lying
        // at the root (see kParentExpr), so following it here would delete or count rows that the
        // tree does not show below this node.
        if (!is_bot_virtual_folder_id(id))
            continue;
        const auto [first, last] = children.equal_range(id);
        for (auto it = first; it != last; ++it)
            if (seen.insert(it->second).second)
                queue.push_back(it->second);
    }
    return out;
}

/// parent -> child ids of every row, parents as stored (trimmed).
std::multimap<std::string, std::string> child_map(sqlite::Database& db)
{
    SQLite::Statement query(db, "SELECT id, trim(COALESCE(bot_parent_id, '')) FROM folders ORDER BY rowid");
    std::multimap<std::string, std::string> out;
    while (query.executeStep()) {
        std::string parent = sqlite::column_text(query.getColumn(1));
        if (!parent.empty())
            out.emplace(std::move(parent), sqlite::column_text(query.getColumn(0)));
    }
    return out;
}

// Overlapping selections count once, in order of first sight. If A holds B and C, the ids [B, A]
// give B, A, C: B is found first by its own walk and skipped in A's.
std::vector<std::string> union_of_descendants(sqlite::Database& db, const std::vector<std::string>& ids)
{
    const auto children = child_map(db);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& id : ids)
        for (auto& found : descendants(children, id))
            if (seen.insert(found).second)
                out.push_back(std::move(found));
    return out;
}

// Trims each id and drops the blank ones, keeping order and duplicates; callers treat an empty
// result as nothing to do.
std::vector<std::string> clean_ids(const std::vector<std::string>& ids)
{
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (auto clean = trimmed(id); !clean.empty())
            out.push_back(std::move(clean));
    return out;
}

// Tells a missing row (nullopt) from a row without a stored type, which yields 'monitored'.
// Writers use it both as an existence check and to choose by type.
std::optional<std::string> stored_type(sqlite::Database& db, const std::string& id)
{
    SQLite::Statement query(db, std::string("SELECT ") + kTypeExpr + " FROM folders WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep())
        return std::nullopt;
    return query.getColumn(0).getString();
}

/// The ancestors of a node, nearest first: ends at the root, at a missing row, at a repeat or at the depth
/// limit, so a damaged tree still ends.
std::vector<std::string> parent_chain(sqlite::Database& db, const std::string& node)
{
    std::vector<std::string> out;
    std::set<std::string> seen{node};
    SQLite::Statement query(db, std::string("SELECT ") + kParentExpr + " FROM folders WHERE id = ?");
    std::string current = node;
    // The start node is not part of the result. With C in B and B in A, the chain of C is [B, A].
    while (out.size() < static_cast<std::size_t>(index::kMaxFolderDepth)) {
        query.bind(1, current);
        if (!query.executeStep())
            break;
        std::string parent = query.getColumn(0).getString();
        // The statement is used again for the next level, and SQLite refuses to bind a statement
        // that has been stepped but not reset. The parent was copied into a string first, since
        // column data does not survive the reset.
        query.reset();
        if (parent.empty() || !seen.insert(parent).second)
            break;
        out.push_back(parent);
        current = std::move(parent);
    }
    return out;
}

// Yields the virtual prefix followed by 32 hex digits without dashes. The two masks change only
// the marker bits: a byte 0xE7 becomes 0x47 at position 6 and 0xA7 at position 8, the rest stays
// random. Failing random bytes raise an exception, so no weaker id is ever made up.
std::string random_virtual_id()
{
    auto bytes = crypto::random_bytes(16);
    if (!bytes.ok())
        throw ErrorException(bytes.error());
    std::string raw = std::move(bytes).value();
    raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40); // version 4
    raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80); // RFC 4122 variant
    return std::string(BOT_VIRTUAL_FOLDER_PREFIX) + crypto::to_hex(raw);
}

// Deletes group by group, because SQLite limits the bound parameters of one statement. The sum
// counts rows really removed, so ids without a row add nothing. The groups are atomic together
// only inside a caller's transaction.
std::int64_t delete_ids(sqlite::Database& db, const std::vector<std::string>& ids)
{
    std::int64_t deleted = 0;
    for (const auto& group : chunks(ids)) {
        SQLite::Statement remove(
            db, "DELETE FROM folders WHERE id IN (" + sqlite::placeholders(group.size()) + ")");
        for (std::size_t i = 0; i < group.size(); ++i)
            remove.bind(static_cast<int>(i + 1), group[i]);
        deleted += remove.exec();
    }
    return deleted;
}

} // namespace

// An empty record becomes {} and not an object full of blank fields, so a reader can tell "no such
// folder" by the lack of keys. The ordered type keeps the keys in the order written here.
nlohmann::ordered_json to_json(const BotFolderRecord& record)
{
    if (record.empty())
        return nlohmann::ordered_json::object();
    return {{"id", record.id},
            {"name", record.name},
            {"alias", record.alias},
            {"media_type", record.media_type},
            {"bot_parent_id", record.bot_parent_id},
            {"bot_node_type", record.bot_node_type},
            {"bot_sort_order", record.bot_sort_order},
            {"display_name", record.display_name}};
}

nlohmann::ordered_json to_json(const BotFolderDeleteImpact& impact)
{
    return {{"total", impact.total},
            {"virtual", impact.virtual_count},
            {"monitored", impact.monitored},
            {"names", impact.names}};
}

// Maps the accepted words, in any ASCII case, to the two stored values: " Film " gives "movie",
// "Serie TV" gives "series". Any other word gives an empty string, which add_folder has to tell
// apart from no word at all.
std::string normalize_media_type(std::string_view value)
{
    const std::string word = text::to_lower_ascii(trimmed(value));
    static const std::set<std::string, std::less<>> series{
        "serie tv", "tv", "show", "serie", "shows", "series", "serietv"};
    static const std::set<std::string, std::less<>> movies{"film", "films", "movie", "cinema", "movies"};
    if (series.contains(word))
        return "series";
    if (movies.contains(word))
        return "movie";
    return {};
}

// Anything that is not a virtual id becomes the empty parent, which stands for the root. Writers
// store this form and kParentExpr applies the same rule to stored rows; change both together, or
// lookups by parent will miss rows.
std::string normalize_bot_parent(std::string_view value)
{
    std::string clean = trimmed(value);
    return is_bot_virtual_folder_id(clean) ? clean : std::string();
}

// A blank is only noted and written when a further character follows, so leading and trailing runs
// vanish: "  a \t b " gives "a b". Input of white space alone gives an empty string, which callers
// refuse as a missing name.
std::string collapse_spaces(std::string_view value)
{
    std::string out;
    bool blank = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Judges by the prefix alone and does not ask the database, so it is also true for an id without a
// row.
bool is_bot_virtual_folder_id(std::string_view folder_id)
{
    return trimmed(folder_id).starts_with(BOT_VIRTUAL_FOLDER_PREFIX);
}

Result<BotFolderRecord> get_bot_folder_record(const std::string& node_id)
{
    const std::string id = trimmed(node_id);
    if (id.empty())
        return BotFolderRecord{};
    return store_call(
        "the bot folder tree", [&](sqlite::Database& db) { return read_record(db, id); }, Lock::none);
}

Result<std::vector<BotFolderRecord>> get_all_bot_folder_records()
{
    return store_call(
        "the bot folder tree", [](sqlite::Database& db) { return whole_tree(db); }, Lock::none);
}

// An id that is not virtual normalizes to the root, so asking for the children of a monitored
// folder lists the top level and not an empty result.
Result<std::vector<BotFolderPair>> get_bot_folder_children(const std::string& parent_id)
{
    const std::string parent = normalize_bot_parent(parent_id);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            std::vector<BotFolderPair> out;
            SQLite::Statement query(db,
                                    std::string("SELECT id, ") + kDisplayExpr + " FROM folders WHERE " +
                                        kParentExpr + " = ? ORDER BY " + sibling_order());
            query.bind(1, parent);
            while (query.executeStep())
                out.emplace_back(sqlite::column_text(query.getColumn(0)),
                                 sqlite::column_text(query.getColumn(1)));
            return out;
        },
        Lock::none);
}

// Filters the whole tree in memory instead of running its own query; the order of the siblings
// comes from whole_tree.
Result<std::vector<BotFolderRecord>> get_bot_virtual_folder_children(const std::string& parent_id)
{
    const std::string parent = normalize_bot_parent(parent_id);
    QV_TRY(auto all, get_all_bot_folder_records());
    std::vector<BotFolderRecord> out;
    for (auto& record : all)
        if (record.is_virtual() && record.bot_parent_id == parent)
            out.push_back(std::move(record));
    return out;
}

Result<std::vector<BotFolderRecord>> get_all_folder_records()
{
    return store_call(
        "the bot folder tree", [](sqlite::Database& db) { return monitored_records(db); }, Lock::none);
}

Result<std::vector<BotFolderPair>> get_all_folders()
{
    QV_TRY(auto records, get_all_folder_records());
    std::vector<BotFolderPair> out;
    for (auto& record : records)
        out.emplace_back(record.id, record.display_name);
    return out;
}

// A virtual id that exists gives the same empty record as an unknown one, so callers need a single
// check.
Result<BotFolderRecord> get_monitored_folder_record(const std::string& folder_id)
{
    QV_TRY(auto record, get_bot_folder_record(folder_id));
    if (record.empty() || record.is_virtual())
        return BotFolderRecord{};
    return record;
}

// Tries the monitored folder's display name, then the fallback, then the id itself. The result is
// therefore empty only when both arguments are.
Result<std::string> get_folder_display_name(const std::string& folder_id, const std::string& fallback)
{
    const std::string id = trimmed(folder_id);
    if (id.empty())
        return fallback;
    QV_TRY(auto record, get_monitored_folder_record(id));
    if (!record.empty()) {
        if (auto name = trimmed(record.display_name); !name.empty())
            return name;
    }
    return fallback.empty() ? id : fallback;
}

// Looks in the main index, not in the bot database, and so runs outside store_call; exceptions of
// the lookup are turned into an Error here. A folder that is not active there gives {}.
Result<nlohmann::ordered_json> get_main_folder_record(const std::string& folder_id)
{
    const std::string id = trimmed(folder_id);
    if (id.empty())
        return nlohmann::ordered_json::object();
    try {
        QV_TRY(auto db, connect_main_db());
        const auto folder = index::active_folder(*db, id);
        if (!folder)
            return nlohmann::ordered_json::object();
        return nlohmann::ordered_json{
            {"id", folder->id}, {"name", folder->name}, {"parent_id", folder->parent_id}};
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

Result<std::string> get_folder_public_name(const std::string& folder_id, const std::string& fallback)
{
    const std::string id = trimmed(folder_id);
    if (id.empty())
        return fallback;
    QV_TRY(auto record, get_monitored_folder_record(id));
    if (!record.empty()) {
        if (auto name = trimmed(record.display_name); !name.empty())
            return name;
    }
    // Virtual folders exist only in the bot's tree, so the main index is not opened for them. For
    // other ids it supplies the name of a folder that is not monitored itself.
    if (!is_bot_virtual_folder_id(id)) {
        QV_TRY(auto main, get_main_folder_record(id));
        if (main.contains("name")) {
            if (auto name = trimmed(main["name"].get<std::string>()); !name.empty())
                return name;
        }
    }
    return fallback.empty() ? id : fallback;
}

// Loads the monitored folders anew on each call. For many folders, load MonitoredContexts once and
// ask it repeatedly, so that the list and the remembered ancestors are shared.
Result<BotFolderRecord> get_monitored_folder_context(const std::string& folder_id)
{
    QV_TRY(auto contexts, MonitoredContexts::load());
    return contexts.of(folder_id);
}

Result<MonitoredContexts> MonitoredContexts::load()
{
    QV_TRY(auto monitored, get_all_folder_records());
    MonitoredContexts out;
    // The arguments are passed on as references and the pair builds its key first, so the id is
    // copied before the record is moved away.
    for (auto& record : monitored)
        out.m_roots.emplace(record.id, std::move(record));
    return out;
}

// For callers that already know the parent: the first step up costs no index lookup, and the rest
// is left to the overload with one argument. The roots are those read by load, so later changes to
// the monitored folders are not seen by this object.
Result<BotFolderRecord> MonitoredContexts::of(const std::string& folder_id, const std::string& parent_id)
{
    const std::string start = trimmed(folder_id);
    if (start.empty())
        return BotFolderRecord{};
    if (const auto it = m_roots.find(start); it != m_roots.end())
        return it->second;
    // A remembered empty string means that no monitored ancestor was found. It is an answer too
    // and saves a second climb.
    if (const auto known = m_root_of.find(start); known != m_root_of.end()) {
        const auto it = m_roots.find(known->second);
        return it != m_roots.end() ? it->second : BotFolderRecord{};
    }
    const std::string parent = trimmed(parent_id);
    // With no parent, or with itself as parent, the folder has nowhere to climb, so the lack of a
    // root is remembered.
    if (parent.empty() || parent == start) {
        m_root_of[start] = std::string();
        return BotFolderRecord{};
    }
    QV_TRY(auto root, of(parent));
    m_root_of[start] = root.id;
    return root;
}

// Climbs the main index until it meets a monitored folder or a folder whose answer is known. If c
// lies in b, b in a, and a is monitored, asking for c returns a and remembers it for c and b; a
// later question about b needs no database.
Result<BotFolderRecord> MonitoredContexts::of(const std::string& folder_id)
{
    const std::string start = trimmed(folder_id);
    if (start.empty())
        return BotFolderRecord{};
    const auto answer = [this](const std::string& root) {
        const auto it = m_roots.find(root);
        return it != m_roots.end() ? it->second : BotFolderRecord{};
    };
    try {
        std::shared_ptr<sqlite::Database> index_db;
        std::vector<std::string> walked;
        std::set<std::string> seen;
        std::string root;
        std::string current = start;
        // The start node takes level 0, so up to kMaxFolderDepth steps above it are looked at.
        // Together with the seen set this bounds the climb when the index is damaged.
        for (int level = 0; level <= index::kMaxFolderDepth; ++level) {
            if (m_roots.contains(current)) {
                root = current;
                break;
            }
            if (const auto known = m_root_of.find(current); known != m_root_of.end()) {
                root = known->second;
                break;
            }
            if (!seen.insert(current).second)
                break;
            walked.push_back(current);
            // Opened only when a folder must really be looked up, and then used for the rest of
            // the climb; answers from the two maps work without the main index.
            if (!index_db) {
                QV_TRY(auto opened, kept_main_db());
                index_db = std::move(opened);
            }
            const auto folder = index::active_folder(*index_db, current);
            // A folder that is inactive or at the top ends the climb with root still empty, which
            // is stored below as "no root".
            if (!folder || folder->parent_id.empty())
                break;
            current = folder->parent_id;
        }
        // Every folder passed on the way shares the outcome, found or not. An exception or a
        // failed open leaves before this point, so errors are not remembered as answers.
        for (const auto& id : walked)
            m_root_of[id] = root;
        return answer(root);
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

Result<BotFolderRecord> get_monitored_catalog_root(const std::string& folder_id)
{
    return get_monitored_folder_context(folder_id);
}

// A preview of what deletion would take, with the same walk as delete_bot_folder_node. Nested
// selections are not counted twice, and total equals the virtual and monitored counts together.
Result<BotFolderDeleteImpact> get_bot_folder_delete_impact(const std::vector<std::string>& node_ids)
{
    const auto ids = clean_ids(node_ids);
    if (ids.empty())
        return BotFolderDeleteImpact{};
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            BotFolderDeleteImpact impact;
            for (const auto& id : union_of_descendants(db, ids)) {
                // The walk returns a requested id even if it has no row, so such ids are dropped
                // here before counting.
                const auto record = read_record(db, id);
                if (record.empty())
                    continue;
                ++impact.total;
                ++(record.is_virtual() ? impact.virtual_count : impact.monitored);
                const std::string alias = trimmed(record.alias);
                impact.names.push_back(!alias.empty()         ? alias
                                       : !record.name.empty() ? record.name
                                                              : record.id);
            }
            return impact;
        },
        Lock::none);
}

// Inserts a monitored folder or refreshes the existing row. The name is always replaced, while an
// empty alias keeps the stored one, so an alias chosen by rename_bot_folder_node survives a
// repeated add. An existing virtual row stays virtual and keeps its parent; the sort order of an
// existing row is not touched.
Result<void> add_folder(const std::string& folder_id,
                        const std::string& folder_name,
                        const std::string& alias,
                        const std::string& media_type,
                        const std::string& bot_parent_id)
{
    const std::string id = trimmed(folder_id);
    if (id.empty())
        return Error(ErrorCode::invalid_argument, "Cartella mancante");
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            SQLite::Statement upsert(
                db,
                "INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type, "
                "bot_sort_order) "
                "VALUES (?, ?, ?, ?, ?, 'monitored', 0) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                "bot_parent_id = CASE WHEN folders.bot_node_type = 'virtual' THEN folders.bot_parent_id ELSE "
                "excluded.bot_parent_id END, bot_node_type = CASE WHEN folders.bot_node_type = 'virtual' "
                "THEN "
                "'virtual' ELSE 'monitored' END, alias = CASE WHEN excluded.alias <> '' THEN excluded.alias "
                "ELSE "
                "folders.alias END, media_type = CASE WHEN trim(?) <> '' THEN excluded.media_type ELSE "
                "folders.media_type END");
            upsert.bind(1, id);
            upsert.bind(2, trimmed(folder_name));
            upsert.bind(3, trimmed(alias));
            upsert.bind(4, normalize_media_type(media_type));
            upsert.bind(5, normalize_bot_parent(bot_parent_id));
            // The raw word is bound beside the normalized one because both a blank and an unknown
            // word normalize to ''. A blank keeps the stored media type, whereas an unknown word
            // counts as given and sets it to ''.
            upsert.bind(6, trimmed(media_type));
            upsert.exec();
        },
        Lock::none);
}

// The type condition leaves virtual rows alone even if their id is passed; they go through
// delete_bot_folder_node, which also takes what lies below them. A NULL type counts as monitored.
Result<void> remove_folder(const std::string& folder_id)
{
    const std::string id = trimmed(folder_id);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            SQLite::Statement remove(db,
                                     "DELETE FROM folders WHERE id = ? AND (bot_node_type IS NULL OR "
                                     "bot_node_type = 'monitored')");
            remove.bind(1, id);
            remove.exec();
        },
        Lock::none);
}

Result<BotFolderRecord> create_virtual_folder(const std::string& name, const std::string& bot_parent_id)
{
    const std::string clean = collapse_spaces(name);
    if (clean.empty())
        return Error(ErrorCode::invalid_argument, kVirtualNameMissing);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            const std::string id = random_virtual_id();
            SQLite::Statement insert(
                db,
                "INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type, "
                "bot_sort_order) VALUES (?, ?, '', '', ?, 'virtual', 0)");
            insert.bind(1, id);
            insert.bind(2, clean);
            insert.bind(3, normalize_bot_parent(bot_parent_id));
            insert.exec();
            // Read back through the common path, so the caller gets the record, display name
            // included, just as later reads will show it.
            return read_record(db, id);
        },
        Lock::none);
}

Result<void> rename_bot_folder_node(const std::string& node_id, const std::string& name)
{
    const std::string id = trimmed(node_id);
    const std::string clean = collapse_spaces(name);
    if (id.empty() || clean.empty())
        return Error(ErrorCode::invalid_argument, kNodeOrNameMissing);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            in_immediate(db, [&](sqlite::Database& d) {
                const auto type = stored_type(d, id);
                if (!type)
                    throw detail::StoreRefusal(ErrorCode::not_found, id);
                // For a virtual node the name is its own and is changed directly. For a monitored
                // folder the alias is set, because add_folder overwrites its name; the alias wins
                // in the display name either way.
                SQLite::Statement update(d,
                                         *type == BOT_NODE_VIRTUAL
                                             ? "UPDATE folders SET name = ? WHERE id = ?"
                                             : "UPDATE folders SET alias = ? WHERE id = ?");
                update.bind(1, clean);
                update.bind(2, id);
                update.exec();
            });
        },
        Lock::none);
}

// Takes the whole subtree, monitored folders below a virtual node included. The subtree is
// collected inside the same immediate transaction, so no other writer can add a child between the
// walk and the delete. An unknown id gives 0.
Result<std::int64_t> delete_bot_folder_node(const std::string& node_id)
{
    const std::string id = trimmed(node_id);
    if (id.empty())
        return std::int64_t{0};
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            std::int64_t deleted = 0;
            in_immediate(
                db, [&](sqlite::Database& d) { deleted = delete_ids(d, union_of_descendants(d, {id})); });
            return deleted;
        },
        Lock::none);
}

Result<std::int64_t> move_bot_folder_nodes(const std::vector<std::string>& node_ids,
                                           const std::string& destination)
{
    const auto ids = clean_ids(node_ids);
    if (ids.empty())
        return std::int64_t{0};
    // A destination that is not a virtual id means the root; the checks for type and cycles then
    // have nothing to refuse.
    const std::string target = normalize_bot_parent(destination);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            std::int64_t moved = 0;
            // Checks and write under one write lock: a move by another process between them could close a
            // cycle.
            in_immediate(db, [&](sqlite::Database& d) {
                // A retried transaction runs this body again, and the rows counted by the rolled
                // back run must not be added twice.
                moved = 0;
                std::vector<std::string> chain;
                if (!target.empty()) {
                    const auto type = stored_type(d, target);
                    if (!type || *type != BOT_NODE_VIRTUAL)
                        refuse(kBadDestination);
                    chain = parent_chain(d, target);
                }
                // The ancestors of the target are exactly the nodes that must not move into it. If
                // A holds B and A is to move into B, the chain of B is [A], so A is found here and
                // the move is refused. One such id refuses the whole call.
                const std::set<std::string> above(chain.begin(), chain.end());
                std::vector<std::string> present;
                for (const auto& id : ids) {
                    if (id == target)
                        refuse(kMoveIntoItself);
                    if (!target.empty() && above.contains(id))
                        refuse(kMoveIntoDescendant);
                    // Ids without a row are skipped and not refused, so the rest still moves and
                    // the count covers existing nodes.
                    if (stored_type(d, id))
                        present.push_back(id);
                }
                // Runs with the write lock held and before the first update, the moment at which a
                // competing writer would matter.
                if (after_move_checks())
                    after_move_checks()();
                for (const auto& group : chunks(present)) {
                    SQLite::Statement update(d,
                                             "UPDATE folders SET bot_parent_id = ? WHERE id IN (" +
                                                 sqlite::placeholders(group.size()) + ")");
                    update.bind(1, target);
                    // Parameter 1 is the new parent, so the ids start at 2: index 0 of the group
                    // binds to 2.
                    for (std::size_t i = 0; i < group.size(); ++i)
                        update.bind(static_cast<int>(i + 2), group[i]);
                    moved += update.exec();
                }
            });
            return moved;
        },
        Lock::none);
}

// Here a blank alias clears the stored one and the display falls back to the name, unlike
// add_folder, where it keeps it.
Result<void> set_folder_alias(const std::string& folder_id, const std::string& alias)
{
    const std::string id = trimmed(folder_id);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            SQLite::Statement update(db, "UPDATE folders SET alias = ? WHERE id = ?");
            update.bind(1, trimmed(alias));
            update.bind(2, id);
            update.exec();
        },
        Lock::none);
}

// An absent option leaves its column alone, while a present but empty one clears it. A present
// media type that is not recognised is stored as ''.
Result<void> set_folder_bot_settings(const std::string& folder_id,
                                     const std::optional<std::string>& alias,
                                     const std::optional<std::string>& media_type)
{
    // Needed as well for the SQL below, which with neither option would have an empty SET list and
    // fail to parse.
    if (!alias && !media_type)
        return ok_result();
    const std::string id = trimmed(folder_id);
    return store_call(
        "the bot folder tree",
        [&](sqlite::Database& db) {
            std::string sets;
            if (alias)
                sets += "alias = ?";
            if (media_type)
                sets += std::string(sets.empty() ? "" : ", ") + "media_type = ?";
            SQLite::Statement update(db, "UPDATE folders SET " + sets + " WHERE id = ?");
            // Numbers the parameters in the order their clauses were added: with both options
            // alias is 1, media type 2 and id 3; with the media type alone it is 1 and the id 2.
            int at = 1;
            if (alias)
                update.bind(at++, trimmed(*alias));
            if (media_type)
                update.bind(at++, normalize_media_type(*media_type));
            update.bind(at, id);
            update.exec();
        },
        Lock::none);
}

namespace testing {

// Passing an empty function removes the hook; it otherwise stays for every later move in the
// process.
void set_after_move_checks(std::function<void()> hook)
{
    after_move_checks() = std::move(hook);
}

} // namespace testing

} // namespace qv::storage::bot
