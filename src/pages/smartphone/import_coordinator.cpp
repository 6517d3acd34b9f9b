/*
 * Runs phone backup discovery and import for the signed-in account and reports the results as
 * signals. A button or timer call passes the disposing, busy and veto checks, then starts the
 * controller through ImportControl; the controller's answers come back through bind to the on_
 * slots, which update m_busy and m_devices and emit. Store work goes to the pool instead, and its
 * results return through GuiTarget, which drops them once the coordinator is being destroyed. Once
 * shutdown has set m_disposing, starts and slots return at once, so a shut down coordinator cannot
 * be used for another run.
 */
#include "pages/smartphone/import_coordinator.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <QTimer>

#include "base/clock.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/smartphone/dashboard_format.h"
#include "pages/smartphone/workers/smartphone_import_controller.h"
#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"
#include "ui/post_to_gui.h"

namespace qv::pages::smartphone {

namespace ix = storage::index;

namespace {

// The logger is looked up on the first call and shared afterwards; a function-local static is
// initialised once even under concurrent calls.
std::shared_ptr<log::Logger> coordinator_log()
{
    static const auto logger = log::get("quiverly.smartphone");
    return logger;
}

// Whole Unix seconds, with the fraction cut off: 1700000000.9 becomes 1700000000. IndexStore calls
// this directly while the due check goes through m_now, so a replaced parts.now moves the
// coordinator's clock but not the store's.
std::int64_t system_unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

const QString kScanRunning = QStringLiteral("Completa o interrompi prima la scansione canale già in corso.");

// Turns index database rows into the JSON that the coordinator and the page consume. It keeps no
// connection or cache, only the path, so successive calls share no state.
class IndexStore final : public SmartphoneStore
{
public:
    explicit IndexStore(std::string db_path)
        : m_db_path(std::move(db_path))
    {}

    Result<nlohmann::json> list_devices() override
    {
        QV_TRY(auto devices, ix::list_smartphone_devices(path(), system_unix_now()));
        // Starting from an array makes an empty table come back as [] rather than null.
        nlohmann::json out = nlohmann::json::array();
        for (const auto& d : devices)
            out.push_back(d.to_json());
        return out;
    }

    Result<nlohmann::json> set_device_settings(const std::string& device_id,
                                               const DeviceSettingsChange& change) override
    {
        // The optionals are copied as they are, so a setting the caller left out stays
        // distinguishable from one set to false or 0.
        ix::SmartphoneSettingsChange c;
        c.enabled = change.enabled;
        c.interval_seconds = change.interval_seconds;
        c.cache_enabled = change.cache_enabled;
        QV_TRY(auto device, ix::set_smartphone_device_settings(path(), device_id, c, system_unix_now()));
        return device.to_json();
    }

    Result<nlohmann::json> list_saved_messages(const std::vector<std::string>& device_ids,
                                               std::int64_t limit) override
    {
        ix::SavedMessagesQuery query;
        query.device_ids = device_ids;
        query.limit = limit;
        QV_TRY(auto page, ix::list_smartphone_saved_messages(path(), query));
        return page.to_json();
    }

    Result<nlohmann::json> list_collections(const std::string& device_id) override
    {
        QV_TRY(auto rows, ix::list_smartphone_collections(path(), device_id));
        nlohmann::json out = nlohmann::json::array();
        // The rows do not name their device; DashboardSummaryWorker adds device_id, since it knows
        // which id it asked for.
        for (const auto& r : rows) {
            out.push_back({{"collection_kind", r.collection_kind},
                           {"collection_id", r.collection_id},
                           {"collection_name", r.collection_name},
                           {"item_count", r.item_count}});
        }
        return out;
    }

private:
    std::filesystem::path path() const { return m_db_path.empty() ? ix::get_db_name() : m_db_path; }

    std::filesystem::path m_db_path;
};

// Adapts the real controller to ImportControl and owns it, so the controller dies together with
// the coordinator's m_control.
class ControllerControl final : public ImportControl
{
public:
    explicit ControllerControl(std::unique_ptr<SmartphoneImportController> controller)
        : m_controller(std::move(controller))
    {}

    bool is_running() const override { return m_controller->is_running(); }

    void request_cancel() override { m_controller->request_cancel(); }

    bool start_discovery() override { return m_controller->start_discovery(); }

