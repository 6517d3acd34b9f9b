/*
 * Hands out configured index connections and builds or checks the indexes that listings and search
 * rely on. A connection is taken from the parked ones or opened and set up; when its handle is
 * dropped, the deleter parks it again together with its prepared statements, or closes it.
 * Building and checking walk the same table of index definitions under the same column conditions,
 * so the read-only check asks for exactly the indexes the builder would create. The small column
 * probes let callers adapt to tables that lack optional columns.
 */
#include "file_manager/index_access.h"

#include <algorithm>
#include <cmath>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/assert.h"
#include "base/env.h"
#include "base/logging.h"
#include "storage/index/caption_sync_schema.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/index_statistics.h"
#include "storage/index/search_fts.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;

// A floor, not a default: shorter waits asked for by a caller are raised to it.
constexpr double kMinTimeoutSeconds = 30.0;

auto logger()
{
    return log::get("file_manager");
}

// Only the exact text "1" switches an option on; an unset variable or "true" leaves it off.
bool env_is_one(const char* name)
{
    const auto value = env_text(name);
    return value && *value == "1";
}

// Each PRAGMA on its own: one the build or the file refuses is skipped without a message.
void apply_listing_pragmas(sq::Database& db)
{
    std::vector<std::string> pragmas;
    if (env_is_one("QUIVERLY_SQLITE_SET_WAL_ON_CONNECT"))
        pragmas.emplace_back("PRAGMA journal_mode=WAL");
    pragmas.emplace_back("PRAGMA synchronous=NORMAL");
    // A negative cache_size is in KiB, so this is 64 MiB; the mmap_size below is in bytes, 256
    // MiB.
    pragmas.emplace_back("PRAGMA cache_size=-65536");
    pragmas.emplace_back("PRAGMA temp_store=MEMORY");
    // Holds only while the connection is being set up; get_db_connection puts the caller's own
    // wait in its place at the end.
    pragmas.emplace_back("PRAGMA busy_timeout=30000");
    pragmas.emplace_back("PRAGMA mmap_size=268435456");
    if (env_is_one("QUIVERLY_SQLITE_OPTIMIZE_ON_CONNECT"))
        pragmas.emplace_back("PRAGMA optimize");
    for (const auto& pragma : pragmas) {
        try {
            SQLite::Statement statement(db, pragma);
            while (statement.executeStep()) {
            }
        } catch (const std::exception&) {
        }
    }
}

// `name`, `table` and `key` go into the CREATE INDEX text as they stand, so they must be valid
// SQL. The views point at string literals, which live as long as the program.
struct IndexSpec
{
    std::string_view name;
    std::string_view table;
    std::string_view key;
    std::string_view needs; // column of `table` that must exist, "" for none
};

// Key order, directions and collations are fixed: the offset listings name four of these in index hints
// and the performance migration creates several under the same names. The file indexes leave `status` out
// (one keeps it last, so a folder's recount reads the index alone): a trash rewrites every row's status,
// and a listing reads each row it shows anyway.
constexpr std::array<IndexSpec, 17> kSearchIndexes = {{
    {"idx_folders_parent_status_name", "folders", "parent_folders, status, name", ""},
    {"idx_folders_status_name", "folders", "status, name", ""},
    {"idx_folders_id_parent", "folders", "id, parent_folders", ""},
    {"idx_files_name", "files", "file_name", ""},
    {"idx_files_parent_date_mid", "files", "parent_id, date, message_id", "date"},
    {"idx_files_parent_date_mid_chid",
     "files",
     "parent_id, date DESC, message_id DESC, channel_id DESC",
     "date"},
    {"idx_files_parent_name_mid", "files", "parent_id, file_name, message_id", ""},
    {"idx_files_parent_name_mid_chid",
     "files",
     "parent_id, file_name COLLATE NOCASE, message_id, channel_id",
     ""},
    {"idx_files_parent_ext_mid", "files", "parent_id, ext, message_id", "ext"},
    {"idx_files_parent_extkey_mid_chid",
     "files",
     "parent_id, lower(ltrim(ext, '.')), message_id, channel_id",
     "ext"},
    {"idx_files_parent_peso_mid_status", "files", "parent_id, peso, message_id, status", "peso"},
    {"idx_files_parent_peso_mid_chid",
     "files",
     "parent_id, CAST(peso AS INTEGER) DESC, message_id DESC, channel_id DESC",
     "peso"},
    {"idx_folders_parent_status_name_id", "folders", "parent_folders, status, name, id", ""},
    {"idx_folders_parent_status_filescount_id",
     "folders",
     "parent_folders, status, files_active_count, id",
     "files_active_count"},
    {"idx_folders_parent_status_filesbytes_id",
     "folders",
     "parent_folders, status, files_active_bytes, id",
     "files_active_bytes"},
    {"idx_folders_parent_status_subtree_count_id",
     "folders",
     "parent_folders, status, subtree_files_active_count, id",
     "subtree_files_active_count"},
    {"idx_folders_parent_status_subtree_bytes_id",
     "folders",
     "parent_folders, status, subtree_files_active_bytes, id",
     "subtree_files_active_bytes"},
}};

