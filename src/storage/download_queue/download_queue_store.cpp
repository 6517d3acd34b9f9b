#include "storage/download_queue/download_queue_store.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/data_root.h"
#include "storage/settings/settings_constants.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::download_queue {
namespace {

namespace fs = std::filesystem;

constexpr double kBusySeconds = 30.0;
constexpr std::size_t kMaxErrorChars = 2000;
constexpr int kDefaultLimit = 1000;

constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS download_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    dest_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    batch_id TEXT NOT NULL DEFAULT '',
    root_name TEXT NOT NULL DEFAULT '',
    root_path TEXT NOT NULL DEFAULT '',
    relative_path TEXT NOT NULL DEFAULT '',
    requested_bot_limit INTEGER NOT NULL DEFAULT -1,
    status TEXT NOT NULL DEFAULT 'queued',
    source TEXT NOT NULL DEFAULT 'manual',
    priority INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    downloaded_bytes INTEGER NOT NULL DEFAULT 0,
    speed_bps REAL NOT NULL DEFAULT 0,
    worker_label TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    started_at INTEGER NOT NULL DEFAULT 0,
    finished_at INTEGER NOT NULL DEFAULT 0
))sql";

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_download_jobs_status_priority ON download_jobs(status, priority, id)",
    "CREATE INDEX IF NOT EXISTS idx_download_jobs_dest_path ON download_jobs(dest_path)",
    "CREATE INDEX IF NOT EXISTS idx_download_jobs_channel_message ON download_jobs(channel_id, message_id)",
    "CREATE INDEX IF NOT EXISTS idx_download_jobs_batch ON download_jobs(batch_id, relative_path)",
};

constexpr const char* kColumns =
    "id, channel_id, message_id, dest_path, file_name, batch_id, root_name, root_path, relative_path,"
    " requested_bot_limit, status, source, priority, total_bytes, downloaded_bytes, speed_bps, worker_label,"
    " attempts, error, created_at, updated_at, started_at, finished_at";

// Running, queued, paused, error, done, then anything else.
constexpr const char* kStatusOrder =
    "CASE status WHEN 'running' THEN 0 WHEN 'queued' THEN 1 WHEN 'paused' THEN 2 WHEN 'error' THEN 3"
    " WHEN 'done' THEN 4 ELSE 5 END";

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string cut_error(const std::string& text)
{
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size() && chars < kMaxErrorChars; ++chars)
        (void)text::decode_utf8(text, pos);
    return text.substr(0, pos);
}

std::string normal_status(const std::string& status)
{
    return text::to_lower_ascii(text::trim_unicode(status));
}

DownloadJob read_job(SQLite::Statement& row)
{
    DownloadJob job;
    int c = 0;
    job.id = row.getColumn(c++).getInt64();
    job.channel_id = sqlite::column_text(row.getColumn(c++));
    job.message_id = sqlite::column_text(row.getColumn(c++));
    job.dest_path = sqlite::column_text(row.getColumn(c++));
    job.file_name = sqlite::column_text(row.getColumn(c++));
    job.batch_id = sqlite::column_text(row.getColumn(c++));
    job.root_name = sqlite::column_text(row.getColumn(c++));
    job.root_path = sqlite::column_text(row.getColumn(c++));
    job.relative_path = sqlite::column_text(row.getColumn(c++));
    job.requested_bot_limit = row.getColumn(c++).getInt64();
    job.status = sqlite::column_text(row.getColumn(c++));
    job.source = sqlite::column_text(row.getColumn(c++));
    job.priority = row.getColumn(c++).getInt64();
    job.total_bytes = row.getColumn(c++).getInt64();
    job.downloaded_bytes = row.getColumn(c++).getInt64();
    job.speed_bps = row.getColumn(c++).getDouble();
    job.worker_label = sqlite::column_text(row.getColumn(c++));
    job.attempts = row.getColumn(c++).getInt64();
    job.error = sqlite::column_text(row.getColumn(c++));
    job.created_at = row.getColumn(c++).getInt64();
    job.updated_at = row.getColumn(c++).getInt64();
    job.started_at = row.getColumn(c++).getInt64();
    job.finished_at = row.getColumn(c++).getInt64();
    return job;
}

