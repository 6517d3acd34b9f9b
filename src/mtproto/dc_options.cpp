/*
 * Stateless helpers: two scans choose a data centre's endpoint in table order, and one check vets
 * a file request's window.
 */
#include "mtproto/dc_options.h"

namespace mtproto {

namespace {

constexpr std::int64_t kMiB = 1048576;

} // namespace

std::optional<DcOption>
choose_media_endpoint(const std::vector<DcOption>& options, int dc_id, bool prefer_ipv6)
{
    std::optional<DcOption> first;
    for (const auto& option : options) {
        if (option.id != dc_id || option.cdn || option.ipv6 != prefer_ipv6)
            continue;
        if (option.media_only)
            return option;
        // Only a fallback: the scan goes on, since a media-only entry may come later.
        if (!first)
            first = option;
    }
    return first;
}

std::optional<DcOption>
choose_main_endpoint(const std::vector<DcOption>& options, int dc_id, bool prefer_ipv6)
{
    for (const auto& option : options)
        if (option.id == dc_id && !option.cdn && !option.media_only && option.ipv6 == prefer_ipv6)
            return option;
    return std::nullopt;
}

std::optional<const char*> file_part_violation(std::int64_t offset, std::int64_t limit, bool precise)
{
    const std::int64_t unit = precise ? 1024 : 4096;
    if (offset < 0 || offset % unit != 0)
        return "OFFSET_INVALID";
    if (limit <= 0 || limit % unit != 0 || limit > kMiB)
        return "LIMIT_INVALID";
    // Leaves powers of two: 12288 is a multiple of 4096 but does not divide 1 MiB.
    if (!precise && kMiB % limit != 0)
        return "LIMIT_INVALID";
    // Compares the first and last byte's MiB: offset 1044480 with limit 8192 ends in the next one,
    // while limit 4096 just fits.
    if (offset / kMiB != (offset + limit - 1) / kMiB)
        return "LIMIT_INVALID";
    return std::nullopt;
}

} // namespace mtproto
