#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <QVariant>
#include <QWidget>

#include "pages/exports/webdav_tab.h"
#include "pages/server/stream_cards/stream_board.h"
#include "streaming/http/server_settings.h"
#include "ui/page_hooks.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace qv::streaming::http {
class Config;
}

namespace qv::ui {
class ConsolePanel;
class Prompter;
} // namespace qv::ui

namespace qv::pages::server {

/// The local server as the page drives it. The window owns the one server thread: the page starts,
/// stops and watches it only through this, so quitting stops whatever runs. Thread: the GUI thread.
class ServerControl : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ServerControl() override = default;

    enum class Start
    {
        started,         // a new server thread runs
        already_running, // this process already serves the port (the window's thread)
        refused,         // the port guard kept the port: the user was told
        unavailable,     // no server in this build, or its start failed (see `message`)
    };

    struct StartAnswer
    {
        Start outcome = Start::unavailable;
        QString message;
    };

    /// A server thread runs (and has not ended).
    [[nodiscard]] virtual bool running() const = 0;
    /// Runs the port guard (its questions on `parent`, its notes to `log`), then starts the thread.
    [[nodiscard]] virtual StartAnswer start(QWidget* parent,
                                            const std::function<void(const QString&)>& log) = 0;
    /// Returns only once the thread has ended; nothing when none runs.
    virtual void stop() = 0;

Q_SIGNALS:
    /// The thread started, ended by itself (its set-up failed, say) or was stopped.
    void running_changed(bool running);
    /// The server thread's own lines ("Server started on ...", "Setup server error: ...").
    void log_line(const QString& line);
};

/// The page's sub-pages, in their fixed order; index 6 exists on Linux only.
struct ServerSubPage
{
    int index;
    const char* attribute; // how other pages find the built page: sub_page("media_library_tab")
    const char* title;
    const char* icon_key;
};

[[nodiscard]] const std::vector<ServerSubPage>& server_sub_pages();

/// Builds one sub-page with the server page as parent; a throw is shown in its place.
using SubPageFactory = std::function<QWidget*(QWidget* server_page)>;

/// An inspector tool the menu opens directly ("tmdb_duplicates", "missing_episodes", "skip_intro"): it
/// gets the built inspector page; a throw becomes the tool's warning box.
struct DirectTool
{
    QString title;
    std::function<void(QWidget* inspector)> open;
};

struct ServerTabServices
{
    std::shared_ptr<ServerControl> server;             // empty: "Modulo server non disponibile."
    std::shared_ptr<streaming::http::Config> config;   // the live addresses; empty: read once on the worker
    streaming::http::SettingsIo settings;              // empty members: the process's settings store
    std::function<std::filesystem::path()> index_path; // database.db (blacklist, connection test); worker
    /// The sub-pages by attribute ("media_library_tab", "media_inspector_tab", "library_bot_tab",
    /// "quiverly_tv_admin_tab", "webdav_tab", "fuse_tab"); a missing one shows "Scheda non disponibile:
    /// modulo non in questa build".
    std::map<QString, SubPageFactory> sub_pages;
    std::map<QString, DirectTool> tools;
    StreamBoardServices streams;
    ui::Prompter* prompter = nullptr; // empty: qt_prompter()
    std::chrono::milliseconds auto_start_delay{15000};
    /// Opens the settings dialog and answers its record (none: not saved); empty: the real dialog.
    std::function<std::optional<streaming::http::ServerSettings>(QWidget*,
                                                                 const streaming::http::ServerSettings&)>
        edit_settings;
    /// Opens the blacklist manager; empty: the real dialog.
    std::function<void(QWidget*)> open_blacklist;
};

/// The endpoint as the masked card shows it ("http://xxx.xxx.xxx.xxx:8083", "https://endpoint-nascosto",
/// "endpoint nascosto").
[[nodiscard]] QString mask_endpoint(const QString& endpoint);

