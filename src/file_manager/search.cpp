/*
 * Runs two name searches over the active folders and files of the index. Both trim the query, open
 * a connection, install a progress handler that aborts SQL on a stop, and let a one-run object
 * collect folders before files, merge the parts of multi-part items and resolve display paths.
 * `run_search` gives folders and files a limit each and may narrow files through trigram
 * candidates; `run_page_search` shares one budget between them, holds a read transaction and may
 * build the full-text index first. A stop, thrown as `Canceled` or raised by SQLite, and a failure
 * end as flags in the metadata with no rows.
 */
#include "file_manager/search.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "file_manager/search_scope.h"
#include "storage/formats/text_scan.h"
#include "storage/index/search_fts.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/like_pattern.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::file_manager {

namespace {

using storage::MultipartRow;
using storage::sqlite::Database;

// The root's own row ("root") is the drive itself, never a hit of its search.
constexpr std::string_view kNotRoot = " AND id <> '0000000000'";
// The literal is repeated because the condition is one compile-time string: " AND id <> '" takes
// 12 characters, so the ten digits of the id start at offset 12. A changed ROOT_FOLDER_ID stops
// the build here instead of letting the root into the hits.
static_assert(kNotRoot.substr(12, 10) == ROOT_FOLDER_ID);

// Above this many trigram candidates the matches are dense and the name-ordered scan finds `limit` of
// them sooner than sorting the candidates would.
constexpr std::size_t kTrigramCandidateCap = 20000;

// A scan stores a Telegram name's underscores as blanks, so a query holding '_' is matched with blanks and
// underscores alike: both sides have their blanks read as '_' (still literal, never LIKE's wildcard). The
// full-text index holds the names as stored, so such a query reads by name.
bool reads_underscores(std::string_view query)
{
    return query.find('_') != std::string_view::npos;
}

// Goes with `like_column`, called with the same query: if one side folded blanks and the other did
// not, names would stop matching. The query "my_file 1" is folded to "my_file_1" and the stored
// "my file 1" is read as "my_file_1", so they meet. The folding comes before the escaping, so the
// underscores it adds are escaped too.
std::string like_pattern(std::string_view query)
{
    if (!reads_underscores(query))
        return "%" + storage::sqlite::escape_like(query) + "%";
    std::string folded(query);
    std::replace(folded.begin(), folded.end(), ' ', '_');
    return "%" + storage::sqlite::escape_like(folded) + "%";
}

// The plain column is kept for a query without '_', where a blank has to match just a blank.
std::string like_column(std::string_view column, std::string_view query)
{
    if (!reads_underscores(query))
        return std::string(column);
    return "replace(" + std::string(column) + ", ' ', '_')";
}

// Thrown by the `check_stop` methods and caught in the two entry points. It does not derive from
// std::exception, so the handlers for std::exception on the way, such as the one in
// `collapse_parts`, cannot mistake a stop for a failure.
struct Canceled
{
};

struct FolderHit
{
    std::string id;
    std::string name;
    std::string parent;
};

auto logger()
{
    return log::get("file_manager");
}

// A read transaction held while it lives (ended on every way out, so the connection goes back clean).
class ReadTransaction
{
public:
    // SQLite's plain BEGIN is deferred: the snapshot is fixed by the first read that follows, not
    // by BEGIN itself.
    ReadTransaction(Database& db, storage::sqlite::KeptStatements& kept)
        : m_db(db)
        , m_kept(kept)
    {
        begin();
    }

    ~ReadTransaction() { end(); }

    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    void begin()
    {
        m_kept.statement("BEGIN")->exec();
        // Set after BEGIN succeeded, so a BEGIN that throws leaves nothing for `end` to commit.
        m_open = true;
        m_kept.begin_read();
    }