std::vector<DownloadJob> read_jobs(SQLite::Statement& query)
{
    std::vector<DownloadJob> jobs;
    while (query.executeStep())
        jobs.push_back(read_job(query));
    return jobs;
}

fs::path expanded(const std::string& path)
{
    return expand_user(path);
}

std::optional<std::int64_t> regular_file_size(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return static_cast<std::int64_t>(size);
}

template <class Body>
auto guarded(Body&& body) -> decltype(body())
{
    try {
        return body();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<void> write(SQLite::Database& db, const std::function<void(SQLite::Database&)>& body)
{
    return sqlite::write_transaction(db, body);
}

/// One statement in its own write transaction; the rows it changed.
Result<int> counted_write(SQLite::Database& db,
                          const std::string& sql,
                          const std::function<void(SQLite::Statement&)>& bind = {})
{
    int changed = 0;
    QV_TRY_VOID(write(db, [&](SQLite::Database& conn) {
        SQLite::Statement statement(conn, sql);
        if (bind)
            bind(statement);
        changed = statement.exec();
    }));
    return changed;
}

} // namespace

bool is_terminal_status(const std::string& status)
{
    return status == "done" || status == "canceled";
}

nlohmann::json job_to_json(const DownloadJob& job)
{
    return nlohmann::json{{"id", job.id},
                          {"channel_id", job.channel_id},
                          {"message_id", job.message_id},
                          {"dest_path", job.dest_path},
                          {"file_name", job.file_name},
                          {"batch_id", job.batch_id},
                          {"root_name", job.root_name},
                          {"root_path", job.root_path},
                          {"relative_path", job.relative_path},
                          {"requested_bot_limit", job.requested_bot_limit},
                          {"status", job.status},
                          {"source", job.source},
                          {"priority", job.priority},
                          {"total_bytes", job.total_bytes},
                          {"downloaded_bytes", job.downloaded_bytes},
                          {"speed_bps", job.speed_bps},
                          {"worker_label", job.worker_label},
                          {"attempts", job.attempts},
                          {"error", job.error},
                          {"created_at", job.created_at},
                          {"updated_at", job.updated_at},
                          {"started_at", job.started_at},
                          {"finished_at", job.finished_at}};
}

fs::path download_queue_db_path()
{
    return settings::root_dir_folder(kFileName) / kFileName;
}

Result<void> init_download_queue_db(SQLite::Database& db)
{
    return write(db, [](SQLite::Database& conn) {
        conn.exec(kCreateTable);
        sqlite::add_column_if_missing(conn, "download_jobs", "batch_id", "TEXT NOT NULL DEFAULT ''");
        sqlite::add_column_if_missing(conn, "download_jobs", "root_name", "TEXT NOT NULL DEFAULT ''");
        sqlite::add_column_if_missing(conn, "download_jobs", "root_path", "TEXT NOT NULL DEFAULT ''");
        sqlite::add_column_if_missing(conn, "download_jobs", "relative_path", "TEXT NOT NULL DEFAULT ''");
        sqlite::add_column_if_missing(conn, "download_jobs", "requested_bot_limit", "INTEGER NOT NULL DEFAULT -1");
        for (const char* index : kIndexes)
            conn.exec(index);
    });
}

std::vector<fs::path> resume_folders(const fs::path& dest)
{
    const auto name = dest.filename().string();
    return {dest.parent_path() / ("." + name + ".qvparts"), dest.parent_path() / ("." + name + ".qvmulti")};
}

void remove_resume_folders(const fs::path& dest)
{
    for (const auto& folder : resume_folders(dest)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

void cleanup_partial_download_files(const DownloadJob& job)
{
    const auto dest = expanded(job.dest_path);
    std::error_code ec;
    remove_resume_folders(dest);
    if (const auto size = regular_file_size(dest); size && (job.total_bytes <= 0 || *size < job.total_bytes))
        fs::remove(dest, ec);
}

std::int64_t resumable_download_bytes(const DownloadJob& job)
{
    std::int64_t sum = 0;
    for (const auto& folder : resume_folders(expanded(job.dest_path))) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec) || it->path().filename().string().rfind("part_", 0) != 0)
                continue;
            const auto size = it->file_size(entry_ec);
            if (!entry_ec)
                sum += static_cast<std::int64_t>(size);
        }
    }
    if (job.total_bytes > 0)
        sum = std::min(sum, job.total_bytes);
    return sum;
}

