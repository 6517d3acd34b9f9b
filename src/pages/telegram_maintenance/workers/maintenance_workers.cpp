/*
 * Runs caption sync, channel clean and caption rewrite as coroutines on the account's event loop
 * and reports back to the page through Qt signals. A worker's start() checks the account, raises a
 * running flag, wraps its signals in a sink of callbacks and spawns the coroutine. The callbacks
 * and the completion handler hold a shared state block instead of the worker, so they stay valid
 * when the QObject is deleted mid-run. What they report goes through the relay in that block,
 * which the destructor detaches. Pause and stop requests reach a run through flags in the same
 * block.
 */
#include "pages/telegram_maintenance/workers/maintenance_workers.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>

#include <boost/asio/co_spawn.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "ui/gui_relay.h"

namespace qv::pages::telegram_maintenance {

namespace cap = qv::channels::captions;

namespace {

// The loop pointer is tested before running() is called on it, so an account with no loop gives
// false. The answer holds only for the moment of the call; start() asks again for each run.
bool account_ready(const ui::CurrentAccount& account, const std::shared_ptr<BlockingRunner>& runner)
{
    return account.loop && account.loop->running() && account.client && runner;
}

// Fills the services that sync and clean share. The bulk settings are read here, at each start, so
// a change made after the worker was built still reaches its next run.
channels::DeleteServices services_of(const ui::CurrentAccount& account,
                                     const qv::file_manager::IndexRef& index,
                                     const std::shared_ptr<BlockingRunner>& runner)
{
    channels::DeleteServices services;
    services.client = account.client;
    services.index = index;
    // A raw pointer with no ownership: the caller must hold the shared_ptr until the run ends,
    // which start() does by capturing it in the completion handler.
    services.runner = runner.get();
    services.clock = &system_clock();
    services.settings = channels::bulk::BulkSettings::current();
    return services;
}

} // namespace

// ------------------------------------------------------------------------------------------------ sync

struct SyncWorker::Shared
{
    explicit Shared(SyncWorker* worker)
        : relay(worker)
    {}

    ui::GuiSignals<SyncWorker> relay;
    // Atomic because start() sets it on the caller's thread while the completion handler clears it
    // from the loop.
    std::atomic<bool> running{false};
};

SyncWorker::SyncWorker(std::string channel_id,
                       ui::CurrentAccount account,
                       qv::file_manager::IndexRef index,
                       std::shared_ptr<BlockingRunner> runner,
                       std::map<std::string, std::string> translations,
                       QObject* parent)
    : QObject(parent)
    , m_channel(std::move(channel_id))
    , m_account(std::move(account))
    , m_index(std::move(index))
    , m_runner(std::move(runner))
    , m_translations(std::move(translations))
    , m_shared(std::make_shared<Shared>(this))
{}

SyncWorker::~SyncWorker()
{
    // Cuts the link to the dying worker. Nothing here asks the run to stop, so a sync under way
    // carries on without its listener.
    m_shared->relay.detach();
}

bool SyncWorker::is_running() const
{
    return m_shared->running.load();
}

void SyncWorker::start()
{
    if (m_shared->running.load())
        return;
    // This refusal emits directly inside start(), so slots must be connected before the call. The
    // result carries failed = 1 and the running flag is never raised.
    if (!account_ready(m_account, m_runner)) {
        Q_EMIT log_message(QStringLiteral("Client Telegram non pronto."));
        cap::CaptionSyncResult failed;
        failed.failed = 1;
        Q_EMIT finished_result(failed);
        return;
    }
    // Raised before the spawn, so is_running() is already true when start() returns and a second
    // start() is ignored.
    m_shared->running.store(true);
    const auto shared = m_shared;
    cap::MaintenanceSink sink;
    sink.log = [shared](const std::string& line) {
        // The line is a reference valid only during the callback, so it is turned into an owned
        // QString before the closure is handed to the relay.
        shared->relay.deliver(
            [text = QString::fromStdString(line)](SyncWorker& w) { Q_EMIT w.log_message(text); });
    };
    sink.progress = [shared](int done, int total) {
        shared->relay.deliver([done, total](SyncWorker& w) { Q_EMIT w.progress_signal(done, total); });
    };
    sink.pause = [shared](int percent) {
        shared->relay.deliver([percent](SyncWorker& w) { Q_EMIT w.pause_signal(percent); });
    };
    cap::CaptionSyncOptions options;
    options.translations = m_translations;
    // Keeps the runner alive until the completion handler is gone, even if the worker and its
    // m_runner are destroyed first, since the services hold only a raw pointer.
    auto keep = m_runner;
    boost::asio::co_spawn(
        m_account.loop->executor(),
        cap::run_caption_sync(std::make_shared<const channels::DeleteServices>(services_of(m_account, m_index, m_runner)),
                              m_channel,
                              std::make_shared<const cap::CaptionSyncOptions>(std::move(options)),
                              std::make_shared<const cap::MaintenanceSink>(std::move(sink))),
        [shared, keep](const std::exception_ptr& failure, cap::CaptionSyncResult result) {
            // Cleared before the result is delivered, so a slot on finished_result finds
            // is_running() false and can start the next run.
            shared->running.store(false);
            // When the coroutine throws, Asio passes a default-made result beside the exception.
            // Counting one failure keeps it from looking like a sync with nothing to do.
            if (failure)
                ++result.failed;
            shared->relay.deliver([result](SyncWorker& w) { Q_EMIT w.finished_result(result); });
        });
}

// ------------------------------------------------------------------------------------------------ clean

struct CleanWorker::Shared
{
    explicit Shared(CleanWorker* worker)
        : relay(worker)
    {}

