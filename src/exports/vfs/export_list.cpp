/*
 * Reads the configured exports out of settings JSON, skipping unusable items instead of failing.
 */
#include "exports/vfs/export_list.h"

#include <nlohmann/json.hpp>

#include "storage/settings/settings_rules.h"

namespace qv::exports::vfs {

namespace settings = storage::settings;

std::vector<ExportEntry> enabled_exports(const nlohmann::json& list)
{
    std::vector<ExportEntry> out;
    if (!list.is_array())
        return out;
    for (const auto& item : list) {
        // Must precede the value() calls below, which throw on anything but an object.
        if (!item.is_object())
            continue;
        const auto enabled = item.find("enabled");
        // A missing switch counts as enabled.
        if (enabled != item.end() && !settings::switch_value(*enabled, true))
            continue;
        ExportEntry entry;
        // A missing key is passed on as JSON null; an entry with no folder id left after trimming
        // is dropped.
        entry.folder_id = settings::trimmed_text(item.value("folder_id", nlohmann::json()));
        if (entry.folder_id.empty())
            continue;
        entry.alias = settings::trimmed_text(item.value("alias", nlohmann::json()));
        // Without an alias the folder id becomes the visible name, so the alias is never empty.
        if (entry.alias.empty())
            entry.alias = entry.folder_id;
        if (const auto channels = item.find("channels"); channels != item.end() && channels->is_array()) {
            for (const auto& channel : *channels) {
                if (auto text = settings::trimmed_text(channel); !text.empty())
                    entry.channels.push_back(std::move(text));
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ExportEntry> webdav_exports(const nlohmann::json& config)
{
    // find also gives end() when config is not an object, so that yields no exports rather than an
    // exception.
    const auto list = config.find("WEBDAV_EXPORTS");
    return list == config.end() ? std::vector<ExportEntry>() : enabled_exports(*list);
}

} // namespace qv::exports::vfs