// What PRAGMA busy_timeout does, without a statement to prepare at every reuse of a kept connection.
void set_busy_timeout(sq::Database& db, int busy_ms)
{
    (void)sqlite3_busy_timeout(db.getHandle(), busy_ms);
}

} // namespace

// Runs when a Connection handle is dropped. Parking needs two things: no open transaction, which
// autocommit mode shows, because the next user would otherwise start inside it; and a known file
// identity, without which a later open could not tell whether the path still names the same file.
// If either is missing the connection is closed, and SQLite rolls back what was not committed.
void ConnectionRelease::operator()(storage::sqlite::Database* db)
{
    std::unique_ptr<storage::sqlite::Database> owned(db);
    auto kept = std::move(m_kept);
    const bool idle = owned && sqlite3_get_autocommit(owned->getHandle()) != 0;
    if (idle && m_identity) {
        sq::park_connection(m_path, m_identity, std::move(owned), std::move(kept));
    } else {
        kept.reset(); // the statements go before their connection
        sq::close_connection(m_path, m_identity, std::move(owned));
    }
}

// Works only on a handle whose deleter carries statements, as those from get_db_connection do. The
// reference must not be used after the handle is dropped, since the statements are then parked or
// destroyed with the connection.
storage::sqlite::KeptStatements& connection_statements(Connection& connection)
{
    auto& release = connection.get_deleter();
    QV_ASSERT(release.kept() != nullptr);
    return *release.kept();
}

void release_thread_connection()
{
    sq::drop_parked_connection();
}

IndexRef IndexRef::current()
{
    return IndexRef{storage::index::get_db_name(), storage::index::IdentifierKeys::current()};
}

FolderId folder_or_root(const FolderId& id)
{
    return id.value.empty() ? FolderId{std::string(ROOT_FOLDER_ID)} : id;
}

// Gives whole milliseconds for SQLite's int parameter: 5 s becomes 30000, 60 s becomes 60000, and
// NaN or infinity becomes 30000. The upper cap is the largest int, because converting a larger
// double would be undefined.
int connection_busy_timeout_ms(double timeout_seconds)
{
    const double seconds =
        std::isfinite(timeout_seconds) ? std::max(kMinTimeoutSeconds, timeout_seconds) : kMinTimeoutSeconds;
    return static_cast<int>(std::min(seconds * 1000.0, 2147483647.0));
}

Result<Connection> get_db_connection(const std::filesystem::path& db_path, double timeout_seconds)
{
    const int busy_ms = connection_busy_timeout_ms(timeout_seconds);
    const std::string path = db_path.string();
    if (auto parked = sq::take_parked_connection(db_path)) {
        Connection reused(parked->db.release(),
                          ConnectionRelease(path, parked->identity, std::move(parked->kept)));
        set_busy_timeout(*reused, busy_ms);
        return reused;
    }
    // When the path names the same file before and after the open, SQLite opened that file. The file is
    // compared by its identity alone, never held open by a descriptor of ours: closing one would drop
    // every lock this process's connections hold on it, and another process's last close would then fold
    // in and delete the log they still write to, losing what they commit.
    const auto before = sq::file_identity(db_path);
    sq::OpenOptions options;
    // A missing file is an error here instead of becoming a new, empty index.
    options.create = false;
    options.lock_wait_seconds = busy_ms / 1000.0;
    auto opened = sq::open(db_path, options);
    if (!opened.ok())
        return opened.error();
    auto db = std::move(opened).value();
    auto identity = sq::file_identity(db_path);
    if (!before || identity != before)
        identity.reset(); // replaced meanwhile: used once, never kept
    apply_listing_pragmas(*db);
    try {
        // A failure is only logged and the connection is still handed out, so an index where this
        // step fails can still be used for other work.
        storage::index::ensure_caption_sync_schema(*db);
    } catch (const std::exception& e) {
        logger()->debug("Schema caption sync non inizializzato su questa connessione: {}", e.what());
    }
    set_busy_timeout(*db, busy_ms);
    // Built on the Database object itself, which stays at the same address when its ownership
    // passes to the handle on the next line.
    auto kept = std::make_shared<sq::KeptStatements>(*db);
    return Connection(db.release(), ConnectionRelease(path, identity, std::move(kept)));
}