    // May be called more than once: `run_page_search` ends the read early to build the index, and
    // the destructor calls this again, which does nothing unless `begin` reopened it. It must not
    // throw, since it also runs while an exception unwinds.
    void end() noexcept
    {
        if (!m_open)
            return;
        m_open = false;
        m_kept.end_read();
        try {
            m_kept.statement("COMMIT")->exec();
        } catch (const std::exception&) {
            try {
                // A COMMIT that failed can leave the transaction open, and the next BEGIN on this
                // connection would then be refused.
                m_db.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }

private:
    Database& m_db;
    storage::sqlite::KeptStatements& m_kept;
    bool m_open = false;
};

// Aborts the running statement of a connection once a stop is requested: SQLite calls the handler every
// kInterruptPeriod virtual-machine instructions, so a superseded search ends inside a long scan.
class InterruptOnStop
{
public:
    static constexpr int kInterruptPeriod = 5000;

    // The handler belongs to the connection and SQLite keeps one per connection, so this replaces
    // an earlier one and the destructor leaves none. SQLite holds the raw `this`, which is why the
    // object cannot be copied and has to be destroyed while the connection is still open.
    InterruptOnStop(Database& db, const StopToken& stop)
        : m_db(db)
        , m_stop(stop)
    {
        sqlite3_progress_handler(m_db.getHandle(), kInterruptPeriod, &InterruptOnStop::check, this);
    }

    ~InterruptOnStop() { sqlite3_progress_handler(m_db.getHandle(), 0, nullptr, nullptr); }

    InterruptOnStop(const InterruptOnStop&) = delete;
    InterruptOnStop& operator=(const InterruptOnStop&) = delete;

private:
    static int check(void* self)
    {
        // A non-zero answer makes SQLite fail the running statement with SQLITE_INTERRUPT; it
        // surfaces as an SQLite::Exception that `is_cancellation` turns into a canceled search.
        return static_cast<InterruptOnStop*>(self)->m_stop.stop_requested() ? 1 : 0;
    }

    Database& m_db;
    const StopToken& m_stop;
};

// Walks `ids` in batches of kSearchBatchIds while `body` asks for more; a stop request ends the walk.
void for_each_batch(const std::vector<std::string>& ids,
                    const StopToken& stop,
                    const std::function<bool(const std::vector<std::string>&)>& body)
{
    // A stop returns silently, just like a finished walk, so callers have to check the token
    // afterwards before taking the rows as complete. An empty `ids` never calls `body`.
    std::vector<std::string> batch;
    for (auto it = ids.begin(); it != ids.end();) {
        if (stop.stop_requested())
            return;
        batch.clear();
        for (; it != ids.end() && batch.size() < kSearchBatchIds; ++it)
            batch.push_back(*it);
        if (!body(batch))
            return;
    }
}

// The file hits as listed: a complete multi-part set once, at the place of its first hit, parts of no
// complete set not at all, every other row as it is.
std::vector<PageSearchRow> collapse_parts(Database& db,
                                          const FileColumns& columns,
                                          const IndexRef& index,
                                          const std::vector<MultipartRow>& files,
                                          ActiveFolders& folders)
{
    // Empty means that the grouping could not be made. The search then still answers, with a
    // rougher rule for parts further down.
    std::optional<SiblingGrouping> grouping;
    try {
        grouping = group_with_siblings(db, columns, index.keys, files, ROOT_FOLDER_ID, "file_name");
    } catch (const SQLite::Exception& e) {
        // An interrupt is a requested stop, not a grouping problem: swallowing it would let a
        // canceled search go on with the fallback.
        if (e.getErrorCode() == SQLITE_INTERRUPT)
            throw;
        grouping.reset();
    } catch (const std::exception&) {
        grouping.reset();
    }
    const auto patterns = storage::current_part_patterns();
    // Indexes of the groups already listed. If parts 1 and 3 of group 0 both matched, the first
    // inserts 0 and adds the item, the second finds 0 present and adds nothing. The output can
    // therefore be shorter than `files`, and shorter than the limit that was applied to the rows
    // before.
    std::set<std::size_t> listed;
    std::vector<PageSearchRow> out;
    for (const auto& row : files) {
        const std::string parent = row.parent_id.value_or("");
        if (grouping) {
            const auto g = grouping->group_index(row);
            if (g != std::string::npos) {
                if (listed.insert(g).second) {
                    const auto& group = grouping->groups[g];
                    out.push_back(PageSearchRow{SearchEntry{SearchEntry::Kind::file,
                                                            group.virtual_message_id(),
                                                            std::string(storage::VIRTUAL_CHANNEL_ID),
                                                            group.base_name,
                                                            group.parent_id,
                                                            folders.display_path(group.parent_id)},
                                                group.total_size(),
                                                group.date(),
                                                group.ext()});
                }
                continue;
            }
            if (grouping->parts.contains(RowKey{row.message_id, row.channel_id}))
                continue; // a part of no complete set
        } else if (storage::parse_part_name(row.file_name, row.caption, row.ext, *patterns)) {
            // Without a grouping nothing tells whether a set is complete, so a row whose name
            // reads as a part is left out rather than listed as a file of its own.
            continue;
        }
        out.push_back(PageSearchRow{SearchEntry{SearchEntry::Kind::file,
                                                row.message_id,
                                                row.channel_id,
                                                row.file_name,
                                                parent,
                                                folders.display_path(parent)},
                                    storage::sql_value_to_size(row.peso),
                                    row.date,
                                    row.ext});
    }
    return out;
}

// The search behind `run_search`, meant for one `run` per object: scope and text are kept in
// members that the finders read. It holds references to the connection, request and stop token,
// which must outlive it.
class Search
{
public:
    Search(Database& db, const IndexRef& index, const SearchRequest& request, const StopToken& stop)
        : m_db(db)
        , m_index(index)
        , m_request(request)
        , m_stop(stop)
        , m_limit(std::max(request.limit, kMinSearchLimit))
        , m_columns(FileColumns::probe(db))
        , m_folders(db)
    {}

    std::vector<SearchEntry> run(const std::string& query)
    {
        // The user's text is literal: '%', '_' and the escape character match only themselves ('_' a blank
        // too, as scans store it).
        m_text = query;
        m_pattern = like_pattern(query);
        // With no scope set the whole drive is searched. The scope is settled before either finder
        // runs, because they choose their statement by it; the list fixes the batch order and the
        // set answers membership for the trigram path.
        if (m_request.only_current && m_request.current_folder_id) {
            m_scope_order = m_folders.subtree(folder_or_root(*m_request.current_folder_id).value);
            m_scope.emplace(m_scope_order.begin(), m_scope_order.end());
        }
        // Folders and files are limited separately here: with a limit of 100, up to 100 folders
        // and 100 file rows come back, the file rows then shrinking where parts merge.
        std::vector<FolderHit> folders;
        if (m_request.include_folders)
            folders = find_folders();
        check_stop();
        const auto files = find_files();
        std::vector<SearchEntry> out;
        for (const auto& folder : folders) {
            check_stop();
            out.push_back(SearchEntry{SearchEntry::Kind::folder,
                                      folder.id,
                                      {},
                                      folder.name,
                                      folder.parent,
                                      m_folders.display_path(folder.id)});
        }
        // `for_each_batch` ends quietly on a stop, so without this check a scoped file search cut
        // short would go on as if complete.
        check_stop();
        append_files(files, out);
        return out;
    }

private:
    void check_stop() const
    {
        if (m_stop.stop_requested())
            throw Canceled{};
    }

    // In a scope the batches filter on the parent column: a folder is listed when its parent is in
    // the scope. The page's search filters on the folder's own id instead.
    std::vector<FolderHit> find_folders()
    {
        return matching<FolderHit>("SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(parent_folders, '')"
                                   " FROM folders WHERE status = 'active' AND " +
                                       like_column("name", m_text) + " LIKE ? ESCAPE '\\'" +
                                       std::string(kNotRoot),
                                   "name",
                                   "parent_folders",
                                   [](SQLite::Statement& query) {
                                       return FolderHit{query.getColumn(0).getString(),
                                                        query.getColumn(1).getString(),
                                                        query.getColumn(2).getString()};
                                   });
    }

    std::vector<MultipartRow> find_files()
    {
        // `head` holds exactly one parameter, the LIKE pattern; both the candidate statement and
        // `matching` count on it being number 1.
        const std::string head = "SELECT " + grouping_select_list(m_columns) +
                                 " FROM files WHERE status = 'active' AND " +
                                 like_column("file_name", m_text) + " LIKE ? ESCAPE '\\'";
        const auto read = [&](SQLite::Statement& query) {
            return read_grouping_row(query, m_index.keys);
        };
        // The candidate path needs a query whose blanks and underscores are taken as typed, at
        // least three characters and an index that is ready; otherwise the names are scanned with
        // LIKE.
        if (!reads_underscores(m_text) && text_uses_trigrams(m_text) &&
            storage::index::search_fts_ready(m_db)) {
            // An empty optional means more candidates than the cap, and control falls through to
            // the scan below. An empty list is a real answer, and the statement then returns no
            // rows.
            if (const auto candidates = trigram_candidates(m_db, m_text, kTrigramCandidateCap)) {
                // The rowids travel as one JSON array in a single parameter, so their number does
                // not run into SQLite's parameter limit. LIKE is still applied: the candidates
                // narrow the rows to read, the pattern decides which are hits.
                SQLite::Statement query(m_db,
                                        head + " AND rowid IN (SELECT value FROM json_each(?))"
                                               " ORDER BY file_name");
                query.bind(1, m_pattern);
                query.bind(2, json::write(nlohmann::json(*candidates), json::compact()));
                std::vector<MultipartRow> out;
                while (query.executeStep()) {
                    auto row = read(query);
                    if (!m_scope || m_scope->contains(*row.parent_id))
                        out.push_back(std::move(row));
                }
                // The order matters: the statement has no LIMIT because the scope is filtered
                // here, and cutting before the rows are in batch order would keep other rows than
                // the batched scan does.
                if (m_scope)
                    in_batch_order(out);
                if (static_cast<std::int64_t>(out.size()) > m_limit)
                    out.resize(static_cast<std::size_t>(m_limit));
                return out;
            }
        }
        return matching<MultipartRow>(head, "file_name", "parent_id", read);
    }

    // The rows of `head` (its one parameter: the pattern) by `order`, at most `limit`: in one statement, or
    // over the scope's batches of `scope_column` ids until `limit` rows came back.
    template <class Row, class Read>
    std::vector<Row>
    matching(const std::string& head, std::string_view order, std::string_view scope_column, const Read& read)
    {
        std::vector<Row> out;
        const auto collect = [&](SQLite::Statement& query) {
            while (query.executeStep())
                out.push_back(read(query));
        };
        // The LIMIT parameter comes last in both forms of the statement: number 2 without a scope,
        // after the batch's ids with one.
        const std::string tail = " ORDER BY " + std::string(order) + " LIMIT ?";
        if (!m_scope) {
            SQLite::Statement query(m_db, head + tail);
            query.bind(1, m_pattern);
            query.bind(2, m_limit);
            collect(query);
            return out;
        }
        // Rows are ordered by name within a batch, not across batches, so the hits of an earlier
        // batch come before those of a later one whatever their names.
        for_each_scope_batch([&](const std::vector<std::string>& batch) {
            SQLite::Statement query(m_db,
                                    head + " AND " + std::string(scope_column) + " IN (" +
                                        storage::sqlite::placeholders(batch.size()) + ")" + tail);
            // Each batch asks just for what is still wanted: with a limit of 100 and 70 rows from
            // the first batch, the second binds 30. The walk ends once the limit is reached, so no
            // later batch binds 0 or a negative LIMIT, which SQLite reads as no limit.
            bind_batch(query, batch, m_limit - static_cast<std::int64_t>(out.size()));
            collect(query);
            return static_cast<std::int64_t>(out.size()) < m_limit;
        });
        return out;
    }

    // The scoped statements read batch after batch, each by name: name-ordered rows put in that order, so
    // the first `limit` of them are the ones the batches would give.
    void in_batch_order(std::vector<MultipartRow>& rows) const
    {
        // The division has to cut the list as `for_each_batch` does: the first kSearchBatchIds ids
        // get 0, the next ones 1. The keys are views into `m_scope_order`, which stays unchanged
        // meanwhile.
        std::unordered_map<std::string_view, std::size_t> batch_of;
        for (std::size_t i = 0; i < m_scope_order.size(); ++i)
            batch_of.emplace(m_scope_order[i], i / kSearchBatchIds);
        // The sort is stable, so rows of one batch keep the name order they arrive in. `at` throws
        // for an unknown parent; the caller has already dropped rows outside the scope.
        std::stable_sort(rows.begin(), rows.end(), [&](const MultipartRow& a, const MultipartRow& b) {
            return batch_of.at(*a.parent_id) < batch_of.at(*b.parent_id);
        });
    }

    void for_each_scope_batch(const std::function<bool(const std::vector<std::string>&)>& body)
    {
        for_each_batch(m_scope_order, m_stop, body);
    }

    // Follows the parameter order of `matching`: for a batch of three ids the pattern is 1, the
    // ids are 2 to 4 and the limit is 5.
    void bind_batch(SQLite::Statement& query, const std::vector<std::string>& batch, std::int64_t remaining)
    {
        int at = 1;
        query.bind(at++, m_pattern);
        for (const auto& id : batch)
            query.bind(at++, id);
        query.bind(at, remaining);
    }

    void append_files(const std::vector<MultipartRow>& files, std::vector<SearchEntry>& out)
    {
        // The size, date and extension that `collapse_parts` works out are dropped; this search
        // returns the entry alone.
        for (auto& row : collapse_parts(m_db, m_columns, m_index, files, m_folders))
            out.push_back(std::move(row.entry));
    }

    Database& m_db;
    const IndexRef& m_index;
    const SearchRequest& m_request;
    const StopToken& m_stop;
    const std::int64_t m_limit;
    const FileColumns m_columns;
    ActiveFolders m_folders;
    std::string m_text;    // what the user typed
    std::string m_pattern; // its LIKE form, escaped
    // Empty for the whole drive, which differs from a set without ids: that one matches nothing.
    std::optional<std::unordered_set<std::string>> m_scope;
    std::vector<std::string> m_scope_order; // breadth-first: the batches follow the tree from the top
};

// Taken from the steady clock, so a change of the system time during a search cannot distort it.
// Fractions are cut: 1.9 ms gives 1.
std::int64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
}

// The page's search, one run: the budget covers folders and files; the text is literal ('%' and '_' match
// themselves, '_' a blank too, so a short query cannot list the whole drive); the full-text index answers at
// the whole-drive level where it is ready, and scoped searches use it as a bounded candidate window before
// they scan the subtree.
class PageSearch
{
public:
    static constexpr std::int64_t kMinCandidates = 2000;
    static constexpr std::int64_t kMaxCandidates = 20000;