DownloadQueueStore::DownloadQueueStore()
    : m_file(download_queue_db_path())
{}

DownloadQueueStore::DownloadQueueStore(fs::path file)
    : m_file(std::move(file))
{}

Result<std::unique_ptr<SQLite::Database>> DownloadQueueStore::connect_download_queue_db() const
{
    std::error_code ec;
    if (!m_file.parent_path().empty())
        fs::create_directories(m_file.parent_path(), ec);
    sqlite::OpenOptions options;
    options.wal = true;
    options.lock_wait_seconds = kBusySeconds;
    QV_TRY(auto db, sqlite::open(m_file, options));
    QV_TRY_VOID(init_download_queue_db(*db));
    return db;
}

Result<std::int64_t> DownloadQueueStore::create_job(const NewJob& job) const
{
    if (text::trim_unicode(job.dest_path).empty())
        return Error{ErrorCode::invalid_argument, kMissingDestination};
    const auto dest = absolute_path(expanded(job.dest_path));
    std::string file_name = job.file_name;
    if (file_name.empty())
        file_name = dest.filename().string();
    if (file_name.empty())
        file_name = "download";
    const std::string root_path = job.root_path.empty() ? std::string() : absolute_path(expanded(job.root_path)).string();
    QV_TRY(auto db, connect_download_queue_db());
    std::int64_t id = 0;
    QV_TRY_VOID(write(*db, [&](SQLite::Database& conn) {
        const auto now = now_seconds();
        SQLite::Statement insert(conn,
                                 "INSERT INTO download_jobs (channel_id, message_id, dest_path, file_name, source,"
                                 " priority, batch_id, root_name, root_path, relative_path, requested_bot_limit,"
                                 " status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?)");
        int p = 1;
        insert.bind(p++, job.channel_id);
        insert.bind(p++, job.message_id);
        insert.bind(p++, dest.string());
        insert.bind(p++, file_name);
        insert.bind(p++, job.source.empty() ? std::string("manual") : job.source);
        insert.bind(p++, job.priority);
        insert.bind(p++, job.batch_id);
        insert.bind(p++, job.root_name);
        insert.bind(p++, root_path);
        insert.bind(p++, job.relative_path);
        insert.bind(p++, job.requested_bot_limit.value_or(-1));
        insert.bind(p++, now);
        insert.bind(p++, now);
        insert.exec();
        id = conn.getLastInsertRowid();
    }));
    return id;
}

Result<std::vector<DownloadJob>> DownloadQueueStore::list_jobs(bool include_done, int limit) const
{
    QV_TRY(auto db, connect_download_queue_db());
    return guarded([&]() -> Result<std::vector<DownloadJob>> {
        std::string sql = std::string("SELECT ") + kColumns + " FROM download_jobs";
        if (!include_done)
            sql += " WHERE status NOT IN ('done', 'canceled')";
        sql += std::string(" ORDER BY ") + kStatusOrder + ", priority DESC, id ASC LIMIT ?";
        SQLite::Statement query(*db, sql);
        query.bind(1, limit <= 0 ? kDefaultLimit : limit);
        return read_jobs(query);
    });
}

Result<std::optional<DownloadJob>> DownloadQueueStore::get_job(std::int64_t id) const
{
    QV_TRY(auto db, connect_download_queue_db());
    return guarded([&]() -> Result<std::optional<DownloadJob>> {
        SQLite::Statement query(*db, std::string("SELECT ") + kColumns + " FROM download_jobs WHERE id = ?");
        query.bind(1, id);
        if (!query.executeStep())
            return std::optional<DownloadJob>();
        return std::optional<DownloadJob>(read_job(query));
    });
}

