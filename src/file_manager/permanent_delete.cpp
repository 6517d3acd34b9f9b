#include "file_manager/permanent_delete.h"

#include <set>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "file_manager/deletes.h"
#include "file_manager/duplicates.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/row_lookup.h"
#include "storage/index/trash.h"

namespace qv::file_manager {

namespace {

auto logger()
{
    return log::get("file_manager.permanent_delete");
}

namespace idx = storage::index;

std::string text_of(const SQLite::Column& column)
{
    return column.isNull() ? std::string() : column.getString();
}

/// A message of the selection: what the index stores and what Telegram is called with.
struct Collected
{
    std::string stored_message_id;
    std::string stored_channel_id;
    std::string date;
    DeleteRow plain;
};

class Collector
{
public:
    explicit Collector(const idx::IdentifierKeys& keys)
        : m_keys(keys)
    {}

    void add_stored(std::string message, std::string channel, std::string file_name, std::string date)
    {
        DeleteRow plain{idx::plain_identifier(m_keys, message), idx::plain_identifier(m_keys, channel), std::move(file_name)};
        if (plain.message_id.empty() || plain.channel_id.empty())
            return;
        if (!m_seen.emplace(plain.channel_id, plain.message_id).second)
            return;
        m_rows.push_back({std::move(message), std::move(channel), std::move(date), std::move(plain)});
    }

    /// The row of a plain pair as stored (its tokens under encryption).
    void add_plain(storage::sqlite::Database& db, const PhysicalFile& file)
    {
        SQLite::Statement read(db, "SELECT message_id, channel_id, file_name, date FROM files WHERE rowid = ?");
        for (const auto rowid : idx::find_file_rowids(db, m_keys, file.channel_id, file.message_id)) {
            read.reset();
            read.bind(1, rowid);
            if (!read.executeStep())
                continue;
            std::string name = text_of(read.getColumn(2));
            add_stored(text_of(read.getColumn(0)),
                       text_of(read.getColumn(1)),
                       name.empty() ? file.file_name : name,
                       text_of(read.getColumn(3)));
            return;
        }
    }

    [[nodiscard]] const std::vector<Collected>& rows() const { return m_rows; }

private:
    const idx::IdentifierKeys& m_keys;
    std::set<std::pair<std::string, std::string>> m_seen;
    std::vector<Collected> m_rows;
};

std::string count_text(std::int64_t done, std::int64_t total)
{
    return std::to_string(done) + "/" + std::to_string(total);
}

} // namespace

std::vector<std::string> selected_folder_ids(const std::vector<CutItem>& items)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& item : items)
        if (item.kind == CutItem::Kind::folder && !item.id.empty() && item.id != ROOT_FOLDER_ID &&
            seen.insert(item.id).second)
            out.push_back(item.id);
    return out;
}

DatabaseDeletion delete_from_database(const IndexRef& index, const std::vector<CutItem>& items)
{
    DatabaseDeletion out;
    std::vector<idx::FilePair> files;
    {
        auto db = get_db_connection(index.db_path);
        if (!db.ok()) {
            out.ok = false;
            out.error = db.error().message;
            return out;
        }
        std::set<std::pair<std::string, std::string>> seen;
        try {
            for (const auto& item : items) {
                if (item.kind != CutItem::Kind::file)
                    continue;
                auto rows = physical_files_for_item(*db.value(), index.keys, item);
                if (!rows.ok()) {
                    out.ok = false;
                    out.error = rows.error().message;
                    return out;
                }
                // A group and one of its parts selected together name the part once.
                for (const auto& row : rows.value())
                    if (seen.emplace(row.channel_id, row.message_id).second)
                        files.push_back({ChannelRef{row.channel_id}, MessageRef{row.message_id}});
            }
        } catch (const std::exception& e) {
            out.ok = false;
            out.error = e.what();
            return out;
        }
    }
    std::vector<FolderId> folders;
    for (auto& id : selected_folder_ids(items))
        folders.push_back(FolderId{std::move(id)});
    if (files.empty() && folders.empty())
        return out;
    idx::TrashStore store(index.db_path, index.keys);
    auto removed = store.delete_items_permanently(files, folders);
    if (!removed.ok()) {
        out.ok = false;
        out.error = removed.error().message;
        return out;
    }
    out.deleted_files = removed->files_deleted;
    out.deleted_folders = removed->folders_deleted;
    logger()->info("Cancellati dal database {} file e {} cartelle", out.deleted_files, out.deleted_folders);
    return out;
}