    bool start_import(std::vector<std::string> ids, bool due_only) override
    {
        return m_controller->start_import(std::move(ids), due_only);
    }

    // Clears the old connections before making new ones, so binding twice does not deliver a
    // signal twice. With nullptr it stops after the clearing, which is how shutdown silences the
    // controller.
    void bind(SmartphoneImportCoordinator* target) override
    {
        // The wildcards remove every outgoing connection of the controller, including any made by
        // code other than bind.
        QObject::disconnect(m_controller.get(), nullptr, nullptr, nullptr);
        if (target == nullptr)
            return;
        // The controller emits on the account's loop: with the coordinator as context these arrive queued.
        auto* c = m_controller.get();
        QObject::connect(c,
                         &SmartphoneImportController::progress_update,
                         target,
                         &SmartphoneImportCoordinator::on_progress);
        // The wrapper is opened here so the coordinator's slots can take plain JSON. Passing
        // target as the context also lets Qt drop the connection when the coordinator is
        // destroyed.
        QObject::connect(c,
                         &SmartphoneImportController::devices_updated,
                         target,
                         [target](const SmartphoneObject& o) { target->on_devices(o.value); });
        QObject::connect(c,
                         &SmartphoneImportController::completed,
                         target,
                         [target](const SmartphoneObject& o) { target->on_finished(o.value, false); });
        // Completion and cancellation share on_finished and differ only in the flag, so both clear
        // the busy state along the same path.
        QObject::connect(c,
                         &SmartphoneImportController::cancelled,
                         target,
                         [target](const SmartphoneObject& o) { target->on_finished(o.value, true); });
        QObject::connect(
            c, &SmartphoneImportController::error, target, &SmartphoneImportCoordinator::on_error);
    }

private:
    std::unique_ptr<SmartphoneImportController> m_controller;
};

/// The store work of every coordinator without a pool of its own; one thread keeps the reads in order.
std::shared_ptr<WorkerPool> default_store_pool()
{
    static const auto pool = std::make_shared<WorkerPool>(1);
    return pool;
}

} // namespace

/// A pool job's way back: it posts to the coordinator only while holding the lock, and the destructor
/// cuts the pointer under the same lock, so no event is ever posted to a coordinator being destroyed.
struct SmartphoneImportCoordinator::GuiTarget
{
    std::mutex mutex;
    SmartphoneImportCoordinator* coordinator = nullptr;

