/*
 * Answers from the index database whether files of a watched folder are already recorded, and
 * writes the rows for files that were sent. A lookup turns the local path into the folder and name
 * forms it may be stored under, gathers the matching active rows and lets multipart_db_completion
 * judge whether they hold the whole file. record_rows writes the folder chain and the file rows in
 * one transaction, and update_sha256 can fill in a hash once those rows exist. Each call that
 * touches the database opens its own connection, so the state threads share and change is the
 * folder id cache, under its own mutex, and the mutex that lets one record_rows run at a time.
 */
#include "transfers/upload/upload_rows.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/text/unicode.h"
#include "base/time_format.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "storage/index/row_lookup.h"
#include "storage/index/save_on_db_files.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/like_pattern.h"
#include "transfers/upload/upload_file_reads.h"
#include "transfers/upload/upload_paths.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;
namespace idx = storage::index;
namespace sq = storage::sqlite;

namespace {

// Parent id of the watched folder's own row, and the folder id given to files that lie outside the
// watched folder.
constexpr const char* kRootFolderId = "0000000000";

// Gives one spelling per folder, so paths can be compared as text and as SQL values. A relative
// path is resolved against the working directory; if that fails, the path is normalised as it
// came. Symbolic links are not resolved.
fs::path absolute_normal(const fs::path& path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(strip_windows_long_prefix(path.string())), ec);
    fs::path out = (ec ? path : absolute).lexically_normal();
    // "/data/Movies/" and "/data/Movies" are one folder.
    std::string text = out.string();
    // lexically_normal keeps a trailing slash, so it is cut here; the size test leaves "/" itself
    // intact.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

// Compares whole components, not characters: "/data/Movies2" is not within "/data/Movies", while a
// folder is within itself. Both paths must already be normalised, as a ".." would be compared like
// any other name.
bool is_within(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

// Throws when no random bytes can be had, so that no folder row is written without a fresh id.
std::string random_folder_id()
{
    auto bytes = crypto::random_bytes(16);
    if (!bytes.ok())
        throw std::runtime_error("random source unavailable: " + bytes.error().message);
    return crypto::to_hex(bytes.value());
}

std::string trim_slashes(std::string text)
{
    while (!text.empty() && (text.front() == '/' || text.front() == '\\'))
        text.erase(text.begin());
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

// Turns a failed open into an exception. prepare, record_rows and update_sha256 catch it and
// return a database error; the lookups let it reach their caller, so "not uploaded" is never
// reported for an index that could not be opened.
std::unique_ptr<sq::Database> open_db(const fs::path& db_path)
{
    auto db = idx::open_index_connection(db_path);
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    return std::move(db).value();
}

/// Ids of active folders whose path is one of `forms`.
std::vector<std::string> folder_ids_for(sq::Database& db, const std::vector<std::string>& forms)
{
    std::vector<std::string> out;
    if (forms.empty())
        return out;
    SQLite::Statement query(db,
                            "SELECT id FROM folders WHERE status = 'active' AND path IN (" +
                                sq::placeholders(forms.size()) + ")");
    int i = 1;
    for (const auto& f : forms)
        query.bind(i++, f);
    while (query.executeStep())
        out.push_back(sq::column_text(query.getColumn(0)));
    return out;
}

// `column` becomes part of the SQL text, because a column name cannot be bound; pass only a
// literal from the code. The caller makes sure that neither list is empty.
std::vector<IndexedPartRow> rows_named(sq::Database& db,
                                       const std::vector<std::string>& folder_ids,
                                       const std::vector<std::string>& names,
                                       const char* column)
{
    std::vector<IndexedPartRow> out;
    SQLite::Statement query(db,
                            fmt::format("SELECT file_name, ext, caption FROM files WHERE status = 'active'"
                                        " AND parent_id IN ({}) AND {} IN ({})",
                                        sq::placeholders(folder_ids.size()),
                                        column,
                                        sq::placeholders(names.size())));
    // Binding follows the order of the placeholders in the text: first all folder ids, then all
    // names.
    int i = 1;
    for (const auto& id : folder_ids)
        query.bind(i++, id);
    for (const auto& n : names)
        query.bind(i++, n);
    while (query.executeStep()) {
        out.push_back({sq::column_text(query.getColumn(0)),
                       sq::column_text(query.getColumn(1)),
                       sq::column_text(query.getColumn(2))});
    }
    return out;
}

/// "path = ? OR path LIKE '<path>/%'": the folder and what lies below it, never a sibling that shares
/// its beginning.
std::string below_pattern(const std::string& folder)
{
    // Escaping makes a "%" or "_" in a folder name stand for itself. It works only in a LIKE that
    // names the backslash as its ESCAPE character, as the queries here do.
    return sq::escape_like(folder) + "/%";
}

} // namespace

// With root "/data/Movies", channel "Films" and directory "/data/Movies/A" the result is
// "/data/Movies/A", "A", "Films/A", "Movies/A". For the root itself it is "/data/Movies", "Films",
// "Movies", and for a directory outside the root just the absolute path.
std::vector<std::string> db_folder_path_candidates(const fs::path& directory,
                                                   const fs::path& root,
                                                   const std::string& channel_name)
{
    const fs::path dir = absolute_normal(directory);
    const fs::path base = absolute_normal(root);
    std::vector<std::string> forms;
    std::set<std::string> keys;
    const auto add = [&](const std::string& form) {
        if (form.empty())
            return;
        // Duplicates are found by their compared form but kept as first spelled: a channel that is
        // also called "Movies" yields "Movies/A" once.
        if (keys.insert(db_path_key(form)).second)
            forms.push_back(form);
    };
    add(dir.string());
    std::string relative;
    if (dir != base && is_within(dir, base)) {
        relative = dir.lexically_relative(base).generic_string();
        add(relative);
    }
    // `relative` is empty both for the root and for a directory outside it, so the root has to be
    // tested by itself.
    const bool inside = dir == base || !relative.empty();
    if (inside) {
        std::vector<std::string> roots;
        if (!channel_name.empty())
            roots.push_back(channel_name);
        if (!base.filename().empty())
            roots.push_back(base.filename().string());
        for (const auto& r : roots)
            add(relative.empty() ? r : r + "/" + relative);
    }
    return forms;
}

// The local name comes first and is always present, so the result is never empty; rows_named
// relies on that for its IN list.
std::vector<std::string> candidate_db_names(const std::string& name, bool tmdb_sanitize)
{
    std::vector<std::string> out{name};
    if (tmdb_sanitize) {
        auto cleaned = sanitize_tmdb_from_filename(name);
        if (cleaned != name)
            out.push_back(std::move(cleaned));
    }
    return out;
}

// Both sides of a comparison must pass through here: load_uploaded_index does it with stored
// paths, keys_for with local ones. "/data/Movies/" becomes "/data/Movies", and "Movies/./A/"
// becomes "Movies/A".
std::string db_path_key(const std::string& folder)
{
    const std::string plain = strip_windows_long_prefix(folder);
    if (fs::path(plain).is_absolute())
        return absolute_normal(plain).string();
    return fs::path(trim_slashes(plain)).lexically_normal().generic_string();
}

// The root is normalised once here; the containment tests and the queries that bind it count on
// that form.
UploadIndex::UploadIndex(fs::path db_path,
                         idx::IdentifierKeys keys,
                         fs::path root,
                         std::string channel_id,
                         std::string channel_name,
                         bool tmdb_sanitize)
    : m_db_path(std::move(db_path))
    , m_keys(std::move(keys))
    , m_root(absolute_normal(root))
    , m_channel_id(std::move(channel_id))
    , m_channel_name(std::move(channel_name))
    , m_tmdb_sanitize(tmdb_sanitize)
{}

// Looks for the column first, so that a write transaction is opened only when it is missing.
Result<void> UploadIndex::prepare() const
{
    std::unique_ptr<sq::Database> db;
    try {
        db = open_db(m_db_path);
        if (sq::has_column(*db, "files", "sha256"))
            return ok_result();
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, e.what());
    }
    return sq::write_transaction(*db, [](sq::Database& conn) { sq::add_column_if_missing(conn, "files", "sha256", "TEXT"); });
}

// Rows are matched by folder and name without regard to channel or size, so a yes does not show
// that the contents are the same; exact_copy_recorded is the stricter test.
bool UploadIndex::is_file_uploaded(const fs::path& path, const LineSink& log) const
{
    const fs::path full = absolute_normal(path);
    const auto forms = db_folder_path_candidates(full.parent_path(), m_root, m_channel_name);
    const auto names = candidate_db_names(full.filename().string(), m_tmdb_sanitize);
    auto db = open_db(m_db_path);
    const auto folders = folder_ids_for(*db, forms);
    if (folders.empty())
        return false;
    // record_rows stores the local name in original_filename for each message, so this search
    // brings all parts of a split file together, although their file_name values may differ. The
    // sent name is tried only when this finds nothing.
    auto rows = rows_named(*db, folders, names, "original_filename");
    if (rows.empty())
        rows = rows_named(*db, folders, names, "file_name");
    if (rows.empty())
        return false;
    const auto completion = multipart_db_completion(rows);
    // Only a split group with parts missing is worth a log line; other incomplete results just
    // return false.
    if (!completion.complete && completion.is_multipart && log)
        log(fmt::format("🧩 Multipart incompleto nel DB per {}: {}.", full.filename().string(), completion.note));
    return completion.complete;
}

// Rows are first collected per (folder key, name), because completeness can be judged only once
// all parts of a split file are in one group.
std::set<UploadedKey> UploadIndex::load_uploaded_index(const LineSink& log) const
{
    auto db = open_db(m_db_path);
    std::map<UploadedKey, std::vector<IndexedPartRow>> groups;
    for (const auto& form : db_folder_path_candidates(m_root, m_root, m_channel_name)) {
        SQLite::Statement query(*db,
                                "SELECT fo.path, f.original_filename, f.file_name, f.ext, f.caption"
                                " FROM files f JOIN folders fo ON f.parent_id = fo.id"
                                " WHERE f.status = 'active' AND fo.status = 'active'"
                                " AND (fo.path = ? OR fo.path LIKE ? ESCAPE '\\')");
        query.bind(1, form);
        query.bind(2, below_pattern(form));
        while (query.executeStep()) {
            std::string name = sq::column_text(query.getColumn(1));
            std::string file_name = sq::column_text(query.getColumn(2));
            // A row without an original name is filed under the name it was sent with.
            if (name.empty())
                name = file_name;
            groups[{db_path_key(sq::column_text(query.getColumn(0))), name}].push_back(
                {file_name, sq::column_text(query.getColumn(3)), sq::column_text(query.getColumn(4))});
        }
    }
    std::set<UploadedKey> out;
    for (const auto& [key, rows] : groups) {
        const auto completion = multipart_db_completion(rows);
        if (completion.complete)
            out.insert(key);
        else if (completion.is_multipart && log)
            log(fmt::format("🧩 Multipart incompleto nel DB per {}: {}. Lo ricarico.", key.second, completion.note));
    }
    return out;
}

// Builds keys in the form load_uploaded_index uses, so they can be looked up in its set. Four
// folder forms and two name forms give eight keys, the most one file can have.
std::vector<UploadedKey> UploadIndex::keys_for(const fs::path& path) const
{
    const fs::path full = absolute_normal(path);
    std::vector<UploadedKey> out;
    for (const auto& form : db_folder_path_candidates(full.parent_path(), m_root, m_channel_name))
        for (const auto& name : candidate_db_names(full.filename().string(), m_tmdb_sanitize))
            out.emplace_back(db_path_key(form), name);
    return out;
}

bool UploadIndex::exact_copy_recorded(const fs::path& path) const
{
    const fs::path full = absolute_normal(path);
    std::error_code ec;
    const auto size = fs::file_size(full, ec);
    // A file that is missing, cannot be examined or is not regular has no exact copy, and the
    // database is not opened for it.
    if (ec || !fs::is_regular_file(full, ec))
        return false;
    auto db = open_db(m_db_path);
    const bool has_sha = sq::has_column(*db, "files", "sha256");
    // Only the absolute folder is accepted here, not the relative or channel forms, since those
    // could equally describe another folder. The last column is chosen by has_sha so that the
    // query stays valid, with five columns, on an index without files.sha256.
    SQLite::Statement query(*db,
                            fmt::format("SELECT f.file_name, f.ext, f.caption, f.peso, {} FROM files f"
                                        " JOIN folders fo ON f.parent_id = fo.id"
                                        " WHERE f.status = 'active' AND fo.status = 'active' AND fo.path = ?"
                                        " AND (f.original_filename = ? OR f.file_name = ?)",
                                        has_sha ? "f.sha256" : "''"));
    const std::string name = full.filename().string();
    query.bind(1, full.parent_path().string());
    query.bind(2, name);
    query.bind(3, name);
    std::vector<IndexedPartRow> rows;
    std::vector<std::pair<double, std::string>> sizes; // (peso, sha256) per row
    double total = 0;
    while (query.executeStep()) {
        rows.push_back({sq::column_text(query.getColumn(0)),
                        sq::column_text(query.getColumn(1)),
                        sq::column_text(query.getColumn(2))});
        const double peso = query.getColumn(3).getDouble();
        // The sum covers every matching row. Parts of 2000 and 500 bytes fit a local file of 2500;
        // if the 500 is recorded twice, the sum is 3000 and the split file does not count as an
        // exact copy.
        total += peso;
        sizes.emplace_back(peso, sq::column_text(query.getColumn(4)));
    }
    if (rows.empty())
        return false;
    const auto completion = multipart_db_completion(rows);
    if (!completion.complete)
        return false;
    // A split file is this file only when its parts add up to it.
    if (completion.is_multipart)
        return static_cast<std::uintmax_t>(total) == size;
    // Hashing reads the whole file, so it waits for a row that has the right size and a stored
    // hash, and is done at most once however many rows there are.
    std::optional<std::string> local_sha;
    for (const auto& [peso, sha] : sizes) {
        if (static_cast<std::uintmax_t>(peso) != size)
            continue;
        // A row without a stored hash is judged by folder, name and size alone.
        if (sha.empty())
            return true;
        if (!local_sha) {
            auto computed = calc_sha256(full);
            // A failed hash is kept as empty text: it is not tried again for the next row and
            // cannot equal a stored hash, as rows without one have already returned.
            local_sha = computed.ok() ? *computed : std::string();
        }
        if (*local_sha == sha)
            return true;
    }
    return false;
}

// Searches only the absolute form of the root, the one that leads straight back to a local path.
// record_rows writes dates as year, month, day, then time, so sorting them as text puts the newest
// first. The file itself may no longer exist.
std::optional<fs::path> UploadIndex::last_uploaded_path() const
{
    auto db = open_db(m_db_path);
    SQLite::Statement query(*db,
                            "SELECT fo.path, f.original_filename FROM files f JOIN folders fo ON f.parent_id = fo.id"
                            " WHERE f.status = 'active' AND fo.status = 'active'"
                            " AND (fo.path = ? OR fo.path LIKE ? ESCAPE '\\') ORDER BY f.date DESC LIMIT 1");
    query.bind(1, m_root.string());
    query.bind(2, below_pattern(m_root.string()));
    if (!query.executeStep())
        return std::nullopt;
    return absolute_normal(fs::path(sq::column_text(query.getColumn(0))) / sq::column_text(query.getColumn(1)));
}

// Works from the watched folder downwards by first recursing to the parent. For root
// "/data/Movies" and directory "/data/Movies/A/B" it finds or creates the rows of the root, then
// A, then B, and returns B's id. It may insert rows, so call it inside a write transaction on
// `conn`.
std::string UploadIndex::ensure_folder_chain(sq::Database& conn, const fs::path& directory)
{
    const fs::path dir = absolute_normal(directory);
    if (!is_within(dir, m_root))
        return kRootFolderId;
    const std::string parent = dir == m_root ? std::string(kRootFolderId) : ensure_folder_chain(conn, dir.parent_path());
    const std::string key = dir.string();
    std::optional<std::string> cached;
    {
        // The lock covers just the map access. It must not be held across the recursion above,
        // because std::mutex cannot be locked twice by one thread.
        const std::lock_guard lock(m_cache_mutex);
        if (const auto it = m_folder_ids.find(key); it != m_folder_ids.end())
            cached = it->second;
    }
    if (cached) {
        // A cached id is only a hint. It may come from a transaction that was rolled back, or its
        // row may since have been moved or deactivated, so it is used only if the database still
        // agrees on path, parent and status.
        SQLite::Statement check(conn,
                                "SELECT 1 FROM folders WHERE id = ? AND path = ? AND parent_folders = ?"
                                " AND status = 'active'");
        check.bind(1, *cached);
        check.bind(2, key);
        check.bind(3, parent);
        if (check.executeStep())
            return *cached;
        const std::lock_guard lock(m_cache_mutex);
        m_folder_ids.erase(key);
    }
    // Several active rows may share a path; the one inserted last wins.
    SQLite::Statement newest(conn,
                             "SELECT id, parent_folders FROM folders WHERE path = ? AND status = 'active'"
                             " ORDER BY rowid DESC LIMIT 1");
    newest.bind(1, key);
    std::string id;
    if (newest.executeStep()) {
        id = sq::column_text(newest.getColumn(0));
        // The folder is known but hangs under another parent. It is written again with its own id,
        // so files that already refer to that id keep their folder.
        if (sq::column_text(newest.getColumn(1)) != parent) {
            idx::FolderRow row{id, upload_display_name(dir.filename().string()), key, parent, std::nullopt};
            idx::insert_folder(conn, row);
        }
    } else {
        id = random_folder_id();
        // Only the shown name takes the display form. The path stays exactly as on disk, because
        // the lookups above compare it with the directory's own text.
        idx::FolderRow row{
            id, upload_display_name(dir.filename().string()), key, parent, std::string("active")};
        idx::insert_folder(conn, row);
    }
    const std::lock_guard lock(m_cache_mutex);
    m_folder_ids[key] = id;
    return id;
}

// Reads the file's bytes, makes sure the schema is there, then writes everything in one
// transaction, so either all parts of a split file get their rows or none does.
Result<void> UploadIndex::record_rows(const UploadRowsRequest& request, const LineSink& log)
{
    const std::lock_guard lock(m_write_mutex);
    std::optional<idx::FileBlob> blob;
    std::string blob_failure;
    // The bytes are read before the transaction begins, so the database is not locked during a
    // slow read. A failed read is only remembered for the log; the rows are still written.
    if (request.save_on_db && !request.multipart && request.records.size() == 1) {
        auto read = idx::read_file_blob(request.local_path);
        if (read.ok())
            blob = std::move(read).value();
        else
            blob_failure = read.error().message;
    }
    std::unique_ptr<sq::Database> db;
    try {
        db = open_db(m_db_path);
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, e.what());
    }
    if (auto schema = idx::ensure_files_schema(*db); !schema.ok())
        return schema.error();
    const idx::FileRowStore store(m_db_path, m_keys);
    // Taken once, outside the transaction, so all parts carry the same date and a retry does not
    // change it.
    const std::string date = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    std::string saved_line;
    auto written = sq::write_transaction(*db, [&](sq::Database& conn) {
        // The body can run again when the database is busy; a line left by the earlier attempt
        // must not survive.
        saved_line.clear();
        // The folder chain comes first, as each file row needs the id of its folder.
        const std::string parent = ensure_folder_chain(conn, request.local_path.parent_path());
        for (const auto& r : request.records) {
            idx::FileRow row;
            row.message_id = std::to_string(r.id);
            row.channel_id = m_channel_id;
            row.peso = static_cast<double>(r.size);
            row.file_id = row.message_id;
            // The name a scan of the channel gives this caption, so a rescan renames nothing.
            row.file_name = r.db_name && !r.db_name->empty()
                                ? *r.db_name
                                : storage::sanitize_filename(text::trim_unicode(request.upload_name));
            // The local name, not the sent one, so that is_file_uploaded finds the file again
            // after its name was cleaned for sending.
            row.original_filename = request.local_name;
            row.date = date;
            row.caption = r.cap.empty() ? request.base_caption : r.cap;
            row.parent_id = parent;
            // Derived from file_name, so it has to be set after it.
            row.ext = idx::file_extension_of(row.file_name);
            row.additional_info = std::string();
            row.status = std::string("active");
            // The message's own hash goes before the one for the whole file; with neither, the
            // text is empty and update_sha256 can fill it in.
            row.sha256 = r.sha ? *r.sha : request.sha256.value_or("");
            store.insert_file(conn, row);
        }
        if (!blob)
            return;
        // The bytes are read only for a request with exactly one record, so front() exists.
        const auto& r = request.records.front();
        auto saved = idx::register_saved_bytes(conn,
                                               m_keys,
                                               ChannelRef{m_channel_id},
                                               MessageRef{std::to_string(r.id)},
                                               request.upload_name,
                                               blob->bytes);
        // A failed copy becomes a log line instead of an exception, so the file row is still
        // committed.
        if (saved.ok() && *saved)
            saved_line = "💾 Salvato nel DB come file: " + request.upload_name;
        else
            saved_line = "⚠️ SaveOnDb fallito per " + request.upload_name + ": " +
                         (saved.ok() ? std::string("riga non trovata") : saved.error().message);
    });
    // Returns before any logging, so no line reports a copy whose transaction failed.
    if (!written.ok())
        return written;
    if (log) {
        if (!blob_failure.empty())
            log("⚠️ SaveOnDb fallito per " + request.upload_name + ": " + blob_failure);
        if (!saved_line.empty())
            log(saved_line);
    }
    return ok_result();
}

// Meant for a message whose rows are already committed: if none is found, nothing changes and the
// call still succeeds. It does not take m_write_mutex; the write transaction alone orders it
// against other writers.
Result<void> UploadIndex::update_sha256(std::int64_t message_id, const std::string& sha256) const
{
    std::unique_ptr<sq::Database> db;
    try {
        db = open_db(m_db_path);
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, e.what());
    }
    return sq::write_transaction(*db, [&](sq::Database& conn) {
        sq::add_column_if_missing(conn, "files", "sha256", "TEXT");
        // One message may have several rows; each active one gets the hash.
        for (const auto rowid : idx::find_file_rowids(conn, m_keys, m_channel_id, std::to_string(message_id))) {
            SQLite::Statement update(conn, "UPDATE files SET sha256 = ? WHERE rowid = ? AND status = 'active'");
            update.bind(1, sha256);
            update.bind(2, rowid);
            update.exec();
        }
    });
}

} // namespace qv::transfers::upload
