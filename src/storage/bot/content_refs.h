#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/bot/content_ref_keys.h"

// Content references: every folder, file or media item the bot shows is stored once, whole, under a short
// token derived from its target key, so buttons of old messages resolve after restarts. And app source
// aliases: the numeric id the companion app keeps for a set of Telegram sources.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::storage::bot {

using Descriptor = nlohmann::ordered_json;

inline constexpr std::int64_t APP_SOURCE_DIRECT_BASE = 1000000000000000LL;
inline constexpr std::int64_t APP_SOURCE_PART_SCALE = 1000000000LL;
inline constexpr std::int64_t APP_SOURCE_MULTIPART_BASE = 9000000000000000000LL;
inline constexpr std::int64_t APP_SOURCE_MULTIPART_SPAN = 200000000000000000LL;
inline constexpr int kContentRefPruneDefaultDays = 180;
inline constexpr int kContentRefRefreshDays = 30;

/// A descriptor value as trimmed text: strings as they are, whole numbers in decimal, anything else "".
[[nodiscard]] std::string descriptor_text(const Descriptor& descriptor, std::string_view key);

/// "series", "movies" or "other" from a category and a content type.
[[nodiscard]] std::string canonical_library_category(std::string_view category,
                                                     std::string_view content_type);
/// A copy with the canonical content_type, category and target_key; every other key unchanged.
[[nodiscard]] Descriptor normalize_descriptor_identity(const Descriptor& descriptor);
/// The payload text: the descriptor without ref_token, compact, keys sorted, raw UTF-8; "{}" when it cannot
/// be written.
[[nodiscard]] std::string descriptor_json(const Descriptor& descriptor);
/// S01E05, "Stagione 02", or the trimmed file name.
[[nodiscard]] std::string descriptor_subtitle(const Descriptor& descriptor);

/// Normalised copies in input order, each with its ref_token (none without a target key). One batched
/// read; a write transaction only when a row is missing, differs or was last seen 30 days ago or more.
[[nodiscard]] Result<std::vector<Descriptor>>
remember_content_refs(const std::vector<Descriptor>& descriptors);
/// The first result of remember_content_refs, or an empty object.
[[nodiscard]] Result<Descriptor> remember_content_ref(const Descriptor& descriptor);
/// The stored descriptor, normalised, with ref_token; an empty object when the token is unknown.
[[nodiscard]] Result<Descriptor> resolve_content_ref(const std::string& token);

/// The delivery fast path: ref_token, content_type, message_id, channel_id, title and file_name of the
/// token, read on a read-only connection (250 ms busy limit, no process lock, no bootstrap); an empty
/// object when unknown; a busy or missing database is an error.
/// UNSAFE ON ITS OWN: the answer is whatever the row said when it was written, with no check that the
/// file is still active or inside a monitored root, and tokens are SHA-256 prefixes of public ids, so
/// they prove nothing. Every caller that delivers must pass the live re-check of DeliveryServices.
[[nodiscard]] Result<Descriptor> resolve_content_ref_for_delivery(const std::string& token);

/// (channel, message) as decimal texts.
using SourceRef = std::pair<std::string, std::string>;
/// 1 to 128 distinct pairs of positive decimals, from objects (channel_id/channel, message_id/message)
/// or pairs; any bad entry makes the whole list empty.
[[nodiscard]] std::vector<SourceRef> normalize_app_source_refs(const nlohmann::json& refs);
/// The list as compact JSON with ASCII escapes: [["1234","56"],...].
[[nodiscard]] std::string app_source_refs_json(const std::vector<SourceRef>& refs);
/// The alias of a set of sources: direct for one small pair (no database), else stored; 0 when invalid.
[[nodiscard]] Result<std::int64_t> remember_app_source_alias(const nlohmann::json& refs);
/// The aliases of many lists in their order (0 for an invalid one), the stored ones in one transaction.
[[nodiscard]] Result<std::vector<std::int64_t>>
remember_app_source_aliases(const std::vector<nlohmann::json>& lists);
/// The pairs behind an alias; empty for anything that is no alias.
[[nodiscard]] Result<std::vector<SourceRef>> resolve_app_source_alias(const nlohmann::json& value);

/// Deletes references not seen for `days` (at least 30; 0 means 180) that no favourite and no history row
/// uses; the number deleted.
[[nodiscard]] Result<int> prune_content_refs(int days = kContentRefPruneDefaultDays);

} // namespace qv::storage::bot
