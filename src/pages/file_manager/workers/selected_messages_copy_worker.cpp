/*
 * Bridges one copy coroutine on the account's loop to Qt signals. A run starts with a check of its
 * dependencies, marks itself running, then spawns the coroutine with callbacks that hold the
 * shared state instead of the worker. Log lines, progress and the final result travel back through
 * that state's relay, which hands the worker to each delivered step. Pause and stop go the other
 * way, through the control object that the coroutine was also given.
 */
#include "pages/file_manager/workers/selected_messages_copy_worker.h"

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
    return log::get("selected_copy");
}

} // namespace

// Held by shared_ptr from the worker and from each callback of a run, so the running flag, relay
// and control stay valid for a coroutine that outlives the worker.
struct SelectedMessagesCopyWorker::Shared : CopyRunState<SelectedMessagesCopyWorker>
{
    using CopyRunState::CopyRunState;
};

SelectedMessagesCopyWorker::SelectedMessagesCopyWorker(std::shared_ptr<Loop> loop,
                                                       channels::copy::SelectedCopyServices services,
                                                       std::shared_ptr<BlockingRunner> runner,
                                                       channels::copy::SelectedCopyRequest request,
                                                       QObject* parent)
    : QObject(parent)
    , m_loop(std::move(loop))
    , m_services(std::move(services))
    , m_runner(std::move(runner))
    , m_request(std::move(request))
    , m_shared(std::make_shared<Shared>(this, std::make_shared<channels::copy::BackupControl>()))
{
}

// Releasing the shared state is enough here: the loop's callbacks hold Shared, not this object,
// and reach the worker only through the relay.
SelectedMessagesCopyWorker::~SelectedMessagesCopyWorker()
{
    m_shared->release();
}

bool SelectedMessagesCopyWorker::isRunning() const
{
    return m_shared->running.load();
}

// Takes the kind of the first destination, so a request with mixed kinds is labelled by that one;
// without destinations it falls back to "channel".
QString SelectedMessagesCopyWorker::prefix() const
{
    const std::string kind = m_request.destinations.empty() ? "channel" : m_request.destinations.front().kind;
    return QString::fromStdString(channels::copy::destination_prefix(kind));
}

void SelectedMessagesCopyWorker::start()
{
    // A second call during a run returns silently: it emits nothing, and the run under way still
    // delivers its own result.
    if (m_shared->running.load())
        return;
    const int jobs = static_cast<int>(m_request.jobs.size());
    // This refusal emits finished_result before start() returns and counts each job as an error,
    // so 5 jobs give copied 0 and errors 5. The running flag has not been set yet and stays false.
    if (!m_loop || !m_loop->running() || !m_services.client || !m_runner) {
        logger()->warn("SelectedMessagesCopyWorker non avviato: event loop Telegram chiuso o assente");
        Q_EMIT finished_result(false, QStringLiteral("Client Telegram non disponibile: riavvia Quiverly e riprova."), 0, jobs);
        return;
    }
    // Set before the spawn, because the loop may finish the coroutine on its own thread at once;
    // setting it later could overwrite the completion's false and leave the worker running for
    // good.
    m_shared->running.store(true);
    const auto shared = m_shared;
    channels::copy::SelectedCopyEvents events;
    events.log = [shared](const std::string& line) {
        shared->relay.deliver([text = QString::fromStdString(line)](SelectedMessagesCopyWorker& w) { Q_EMIT w.log(text); });
    };
    events.progress = [shared](int processed, int total, const std::string& label) {
        shared->relay.deliver([processed, total, text = QString::fromStdString(label)](SelectedMessagesCopyWorker& w) {
            Q_EMIT w.progress(processed, total, text);
        });
    };
    // The run gets its own copy, so the runner and clock filled in below do not alter m_services.
    channels::copy::SelectedCopyServices services = m_services;
    services.runner = m_runner.get();
    services.clock = services.clock ? services.clock : &system_clock();
    // The services carry only a raw runner pointer. This reference, captured by the completion
    // handler, keeps the runner alive until the coroutine has ended, even if the worker is gone.
    auto keep = m_runner;
    boost::asio::co_spawn(
        m_loop->executor(),
        channels::copy::run_selected_copy(std::move(services), m_request, std::move(events), shared->control),
        [shared, keep, jobs](const std::exception_ptr& failure, const channels::copy::SelectedCopyResult& result) {
            // Cleared before the result is delivered, so a slot on finished_result already sees
            // isRunning() false and can call start() again.
            shared->running.store(false);
            // An exception that leaves the coroutine carries no result, so the counts are made up
            // here: nothing copied, and the number of jobs as errors.
            if (failure) {
                logger()->info("SelectedMessagesCopyWorker cancellato durante chiusura/riavvio");
                shared->relay.deliver([jobs](SelectedMessagesCopyWorker& w) {
                    Q_EMIT w.finished_result(false, QStringLiteral("Operazione cancellata durante chiusura/riavvio."), 0, jobs);
                });
                return;
            }
            shared->relay.deliver([result](SelectedMessagesCopyWorker& w) {
                Q_EMIT w.finished_result(result.success, QString::fromStdString(result.message), result.copied, result.errors);
            });
        });
}

void SelectedMessagesCopyWorker::toggle_pause()
{
    // The returned value is the state after the toggle and picks the log text. This line is
    // emitted directly on the caller's thread, not through the relay.
    const bool paused = m_shared->control->toggle_pause();
    Q_EMIT log(prefix() + (paused ? QStringLiteral(" in pausa") : QStringLiteral(" ripreso")));
}

void SelectedMessagesCopyWorker::stop()
{
    // Only asks for the stop and returns; the end of the run is still announced by
    // finished_result.
    m_shared->control->request_stop();
    Q_EMIT log(prefix() + QStringLiteral(" Stop richiesto"));
}

} // namespace qv::pages
