#include "storage/index/fs_tree.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/sqlite/busy_policy.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

namespace fc = files_col;
namespace dc = folders_col;

constexpr double kReadLockWaitSeconds = 5.0;
constexpr double kMinWriteLockWaitSeconds = 30.0;
constexpr std::string_view kNow = "strftime('%Y-%m-%d %H:%M:%S', 'now')";

// The columns whose change can change what the tree shows; counters are not among them.
constexpr std::array<std::string_view, 11> kTrackedFileColumns = {fc::kFileName,
                                                                  fc::kParentId,
                                                                  fc::kStatus,
                                                                  fc::kPeso,
                                                                  fc::kSizeBytes,
                                                                  fc::kDate,
                                                                  fc::kExt,
                                                                  fc::kCaption,
                                                                  fc::kMessageId,
                                                                  fc::kChannelId,
                                                                  fc::kSavedSize};
constexpr std::array<std::string_view, 3> kTrackedFolderColumns = {dc::kName, dc::kParentFolders, dc::kStatus};

// Rows whose name ends in a digit (or a character beyond ASCII, which may be one) or whose caption
// mentions a part are the only ones the part-name rules can accept; the rest never need their caption.
constexpr std::string_view kCaptionWanted =
    "substr(rtrim(file_name, ' ' || char(9, 10, 11, 12, 13)), -1) GLOB '[0-9]'"
    " OR unicode(substr(rtrim(file_name, ' ' || char(9, 10, 11, 12, 13)), -1)) > 127"
    " OR caption LIKE '%part%' OR caption LIKE '%pt%'";

sqlite::OpenOptions reader_options()
{
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.lock_wait_seconds = kReadLockWaitSeconds;
    return options;
}

bool database_exists(const std::filesystem::path& db_path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(db_path, ec);
}

Error missing_database(const std::filesystem::path& db_path)
{
    return Error(ErrorCode::not_found, "Database dell'indice non trovato: " + db_path.string());
}

std::string column_or(const std::set<std::string, std::less<>>& columns, std::string_view name, std::string_view fallback)
{
    return columns.contains(name) ? std::string(name) : std::string(fallback);
}

SqlValue sql_value(const SQLite::Column& column)
{
    if (column.isInteger())
        return column.getInt64();
    if (column.isFloat())
        return column.getDouble();
    if (column.isText())
        return column.getString();
    return {};
}

/// Runs `read` on the thread's kept reader of the index; a failure closes that connection, so the next
/// read opens afresh.
template <class T, class Read>
Result<T> with_reader(const std::filesystem::path& db_path, Read&& read)
{
    if (!database_exists(db_path))
        return missing_database(db_path);
    try {
        auto opened = sqlite::thread_reader(db_path, reader_options());
        if (!opened.ok())
            return opened.error();
        const auto held = std::move(opened).value();
        return read(*held.kept);
    } catch (const std::exception& e) {
        sqlite::drop_thread_reader(db_path);
        return sqlite::to_error(e);
    }
}

std::string trigger_name(std::string_view table, std::string_view event)
{
    return "qv_fs_revision_" + std::string(table) + "_" + std::string(event);
}

std::string trigger_sql(std::string_view table,
                        std::string_view event,
                        const std::set<std::string, std::less<>>& columns,
                        const auto& tracked)
{
    std::string when;
    if (event == "ai")
        when = "AFTER INSERT ON " + std::string(table);
    else if (event == "ad")
        when = "AFTER DELETE ON " + std::string(table);
    else {
        std::string of;
        for (const auto column : tracked) {
            if (columns.contains(column))
                of += (of.empty() ? "" : ", ") + std::string(column);
        }
        when = "AFTER UPDATE OF " + of + " ON " + std::string(table);
    }
    return "CREATE TRIGGER " + trigger_name(table, event) + " " + when + " BEGIN UPDATE " +
           std::string(kFsRevisionTable) + " SET revision = revision + 1, changed_at = " + std::string(kNow) +
           " WHERE singleton = 1; END";
}

std::set<std::string, std::less<>> columns_of(sqlite::Database& db, std::string_view table)
{
    std::set<std::string, std::less<>> out;
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
    info.bind(1, std::string(table));
    while (info.executeStep())
        out.insert(info.getColumn(0).getString());
    return out;
}

/// Our triggers as they should read for the tables' current columns, by name.
std::vector<std::pair<std::string, std::string>> wanted_triggers(sqlite::Database& db)
{
    const auto files = columns_of(db, table::kFiles);
    const auto folders = columns_of(db, table::kFolders);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto event : {"ai", "au", "ad"})
        out.emplace_back(trigger_name(table::kFiles, event),
                         trigger_sql(table::kFiles, event, files, kTrackedFileColumns));
    for (const auto event : {"ai", "au", "ad"})
        out.emplace_back(trigger_name(table::kFolders, event),
                         trigger_sql(table::kFolders, event, folders, kTrackedFolderColumns));
    return out;
}