    // Runs on a pool thread. Jobs hold the GuiTarget by shared_ptr, so the mutex is still valid
    // after the coordinator is gone; fn is then dropped without a call, and whatever callback it
    // carries is never invoked.
    template <class Fn> void post(Fn&& fn)
    {
        const std::lock_guard lock(mutex);
        if (coordinator != nullptr)
            ui::post_to_gui(coordinator, std::forward<Fn>(fn));
    }
};

std::shared_ptr<SmartphoneStore> index_smartphone_store(std::string db_path)
{
    return std::make_shared<IndexStore>(std::move(db_path));
}

std::unique_ptr<ImportControl> controller_control(std::unique_ptr<SmartphoneImportController> controller)
{
    return std::make_unique<ControllerControl>(std::move(controller));
}

// parts.control is required, as it is used below without a check. The store, pool and clock fall
// back to defaults, and an empty can_start or on_import_completed simply means no veto and no
// callback.
SmartphoneImportCoordinator::SmartphoneImportCoordinator(CoordinatorParts parts, QObject* parent)
    : QObject(parent)
    , m_target(std::make_shared<GuiTarget>())
    , m_control(std::move(parts.control))
    , m_store(parts.store ? std::move(parts.store) : index_smartphone_store())
    , m_pool(parts.pool ? std::move(parts.pool) : default_store_pool())
    , m_now(parts.now ? std::move(parts.now) : std::function<std::int64_t()>(system_unix_now))
    , m_on_import_completed(std::move(parts.on_import_completed))
    , m_can_start(std::move(parts.can_start))
    , m_timer(new QTimer(this))
    , m_initial_timer(new QTimer(this))
{
    // Set before the first refresh below, because GuiTarget drops results while this pointer is
    // null.
    m_target->coordinator = this;
    m_control->bind(this);
    m_timer->setInterval(AUTO_POLL_MS);
    connect(m_timer, &QTimer::timeout, this, [this] { (void)run_due_imports(); });
    m_timer->start();
    (void)refresh_local_devices();
    // One early check 15 seconds after construction, so due devices need not wait for the first 60
    // second tick. The device list starts empty and is filled by the refresh above; until that
    // lands, a check finds nothing due.
    m_initial_timer->setSingleShot(true);
    m_initial_timer->setInterval(INITIAL_CHECK_MS);
    connect(m_initial_timer, &QTimer::timeout, this, [this] { (void)run_due_imports(); });
    m_initial_timer->start();
}

// The lock is taken only after shutdown and is released before the members are destroyed. A job
// posting at this moment either finishes first, while the object still exists, or finds the null
// pointer.
SmartphoneImportCoordinator::~SmartphoneImportCoordinator()
{
    shutdown();
    const std::lock_guard lock(m_target->mutex);
    m_target->coordinator = nullptr;
}

std::int64_t SmartphoneImportCoordinator::now() const
{
    return m_now();
}

// Asks the controller rather than trusting m_busy, which changes only when a start, progress,
// finish or error passes through here.
bool SmartphoneImportCoordinator::busy() const
{
    try {
        return m_control->is_running();
    } catch (const std::exception&) {
        return m_busy;
    }
}

// Last gate before a start. A veto callback that throws counts as a refusal. A refused manual
// start explains itself through activity, while a refused automatic one stays silent so the timer
// does not repeat the message each minute.
bool SmartphoneImportCoordinator::start_is_allowed(bool automatic)
{
    if (m_disposing)
        return false;
    if (!m_can_start)
        return true;
    bool allowed = false;
    try {
        allowed = m_can_start();
    } catch (const std::exception& e) {
        coordinator_log()->error("Verifica concorrenza import smartphone fallita: {}", e.what());
        allowed = false;
    }
    if (!allowed && !automatic)
        Q_EMIT activity(kScanRunning);
    return allowed;
}

// Searches for backups without naming devices. Returns true only if the controller accepted the
// start; the outcome arrives later through on_finished or on_error.
bool SmartphoneImportCoordinator::discover()
{
    if (m_disposing)
        return false;
    if (busy()) {
        Q_EMIT activity(QStringLiteral("Un controllo dei Messaggi salvati è già in corso."));
        return false;
    }
    if (!start_is_allowed(false))
        return false;
    bool started = false;
    try {
        started = m_control->start_discovery();
    } catch (const std::exception& e) {
        on_error(QString::fromUtf8(e.what()));
        return false;
    }
    if (started) {
        // The controller's signals arrive queued, so this announcement precedes on_finished even
        // when the run ends at once.
        set_busy(true);
        Q_EMIT activity(QStringLiteral("Controllo dei backup nei Messaggi salvati…"));
    }
    return started;
}

// Starts an import that ignores whether the devices are due. The checks come in the same order as
// in discover, so a running job is reported as such before the veto is consulted.
bool SmartphoneImportCoordinator::import_now(const std::vector<std::string>& device_ids)
{
    if (m_disposing)
        return false;
    if (busy()) {
        Q_EMIT activity(QStringLiteral("Un'importazione è già in corso."));
        return false;
    }
    if (!start_is_allowed(false))
        return false;
    std::vector<std::string> ids;
    // Ids are passed on trimmed: " a ", "" and "b" become "a" and "b".
    for (const auto& id : device_ids) {
        const QString trimmed = QString::fromStdString(id).trimmed();
        if (!trimmed.isEmpty())
            ids.push_back(trimmed.toStdString());
    }
    bool started = false;
    try {
        started = m_control->start_import(std::move(ids), false);
    } catch (const std::exception& e) {
        on_error(QString::fromUtf8(e.what()));
        return false;
    }
    if (started) {
        set_busy(true);
        Q_EMIT activity(QStringLiteral("Importazione dai Messaggi salvati avviata."));
    }
    return started;
}

// Called by both timers. The cheap look at the cached list comes first, so the controller is
// started only if at least one device seems due.
bool SmartphoneImportCoordinator::run_due_imports()
{
    if (m_disposing || busy() || !start_is_allowed(true))
        return false;
    const std::int64_t current = now();
    const bool any_due = std::any_of(m_devices.begin(), m_devices.end(), [current](const nlohmann::json& d) {
        // The flag may be stored as a boolean or as a number: true and 1 both count as on, and a
        // missing key counts as off.
        const nlohmann::json enabled = d.value("enabled", nlohmann::json(false));
        const bool on = enabled.is_boolean() ? enabled.get<bool>() : json_int(enabled) != 0;
        return ix::smartphone_device_due(on,
                                         json_int(d.value("interval_seconds", nlohmann::json())),
                                         json_int(d.value("last_import_at", nlohmann::json())),
                                         current);
    });
    if (!any_due)
        return false;
    bool started = false;
    try {
        // No ids are given; due_only leaves the choice of devices to the controller. The cached
        // list decided only whether to start.
        started = m_control->start_import({}, true);
    } catch (const std::exception& e) {
        // Only logged: nobody asked for this run, so a failed start raises neither the failed
        // signal nor an error box, and the next tick tries again.
        coordinator_log()->warn("Controllo automatico smartphone non avviato: {}", e.what());
        return false;
    }
    if (started) {
        set_busy(true);
        Q_EMIT activity(QStringLiteral("Controllo automatico dei backup smartphone…"));
    }
    return started;
}

// The returned list is the one from before the read; callers that need fresh data must wait for
// devices_changed.
std::vector<nlohmann::json> SmartphoneImportCoordinator::refresh_local_devices()
{
    if (m_disposing)
        return m_devices;
    auto store = m_store;
    const bool posted = m_pool->post([this, target = m_target, store] {
        Result<nlohmann::json> listed = store->list_devices();
        // The job itself never uses this. It is touched only inside the posted function, which
        // runs on the GUI thread while the coordinator exists.
        target->post([this, listed = std::move(listed)] {
            if (!listed) {
                coordinator_log()->warn("Lettura dispositivi smartphone non riuscita: {}",
                                        listed.error().message);
                // A failed read empties the list instead of keeping old entries, so
                // devices_changed fires and the page shows no devices.
                on_devices(nlohmann::json::array());
                return;
            }
            on_devices(*listed);
        });
    });
    if (!posted)
        coordinator_log()->warn("Lettura dispositivi smartphone non riuscita: {}", "pool fermo");
    return m_devices;
}

// The return value says only whether the job was queued. Whether the writes succeeded is known
// when done runs.
bool SmartphoneImportCoordinator::update_devices(std::vector<std::string> device_ids,
                                                 DeviceSettingsChange change,
                                                 std::function<void(bool)> done)
{
    device_ids.erase(
        std::remove_if(device_ids.begin(),
                       device_ids.end(),
                       [](const std::string& id) { return QString::fromStdString(id).trimmed().isEmpty(); }),
        device_ids.end());
    if (device_ids.empty()) {
        on_error(QStringLiteral("device_id mancante"));
        if (done)
            done(false);
        return false;
    }
    auto store = m_store;
    return m_pool->post([this,
                         target = m_target,
                         store,
                         ids = std::move(device_ids),
                         change,
                         done = std::move(done)]() mutable {
        std::string failure;
        // Stops at the first failure and undoes nothing: with a, b and c, a failure on b leaves a
        // written and c untouched. The list is read again either way, so the page shows what was
        // really stored.
        for (const auto& id : ids) {
            auto written = store->set_device_settings(id, change);
            if (!written) {
                failure = written.error().message;
                break;
            }
        }
        Result<nlohmann::json> listed = store->list_devices();
        // The order matters to callers: the new list is published first, then the error, then
        // done, so done already sees the updated devices.
        target->post([this, failure, listed = std::move(listed), done = std::move(done)] {
            if (listed)
                on_devices(*listed);
            if (!failure.empty())
                on_error(QString::fromStdString(failure));
            if (done)
                done(failure.empty());
        });
    });
}

bool SmartphoneImportCoordinator::update_device(const std::string& device_id,
                                                DeviceSettingsChange change,
                                                std::function<void(bool)> done)
{
    return update_devices({device_id}, change, std::move(done));
}

// Only asks. The busy state remains until the controller reports back through on_finished or
// on_error.
void SmartphoneImportCoordinator::cancel()
{
    try {
        m_control->request_cancel();
        Q_EMIT activity(QStringLiteral("Arresto richiesto: gli elementi già importati restano disponibili."));
    } catch (const std::exception& e) {
        on_error(QString::fromUtf8(e.what()));
    }
}

void SmartphoneImportCoordinator::shutdown()
{
    if (m_disposing)
        return;
    // Set before anything else, so a signal already on its way finds the slots closed.
    m_disposing = true;
    m_timer->stop();
    m_initial_timer->stop();
    try {
        // An exception from the cancel request is swallowed, since the unbinding below must still
        // happen and this also runs from the destructor.
        if (busy())
            m_control->request_cancel();
    } catch (const std::exception&) {
    }
    m_control->bind(nullptr);
}

// Both the store reads and the controller's devices_updated end here. Anything but an array gives
// an empty list, and entries that are not objects are dropped, so users of m_devices can call
// value() on each one.
void SmartphoneImportCoordinator::on_devices(const nlohmann::json& devices)
{
    if (m_disposing)
        return;
    std::vector<nlohmann::json> kept;
    if (devices.is_array()) {
        for (const auto& d : devices) {
            if (d.is_object())
                kept.push_back(d);
        }
    }
    // Sorts by title without regard to case. The stable sort keeps "Pixel" and "pixel" in the
    // order they came in, so equal titles do not swap places between refreshes.
    std::stable_sort(kept.begin(), kept.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return device_title(a).toCaseFolded() < device_title(b).toCaseFolded();
    });
    m_devices = std::move(kept);
    Q_EMIT devices_changed(m_devices);
}