    ui::GuiSignals<CleanWorker> relay;
    // Made once per worker and shared with the coroutine; start() passes this same object and does
    // not replace it.
    std::shared_ptr<channels::DeleteControl> control = std::make_shared<channels::DeleteControl>();
    std::atomic<bool> running{false};
};

CleanWorker::CleanWorker(std::string channel_id,
                         ui::CurrentAccount account,
                         qv::file_manager::IndexRef index,
                         std::shared_ptr<BlockingRunner> runner,
                         std::optional<std::vector<cap::DecryptedFileRecord>> records,
                         QObject* parent)
    : QObject(parent)
    , m_channel(std::move(channel_id))
    , m_account(std::move(account))
    , m_index(std::move(index))
    , m_runner(std::move(runner))
    , m_records(std::move(records))
    , m_shared(std::make_shared<Shared>(this))
{}

CleanWorker::~CleanWorker()
{
    // Detaches first, so whatever the run still reports while it winds down no longer goes to this
    // object. The control itself lives on in the shared block.
    m_shared->relay.detach();
    if (m_shared->running.load())
        m_shared->control->request_stop();
}

bool CleanWorker::is_running() const
{
    return m_shared->running.load();
}

// Picks the action from the control's own paused flag, so no second copy of the state can drift
// from it. The log line is emitted directly, not through the relay.
void CleanWorker::toggle_pause()
{
    auto& control = *m_shared->control;
    const QString channel = QString::fromStdString(m_channel);
    if (control.paused.load()) {
        control.request_resume();
        Q_EMIT log(QStringLiteral("[CleanWorker] RIPRESA per canale ") + channel);
    } else {
        control.request_pause();
        Q_EMIT log(QStringLiteral("[CleanWorker] PAUSA per canale ") + channel);
    }
}

void CleanWorker::stop()
{
    m_shared->control->request_stop();
    Q_EMIT log(QStringLiteral("[CleanWorker] STOP richiesta per canale ") +
               QString::fromStdString(m_channel));
}

void CleanWorker::start()
{
    if (m_shared->running.load())
        return;
    if (!account_ready(m_account, m_runner)) {
        Q_EMIT log(QStringLiteral("Client Telegram non pronto."));
        cap::ChannelCleanResult failed;
        // Same order as a normal end: finished_result, then done, so listeners need no separate
        // path for a refusal.
        failed.failed = 1;
        Q_EMIT finished_result(failed);
        Q_EMIT done();
        return;
    }
    m_shared->running.store(true);
    const auto shared = m_shared;
    cap::MaintenanceSink sink;
    sink.log = [shared](const std::string& line) {
        shared->relay.deliver([text = QString::fromStdString(line)](CleanWorker& w) { Q_EMIT w.log(text); });
    };
    // The sink's callback takes two numbers, but this signal carries only the first, as a
    // percentage.
    sink.progress = [shared](int percent, int) {
        shared->relay.deliver([percent](CleanWorker& w) { Q_EMIT w.progress(percent); });
    };
    sink.pause = [shared](int percent) {
        shared->relay.deliver([percent](CleanWorker& w) { Q_EMIT w.pause(percent); });
    };
    auto keep = m_runner;
    boost::asio::co_spawn(m_account.loop->executor(),
                          cap::run_channel_clean(std::make_shared<const channels::DeleteServices>(
                                                     services_of(m_account, m_index, m_runner)),
                                                 m_channel,
                                                 m_records,
                                                 shared->control,
                                                 std::make_shared<const cap::MaintenanceSink>(std::move(sink))),
                          [shared, keep](const std::exception_ptr& failure, cap::ChannelCleanResult result) {
                              shared->running.store(false);
                              // A clean that threw is reported as stopped, while a sync that threw
                              // counts a failure.
                              if (failure)
                                  result.stopped = true;
                              shared->relay.deliver([result](CleanWorker& w) {
                                  Q_EMIT w.finished_result(result);
                                  Q_EMIT w.done();
                              });
                          });
}

// ------------------------------------------------------------------------------------------------ rewrite

struct TelegramCaptionWorker::Shared
{
    explicit Shared(TelegramCaptionWorker* worker)
        : relay(worker)
    {}

