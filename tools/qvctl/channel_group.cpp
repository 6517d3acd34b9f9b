// qvctl channel scan: a Telegram channel (or Saved Messages) into the index, through the user account of a
// saved login, as the window's scan does it. qvctl channel thumbs: one batch of the thumbnail cache filler
// on the same account. qvctl channel backup / copy: the server-side copies of a whole channel and of
// picked messages, on the same account (backup also with the backup bots).

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"
#include "channels/captions/channel_maintenance.h"
#include "channels/copy/channel_backup.h"
#include "channels/copy/selected_copy.h"
#include "channels/scan/channel_scan.h"
#include "channels/thumbnails/thumbnail_downloader.h"
#include "file_manager/index_access.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "storage/channel_monitor/channel_monitor_store.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_store.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/index/index_db.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace ch = qv::channels;

constexpr auto kScanBound = std::chrono::hours(48);

/// The destination: the root, or a folder that exists and is active (anything else is a bad argument).
std::string destination_of(const Context& ctx, const std::filesystem::path& db_path)
{
    const std::string folder = ctx.cl.option("folder").value_or(std::string(ch::ROOT_FOLDER_ID));
    if (folder == ch::ROOT_FOLDER_ID)
        return folder;
    auto db = file_manager::get_db_connection(db_path);
    if (!db.ok())
        throw Failure("channel scan: " + db.error().message);
    SQLite::Statement query(**db, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
    query.bind(1, folder);
    if (!query.executeStep())
        throw UsageError("--folder is not an active folder");
    return folder;
}

/// `work` on the user account of the saved login of `phone`, on a loop of its own, its blocking steps on
/// a worker pool; the account is disconnected afterwards.
template <class T>
using AccountWork =
    std::function<mtproto::Task<T>(std::shared_ptr<mtproto::Client>, qv::BlockingRunner&, std::shared_ptr<mtproto::ClientFactory>)>;

template <class T> Result<T> on_account(const std::string& phone, const AccountWork<T>& work)
{
    std::optional<T> out;
    const AccountTask task = [&](std::shared_ptr<mtproto::Client> client,
                                 qv::BlockingRunner& runner,
                                 std::shared_ptr<mtproto::ClientFactory> factory) -> mtproto::Task<void> {
        T value = co_await work(std::move(client), runner, std::move(factory));
        out.emplace(std::move(value));
    };
    QV_TRY_VOID(on_account_loop(phone, task, kScanBound));
    return std::move(*out);
}

/// The scan, stopped by SIGINT or SIGTERM as the window's Stop button stops it.
mtproto::Task<ch::ScanOutcome> interruptible_scan(ch::ScanServices services,
                                                  ch::ScanRequest request,
                                                  ch::ScanEvents events,
                                                  std::shared_ptr<ch::ScanControl> control)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    signals->async_wait([control](const boost::system::error_code& failed, int) {
        if (!failed)
            control->request_stop();
    });
    ch::ScanOutcome outcome = co_await ch::scan_channel(std::move(services), std::move(request), std::move(events), control);
    signals->cancel();
    co_return outcome;
}

const char* status_of(ch::ScanEnd end)
{
    switch (end) {
    case ch::ScanEnd::completed:
        return "completed";
    case ch::ScanEnd::cancelled:
        return "cancelled";
    case ch::ScanEnd::error:
        break;
    }
    return "error";
}

