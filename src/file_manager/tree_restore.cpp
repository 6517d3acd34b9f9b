#include "file_manager/tree_restore.h"

#include <fstream>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/stop_token.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "file_manager/schema_probe.h"
#include "file_manager/sort_units.h"
#include "storage/index/folder_counters.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/touched_recount.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {
namespace {

namespace sq = storage::sqlite;
namespace idx = storage::index;

constexpr std::size_t kSidecarLineLimit = 64 * 1024; // a path line; the rest of the file is never read

auto logger()
{
    return log::get("file_manager");
}

struct RestoreFile
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
    std::string caption;
};

struct MoveJob
{
    const RestoreFile* file = nullptr;
    std::string path;
};

std::vector<RestoreFile> read_folder_files(sq::Database& db, const IndexRef& index, const std::string& folder)
{
    const auto columns = FileColumns::probe(db);
    SQLite::Statement query(db,
                            std::string("SELECT COALESCE(message_id, ''), COALESCE(channel_id, ''),"
                                        " COALESCE(file_name, ''), ") +
                                (columns.caption ? "COALESCE(caption, '')" : "''") +
                                " FROM files WHERE status = 'active' AND (parent_id = ?1 OR (?1 = '" +
                                std::string(ROOT_FOLDER_ID) + "' AND COALESCE(parent_id, '') = ''))" +
                                " ORDER BY rowid");
    query.bind(1, folder);
    std::vector<RestoreFile> out;
    while (query.executeStep())
        out.push_back(RestoreFile{idx::plain_identifier(index.keys, query.getColumn(0).getString()),
                                  idx::plain_identifier(index.keys, query.getColumn(1).getString()),
                                  query.getColumn(2).getString(),
                                  query.getColumn(3).getString()});
    return out;
}

/// The name without its last extension: "movie" for movie.mkv, "a.b" for a.b.c, the name itself without one.
std::string stem_of(std::string_view name)
{
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

std::optional<std::string> sidecar_ending(std::string_view name, const std::vector<std::string>& side_exts)
{
    for (const auto& ending : side_exts)
        if (!ending.empty() && name.ends_with(ending))
            return ending;
    return std::nullopt;
}

std::string read_sidecar(SidecarReader& reader, const RestoreFile& file)
{
    try {
        const auto local = reader.download_file_to_temp(
            SidecarItem{"file", file.message_id, file.channel_id, file.file_name});
        if (!local || local->empty())
            return {};
        return read_sidecar_path(*local);
    } catch (const std::exception& e) {
        logger()->debug("Sidecar percorso non leggibile {}: {}", file.file_name, e.what());
        return {};
    }
}

/// Caption jobs first, then the jobs of every sidecar for each real file of its stem.
std::vector<MoveJob> plan_jobs(const std::vector<RestoreFile>& files,
                               const TreeRestoreOptions& options,
                               SidecarReader& reader,
                               bool& any_source)
{
    std::vector<MoveJob> jobs;
    std::vector<const RestoreFile*> sidecars;
    std::map<std::string, std::vector<const RestoreFile*>> real_by_stem;
    for (const auto& file : files) {
        if (!file.caption.empty()) {
            auto path = extract_path_from_caption(file.caption);
            if (!restore_path_segments(path).empty())
                jobs.push_back(MoveJob{&file, std::move(path)});
        }
        if (sidecar_ending(file.file_name, options.side_exts))
            sidecars.push_back(&file);
        else
            real_by_stem[stem_of(file.file_name)].push_back(&file);
    }
    any_source = !jobs.empty() || !sidecars.empty();
    for (const auto* sidecar : sidecars) {
        std::string_view name = sidecar->file_name;
        name.remove_suffix(sidecar_ending(name, options.side_exts)->size());
        const auto candidates = real_by_stem.find(stem_of(name));
        if (candidates == real_by_stem.end())
            continue;
        const auto path = read_sidecar(reader, *sidecar);
        if (restore_path_segments(path).empty())
            continue;
        for (const auto* file : candidates->second)
            jobs.push_back(MoveJob{file, path});
    }
    return jobs;
}

bool asked_to_cancel(const TreeRestoreOptions& options)
{
    if (!options.cancel)
        return false;
    try {
        return options.cancel();
    } catch (...) {
        return false; // a failing check never stops the restore
    }
}

void report(const TreeRestoreOptions& options, std::int64_t done, std::int64_t total, const std::string& name)
{
    if (!options.progress)
        return;
    try {
        options.progress(done, total, "Ripristino: " + name);
    } catch (...) {
        // The caller's display must not stop the restore.
    }
}

/// Creates the job's folders below `root` and moves the file into the last one; returns that folder.
std::string run_job(
    sq::Database& db, const IndexRef& index, const std::string& root, const MoveJob& job, const Clock& clock)
{
    std::string target = root;
    for (const auto& segment : restore_path_segments(job.path))
        target = find_or_create_folder_in_conn(db, target, segment, clock);
    if (move_file_db_in_conn(db, index.keys, job.file->message_id, job.file->channel_id, target) == 0)
        throw std::runtime_error("file non piu' attivo");
    return target;
}

/// C0 controls, DEL and the C1 controls (U+0080..U+009F) as one space each.
std::string controls_as_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += ' ';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

/// The text without its ill-formed UTF-8 sequences.
std::string without_invalid_utf8(std::string_view text)
{
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto start = pos;
        const auto cp = text::decode_utf8(text, pos);
        if (cp == 0xFFFD && text.substr(start, kReplacement.size()) != kReplacement)
            continue;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

} // namespace

std::vector<std::string> restore_path_segments(std::string_view path)
{
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const auto end = path.find_first_of("/\\", begin);
        const auto raw =
            path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        auto segment = controls_as_spaces(raw);
        if (!text::trim_unicode(segment).empty() && segment != "." && segment != "..")
            out.push_back(std::move(segment));
        if (end == std::string_view::npos)
            break;
        begin = end + 1;
    }
    return out;
}

