#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/stop_token.h"
#include "file_manager/telegram_delete_job.h"
#include "file_manager/cut_paste.h"
#include "file_manager/index_access.h"

// Removing a selection from the index for good: "Cancella dal database" forgets the rows only (their
// messages stay in the channels); the permanent delete trashes the selection, hands its messages to the
// Telegram delete worker as jobs and, once that ran clean, removes the trashed folders. Every removal goes
// through TrashStore::delete_items_permanently, which recounts the folders it touched.
namespace qv::file_manager {

struct DatabaseDeletion
{
    bool ok = true;
    std::int64_t deleted_files = 0;
    std::int64_t deleted_folders = 0;
    std::string error;
};

/// The selection's files (every part of a multi-part item) and folders with their whole subtrees leave
/// database.db whatever their status; the root and blank items are skipped.
[[nodiscard]] DatabaseDeletion delete_from_database(const IndexRef& index, const std::vector<CutItem>& items);

/// A message of the selection as the index stores it, identifiers in plain form.
struct DeleteRow
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;

    bool operator==(const DeleteRow&) const = default;
};

struct PermanentDeletePreparation
{
    bool ok = true;
    std::string status = "done"; // done / stopped / failed
    std::vector<DeleteRow> file_rows;
    std::vector<std::string> folder_ids;
    std::vector<TelegramDeleteJob> jobs;
    std::string error;
};

/// What the preparation tells its dialog while it runs.
struct PrepareSink
{
    std::function<void(const std::string& phase, const std::string& detail)> phase;
    std::function<void(std::int64_t done, std::int64_t total)> progress;
    std::function<void(const std::string& line)> log;
};

/// Collects the messages of the selection (files, every file below each selected folder whatever its
/// status, so files trashed before are deleted from their channel too), moves folders and files to the
/// trash and makes one job per message, stored identifiers kept as they are for finding the rows.
[[nodiscard]] PermanentDeletePreparation prepare_permanent_delete(const IndexRef& index,
                                                                  const std::vector<CutItem>& items,
                                                                  const StopToken& stop,
                                                                  const PrepareSink& sink = {});

struct FolderFinalisation
{
    bool ok = true;
    std::int64_t deleted_folders = 0;
    std::string error;
};

/// Removes each folder's subtree with whatever rows are still under it; repeats, blanks and the root dropped.
[[nodiscard]] FolderFinalisation finalize_permanent_delete(const IndexRef& index,
                                                           const std::vector<std::string>& folder_ids);

/// Whether the folders may leave the index after the Telegram step: a clean run (`done`, no failure).
[[nodiscard]] bool telegram_delete_can_finalize_folders(const std::string& status, int failed);

/// The text a permanent delete ends with, from its three steps (an empty status: the step did not run).
[[nodiscard]] std::string permanent_delete_finish_text(const PermanentDeletePreparation& prepared,
                                                       const std::string& delete_status,
                                                       int delete_failed,
                                                       const FolderFinalisation& finalised);

/// The folder ids of a selection in order, without repeats, blanks or the root.
[[nodiscard]] std::vector<std::string> selected_folder_ids(const std::vector<CutItem>& items);

} // namespace qv::file_manager
