#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/bot/users.h"

namespace qv {
class Clock;
}

// What the bot keeps about use: a daily download counter per user (the quota), download totals per file
// and per user with a logical title per file ("Breaking Bad (2008)" once, whatever season or version),
// and stream totals per user. Times are UTC ISO text, the fraction left out when it is zero.
// Thread: any thread that may block.
namespace qv::storage::bot {

/// The one day text of the daily counter: the UTC date of `clock`, "YYYY-MM-DD". Every writer and reader
/// of download_stat (the bot's delivery, the library bots, the profile page, the quota checks) uses it,
/// so a user's day never splits between a local and a UTC date around midnight.
[[nodiscard]] std::string download_day(const Clock& clock);

[[nodiscard]] Result<std::int64_t> get_download_count(std::int64_t user_id, const std::string& date);
/// One insert-or-add: the row of (user, date) gets `count` more, made with the user name when missing.
[[nodiscard]] Result<void> increment_download_count(std::int64_t user_id,
                                                    const std::string& user_name,
                                                    const std::string& date,
                                                    std::int64_t count = 1);

struct DownloadEvent
{
    std::string file_key;
    std::string file_name;
    std::string channel_id;
    std::string message_id;
    std::string folder_id;
    std::string folder_path;
    std::int64_t count = 1;
};

/// Adds the count to the user's and the file's totals. A user id that is no integer is invalid_argument.
[[nodiscard]] Result<void> record_download_event(const nlohmann::json& user_id,
                                                 const std::string& user_name,
                                                 const DownloadEvent& event);
/// A stored file's delivery: its name and folder looked up in the index (a multi-part id through its
/// parts; "ID non risolto: <id>" when nothing is found).
[[nodiscard]] Result<void> record_file_download(const nlohmann::json& user_id,
                                                const std::string& user_name,
                                                const std::string& message_id,
                                                const std::string& channel_id,
                                                std::int64_t count = 1);

/// What record_counted_file_download wrote: the day's counter always, the file's statistics unless
/// `stats_error` says why not.
struct CountedDownload
{
    std::string stats_error;
};

/// increment_download_count and record_file_download in one transaction, one commit for a delivery: a
/// failure of the statistics leaves the counter written (the error in the answer); a failure of the
/// counter writes nothing and is the error.
[[nodiscard]] Result<CountedDownload> record_counted_file_download(std::int64_t user_id,
                                                                   const std::string& user_name,
                                                                   const std::string& date,
                                                                   const std::string& message_id,
                                                                   const std::string& channel_id,
                                                                   std::int64_t count = 1);
[[nodiscard]] Result<void> record_media_item_download(const nlohmann::json& user_id,
                                                      const std::string& user_name,
                                                      const std::string& item_id,
                                                      const std::string& title,
                                                      const std::string& library_id,
                                                      const std::string& library_name,
                                                      std::int64_t count = 1);
/// One more stream for the viewer; a user id that is no integer records nothing. A known username is kept
/// when this call has none.
[[nodiscard]] Result<void> record_stream_event(const nlohmann::json& user_id,
                                               const std::string& user_name = {},
                                               const std::string& username = {},
                                               std::int64_t count = 1);
/// Empties the file and user download totals (not the daily counters, not the streams).
[[nodiscard]] Result<void> reset_download_aggregates();
/// Moves the download-like rows of the old per-interaction log into the totals and empties the log; the
/// number of rows it held.
[[nodiscard]] Result<std::int64_t> compact_legacy_interaction_logs();

/// (file name, folder path) of the files row with that message id, or none.
[[nodiscard]] Result<std::optional<std::pair<std::string, std::string>>>
get_file_info(const std::string& message_id);
/// {users, files, downloads, last_at}.
[[nodiscard]] Result<Row> download_stats_summary();
[[nodiscard]] Result<std::vector<Row>> list_top_downloaded_titles(int limit = 50,
                                                                  const std::string& search = {});
[[nodiscard]] Result<std::vector<Row>> list_top_downloaded_files(int limit = 50,
                                                                 const std::string& search = {});
[[nodiscard]] Result<std::vector<Row>> list_monitored_folder_stats(const std::string& search = {});
[[nodiscard]] Result<std::vector<Row>> list_top_download_users(int limit = 50,
                                                               const std::string& search = {});
/// {users, streams, last_at}.
[[nodiscard]] Result<Row> stream_stats_summary();
[[nodiscard]] Result<std::vector<Row>> list_top_stream_users(int limit = 50, const std::string& search = {});

/// The logical title of a download: "title:"/"folder:"/"file:" + the lower-cased name, and the name.
struct MediaIdentity
{
    std::string key;
    std::string name;
};

[[nodiscard]] MediaIdentity media_identity_from_download(std::string_view file_name,
                                                         std::string_view folder_id,
                                                         std::string_view folder_path);
/// Blanks collapsed, a detached trailing media extension dropped, " -_/\" stripped from both ends.
[[nodiscard]] std::string clean_media_label(std::string_view text);

namespace testing {
/// Forgets the statistics bootstrap and back-fill flags, as a new process would.
void reset_statistics_flags();
} // namespace testing

} // namespace qv::storage::bot