void SmartphoneImportCoordinator::on_progress(int current, int total, const QString& message)
{
    if (m_disposing)
        return;
    // Progress also marks the coordinator busy, which covers a run whose start was not announced
    // here. set_busy ignores a repeated value.
    set_busy(true);
    Q_EMIT progress_changed(current, total, message);
    if (!message.isEmpty())
        Q_EMIT activity(message);
}

// Common end of completed and cancelled runs. Busy is cleared first, so receivers of completed
// already find the coordinator idle.
void SmartphoneImportCoordinator::on_finished(const nlohmann::json& summary, bool cancelled)
{
    if (m_disposing)
        return;
    set_busy(false);
    // A summary that is not an object becomes an empty one, so the lookups below fall back to 0
    // instead of throwing.
    nlohmann::json payload = summary.is_object() ? summary : nlohmann::json::object();
    if (cancelled) {
        if (!payload.contains("status"))
            payload["status"] = "cancelled";
        Q_EMIT activity(QStringLiteral("Controllo interrotto."));
    } else {
        Q_EMIT activity(QStringLiteral("Controllo completato: %1 importati su %2 messaggi.")
                            .arg(json_int(payload.value("imported", nlohmann::json(0))))
                            .arg(json_int(payload.value("scanned", nlohmann::json(0)))));
    }
    (void)refresh_local_devices();
    // The refresh above has only been queued, so receivers run before the new device list arrives
    // and must take it from devices_changed.
    Q_EMIT completed(payload);
    if (m_on_import_completed) {
        // A callback that throws is logged and goes no further, because the run itself has already
        // ended and been announced.
        try {
            m_on_import_completed(payload);
        } catch (const std::exception& e) {
            coordinator_log()->error("Refresh UI dopo import smartphone fallito: {}", e.what());
        }
    }
}

// Takes failures from the controller, from starts and from settings writes, and reports them
// twice: as an activity line and through failed.
void SmartphoneImportCoordinator::on_error(const QString& message)
{
    if (m_disposing)
        return;
    // The controller's own state: a failed settings write during a run leaves the run announced.
    set_busy(busy());
    QString text =
        message.isEmpty() ? QStringLiteral("Errore durante il controllo dei backup smartphone") : message;
    // The phrase is matched anywhere in the message, ignoring case, and the whole text is replaced
    // by a readable one.
    if (text.contains(QStringLiteral("cannot send requests while disconnected"), Qt::CaseInsensitive))
        text = QStringLiteral("La connessione a Telegram si è interrotta. Controlla la rete e riprova: gli "
                              "elementi già importati non andranno persi.");
    Q_EMIT activity(text);
    Q_EMIT failed(text);
}

// Emits only on a real change, so repeated progress calls do not flood the page. The flag is
// stored before the signal, so a receiver reading it sees the new value.
void SmartphoneImportCoordinator::set_busy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    Q_EMIT busy_changed(busy);
}

} // namespace qv::pages::smartphone
