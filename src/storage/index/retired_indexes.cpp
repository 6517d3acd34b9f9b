/*
 * Keeps a fixed table that pairs each outdated index on files with the index that covers for it,
 * and works through that table in both directions. drop_retired_indexes reads the live schema,
 * makes a missing successor first, then drops the old index and reports its name;
 * create_retired_indexes builds the old set again. Both paste table entries straight into SQL
 * text, so a changed entry changes the schema. Neither opens a transaction of its own.
 */
#include "storage/index/retired_indexes.h"

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"

namespace qv::storage::index {

namespace {

// The indexes that serve in the retired ones' place, as their owners create them.
constexpr std::string_view kByMessage = "idx_files_parent_messageid";
// Definitions are pasted after "ON " as they stand, so they carry the table name too: this one
// yields CREATE INDEX IF NOT EXISTS idx_files_parent_messageid ON files(parent_id, message_id).
constexpr std::string_view kByMessageDefinition = "files(parent_id, message_id)";
constexpr std::string_view kByName = "idx_files_parent_name_mid";
constexpr std::string_view kByNameDefinition = "files(parent_id, file_name, message_id)";
constexpr std::string_view kByDate = "idx_files_parent_date_mid";
// Ascending keys also serve a newest-first listing, since SQLite can walk an index backwards, so
// the retired "date DESC" key is covered too.
constexpr std::string_view kByDateDefinition = "files(parent_id, date, message_id)";
constexpr std::string_view kBySize = "idx_files_parent_peso_mid_status";
constexpr std::string_view kBySizeDefinition = "files(parent_id, peso, message_id, status)";
constexpr std::string_view kByExtension = "idx_files_parent_extkey_mid_chid";
// An expression index helps only queries that use the same expression. For '.JPG' the key holds
// 'jpg', so dotted and undotted spellings sort together.
constexpr std::string_view kByExtensionDefinition =
    "files(parent_id, lower(ltrim(ext, '.')), message_id, channel_id)";
// Must stay equal to the text in kTrashIndexSql: both use IF NOT EXISTS under one name, so with
// two different texts the first to run would decide the layout.
constexpr std::string_view kTrashDefinition = "files(status, parent_id) WHERE status = 'deleted'";

} // namespace

const std::vector<RetiredIndex>& retired_indexes()
{
    // Built once, on first use. The fields are views of string literals and constants, so the
    // returned reference and its entries stay valid for the rest of the program.
    static const std::vector<RetiredIndex> kRetired = {
        // Repeats of others.
        {"idx_files_channel", "", "", "files(channel_id)"}, // the primary key (channel_id, message_id)
        {"idx_files_folder", kByMessage, kByMessageDefinition, "files(parent_id)"},
        {"idx_files_folder_active", kByMessage, kByMessageDefinition, "files(parent_id, status)"},
        {"idx_files_parent_status", kByMessage, kByMessageDefinition, "files(parent_id, status)"},
        {"idx_files_parent_status_name", kByName, kByNameDefinition, "files(parent_id, status, file_name)"},
        {"idx_files_parent_status_filename",
         kByName,
         kByNameDefinition,
         "files(parent_id, status, file_name)"},
        {"idx_files_parent_status_date", kByDate, kByDateDefinition, "files(parent_id, status, date DESC)"},
        // Keys with `status`, which every trashed or restored row rewrites.
        {"idx_files_parent_status_messageid",
         kByMessage,
         kByMessageDefinition,
         "files(parent_id, status, message_id)"},
        {"idx_files_parent_status_name_mid",
         kByName,
         kByNameDefinition,
         "files(parent_id, status, file_name, message_id)"},
        {"idx_files_parent_status_date_mid",
         kByDate,
         kByDateDefinition,
         "files(parent_id, status, date, message_id)"},
        {"idx_files_parent_status_ext_mid",
         "idx_files_parent_ext_mid",
         "files(parent_id, ext, message_id)",
         "files(parent_id, status, ext, message_id)"},
        {"idx_files_parent_status_peso_mid",
         kBySize,
         kBySizeDefinition,
         "files(parent_id, status, peso, message_id)"},
        {"idx_files_parent_status_peso", kBySize, kBySizeDefinition, "files(parent_id, status, peso)"},
        {"idx_files_parent_status_name_mid_chid",
         "idx_files_parent_name_mid_chid",
         "files(parent_id, file_name COLLATE NOCASE, message_id, channel_id)",
         "files(parent_id, status, file_name COLLATE NOCASE, message_id, channel_id)"},
        {"idx_files_parent_status_date_mid_chid",
         "idx_files_parent_date_mid_chid",
         "files(parent_id, date DESC, message_id DESC, channel_id DESC)",
         "files(parent_id, status, date DESC, message_id DESC, channel_id DESC)"},
        {"idx_files_parent_status_ext_mid_chid",
         kByExtension,
         kByExtensionDefinition,
         "files(parent_id, status, ext COLLATE NOCASE, message_id, channel_id)"},
        // The Ext column sorts by the extension without its dot in lower case: nothing orders by the stored
        // text any more.
        {"idx_files_parent_ext_mid_chid",
         kByExtension,
         kByExtensionDefinition,
         "files(parent_id, ext COLLATE NOCASE, message_id, channel_id)"},
        {"idx_files_parent_status_peso_mid_chid",
         "idx_files_parent_peso_mid_chid",
         "files(parent_id, CAST(peso AS INTEGER) DESC, message_id DESC, channel_id DESC)",
         "files(parent_id, status, CAST(peso AS INTEGER) DESC, message_id DESC, channel_id DESC)"},
        {"idx_files_status_name", "idx_files_name", "files(file_name)", "files(status, file_name)"},
        {"idx_files_active", kTrashIndex, kTrashDefinition, "files(status)"},
        {"idx_files_status_channel_message", "", "", "files(status, channel_id, message_id)"},
        {"idx_files_status_parent", kByMessage, kByMessageDefinition, "files(status, parent_id)"},
        {"idx_upload_files_parent_status_original",
         "idx_upload_files_parent_original",
         "files(parent_id, original_filename)",
         "files(parent_id, status, original_filename)"},
        {"idx_upload_files_parent_status_file_name",
         kByName,
         kByNameDefinition,
         "files(parent_id, status, file_name)"},
        {"idx_files_save_on_db_parent",
         "idx_files_parent_save_on_db",
         "files(parent_id, save_on_db)",
         "files(parent_id, save_on_db, status)"},
    };
    return kRetired;
}

std::vector<std::string> drop_retired_indexes(sqlite::Database& db)
{
    // Looks up by name alone: an index of that name with other columns also counts as present.
    SQLite::Statement present(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    const auto exists = [&](std::string_view name) {
        present.reset();
        present.bind(1, std::string(name));
        const bool found = present.executeStep();
        // Stopping on a found row leaves the read open, which would make a later DROP INDEX fail
        // as locked.
        present.reset();
        return found;
    };
    SQLite::Statement key(db,
                          "SELECT 1 FROM pragma_table_info('files') WHERE name = 'channel_id' AND pk = 1");
    // pk is the 1-based position within the primary key, so pk = 1 means channel_id leads it and
    // the key's own b-tree can answer lookups by channel.
    const bool keyed_by_channel = key.executeStep();
    key.reset(); // no statement may stay open on the connection while an index is dropped
    std::vector<std::string> dropped;
    const auto columns = table_columns(db, table::kFiles);
    const bool current_columns =
        columns.contains(files_col::kParentId) && columns.contains(files_col::kStatus) &&
        columns.contains(files_col::kMessageId) && columns.contains(files_col::kChannelId) &&
        columns.contains(files_col::kFileName) && columns.contains(files_col::kDate);
    for (const auto& index : retired_indexes()) {
        if (!exists(index.name))
            continue;
        // The one that serves in its place is made first where it is missing (the file manager would make
        // it later); an older layout without its columns keeps the old index.
        if (index.repeats.empty()) {
            // Without a key led by channel_id, nothing named here would cover for the old index,
            // so it stays.
            if (!keyed_by_channel)
                continue;
        } else if (!exists(index.repeats)) {
            if (!current_columns)
                continue;
            // For example, with idx_files_folder and idx_files_folder_active present and
            // idx_files_parent_messageid missing, the first entry creates the successor and drops
            // idx_files_folder; the second finds the successor there and only drops.
            db.exec("CREATE INDEX IF NOT EXISTS " + std::string(index.repeats) + " ON " +
                    std::string(index.repeats_definition));
        }
        // Comes after the creation, so the old index is still there if that throws. Index names
        // cannot be bound as parameters; these come from the fixed table.
        db.exec("DROP INDEX IF EXISTS " + std::string(index.name));
        dropped.emplace_back(index.name);
    }
    return dropped;
}

void create_retired_indexes(sqlite::Database& db)
{
    for (const auto& index : retired_indexes()) {
        // The try sits inside the loop so that an entry that fails does not stop those after it.
        try {
            db.exec("CREATE INDEX IF NOT EXISTS " + std::string(index.name) + " ON " +
                    std::string(index.definition));
        } catch (const SQLite::Exception&) {
            // a column this layout lacks (original_filename before the upload tables): never made then
        }
    }
}

} // namespace qv::storage::index
