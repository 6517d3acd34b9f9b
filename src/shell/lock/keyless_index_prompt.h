#pragma once

#include <filesystem>

namespace qv::ui {
class Prompter;
}

namespace qv::storage::settings {
class SettingsStore;
}

namespace qv::shell {

/// Before the window: an index whose identifiers are encrypted while the settings hold no valid key (a
/// damaged config.json replaced by the defaults) is never opened, nor given a new key. When a set-aside
/// config.json.broken-<stamp> holds the key, the user is offered to take it back; true when the start can
/// go on (no such problem, or the key is back in the settings). Thread: the GUI thread, before the window.
[[nodiscard]] bool settle_keyless_index(ui::Prompter& prompter,
                                        storage::settings::SettingsStore& store,
                                        const std::filesystem::path& db_path);

} // namespace qv::shell
