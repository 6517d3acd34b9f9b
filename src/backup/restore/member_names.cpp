/*
 * Decides from a ZIP member's name where it may be written, and gives a relative path, a reason
 * for refusal, or neither when the member is of no interest. The name is split, each part is
 * checked, an old prefix is dropped and the file kind is matched against the inventory's rules.
 */
#include "backup/restore/member_names.h"

#include <vector>

#include "backup/inventory.h"
#include "base/text/ascii.h"

namespace qv::backup {

namespace {

// Looks at the part before the first dot, without trailing spaces, so "nul.txt" and "Con .log" are
// refused as well as "nul".
bool reserved_device_name(const std::string& part)
{
    std::string base = text::to_lower_ascii(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    if (base == "con" || base == "prn" || base == "aux" || base == "nul")
        return true;
    return base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '0' &&
           base[3] <= '9';
}

bool ends_with(const std::string& s, std::string_view p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

} // namespace

MemberVerdict classify_member(std::string_view name, bool symlink)
{
    const std::string shown(name);
    // Folder entries and empty names get an empty verdict, which callers skip silently.
    if (name.empty() || name.back() == '/' || name.back() == '\\')
        return {};
    if (name.front() == '/' || name.front() == '\\')
        return {std::nullopt, "Percorso assoluto nello ZIP: " + shown};
    // Also covers drive-relative names such as "C:x", which have no separator.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return {std::nullopt, "Percorso assoluto nello ZIP: " + shown};
    std::vector<std::string> parts;
    std::string current;
    for (const char ch : name) {
        if (ch == '/' || ch == '\\') {
            parts.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    parts.push_back(current);
    std::vector<std::string> kept;
    for (const auto& p : parts) {
        if (p.empty() || p == ".")
            continue;
        // A ".." is refused, not resolved, even where it would stay inside the root.
        if (p == "..")
            return {std::nullopt, "Path traversal nello ZIP: " + shown};
        if (p.find(':') != std::string::npos)
            return {std::nullopt, "Nome non valido nello ZIP: " + shown};
        if (reserved_device_name(p))
            return {std::nullopt, "Nome riservato nello ZIP: " + shown};
        if (p.find('\0') != std::string::npos)
            return {std::nullopt, "Nome non valido nello ZIP: " + shown};
        kept.push_back(p);
    }
    if (symlink)
        return {std::nullopt, "Collegamento simbolico nello ZIP: " + shown};
    // One leading prefix is removed: "__PROJ__/database.db" becomes "database.db".
    if (!kept.empty() && (kept.front() == "__PROJ__" || kept.front() == "__CONF__"))
        kept.erase(kept.begin());
    if (kept.empty())
        return {};
    // Goes by the last part, so these two names are dropped at any depth.
    const std::string final_lower = text::to_lower_ascii(kept.back());
    if (final_lower == "manifest.json" || final_lower == "config_snapshot.json")
        return {};
    const auto dot = final_lower.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : final_lower.substr(dot);
    // The sidecar test applies to the extension rule alone; the first two kinds pass without it.
    const bool accepted = ends_with(final_lower, ".session.meta.json") ||
                          is_legacy_settings_name(final_lower) ||
                          (is_light_allowed_extension(ext) && !has_sqlite_sidecar_suffix(final_lower));
    if (!accepted)
        return {};
    std::string path;
    for (const auto& p : kept)
        path += (path.empty() ? "" : "/") + p;
    return {path, {}};
}

} // namespace qv::backup