std::unique_ptr<sqlite::Database> open_writer(const std::filesystem::path& db_path)
{
    sqlite::OpenOptions options;
    options.create = false;
    options.foreign_keys = true;
    options.lock_wait_seconds = std::max(kMinWriteLockWaitSeconds, sqlite::default_busy_timeout_ms() / 1000.0);
    return sqlite::open_or_throw(db_path, options);
}

/// How many of the six triggers the database holds.
std::int64_t our_trigger_count(sqlite::KeptStatements& kept)
{
    const auto& names = fs_revision_trigger_names();
    auto triggers = kept.statement("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" +
                                   sqlite::placeholders(names.size()) + ")");
    for (std::size_t i = 0; i < names.size(); ++i)
        triggers->bind(static_cast<int>(i + 1), names[i]);
    return triggers->executeStep() ? triggers->getColumn(0).getInt64() : 0;
}

} // namespace

const std::vector<std::string>& fs_revision_trigger_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto table : {table::kFiles, table::kFolders}) {
            for (const auto event : {"ai", "au", "ad"})
                out.push_back(trigger_name(table, event));
        }
        return out;
    }();
    return names;
}

Result<FsFolderContent> read_fs_folder(const std::filesystem::path& db_path, std::string_view folder_id)
{
    return with_reader<FsFolderContent>(db_path, [&](sqlite::KeptStatements& kept) -> Result<FsFolderContent> {
        FsFolderContent out;
        const std::string folder(folder_id);
        {
            auto folders = kept.statement("SELECT rowid, id, name FROM folders"
                                          " WHERE parent_folders = ? AND status = 'active' ORDER BY rowid");
            folders->bind(1, folder);
            while (folders->executeStep())
                out.folders.push_back(FsFolderRow{folders->getColumn(0).getInt64(),
                                                  sqlite::column_text(folders->getColumn(1)),
                                                  sqlite::column_text(folders->getColumn(2))});
        }
        const auto& columns = kept.columns(table::kFiles);
        const bool has_caption = columns.contains(fc::kCaption);
        const std::string caption =
            has_caption ? "CASE WHEN " + std::string(kCaptionWanted) + " THEN caption END" : "NULL";
        auto files = kept.statement(
            "SELECT rowid, message_id, channel_id, file_name, " + column_or(columns, fc::kSizeBytes, "0") + ", " +
            column_or(columns, fc::kPeso, "NULL") + ", " + column_or(columns, fc::kDate, "NULL") + ", " +
            column_or(columns, fc::kExt, "NULL") + ", " + column_or(columns, fc::kSavedSize, "0") + ", " +
            caption + " FROM files WHERE parent_id = ? AND status = 'active' ORDER BY rowid");
        files->bind(1, folder);
        while (files->executeStep()) {
            FsFileRow row;
            row.rowid = files->getColumn(0).getInt64();
            row.message_id = sqlite::column_text(files->getColumn(1));
            row.channel_id = sqlite::column_text(files->getColumn(2));
            row.file_name = sqlite::column_text(files->getColumn(3));
            row.size_bytes = sql_value_to_size(sql_value(files->getColumn(4)));
            row.peso = sql_value(files->getColumn(5));
            row.date = sqlite::column_text(files->getColumn(6));
            row.ext = sqlite::column_text(files->getColumn(7));
            row.saved_size = sql_value_to_size(sql_value(files->getColumn(8)));
            row.caption = sqlite::column_text(files->getColumn(9));
            out.files.push_back(std::move(row));
        }
        return out;
    });
}

Result<std::string> read_saved_blob_range(const std::filesystem::path& db_path,
                                          std::int64_t rowid,
                                          std::int64_t start,
                                          std::int64_t length)
{
    return with_reader<std::string>(db_path, [&](sqlite::KeptStatements& kept) -> Result<std::string> {
        if (!kept.columns("files").contains(fc::kSavedBlob))
            return Error(ErrorCode::not_found, "Copia nel database non presente");
        // substr of a blob counts bytes: only the range leaves SQLite.
        auto row = kept.statement("SELECT substr(saved_blob, ?, ?) FROM files WHERE rowid = ?"
                                  " AND (status IS NULL OR status = '' OR status = 'active')");
        row->bind(1, start + 1);
        row->bind(2, std::max<std::int64_t>(length, 0));
        row->bind(3, rowid);
        if (!row->executeStep())
            return Error(ErrorCode::not_found, "File non trovato nell'indice");
        const auto column = row->getColumn(0);
        if (column.isNull())
            return std::string();
        return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
    });
}

Result<bool> fs_folder_is_active(const std::filesystem::path& db_path, std::string_view folder_id)
{
    if (!database_exists(db_path))
        return false;
    return with_reader<bool>(db_path, [&](sqlite::KeptStatements& kept) -> Result<bool> {
        // Up the parents, bounded: a cycle in a damaged index ends at the depth limit.
        auto up = kept.statement("WITH RECURSIVE up(id, parent, status, depth) AS ("
                                 " SELECT id, parent_folders, status, 0 FROM folders WHERE id = ?"
                                 " UNION ALL"
                                 " SELECT f.id, f.parent_folders, f.status, up.depth + 1 FROM folders f"
                                 " JOIN up ON f.id = up.parent WHERE up.depth < ? AND up.id <> ?)"
                                 " SELECT count(*), coalesce(sum(coalesce(status, '') <> 'active'), 0) FROM up");
        up->bind(1, std::string(folder_id));
        up->bind(2, kMaxFolderDepth);
        up->bind(3, std::string(kRootFolderId));
        if (!up->executeStep())
            return false;
        return up->getColumn(0).getInt64() > 0 && up->getColumn(1).getInt64() == 0;
    });
}

