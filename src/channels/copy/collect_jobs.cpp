/*
 * Turns a selection of single files and folders from the index database into one flat list of copy
 * jobs. Picked files are handled first, then each picked folder is walked downwards; both ways
 * build their jobs from the same column list and pass them through one filter that drops repeats.
 * A picked file or folder that cannot be found, or an SQL failure, ends the call with an error and
 * no partial list.
 */
#include "channels/copy/collect_jobs.h"

#include <algorithm>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "file_manager/index_access.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/failure.h"

namespace qv::channels::copy {

namespace {

namespace sq = storage::sqlite;

// job_of reads these columns by position, so one inserted or moved here shifts the indexes there.
// Every query that uses the list must give the files table the alias f.
constexpr const char* kColumns =
    "f.message_id, f.channel_id, f.file_name, f.caption, f.peso, f.file_id, f.original_filename, f.date, f.type,"
    " f.ext, f.additional_info, f.parent_id";

// Callers check first that the plain message id is all digits, because std::stoll throws on text
// that does not start with a number. A digit string too long for 64 bits still throws, and
// collect_send_jobs then returns an error for the whole selection.
CopyJob job_of(SQLite::Statement& row, const storage::index::IdentifierKeys& keys, std::string relative)
{
    const auto text = [&](int i) { return sq::column_optional_text(row.getColumn(i)).value_or(""); };
    CopyJob job;
    const auto message = storage::index::plain_identifier(keys, text(0));
    job.src_message_id = std::stoll(message);
    job.src_channel_id = storage::bare_channel_id(storage::index::plain_identifier(keys, text(1)));
    job.file_name = text(2);
    job.source_caption = text(3);
    job.final_caption = job.source_caption;
    job.peso = row.getColumn(4).isNull() ? 0.0 : row.getColumn(4).getDouble();
    job.file_id = storage::index::plain_identifier(keys, text(5));
    // NULL and empty text count the same: the original name falls back to file_name and, below,
    // the type to "document".
    job.original_filename = text(6).empty() ? job.file_name : text(6);
    job.date = text(7);
    job.type = text(8).empty() ? "document" : text(8);
    job.ext = text(9);
    job.additional_info = text(10);
    job.relative_folder_path = std::move(relative);
    return job;
}

bool numeric(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

Result<std::vector<CopyJob>> collect_send_jobs(const std::filesystem::path& db_path,
                                               const storage::index::IdentifierKeys& keys,
                                               const std::vector<std::string>& folders,
                                               const std::vector<PickedFile>& files)
{
    QV_TRY(auto db, file_manager::get_db_connection(db_path));
    std::vector<CopyJob> out;
    std::set<std::pair<std::string, std::int64_t>> seen;
    // The first job for a (bare channel, message) pair wins. A file picked by itself and also
    // found below a picked folder therefore keeps its empty relative path, since picked files are
    // added first.
    const auto add = [&](CopyJob job) {
        if (seen.insert({job.src_channel_id, job.src_message_id}).second)
            out.push_back(std::move(job));
    };
    try {
        SQLite::Statement all(*db, std::string("SELECT ") + kColumns +
                                       " FROM files f WHERE f.status = 'active' OR f.status IS NULL OR f.status = ''");
        for (const auto& picked : files) {
            // The previous search usually stopped in the middle of the rows; without the reset
            // this one would go on from there and miss earlier rows.
            all.reset();
            bool found = false;
            while (all.executeStep()) {
                const auto text = [&](int i) { return sq::column_optional_text(all.getColumn(i)).value_or(""); };
                // Stored identifiers may be encrypted, so the match is made here on plain values
                // and not in the WHERE clause. The price is a scan of the active rows for each
                // picked file, up to its match.
                if (storage::index::plain_identifier(keys, text(0)) != picked.message_id ||
                    storage::bare_channel_id(storage::index::plain_identifier(keys, text(1))) !=
                        storage::bare_channel_id(picked.channel_id))
                    continue;
                // A matching row whose id is not a plain number cannot become a job; leaving the
                // loop with found still false reports it as not found. In the folder walk such
                // rows are skipped silently.
                if (!numeric(storage::index::plain_identifier(keys, text(0))))
                    break;
                add(job_of(all, keys, ""));
                found = true;
                break;
            }
            if (!found)
                return Error{ErrorCode::not_found,
                             "file non trovato nell'indice: " + picked.channel_id + "/" + picked.message_id};
        }
        SQLite::Statement folder_rows(*db, "SELECT id, name, parent_folders FROM folders WHERE status = 'active'");
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> children;
        std::map<std::string, std::string> names;
        // Only active folders enter the maps, so an inactive one cannot be picked, and the walk
        // does not reach what lies below it.
        while (folder_rows.executeStep()) {
            const auto id = folder_rows.getColumn(0).getString();
            names[id] = sq::column_optional_text(folder_rows.getColumn(1)).value_or("");
            children[sq::column_optional_text(folder_rows.getColumn(2)).value_or("")].emplace_back(
                id, names[id]);
        }
        SQLite::Statement in_folder(*db, std::string("SELECT ") + kColumns +
                                             " FROM files f WHERE f.parent_id = ? AND (f.status = 'active' OR"
                                             " f.status IS NULL OR f.status = '') ORDER BY lower(f.file_name),"
                                             " f.message_id, f.channel_id");
        for (const auto& picked : folders) {
            if (!names.contains(picked))
                return Error{ErrorCode::not_found, "cartella non trovata: " + picked};
            // Depth first from the picked folder, each folder's files before its subfolders.
            std::vector<std::pair<std::string, std::string>> stack{{picked, names[picked]}};
            while (!stack.empty()) {
                // The pair is copied out, because pop_back destroys the element it came from.
                const auto [folder, relative] = stack.back();
                stack.pop_back();
                // SQLite refuses a new binding on a statement that has been stepped and not reset.
                in_folder.reset();
                in_folder.bind(1, folder);
                while (in_folder.executeStep())
                    if (numeric(storage::index::plain_identifier(
                            keys, sq::column_optional_text(in_folder.getColumn(0)).value_or(""))))
                        add(job_of(in_folder, keys, relative));
                auto below = children[folder];
                // Sorted by descending name because the stack hands back the last entry first:
                // with subfolders A and B, B is pushed before A, so A and all below it come out
                // first. A picked folder Film gives its subfolder A the relative path "Film/A".
                std::sort(below.begin(), below.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
                for (const auto& [child, name] : below)
                    stack.emplace_back(child, relative + "/" + name);
            }
        }
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
    return out;
}

} // namespace qv::channels::copy