    ui::GuiSignals<TelegramCaptionWorker> relay;
    StopSource stop;
    // Held by its own shared_ptr because the coroutine receives the flag itself, apart from the
    // rest of the block.
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> running{false};
};

TelegramCaptionWorker::TelegramCaptionWorker(std::vector<cap::TelegramCaptionJob> jobs,
                                             ui::CurrentAccount account,
                                             qv::file_manager::IndexRef index,
                                             std::shared_ptr<BlockingRunner> runner,
                                             identities::BotChannelServices bots,
                                             bool include_file_name,
                                             bool include_path,
                                             bool use_bots,
                                             std::shared_ptr<channels::bulk::TelegramActorPool> actor_pool,
                                             bool close_actor_pool,
                                             std::string session_key,
                                             QObject* parent)
    : QObject(parent)
    , m_jobs(std::move(jobs))
    , m_account(std::move(account))
    , m_runner(std::move(runner))
    , m_shared(std::make_shared<Shared>(this))
{
    m_options.services.index = std::move(index);
    m_options.services.bots = std::move(bots);
    // Settings are captured at construction here, unlike sync and clean, so later changes do not
    // reach this worker. Client, runner and clock are left for start() to fill.
    m_options.services.settings = channels::bulk::BulkSettings::current();
    m_options.include_file_name = include_file_name;
    m_options.include_path = include_path;
    m_options.use_bots = use_bots;
    m_options.actor_pool = std::move(actor_pool);
    m_options.close_actor_pool = close_actor_pool;
    m_options.session_key = std::move(session_key);
}

TelegramCaptionWorker::~TelegramCaptionWorker()
{
    m_shared->relay.detach();
    if (m_shared->running.load())
        m_shared->stop.request_stop();
}

bool TelegramCaptionWorker::is_running() const
{
    return m_shared->running.load();
}

void TelegramCaptionWorker::request_pause()
{
    m_shared->paused->store(true);
}

void TelegramCaptionWorker::request_resume()
{
    m_shared->paused->store(false);
}

void TelegramCaptionWorker::request_stop()
{
    // The stop is set before the pause is lifted, so a run that wakes from its pause already finds
    // the stop request. In the reverse order it could go on with more work first.
    m_shared->stop.request_stop();
    m_shared->paused->store(false);
}

void TelegramCaptionWorker::start()
{
    if (m_shared->running.load())
        return;
    if (!account_ready(m_account, m_runner)) {
        Q_EMIT log_line(QStringLiteral("Client Telegram non pronto."));
        cap::RewriteResult failed;
        // Every job counts as failed when the account is not ready: 12 jobs give total 12 and
        // failed 12.
        failed.total = static_cast<int>(m_jobs.size());
        failed.failed = failed.total;
        Q_EMIT finished_result(failed);
        return;
    }
    m_shared->running.store(true);
    const auto shared = m_shared;
    cap::RewriteSink sink;
    sink.log = [shared](const std::string& line) {
        shared->relay.deliver(
            [text = QString::fromStdString(line)](TelegramCaptionWorker& w) { Q_EMIT w.log_line(text); });
    };
    sink.progress = [shared](int done, int total) {
        shared->relay.deliver([done, total](TelegramCaptionWorker& w) { Q_EMIT w.progress_changed(done, total); });
    };
    // Works on a copy, so m_options keeps no raw pointers from this run and can serve another
    // start().
    cap::RewriteOptions options = m_options;
    options.services.client = m_account.client;
    options.services.runner = m_runner.get();
    options.services.clock = &system_clock();
    // A runner or clock already supplied with the bot services is kept; only a null one falls back
    // to the worker's own.
    if (!options.services.bots.runner)
        options.services.bots.runner = m_runner.get();
    if (!options.services.bots.clock)
        options.services.bots.clock = &system_clock();
    auto keep = m_runner;
    // Taken now because the completion handler must not touch the worker, which may be gone by
    // then.
    const int total = static_cast<int>(m_jobs.size());
    boost::asio::co_spawn(
        m_account.loop->executor(),
        cap::run_caption_rewrite(m_jobs, std::move(options), std::move(sink), shared->stop.token(), shared->paused),
        [shared, keep, total](const std::exception_ptr& failure, cap::RewriteResult result) {
            shared->running.store(false);
            // After an exception the result is default-made and has lost the job count. With 40
            // jobs it is sent as total 40 with status "stopped", its other fields left at their
            // defaults.
            if (failure) {
                result.total = total;
                result.status = "stopped";
            }
            shared->relay.deliver([result](TelegramCaptionWorker& w) { Q_EMIT w.finished_result(result); });
        });
}

} // namespace qv::pages::telegram_maintenance