Result<std::vector<std::string>> read_fs_subtree_channels(const std::filesystem::path& db_path,
                                                          std::string_view folder_id)
{
    if (!database_exists(db_path))
        return std::vector<std::string>{};
    return with_reader<std::vector<std::string>>(
        db_path, [&](sqlite::KeptStatements& kept) -> Result<std::vector<std::string>> {
            auto query = kept.statement("WITH RECURSIVE down(id, depth) AS ("
                                        " SELECT ?, 0"
                                        " UNION"
                                        " SELECT f.id, down.depth + 1 FROM folders f JOIN down"
                                        " ON f.parent_folders = down.id"
                                        " WHERE f.status = 'active' AND down.depth < ?)"
                                        " SELECT DISTINCT channel_id FROM files WHERE status = 'active'"
                                        " AND parent_id IN (SELECT id FROM down) AND coalesce(channel_id, '') <> ''"
                                        " ORDER BY channel_id");
            query->bind(1, std::string(folder_id));
            query->bind(2, kMaxFolderDepth);
            std::vector<std::string> out;
            while (query->executeStep())
                out.push_back(query->getColumn(0).getString());
            return out;
        });
}

Result<FsRevision> read_fs_revision(const std::filesystem::path& db_path)
{
    return with_reader<FsRevision>(db_path, [&](sqlite::KeptStatements& kept) -> Result<FsRevision> {
        FsRevision out;
        if (kept.columns(kFsRevisionTable).empty())
            return out;
        {
            auto row = kept.statement("SELECT revision, changed_at FROM " + std::string(kFsRevisionTable) +
                                      " WHERE singleton = 1");
            if (!row->executeStep())
                return out;
            out.revision = row->getColumn(0).getInt64();
            out.changed_at = sqlite::column_text(row->getColumn(1));
        }
        out.tracked = our_trigger_count(kept) == static_cast<std::int64_t>(fs_revision_trigger_names().size());
        return out;
    });
}

Result<void> install_fs_revision_tracking(sqlite::Database& db)
{
    return sqlite::write_transaction(db, [](sqlite::Database& tx) {
        if (!sqlite::has_table(tx, table::kFiles) || !sqlite::has_table(tx, table::kFolders))
            throw sqlite::TransactionAbort(
                Error(ErrorCode::not_found, "Tabelle files e folders assenti: nessun tracciamento revisione"));
        tx.exec("CREATE TABLE IF NOT EXISTS " + std::string(kFsRevisionTable) +
                " (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), revision INTEGER NOT NULL, changed_at TEXT)");
        tx.exec("INSERT OR IGNORE INTO " + std::string(kFsRevisionTable) +
                " (singleton, revision, changed_at) VALUES (1, 0, " + std::string(kNow) + ")");
        SQLite::Statement existing(tx, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
        bool written = false;
        for (const auto& [name, sql] : wanted_triggers(tx)) {
            existing.reset();
            existing.bind(1, name);
            if (existing.executeStep() && sqlite::column_text(existing.getColumn(0)) == sql)
                continue;
            existing.reset();
            tx.exec("DROP TRIGGER IF EXISTS " + name);
            tx.exec(sql);
            written = true;
        }
        // With every trigger in place the revision is trustworthy as it stands (kept listings stay valid).
        if (!written)
            return;
        // What changed while nothing tracked it is unknown: every cached listing is stale.
        tx.exec("UPDATE " + std::string(kFsRevisionTable) + " SET revision = revision + 1, changed_at = " +
                std::string(kNow) + " WHERE singleton = 1");
    });
}

Result<void> install_fs_revision_tracking(const std::filesystem::path& db_path)
{
    if (!database_exists(db_path))
        return missing_database(db_path);
    try {
        const auto db = open_writer(db_path);
        return install_fs_revision_tracking(*db);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> remove_fs_revision_tracking(sqlite::Database& db)
{
    return sqlite::write_transaction(db, [](sqlite::Database& tx) {
        for (const auto& name : fs_revision_trigger_names())
            tx.exec("DROP TRIGGER IF EXISTS " + name);
    });
}

Result<void> remove_fs_revision_tracking(const std::filesystem::path& db_path)
{
    if (!database_exists(db_path))
        return ok_result();
    // Every server start with the share off lands here: without our triggers no write lock is taken.
    const auto present = with_reader<bool>(
        db_path, [](sqlite::KeptStatements& kept) -> Result<bool> { return our_trigger_count(kept) > 0; });
    if (present.ok() && !*present)
        return ok_result();
    try {
        const auto db = open_writer(db_path);
        return remove_fs_revision_tracking(*db);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