Result<std::vector<DownloadJob>> DownloadQueueStore::next_queued_jobs(int limit) const
{
    QV_TRY(auto db, connect_download_queue_db());
    return guarded([&]() -> Result<std::vector<DownloadJob>> {
        SQLite::Statement query(*db,
                                std::string("SELECT ") + kColumns +
                                    " FROM download_jobs WHERE status = 'queued' ORDER BY priority DESC, id ASC"
                                    " LIMIT ?");
        query.bind(1, std::max(1, limit));
        return read_jobs(query);
    });
}

Result<void> DownloadQueueStore::update_job(std::int64_t id, const JobFields& fields) const
{
    std::vector<std::pair<std::string, std::function<void(SQLite::Statement&, int)>>> sets;
    auto text_field = [&](const char* name, const std::optional<std::string>& value, bool is_error) {
        if (value)
            sets.emplace_back(name, [v = is_error ? cut_error(*value) : *value](SQLite::Statement& s, int p) {
                s.bind(p, v);
            });
    };
    auto int_field = [&](const char* name, const std::optional<std::int64_t>& value) {
        if (value)
            sets.emplace_back(name, [v = *value](SQLite::Statement& s, int p) { s.bind(p, v); });
    };
    text_field("error", fields.error, true);
    if (fields.status)
        text_field("status", normal_status(*fields.status), false);
    int_field("attempts", fields.attempts);
    if (fields.speed_bps)
        sets.emplace_back("speed_bps", [v = *fields.speed_bps](SQLite::Statement& s, int p) { s.bind(p, v); });
    int_field("started_at", fields.started_at);
    int_field("finished_at", fields.finished_at);
    int_field("total_bytes", fields.total_bytes);
    text_field("worker_label", fields.worker_label, false);
    int_field("downloaded_bytes", fields.downloaded_bytes);
    int_field("requested_bot_limit", fields.requested_bot_limit);
    if (sets.empty() && !fields.updated_at)
        return ok_result();
    int_field("updated_at", fields.updated_at ? fields.updated_at : std::optional<std::int64_t>(now_seconds()));
    std::string sql = "UPDATE download_jobs SET ";
    for (std::size_t i = 0; i < sets.size(); ++i)
        sql += (i ? ", " : "") + sets[i].first + " = ?";
    sql += " WHERE id = ?";
    QV_TRY(auto db, connect_download_queue_db());
    return write(*db, [&](SQLite::Database& conn) {
        SQLite::Statement update(conn, sql);
        int p = 1;
        for (const auto& set : sets)
            set.second(update, p++);
        update.bind(p, id);
        update.exec();
    });
}

Result<bool> DownloadQueueStore::update_running_progress(const ProgressUpdate& update) const
{
    QV_TRY(auto changed, update_running_progress_many({update}));
    return changed.count(update.id) > 0;
}

Result<std::set<std::int64_t>>
DownloadQueueStore::update_running_progress_many(const std::vector<ProgressUpdate>& updates) const
{
    std::set<std::int64_t> changed;
    if (updates.empty())
        return changed;
    QV_TRY(auto db, connect_download_queue_db());
    QV_TRY_VOID(write(*db, [&](SQLite::Database& conn) {
        changed.clear();
        const auto now = now_seconds();
        SQLite::Statement update(conn,
                                 "UPDATE download_jobs SET downloaded_bytes = ?,"
                                 " total_bytes = CASE WHEN ? > 0 THEN ? ELSE total_bytes END, speed_bps = ?,"
                                 " updated_at = ? WHERE id = ? AND status = 'running'");
        for (const auto& u : updates) {
            update.reset();
            update.bind(1, std::max<std::int64_t>(0, u.downloaded_bytes));
            update.bind(2, u.total_bytes);
            update.bind(3, u.total_bytes);
            update.bind(4, std::max(0.0, u.speed_bps));
            update.bind(5, now);
            update.bind(6, u.id);
            if (update.exec() > 0)
                changed.insert(u.id);
        }
    }));
    return changed;
}

