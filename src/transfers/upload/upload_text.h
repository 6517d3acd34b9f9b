#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Small rules the upload lanes share: number and time texts, the media kind of a file, the channel rate
// key, message estimates and the upload console's line filter.
namespace qv::transfers::upload {

struct UploadTunables;

/// The first `limit` code points of a UTF-8 text.
[[nodiscard]] std::string cut_characters(std::string_view text, std::size_t limit);

/// "MM:SS" under an hour, "H:MM:SS" from an hour on, "--:--" for none, negative or infinite.
[[nodiscard]] std::string fmt_eta(std::optional<double> seconds);
/// Bytes as MiB (0 for none).
[[nodiscard]] double fmt_mib(std::optional<std::int64_t> bytes);
/// Bits per second as Mbit/s (0 for none).
[[nodiscard]] double fmt_mbps(std::optional<double> bits_per_second);

/// "image", "gif", "video", "audio" by the lower-cased extension, or none.
[[nodiscard]] std::optional<std::string> media_kind_for(const std::filesystem::path& path);

/// One key per channel whether its id carries the -100 prefix or not.
[[nodiscard]] std::string channel_rate_key(std::string_view channel_id);

/// Messages a file of `total_size` bytes takes: its size over the per-message limit, rounded up, at least
/// 1 (the bot lane's BOT_FILE_MAX, else 4000 parts whatever the account's real limit).
[[nodiscard]] std::int64_t
estimate_channel_messages(std::int64_t total_size, bool use_bot_backend, const UploadTunables& tunables);

/// `text` with & < > " ' as HTML entities: names shown inside the console's markup.
[[nodiscard]] std::string html_escape(std::string_view text);

/// Telegram's measure of a caption: UTF-16 code units.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

/// What the upload console shows of a log line: nothing for the client's update-handling noise, else the
/// line cut to 797 characters and "..." when longer than 800.
[[nodiscard]] std::optional<std::string> upload_console_line(std::string_view line);

} // namespace qv::transfers::upload
