#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mtproto/types.h"

namespace mtproto {
class RpcError;
}

// The rules of a channel scan that need neither Telegram nor the index: what record a media message
// becomes, the folders its caption path names, the statistics with their summary, and the texts of failures.
namespace qv::channels {

inline constexpr std::string_view ROOT_FOLDER_ID = "0000000000";
inline constexpr std::size_t kCaptionSegmentChars = 240;
inline constexpr std::size_t kCaptionMaxSegments = 80;
inline constexpr std::chrono::milliseconds kPausePoll{250};

/// What one photo or document message is stored as.
struct ImportedMedia
{
    bool photo = false;
    std::string media_id; // the photo id or document id, as text
    std::string file_name;
    std::string ext; // without a dot; may be empty
    std::int64_t size = 0;
    bool ext_from_name = false; // a document without an attribute extension took it from its name

    bool operator==(const ImportedMedia&) const = default;
};

/// The record of a photo or document message, given the caption's file-name line (trimmed, "" for none);
/// nullopt for any other message.
[[nodiscard]] std::optional<ImportedMedia> imported_media(const mtproto::Message& message,
                                                          std::string_view caption_name);

/// The largest size a photo states (0 when none does).
[[nodiscard]] std::int64_t largest_photo_size(const mtproto::Photo& photo);

/// The folder names of the caption's path line: split at every run of '/' and '\', each piece trimmed and
/// made safe for a file name; empty, ".", ".." and "unnamed_file" pieces dropped, each cut to 240 characters,
/// at most the first 80.
[[nodiscard]] std::vector<std::string> caption_path_segments(std::string_view caption);

/// The channel id spellings the index may hold for the scanned chat: Saved Messages only by the user's id.
[[nodiscard]] std::vector<std::string> scan_channel_ids(std::string_view channel_id, bool saved_messages);

struct ScanStats
{
    std::int64_t scanned = 0, media = 0, already_active = 0, imported = 0, photos = 0, documents = 0,
                 unsupported_media = 0, multipart_parts = 0, caption_paths = 0, folders_created = 0,
                 path_relinked = 0, saved_on_db = 0, save_on_db_errors = 0;
    std::set<std::pair<std::string, std::int64_t>> multipart_groups; // (base name, total)

    /// The keys above as numbers; multipart_groups as the number of groups.
    [[nodiscard]] nlohmann::json to_json() const;
};

/// The accurate scan's closing text: the channel text, an empty line, then one line per figure.
[[nodiscard]] std::string scan_summary(std::string_view channel_text, const ScanStats& stats);

/// The user's text for a Telegram refusal: its key of `translations` (top level) or the Italian text.
[[nodiscard]] std::string rpc_failure_text(const mtproto::RpcError& failure,
                                           const nlohmann::json& translations);
/// "Errore nella scansione del canale: <detail>" (key scan_error).
[[nodiscard]] std::string scan_error_text(std::string_view detail, const nlohmann::json& translations);

} // namespace qv::channels
