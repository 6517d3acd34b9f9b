#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// Media request references: the text by which a client (the TV app, through a bot command) names one item
// of the media library, parsed by one grammar and resolved to a media item id; an item's delivery package;
// and what the library bots ask of libraries and channels. Item ids change when the index is rebuilt; the
// source forms name the Telegram coordinates of the stored file, which do not.
// Thread: any but the GUI's and a loop's (each call but the parsers opens its own connections).
namespace qv::storage::media {

/// At most this many pairs in a `qvsrcs` reference.
inline constexpr std::size_t kMaxSourcePairs = 128;

/// (channel id, message id) as written in a reference, trimmed.
struct SourcePair
{
    std::string channel_id;
    std::string message_id;

    bool operator==(const SourcePair&) const = default;
};

enum class MediaRequestForm
{
    none,    // nothing the grammar knows
    item_id, // decimal digits: an item id without lookup
    qvitem,  // qvitem:<id>
    qvref,   // qvref:<library>:<channel>:<message>
    qvmulti, // qvmulti:<library>:<c1>:<m1>,...
    qvsrc,   // qvsrc:<channel>:<message>
    qvsrcs,  // qvsrcs:<c1>:<m1>,...
    legacy,  // an older multi-part token or stream link
};

[[nodiscard]] const char* media_request_form_name(MediaRequestForm form);

/// One parsed request: its form and the fields the form carries.
struct MediaRequest
{
    MediaRequestForm form = MediaRequestForm::none;
    std::string reference;         // the text after the command word and the wrapper
    std::int64_t item_id = 0;      // item_id, qvitem
    std::int64_t library_id = 0;   // qvref, qvmulti
    std::vector<SourcePair> pairs; // qvref (one), qvmulti, qvsrc (one), qvsrcs
    std::string token;             // legacy
};

/// The text without a leading "/start", "/file" or "/get" word and without a `qvfile_`, `qvfile:`, `file_`,
/// `file:`, `item_` or `item:` wrapper, trimmed.
[[nodiscard]] std::string strip_media_request_prefix(std::string_view text);

/// The grammar: source forms first (from the first word), then digits, the native forms, the legacy token.
/// A native body that does not parse falls through to the legacy form, as resolution does.
[[nodiscard]] MediaRequest parse_media_request(std::string_view text);

/// The pairs of a valid `qvsrc`/`qvsrcs` reference (first word after command and wrapper), else empty.
[[nodiscard]] std::vector<SourcePair> parse_telegram_source_request(std::string_view text);

/// The legacy multi-part token of a reference (prefix or stream link), else empty.
[[nodiscard]] std::string extract_multipart_token(std::string_view text);

/// The id as given and its marked or bare forms (empty for a blank id).
[[nodiscard]] std::vector<std::string> channel_variants(std::string_view channel_id);
/// Message ids equal as text (non-empty) and channels sharing a variant.
[[nodiscard]] bool telegram_ref_matches(const SourcePair& a, const SourcePair& b);

/// The media item a request names, or none. `bot_key` empty: every enabled library for the source forms.
[[nodiscard]] Result<std::optional<std::int64_t>>
resolve_media_item_request(const MediaDb& media, std::string_view text, std::string_view bot_key = {});

/// {item (every column plus library_name, library_type, library_enabled, library_bot_key, effective_bot_key,
/// effective_bot_username), parts (by part_index, id), bot (row or null)}; none for an unknown item.
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>>
get_media_item_delivery_package(const MediaDb& media, std::int64_t item_id);

/// The newest item of the library with parts (multipart) or with its own message.
[[nodiscard]] Result<std::optional<std::int64_t>>
first_deliverable_item_id(const MediaDb& media, std::int64_t library_id, bool multipart = false);

/// An enabled link of that bot to that library exists (the responsible key alone does not count).
[[nodiscard]] Result<bool>
bot_is_associated_with_library(const MediaDb& media, std::int64_t library_id, std::string_view bot_key);

/// Ascending ids of the enabled libraries with items or parts stored in any form of the channel.
[[nodiscard]] Result<std::vector<std::int64_t>> library_ids_for_channel(const MediaDb& media,
                                                                        std::string_view channel_id);

/// A channel that holds catalogue files.
struct StreamingChannel
{
    std::string channel_id;
    std::string title;
    std::string library_ref; // library names joined by ", ", or "File Manager"
    std::int64_t item_count = 0;

    bool operator==(const StreamingChannel&) const = default;
};

/// Channels of items and parts, then the index's active files (when `index_db` has a `files` table), by
/// item count then title; `limit` 0 means 1000, a negative one 1.
[[nodiscard]] Result<std::vector<StreamingChannel>>
list_streaming_channel_refs(const MediaDb& media, const std::filesystem::path& index_db, int limit = 1000);

} // namespace qv::storage::media
