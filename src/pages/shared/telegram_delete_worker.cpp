#include "pages/shared/telegram_delete_worker.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>

#include <boost/asio/co_spawn.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "ui/gui_relay.h"

namespace qv::pages {

struct TelegramDeleteWorker::Shared
{
    explicit Shared(TelegramDeleteWorker* worker)
        : relay(worker)
    {}

    ui::GuiSignals<TelegramDeleteWorker> relay;
    std::shared_ptr<channels::DeleteControl> control = std::make_shared<channels::DeleteControl>();
    std::atomic<bool> running{false};
};

TelegramDeleteWorker::TelegramDeleteWorker(std::vector<channels::TelegramDeleteJob> jobs,
                                           ui::CurrentAccount account,
                                           qv::file_manager::IndexRef index,
                                           std::shared_ptr<BlockingRunner> runner,
                                           QObject* parent)
    : QObject(parent)
    , m_jobs(std::move(jobs))
    , m_account(std::move(account))
    , m_index(std::move(index))
    , m_runner(std::move(runner))
    , m_shared(std::make_shared<Shared>(this))
{
}

TelegramDeleteWorker::~TelegramDeleteWorker()
{
    m_shared->relay.detach();
    if (m_shared->running.load())
        m_shared->control->request_stop();
}

bool TelegramDeleteWorker::is_running() const
{
    return m_shared->running.load();
}

void TelegramDeleteWorker::request_pause()
{
    m_shared->control->request_pause();
}

void TelegramDeleteWorker::request_resume()
{
    m_shared->control->request_resume();
}

void TelegramDeleteWorker::request_stop()
{
    m_shared->control->request_stop();
}

void TelegramDeleteWorker::start()
{
    if (m_shared->running.load())
        return;
    if (!m_account.loop || !m_account.loop->running() || !m_account.client || !m_runner) {
        channels::DeleteRunResult failed;
        failed.status = "failed";
        failed.total = static_cast<int>(m_jobs.size());
        failed.error = "Client Telegram non pronto.";
        Q_EMIT finished_result(failed);
        return;
    }
    m_shared->running.store(true);
    const auto shared = m_shared;
    channels::DeleteSink sink;
    sink.log = [shared](const std::string& line) {
        shared->relay.deliver([text = QString::fromStdString(line)](TelegramDeleteWorker& w) { Q_EMIT w.log_line(text); });
    };
    sink.progress = [shared](int done, int total) {
        shared->relay.deliver([done, total](TelegramDeleteWorker& w) { Q_EMIT w.progress_changed(done, total); });
    };
    sink.pause = [shared](int percent, const std::string& text) {
        shared->relay.deliver([percent, text = QString::fromStdString(text)](TelegramDeleteWorker& w) {
            Q_EMIT w.pause_changed(percent, text);
        });
    };
    channels::DeleteServices services;
    services.client = m_account.client;
    services.index = m_index;
    services.runner = m_runner.get();
    services.clock = &system_clock();
    services.settings = channels::bulk::BulkSettings::current();
    auto run = std::make_shared<channels::DeleteRun>(std::move(services), m_jobs, shared->control, std::move(sink));
    auto keep = m_runner;
    const int total = static_cast<int>(m_jobs.size());
    boost::asio::co_spawn(
        m_account.loop->executor(),
        channels::run_delete_jobs(run),
        [shared, keep, run, total](const std::exception_ptr& failure, channels::DeleteRunResult result) {
            shared->running.store(false);
            if (failure) {
                result = channels::DeleteRunResult{};
                result.status = "stopped";
                result.total = total;
                result.error = "Operazione cancellata durante chiusura/riavvio.";
            }
            shared->relay.deliver([result](TelegramDeleteWorker& w) { Q_EMIT w.finished_result(result); });
        });
}

} // namespace qv::pages