int scan(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "folder", "accurate", "no-caption-paths", "save-on-db", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    ch::ScanRequest request;
    request.channel = ctx.cl.required("channel");
    request.accurate = ctx.cl.flag("accurate");
    request.use_caption_paths = !ctx.cl.flag("no-caption-paths");
    request.save_on_db_files = ctx.cl.flag("save-on-db");
    const auto db_path = storage::index::get_db_name();
    request.destination_folder = destination_of(ctx, db_path);

    ch::ScanEvents events;
    events.post_scan_update = [](int percent, const std::string& message) {
        print_error_line(std::to_string(percent) + ' ' + message);
    };
    auto done = on_account<ch::ScanOutcome>(
        phone, [&](std::shared_ptr<mtproto::Client> client, qv::BlockingRunner& runner, std::shared_ptr<mtproto::ClientFactory>) {
            ch::ScanServices services;
            services.client = std::move(client);
            services.store = std::make_shared<ch::IndexScanStore>(
                db_path, storage::index::IdentifierKeys::current(), qv::system_clock());
            services.runner = &runner;
            services.clock = &qv::system_clock();
            return interruptible_scan(services, request, events, std::make_shared<ch::ScanControl>());
        });
    if (!done.ok())
        throw Failure("channel scan: " + done.error().message);

    const ch::ScanOutcome& outcome = *done;
    if (outcome.end != ch::ScanEnd::completed)
        std::cerr << outcome.text << std::endl;
    if (ctx.json)
        (void)ctx.print(
            json{{"status", status_of(outcome.end)}, {"text", outcome.text}, {"stats", outcome.stats.to_json()}},
            "");
    else if (outcome.end == ch::ScanEnd::completed)
        (void)ctx.print(json(), outcome.text);
    return outcome.end == ch::ScanEnd::completed ? 0 : 1;
}

/// A whole-number option within int's range, or none when not given.
std::optional<int> small_integer(const Context& ctx, const std::string& name)
{
    const auto value = ctx.cl.integer(name);
    if (!value)
        return std::nullopt;
    if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        throw UsageError("--" + name + " is out of range");
    return static_cast<int>(*value);
}

int thumbs(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "force", "root", "limit", "cursor", "size", "quality", "json"});
    ctx.max_words(2);
    // Every argument is checked before the account is opened: a bad one downloads nothing.
    const std::string phone = ctx.cl.required("phone");
    ch::ThumbnailRequest request;
    request.force = ctx.cl.flag("force");
    request.root_folder_ids = ctx.cl.option_values("root");
    if (const auto limit = ctx.cl.integer("limit"))
        request.limit_override = *limit;
    if (const auto cursor = ctx.cl.integer("cursor")) {
        if (*cursor < 0)
            throw UsageError("--cursor is a rowid, 0 or more");
        request.start_before_rowid = *cursor;
    }
    request.thumbnail_size = small_integer(ctx, "size").value_or(256);
    request.jpeg_quality = small_integer(ctx, "quality").value_or(88);

    const ch::ThumbnailProgress progress =
        [](std::int64_t current, std::int64_t total, const std::string& text) {
            std::cerr << current << '/' << total << ' ' << text << std::endl;
        };
    auto done = on_account<ch::ThumbnailResult>(
        phone, [&](std::shared_ptr<mtproto::Client> client, qv::BlockingRunner& runner, std::shared_ptr<mtproto::ClientFactory>) {
            ch::ThumbnailServices services;
            services.runner = &runner;
            return ch::download_missing_thumbnails(std::move(client), request, progress, services);
        });
    if (!done.ok())
        throw Failure("channel thumbs: " + done.error().message);
    const ch::ThumbnailResult& result = *done;
    std::string text = "status " + result.status + ": scaricati " + std::to_string(result.downloaded) +
                       ", saltati " + std::to_string(result.skipped);
    if (result.status == "done")
        text +=
            ", tentati " + std::to_string(result.attempted) + ", letti " + std::to_string(result.scanned) +
            (result.exhausted ? ", indice finito"
                              : ", continua con --cursor " + std::to_string(result.next_cursor.value_or(0))) +
            "\ncartella " + result.cache_path;
    (void)ctx.print(result.to_json(), text);
    return result.status == "done" ? 0 : 1;
}

namespace cp = qv::channels::copy;

