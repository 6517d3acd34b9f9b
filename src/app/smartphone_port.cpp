/*
 * Connects the phone backup import to the main window and to the File Manager page. For the
 * window, a port builds a coordinator first and then a page over that same coordinator, both
 * wrapped in shell types, and opens the address book dialog. For the File Manager, it reads and
 * changes the devices of the index and starts thumbnail runs as coroutines on the account's loop.
 * The wrappers follow Qt parentage, while pools, runners and cancellation signals are kept alive
 * by shared pointers.
 */
#include "app/smartphone_port.h"

#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <QPointer>

#include "app/module_ports.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "pages/smartphone/address_book/address_book_windows.h"
#include "pages/smartphone/import_coordinator.h"
#include "pages/smartphone/import_page.h"
#include "pages/smartphone/workers/smartphone_import_controller.h"
#include "shell/ports.h"
#include "smartphone/thumbnails.h"
#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"

namespace qv::app {

namespace {

namespace fm = pages::file_manager;
namespace ix = storage::index;

std::int64_t unix_now()
{
    // Whole seconds since the epoch, with the fraction cut off: 12.9 s gives 12.
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

// The values are matched by position, so this list has to follow the field order of
// fm::SmartphoneDevice; a change of order there must be repeated here.
fm::SmartphoneDevice page_device(const ix::SmartphoneDevice& d)
{
    return {d.device_id, d.device_name, d.root_folder_id, d.cache_enabled};
}

// Keeps no state between calls. A store error leaves through QV_TRY as the method's own error,
// before anything is converted for the page.
class IndexSmartphoneDevices final : public fm::SmartphoneDevices
{
public:
    Result<std::vector<fm::SmartphoneDevice>> list_devices() override
    {
        QV_TRY(auto devices, ix::list_smartphone_devices(ix::get_db_name(), unix_now()));
        std::vector<fm::SmartphoneDevice> out;
        for (const auto& d : devices)
            out.push_back(page_device(d));
        return out;
    }

    Result<std::optional<fm::SmartphoneDevice>> device_for_folder(const std::string& folder) override
    {
        QV_TRY(auto device, ix::smartphone_device_for_folder(ix::get_db_name(), folder, unix_now()));
        // No phone for this folder is a success with an empty optional, distinct from the error
        // returned when the lookup itself fails.
        if (!device)
            return std::optional<fm::SmartphoneDevice>{};
        return std::optional<fm::SmartphoneDevice>(page_device(*device));
    }

    Result<fm::SmartphoneDevice> set_cache_enabled(const std::string& device_id, bool enabled) override
    {
        // Only the cache switch is assigned; the other members of the change keep their defaults.
        // The caller gets the device the store hands back, not an echo of its own arguments.
        ix::SmartphoneSettingsChange change;
        change.cache_enabled = enabled;
        QV_TRY(auto device,
               ix::set_smartphone_device_settings(ix::get_db_name(), device_id, change, unix_now()));
        return page_device(device);
    }
};

namespace sp = pages::smartphone;

// The longest wait in shutdown(); with sleeps of 5 ms that is at most about 400 looks at busy().
constexpr std::chrono::milliseconds kRunEndBound{2000};

/// The window's coordinator: the page's coordinator inside, its busy state passed on.
class ShellCoordinator final : public shell::SmartphoneImportCoordinator
{
public:
    ShellCoordinator(const std::shared_ptr<mtproto::Client>& client,
                     const std::shared_ptr<Loop>& loop,
                     sp::CoordinatorParts parts,
                     QObject* parent)
        : shell::SmartphoneImportCoordinator(parent)
        , m_client(client)
        , m_loop(loop)
        , m_inner(new sp::SmartphoneImportCoordinator(std::move(parts), this))
    {
        // Chained signal to signal, so the window can follow the busy state through the shell type
        // alone.
        connect(m_inner,
                &sp::SmartphoneImportCoordinator::busy_changed,
                this,
                &shell::SmartphoneImportCoordinator::busy_changed);
    }

    bool busy() const override { return m_inner->busy(); }

    // True only while both objects are alive and are the very ones asked about. A bare stored
    // address could match a new client allocated where a dead one was; an expired weak pointer
    // gives false instead. Null arguments give false too.
    bool matches(const mtproto::Client* client, const Loop* loop) const override
    {
        const auto c = m_client.lock();
        const auto l = m_loop.lock();
        return c && l && c.get() == client && l.get() == loop;
    }

    /// The Part's shutdown, then a short wait for a run that was asked to stop: the window stops the
    /// account's loop next, and a run's database step still out on the pool would hand its result to a
    /// loop already gone. A run that takes longer is left to end by itself, as before.
    void shutdown() override
    {
        // The stop request has to come before the wait, which merely watches for its effect. The
        // wait blocks the calling thread and processes no Qt events on it.
        m_inner->shutdown();
        const auto until = std::chrono::steady_clock::now() + kRunEndBound;
        while (m_inner->busy() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    [[nodiscard]] sp::SmartphoneImportCoordinator& inner() const { return *m_inner; }

private:
    // These two references add no ownership and serve matches() alone.
    std::weak_ptr<mtproto::Client> m_client;
    std::weak_ptr<Loop> m_loop;
    // A Qt child of this object, deleted with it, so there is no delete here.
    sp::SmartphoneImportCoordinator* m_inner;
};

/// The page as the window holds it; a child of the page, so it goes with it.
class ShellPage final : public QObject, public shell::SmartphoneImportPage
{
public:
    explicit ShellPage(sp::SmartphoneImportDialog* page)
        : QObject(page)
        , m_page(page)
    {}

    QWidget* widget() override { return m_page; }

    void show_and_refresh() override
    {
        if (m_page)
            m_page->show_and_refresh();
    }

    void dispose() override
    {
        if (m_page)
            m_page->dispose();
    }

private:
    // Goes null once the dialog is destroyed, which turns show_and_refresh() and dispose() into
    // no-ops and makes widget() return null.
    QPointer<sp::SmartphoneImportDialog> m_page;
};

// Owns the pools that the coordinators and the address book work on. m_runner is built from
// *m_pool, so m_pool has to stay declared above it: members are initialised in order of
// declaration.
class Smartphone final : public shell::SmartphonePort
{
public:
    Result<shell::SmartphoneImportCoordinator*>
    make_coordinator(std::shared_ptr<mtproto::Client> client,
                     std::shared_ptr<Loop> loop,
                     QObject* parent,
                     std::function<void(const nlohmann::json&)> on_import_completed,
                     std::function<bool()> can_start) override
    {
        if (!client || !loop)
            return Error(ErrorCode::invalid_argument, "Client Telegram non disponibile");
        sp::CoordinatorParts parts;
        // The controller gets the two-thread pool and the coordinator's store work the
        // single-thread one, so a long import step does not hold up the store queue.
        parts.control = sp::controller_control(std::make_unique<sp::SmartphoneImportController>(
            client, loop, std::filesystem::path(), "", m_pool));
        parts.store = sp::index_smartphone_store();
        parts.pool = m_store_pool;
        parts.on_import_completed = std::move(on_import_completed);
        parts.can_start = std::move(can_start);
        // Ownership lies with `parent` through Qt; the raw pointer in the result passes none.
        return static_cast<shell::SmartphoneImportCoordinator*>(
            new ShellCoordinator(client, loop, std::move(parts), parent));
    }

    Result<shell::SmartphoneImportPage*> make_import_page(shell::SmartphoneImportCoordinator& coordinator,
                                                          const shell::SmartphonePageSetup& setup) override
    {
        // The page needs the inner coordinator, which only a ShellCoordinator has. Any other
        // implementation of the shell type is refused with an error.
        auto* ours = dynamic_cast<ShellCoordinator*>(&coordinator);
        if (ours == nullptr)
            return Error(ErrorCode::invalid_argument, "coordinatore smartphone sconosciuto");
        sp::SmartphonePageOptions options;
        options.smartphone_icon = setup.icon;
        options.embedded = true;
        options.on_close = setup.on_close;
        options.on_navigate = setup.on_navigate;
        // The dialog gets the same inner coordinator whose busy state the window follows. The
        // ShellPage around it is the dialog's child, so deleting the dialog removes both.
        auto* page = new sp::SmartphoneImportDialog(ours->inner(), setup.parent, std::move(options));
        return static_cast<shell::SmartphoneImportPage*>(new ShellPage(page));
    }

    Result<void> run_address_book(std::shared_ptr<mtproto::Client> client,
                                  std::shared_ptr<Loop> loop,
                                  QWidget* parent) override
    {
        // Modal and on the stack: exec() returns when the dialog closes, and the dialog is
        // destroyed before the caller goes on. The dialog's own result code is not passed on.
        pages::smartphone::TelegramAddressBookDialog dialog(
            std::move(client), std::move(loop), m_runner, parent);
        dialog.exec();
        return ok_result();
    }

private:
    // The runs' database steps, and the coordinators' store reads and writes (one thread keeps them in
    // order); both outlive every coordinator made here.
    std::shared_ptr<WorkerPool> m_pool = std::make_shared<WorkerPool>(2);
    std::shared_ptr<WorkerPool> m_store_pool = std::make_shared<WorkerPool>(1);
    // The address book's store writes during a scan.
    std::shared_ptr<BlockingRunner> m_runner = std::make_shared<WorkerPoolRunner>(*m_pool);
};

} // namespace

std::shared_ptr<shell::SmartphonePort> smartphone_port()
{
    return std::make_shared<Smartphone>();
}

std::shared_ptr<fm::SmartphoneDevices> index_smartphone_devices()
{
    return std::make_shared<IndexSmartphoneDevices>();
}

fm::ThumbnailFetchStarter smartphone_thumbnail_starter(ui::CurrentAccount account,
                                                       std::shared_ptr<WorkerPool> pool,
                                                       std::string device_id,
                                                       std::string folder_id)
{
    // Each call of the returned function starts a separate run with its own signal and runner; the
    // account and the pool are captured by value and shared between runs. The account must have a
    // loop.
    return [account, pool, device_id, folder_id](fm::FetchProgress progress,
                                                 std::function<void(fm::FetchOutcome)> finished) {
        // Held by the completion handler as well as by the cancel function, so the slot bound to
        // the run stays valid even when the caller drops the cancel function at once.
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        auto runner = std::make_shared<WorkerPoolRunner>(*pool);
        // A coroutine lambda without captures: its parameters are kept in the coroutine frame,
        // whereas captures would live in the closure, which is gone once this function returns.
        // `held` and `keep` hold the runner and the pool beneath it until the run ends, since the
        // services get just a bare pointer.
        auto run =
            [](std::shared_ptr<mtproto::Client> client,
               smartphone::SmartphoneThumbnailRequest request,
               fm::FetchProgress report,
               std::shared_ptr<WorkerPoolRunner> held,
               std::shared_ptr<WorkerPool> keep) -> mtproto::Task<smartphone::SmartphoneThumbnailResult> {
            (void)keep;
            channels::ThumbnailServices services;
            services.runner = held.get();
            co_return co_await smartphone::download_smartphone_thumbnails(
                std::move(client), std::move(request), std::move(report), services);
        };
        smartphone::SmartphoneThumbnailRequest request;
        // An empty id must leave the list untouched; added to it, it would be one entry instead of
        // no filter.
        if (!device_id.empty())
            request.device_ids = {device_id};
        if (!folder_id.empty())
            request.root_folder_ids = {folder_id};
        // The run and its completion handler execute on the loop's executor, so `finished` is
        // called there and not on the thread that started the run.
        boost::asio::co_spawn(
            account.loop->executor(),
            run(account.client, std::move(request), std::move(progress), runner, pool),
            boost::asio::bind_cancellation_slot(
                signal->slot(),
                [finished = std::move(finished), signal](std::exception_ptr failed,
                                                         smartphone::SmartphoneThumbnailResult result) {
                    fm::FetchOutcome outcome;
                    if (!failed) {
                        outcome.kind = fm::FetchOutcome::Kind::done;
                        outcome.attempted = result.attempted;
                    } else {
                        try {
                            // Rethrowing is the way to look inside an exception_ptr. An aborted
                            // operation, as after a cancel, becomes `cancelled`; other system
                            // errors become `failed`.
                            std::rethrow_exception(failed);
                        } catch (const boost::system::system_error& e) {
                            outcome.kind = e.code() == boost::asio::error::operation_aborted
                                               ? fm::FetchOutcome::Kind::cancelled
                                               : fm::FetchOutcome::Kind::failed;
                            outcome.error = e.what();
                        } catch (const std::exception& e) {
                            outcome.error = e.what();
                        }
                    }
                    finished(std::move(outcome));
                }));
        auto executor = account.loop->executor();
        // The signal is not thread-safe, so the emit is posted to the executor the run lives on.
        // The caller may cancel from another thread and does not wait for the run to end.
        return std::function<void()>([signal, executor] {
            boost::asio::post(executor, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        });
    };
}

} // namespace qv::app