PermanentDeletePreparation prepare_permanent_delete(const IndexRef& index,
                                                    const std::vector<CutItem>& items,
                                                    const StopToken& stop,
                                                    const PrepareSink& sink)
{
    const auto phase = [&](const std::string& p, const std::string& detail) {
        if (sink.phase)
            sink.phase(p, detail);
    };
    const auto progress = [&](std::int64_t done, std::int64_t total) {
        if (sink.progress)
            sink.progress(done, total);
    };
    const auto log_line = [&](const std::string& line) {
        logger()->info("{}", line);
        if (sink.log)
            sink.log(line);
    };
    PermanentDeletePreparation out;
    const auto fail = [&](std::string error) {
        out.ok = false;
        out.status = "failed";
        out.error = std::move(error);
        return out;
    };
    phase("Analisi selezione", "Raccolgo file e cartelle selezionati...");
    Collector collected(index.keys);
    std::set<std::string> folders_seen;
    bool stopped = false;
    {
        auto db = get_db_connection(index.db_path);
        if (!db.ok())
            return fail(db.error().message);
        const std::int64_t total = std::max<std::int64_t>(1, static_cast<std::int64_t>(items.size()));
        try {
            // Every file below the folder whatever its status: the finalisation removes them all with it, so
            // a message left out here would stay in its channel with nothing left to find it.
            SQLite::Statement subtree(*db.value(),
                                      "WITH RECURSIVE walk(id) AS (SELECT ? UNION SELECT f.id FROM folders f"
                                      " JOIN walk ON f.parent_folders = walk.id)"
                                      " SELECT message_id, channel_id, file_name, date FROM files"
                                      " WHERE parent_id IN (SELECT id FROM walk) ORDER BY rowid");
            for (std::int64_t i = 1; i <= static_cast<std::int64_t>(items.size()); ++i) {
                if (stop.stop_requested()) {
                    stopped = true;
                    break;
                }
                progress(i - 1, total);
                const auto& item = items[static_cast<std::size_t>(i - 1)];
                if (item.kind == CutItem::Kind::file) {
                    phase("Analisi file", item.name.empty() ? "File " + count_text(i, total) : item.name);
                    auto rows = physical_files_for_item(*db.value(), index.keys, item);
                    if (!rows.ok())
                        return fail(rows.error().message);
                    for (const auto& row : rows.value())
                        collected.add_plain(*db.value(), row);
                } else if (!item.id.empty() && item.id != ROOT_FOLDER_ID) {
                    if (folders_seen.insert(item.id).second)
                        out.folder_ids.push_back(item.id);
                    const std::string name = item.name.empty() ? item.id : item.name;
                    phase("Scansione cartella", name);
                    log_line("[prepare] Scansione cartella: " + name);
                    subtree.reset();
                    subtree.bind(1, item.id);
                    while (subtree.executeStep()) {
                        if (stop.stop_requested()) {
                            stopped = true;
                            break;
                        }
                        collected.add_stored(text_of(subtree.getColumn(0)),
                                             text_of(subtree.getColumn(1)),
                                             text_of(subtree.getColumn(2)),
                                             text_of(subtree.getColumn(3)));
                    }
                    if (stopped)
                        break;
                }
                progress(i, total);
            }
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    for (const auto& row : collected.rows())
        out.file_rows.push_back(row.plain);
    if (stopped) {
        out.status = "stopped";
        return out;
    }
    log_line("[prepare] Trovati " + std::to_string(out.file_rows.size()) + " messaggi Telegram e " +
             std::to_string(out.folder_ids.size()) + " cartelle.");

    const std::int64_t steps =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(out.folder_ids.size()) + (out.file_rows.empty() ? 0 : 1));
    std::int64_t step = 0;
    for (const auto& folder : out.folder_ids) {
        if (stop.stop_requested()) {
            out.status = "stopped";
            return out;
        }
        ++step;
        phase("Spostamento nel cestino", "Cartella " + count_text(step, steps));
        log_line("[prepare] Marco deleted cartella " + folder);
        auto trashed = delete_folder_recursive(index, FolderId{folder});
        if (!trashed.ok())
            return fail(trashed.error().message);
        progress(step, steps);
    }
    if (!out.file_rows.empty()) {
        if (stop.stop_requested()) {
            out.status = "stopped";
            return out;
        }
        const std::string count = std::to_string(out.file_rows.size());
        phase("Spostamento nel cestino", count + " file");
        log_line("[prepare] Marco deleted " + count + " file");
        std::vector<idx::FilePair> pairs;
        for (const auto& row : out.file_rows)
            pairs.push_back({ChannelRef{row.channel_id}, MessageRef{row.message_id}});
        auto marked = mark_files_deleted(index, pairs);
        if (!marked.ok())
            return fail(marked.error().message);
        progress(steps, steps);
    }

    phase("Preparazione batch", "Creo la coda di cancellazione Telegram...");
    for (const auto& row : collected.rows())
        out.jobs.push_back({row.stored_message_id,
                            row.stored_channel_id,
                            row.plain.message_id,
                            storage::bare_channel_id(row.plain.channel_id),
                            row.plain.file_name,
                            row.date});
    return out;
}

bool telegram_delete_can_finalize_folders(const std::string& status, int failed)
{
    return status == "done" && failed == 0;
}

std::string permanent_delete_finish_text(const PermanentDeletePreparation& prepared,
                                         const std::string& delete_status,
                                         int delete_failed,
                                         const FolderFinalisation& finalised)
{
    if (!prepared.ok)
        return "Preparazione fallita.";
    if (prepared.status == "stopped")
        return "Operazione interrotta prima della cancellazione Telegram.";
    if (prepared.jobs.empty()) {
        if (prepared.folder_ids.empty())
            return "Nessun elemento attivo da eliminare.";
        return finalised.ok ? "Cancellazione definitiva completata." : "Pulizia database fallita.";
    }
    if (delete_status == "failed" || delete_status.empty())
        return "Modulo Telegram Delete non disponibile.";
    if (delete_status == "stopped")
        return "Operazione interrotta. Gli elementi non completati restano nel cestino.";
    if (delete_failed > 0)
        return "Cancellazione completata con errori.";
    if (!finalised.ok)
        return "Pulizia finale database fallita.";
    return "Cancellazione definitiva completata.";
}

FolderFinalisation finalize_permanent_delete(const IndexRef& index, const std::vector<std::string>& folder_ids)
{
    FolderFinalisation out;
    std::vector<FolderId> folders;
    std::set<std::string> seen;
    for (const auto& id : folder_ids)
        if (!id.empty() && id != ROOT_FOLDER_ID && seen.insert(id).second)
            folders.push_back(FolderId{id});
    if (folders.empty())
        return out;
    idx::TrashStore store(index.db_path, index.keys);
    auto removed = store.delete_items_permanently({}, folders);
    if (!removed.ok()) {
        out.ok = false;
        out.error = removed.error().message;
        return out;
    }
    out.deleted_folders = removed->folders_deleted;
    return out;
}

} // namespace qv::file_manager
