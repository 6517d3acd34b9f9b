/*
 * Runs one discovery or import as a coroutine on the loop and turns its outcome into Qt signals.
 * The controller and the run hold the same Shared state: start() claims its handle and spawns
 * run_once, which calls the service, reads the device list on the worker pool and emits through
 * tell(). Two atomic flags steer this: `cancel` is read through a callback handed to the service,
 * and the flag behind `handle` decides whether a new run may start. Destroying the controller
 * clears the owner, after which a run still going ends without a signal.
 */
#include "pages/smartphone/workers/smartphone_import_controller.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/worker_pool.h"
#include "smartphone/import_service.h"
#include "storage/index/smartphone_store.h"

namespace qv::pages::smartphone {

namespace sp = qv::smartphone;
namespace ix = qv::storage::index;

/// What a run shares with its controller: it outlives the controller while a run is still going, and a
/// controller that is gone hears nothing more.
struct SmartphoneImportController::Shared
{
    // Members are built in declaration order: the pool, the runner on it, then the service, which
    // gets the runner's address from services(). Declaring the service above the runner would hand
    // it an object not yet built. With a null `workers` the pool is created here with size 1.
    Shared(std::shared_ptr<mtproto::Client> client,
           std::filesystem::path db_path,
           std::string root_folder_id,
           std::shared_ptr<WorkerPool> workers)
        : pool(workers ? std::move(workers) : std::make_shared<WorkerPool>(1))
        , runner(*pool)
        , service(std::move(client), std::move(db_path), std::move(root_folder_id), services())
    {}

    sp::ImportServices services()
    {
        sp::ImportServices s;
        // A plain pointer to a sibling member: the mutexes keep Shared from being copied or moved,
        // and the service, declared after the runner, is destroyed before it.
        s.runner = &runner;
        return s;
    }

    std::shared_ptr<WorkerPool> pool;
    WorkerPoolRunner runner;
    sp::SmartphoneImportService service;
    std::atomic<bool> cancel{false};

    std::recursive_mutex handle_mutex;
    std::shared_ptr<std::atomic<bool>> handle; // the current run's "finished" flag; none when idle

    std::mutex owner_mutex;
    SmartphoneImportController* owner = nullptr;

    // The lock is held for the whole emission, so the destructor, which takes the same mutex,
    // cannot finish halfway through a signal. For the same reason a directly connected slot must
    // not delete the controller.
    template <class F> void tell(F&& emit)
    {
        const std::lock_guard lock(owner_mutex);
        if (owner != nullptr)
            emit(*owner);
    }
};

SmartphoneImportController::SmartphoneImportController(std::shared_ptr<mtproto::Client> client,
                                                       std::shared_ptr<Loop> loop,
                                                       std::filesystem::path db_path,
                                                       std::string root_folder_id,
                                                       std::shared_ptr<WorkerPool> pool,
                                                       QObject* parent)
    : QObject(parent)
    , m_loop(std::move(loop))
    , m_shared(std::make_shared<Shared>(
          std::move(client), std::move(db_path), std::move(root_folder_id), std::move(pool)))
{
    // A queued connection copies its arguments into an event and needs the type registered under
    // the name used in the signals.
    qRegisterMetaType<SmartphoneObject>("qv::pages::smartphone::SmartphoneObject");
    m_shared->owner = this;
}

SmartphoneImportController::~SmartphoneImportController()
{
    // Set before waiting for the lock, so a run can already wind down while a signal is still
    // being emitted.
    m_shared->cancel = true;
    const std::lock_guard lock(m_shared->owner_mutex);
    m_shared->owner = nullptr;
}

bool SmartphoneImportController::is_running() const
{
    const std::lock_guard lock(m_shared->handle_mutex);
    // A handle whose flag is true counts as idle; that covers the stretch in run_once between
    // setting the flag and end().
    return m_shared->handle && !m_shared->handle->load();
}

void SmartphoneImportController::request_cancel()
{
    m_shared->cancel = true;
}

bool SmartphoneImportController::start_discovery()
{
    return start(Kind::discovery, {}, false);
}

bool SmartphoneImportController::start_import(std::vector<std::string> device_ids, bool due_only)
{
    return start(Kind::import, std::move(device_ids), due_only);
}

namespace {

/// One run on the loop: the service's operation, then the device list (on the runner) and the signals.
mtproto::Task<void> run_once(std::shared_ptr<SmartphoneImportController::Shared> shared,
                             std::shared_ptr<std::atomic<bool>> finished,
                             bool discovery,
                             std::vector<std::string> device_ids,
                             bool due_only);

} // namespace

bool SmartphoneImportController::start(Kind kind, std::vector<std::string> device_ids, bool due_only)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        // Check and claim share one lock, so of two starts at the same moment one gets the handle
        // and the other returns false.
        const std::lock_guard lock(m_shared->handle_mutex);
        if (m_shared->handle && !m_shared->handle->load())
            return false; // nothing is queued
        // Cleared after the check: a refused start leaves the cancel of the current run standing,
        // while an accepted one does not inherit an earlier cancel.
        m_shared->cancel = false;
        m_shared->handle = finished;
    }
    boost::asio::co_spawn(
        m_loop->executor(),
        run_once(m_shared, finished, kind == Kind::discovery, std::move(device_ids), due_only),
        [](std::exception_ptr) {});
    return true;
}

