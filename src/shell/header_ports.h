#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <QIcon>
#include <QObject>
#include <QString>

#include "base/result.h"

class QWidget;

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

/// The faces of the subsystems the header's tools reach: the channel scanner, the destination folder
/// picker, the smartphone import with its page, and the address book. The composition root gives one
/// of each (ShellPorts); a null one fails every call with module_unavailable(<module>).
namespace qv::shell {

/// One channel scan, made for one channel. Thread: created, driven and destroyed on the GUI thread; it
/// works on the account's loop and its signals arrive on the GUI thread.
class ChannelScanner : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~ChannelScanner() override = default;

    virtual void start() = 0;
    /// True from start() until the scan has ended.
    [[nodiscard]] virtual bool isRunning() const = 0;
    /// True between a pause request and the next resume, stop or start.
    [[nodiscard]] virtual bool paused() const = 0;
    virtual void request_pause() = 0;
    virtual void request_resume() = 0;
    /// The scan notices at its next check and reports scan_cancelled.
    virtual void request_stop() = 0;

Q_SIGNALS:
    void progress_update(qint64 current, qint64 total);
    void post_scan_update(int percent, const QString& message);
    void scan_completed(const QString& text);
    void scan_cancelled(const QString& text);
    /// The scan failed and has ended.
    void error(const QString& text);
};

/// What a scan is asked to do.
struct ScanRequest
{
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
    QString channel;                // "me", "-100<id>" or what the user typed
    std::string destination_folder; // folder id, "0000000000" for the root
    bool accurate = false;
    nlohmann::json translations;
    bool use_caption_paths = true;
    bool save_on_db_files = false;
};

/// The channel scanner of the channel operations. Thread: the GUI thread.
class ChannelScanPort
{
public:
    virtual ~ChannelScanPort() = default;
    /// Fails when this build has no scanner (asked before the user is asked anything).
    [[nodiscard]] virtual Result<void> available() = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<ChannelScanner>>
    make_scanner(const ScanRequest& request) = 0;
};

/// The destination folder picker of the file manager. Thread: the GUI thread (runs its own modal loop).
class FolderPickerPort
{
public:
    virtual ~FolderPickerPort() = default;
    /// The chosen folder id ("0000000000" when no other folder was chosen); nullopt when cancelled.
    [[nodiscard]] virtual Result<std::optional<std::string>>
    pick_destination_folder(QWidget* parent, const QString& title) = 0;
};

/// The smartphone import of one connected account: timers that start due imports, and a busy state.
/// Thread: the GUI thread.
class SmartphoneImportCoordinator : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~SmartphoneImportCoordinator() override = default;

    [[nodiscard]] virtual bool busy() const = 0;
    /// True when it was made for this very client and loop.
    [[nodiscard]] virtual bool matches(const mtproto::Client* client, const Loop* loop) const = 0;
    /// Once only: timers stop, a running import is asked to cancel, no callback follows.
    virtual void shutdown() = 0;

Q_SIGNALS:
    void busy_changed(bool busy);
};

/// The smartphone import page, a plain widget of the page stack.
class SmartphoneImportPage
{
public:
    virtual ~SmartphoneImportPage() = default;
    [[nodiscard]] virtual QWidget* widget() = 0;
    /// Re-reads the devices, reloads its summary and shows itself.
    virtual void show_and_refresh() = 0;
    /// Once only: hides itself and deletes itself when its own work has ended.
    virtual void dispose() = 0;
};

/// How the window embeds the page.
struct SmartphonePageSetup
{
    QWidget* parent = nullptr;
    QIcon icon;
    std::function<void()> on_close;
    std::function<void(const QString& route)> on_navigate;
};

/// The smartphone import and the address book. Thread: the GUI thread.
class SmartphonePort
{
public:
    virtual ~SmartphonePort() = default;
    /// Owned by `parent`; `can_start` is asked before every import, `on_import_completed` follows each.
    [[nodiscard]] virtual Result<SmartphoneImportCoordinator*>
    make_coordinator(std::shared_ptr<mtproto::Client> client,
                     std::shared_ptr<Loop> loop,
                     QObject* parent,
                     std::function<void(const nlohmann::json& summary)> on_import_completed,
                     std::function<bool()> can_start) = 0;
    /// The page; its widget is owned by `setup.parent` once made.
    [[nodiscard]] virtual Result<SmartphoneImportPage*>
    make_import_page(SmartphoneImportCoordinator& coordinator, const SmartphonePageSetup& setup) = 0;
    /// Runs the address book of users and groups with its own modal loop.
    [[nodiscard]] virtual Result<void> run_address_book(std::shared_ptr<mtproto::Client> client,
                                                        std::shared_ptr<Loop> loop,
                                                        QWidget* parent) = 0;
};

} // namespace qv::shell
