#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <QPointer>
#include <QThread>
#include <QWidget>

#include "pages/settings/settings_page_services.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"
#include "ui/worker_holder.h"

class QCloseEvent;
class QFrame;
class QLabel;
class QScrollArea;
class QTabWidget;

namespace qv::pages::settings {

class CancellableThread;
class ProgressUI;
class SettingsProfileWorker;

/// The Settings page: the account's card on top and the inner tabs below, whose own bar is hidden (the
/// window's menu and other pages choose the tab). Object name settingsRoot. Thread: the GUI thread only.
class SettingsTab final : public QWidget,
                          public ui::ThemeAware,
                          public ui::SubPageSelection,
                          public ui::ProfileRefresh,
                          public ui::BotChannelsRefresh
{
    Q_OBJECT

public:
    explicit SettingsTab(QWidget* parent = nullptr, SettingsPageServices services = {});
    ~SettingsTab() override;

    /// Shows the tab at the key when it is a whole number (or its text) within 0..count-1; else nothing.
    void select_subtab(const QVariant& key) override;

    void set_current_tab(const QVariant& key) { select_subtab(key); }

    void load_user_info() override;
    /// Handed to the Bot Tokens tab once that tab is built; nothing before.
    void refresh_bot_channels_from_cache() override;
    void apply_modern_style() override;
    void apply_profile_info(const identities::ProfilePayload& payload);

    /// The settings map as the page last read or saved it.
    [[nodiscard]] const nlohmann::json& config() const { return m_config; }

    void set_config(nlohmann::json config) { m_config = std::move(config); }

    /// The application root, created when missing.
    [[nodiscard]] std::filesystem::path root_dir() const;
    /// The Backup tab's folder field (edit_backup_dir) trimmed, else backups under root_dir(); made
    /// absolute and created.
    [[nodiscard]] std::filesystem::path backup_dir() const;
    /// DRIVE_BACKUP_FOLDER_NAME trimmed, else "Quiverly_backup"; read afresh at each call.
    [[nodiscard]] std::string drive_folder_name() const;
    /// DRIVE_TOKEN_PATH trimmed, else drive_token.json under root_dir().
    [[nodiscard]] std::filesystem::path drive_token_path() const;
    /// DRIVE_CLIENT_SECRET_PATH when it names a file, else credentials.json under root_dir() when there,
    /// else the OAuth client file among the program's resources, else credentials.json under root_dir().
    [[nodiscard]] std::filesystem::path drive_credentials_path() const;
    [[nodiscard]] ui::Prompter& prompter() const;

    [[nodiscard]] const SettingsPageServices& services() const { return m_services; }

    [[nodiscard]] ProgressUI& progress_ui() { return *m_progress_ui; }

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

    [[nodiscard]] QWidget* tab_page(SettingsSlot slot) const;

    [[nodiscard]] int bot_tokens_tab_index() const { return m_bot_tokens_tab_index; }

    [[nodiscard]] QFrame* profile_card() const { return m_profile_card; }

    [[nodiscard]] QLabel* avatar_label() const { return m_avatar; }

    [[nodiscard]] QLabel* name_label() const { return m_name; }

    [[nodiscard]] QLabel* meta_label() const { return m_meta; }

    /// Canali admin, Canali membro, Gruppi admin, Gruppi membro.
    [[nodiscard]] const std::array<QLabel*, 4>& metric_labels() const { return m_metrics; }

    /// The worker of the last profile load, null once it ended.
    [[nodiscard]] SettingsProfileWorker* settings_profile_worker() const;

    /// The running backup writer, which closing asks to stop and waits for; the page owns it from here.
    void set_backup_worker(CancellableThread* worker);
    [[nodiscard]] CancellableThread* backup_worker() const;

    /// The card's style sheet from the theme of the current mode.
    [[nodiscard]] QString profile_card_stylesheet() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_ui();
    QFrame* build_profile_card();
    QScrollArea* scrollable_tab(QWidget* widget);
    QLabel* profile_metric(const QString& label, long long value, const char* name);
    void on_settings_tab_changed(int index);

    SettingsPageServices m_services;
    nlohmann::json m_config;
    std::unique_ptr<ProgressUI> m_progress_ui;
    ui::WorkerHolder m_backup_holder;
    QPointer<SettingsProfileWorker> m_settings_profile_worker;
    std::shared_ptr<WorkerPool> m_pool;

    QFrame* m_profile_card = nullptr;
    QLabel* m_avatar = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_meta = nullptr;
    std::array<QLabel*, 4> m_metrics{};
    QTabWidget* m_tabs = nullptr;
    std::array<QPointer<QWidget>, kSettingsSlotCount> m_pages{};
    int m_bot_tokens_tab_index = -1;
};

} // namespace qv::pages::settings
