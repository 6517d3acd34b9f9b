#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QWidget>

#include "base/result.h"
#include "exports/ok_message.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::exports {

class PageWorker;

/// What the WebDAV page finds among its parents: the server page, which starts the local server.
class ServerPageHost
{
public:
    virtual ~ServerPageHost() = default;
    /// Starts the server when it is not running; (false, the reason) when it cannot. Thread: GUI.
    [[nodiscard]] virtual qv::exports::OkMessage start_server() = 0;
    /// A server thread runs. Thread: GUI.
    [[nodiscard]] virtual bool server_thread() const = 0;
};

/// The rclone mount as the page reaches it (every call blocks: the page makes them on its worker).
struct MountStatus
{
    bool mounted = false;
    std::string mount_point;
    std::optional<long> pid;
};

/// Everything the page reads and runs; every function is called on the page's worker thread, never on the
/// GUI thread. Empty members take the process's own settings and rclone functions; the bot summary and the
/// scheduler rows are simply not shown without theirs.
struct WebDavTabServices
{
    std::function<nlohmann::json()> get_config;
    std::function<Result<void>(const nlohmann::json&)> save_config;
    std::function<std::filesystem::path()> index_path;
    /// summarize_bot_availability_for_channels for these channel references, streaming permission.
    std::function<Result<nlohmann::json>(const std::vector<std::string>&)> bot_availability;
    /// runtime_snapshot(50) of the bot scheduler.
    std::function<Result<nlohmann::json>()> scheduler_snapshot;
    /// Config.stream_base_url() of the server.
    std::function<std::string()> public_base_url;
    std::function<qv::exports::OkMessage(const std::optional<std::string>&)> setup_remote;
    std::function<qv::exports::OkMessage()> start_mount;
    std::function<qv::exports::OkMessage()> stop_mount;
    std::function<MountStatus()> mount_status;
    /// Opens the settings page's Bot Tokens tab (set_current_tab(5)); empty: the button is disabled.
    std::function<void()> open_bot_tokens;
    ui::Prompter* prompter = nullptr; // empty: Qt's boxes
};

/// The WebDAV and rclone page ("Supporto Rclone WebDAV"): the share's switches, password, exports, limits,
/// caches and rclone options, saved as booleans and numbers with save_config of the changed keys; the
/// mount's start and stop; the share's addresses, the mount, the bots of the exports' channels and the
/// scheduler's last rows. Thread: GUI.
class WebDavTab final : public QWidget
{
    Q_OBJECT

public:
    explicit WebDavTab(QWidget* parent, WebDavTabServices services = {});
    ~WebDavTab() override;

    /// Reads the settings and the status again (on the worker).
    void reload();
    void refresh_status();
    /// Saves the changed keys (on the worker).
    void save();
    /// The manual start: the server through the server page, the remote section, then the mount.
    void start_mount();
    void stop_mount();
    void set_password();
    void clear_password();

    /// No worker job is outstanding (tests wait for it).
    [[nodiscard]] bool idle() const;

    /// Reads the mount's state again (on the worker) and shows it: the page's poll, so a mount another
    /// page or process started or ended shows as it is.
    void refresh_mount();

    /// The settings the widgets show now, as save would write them (every key of the page).
    [[nodiscard]] nlohmann::json values() const;

Q_SIGNALS:
    void job_finished();

private:
    struct Widgets;

    void build();
    void show_config(const nlohmann::json& config, const std::map<std::string, std::string>& paths = {});
    void show_status(const nlohmann::json& status);
    void show_mount(const MountStatus& mount);
    void update_guard_rails();
    /// The share's four steps (on, password, an export, saved) and the bar of unsaved changes.
    void update_steps();
    /// The keys whose widgets differ from the settings last read.
    [[nodiscard]] nlohmann::json unsaved() const;
    void show_save_feedback(const QString& text);
    void lan_toggled(bool on);
    void run_job(std::function<std::function<void()>()> job);
    /// A job's answer: the settings shown again (when read) and the outcome's text.
    static std::function<void()> settings_done(QPointer<WebDavTab> self,
                                               nlohmann::json config,
                                               QString text,
                                               std::map<std::string, std::string> paths);
    /// A password job's answer: the stored password state and the LAN switch it may have turned off; the
    /// other controls keep what the user changed.
    static std::function<void()> password_done(QPointer<WebDavTab> self, nlohmann::json config, QString text);
    /// A mount job's answer: its button on again, its text, and the status read again.
    static std::function<void()>
    mount_done(QPointer<WebDavTab> self, QPushButton* Widgets::*button, qv::exports::OkMessage outcome);
    [[nodiscard]] ServerPageHost* server_page() const;
    [[nodiscard]] ui::Prompter& prompter() const;

    WebDavTabServices m_services;
    std::unique_ptr<Widgets> m_w;
    PageWorker* m_jobs = nullptr;
    nlohmann::json m_loaded = nlohmann::json::object();
    bool m_has_password = false;
    QTimer* m_mount_poll = nullptr;
    bool m_mount_pending = false; // a slow mount read is on its way: polls do not pile up behind it
};

} // namespace qv::pages::exports