/// A channel typed as digits or "-100<digits>", else a username or link, else the exact title of one of
/// the account's dialogs: its bare id.
mtproto::Task<std::int64_t> channel_id_of(mtproto::Client& client, std::string typed)
{
    const std::string bare = storage::bare_channel_id(typed);
    if (!bare.empty() && std::all_of(bare.begin(), bare.end(), [](unsigned char c) { return std::isdigit(c); }))
        co_return std::stoll(bare);
    std::optional<mtproto::Entity> entity;
    try {
        entity = co_await client.get_entity(mtproto::PeerRef(typed));
    } catch (const std::exception&) {
    }
    if (!entity) {
        const std::vector<mtproto::Dialog> dialogs = co_await client.get_dialogs(0);
        for (const auto& dialog : dialogs)
            if (std::holds_alternative<mtproto::Channel>(dialog.entity) &&
                std::get<mtproto::Channel>(dialog.entity).title == typed)
                entity = dialog.entity;
    }
    if (!entity || !std::holds_alternative<mtproto::Channel>(*entity))
        throw std::runtime_error("canale non trovato: " + typed);
    co_return std::get<mtproto::Channel>(*entity).id;
}

/// The copy, stopped by SIGINT or SIGTERM as the page's Stop button stops it.
template <class T> mtproto::Task<T> stoppable(std::shared_ptr<cp::BackupControl> control, mtproto::Task<T> work)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
    signals->async_wait([control](const boost::system::error_code& failed, int) {
        if (!failed)
            control->request_stop();
    });
    T out = co_await std::move(work);
    signals->cancel();
    co_return out;
}

std::filesystem::path data_root()
{
    return storage::settings::configured_root_dir().value_or(std::filesystem::current_path());
}

int backup(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "src", "dst", "start-from", "rate", "folder", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const std::string src = ctx.cl.required("src");
    const std::string dst = ctx.cl.required("dst");
    cp::BackupRequest request;
    if (const auto from = ctx.cl.integer("start-from"))
        request.start_from = std::max<long long>(1, *from);
    request.msg_per_minute = cp::clamp_rate(ctx.cl.integer("rate"));
    if (ctx.cl.option("folder")) {
        const auto db_path = storage::index::get_db_name();
        request.filemanager_folder_id = destination_of(ctx, db_path);
    }
    auto control = std::make_shared<cp::BackupControl>(request.msg_per_minute);
    cp::BackupEvents events;
    events.log = [](const std::string& line) { std::cerr << line << std::endl; };
    events.rate_changed = [](int rate) { std::cerr << "rate " << rate << std::endl; };
    qv::identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
    auto done = on_account<cp::BackupResult>(
        phone,
        [&](std::shared_ptr<mtproto::Client> client,
            qv::BlockingRunner& runner,
            std::shared_ptr<mtproto::ClientFactory> factory) -> mtproto::Task<cp::BackupResult> {
            auto scheduler = std::make_shared<qv::identities::scheduler::AsyncBotRuntime>(manager, runner);
            cp::BackupRequest asked = request;
            asked.src_channel_id = co_await channel_id_of(*client, src);
            asked.dst_channel_id = co_await channel_id_of(*client, dst);
            cp::BackupServices services;
            services.main_client = client;
            services.factory = std::move(factory);
            services.tokens = cp::backup_tokens(storage::settings::get_config());
            services.sessions_dir = cp::backup_sessions_dir(data_root());
            services.cursor_db = storage::channel_monitor::DB_PATH();
            if (!asked.filemanager_folder_id.empty())
                services.index = std::make_shared<cp::IndexCopyIndex>(
                    storage::index::get_db_name(), storage::index::IdentifierKeys::current(), qv::system_clock());
            services.scheduler = scheduler.get();
            services.runner = &runner;
            services.clock = &qv::system_clock();
            auto work = cp::run_channel_backup(std::move(services), std::move(asked), events, control);
            cp::BackupResult result = co_await stoppable<cp::BackupResult>(control, std::move(work));
            co_return result;
        });
    if (!done.ok())
        throw Failure("channel backup: " + done.error().message);
    const cp::BackupResult& result = *done;
    const std::string line = "copied " + std::to_string(result.copied) + " registered " +
                             std::to_string(result.registered) + " errors " + std::to_string(result.errors);
    (void)ctx.print(json{{"copied", result.copied},
                         {"gone", result.gone},
                         {"registered", result.registered},
                         {"errors", result.errors},
                         {"failed", result.failed},
                         {"error", result.error}},
                    line);
    if (result.failed) {
        std::cerr << "channel backup: " << result.error << std::endl;
        return 1;
    }
    return 0;
}

