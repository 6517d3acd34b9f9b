#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "identities/account_profile.h"
#include "identities/identifier_key_guard.h"
#include "pages/settings/settings_tabs.h"
#include "ui/page_hooks.h"

namespace qv {
class Clock;
class WorkerPool;
} // namespace qv

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::settings {

/// set_autostart's answer as the page shows it.
struct AutostartResult
{
    bool ok = false;
    std::string message;
};

/// What the Settings page needs of the rest of the program; each empty field has the default it names.
struct SettingsPageServices
{
    nlohmann::json translations = nlohmann::json::object();
    /// The connected account; empty or none: "Client Telegram non disponibile.".
    ui::CurrentAccountSource current_account;
    /// The entry at login; empty: "Autostart non supportato su questo sistema.".
    std::function<AutostartResult(bool enabled)> set_autostart;
    /// The Security tab's save rule, run off the GUI thread; empty: save_security_settings over the
    /// product's index and session folders.
    std::function<identities::SecuritySaveOutcome(const identities::SecurityChoice&,
                                                  const std::filesystem::path&)>
        save_security;
    /// The application root; empty: the data root.
    std::function<std::filesystem::path()> root_dir;
    /// Applies the interface scale at once; empty: apply_quiverly_theme on the running application.
    std::function<void(double scale)> apply_theme;
    /// The profile's collection for an account and the photo's path; empty: collect_account_profile.
    std::function<identities::ProfileCollection(const ui::CurrentAccount&, const std::filesystem::path&)>
        profile_collection;
    std::shared_ptr<WorkerPool> pool; // the photo's writes; empty: a pool of the page's own
    Clock* clock = nullptr;           // the profile's bound; null: the system clock
    std::chrono::milliseconds profile_bound{60000};
    int first_profile_delay_ms = 250;
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    SettingsTabRegistry tabs;
};

} // namespace qv::pages::settings
