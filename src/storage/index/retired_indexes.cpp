#include "storage/index/retired_indexes.h"

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"

namespace qv::storage::index {

namespace {

// The indexes that serve in the retired ones' place, as their owners create them.
constexpr std::string_view kByMessage = "idx_files_parent_status_messageid";
constexpr std::string_view kByMessageDefinition = "files(parent_id, status, message_id)";
constexpr std::string_view kByName = "idx_files_parent_status_name_mid";
constexpr std::string_view kByNameDefinition = "files(parent_id, status, file_name, message_id)";
constexpr std::string_view kByDate = "idx_files_parent_status_date_mid_chid";
constexpr std::string_view kByDateDefinition =
    "files(parent_id, status, date DESC, message_id DESC, channel_id DESC)";

} // namespace

const std::vector<RetiredIndex>& retired_indexes()
{
    static const std::vector<RetiredIndex> kRetired = {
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
    };
    return kRetired;
}

std::vector<std::string> drop_retired_indexes(sqlite::Database& db)
{
    SQLite::Statement present(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    const auto exists = [&](std::string_view name) {
        present.reset();
        present.bind(1, std::string(name));
        const bool found = present.executeStep();
        present.reset();
        return found;
    };
    SQLite::Statement key(db,
                          "SELECT 1 FROM pragma_table_info('files') WHERE name = 'channel_id' AND pk = 1");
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
            if (!keyed_by_channel)
                continue;
        } else if (!exists(index.repeats)) {
            if (!current_columns)
                continue;
            db.exec("CREATE INDEX IF NOT EXISTS " + std::string(index.repeats) + " ON " +
                    std::string(index.repeats_definition));
        }
        db.exec("DROP INDEX IF EXISTS " + std::string(index.name));
        dropped.emplace_back(index.name);
    }
    return dropped;
}

void create_retired_indexes(sqlite::Database& db)
{
    for (const auto& index : retired_indexes())
        db.exec("CREATE INDEX IF NOT EXISTS " + std::string(index.name) + " ON " +
                std::string(index.definition));
}

} // namespace qv::storage::index
