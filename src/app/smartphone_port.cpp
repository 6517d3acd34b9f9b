#include "app/smartphone_port.h"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "smartphone/thumbnails.h"
#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"

namespace qv::app {

namespace {

namespace fm = pages::file_manager;
namespace ix = storage::index;

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

fm::SmartphoneDevice page_device(const ix::SmartphoneDevice& d)
{
    return {d.device_id, d.device_name, d.root_folder_id, d.cache_enabled};
}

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
        if (!device)
            return std::optional<fm::SmartphoneDevice>{};
        return std::optional<fm::SmartphoneDevice>(page_device(*device));
    }

    Result<fm::SmartphoneDevice> set_cache_enabled(const std::string& device_id, bool enabled) override
    {
        ix::SmartphoneSettingsChange change;
        change.cache_enabled = enabled;
        QV_TRY(auto device,
               ix::set_smartphone_device_settings(ix::get_db_name(), device_id, change, unix_now()));
        return page_device(device);
    }
};

} // namespace

std::shared_ptr<fm::SmartphoneDevices> index_smartphone_devices()
{
    return std::make_shared<IndexSmartphoneDevices>();
}

fm::ThumbnailFetchStarter smartphone_thumbnail_starter(ui::CurrentAccount account,
                                                       std::shared_ptr<WorkerPool> pool,
                                                       std::string device_id,
                                                       std::string folder_id)
{
    return [account, pool, device_id, folder_id](fm::FetchProgress progress,
                                                 std::function<void(fm::FetchOutcome)> finished) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        auto runner = std::make_shared<WorkerPoolRunner>(*pool);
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
        if (!device_id.empty())
            request.device_ids = {device_id};
        if (!folder_id.empty())
            request.root_folder_ids = {folder_id};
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
        return std::function<void()>([signal, executor] {
            boost::asio::post(executor, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        });
    };
}

} // namespace qv::app
