#include "file_manager/folder_merge.h"

#include <optional>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "file_manager/moves.h"
#include "file_manager/organiser/series_rename.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/index/folder_counters.h"
#include "storage/index/folder_names.h"
#include "storage/index/folder_tree.h"
#include "storage/index/identifier_keys.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;

constexpr std::string_view kRootFolderId = "0000000000";

auto logger()
{
    return log::get("file_manager");
}

std::string column_text(SQLite::Statement& statement, int column)
{
    return statement.getColumn(column).isNull() ? "" : statement.getColumn(column).getString();
}

std::string lower_trimmed(std::string_view value)
{
    std::string out(text::trim_unicode(value));
    for (auto& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

struct MergeFile
{
    std::int64_t rowid = 0;
    std::string message_id;
    std::string channel_id;
    std::string name;
    std::string sha256;
    std::string caption;
    std::string ext;
    bool part = false;
    std::string part_identity; // "" for a part without one: never a duplicate
};

MergeFile read_merge_file(SQLite::Statement& read, const storage::index::IdentifierKeys& keys, bool has_sha)
{
    MergeFile file;
    file.rowid = read.getColumn(0).getInt64();
    file.message_id = storage::index::plain_identifier(keys, column_text(read, 1));
    file.channel_id = storage::index::plain_identifier(keys, column_text(read, 2));
    file.name = column_text(read, 3);
    file.caption = column_text(read, 4);
    file.ext = column_text(read, 5);
    const std::string& caption = file.caption;
    const std::string& ext = file.ext;
    if (has_sha)
        file.sha256 = lower_trimmed(column_text(read, 6));
    if (const auto part = storage::parse_part_name(file.name, caption, ext)) {
        file.part = true;
        const std::string identity = storage::caption_group_identity(caption);
        if (!identity.empty())
            file.part_identity = identity + "#" + std::to_string(part->index);
    }
    return file;
}

std::string select_files_sql(bool has_caption, bool has_ext, bool has_sha)
{
    std::string sql = "SELECT rowid, message_id, channel_id, file_name, ";
    sql += has_caption ? "caption, " : "NULL, ";
    sql += has_ext ? "ext" : "NULL";
    if (has_sha)
        sql += ", sha256";
    return sql + " FROM files";
}

std::vector<MergeFile> active_files_in(sq::Database& db,
                                       const storage::index::IdentifierKeys& keys,
                                       std::string_view parent,
                                       bool has_caption,
                                       bool has_ext,
                                       bool has_sha)
{
    SQLite::Statement read(db,
                           select_files_sql(has_caption, has_ext, has_sha) +
                               " WHERE parent_id = ? AND status = 'active' ORDER BY rowid");
    read.bind(1, std::string(parent));
    std::vector<MergeFile> out;
    while (read.executeStep())
        out.push_back(read_merge_file(read, keys, has_sha));
    return out;
}

std::vector<std::pair<std::string, std::string>> active_children(sq::Database& db, std::string_view parent)
{
    SQLite::Statement read(db,
                           "SELECT id, name FROM folders WHERE parent_folders = ? AND status = 'active'"
                           " ORDER BY rowid");
    read.bind(1, std::string(parent));
    std::vector<std::pair<std::string, std::string>> out;
    while (read.executeStep())
        out.emplace_back(read.getColumn(0).getString(), column_text(read, 1));
    return out;
}

bool is_active_folder(sq::Database& db, std::string_view id)
{
    SQLite::Statement read(db, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
    read.bind(1, std::string(id));
    return read.executeStep();
}

void stamp(sq::Database& db, std::string_view id)
{
    if (!table_columns(db, "folders").contains("updated_at"))
        return;
    SQLite::Statement update(
        db, "UPDATE folders SET updated_at = CAST(strftime('%s','now') AS INTEGER) WHERE id = ?");
    update.bind(1, std::string(id));
    update.exec();
}

} // namespace

void merge_folder_contents_in_conn(sq::Database& db,
                                   const storage::index::IdentifierKeys& keys,
                                   std::string_view source_id,
                                   std::string_view target_id,
                                   MergeStats& stats,
                                   std::set<std::string>& touched,
                                   const std::optional<SeriesRenaming>& series_renaming,
                                   const Clock& clock)
{
    if (source_id.empty() || target_id.empty() || source_id == target_id || source_id == kRootFolderId)
        return;
    touched.emplace(source_id);
    touched.emplace(target_id);
    const auto inside = storage::index::folder_is_within(db, source_id, target_id);
    if (!inside)
        throw sq::TransactionAbort(
            Error(ErrorCode::invalid_argument, storage::index::damaged_chain_message()));
    if (*inside) {
        logger()->warn(
            "Merge cartelle ignorato: target dentro sorgente source={} target={}", source_id, target_id);
        return;
    }
    const auto columns = table_columns(db, "files");
    const bool has_caption = columns.contains("caption");
    const bool has_ext = columns.contains("ext");
    const bool has_sha = columns.contains("sha256");

    const auto target_files = active_files_in(db, keys, target_id, has_caption, has_ext, has_sha);
    SQLite::Statement drop(db, "DELETE FROM files WHERE rowid = ?");
    SQLite::Statement move(db, "UPDATE files SET parent_id = ? WHERE rowid = ? AND status = 'active'");
    SQLite::Statement reread(db, select_files_sql(has_caption, has_ext, has_sha) + " WHERE rowid = ?");
    for (auto file : active_files_in(db, keys, source_id, has_caption, has_ext, has_sha)) {
        if (series_renaming) {
            // Renamed as if it already lay in the target, so the new name is free there.
            if (organiser::rename_series_file_prefix_in_parent(db,
                                                               columns,
                                                               keys,
                                                               target_id,
                                                               file.channel_id,
                                                               file.message_id,
                                                               file.name,
                                                               file.caption,
                                                               file.ext,
                                                               series_renaming->source_series_name,
                                                               series_renaming->target_series_name,
                                                               &stats,
                                                               clock)) {
                reread.reset();
                reread.bind(1, file.rowid);
                if (!reread.executeStep())
                    continue;
                file = read_merge_file(reread, keys, has_sha);
            }
        }
        const MergeFile* kept = nullptr;
        if (!file.sha256.empty()) {
            for (const auto& candidate : target_files) {
                if (candidate.name != file.name || candidate.sha256 != file.sha256 ||
                    (candidate.message_id == file.message_id && candidate.channel_id == file.channel_id))
                    continue;
                if (file.part ? (!file.part_identity.empty() && candidate.part_identity == file.part_identity)
                              : !candidate.part) {
                    kept = &candidate;
                    break;
                }
            }
        }
        if (kept) {
            drop.reset();
            drop.bind(1, file.rowid);
            drop.exec();
            ++stats.hard_deleted_duplicate_files;
            logger()->info("Merge cartelle: duplicato identico eliminato permanentemente name={} sha256={} "
                           "source={}/{} kept={}/{}",
                           file.name,
                           file.sha256,
                           file.channel_id,
                           file.message_id,
                           kept->channel_id,
                           kept->message_id);
            continue;
        }
        move.reset();
        move.bind(1, std::string(target_id));
        move.bind(2, file.rowid);
        move.exec();
    }

    for (const auto& [child_id, child_name] : active_children(db, source_id)) {
        if (const auto namesake = storage::index::find_active_folder_by_name(db, target_id, child_name);
            namesake && *namesake != child_id) {
            logger()->info("Merge cartelle: fondo sottocartella duplicata {} -> {} ({})",
                           child_id,
                           *namesake,
                           child_name);
            merge_folder_contents_in_conn(
                db, keys, child_id, *namesake, stats, touched, series_renaming, clock);
            continue;
        }
        SQLite::Statement reparent(db, "UPDATE folders SET parent_folders = ? WHERE id = ?");
        reparent.bind(1, std::string(target_id));
        reparent.bind(2, child_id);
        reparent.exec();
        touched.insert(child_id);
        if (series_renaming)
            (void)organiser::rename_series_file_prefixes_in_subtree_in_conn(
                db,
                keys,
                child_id,
                series_renaming->source_series_name,
                series_renaming->target_series_name,
                &stats,
                clock);
    }
    SQLite::Statement trash(db, "UPDATE folders SET status = 'deleted' WHERE id = ?");
    trash.bind(1, std::string(source_id));
    trash.exec();
}

Result<FolderId> merge_folder_into(
    const IndexRef& index, const FolderId& source, const FolderId& target, bool repair, MergeStats* stats)
{
    MergeOptions options;
    options.repair = repair;
    return merge_folder_into(index, source, target, options, stats);
}

Result<FolderId> merge_folder_into(const IndexRef& index,
                                   const FolderId& source,
                                   const FolderId& target,
                                   const MergeOptions& options,
                                   MergeStats* stats)
{
    if (source.value.empty() || target.value.empty())
        return Error(ErrorCode::invalid_argument, "Cartella sorgente o destinazione non valida.");
    if (source.value == kRootFolderId || target.value == kRootFolderId)
        return Error(ErrorCode::invalid_argument, "Non puoi fondere la root.");
    if (source == target)
        return target;
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderMergeTimeoutSeconds));
    MergeStats local;
    MergeStats& counts = stats ? *stats : local;
    const MergeStats before = counts;
    // The checks, the merge, the paths and the counters of every touched folder share one transaction: no
    // other writer changes the tree between them, and a kill leaves either nothing or all of it.
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        counts = before; // a busy retry runs the whole body again
        const auto refuse = [](ErrorCode code, std::string message) {
            throw sq::TransactionAbort(Error(code, std::move(message)));
        };
        if (!is_active_folder(conn, source.value))
            refuse(ErrorCode::not_found, "Cartella sorgente non trovata.");
        if (!is_active_folder(conn, target.value))
            refuse(ErrorCode::not_found, "Cartella destinazione non trovata.");
        require_tree_room(conn,
                          source.value,
                          target.value,
                          false,
                          "Non puoi fondere una cartella dentro una sua sottocartella.");
        std::string source_parent;
        std::string source_name;
        std::string target_name = options.target_name;
        SQLite::Statement parent(conn, "SELECT parent_folders, name FROM folders WHERE id = ?");
        parent.bind(1, source.value);
        if (parent.executeStep()) {
            source_parent = column_text(parent, 0);
            source_name = column_text(parent, 1);
        }
        if (target_name.empty()) {
            SQLite::Statement name(conn, "SELECT name FROM folders WHERE id = ?");
            name.bind(1, target.value);
            if (name.executeStep())
                target_name = column_text(name, 0);
        }
        std::optional<SeriesRenaming> renaming;
        if (options.rename_series_file_prefixes)
            renaming = SeriesRenaming{source_name, target_name};
        std::set<std::string> touched{source_parent.empty() ? std::string(kRootFolderId) : source_parent,
                                      target.value};
        merge_folder_contents_in_conn(
            conn, index.keys, source.value, target.value, counts, touched, renaming);
        stamp(conn, source.value);
        stamp(conn, target.value);
        recompute_folder_paths(conn, target.value);
        std::vector<FolderId> folders;
        for (const auto& id : touched)
            folders.push_back(FolderId{id});
        storage::index::repair_counters_around_in_conn(conn, folders);
    }));
    if (options.repair &&
        env_text("QUIVERLY_FORCE_GLOBAL_COUNTER_REPAIR_AFTER_MERGE") == std::optional<std::string>("1"))
        (void)storage::index::repair_folder_counters(index.db_path, true);
    return target;
}

} // namespace qv::file_manager
