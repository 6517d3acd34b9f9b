#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "base/result.h"
#include "bot/admin/user_decisions.h"
#include "bot/admin/user_lists.h"
#include "bot/admin/user_stats.h"
#include "pages/bot_users/user_admin/broadcast_flow.h"
#include "pages/bot_users/user_admin/cash_register_view.h"
#include "ui/theme/theme_runtime.h"

class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace qv {
class Clock;
}

namespace qv::ui {
class Prompter;
}

// The page on which the owner administers the bot's users: requests, registered users and Premium
// subscribers for every bot or one, live search, filters, pages of 50, decisions on a user, the counters and
// the window's bot badge. Every read and decision runs on the page's workers (the reads on one, the
// decisions on another, so a slow send never holds a list); answers come back through post_to_gui.
// Thread: GUI.
namespace qv::pages::bot_users::user_admin {

struct ScopeBot
{
    std::string bot_key;
    std::string bot_type;
    std::string label;
    std::string username;
    std::string token_hint;
};

struct UserAdminServices
{
    ui::Prompter* prompter = nullptr; // required
    /// The registered bots (registry synchronised first). Runs on the worker.
    std::function<Result<std::vector<ScopeBot>>()> registered_bots;
    /// Wakes the bot's outbox sender (starting the bot when needed) and waits for the end of the outbox
    /// batch a decision wrote: (sent, reason). Batch 0 only wakes the sender. Runs on the decision worker.
    std::function<std::pair<bool, std::string>(std::int64_t batch)> deliver_batch;
    /// The role dialog: the chosen role, none when cancelled. Default: RoleDialog.
    std::function<std::optional<int>(QWidget* parent, int current)> ask_role;
    /// The Premium duration dialog preset with the Premium toolbar's plan; none when cancelled.
    std::function<std::optional<bot::admin::PremiumTerm>(QWidget* parent, const QString& plan)> ask_premium;
    /// For today's date and the expiry of a Premium term; none: the system clock.
    const Clock* clock = nullptr;
    /// The counters' period; tests shorten it.
    int tick_ms = 15000;
    /// The "Cassa" tab's configuration path, live Stars refresh and dialogs.
    CashServices cash;
    /// "Scrivi" and the broadcast: the composing dialog and the outbox calls (defaults: the real ones).
    BroadcastServices broadcast;
    /// Runs on the worker right after a refresh captured the unread registration notices (tests).
    std::function<void()> after_capture;
};

class UserAdminWidget final : public QWidget, public ui::ThemeAware
{
    Q_OBJECT

public:
    static constexpr int PAGE_SIZE = bot::admin::kUserPageSize;

    explicit UserAdminWidget(UserAdminServices services, QWidget* parent = nullptr);
    ~UserAdminWidget() override;

    void apply_modern_style() override;
    void refresh_all();
    void select_user_tab(int index, QPushButton* checked_button = nullptr);
    void show_premium_filter(const QString& key);
    void on_metric_clicked(const QString& key);
    void change_page(bot::admin::UserList list, int delta);

    // For the tests and the window.
    [[nodiscard]] QTreeWidget* tree(bot::admin::UserList list) const;

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

    [[nodiscard]] QLineEdit* search_edit() const { return m_search; }

    [[nodiscard]] QComboBox* scope_combo() const { return m_scope; }

    [[nodiscard]] QComboBox* filter_combo() const { return m_filter; }

    [[nodiscard]] QComboBox* premium_filter_combo() const { return m_premium_view; }

    [[nodiscard]] QLabel* status_line() const { return m_status; }

    [[nodiscard]] QLabel* page_label(bot::admin::UserList list) const;

    [[nodiscard]] int ticks() const { return m_ticks; }

    [[nodiscard]] CashRegisterView* cash_view() const { return m_cash; }

    [[nodiscard]] const bot::admin::UserStats& stats() const { return m_stats; }

    [[nodiscard]] BroadcastFlow* broadcast_flow() const { return m_broadcast; }

    /// The row's action button with this text, or null.
    [[nodiscard]] QPushButton*
    row_button(bot::admin::UserList list, std::int64_t user, const QString& text) const;

Q_SIGNALS:
    void list_loaded(int list);
    void stats_loaded();
    void decision_finished();
    void notices_consumed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct ListView
    {
        QTreeWidget* tree = nullptr;
        QPushButton* previous = nullptr;
        QPushButton* next = nullptr;
        QLabel* page_label = nullptr;
        int page = 0;
        int scroll = 0;
        std::uint64_t generation = 0;
    };
    class Worker;

    void build_ui();
    QWidget* build_sidebar();
    QWidget* build_list_page(bot::admin::UserList list, const QString& title, QWidget* toolbar = nullptr);
    QPushButton* stat_button(const QString& field, const QString& title, const char* icon, const char* role);
    void load_scopes();
    void load_list(bot::admin::UserList list);
    void show_list(bot::admin::UserList list, const Result<bot::admin::UserListPage>& page);
    void refresh_stats();
    void show_stats(const Result<bot::admin::UserStats>& stats);
    void background_tick();
    void refresh_notification_badges();
    void consume_captured();
    void on_search_live(const QString& text);
    void apply_search_filter();
    void on_tab_changed(int index);
    [[nodiscard]] bot::admin::UserListQuery query_for(bot::admin::UserList list) const;
    [[nodiscard]] ListView& view(bot::admin::UserList list);

    QWidget* action_cell(bot::admin::UserList list, const bot::admin::UserListRow& row, int height);
    QPushButton* row_action_button(const QString& label, const char* role, const char* icon);
    void decide(bot::admin::DesktopAction action, const bot::admin::UserListRow& row, QWidget* cell);
    void open_role_dialog(const bot::admin::UserListRow& row, int current_role, QWidget* cell);
    void set_user_normal(const bot::admin::UserListRow& row, QWidget* cell);
    void run_decision(QWidget* cell,
                      const bot::admin::UserListRow& row,
                      std::function<Result<bot::admin::DesktopDecision>()> decision);
    void on_reset_users_clicked();

    UserAdminServices m_services;
    std::unique_ptr<Worker> m_reader;
    std::unique_ptr<Worker> m_decider;

    QString m_search_text;
    QString m_role_filter = QStringLiteral("all");
    QString m_scope_bot_key;
    QString m_premium_filter = QStringLiteral("expiring1");
    std::array<ListView, 3> m_lists{};
    std::optional<std::array<std::int64_t, 3>> m_last_auto_counts;
    std::set<std::string> m_new_registration_refs;
    std::uint64_t m_stats_generation = 0;
    bot::admin::UserStats m_stats;
    int m_ticks = 0;

    QTimer* m_search_timer = nullptr;
    QTimer* m_timer = nullptr;
    QTabWidget* m_tabs = nullptr;
    CashRegisterView* m_cash = nullptr;
    BroadcastFlow* m_broadcast = nullptr;
    QLineEdit* m_search = nullptr;
    QComboBox* m_scope = nullptr;
    QComboBox* m_filter = nullptr;
    QComboBox* m_plan = nullptr;
    QComboBox* m_premium_view = nullptr;
    QLabel* m_updated = nullptr;
    QLabel* m_status = nullptr;
    QButtonGroup* m_nav_group = nullptr;
    QButtonGroup* m_view_group = nullptr;
    std::map<QString, QPushButton*> m_buttons; // by field name
    std::map<int, QPushButton*> m_view_buttons;
};

} // namespace qv::pages::bot_users::user_admin
