#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which archive members a restore may write, and where inside its staging folder.
namespace qv::backup {

struct MemberVerdict
{
    std::optional<std::string> path; // relative, '/'-separated, inside the root; none: not restored
    std::string reason;              // why it is skipped (empty for a member that is simply not ours)
};

/// Splits on '/' and '\'; refuses absolute names, drive letters, ':' anywhere, '..', reserved device
/// names and symbolic links; strips the old __PROJ__/ and __CONF__/ prefixes; keeps only the kinds of file
/// a backup holds. manifest.json and config_snapshot.json are never restored as files.
[[nodiscard]] MemberVerdict classify_member(std::string_view name, bool symlink);

} // namespace qv::backup
