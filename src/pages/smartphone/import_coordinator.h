#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include "base/result.h"

class QTimer;

namespace qv {
class WorkerPool;
} // namespace qv

// The desktop's one owner of the phone backup import for the signed-in account: the known devices, the
// automatic imports of due devices on two timers, the veto that keeps it apart from a channel scan, the
// one-line status texts and six signals for the page and the window. The store is read and written on a
// one-thread pool, never on the GUI thread: the device list arrives later through `devices_changed`.
// Thread: the GUI thread.
namespace qv::pages::smartphone {

class SmartphoneImportCoordinator;

/// What the coordinator asks of the import controller (the real one, or a fake in tests). `bind` routes
/// the controller's five signals to the coordinator's slots; nullptr cuts them.
class ImportControl
{
public:
    virtual ~ImportControl() = default;
    [[nodiscard]] virtual bool is_running() const = 0;
    virtual void request_cancel() = 0;
    virtual bool start_discovery() = 0;
    virtual bool start_import(std::vector<std::string> device_ids, bool due_only) = 0;
    virtual void bind(SmartphoneImportCoordinator* target) = 0;
};

struct DeviceSettingsChange
{
    std::optional<bool> enabled;
    std::optional<std::int64_t> interval_seconds;
    std::optional<bool> cache_enabled;
};

/// The import store's calls the desktop makes. Blocking; callable from any thread (each opens its own
/// connection).
class SmartphoneStore
{
public:
    virtual ~SmartphoneStore() = default;
    /// The device dictionaries (with `catalog_count`), as a JSON array.
    [[nodiscard]] virtual Result<nlohmann::json> list_devices() = 0;
    /// The device's stored dictionary.
    [[nodiscard]] virtual Result<nlohmann::json> set_device_settings(const std::string& device_id,
                                                                     const DeviceSettingsChange& change) = 0;
    /// One catalogue page (`items`, `total`, ...); no ids: every device.
    [[nodiscard]] virtual Result<nlohmann::json>
    list_saved_messages(const std::vector<std::string>& device_ids, std::int64_t limit) = 0;
    /// The device's albums and collections, as a JSON array.
    [[nodiscard]] virtual Result<nlohmann::json> list_collections(const std::string& device_id) = 0;
};

/// The store over the index database at `db_path` (empty: the index of the settings at every call).
[[nodiscard]] std::shared_ptr<SmartphoneStore> index_smartphone_store(std::string db_path = {});

struct CoordinatorParts
{
    std::unique_ptr<ImportControl> control;
    std::shared_ptr<SmartphoneStore> store;
    /// Where the store work goes; none: a one-thread pool shared by every coordinator of the process.
    std::shared_ptr<WorkerPool> pool;
    /// Unix seconds; none: the system clock.
    std::function<std::int64_t()> now;
    std::function<void(const nlohmann::json& summary)> on_import_completed;
    /// The veto: false while a channel scan runs.
    std::function<bool()> can_start;
};

class SmartphoneImportCoordinator final : public QObject
{
    Q_OBJECT

public:
    static constexpr int AUTO_POLL_MS = 60000;
    static constexpr int INITIAL_CHECK_MS = 15000;

    explicit SmartphoneImportCoordinator(CoordinatorParts parts, QObject* parent = nullptr);
    ~SmartphoneImportCoordinator() override;

    /// The controller's state (the flag last announced when asking it fails).
    [[nodiscard]] bool busy() const;

    [[nodiscard]] const std::vector<nlohmann::json>& devices() const { return m_devices; }

    [[nodiscard]] std::shared_ptr<SmartphoneStore> store_handle() const { return m_store; }

    [[nodiscard]] bool disposed() const { return m_disposing; }

    /// Starts a read of the device list (which lands as `devices_changed`) and answers the cached list.
    std::vector<nlohmann::json> refresh_local_devices();
    bool discover();
    /// Blank ids are dropped; none left: every device.
    bool import_now(const std::vector<std::string>& device_ids = {});
    /// The timers' check over the cached list.
    bool run_due_imports();
    /// Writes the settings of each device on the pool, then reads the list again; `done` follows on the
    /// GUI thread with true, or false after the error step. False (and nothing written) without an id.
    bool update_devices(std::vector<std::string> device_ids,
                        DeviceSettingsChange change,
                        std::function<void(bool ok)> done = {});
    bool update_device(const std::string& device_id,
                       DeviceSettingsChange change,
                       std::function<void(bool ok)> done = {});
    void cancel();
    /// Once: timers stop, a running run is asked to cancel, the controller's signals are cut.
    void shutdown();

    [[nodiscard]] const QTimer* timer() const { return m_timer; }

    [[nodiscard]] const QTimer* initial_timer() const { return m_initial_timer; }

    // The controller's five signals land here.
    void on_progress(int current, int total, const QString& message);
    void on_devices(const nlohmann::json& devices);
    void on_finished(const nlohmann::json& summary, bool cancelled);
    void on_error(const QString& message);

Q_SIGNALS:
    void devices_changed(const std::vector<nlohmann::json>& devices);
    void progress_changed(int current, int total, const QString& message);
    void activity(const QString& text);
    void busy_changed(bool busy);
    void completed(const nlohmann::json& summary);
    void failed(const QString& text);

private:
    bool start_is_allowed(bool automatic);
    void set_busy(bool busy);
    std::int64_t now() const;

    struct GuiTarget;

    std::shared_ptr<GuiTarget> m_target; // what pool jobs report to; cut by the destructor
    std::unique_ptr<ImportControl> m_control;
    std::shared_ptr<SmartphoneStore> m_store;
    std::shared_ptr<WorkerPool> m_pool;
    std::function<std::int64_t()> m_now;
    std::function<void(const nlohmann::json&)> m_on_import_completed;
    std::function<bool()> m_can_start;
    std::vector<nlohmann::json> m_devices;
    bool m_busy = false;
    bool m_disposing = false;
    QTimer* m_timer = nullptr;
    QTimer* m_initial_timer = nullptr;
};

class SmartphoneImportController;

/// The controller as the coordinator's control; the coordinator owns it.
[[nodiscard]] std::unique_ptr<ImportControl>
controller_control(std::unique_ptr<SmartphoneImportController> controller);

} // namespace qv::pages::smartphone