Result<bool> DownloadQueueStore::complete_job(std::int64_t id,
                                              const fs::path& path,
                                              const std::string& worker_label) const
{
    QV_TRY(auto job, get_job(id));
    const std::int64_t expected = job ? job->total_bytes : 0;
    const auto size = regular_file_size(path);
    const auto now = now_seconds();
    JobFields fields;
    fields.speed_bps = 0.0;
    if (!size) {
        fields.status = "error";
        fields.error = kFinalMissing;
        fields.worker_label = "";
        fields.finished_at = 0;
    } else if (expected > 0 && *size < expected) {
        fields.status = "error";
        fields.error = kFinalIncomplete;
        fields.downloaded_bytes = *size;
        fields.worker_label = "";
        fields.finished_at = 0;
    } else {
        fields.status = "done";
        fields.downloaded_bytes = *size;
        fields.total_bytes = *size;
        fields.worker_label = worker_label;
        fields.error = "";
        fields.finished_at = now;
    }
    QV_TRY_VOID(update_job(id, fields));
    return fields.status == std::string("done");
}

Result<void> DownloadQueueStore::mark_running(std::int64_t id, const std::string& worker_label) const
{
    QV_TRY(auto db, connect_download_queue_db());
    return write(*db, [&](SQLite::Database& conn) {
        SQLite::Statement read(conn, "SELECT attempts FROM download_jobs WHERE id = ?");
        read.bind(1, id);
        const std::int64_t attempts = read.executeStep() ? read.getColumn(0).getInt64() : 0;
        const auto now = now_seconds();
        SQLite::Statement update(conn,
                                 "UPDATE download_jobs SET status = 'running', worker_label = ?, attempts = ?,"
                                 " error = '', started_at = ?, updated_at = ? WHERE id = ?");
        update.bind(1, worker_label);
        update.bind(2, attempts + 1);
        update.bind(3, now);
        update.bind(4, now);
        update.bind(5, id);
        update.exec();
    });
}

Result<void> DownloadQueueStore::set_status(std::int64_t id,
                                            const std::string& status,
                                            const std::optional<std::string>& error) const
{
    QV_TRY_VOID(set_status_from(id, status, {}, error));
    return ok_result();
}

Result<int> DownloadQueueStore::set_status_from(std::int64_t id,
                                                const std::string& status,
                                                const std::vector<std::string>& only_from,
                                                const std::optional<std::string>& error) const
{
    const auto normal = normal_status(status);
    std::string sql = "UPDATE download_jobs SET status = ?, speed_bps = 0, updated_at = ?";
    if (error)
        sql += ", error = ?";
    if (is_terminal_status(normal))
        sql += ", finished_at = ?";
    if (normal != "running")
        sql += ", worker_label = ''";
    sql += " WHERE id = ?";
    if (!only_from.empty())
        sql += " AND status IN (" + sqlite::placeholders(only_from.size()) + ")";
    QV_TRY(auto db, connect_download_queue_db());
    return counted_write(*db, sql, [&](SQLite::Statement& update) {
        const auto now = now_seconds();
        int p = 1;
        update.bind(p++, normal);
        update.bind(p++, now);
        if (error)
            update.bind(p++, cut_error(*error));
        if (is_terminal_status(normal))
            update.bind(p++, now);
        update.bind(p++, id);
        for (const auto& from : only_from)
            update.bind(p++, from);
    });
}

Result<int> DownloadQueueStore::set_many_status(const std::vector<std::int64_t>& ids,
                                                const std::string& status,
                                                const std::optional<std::string>& error) const
{
    if (ids.empty())
        return 0;
    const auto normal = normal_status(status);
    std::string sql = "UPDATE download_jobs SET status = ?, speed_bps = 0, worker_label = '', error = ?, updated_at = ?";
    if (is_terminal_status(normal))
        sql += ", finished_at = ?";
    sql += " WHERE id IN (" + sqlite::placeholders(ids.size()) + ")";
    QV_TRY(auto db, connect_download_queue_db());
    return counted_write(*db, sql, [&](SQLite::Statement& update) {
        const auto now = now_seconds();
        int p = 1;
        update.bind(p++, normal);
        update.bind(p++, error ? cut_error(*error) : std::string());
        update.bind(p++, now);
        if (is_terminal_status(normal))
            update.bind(p++, now);
        for (const auto id : ids)
            update.bind(p++, id);
    });
}

