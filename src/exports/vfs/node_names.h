#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qv::exports::vfs {

inline constexpr std::size_t kPlainNameMaxBytes = 255;
inline constexpr std::size_t kKeptExtensionMaxBytes = 16;

/// How names of the index become path segments. Safe names suit every client's file system (no reserved
/// characters or device names, at most `max_bytes`) and are unique regardless of case; plain names only
/// lose what no path can hold and are unique exactly.
struct NameProfile
{
    bool safe = true;
    std::size_t max_bytes = 220;

    bool operator==(const NameProfile&) const = default;
    /// A short text naming the profile, for cache keys.
    [[nodiscard]] std::string key() const;
};

/// The profile of a safe-names switch and its byte limit (the plain profile always allows 255 bytes).
[[nodiscard]] NameProfile name_profile(bool safe, std::size_t safe_max_bytes);

/// One name made fit for a path segment under the profile (not yet unique): ill-formed UTF-8 becomes
/// U+FFFD; "/", NUL and control characters become "_" (with safe names also "\", ": * ? \" < > |"),
/// blanks and trailing dots are trimmed and reserved device names get a leading "_"; a name of dots
/// only or an empty one never stays so; the result is cut at a code point to the profile's bytes,
/// keeping an extension of up to 16 bytes.
[[nodiscard]] std::string clean_name(std::string_view raw, const NameProfile& profile);

/// What uniqueness compares: the case-folded name with safe names, the name itself without.
[[nodiscard]] std::string name_key(std::string_view name, const NameProfile& profile);

/// The names of one folder, handed out in listing order: the first holder of a name keeps it, later
/// ones get " (2)", " (3)" ... before the extension, within the byte limit.
class UniqueNames final
{
public:
    explicit UniqueNames(NameProfile profile, std::size_t expected = 0);
    /// The cleaned, unique name for the next entry.
    [[nodiscard]] std::string claim(std::string_view raw);

private:
    NameProfile m_profile;
    std::unordered_set<std::string> m_taken; // name keys
};

} // namespace qv::exports::vfs
