#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "identities/bot_fleet.h"
#include "pages/settings/bot_fleet/bot_fleet_services.h"
#include "pages/settings/settings_tabs.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QMovie;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class ConsolePanel;
} // namespace qv::ui

namespace qv::pages::settings {
class SettingsTab;
} // namespace qv::pages::settings

namespace qv::pages::settings::bot_fleet {

class BotChannelRegions;
class BotMetadataWorker;
class BotRuntimeView;
class CorePriorityPage;

/// "Bot Tokens", the last tab of the Settings page: the fleet's bot tokens (add, edit, delete, names read
/// from Telegram), the end-user bot's start with the application, the batch rules of the bot/channel
/// operations, the scheduler's priorities and its runtime tables, and the operations log. Tokens are shown
/// only masked; the full token lives in the settings and, in memory, as hidden cell data.
/// Thread: the GUI thread only; long work runs in its workers.
class BotTokensTab final : public QWidget,
                           public ui::ThemeAware,
                           public ui::BotChannelsRefresh,
                           public TokensTableRefresh,
                           public TabClosing
{
    Q_OBJECT

public:
    BotTokensTab(SettingsTab& page, BotFleetServices services);
    ~BotTokensTab() override;

    [[nodiscard]] QString bot_tokens_stylesheet() const;
    void apply_modern_style() override;
    /// The channel table belongs to the channel regions; until they exist nothing is loaded.
    void refresh_bot_channels_from_cache() override;
    void refresh_tokens_table() override;
    void page_closing() override;

    void refresh_tokens_table_with(const nlohmann::json& settings, const QString& preferred = {});
    [[nodiscard]] int selected_token_index() const;
    [[nodiscard]] QString selected_token() const;
    [[nodiscard]] std::vector<std::string> checked_tokens() const;
    static void set_table_checks(QTableWidget* table, bool checked);
    [[nodiscard]] identities::fleet::IdentityMaps configured_bot_tokens_by_identity() const;
    [[nodiscard]] static std::string channel_bot_display_name(const nlohmann::json& row);
    [[nodiscard]] std::vector<identities::fleet::TokenPickerRow> configured_bot_token_rows() const;
    /// The modal token picker; the tokens of the checked rows, empty when cancelled.
    [[nodiscard]] std::vector<std::string> ask_bot_tokens_for_assignment(std::size_t channel_count);

    void save_bot_autostart();
    void save_bot_access_rules();
    void save_bot_meta(const nlohmann::json& meta_by_sig);
    void after_token_change(const nlohmann::json& settings, const QString& message, const QString& preferred);
    void log_bot_tokens(const QString& message);
    void set_bot_tokens_busy(bool active, const QString& message = {});
    [[nodiscard]] std::optional<ui::CurrentAccount> telegram_context() const;

    void add_token();
    void edit_token();
    void delete_token();
    void refresh_bot_names();

    [[nodiscard]] SettingsTab& page() const { return m_page; }

    /// The names read running now, null when none.
    [[nodiscard]] BotMetadataWorker* bot_meta_worker() const;

    [[nodiscard]] CorePriorityPage* core_priority_page() const { return m_priority_page; }

    [[nodiscard]] BotRuntimeView* runtime_view() const { return m_runtime_view; }

    /// The channel table, the bot table, the report and their long operations.
    [[nodiscard]] BotChannelRegions* regions() const { return m_regions; }

    // Widgets other regions and the tests reach by name.
    QWidget* bot_tokens_tab_widget = nullptr;
    QPushButton* btn_fix_all_bot_permissions = nullptr;
    QLabel* lbl_bot_metric_tokens = nullptr;
    QLabel* lbl_bot_metric_channels = nullptr;
    QLabel* lbl_bot_metric_ready = nullptr;
    QLabel* lbl_bot_metric_runtime = nullptr;
    QGroupBox* grp_bot_channels = nullptr;
    QGroupBox* grp_channel_bots = nullptr;
    QLabel* lbl_bot_matrix_status = nullptr;
    QLabel* lbl_bot_tokens_loading = nullptr;
    QTabWidget* bot_advanced_tabs = nullptr;
    QCheckBox* chk_bot_auto_start = nullptr;
    QTableWidget* tbl_tokens = nullptr;
    QPushButton* btn_add_token = nullptr;
    QPushButton* btn_edit_token = nullptr;
    QPushButton* btn_delete_token = nullptr;
    QPushButton* btn_refresh_bot_names = nullptr;
    QSpinBox* spin_bot_batch_limit = nullptr;
    QSpinBox* spin_channel_batch_limit = nullptr;
    QSpinBox* spin_bot_matrix_concurrency = nullptr;
    QSpinBox* spin_bot_request_delay = nullptr;
    QPushButton* btn_save_bot_access_rules = nullptr;
    QPushButton* btn_bot_cancel_operation = nullptr;
    QPlainTextEdit* bot_tokens_log = nullptr;
    ui::ConsolePanel* bot_tokens_console = nullptr;

private:
    void build_tokens_tab();
    QWidget* build_hero();
    QWidget* build_metrics();
    QWidget* build_work_row();
    QWidget* build_status_row();
    QWidget* build_token_page();
    QWidget* build_report_page();
    QWidget* build_log_page();
    /// Reads the names of `tokens`; `single` after an add or edit (the row's outcome goes to the status).
    void read_bot_names(const std::vector<std::string>& tokens, bool single);
    void on_bot_names_done(const nlohmann::json& records, const QString& error, bool single);
    void refresh_runtime(bool force);
    // The tab's blocking steps (settings and plug-in writes, session files, the scheduler's database), run
    // off the GUI thread with a bounded wait.
    [[nodiscard]] Result<void> save_settings(nlohmann::json changes);
    [[nodiscard]] Result<void> save_change(const identities::fleet::TokenChange& change);
    int remove_sessions(const identities::fleet::TokenChange& change, const nlohmann::json& settings);

    SettingsTab& m_page;
    BotFleetServices m_services;
    std::shared_ptr<WorkerPool> m_pool;
    QMovie* m_loading_movie = nullptr;
    QPointer<BotMetadataWorker> m_bot_meta_worker;
    CorePriorityPage* m_priority_page = nullptr;
    BotRuntimeView* m_runtime_view = nullptr;
    BotChannelRegions* m_regions = nullptr;
};

} // namespace qv::pages::settings::bot_fleet
