/*
 * Turns the media text of a command into an existing file and supplies the paths of the bot's
 * configuration and command table. A media text is trimmed, expanded and looked up first as a
 * plain path, against the base folders if it is relative. PluginBotPaths then passes the file
 * found to resolve_local_media with the data root, the resource folder and the cache folder, and
 * that call has the last word on the result.
 */
#include "bot/admin/bot_paths.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/text/unicode.h"
#include "bot/runtime/local_media.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot::admin {

namespace fs = std::filesystem;

namespace {

bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/// $NAME and ${NAME} replaced by the variable's value; a reference to an unset variable stays as written.
std::string expand_variables(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t start = i + 1, end = start;
        bool braced = start < text.size() && text[start] == '{';
        if (braced) {
            // Without a closing brace the rest of the text is copied as written, including any
            // later references in it.
            end = text.find('}', start + 1);
            if (end == std::string_view::npos) {
                out.append(text.substr(i));
                break;
            }
        } else {
            while (end < text.size() && name_char(text[end]))
                ++end;
        }
        const std::string name(braced ? text.substr(start + 1, end - start - 1)
                                      : text.substr(start, end - start));
        // For "${HOME}/a" the name lies between the braces and next points at "/". A lone "$" or
        // "${}" has an empty name, is never looked up and is copied as it stands.
        const std::size_t next = braced ? end + 1 : end;
        // A variable that is set but empty still counts as found, so its reference disappears. The
        // inserted value is not scanned again for further references.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value != nullptr)
            out.append(value);
        else
            out.append(text.substr(i, next - i));
        i = next == i ? i + 1 : next;
    }
    return out;
}

} // namespace

std::vector<fs::path> default_media_path_bases()
{
    std::vector<fs::path> candidates;
    // An unset variable becomes an empty path, as does a failed current_path below; the loop drops
    // both.
    candidates.emplace_back(std::string(text::trim_unicode(env_text("QUIVERLY_ROOT").value_or(""))));
    candidates.push_back(storage::settings::bot_plugin_resource_dir().parent_path().parent_path());
    std::error_code ec;
    candidates.push_back(fs::current_path(ec));
    std::vector<fs::path> bases;
    for (auto& base : candidates) {
        if (base.empty())
            continue;
        // Made absolute and normalised before the comparison, so that "/a/b/../c" and "/a/c" count
        // as one base. The first occurrence keeps its place in the search order.
        auto absolute = fs::absolute(base, ec).lexically_normal();
        if (ec)
            continue;
        if (std::find(bases.begin(), bases.end(), absolute) == bases.end())
            bases.push_back(std::move(absolute));
    }
    return bases;
}

std::optional<fs::path> resolve_media_path(std::string_view text, const std::vector<fs::path>& bases)
{
    const std::string_view trimmed = text::trim_unicode(text);
    if (trimmed.empty())
        return std::nullopt;
    std::string expanded(trimmed);
    // The home folder is expanded before the variables, so a "~" that comes out of a variable's
    // value stays a literal character.
    if (expanded.front() == '~')
        expanded = storage::expand_user(expanded).string();
    const fs::path path(expand_variables(expanded));
    std::error_code ec;
    if (path.is_absolute()) {
        // With an error code, exists returns false instead of throwing: a path that cannot be
        // examined is treated like one that is absent.
        if (fs::exists(path, ec))
            return path;
        return std::nullopt;
    }
    for (const auto& base : bases) {
        const fs::path joined = base / path;
        if (fs::exists(joined, ec))
            return joined;
    }
    return std::nullopt;
}

fs::path PluginBotPaths::get_config_path()
{
    return storage::settings::get_config_path();
}

fs::path PluginBotPaths::get_commands_path()
{
    return storage::settings::get_commands_path();
}

std::optional<LocalMediaPath> PluginBotPaths::resolve_media_path(std::string_view value)
{
    // The namespace is spelt out because the member function of the same name hides the free one
    // here.
    const auto found = admin::resolve_media_path(value, default_media_path_bases());
    if (!found)
        return std::nullopt;
    LocalMediaRoots roots;
    // The launcher exports the data root as QUIVERLY_ROOT before anything runs; read it at each call, as
    // get_config_path does, rather than the first caller's cached choice.
    const std::string root(text::trim_unicode(env_text("QUIVERLY_ROOT").value_or("")));
    roots.data_root = root.empty() ? storage::data_root() : fs::absolute(storage::expand_user(root));
    roots.resources = storage::settings::bot_plugin_resource_dir();
    // A cache folder that cannot be determined is left out of the roots; the lookup goes on with
    // the other two.
    if (auto cache = storage::get_cache_dir(); cache.ok())
        roots.caches.push_back(cache.value());
    return resolve_local_media(*found, roots);
}

} // namespace qv::bot::admin
