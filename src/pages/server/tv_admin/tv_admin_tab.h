#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "pages/server/tv_admin/models/tv_admin_models.h"
#include "pages/server/tv_admin/workers/tv_admin_workers.h"
#include "ui/page_hooks.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTimer;

namespace qv {
class BlockingRunner;
class Clock;
class WorkerPool;
} // namespace qv

namespace qv::ui {
class ConsolePanel;
class Prompter;
} // namespace qv::ui

namespace qv::pages::server::tv_admin {

struct TableView;

struct InvitePick
{
    QString username;
    std::vector<InviteChannel> channels; // the checked ones
};

/// The invite dialog run modally; none when it was cancelled.
using InvitePicker = std::function<std::optional<InvitePick>(
    const std::vector<InviteChannel>& channels, const QString& username, QWidget* parent)>;

struct TvAdminServices
{
    /// database.db; asked on the page's reader and in its workers, never on the GUI thread.
    std::function<std::filesystem::path()> db;
    /// The user account's client and the loop that owns it.
    ui::CurrentAccountSource current_account;
    ui::Prompter* prompter = nullptr; // empty: qt_prompter()
    Clock* clock = nullptr;           // empty: the system clock
    InvitePicker pick_invite;         // empty: InviteUserDialog
    /// Runs a modal dialog of the page (info, guide); empty: exec().
    std::function<void(QDialog*)> run_dialog;
    std::chrono::milliseconds tick{AUTOCHECK_TICK_MS};
};

/// "Gestione Canale Master": the TV app's master and backup channels, its users, invites, backups,
/// library channels, per-channel access and admin log, and the actions on them. Every store read and
/// write and every Telegram call runs off the GUI thread: one worker at a time, the page disabled while it
/// runs, then a full reload whose rows fill the tables when they arrive. Thread: the GUI thread.
class QuiverlyTvAdminTab final : public QWidget
{
    Q_OBJECT
public:
    explicit QuiverlyTvAdminTab(TvAdminServices services, QWidget* parent = nullptr);
    ~QuiverlyTvAdminTab() override;

    /// Reads everything again on the reader; the tables fill when the rows arrive.
    void reload_all();
    void append_log(const QString& text);

    void save_settings();
    void detect_channels();
    void resolve_channel_titles();
    void check_backups_now();
    void sync_real_state();
    void cleanup_backups();
    void sync_channel_users();
    void invite_user_with_channels();
    void resend_invite();
    void regenerate_invite();
    void revoke_invite();
    void grant_access();
    void revoke_access();
    void remove_from_channel();
    void toggle_ban();
    void check_nick();
    void invite_verified_user();
    /// One tick of the automatic check (the timer's, also callable).
    void auto_check_tick();

    /// No worker runs and no reload is under way.
    [[nodiscard]] bool idle() const;
    [[nodiscard]] bool worker_running() const;

    /// Reloads finished so far.
    [[nodiscard]] int reloads() const { return m_reloads; }

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

    [[nodiscard]] QTableWidget* table(int index) const;

    [[nodiscard]] QPlainTextEdit* console() const { return m_console; }

    [[nodiscard]] QComboBox* master_combo() const { return m_master; }

    [[nodiscard]] QComboBox* backup_combo() const { return m_backup; }

    [[nodiscard]] QSpinBox* interval_box() const { return m_interval; }

    [[nodiscard]] QSpinBox* max_box() const { return m_max; }

    [[nodiscard]] QLineEdit* search() const { return m_search; }

    [[nodiscard]] QLineEdit* nick_edit() const { return m_nick; }

    [[nodiscard]] QPushButton* invite_button() const { return m_invite; }

    [[nodiscard]] QLabel* status_label() const { return m_status; }

    /// The action button of a full title ("Reinvia invito"); null for an unknown one.
    [[nodiscard]] QPushButton* action_button(const QString& title) const;

    [[nodiscard]] QTimer* timer() const { return m_timer; }

private:
    void build();
    QWidget* build_hero();
    QWidget* build_settings();
    QWidget* build_actions();
    QWidget* build_tables();
    void show_info_dialog(const QString& title, const QString& body);
    void show_guide();
    void apply(PageData rows, std::vector<TableView> views);
    void fill_tables(std::vector<TableView> views);
    void filter_current_table();
    WorkerEnv env(bool with_account) const;
    std::optional<ui::CurrentAccount> account() const;
    bool need_client(bool short_text = false);
    void box(bool warning, const QString& title, const QString& text);
    /// Runs the worker when none runs (else refused); its success text from `done`.
    void start_worker(TvAdminWorker* worker,
                      const QString& start_text,
                      std::function<QString(const Record&)> done,
                      std::function<void(const QString&)> on_failure = {});
    void store_job(std::function<Result<Record>()> job, QString success_text);
    void on_worker_ended();
    void set_busy(bool busy);
    std::function<Result<void>()> saver() const;
    QString current_master_channel() const;
    QString current_backup_channel() const;
    QString selected_user() const;
    QString selected_channel() const;
    std::optional<Record> selected_invite() const;
    std::optional<Record> user_row(const QString& uuid) const;
    std::vector<InviteChannel> invite_channels() const;
    std::optional<InvitePick> pick(const QString& username);
    void run_dialog(QDialog* dialog);
    void auto_check_decide(const Record& settings);
    void on_auto_check_failed(const QString& error);

    TvAdminServices m_services;
    ui::Prompter& m_prompter;
    Clock& m_clock;
    std::unique_ptr<WorkerPool> m_reader;     // the page's reads; its answers come to this page
    std::shared_ptr<BlockingRunner> m_runner; // the workers' store calls; outlives a worker left running
    QPointer<TvAdminWorker> m_worker;
    std::uint64_t m_generation = 0;
    int m_pending_reads = 0;
    int m_reloads = 0;
    bool m_auto_reading = false;
    int m_auto_failures = 0;             // automatic checks failed in a row
    std::int64_t m_auto_retry_after = 0; // epoch seconds; 0: none waiting
    std::optional<Record> m_verified;    // the last successful nick check
    PageData m_data;
    std::vector<TableView> m_views;   // what each table shows, to touch only the rows that change
    std::filesystem::path m_ready_db; // the database its tables were made in; the reader's only

    QTabWidget* m_tabs = nullptr;
    std::vector<QTableWidget*> m_tables;
    QPlainTextEdit* m_console = nullptr;
    ui::ConsolePanel* m_console_panel = nullptr;
    QComboBox* m_master = nullptr;
    QComboBox* m_backup = nullptr;
    QSpinBox* m_interval = nullptr;
    QSpinBox* m_max = nullptr;
    QLineEdit* m_search = nullptr;
    QLineEdit* m_nick = nullptr;
    QPushButton* m_nick_check = nullptr;
    QPushButton* m_invite = nullptr;
    QLabel* m_status = nullptr;
    std::vector<std::pair<QString, QPushButton*>> m_actions;
    QTimer* m_timer = nullptr;
};

} // namespace qv::pages::server::tv_admin
