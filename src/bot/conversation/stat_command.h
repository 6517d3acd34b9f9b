#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// /stat: what the bot's users download and stream, the monitored libraries and the most downloaded titles,
// as one Markdown text kept within Telegram's limit with the signature.
namespace qv::bot {

struct Conversation;

inline constexpr int kStatTopTitles = 30;

struct StatReads
{
    nlohmann::json downloads = nlohmann::json::object(); // {users, files, downloads, last_at}
    nlohmann::json streams = nlohmann::json::object();   // {users, streams, last_at}
    std::vector<nlohmann::json> folders;                 // list_monitored_folder_stats
    std::vector<nlohmann::json> titles;                  // list_top_downloaded_titles
};

/// Blocking: the reads of the statistics (a failed read gives zeros or no rows, logged).
[[nodiscard]] StatReads read_stats_now();
/// The text (the bot's Markdown); lines dropped from the end until its HTML form fits 4096 code points with
/// `signature` under it.
[[nodiscard]] std::string build_stat_message(const StatReads& reads, const std::string& signature);

boost::asio::awaitable<void> on_stat_command(Conversation& c, std::int64_t chat_id);

} // namespace qv::bot
