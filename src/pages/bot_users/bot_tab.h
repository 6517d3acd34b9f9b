#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include <QThread>
#include <QVariant>
#include <QWidget>

#include "base/result.h"
#include "pages/bot_users/config_widget.h"
#include "ui/page_hooks.h"
#include "ui/worker_holder.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTreeWidget;

namespace qv::ui {
class Prompter;
}

// The window's Bot page: eight sections as centred sub-tabs (the main window's hover menu selects them by
// key 0-7), each built the first time it is shown. Thread: GUI.
namespace qv::pages::bot_users {

/// The end-user bot as the page sees it, each call blocking (the page runs them on its own thread).
struct BotRuntimeState
{
    bool running = false;
    bool ready = false;
    bool configured = false;
    std::string username;
    std::string state;
};

/// Builds a section the next issues bring (users, commands) inside `parent`; empty: "not in this build".
using SectionFactory = std::function<QWidget*(QWidget* parent)>;

struct BotTabServices
{
    ui::Prompter* prompter = nullptr; // required
    std::function<Result<BotRuntimeState>()> status;
    /// "started" / "already running", or the reason it could not start.
    std::function<Result<std::string>()> start_bot;
    std::function<Result<bool>()> stop_bot;
    ConfigWidgetServices config; // its prompter is the page's when not set
    SectionFactory users_section;
    SectionFactory commands_section;
    /// Empty: resources/plugin/bot/languages.json.
    std::filesystem::path languages_path;
};

class BotTab final : public QWidget, public ui::SubPageSelection, public ui::PageWork
{
    Q_OBJECT

public:
    static constexpr int kSections = 8;

    explicit BotTab(BotTabServices services, QWidget* parent = nullptr);
    ~BotTab() override;

    /// 0-7 shows that section; anything else does nothing.
    void select_subtab(const QVariant& key) override;
    [[nodiscard]] bool has_running_work() const override;

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

    /// The section's content once built, else null.
    [[nodiscard]] QWidget* section(int index) const { return m_built.at(static_cast<std::size_t>(index)); }

    [[nodiscard]] ConfigWidget* config_widget() const { return m_config; }

    // The "Admin" section.
    void refresh_status();
    void start_bot();
    void stop_bot();
    [[nodiscard]] QString status_text() const;

    [[nodiscard]] bool busy() const { return m_busy; }

    /// The log sections: the page of rows matching the search, newest first.
    void load_log(int section, int page);

Q_SIGNALS:
    void status_shown();
    void log_shown(int section);

private:
    void ensure_built(int index);
    QWidget* build_admin();
    QWidget* build_log(int section);
    QWidget* build_tickets();
    QWidget* build_languages();
    void show_state(const Result<BotRuntimeState>& state);
    void set_busy(bool busy);

    BotTabServices m_services;
    QTabWidget* m_tabs = nullptr;
    std::array<QWidget*, kSections> m_built{};
    ConfigWidget* m_config = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    bool m_busy = false;
    ui::WorkerHolder m_runtime;

    struct LogView
    {
        QLineEdit* search = nullptr;
        QTableWidget* table = nullptr;
        QLabel* page_label = nullptr;
        QPushButton* previous = nullptr;
        QPushButton* next = nullptr;
        int page = 0;
        bool loading = false;
        ui::WorkerHolder worker;
    };

    std::array<LogView, 2> m_logs; // 4 "Log Admin", 5 "Log Users"
    ui::WorkerHolder m_tickets_reader;
    ui::WorkerHolder m_languages_reader;
};

} // namespace qv::pages::bot_users