Result<bool> DownloadQueueStore::prepare_retry(std::int64_t id, bool clean_partial) const
{
    QV_TRY(auto job, get_job(id));
    if (!job)
        return false;
    const std::int64_t downloaded = clean_partial ? 0 : resumable_download_bytes(*job);
    QV_TRY(auto db, connect_download_queue_db());
    QV_TRY(const int changed,
           counted_write(*db,
                         "UPDATE download_jobs SET status = 'queued', downloaded_bytes = ?, speed_bps = 0,"
                         " worker_label = '', error = '', finished_at = 0, updated_at = ? WHERE id = ?"
                         " AND status IN ('queued', 'running', 'paused', 'error', 'canceled')",
                         [&](SQLite::Statement& update) {
                             update.bind(1, downloaded);
                             update.bind(2, now_seconds());
                             update.bind(3, id);
                         }));
    db.reset();
    if (changed > 0 && clean_partial)
        cleanup_partial_download_files(*job);
    return changed > 0;
}

Result<int> DownloadQueueStore::prepare_many_retry(const std::vector<std::int64_t>& ids, bool clean_partial) const
{
    int count = 0;
    for (const auto id : ids) {
        QV_TRY(auto changed, prepare_retry(id, clean_partial));
        count += changed ? 1 : 0;
    }
    return count;
}

Result<int> DownloadQueueStore::recover_interrupted_jobs() const
{
    QV_TRY(auto db, connect_download_queue_db());
    return counted_write(*db,
                         "UPDATE download_jobs SET status = 'queued', speed_bps = 0, worker_label = '',"
                         " error = CASE WHEN error = '' THEN ? ELSE error END, updated_at = ? WHERE status = 'running'",
                         [](SQLite::Statement& update) {
                             update.bind(1, kInterrupted);
                             update.bind(2, now_seconds());
                         });
}

Result<int> DownloadQueueStore::reconcile_completed_jobs() const
{
    QV_TRY(auto db, connect_download_queue_db());
    int count = 0;
    QV_TRY_VOID(write(*db, [&](SQLite::Database& conn) {
        count = 0;
        SQLite::Statement query(conn,
                                "SELECT id, dest_path, total_bytes, error FROM download_jobs WHERE status = 'error'");
        struct Candidate
        {
            std::int64_t id;
            std::string dest;
            std::int64_t total;
            std::string error;
        };
        std::vector<Candidate> candidates;
        while (query.executeStep())
            candidates.push_back({query.getColumn(0).getInt64(),
                                  sqlite::column_text(query.getColumn(1)),
                                  query.getColumn(2).getInt64(),
                                  sqlite::column_text(query.getColumn(3))});
        const auto now = now_seconds();
        for (const auto& c : candidates) {
            const auto size = regular_file_size(expanded(c.dest));
            if (!size) {
                if (c.error != kLegacyFinalMissing)
                    continue;
                SQLite::Statement remove(conn, "DELETE FROM download_jobs WHERE id = ? AND status = 'error'");
                remove.bind(1, c.id);
                count += remove.exec();
                continue;
            }
            // Only a file of exactly the known size proves the download: with an unknown total the file
            // may be the user's own of that name.
            if (c.total <= 0 || *size != c.total)
                continue;
            SQLite::Statement repair(conn,
                                     "UPDATE download_jobs SET status = 'done', downloaded_bytes = ?, total_bytes = ?,"
                                     " speed_bps = 0, worker_label = '', error = '', finished_at = ?, updated_at = ?"
                                     " WHERE id = ? AND status = 'error'");
            repair.bind(1, *size);
            repair.bind(2, *size);
            repair.bind(3, now);
            repair.bind(4, now);
            repair.bind(5, c.id);
            count += repair.exec();
        }
    }));
    return count;
}

Result<int> DownloadQueueStore::clear_terminal_jobs() const
{
    QV_TRY(auto db, connect_download_queue_db());
    return counted_write(*db, "DELETE FROM download_jobs WHERE status IN ('done', 'canceled', 'error')");
}

} // namespace qv::storage::download_queue
