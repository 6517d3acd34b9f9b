#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mtproto/types.h"

// The rules both server-side copies share: rates and bot slots, the fingerprint that recognises a copy,
// and the index row a copy is registered with. Pure functions; no Telegram, no database.
namespace qv::channels::copy {

inline constexpr int DEFAULT_MSG_PER_MINUTE = 60;
inline constexpr int MIN_MSG_PER_MINUTE = 1;
inline constexpr int MAX_MSG_PER_MINUTE = 300;
/// Sends an identity makes before it rests, and how long the rest lasts.
inline constexpr int kSendsBeforeRest = 19;
inline constexpr std::int64_t kRestSeconds = 35;
inline constexpr std::string_view kPlugin = "channel_backup";

/// A rate as given: none or 0 gives 60; then limited to 1..300.
[[nodiscard]] int clamp_rate(std::optional<std::int64_t> value);
/// A rate typed as text: unreadable or empty gives 60.
[[nodiscard]] int clamp_rate_text(std::string_view value);
/// Backup bots for `tokens` available tokens at `rate`: one per begun 30 msg/min, 1 to 8, never more
/// than the tokens.
[[nodiscard]] int backup_bot_slots(int tokens, int rate);

/// What recognises a copy: media kind, file name, size and the trimmed caption.
struct Fingerprint
{
    std::string kind;
    std::string name;
    std::int64_t size = 0;
    std::string text;

    bool operator==(const Fingerprint&) const = default;
};

/// None for a service message or one without media.
[[nodiscard]] std::optional<Fingerprint> message_fingerprint(const mtproto::Message& message);
[[nodiscard]] bool has_copyable_media(const mtproto::Message& message);

/// A copy as the index registers it: the row's values and the folders below the base it goes into.
struct CopyRecord
{
    std::string message_id; // the copy's
    std::string channel_id; // bare destination id
    double peso = 0;
    std::string file_id;
    std::string file_name;
    std::string date;
    std::string caption;
    std::string type = "document";
    std::string ext;
    std::string additional_info;
    std::string base_folder;           // folder id the segments start below
    std::vector<std::string> segments; // folder names below it
    bool prefix_base_path = false;     // the base folder's own path leads the new folders' paths

    [[nodiscard]] nlohmann::json to_json() const;
    [[nodiscard]] static std::optional<CopyRecord> from_json(const nlohmann::json& value);
};

/// "." and the lower-cased text after the last dot; "" without a dot.
[[nodiscard]] std::string ext_of(std::string_view file_name);
/// The row of a whole-channel copy: names and size from the source, ids and date from the copy.
[[nodiscard]] CopyRecord backup_record(const mtproto::Message& source,
                                       const mtproto::Message& copy,
                                       std::int64_t dst_channel,
                                       const std::string& folder_id);
/// The backup bot tokens of the settings document: BOT_TOKENS trimmed, without empties or repeats, in
/// order, without the primary BOT_TOKEN (kept for the end-user bot).
[[nodiscard]] std::vector<std::string> backup_tokens(const nlohmann::json& config);

} // namespace qv::channels::copy