    // The pattern is built from the member `m_query`, since the parameter has been moved from by
    // then. This works because members are initialised in declaration order, so `m_query` has to
    // stay declared before `m_pattern`.
    PageSearch(Database& db,
               storage::sqlite::KeptStatements& kept,
               const IndexRef& index,
               const StopToken& stop,
               const PageSearchSink& sink,
               std::string query,
               std::string fts,
               bool scoped,
               std::string folder)
        : m_db(db)
        , m_kept(kept)
        , m_index(index)
        , m_stop(stop)
        , m_sink(sink)
        , m_query(std::move(query))
        , m_fts(std::move(fts))
        , m_pattern(like_pattern(m_query))
        , m_scoped(scoped)
        , m_folder(std::move(folder))
        , m_columns(FileColumns::probe(kept))
        , m_folders(db, &kept)
    {}

    /// The rows, and whether they reached `limit`.
    std::pair<std::vector<PageSearchRow>, bool> run(bool use_fts, bool include_folders, std::int64_t limit)
    {
        // Settled once, before either search, because `find` reads it for folders and files alike.
        m_use_fts = use_fts && !reads_underscores(m_query);
        // With a limit of 100, 30 folders leave 70 for the files; 100 folders leave nothing, so
        // the file search is skipped and the result is marked truncated. The mark means that the
        // limit was reached, which also happens when there were exactly that many matches.
        std::int64_t budget = limit;
        bool truncated = false;
        progress(20, "Cerco cartelle…");
        std::vector<FolderHit> folders;
        if (include_folders && budget > 0) {
            folders = find_folders(budget);
            budget -= static_cast<std::int64_t>(folders.size());
            truncated = budget <= 0;
        }
        check_stop();
        progress(55, "Cerco file…");
        std::vector<MultipartRow> files;
        if (budget > 0) {
            files = find_files(budget);
            // The whole-drive file statements have no ORDER BY, so this sorts the rows that came
            // back; it does not make them the first ones by name on the drive.
            sort_by_lower_name(files,
                               [](const MultipartRow& row) -> const std::string& { return row.file_name; });
            budget -= static_cast<std::int64_t>(files.size());
            truncated = truncated || budget <= 0;
        }
        progress(82, "Preparo percorsi…");
        // The folders the rows refer to are collected first and loaded together with their
        // ancestors, ahead of the `display_path` calls made row by row below and in
        // `collapse_parts`.
        std::vector<std::string> shown;
        shown.reserve(folders.size() + files.size());
        for (const auto& folder : folders)
            shown.push_back(folder.id);
        for (const auto& file : files)
            shown.push_back(file.parent_id.value_or(""));
        m_folders.load_with_ancestors(shown);
        std::vector<PageSearchRow> rows;
        rows.reserve(folders.size() + files.size());
        // A folder stored without a parent is reported under the root. Folder rows carry size 0
        // and no date or extension.
        for (const auto& folder : folders)
            rows.push_back(
                PageSearchRow{SearchEntry{SearchEntry::Kind::folder,
                                          folder.id,
                                          {},
                                          folder.name,
                                          folder.parent.empty() ? std::string(ROOT_FOLDER_ID) : folder.parent,
                                          m_folders.display_path(folder.id)},
                              0,
                              {},
                              {}});
        progress(90, "Preparo risultati…");
        // Parts are merged after the budget was spent on single rows, so a truncated result can
        // hold fewer rows than the limit.
        for (auto& row : collapse_parts(m_db, m_columns, m_index, files, m_folders))
            rows.push_back(std::move(row));
        progress(100, "Ricerca completata.");
        return {std::move(rows), truncated};
    }

