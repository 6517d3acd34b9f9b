#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QWidget>

#include "base/result.h"
#include "exports/ok_message.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace qv::exports::fuse {
struct FuseState;
} // namespace qv::exports::fuse

namespace qv::pages::exports {

class PageWorker;

class ExportEditor;

/// Everything the page reads and runs; every function is called on the page's worker thread. Empty
/// members take the process's own settings and FUSE functions (the status of the settings' files).
struct FuseTabServices
{
    std::function<nlohmann::json()> get_config;
    std::function<Result<void>(const nlohmann::json&)> save_config;
    std::function<std::filesystem::path()> index_path;
    std::function<qv::exports::OkMessage()> start_mount;
    std::function<qv::exports::OkMessage()> stop_mount;
    std::function<qv::exports::fuse::FuseState()> status;
};

/// The FUSE page ("File System FUSE", Linux only): the FUSE_* keys one to one, the export editor or the
/// share's exports, Mount and Unmount on a worker, and the mount's status read every 2 s from its status
/// file (state, pid, mount point, last error, the last 50 log lines). Thread: GUI.
class FuseTab final : public QWidget
{
    Q_OBJECT

public:
    explicit FuseTab(QWidget* parent, FuseTabServices services = {});
    ~FuseTab() override;

    void reload();
    void refresh_status();
    void save();
    void mount();
    void unmount();

    /// No worker job is outstanding (tests wait for it).
    [[nodiscard]] bool idle() const;
    /// The settings the widgets show now, as save would write them.
    [[nodiscard]] nlohmann::json values() const;

Q_SIGNALS:
    void job_finished();

private:
    struct Widgets;

    void build();
    void show_config(const nlohmann::json& config, const std::map<std::string, std::string>& paths = {});
    void show_status(const qv::exports::fuse::FuseState& state);
    void update_notes();
    void run_job(std::function<std::function<void()>()> job);
    void run_mount_job(QPushButton* button, std::function<qv::exports::OkMessage()> call);

    FuseTabServices m_services;
    std::unique_ptr<Widgets> m_w;
    PageWorker* m_jobs = nullptr;
    QTimer* m_poll = nullptr;
    nlohmann::json m_loaded = nlohmann::json::object();
    bool m_status_pending = false;
};

} // namespace qv::pages::exports
