#include "pages/channel_backup/workers/channel_backup_worker.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>

#include "base/logging.h"
#include "base/loop.h"
#include "pages/shared/copy_run_state.h"

namespace qv::pages {

namespace {

auto logger()
{
    return log::get("channel_backup");
}

} // namespace

struct ChannelBackupWorker::Shared : CopyRunState<ChannelBackupWorker>
{
    using CopyRunState::CopyRunState;
};

ChannelBackupWorker::ChannelBackupWorker(std::shared_ptr<Loop> loop,
                                         channels::copy::BackupServices services,
                                         std::shared_ptr<BlockingRunner> runner,
                                         channels::copy::BackupRequest request,
                                         QObject* parent)
    : QObject(parent)
    , m_loop(std::move(loop))
    , m_services(std::move(services))
    , m_runner(std::move(runner))
    , m_request(std::move(request))
    , m_shared(std::make_shared<Shared>(this, std::make_shared<channels::copy::BackupControl>(m_request.msg_per_minute)))
{
}

ChannelBackupWorker::~ChannelBackupWorker()
{
    m_shared->release();
}

bool ChannelBackupWorker::isRunning() const
{
    return m_shared->running.load();
}

void ChannelBackupWorker::start()
{
    if (m_shared->running.load())
        return;
    if (!m_loop || !m_loop->running() || !m_services.main_client || !m_runner) {
        Q_EMIT log(QStringLiteral("[Backup] Client Telegram non disponibile: riavvia Quiverly e riprova."));
        logger()->warn("ChannelBackupWorker non avviato: event loop Telegram chiuso o assente");
        Q_EMIT finished();
        return;
    }
    m_shared->running.store(true);
    const auto shared = m_shared;
    channels::copy::BackupEvents events;
    events.log = [shared](const std::string& line) {
        shared->relay.deliver([text = QString::fromStdString(line)](ChannelBackupWorker& w) { Q_EMIT w.log(text); });
    };
    events.progress = [shared](std::int64_t id, std::int64_t scanned, std::int64_t total, std::int64_t copied) {
        shared->relay.deliver([=](ChannelBackupWorker& w) { Q_EMIT w.progress(id, scanned, total, copied); });
    };
    events.progress_init = [shared](std::int64_t first, std::int64_t last, std::int64_t total) {
        shared->relay.deliver([=](ChannelBackupWorker& w) { Q_EMIT w.progress_init(first, last, total); });
    };
    events.rate_changed = [shared](int rate) {
        shared->relay.deliver([rate](ChannelBackupWorker& w) { Q_EMIT w.rate_changed(rate); });
    };
    channels::copy::BackupServices services = m_services;
    services.runner = m_runner.get();
    services.clock = services.clock ? services.clock : &system_clock();
    auto keep = m_runner;
    boost::asio::co_spawn(
        m_loop->executor(),
        channels::copy::run_channel_backup(std::move(services), m_request, std::move(events), shared->control),
        [shared, keep](const std::exception_ptr& failure, const channels::copy::BackupResult& result) {
            if (failure)
                logger()->info("ChannelBackupWorker cancellato durante chiusura/riavvio");
            shared->running.store(false);
            shared->relay.deliver([result, cancelled = static_cast<bool>(failure)](ChannelBackupWorker& w) {
                if (!cancelled)
                    Q_EMIT w.finished_result(result);
                Q_EMIT w.finished();
            });
        });
}

int ChannelBackupWorker::set_msg_per_minute(qint64 value)
{
    const int rate = m_shared->control->set_rate(value);
    Q_EMIT rate_changed(rate);
    Q_EMIT log(QStringLiteral("[Backup Streaming] Limite live aggiornato: %1 msg/min.").arg(rate));
    return rate;
}

int ChannelBackupWorker::msg_per_minute() const
{
    return m_shared->control->rate();
}

void ChannelBackupWorker::toggle_pause()
{
    const bool paused = m_shared->control->toggle_pause();
    Q_EMIT log(paused ? QStringLiteral("[Backup] in pausa") : QStringLiteral("[Backup] ripreso"));
}

void ChannelBackupWorker::stop()
{
    m_shared->control->request_stop();
    Q_EMIT log(QStringLiteral("[Backup] Stop richiesto"));
}

} // namespace qv::pages