std::string read_sidecar_path(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::string line;
    char c = 0;
    while (line.size() < kSidecarLineLimit && in.get(c) && c != '\n' && c != '\r')
        line += c;
    std::string text = without_invalid_utf8(line);
    std::string cleaned;
    for (std::size_t i = 0; i < text.size(); ++i) {
        cleaned += text[i];
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\')
            ++i;
    }
    std::string_view view = cleaned;
    for (;;) {
        const auto before = view.size();
        view = text::trim_unicode(view);
        while (!view.empty() && (view.front() == '/' || view.front() == '\\'))
            view.remove_prefix(1);
        while (!view.empty() && (view.back() == '/' || view.back() == '\\'))
            view.remove_suffix(1);
        if (view.size() == before)
            break;
    }
    return std::string(view);
}

Result<TreeRestoreResult> restore_tree_from_sidecars(const IndexRef& index,
                                                     const FolderId& folder_arg,
                                                     const TreeRestoreOptions& options)
{
    const auto folder = folder_or_root(folder_arg).value;
    const Clock& clock = options.clock ? *options.clock : system_clock();
    NullSidecarReader no_reader;
    SidecarReader& reader = options.sidecars ? *options.sidecars : no_reader;
    TreeRestoreResult result;
    QV_TRY(auto db, get_db_connection(index.db_path, kTreeRestoreTimeoutSeconds));
    std::vector<RestoreFile> files;
    try {
        files = read_folder_files(*db, index, folder);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
    if (files.empty()) {
        result.reason = "empty";
        return result;
    }
    bool any_source = false;
    const auto jobs = plan_jobs(files, options, reader, any_source);
    if (!any_source) {
        result.reason = "no_paths";
        return result;
    }
    if (jobs.empty()) {
        result.reason = "no_valid_jobs";
        return result;
    }
    result.total = static_cast<std::int64_t>(jobs.size());
    std::set<std::string> filled;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        result.moved = 0;
        result.skipped = 0;
        result.canceled = false;
        filled.clear();
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (asked_to_cancel(options)) {
                result.canceled = true;
                break; // the moves made so far are committed
            }
            const auto& job = jobs[i];
            report(options, static_cast<std::int64_t>(i + 1), result.total, job.file->file_name);
            try {
                conn.exec("SAVEPOINT qv_restore_job");
                const auto target = run_job(conn, index, folder, job, clock);
                conn.exec("RELEASE qv_restore_job");
                filled.insert(target);
                ++result.moved;
            } catch (const std::exception& e) {
                logger()->warn("Ripristino alberatura: file saltato {}: {}", job.file->file_name, e.what());
                // When even this fails the transaction is gone and the error ends the restore.
                conn.exec("ROLLBACK TO qv_restore_job");
                conn.exec("RELEASE qv_restore_job");
                ++result.skipped;
            }
        }
        // In the restore's own transaction: no commit leaves the counters behind the rows.
        if (!filled.empty()) {
            std::vector<std::string> touched{folder};
            touched.insert(touched.end(), filled.begin(), filled.end());
            if (auto done = storage::index::recount_touched_folders(
                    conn, touched, storage::index::RecountScope::touched, StopToken{});
                !done.ok())
                throw sq::TransactionAbort(done.error());
        }
    }));
    db.reset();
    result.ok = !result.canceled;
    return result;
}

Result<TreeRestoreResult>
restore_tree_from_paths(const IndexRef& index, const FolderId& folder, const TreeRestoreOptions& options)
{
    return restore_tree_from_sidecars(index, folder, options);
}

nlohmann::ordered_json to_json(const TreeRestoreResult& result)
{
    nlohmann::ordered_json j{{"ok", result.ok},
                             {"moved", result.moved},
                             {"skipped", result.skipped},
                             {"total", result.total},
                             {"canceled", result.canceled}};
    if (result.reason)
        j["reason"] = *result.reason;
    return j;
}

} // namespace qv::file_manager