namespace {

nlohmann::json devices_json(const std::vector<ix::SmartphoneDevice>& devices)
{
    // Starts as an array, so an empty device list goes out as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& d : devices)
        out.push_back(d.to_json());
    return out;
}

mtproto::Task<void> run_once(std::shared_ptr<SmartphoneImportController::Shared> shared,
                             std::shared_ptr<std::atomic<bool>> finished,
                             bool discovery,
                             std::vector<std::string> device_ids,
                             bool due_only)
{
    // A receiver of the last signal may already have started the next run, whose flag then sits in
    // `handle`. The comparison leaves that one in place and clears the handle just when it is
    // still this run's.
    const auto end = [&] {
        const std::lock_guard lock(shared->handle_mutex);
        if (shared->handle == finished)
            shared->handle.reset();
    };
    sp::ImportProgress progress =
        [shared](std::int64_t current, std::int64_t total, const std::string& text) {
            shared->tell([&](SmartphoneImportController& c) {
                Q_EMIT c.progress_update(
                    static_cast<int>(current), static_cast<int>(total), QString::fromStdString(text));
            });
        };
    sp::CancelCheck cancel = [shared] {
        return shared->cancel.load();
    };
    nlohmann::json result;
    std::string failure;
    try {
        if (discovery)
            result = (co_await shared->service.discover_devices(progress, cancel)).to_json();
        else
            result = (co_await shared->service.import_new(std::move(device_ids), due_only, progress, cancel))
                         .to_json();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    nlohmann::json devices;
    if (failure.empty()) {
        const auto path = shared->service.db_path();
        // The path is captured by value because the read runs on a pool thread, away from the
        // loop. A failed listing is thrown so that it reaches the catch below and ends the run
        // with `error`, even if the import itself succeeded.
        std::function<nlohmann::json()> read = [path] {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 system_clock().system_now().time_since_epoch())
                                 .count();
            auto listed = ix::list_smartphone_devices(path, now);
            if (!listed.ok())
                throw ErrorException(listed.error());
            return devices_json(*listed);
        };
        try {
            devices = co_await run_blocking<nlohmann::json>(shared->runner, std::move(read));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    finished->store(true); // is_running answers false before any receiver hears the end
    if (!failure.empty()) {
        shared->tell([&](SmartphoneImportController& c) { Q_EMIT c.error(QString::fromStdString(failure)); });
        end();
        co_return;
    }
    // Judged by the service's result and not by the cancel flag: a cancel that comes too late to
    // change the result still ends as `completed`.
    const bool was_cancelled = result.value("status", std::string()) == "cancelled";
    // Both signals go out under one tell(), so the controller cannot disappear between the device
    // list and the outcome.
    shared->tell([&](SmartphoneImportController& c) {
        Q_EMIT c.devices_updated(SmartphoneObject{devices});
        if (was_cancelled)
            Q_EMIT c.cancelled(SmartphoneObject{result});
        else
            Q_EMIT c.completed(SmartphoneObject{result});
    });
    end();
}

} // namespace

} // namespace qv::pages::smartphone
