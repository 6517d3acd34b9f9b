#include "shell/channel_scanner.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "channels/scan/channel_scan.h"
#include "ui/post_to_gui.h"

namespace qv::shell {

namespace {

using mtproto::Task;

QString qt_text(const std::string& text)
{
    return QString::fromStdString(text);
}

/// The store opened on the runner, then the scan; a store that cannot be opened ends it with `error`.
Task<channels::ScanOutcome> scan_with_store(ChannelScanServices services,
                                            std::shared_ptr<mtproto::Client> client,
                                            channels::ScanRequest request,
                                            channels::ScanEvents events,
                                            std::shared_ptr<channels::ScanControl> control)
{
    std::shared_ptr<channels::ScanStore> store;
    std::string failure;
    try {
        std::function<std::shared_ptr<channels::ScanStore>()> open = services.open_store;
        store = co_await run_blocking<std::shared_ptr<channels::ScanStore>>(*services.runner, std::move(open));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!store) {
        channels::ScanOutcome outcome;
        outcome.text = channels::scan_error_text(failure.empty() ? "indice non disponibile" : failure,
                                                 request.translations);
        if (events.error)
            events.error(outcome.text);
        co_return outcome;
    }
    channels::ScanServices scan;
    scan.client = std::move(client);
    scan.store = std::move(store);
    scan.runner = services.runner.get();
    scan.clock = services.clock ? services.clock : &system_clock();
    co_return co_await channels::scan_channel(std::move(scan), std::move(request), std::move(events), control);
}

} // namespace

/// What the scan on the loop and the object on the GUI thread share. `owner` is cleared (under the lock)
/// before the object goes, so nothing is posted to it afterwards.
struct TelegramChannelScanner::Shared
{
    std::mutex mutex;
    TelegramChannelScanner* owner = nullptr;
    std::shared_ptr<channels::ScanControl> control = std::make_shared<channels::ScanControl>();
    std::atomic<bool> running{false};

    void deliver(std::function<void(TelegramChannelScanner&)> signal)
    {
        const std::lock_guard lock(mutex);
        if (owner)
            ui::post_to_gui(owner, [target = owner, signal = std::move(signal)] { signal(*target); });
    }
};

TelegramChannelScanner::TelegramChannelScanner(ScanRequest request, ChannelScanServices services, QObject* parent)
    : ChannelScanner(parent)
    , m_request(std::move(request))
    , m_services(std::move(services))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
}

TelegramChannelScanner::~TelegramChannelScanner()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr;
    }
    if (m_shared->running.load())
        m_shared->control->request_stop();
}

void TelegramChannelScanner::start()
{
    if (m_shared->running.load())
        return;
    if (!m_request.client || !m_request.loop || !m_request.loop->running() || !m_services.runner ||
        !m_services.open_store) {
        Q_EMIT error(QStringLiteral("Client non connesso"));
        return;
    }
    m_shared->control = std::make_shared<channels::ScanControl>();
    m_shared->running.store(true);

    const auto shared = m_shared;
    channels::ScanEvents events;
    events.progress_update = [shared](std::int64_t current, std::int64_t total) {
        shared->deliver([current, total](TelegramChannelScanner& s) { Q_EMIT s.progress_update(current, total); });
    };
    events.post_scan_update = [shared](int percent, const std::string& message) {
        shared->deliver([percent, text = qt_text(message)](TelegramChannelScanner& s) {
            Q_EMIT s.post_scan_update(percent, text);
        });
    };
    events.scan_completed = [shared](const std::string& message) {
        shared->deliver([text = qt_text(message)](TelegramChannelScanner& s) { Q_EMIT s.scan_completed(text); });
    };
    events.scan_cancelled = [shared](const std::string& message) {
        shared->deliver([text = qt_text(message)](TelegramChannelScanner& s) { Q_EMIT s.scan_cancelled(text); });
    };
    events.error = [shared](const std::string& message) {
        shared->deliver([text = qt_text(message)](TelegramChannelScanner& s) { Q_EMIT s.error(text); });
    };
    channels::ScanRequest request;
    request.channel = m_request.channel.toStdString();
    request.destination_folder = m_request.destination_folder;
    request.accurate = m_request.accurate;
    request.use_caption_paths = m_request.use_caption_paths;
    request.save_on_db_files = m_request.save_on_db_files;
    request.translations = m_request.translations;
    boost::asio::co_spawn(
        m_request.loop->executor(),
        scan_with_store(m_services, m_request.client, std::move(request), std::move(events), shared->control),
        [shared](const std::exception_ptr&, const channels::ScanOutcome&) { shared->running.store(false); });
}

bool TelegramChannelScanner::isRunning() const
{
    return m_shared->running.load();
}

bool TelegramChannelScanner::paused() const
{
    return m_shared->control->paused();
}

void TelegramChannelScanner::request_pause()
{
    m_shared->control->request_pause();
}

void TelegramChannelScanner::request_resume()
{
    m_shared->control->request_resume();
}

void TelegramChannelScanner::request_stop()
{
    m_shared->control->request_stop();
}

} // namespace qv::shell