    void progress(int percent, const char* text) const
    {
        // The callback is optional, and calling an empty std::function would throw.
        if (m_sink.progress)
            m_sink.progress(percent, text);
    }

    void check_stop() const
    {
        if (m_stop.stop_requested())
            throw Canceled{};
    }

private:
    // Reads the subtree on first use and keeps it for both searches. It also fills `m_scope_set`
    // and `m_folded`, so `find` must call it before it filters index matches with them.
    const std::vector<std::string>& scope()
    {
        if (!m_scope) {
            m_scope = m_folders.subtree(m_folder);
            m_scope_set.insert(m_scope->begin(), m_scope->end());
            m_folded = text::casefold(m_query);
        }
        return *m_scope;
    }

    // What the two searches differ in: the table's select list and columns, and how a row is read.
    template <class Row> struct Kind
    {
        // `find_folders` and `find_files` fill this struct by position: a field added or moved
        // here has to be added or moved in both.
        std::string select; // "SELECT ... FROM <table>"
        std::string_view fts_table;
        std::string_view fts_rowid;
        std::string_view name_column;
        std::string_view scope_column;
        std::string_view like_order; // the whole-drive LIKE order ("" for none)
        std::string_view exclude;    // a condition on rows never listed ("" for none)
        std::function<Row(SQLite::Statement&)> read;
        // Returns a reference into the row. The lambdas given here spell out that return type,
        // because a deduced one would return a copy and leave the reference dangling.
        std::function<const std::string&(const Row&)> name;
        // Has to give the value of `scope_column` for the row, so that filtering index matches
        // here agrees with the IN list of the scan: the folder's id, or the file's parent.
        std::function<std::string(const Row&)> scope_key;
    };

