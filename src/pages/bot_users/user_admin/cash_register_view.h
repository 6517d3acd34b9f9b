#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include <QThread>
#include <QWidget>

#include "storage/bot/payments.h"
#include "ui/worker_holder.h"

class QButtonGroup;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace qv::ui {
class Prompter;
}

// The users page's "Cassa" tab: the Stars panel (live balance, local totals, the euro value of a Star),
// the Premium plans with their editor and the latest payments with their payers. Every read and write runs
// on the tab's worker; the live balance on a StarsBalanceWorker of its own. Thread: GUI.
namespace qv::pages::bot_users::user_admin {

struct CashServices
{
    /// The bot's configuration document; called on the worker. Default: the plug-in's config.json.
    std::function<std::filesystem::path()> config_path;
    /// One live refresh (bot/admin/stars_balance) on the Stars worker's thread; none: Telegram unavailable.
    std::function<nlohmann::ordered_json(const std::filesystem::path&)> stars_refresh;
    /// The plan editor: the plan to save, none when cancelled. Default: PaymentPlanDialog.
    std::function<std::optional<storage::bot::PaymentProduct>(
        QWidget* parent, double eur_per_star, const nlohmann::ordered_json& plan)>
        ask_plan;
    /// Asks the desktop to open a payer's link; false when it could not. Default: QDesktopServices.
    std::function<bool(const QString& link)> open_link;
    /// "Ora" of the status line ("%d/%m/%Y %H:%M", local). Default: the system clock.
    std::function<QString()> now_text;
};

/// The Stars panel's thread: one refresh, one snapshot. It touches no widget.
class StarsBalanceWorker final : public QThread
{
    Q_OBJECT

public:
    StarsBalanceWorker(std::function<std::filesystem::path()> config_path,
                       std::function<nlohmann::ordered_json(const std::filesystem::path&)> refresh);

Q_SIGNALS:
    /// The snapshot as JSON text.
    void snapshot_ready(const QString& snapshot);

protected:
    void run() override;

private:
    std::function<std::filesystem::path()> m_config_path;
    std::function<nlohmann::ordered_json(const std::filesystem::path&)> m_refresh;
};

class CashRegisterView final : public QWidget
{
    Q_OBJECT

public:
    CashRegisterView(ui::Prompter* prompter, CashServices services, QWidget* parent = nullptr);
    ~CashRegisterView() override;

    /// Reads whether Stars sales are on and, when they are, the summary; then shows it.
    void load_cash_page();
    void set_cash_view(int index);
    void refresh_stars_balance(bool force = false);
    void on_new_payment_plan();
    void on_edit_payment_plan(const nlohmann::ordered_json& plan);
    void save_payment_plan(const storage::bot::PaymentProduct& plan);
    void on_delete_payment_plan(const QString& code);
    void on_cash_rate_save();
    void open_payment_user_link(const QString& link);

    // For the tests.
    [[nodiscard]] QFrame* disabled_panel() const { return m_disabled; }

    [[nodiscard]] QWidget* enabled_panel() const { return m_enabled; }

    [[nodiscard]] QTreeWidget* plans_tree() const { return m_plans; }

    [[nodiscard]] QTreeWidget* history_tree() const { return m_history; }

    [[nodiscard]] QStackedWidget* stack() const { return m_stack; }

    [[nodiscard]] QPushButton* refresh_button() const { return m_refresh; }

    [[nodiscard]] QPushButton* rate_save_button() const { return m_rate_save; }

    [[nodiscard]] QDoubleSpinBox* rate_box() const { return m_rate_box; }

    [[nodiscard]] QLabel* status_label() const { return m_status; }

    [[nodiscard]] QLabel* rate_label() const { return m_rate_label; }

    /// The value label of a card: real, local_paid, local_spent, paid_count, pending, daily.
    [[nodiscard]] QLabel* card(const char* key) const;

    [[nodiscard]] bool stars_loaded_once() const { return m_loaded_once; }

    [[nodiscard]] bool stars_worker_running() const { return m_stars.get() != nullptr; }

Q_SIGNALS:
    void cash_loaded();
    void plan_written();
    void rate_saved();
    void snapshot_shown();

private:
    class Jobs;

    QFrame* build_disabled_panel();
    QWidget* build_enabled_panel();
    QFrame* build_stars_panel();
    QPushButton* cash_tab_button(const QString& text, const char* icon);
    QPushButton* row_action_button(const QString& label, const char* role, const char* icon);
    QWidget* payment_user_cell(const nlohmann::ordered_json& row);
    void populate_cash_plans(const nlohmann::ordered_json& plans);
    void populate_cash_history(const nlohmann::ordered_json& rows);
    void apply_stars_summary(const nlohmann::ordered_json& summary);
    void on_stars_snapshot_ready(const QString& text);
    void show_rate(double rate);

    ui::Prompter* m_prompter;
    CashServices m_services;
    std::unique_ptr<Jobs> m_jobs;
    ui::WorkerHolder m_stars;
    double m_rate = 0.01;
    bool m_loaded_once = false;
    bool m_refresh_scheduled = false;

    QFrame* m_disabled = nullptr;
    QWidget* m_enabled = nullptr;
    QFrame* m_stars_panel = nullptr;
    QTreeWidget* m_plans = nullptr;
    QTreeWidget* m_history = nullptr;
    QStackedWidget* m_stack = nullptr;
    QButtonGroup* m_tab_group = nullptr;
    QPushButton* m_plans_view = nullptr;
    QPushButton* m_history_view = nullptr;
    QPushButton* m_new_plan = nullptr;
    QPushButton* m_reload = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_rate_label = nullptr;
    QDoubleSpinBox* m_rate_box = nullptr;
    QPushButton* m_rate_save = nullptr;
    QPushButton* m_refresh = nullptr;
    QLabel* m_real = nullptr;
    QLabel* m_local_paid = nullptr;
    QLabel* m_local_spent = nullptr;
    QLabel* m_paid_count = nullptr;
    QLabel* m_pending = nullptr;
    QLabel* m_daily = nullptr;
};

} // namespace qv::pages::bot_users::user_admin
