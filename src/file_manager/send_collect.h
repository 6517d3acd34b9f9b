#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/stop_token.h"
#include "file_manager/index_access.h"

// "Invia a canale / utente / gruppo" before anything is copied: the selection of the page expanded into one
// job per Telegram message (folders with their active subtree, multi-part files into their parts), then the
// review items and the caption each copy carries. Nothing here talks to Telegram.
namespace qv::file_manager {

/// One selected entry: ("file", message id, channel id, name) or ("folder", folder id, name).
struct SendItem
{
    std::string kind; // "file" or "folder"; anything else is ignored
    std::string id;   // message id or folder id, as the page lists it
    std::string channel_id;
    std::string name;
};

/// One message to copy, then (after the review) the caption its copy carries.
struct SendJob
{
    std::string src_message_id; // plain: the copy reads the source message by these
    std::string src_channel_id;
    std::string stored_message_id; // as the index stores them (Fernet tokens under identifier encryption)
    std::string stored_channel_id;
    std::string file_name;
    std::string parent_id;
    std::string source_caption;
    std::string folder_path;          // "Cartella Radice / A / B"
    std::string caption_path;         // "A/B"; after the review preparation: base + relative, or ""
    std::string relative_folder_path; // below the destination base folder
    std::string display_path;         // folder_path / file name
    std::int64_t peso = 0;
    std::string file_id;
    std::string original_filename;
    std::string date;
    std::string type = "document";
    std::string ext;
    std::string additional_info;
    bool save_on_db = false;
    // Set for the review.
    std::string source_channel_title;
    std::string copy_from;
    std::string destination_display_path;
    std::string final_caption;

    /// The fields by name, as qvctl channel copy --jobs and the copy worker read them.
    [[nodiscard]] nlohmann::json to_json() const;
};

struct SendCollectSink
{
    std::function<void(int percent, const std::string& text)> progress;
};

struct SendCollection
{
    std::vector<SendJob> jobs;
    bool canceled = false;
    std::int64_t ms = 0;
    std::string error;                   // the failure; no jobs then
    std::vector<std::string> uncollected; // names of picked files that gave no message (shown before sending)
};

inline constexpr std::size_t kSendFolderBatch = 450;

/// The jobs of the selection in its order: a picked file (a virtual multi-part file: its parts), then for a
/// picked folder the active files of it and of its active subtree, by folder, name without case, message
/// id and channel id. Each (bare channel id, message id) once: the first occurrence wins. A stop request
/// between items or folder batches ends it canceled with no jobs. Blocking (SQLite).
[[nodiscard]] SendCollection collect_send_jobs(const IndexRef& index,
                                               const std::vector<SendItem>& items,
                                               StopToken stop = {},
                                               const SendCollectSink& sink = {});

/// "Cartella Radice", else "Cartella Radice / " and the path's segments joined by " / ".
[[nodiscard]] std::string root_display_path(std::string_view virtual_path);

/// The review items: the source channel's title (`title_of`, asked once per bare channel id) and its origin
/// text; with a base path the caption path below it and the destination's display path, else neither.
[[nodiscard]] std::vector<SendJob>
prepare_review_items(std::vector<SendJob> jobs,
                     const std::optional<std::string>& register_base_path,
                     const std::function<std::string(const std::string& bare_channel_id)>& title_of);

/// The folder a row's Path line would name: its caption path, its relative path, the caption's own Path
/// line, then the folder part of its destination, display or folder path; "" when none.
[[nodiscard]] std::string review_path_value(const SendJob& job, std::string_view caption);

/// The caption a reviewed row is sent with: the edited caption without old Path and origin lines, the
/// chosen ones added (an empty `path_value` is computed again from the edited caption), and the SaveOnDb
/// line last for records kept in the database.
[[nodiscard]] std::string final_send_caption(const SendJob& job,
                                             std::string_view edited_caption,
                                             bool with_path,
                                             std::string_view path_value,
                                             bool with_origin);

} // namespace qv::file_manager