// A failed read gives an empty set, which the callers here treat as a table without the columns
// they need.
std::set<std::string, std::less<>> table_columns(storage::sqlite::Database& db, std::string_view table_name)
{
    try {
        return storage::index::table_columns(db, table_name);
    } catch (const std::exception&) {
        return {};
    }
}

// The "temp." prefix keeps a table of the same name in the main database untouched. The name is
// pasted in unquoted and must be a plain identifier. Because connections are reused, a temporary
// table left behind would still be there for the next user.
void drop_temp_table_quietly(sq::Database& db, std::string_view table)
{
    try {
        db.exec("DROP TABLE IF EXISTS temp." + std::string(table));
    } catch (const std::exception& e) {
        logger()->debug("Tabella temporanea {} non eliminata: {}", table, e.what());
    }
}

// Both columns are needed: with only one of them the answer is false.
bool db_has_folder_counters(storage::sqlite::Database& db)
{
    const auto columns = table_columns(db, storage::index::table::kFolders);
    return columns.contains(storage::index::folders_col::kSubtreeFilesActiveCount) &&
           columns.contains(storage::index::folders_col::kSubtreeFilesActiveBytes);
}

bool db_has_child_folder_counter(storage::sqlite::Database& db)
{
    return table_columns(db, storage::index::table::kFolders)
        .contains(storage::index::folders_col::kChildFoldersActiveCount);
}

// Best effort: a failed open, read or build ends it without an error to the caller. Each index is
// created by its own statement outside a transaction, so those finished before a failure remain
// and a later call goes on with the rest.
void ensure_search_indexes(const std::filesystem::path& db_path)
{
    auto opened = get_db_connection(db_path);
    if (!opened.ok())
        return;
    auto& db = **opened;
    const auto file_columns = table_columns(db, storage::index::table::kFiles);
    const auto folder_columns = table_columns(db, storage::index::table::kFolders);
    std::set<std::string> before;
    try {
        // Taken before the loop, because afterwards new indexes could not be told from those
        // already there.
        before = storage::index::index_names(db);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& wanted : kSearchIndexes) {
        const auto& columns = wanted.table == "files" ? file_columns : folder_columns;
        // Skips just what the table cannot support: without `peso` in files, its two indexes are
        // left out and the others are still built.
        if (columns.empty() || (!wanted.needs.empty() && !columns.contains(wanted.needs)))
            continue;
        try {
            // IF NOT EXISTS compares the name alone, so an existing index of that name with other
            // keys is kept as it is.
            db.exec(fmt::format(
                "CREATE INDEX IF NOT EXISTS {} ON {}({})", wanted.name, wanted.table, wanted.key));
        } catch (const std::exception&) {
            // Ends the whole pass, so the statistics and the full-text index are not attempted
            // either.
            return;
        }
    }
    (void)storage::index::analyze_added_indexes(db, before);
    if (!file_columns.empty() && !folder_columns.empty())
        (void)storage::index::ensure_search_fts_index(db); // logs its own failure
}

Result<bool> search_indexes_present(const std::filesystem::path& db_path)
{
    sq::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.file_mode.reset();
    QV_TRY(auto db, sq::open(db_path, options));
    try {
        std::set<std::string, std::less<>> present;
        SQLite::Statement query(*db, "SELECT type, name FROM sqlite_master WHERE type IN ('index', 'table')");
        while (query.executeStep())
            present.insert(query.getColumn(1).getString());
        const auto file_columns = table_columns(*db, storage::index::table::kFiles);
        const auto folder_columns = table_columns(*db, storage::index::table::kFolders);
        for (const auto& wanted : kSearchIndexes) {
            const auto& columns = wanted.table == "files" ? file_columns : folder_columns;
            // Must stay the same condition as in ensure_search_indexes; otherwise an index skipped
            // there would be reported missing at every check.
            if (columns.empty() || (!wanted.needs.empty() && !columns.contains(wanted.needs)))
                continue;
            if (!present.contains(wanted.name))
                return false;
        }
        // Full-text search is asked about only when both tables have columns, the same case in
        // which the builder creates it.
        return file_columns.empty() || folder_columns.empty() || storage::index::search_fts_ready(*db);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

} // namespace qv::file_manager
