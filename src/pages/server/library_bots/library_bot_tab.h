#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QWidget>

#include "pages/server/library_bots/library_bot_jobs.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace qv::ui {
class WorkerHolder;
} // namespace qv::ui

namespace qv::pages::server::library_bots {

class ActionWorker;

/// "Bot Librerie": runs the library bots, links them to libraries, repairs their channel rights and sends
/// a test file. Reads and writes run on workers; the tables fill when a refresh's rows arrive.
/// Thread: the GUI thread.
class LibraryBotTab final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LibraryBotTab)

public:
    explicit LibraryBotTab(LibraryBotTabServices services, QWidget* parent = nullptr);
    ~LibraryBotTab() override;

    /// Reloads both tables, the counts, the runtime state and the autostart flag on a worker.
    void refresh_all();
    void start_bots();
    void stop_bots();
    void assign_selected(bool primary);
    void unassign_selected();
    void check_permissions_selected();
    void test_send(bool multipart);
    void select_all_libraries();
    void clear_checked_libraries();
    /// Shows "Associazioni" (0) or "Utenti" (1).
    void show_page(int index);

    [[nodiscard]] bool busy() const;

    [[nodiscard]] QPlainTextEdit* console_view() const { return m_console; }

    /// Refreshes finished since the page was made (tests wait on it).
    [[nodiscard]] int refreshes_done() const { return m_refreshes_done; }

private:
    void build_ui();
    QWidget* build_associations_page();
    QWidget* info_button(const QString& item);
    QWidget* with_info(QWidget* widget, const QString& item);
    QFrame* section(const QString& title, QWidget* body);
    void apply_snapshot();
    void fill_bots();
    void fill_libraries();
    void apply_state();
    void update_hint();
    [[nodiscard]] std::vector<BotTarget> target_bots() const;
    [[nodiscard]] std::vector<LibraryTarget> target_libraries() const;
    [[nodiscard]] std::optional<std::int64_t> highlighted_library() const;
    [[nodiscard]] std::string responsible_of(std::int64_t library_id) const;
    [[nodiscard]] bool runtime_missing(bool report);
    void run_action(std::function<nlohmann::json()> body);
    void on_action_finished(bool ok, const QString& message, const QString& payload);
    void on_autostart_toggled(bool enabled);
    void ensure_users_page();
    void info(const QString& text);
    void warn(const QString& text);
    void console_line(const QString& text);

    LibraryBotTabServices m_services;
    ui::Prompter* m_prompter;
    std::unique_ptr<ui::WorkerHolder> m_worker;
    std::unique_ptr<ui::WorkerHolder> m_refresh;
    std::unique_ptr<ui::WorkerHolder> m_side;   // the autostart flag's write
    std::unique_ptr<nlohmann::json> m_snapshot; // the last refresh's rows
    bool m_refresh_again = false;
    bool m_running = false;
    int m_refreshes_done = 0;

    QLabel* m_state_pill = nullptr;
    QPushButton* m_assoc_btn = nullptr;
    QPushButton* m_users_btn = nullptr;
    QTabWidget* m_pages = nullptr;
    QWidget* m_users_placeholder = nullptr;
    QWidget* m_users_widget = nullptr;
    QLabel* m_users_label = nullptr;
    QLabel* m_card_users = nullptr;
    QLabel* m_card_bots = nullptr;
    QLabel* m_card_libraries = nullptr;
    QLabel* m_card_running = nullptr;
    QCheckBox* m_autostart = nullptr;
    QPushButton* m_start_btn = nullptr;
    QPushButton* m_stop_btn = nullptr;
    QPushButton* m_refresh_btn = nullptr;
    QLabel* m_hint = nullptr;
    QTableWidget* m_bots = nullptr;
    QTableWidget* m_libraries = nullptr;
    QLineEdit* m_user_edit = nullptr;
    QLineEdit* m_media_edit = nullptr;
    QPlainTextEdit* m_console = nullptr;
};

} // namespace qv::pages::server::library_bots
