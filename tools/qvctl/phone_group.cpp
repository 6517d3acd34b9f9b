// qvctl phone: the phone backup import through the user account of a saved login, as the window runs it:
// discovery and import runs (SIGINT or SIGTERM is the cancel), the devices and their settings, and the
// thumbnail run over the phones' folders.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "qvctl/qvctl.h"
#include "smartphone/import_service.h"
#include "smartphone/thumbnails.h"
#include "storage/index/smartphone_store.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace sp = qv::smartphone;
namespace ix = qv::storage::index;

constexpr auto kRunBound = std::chrono::hours(48);

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
        .count();
}

/// `work` on the account's loop with the worker pool, its result handed back; the run's error text as the
/// Failure.
template <class T>
T on_phone_account(
    const std::string& phone,
    const std::function<mtproto::Task<T>(std::shared_ptr<mtproto::Client>, BlockingRunner&)>& work)
{
    std::optional<T> out;
    const AccountTask task = [&](std::shared_ptr<mtproto::Client> client,
                                 BlockingRunner& runner,
                                 std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<void> {
        T value = co_await work(std::move(client), runner);
        out.emplace(std::move(value));
    };
    const auto done = on_account_loop(phone, task, kRunBound);
    if (!done.ok())
        throw Failure(done.error().message);
    return std::move(*out);
}

/// A run whose cancel check is SIGINT or SIGTERM, caught on the loop while the run goes on.
template <class T> mtproto::Task<T> interruptible(std::function<mtproto::Task<T>(sp::CancelCheck)> run)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    signals->async_wait([stop](const boost::system::error_code& failed, int) {
        if (!failed)
            stop->store(true);
    });
    std::exception_ptr failure;
    std::optional<T> out;
    try {
        sp::CancelCheck cancel = [stop] { return stop->load(); };
        out.emplace(co_await run(std::move(cancel)));
    } catch (...) {
        failure = std::current_exception();
    }
    signals->cancel();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*out);
}

sp::ImportProgress progress_lines()
{
    return [](std::int64_t current, std::int64_t total, const std::string& text) {
        std::cerr << current << '/' << total << ' ' << text << std::endl;
    };
}

sp::SmartphoneImportService
service_of(std::shared_ptr<mtproto::Client> client, const std::filesystem::path& db, BlockingRunner& runner)
{
    sp::ImportServices services;
    services.runner = &runner;
    return sp::SmartphoneImportService(std::move(client), db, "", services);
}

int discover(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "db", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const auto db = index_db_path(ctx);
    const auto result = on_phone_account<sp::DiscoveryResult>(
        phone, [&](std::shared_ptr<mtproto::Client> client, BlockingRunner& runner) {
            auto service =
                std::make_shared<sp::SmartphoneImportService>(service_of(std::move(client), db, runner));
            return interruptible<sp::DiscoveryResult>([service](sp::CancelCheck cancel) {
                return service->discover_devices(progress_lines(), std::move(cancel));
            });
        });
    (void)ctx.print(result.to_json(),
                    "status " + result.status + " scanned " + std::to_string(result.scanned) + " found " +
                        std::to_string(result.found.value_or(0)));
    return 0;
}

int import(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "device", "due", "db", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const auto devices = ctx.cl.option_values("device");
    const bool due = ctx.cl.flag("due");
    const auto db = index_db_path(ctx);
    const auto result = on_phone_account<sp::ImportResult>(
        phone, [&](std::shared_ptr<mtproto::Client> client, BlockingRunner& runner) {
            auto service =
                std::make_shared<sp::SmartphoneImportService>(service_of(std::move(client), db, runner));
            return interruptible<sp::ImportResult>([service, devices, due](sp::CancelCheck cancel) {
                return service->import_new(devices, due, progress_lines(), std::move(cancel));
            });
        });
    (void)ctx.print(
        result.to_json(),
        "status " + result.status + " scanned " + std::to_string(result.scanned) + " imported " +
            std::to_string(result.imported) + " skipped_existing " + std::to_string(result.skipped_existing) +
            " skipped_non_gallery " + std::to_string(result.skipped_non_gallery) + " folders_created " +
            std::to_string(result.folders_created) + " collections " + std::to_string(result.collections));
    return 0;
}

int devices(const Context& ctx)
{
    ctx.cl.allow_only({"db", "json"});
    ctx.max_words(2);
    const auto listed = checked(ix::list_smartphone_devices(index_db_path(ctx), unix_now()), "phone devices");
    json all = json::array();
    std::string text;
    for (const auto& d : listed) {
        all.push_back(d.to_json());
        text += d.device_id + "\t" + d.device_name + "\tenabled " + (d.enabled ? "on" : "off") +
                "\tinterval " + std::to_string(d.interval_seconds) + "\tcache " +
                (d.cache_enabled ? "on" : "off") + "\tcursor " + std::to_string(d.last_message_id) +
                "\troot " + d.root_folder_id + "\t" + d.last_result + "\n";
    }
    if (!text.empty())
        text.pop_back();
    (void)ctx.print(all, text);
    return 0;
}

std::optional<bool> switch_option(const Context& ctx, const std::string& name)
{
    const auto value = ctx.cl.option(name);
    if (!value)
        return std::nullopt;
    if (*value == "on")
        return true;
    if (*value == "off")
        return false;
    throw UsageError("--" + name + " is on or off");
}

int set(const Context& ctx)
{
    ctx.cl.allow_only({"device", "enabled", "interval", "cache", "db", "json"});
    ctx.max_words(2);
    const std::string device = ctx.cl.required("device");
    ix::SmartphoneSettingsChange change;
    change.enabled = switch_option(ctx, "enabled");
    change.cache_enabled = switch_option(ctx, "cache");
    if (const auto interval = ctx.cl.integer("interval"))
        change.interval_seconds = *interval;
    const auto saved = checked(
        ix::set_smartphone_device_settings(index_db_path(ctx), device, change, unix_now()), "phone set");
    (void)ctx.print(saved.to_json(),
                    saved.device_id + " enabled " + (saved.enabled ? "on" : "off") + " interval " +
                        std::to_string(saved.interval_seconds) + " cache " +
                        (saved.cache_enabled ? "on" : "off"));
    return 0;
}

int thumbs(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "device", "db", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    sp::SmartphoneThumbnailRequest request;
    request.device_ids = ctx.cl.option_values("device");
    request.db_path = index_db_path(ctx);
    const auto result = on_phone_account<sp::SmartphoneThumbnailResult>(
        phone, [&](std::shared_ptr<mtproto::Client> client, BlockingRunner& runner) {
            channels::ThumbnailServices services;
            services.runner = &runner;
            return sp::download_smartphone_thumbnails(std::move(client), request, progress_lines(), services);
        });
    std::string text = "status " + result.status + " downloaded " + std::to_string(result.downloaded) +
                       " skipped " + std::to_string(result.skipped);
    if (result.batches > 0)
        text += " attempted " + std::to_string(result.attempted) + " batches " +
                std::to_string(result.batches) + "\ncartella " + result.cache_path;
    (void)ctx.print(result.to_json(), text);
    return result.status == "done" || result.status == "no_enabled_devices" ? 0 : 1;
}

} // namespace

int run_phone(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "phone command (discover, import, devices, set, thumbs)");
    if (command == "discover")
        return discover(ctx);
    if (command == "import")
        return import(ctx);
    if (command == "devices")
        return devices(ctx);
    if (command == "set")
        return set(ctx);
    if (command == "thumbs")
        return thumbs(ctx);
    throw UsageError("unknown phone command (discover, import, devices, set, thumbs)");
}

} // namespace qv::qvctl