    template <class Row, class Name> static void sort_by_lower_name(std::vector<Row>& rows, const Name& name)
    {
        // Lowercases each name once instead of at every comparison, then moves the rows into place
        // by index. Equal keys keep their order: "b", "A", "a" becomes "A", "a", "b".
        std::vector<std::pair<std::string, std::size_t>> keys;
        keys.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            keys.emplace_back(text::to_lower(name(rows[i])), i);
        std::stable_sort(
            keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Row> sorted;
        sorted.reserve(rows.size());
        for (const auto& key : keys)
            sorted.push_back(std::move(rows[key.second]));
        rows = std::move(sorted);
    }

    // The matching active rows, at most `budget`: through the index or LIKE over the whole drive; in the
    // scope, a bounded window of index matches filtered here, else LIKE over the subtree in batches.
    template <class Row> std::vector<Row> find(const Kind<Row>& kind, std::int64_t budget)
    {
        std::vector<Row> out;
        // `+status` keeps the planner off the status indexes of `folders`: on a file without statistics
        // (the product never runs ANALYZE) it would walk every active folder through one of them rather
        // than look up the few matches by rowid.
        const std::string fts_where = " WHERE rowid IN (SELECT " + std::string(kind.fts_rowid) + " FROM " +
                                      std::string(kind.fts_table) + " WHERE " + std::string(kind.fts_table) +
                                      " MATCH ?) AND +status = 'active'" + std::string(kind.exclude) +
                                      " LIMIT ?";
        // Both whole-drive forms take two parameters, the text and then the limit, so the binds
        // below serve either one.
        if (!m_scoped) {
            auto query = m_kept.statement(
                m_use_fts ? kind.select + fts_where
                          : kind.select + " WHERE status = 'active'" + std::string(kind.exclude) + " AND " +
                                like_column(kind.name_column, m_query) + " LIKE ? ESCAPE '\\'" +
                                std::string(kind.like_order) + " LIMIT ?");
            query->bind(1, m_use_fts ? m_fts : m_pattern);
            query->bind(2, budget);
            while (query->executeStep())
                out.push_back(kind.read(*query));
            return out;
        }
        const auto& ids = scope();
        // Moves `out` away, so it can be called just once, as the last step of `find`. Sorting
        // comes before cutting: the rows kept are the first by name among those collected.
        const auto first_budget = [&] {
            sort_by_lower_name(out, kind.name);
            if (static_cast<std::int64_t>(out.size()) > budget)
                out.resize(static_cast<std::size_t>(budget));
            return std::move(out);
        };
        if (m_use_fts) {
            // The window is wider than a small budget because matches outside the folder use it up
            // too: a budget of 50 reads up to 2000 matches, 5000 reads 5000 and 50000 stops at
            // 20000.
            const std::int64_t window = std::clamp(budget, kMinCandidates, kMaxCandidates);
            auto query = m_kept.statement(kind.select + fts_where);
            query->bind(1, m_fts);
            query->bind(2, window);
            // Counts the rows read before the scope filter, since that number tells whether the
            // index had more to give.
            std::int64_t candidates = 0;
            while (query->executeStep()) {
                ++candidates;
                Row row = kind.read(*query);
                // A match has to lie in the scope and also contain the query literally, compared
                // with case folded on both sides.
                if (m_scope_set.contains(kind.scope_key(row)) &&
                    text::casefold(kind.name(row)).find(m_folded) != std::string::npos)
                    out.push_back(std::move(row));
            }
            // Fewer rows than the window means that the index is exhausted and the result is
            // complete, however small. With a budget of 100 and a window of 2000, 350 matches with
            // 4 in the folder are final, while 2000 matches with 4 in the folder prove nothing and
            // lead to the scan.
            if (candidates < window || static_cast<std::int64_t>(out.size()) >= budget)
                return first_budget();
            out.clear(); // a full window with too few in the scope: the scan finds them
        }
        // The condition on excluded rows is left out here: `run_page_search` sets a scope just for
        // folders other than the root.
        for_each_batch(ids, m_stop, [&](const std::vector<std::string>& batch) {
            SQLite::Statement query(
                m_db,
                kind.select + " WHERE status = 'active' AND " + std::string(kind.scope_column) + " IN (" +
                    storage::sqlite::placeholders(batch.size()) + ") AND " +
                    like_column(kind.name_column, m_query) + " LIKE ? ESCAPE '\\' LIMIT ?");
            // The ids come first in this statement, then the pattern, then the limit;
            // `Search::bind_batch` serves a statement that starts with the pattern.
            int at = 1;
            for (const auto& id : batch)
                query.bind(at++, id);
            query.bind(at++, m_pattern);
            // What is left of the budget, so 40 after 60 of 100 rows. The floor of 1 keeps the
            // value from turning negative, which SQLite would take as no limit.
            query.bind(at, std::max<std::int64_t>(1, budget - static_cast<std::int64_t>(out.size())));
            while (query.executeStep())
                out.push_back(kind.read(query));
            return static_cast<std::int64_t>(out.size()) < budget;
        });
        // The batches end silently on a stop; this turns a half-read subtree into a cancellation
        // instead of a short result.
        check_stop();
        return first_budget();
    }

    std::vector<FolderHit> find_folders(std::int64_t budget)
    {
        return find(Kind<FolderHit>{"SELECT CAST(id AS TEXT), COALESCE(name, ''),"
                                    " COALESCE(CAST(parent_folders AS TEXT), '') FROM folders",
                                    storage::index::kFoldersSearchFts,
                                    "folder_rowid",
                                    "name",
                                    "id",
                                    " ORDER BY name COLLATE NOCASE",
                                    kNotRoot,
                                    [](SQLite::Statement& query) {
                                        return FolderHit{query.getColumn(0).getString(),
                                                         query.getColumn(1).getString(),
                                                         query.getColumn(2).getString()};
                                    },
                                    [](const FolderHit& hit) -> const std::string& { return hit.name; },
                                    [](const FolderHit& hit) {
                                        return hit.id;
                                    }},
                    budget);
    }

    std::vector<MultipartRow> find_files(std::int64_t budget)
    {
        // The two empty strings are the LIKE order and the exclusion: `run` sorts the files
        // itself, and no file row has to be kept out.
        return find(Kind<MultipartRow>{
                        "SELECT " + grouping_select_list(m_columns) + " FROM files",
                        storage::index::kFilesSearchFts,
                        "file_rowid",
                        "file_name",
                        "parent_id",
                        "",
                        "",
                        [this](SQLite::Statement& query) { return read_grouping_row(query, m_index.keys); },
                        [](const MultipartRow& row) -> const std::string& { return row.file_name; },
                        [](const MultipartRow& row) {
                            return row.parent_id.value_or("");
                        }},
                    budget);
    }

    Database& m_db;
    storage::sqlite::KeptStatements& m_kept;
    const IndexRef& m_index;
    const StopToken& m_stop;
    const PageSearchSink& m_sink;
    const std::string m_query;
    const std::string m_fts;
    const std::string m_pattern;
    const bool m_scoped;
    const std::string m_folder;
    const FileColumns m_columns;
    ActiveFolders m_folders;
    bool m_use_fts = false;
    // Empty until `scope` is first called, and never filled in a whole-drive search.
    std::optional<std::vector<std::string>> m_scope;
    std::unordered_set<std::string> m_scope_set;
    std::string m_folded;
};

// Once a stop is requested, whatever error SQLite reports counts as its consequence. The message
// is compared too, for an interrupt that arrives under another error code.
bool is_cancellation(const SQLite::Exception& e, const StopToken& stop)
{
    if (stop.stop_requested() || e.getErrorCode() == SQLITE_INTERRUPT)
        return true;
    std::string message = e.what();
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can hold in non-ASCII text.
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return message.find("interrupted") != std::string::npos;
}

} // namespace

// Does not throw for a failed search: the outcome is told by `meta`, and the entries are emptied
// on a stop or an error. A query of blanks touches no database and is neither canceled nor an
// error.
SearchResults run_search(const IndexRef& index,
                         const SearchRequest& request,
                         const StopToken& stop,
                         const SearchSink& sink,
                         const Clock& clock)
{
    SearchResults results;
    const std::string query(qv::text::trim_unicode(request.query));
    const auto start = clock.steady_now();
    if (!query.empty()) {
        try {
            auto db = get_db_connection(index.db_path);
            if (!db.ok())
                throw std::runtime_error(db.error().message);
            // Declared after the connection, so it is destroyed first and the handler is gone
            // before the connection is given up.
            const InterruptOnStop interrupt(**db, stop);
            Search search(**db, index, request, stop);
            results.entries = search.run(query);
        } catch (const Canceled&) {
            results.entries.clear();
            results.meta.canceled = true;
        } catch (const SQLite::Exception& e) {
            results.entries.clear();
            // A stop is not logged as a failure. This handler has to stand before the one for
            // std::exception, from which SQLite::Exception derives.
            if (is_cancellation(e, stop)) {
                results.meta.canceled = true;
            } else {
                log::get("file_manager")->error("Ricerca fallita: {}", e.what());
                results.meta.error = true;
            }
        } catch (const std::exception& e) {
            log::get("file_manager")->error("Ricerca fallita: {}", e.what());
            results.entries.clear();
            results.meta.error = true;
        }
        results.meta.ms = elapsed_ms(clock, start);
    }
    // Reached for empty, canceled and failed searches too, so a listener waiting for the end of a
    // search gets its call.
    if (sink.results_ready)
        sink.results_ready(results);
    return results;
}

SearchResults
run_search(const IndexRef& index, const SearchRequest& request, const StopToken& stop, const SearchSink& sink)
{
    return run_search(index, request, stop, sink, system_clock());
}

} // namespace qv::file_manager

namespace qv::file_manager {

// The rows are kept just when the run reaches `completed`; a stop or an error leaves flags and
// timing behind. The steps in between depend on their order: read transaction, index state,
// optional build, stop check, interrupt handler, search.
PageSearchResults run_page_search(const IndexRef& index,
                                  const PageSearchRequest& request,
                                  const StopToken& stop,
                                  const PageSearchSink& sink,
                                  const Clock& clock)
{
    PageSearchResults results;
    auto& meta = results.meta;
    meta.query = std::string(qv::text::trim_unicode(request.query));
    meta.folder_id = request.folder_id;
    const auto start = clock.steady_now();
    // Moves `results` out, and `meta` refers into it, so nothing may use either after this call.
    const auto finish = [&]() -> PageSearchResults {
        if (sink.results_ready)
            sink.results_ready(results);
        return std::move(results); // up to 20 000 rows: handed on, not copied
    };
    if (meta.query.empty())
        return finish();
    // The root as folder means the whole drive, which spares reading a subtree that would hold
    // every folder.
    const bool scoped = !request.folder_id.empty() && request.folder_id != ROOT_FOLDER_ID;
    const std::string fts = storage::index::fts_escape_query(meta.query);
    const std::int64_t limit = std::max(request.limit, kMinSearchLimit);
    const auto say = [&](int percent, const char* text) {
        if (sink.progress)
            sink.progress(percent, text);
    };
    try {
        say(-1, scoped ? "Preparo ricerca…" : "Preparo indice ricerca…");
        auto db = get_db_connection(index.db_path);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        auto& kept = connection_statements(db.value());
        // One read transaction for the whole run: one lock, and every statement sees the same rows.
        ReadTransaction read(**db, kept);
        // Read inside the transaction, so unless the index is built below, the state and the rows
        // searched belong to one snapshot.
        const auto state = storage::index::search_fts_state(kept);
        // A build that failed on this connection other than by a busy database (a table past dropping) is
        // not tried again at each search, as the user types: the search reads by name until the index is
        // current (an explicit build: `qvctl fm fts ensure`, the index warm-up) or the connection is new.
        bool& build_failed = kept.connection_state<bool>("search_fts.build_failed");
        // The flag lives with the connection and outlasts this run; an index found current,
        // whoever built it, clears it so that a later build may be tried again.
        if (state.current)
            build_failed = false;
        // A scoped search is content with an index that is ready but not current. A whole-drive
        // search is not: the next block either builds the index or falls back to LIKE.
        bool use_fts = !fts.empty() && state.ready;
        if (!scoped && !fts.empty() && !state.current) {
            use_fts = false;
            if (!build_failed) {
                // The first whole-drive search builds the index (a write, outside the read).
                read.end();
                const auto built = storage::index::ensure_search_fts_index_or_error(**db);
                // Opens a new transaction after the build, so the search sees the index just
                // written; the earlier snapshot would not have shown it.
                read.begin();
                use_fts = built.ok();
                // A busy database is a passing state and is not remembered, so the next
                // whole-drive search tries the build again. Other failures set the flag and skip
                // it.
                build_failed = !built.ok() &&
                               storage::sqlite::classify(built.error()) != storage::sqlite::FailureKind::busy;
            }
        }
        // The interrupt handler is installed further down, so a stop requested during the build is
        // noticed here, before the search starts.
        if (stop.stop_requested())
            throw Canceled{};
        say(-1, "Ricerca nella cartella corrente…");
        // Declared after the read transaction and so destroyed before it: the COMMIT that ends the
        // read runs without the handler, and a stop cannot abort it.
        const InterruptOnStop interrupt(**db, stop);
        PageSearch search(**db, kept, index, stop, sink, meta.query, fts, scoped, request.folder_id);
        auto [rows, truncated] = search.run(use_fts, request.include_folders, limit);
        results.rows = std::move(rows);
        meta.truncated = truncated;
        meta.limit = limit;
        // Set last, so an exception anywhere above leaves it false and the block after the
        // handlers empties the result.
        meta.completed = true;
    } catch (const Canceled&) {
        meta.canceled = true;
    } catch (const SQLite::Exception& e) {
        if (is_cancellation(e, stop)) {
            meta.canceled = true;
        } else {
            logger()->warn("Ricerca non riuscita: {}", e.what());
            meta.error = true;
        }
    } catch (const std::exception& e) {
        logger()->warn("Ricerca non riuscita: {}", e.what());
        meta.error = true;
    }
    // Gives canceled and failed runs one shape: no rows, not truncated, limit 0.
    if (!meta.completed) {
        results.rows.clear();
        meta.truncated = false;
        meta.limit = 0;
    }
    // Covers the whole run, including the time spent on building the index.
    meta.ms = elapsed_ms(clock, start);
    return finish();
}

PageSearchResults run_page_search(const IndexRef& index,
                                  const PageSearchRequest& request,
                                  const StopToken& stop,
                                  const PageSearchSink& sink)
{
    return run_page_search(index, request, stop, sink, system_clock());
}

bool text_uses_trigrams(std::string_view text)
{
    // Trigrams are runs of three characters, so a shorter text has none to look up. Code points
    // are counted, not bytes: "è1" takes three bytes in UTF-8 but is two characters, and is
    // refused.
    return qv::text::code_point_count(text) >= 3;
}

std::optional<std::vector<std::int64_t>>
trigram_candidates(storage::sqlite::Database& db, std::string_view text, std::size_t cap)
{
    // One FTS string of the text as typed (blanks included): every character inside it is literal.
    SQLite::Statement query(
        db,
        fmt::format("SELECT rowid FROM files WHERE rowid IN (SELECT file_rowid FROM {0} WHERE {0} MATCH ?)"
                    " AND status = 'active' LIMIT ?",
                    storage::index::kFilesSearchFts));
    // Expects a text that passes `text_uses_trigrams`: a shorter one would come back as an empty
    // list, which the caller reads as no match.
    query.bind(1, storage::index::fts_phrase(text));
    // One row more than the cap tells "exactly full" from "too many": with a cap of 20000, 20000
    // rows are returned, while the 20001st makes the answer an empty optional.
    query.bind(2, static_cast<std::int64_t>(cap) + 1);
    std::vector<std::int64_t> out;
    while (query.executeStep()) {
        out.push_back(query.getColumn(0).getInt64());
        if (out.size() > cap)
            return std::nullopt;
    }
    return out;
}

} // namespace qv::file_manager