/// The jobs of a file: one JSON object per line, or one JSON list.
std::vector<cp::CopyJob> read_jobs(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw UsageError("--jobs: cannot read " + path.string());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<cp::CopyJob> jobs;
    const auto whole = json::parse(text, nullptr, false);
    if (!whole.is_discarded() && whole.is_array()) {
        for (const auto& item : whole)
            jobs.push_back(cp::CopyJob::from_json(item));
        return jobs;
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (qv::text::trim_unicode(line).empty())
            continue;
        const auto item = json::parse(line, nullptr, false);
        if (item.is_discarded() || !item.is_object())
            throw UsageError("--jobs: line " + std::to_string(number) + " is not a JSON object");
        jobs.push_back(cp::CopyJob::from_json(item));
    }
    return jobs;
}

int copy(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "jobs", "to-channel", "to", "register", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    cp::SelectedCopyRequest request;
    request.jobs = read_jobs(typed_path(ctx.cl.required("jobs")));
    const auto to_channel = ctx.cl.option("to-channel");
    const auto to = ctx.cl.option("to");
    if (to_channel.has_value() == to.has_value())
        throw UsageError("give one of --to-channel and --to");
    if (to) {
        const auto parsed = json::parse(*to, nullptr, false);
        if (parsed.is_discarded())
            throw UsageError("--to is not JSON");
        request.destinations = cp::destinations_from_json(parsed, "channel", "");
        if (request.destinations.empty())
            throw UsageError("--to names no destination");
    }
    request.register_base_path = ctx.cl.option("register");
    auto control = std::make_shared<cp::BackupControl>();
    cp::SelectedCopyEvents events;
    events.log = [](const std::string& line) { std::cerr << line << std::endl; };
    qv::identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
    auto done = on_account<cp::SelectedCopyResult>(
        phone,
        [&](std::shared_ptr<mtproto::Client> client,
            qv::BlockingRunner& runner,
            std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<cp::SelectedCopyResult> {
            auto scheduler = std::make_shared<qv::identities::scheduler::AsyncBotRuntime>(manager, runner);
            cp::SelectedCopyRequest asked = request;
            if (to_channel) {
                const std::int64_t id = co_await channel_id_of(*client, *to_channel);
                asked.destinations = cp::destinations_from_json(json(std::to_string(id)), "channel", "");
            }
            cp::SelectedCopyServices services;
            services.client = client;
            if (asked.register_base_path)
                services.index = std::make_shared<cp::IndexCopyIndex>(
                    storage::index::get_db_name(), storage::index::IdentifierKeys::current(), qv::system_clock());
            services.scheduler = scheduler.get();
            services.runner = &runner;
            services.clock = &qv::system_clock();
            auto work = cp::run_selected_copy(std::move(services), std::move(asked), events, control);
            cp::SelectedCopyResult result = co_await stoppable<cp::SelectedCopyResult>(control, std::move(work));
            co_return result;
        });
    if (!done.ok())
        throw Failure("channel copy: " + done.error().message);
    const cp::SelectedCopyResult& result = *done;
    ctx.out << json{{"success", result.success},
                    {"message", result.message},
                    {"copied", result.copied},
                    {"errors", result.errors},
                    {"registered", result.registered}}
                   .dump()
            << std::endl;
    return result.success ? 0 : 1;
}

/// What the delete and maintenance routines run with on the account's loop.
ch::DeleteServices account_services(std::shared_ptr<mtproto::Client> client,
                                    qv::BlockingRunner& runner,
                                    const file_manager::IndexRef& index)
{
    ch::DeleteServices services;
    services.client = std::move(client);
    services.index = index;
    services.runner = &runner;
    services.clock = &qv::system_clock();
    services.settings = ch::bulk::BulkSettings::current();
    return services;
}

/// The trashed rows of one channel deleted from Telegram, their rows after Telegram confirmed.
int delete_trash(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const std::string channel = ctx.cl.required("channel");
    const auto index = checked_index("channel delete-trash");
    auto records = ch::load_delete_records(index);
    if (!records.ok())
        throw Failure("channel delete-trash: " + records.error().message);
    auto control = std::make_shared<ch::DeleteControl>();
    ch::DeleteSink sink;
    sink.log = [](const std::string& line) { std::cerr << line << std::endl; };
    std::string unreachable;
    auto done = on_account<ch::DeleteRunResult>(
        phone,
        [&](std::shared_ptr<mtproto::Client> client,
            qv::BlockingRunner& runner,
            std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<ch::DeleteRunResult> {
            // The channel as the user names it (a username too), its rows by the id it resolves to.
            std::optional<mtproto::InputPeer> peer;
            try {
                peer = co_await ch::resolve_delete_peer(*client, channel);
            } catch (const std::exception& e) {
                unreachable = e.what();
            }
            if (!peer)
                co_return ch::DeleteRunResult{};
            ch::DeleteServices services = account_services(client, runner, index);
            auto jobs = ch::build_delete_jobs({std::to_string(peer->id)}, records.value());
            auto run = std::make_shared<ch::DeleteRun>(std::move(services), std::move(jobs), control, sink);
            const ch::DeleteRunResult result = co_await ch::run_delete_jobs(run);
            co_return result;
        });
    if (!done.ok())
        throw Failure("channel delete-trash: " + done.error().message);
    if (!unreachable.empty())
        throw Failure(unreachable);
    const ch::DeleteRunResult& result = *done;
    const auto out = delete_result_json(result);
    ctx.print(out,
              "status: " + result.status + "\ntotal: " + std::to_string(result.total) +
                  "\ndeleted: " + std::to_string(result.deleted) + "\nfailed: " + std::to_string(result.failed) +
                  "\nalready_missing: " + std::to_string(result.already_missing));
    return result.status == "done" && result.failed == 0 ? 0 : 1;
}

/// The index's file names and folders written back to one channel's captions.
int sync(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const std::string channel = ctx.cl.required("channel");
    const auto index = checked_index("channel sync");
    ch::captions::MaintenanceSink sink;
    sink.log = [](const std::string& line) { std::cerr << line << std::endl; };
    auto done = on_account<ch::captions::CaptionSyncResult>(
        phone,
        [&](std::shared_ptr<mtproto::Client> client,
            qv::BlockingRunner& runner,
            std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<ch::captions::CaptionSyncResult> {
            const auto services = std::make_shared<const ch::DeleteServices>(account_services(client, runner, index));
            const auto options = std::make_shared<const ch::captions::CaptionSyncOptions>();
            const auto shared_sink = std::make_shared<const ch::captions::MaintenanceSink>(sink);
            const ch::captions::CaptionSyncResult result =
                co_await ch::captions::run_caption_sync(services, channel, options, shared_sink);
            co_return result;
        });
    if (!done.ok())
        throw Failure("channel sync: " + done.error().message);
    const auto& r = *done;
    ctx.print(json{{"total", r.total},
                   {"edited", r.edited},
                   {"unchanged", r.unchanged},
                   {"failed", r.failed},
                   {"skipped", r.skipped},
                   {"skipped_trash", r.skipped_trash},
                   {"skipped_unreliable", r.skipped_unreliable}},
              fmt::format("total: {}, edited: {}, unchanged: {}, failed: {}, skipped: {}", r.total, r.edited,
                          r.unchanged, r.failed, r.skipped));
    return r.failed == 0 ? 0 : 1;
}

/// One channel's trashed messages deleted from Telegram, one request each; a refused delete keeps its row.
int clean(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "channel", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const std::string channel = ctx.cl.required("channel");
    const auto index = checked_index("channel clean");
    ch::captions::MaintenanceSink sink;
    sink.log = [](const std::string& line) { std::cerr << line << std::endl; };
    auto control = std::make_shared<ch::DeleteControl>();
    auto done = on_account<ch::captions::ChannelCleanResult>(
        phone,
        [&](std::shared_ptr<mtproto::Client> client,
            qv::BlockingRunner& runner,
            std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<ch::captions::ChannelCleanResult> {
            const auto services = std::make_shared<const ch::DeleteServices>(account_services(client, runner, index));
            const std::optional<std::vector<ch::captions::DecryptedFileRecord>> no_records;
            const auto shared_sink = std::make_shared<const ch::captions::MaintenanceSink>(sink);
            const ch::captions::ChannelCleanResult result =
                co_await ch::captions::run_channel_clean(services, channel, no_records, control, shared_sink);
            co_return result;
        });
    if (!done.ok())
        throw Failure("channel clean: " + done.error().message);
    const auto& r = *done;
    ctx.print(json{{"total", r.total},
                   {"deleted", r.deleted},
                   {"already_missing", r.already_missing},
                   {"failed", r.failed},
                   {"skipped", r.skipped}},
              fmt::format("total: {}, deleted: {}, already_missing: {}, failed: {}, skipped: {}", r.total,
                          r.deleted, r.already_missing, r.failed, r.skipped));
    return r.failed == 0 ? 0 : 1;
}

} // namespace

Result<void> on_account_loop(const std::string& phone, const AccountTask& work, std::chrono::milliseconds bound)
{
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    qv::Loop loop("qvctl-account");
    qv::WorkerPool pool;
    qv::WorkerPoolRunner runner(pool);
    loop.start();
    const auto client = open_account_client(loop, **factory, phone);
    auto done = loop.submit(work(client, runner, *factory), bound);
    auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
        co_await c->disconnect();
    };
    (void)loop.submit(disconnect(client), std::chrono::seconds(10));
    loop.stop();
    pool.stop();
    return done;
}

file_manager::IndexRef checked_index(const std::string& what)
{
    auto keys = ch::bulk::checked_identifier_keys();
    if (!keys.ok())
        throw Failure(what + ": " + keys.error().message);
    return file_manager::IndexRef{storage::index::get_db_name(), std::move(keys).value()};
}

int run_channel(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "channel command (scan, thumbs, backup, copy)");
    if (command == "scan")
        return scan(ctx);
    if (command == "thumbs")
        return thumbs(ctx);
    if (command == "backup")
        return backup(ctx);
    if (command == "copy")
        return copy(ctx);
    if (command == "delete-trash")
        return delete_trash(ctx);
    if (command == "sync")
        return sync(ctx);
    if (command == "clean")
        return clean(ctx);
    throw UsageError("unknown channel command (scan, thumbs, backup, copy, delete-trash, sync, clean)");
}

nlohmann::ordered_json delete_result_json(const channels::DeleteRunResult& result)
{
    return nlohmann::ordered_json{{"status", result.status},
                                  {"total", result.total},
                                  {"deleted", result.deleted},
                                  {"failed", result.failed},
                                  {"already_missing", result.already_missing},
                                  {"errors", result.errors}};
}

channels::DeleteRunResult delete_jobs_on_account(const std::string& phone,
                                                 const file_manager::IndexRef& index,
                                                 std::vector<channels::TelegramDeleteJob> jobs)
{
    auto control = std::make_shared<ch::DeleteControl>();
    ch::DeleteSink sink;
    sink.log = [](const std::string& line) { std::cerr << line << std::endl; };
    auto done = on_account<ch::DeleteRunResult>(
        phone,
        [&](std::shared_ptr<mtproto::Client> client,
            qv::BlockingRunner& runner,
            std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<ch::DeleteRunResult> {
            auto run = std::make_shared<ch::DeleteRun>(account_services(client, runner, index), jobs, control, sink);
            const ch::DeleteRunResult result = co_await ch::run_delete_jobs(run);
            co_return result;
        });
    if (!done.ok()) {
        ch::DeleteRunResult failed;
        failed.status = "failed";
        failed.total = static_cast<int>(jobs.size());
        failed.error = done.error().message;
        return failed;
    }
    return *done;
}

} // namespace qv::qvctl