/// The media server's page: "Server / Stream" (start, stop, addresses, live stream cards, blacklist, the
/// process's log) and the other pages of the media server as lazy sub-pages, which the window's "Server"
/// menu selects through select_subtab. Later sub-pages plug in through ServerTabServices::sub_pages.
/// Thread: the GUI thread.
class ServerTab : public QWidget, public exports::ServerPageHost, public ui::SubPageSelection
{
    Q_OBJECT
public:
    explicit ServerTab(ServerTabServices services, QWidget* parent = nullptr);
    ~ServerTab() override;

    void start_server_now();
    void stop_server();
    /// 0..6 shows a sub-page (built on first access); "skip_intro", "tmdb_duplicates", "missing_episodes"
    /// open the inspector's tools; anything else does nothing.
    void select_subtab(const QVariant& key) override;
    /// The built page of an attribute; null while not built or when its build failed.
    [[nodiscard]] QWidget* sub_page(const QString& attribute) const;
    /// Builds the sub-page of an index when needed; `make_current` false keeps the current one.
    QWidget* ensure_sub_page(int index, bool make_current = true);
    [[nodiscard]] int current_subtab() const;

    void append_log(const QString& message);
    void modify_server_settings();
    void save_multi_stream_part_threshold(int value);
    void open_blacklist_manager();
    void apply_modern_style();
    /// The counters, endpoint and status pill again.
    void update_live_summary();
    void toggle_endpoint_hidden();

    // ServerPageHost (the WebDAV page's automatic start)
    qv::exports::OkMessage start_server() override;
    [[nodiscard]] bool server_thread() const override;

    [[nodiscard]] StreamBoard* board() const { return m_board; }

    [[nodiscard]] QPlainTextEdit* console() const { return m_console; }

    [[nodiscard]] QLabel* status_pill() const { return m_pill; }

    [[nodiscard]] QPushButton* start_button() const { return m_start; }

    [[nodiscard]] QPushButton* stop_button() const { return m_stop; }

    [[nodiscard]] MetricCard* endpoint_card() const { return m_endpoint; }

    [[nodiscard]] QSpinBox* threshold_box() const { return m_threshold; }

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

public Q_SLOTS:
    void on_stream_started(const QString& file_name,
                           const QString& client_ip,
                           const QString& user_agent,
                           const QVariant& thumbnail,
                           double stream_id);
    void on_stream_progress(const QString& file_name,
                            const QString& client_ip,
                            const QVariant& progress,
                            double stream_id);
    void on_stream_metadata(double stream_id, const QVariant& metadata);
    void on_stream_stopped(const QString& file_name, const QString& client_ip, double stream_id);

private:
    QWidget* build_live_page();
    void auto_start_server();
    void set_running_state(bool running);
    void on_current_changed(int index);
    QWidget* build_sub_page(int index);
    void open_direct_tool(const QString& name);
    void read_saved_settings();
    streaming::http::Config& config();
    void flush_log();

    ServerTabServices m_services;
    ui::Prompter& m_prompter;
    std::shared_ptr<streaming::http::Config> m_config;
    exports::PageWorker* m_worker = nullptr;

    struct LazyEntry
    {
        QString attribute;
        QString title;
        SubPageFactory factory;
    };

    std::map<int, LazyEntry> m_lazy;       // taken out when built
    std::map<int, QString> m_attribute_of; // index -> attribute
    QHash<QString, QPointer<QWidget>> m_built;
    bool m_endpoint_hidden = false;
    bool m_running = false;

    QTabWidget* m_tabs = nullptr;
    StreamBoard* m_board = nullptr;
    QLabel* m_pill = nullptr;
    QSpinBox* m_threshold = nullptr;
    MetricCard* m_endpoint = nullptr;
    QPlainTextEdit* m_console = nullptr;
    ui::ConsolePanel* m_console_panel = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_settings = nullptr;
    QPushButton* m_blacklist = nullptr;
    QTimer* m_log_timer = nullptr;

    struct LogQueue;
    std::shared_ptr<LogQueue> m_log_queue;
    std::uint64_t m_tap = 0;
};

} // namespace qv::pages::server
