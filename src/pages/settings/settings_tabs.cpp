#include "pages/settings/settings_tabs.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "pages/settings/general_tab.h"
#include "pages/settings/multipart_tab.h"
#include "pages/settings/security_tab.h"
#include "pages/settings/settings_tab.h"
#include "ui/module_unavailable.h"

namespace qv::pages::settings {

namespace {

int index_of(SettingsSlot slot)
{
    return static_cast<int>(slot);
}

} // namespace

SettingsTabRegistry::SettingsTabRegistry()
{
    set_factory(SettingsSlot::general, [](SettingsTab& page) -> QWidget* { return new GeneralTab(page); });
    set_factory(SettingsSlot::multipart,
                [](SettingsTab& page) -> QWidget* { return new MultipartTab(page); });
    set_factory(SettingsSlot::backup, notice("settings_backup"));
    set_factory(SettingsSlot::security, [](SettingsTab& page) -> QWidget* { return new SecurityTab(page); });
    set_factory(SettingsSlot::account, notice("settings_account"));
    set_factory(SettingsSlot::bot_tokens, notice("settings_bot_tokens"));
}

void SettingsTabRegistry::set_factory(SettingsSlot slot, SettingsTabFactory factory)
{
    m_factories.at(static_cast<std::size_t>(index_of(slot))) = std::move(factory);
}

const SettingsTabFactory& SettingsTabRegistry::factory(SettingsSlot slot) const
{
    return m_factories.at(static_cast<std::size_t>(index_of(slot)));
}

QString SettingsTabRegistry::title(SettingsSlot slot)
{
    switch (slot) {
    case SettingsSlot::general:
        return QStringLiteral("Generale");
    case SettingsSlot::multipart:
        return QStringLiteral("Multipart");
    case SettingsSlot::backup:
        return QStringLiteral("Backup");
    case SettingsSlot::security:
        return QStringLiteral("Sicurezza");
    case SettingsSlot::account:
        return QStringLiteral("Account");
    case SettingsSlot::bot_tokens:
        return QStringLiteral("Bot Tokens");
    }
    return {};
}

QString SettingsTabRegistry::page_name(SettingsSlot slot)
{
    static const char* const names[kSettingsSlotCount] = {
        "tab_general", "tab_multipart", "tab_backup", "tab_security", "tab_account", "tab_tokens"};
    return QString::fromLatin1(names[index_of(slot)]);
}

SettingsTabFactory SettingsTabRegistry::notice(const char* module)
{
    return [module](SettingsTab&) -> QWidget* {
        auto* page = new QWidget();
        auto* layout = new QVBoxLayout(page);
        auto* label = new QLabel(QString::fromStdString(ui::module_unavailable(module)), page);
        label->setObjectName(QStringLiteral("settingsTabNotice"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addStretch(1);
        layout->addWidget(label);
        layout->addStretch(2);
        return page;
    };
}

} // namespace qv::pages::settings
