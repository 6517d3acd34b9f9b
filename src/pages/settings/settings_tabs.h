#pragma once

#include <array>
#include <functional>

#include <QString>

class QWidget;

// The inner tabs of the Settings page as a registry of factories, one slot per tab. The slots and their
// indexes never move; a tab whose module is not built yet shows the plain notice in its slot, and a later
// module fills the slot with set_factory at the composition root. Thread: the GUI thread only.
namespace qv::pages::settings {

class SettingsTab;

enum class SettingsSlot : int
{
    general = 0,
    multipart = 1,
    backup = 2,
    security = 3,
    account = 4,
    bot_tokens = 5,
};

inline constexpr int kSettingsSlotCount = 6;

/// Builds one tab page for the page that holds it (the page is still being built: its state is set, its
/// other tabs may not exist yet).
using SettingsTabFactory = std::function<QWidget*(SettingsTab& page)>;

/// The Bot Tokens tab's list of tokens, rebuilt after a General save.
class TokensTableRefresh
{
public:
    virtual ~TokensTableRefresh() = default;
    virtual void refresh_tokens_table() = 0;
};

/// A tab with timers or work of its own, told when the Settings page closes.
class TabClosing
{
public:
    virtual ~TabClosing() = default;
    virtual void page_closing() = 0;
};

class SettingsTabRegistry final
{
public:
    /// General, Multipart and Security built; Backup, Account and Bot Tokens as notices.
    SettingsTabRegistry();

    /// Puts a factory into the slot, replacing what was there (the notice).
    void set_factory(SettingsSlot slot, SettingsTabFactory factory);
    [[nodiscard]] const SettingsTabFactory& factory(SettingsSlot slot) const;

    /// "Generale", "Multipart", "Backup", "Sicurezza", "Account", "Bot Tokens".
    [[nodiscard]] static QString title(SettingsSlot slot);
    /// The object name of the slot's page: tab_general ... tab_tokens.
    [[nodiscard]] static QString page_name(SettingsSlot slot);
    /// The factory of the plain notice "modulo '<module>' non disponibile in questa build".
    [[nodiscard]] static SettingsTabFactory notice(const char* module);

private:
    std::array<SettingsTabFactory, kSettingsSlotCount> m_factories;
};

} // namespace qv::pages::settings
