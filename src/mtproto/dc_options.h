#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "mtproto/types.h"

namespace mtproto {

/// Telegram's own address table (help.getConfig) is asked again at most this often: by a move to another
/// DC and by each media connection.
inline constexpr auto kDcTableRefresh = std::chrono::hours(1);

/// The endpoint a media connection to `dc_id` uses: among that DC's entries that are not CDN and whose
/// IPv6 flag matches the preference, the first media-only one, else the first; nullopt when none is left.
[[nodiscard]] std::optional<DcOption>
choose_media_endpoint(const std::vector<DcOption>& options, int dc_id, bool prefer_ipv6);

/// The endpoint the main connection to `dc_id` uses: that DC's first entry that is neither media-only nor
/// CDN and whose IPv6 flag matches the preference; nullopt when there is none.
[[nodiscard]] std::optional<DcOption>
choose_main_endpoint(const std::vector<DcOption>& options, int dc_id, bool prefer_ipv6);

/// upload.getFile's rules on a request's window (4 KiB units, or 1 KiB with `precise`; never across a
/// 1 MiB boundary): nullopt when the request is valid, else "OFFSET_INVALID" or "LIMIT_INVALID".
[[nodiscard]] std::optional<const char*>
file_part_violation(std::int64_t offset, std::int64_t limit, bool precise);

} // namespace mtproto
