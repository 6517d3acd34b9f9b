// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "pages/uploads/upload_worker.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <QCoreApplication>

#include "base/awaitable_fwd.h"
#include "base/logging.h"
#include "base/loop.h"
#include "transfers/upload/upload_text.h"
#include "ui/gui_relay.h"

namespace qv::pages::uploads {

namespace up = transfers::upload;

namespace {

auto logger()
{
    return log::get("upload_worker");
}

constexpr auto kPollStep = std::chrono::milliseconds(100);

bool delivering()
{
    return QCoreApplication::instance() != nullptr && !QCoreApplication::closingDown();
}

/// One key per watched folder: the channel whatever its -100 prefix, and the folder as a normal path.
std::string folder_key(const std::string& channel_id, const std::string& folder_path)
{
    std::string folder = std::filesystem::path(folder_path).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return up::channel_rate_key(channel_id) + '\n' + folder;
}

std::mutex& registry_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, UploadWorker*>& registry()
{
    static std::map<std::string, UploadWorker*> workers;
    return workers;
}

} // namespace

/// The run's reports as queued signals of the worker: posted from whichever thread reports, delivered on
/// the GUI thread in posting order, dropped once the application is closing down (at both ends).
class UploadWorker::Sink final : public up::UploadEventSink
{
public:
    Sink(UploadWorker* worker, std::shared_ptr<ui::GuiRelay> relay)
        : m_worker(worker)
        , m_relay(std::move(relay))
    {}

    void progress_update(const std::string& name, std::int64_t sent, std::int64_t total) override
    {
        deliver([name = QString::fromStdString(name), sent, total](UploadWorker& w) {
            Q_EMIT w.progress_update(name, QVariant::fromValue<qlonglong>(sent), QVariant::fromValue<qlonglong>(total));
        });
    }
    void file_uploaded(const std::string& name) override
    {
        deliver([name = QString::fromStdString(name)](UploadWorker& w) { Q_EMIT w.file_uploaded(name); });
    }
    void counts_update(int found, int uploaded, bool scan_complete) override
    {
        deliver([=](UploadWorker& w) { Q_EMIT w.counts_update(found, uploaded, scan_complete); });
    }
    void no_files_to_upload() override
    {
        deliver([](UploadWorker& w) { Q_EMIT w.no_files_to_upload(); });
    }
    void error_occurred(const std::string& text) override
    {
        deliver([text = QString::fromStdString(text)](UploadWorker& w) { Q_EMIT w.error_occurred(text); });
    }
    void log_update(const std::string& line) override
    {
        const auto shown = up::upload_console_line(line);
        if (!shown)
            return;
        deliver([text = QString::fromStdString(*shown)](UploadWorker& w) { Q_EMIT w.log_update(text); });
    }
    void upload_canceled(const std::string& name) override
    {
        deliver([name = QString::fromStdString(name)](UploadWorker& w) { Q_EMIT w.upload_canceled(name); });
    }

private:
    template <class Fn> void deliver(Fn&& signal)
    {
        if (!delivering())
            return;
        try {
            m_relay->post([worker = m_worker, signal = std::forward<Fn>(signal)] {
                if (delivering())
                    signal(*worker);
            });
        } catch (const std::exception& e) {
            logger()->debug("Segnale upload non accodato ({})", e.what());
        }
    }

    UploadWorker* m_worker;
    std::shared_ptr<ui::GuiRelay> m_relay;
};

UploadWorker::UploadWorker(up::UploadRunOptions options, std::shared_ptr<Loop> loop, UploadRunPartsMaker parts, QObject* parent)
    : QThread(parent)
    , m_options(std::move(options))
    , m_loop(std::move(loop))
    , m_make_parts(std::move(parts))
    , m_relay(ui::GuiRelay::make(this))
    , m_sink(std::make_unique<Sink>(this, m_relay))
{
    setObjectName(QStringLiteral("UploadWorker"));
}

UploadWorker::~UploadWorker()
{
    m_relay->detach();
    cancel_upload();
    wait();
    forget();
}

UploadWorker* UploadWorker::running_for(const std::string& channel_id, const std::string& folder_path)
{
    const std::lock_guard lock(registry_mutex());
    const auto found = registry().find(folder_key(channel_id, folder_path));
    return found == registry().end() ? nullptr : found->second;
}

bool UploadWorker::start_run()
{
    {
        const std::lock_guard lock(registry_mutex());
        const std::string key = folder_key(m_options.channel_id, m_options.folder.string());
        const auto [at, added] = registry().emplace(key, this);
        if (!added && at->second != this)
            return false;
        m_registered = true;
    }
    start();
    return true;
}

void UploadWorker::forget()
{
    const std::lock_guard lock(registry_mutex());
    if (!m_registered)
        return;
    m_registered = false;
    const auto found = registry().find(folder_key(m_options.channel_id, m_options.folder.string()));
    if (found != registry().end() && found->second == this)
        registry().erase(found);
}

up::UploadEventSink& UploadWorker::sink()
{
    return *m_sink;
}

void UploadWorker::pause_upload()
{
    const std::lock_guard lock(m_mutex);
    m_paused = true;
    if (m_run != nullptr)
        m_run->pause();
}

void UploadWorker::resume_upload()
{
    const std::lock_guard lock(m_mutex);
    m_paused = false;
    if (m_run != nullptr)
        m_run->resume();
}

void UploadWorker::cancel_upload()
{
    const std::lock_guard lock(m_mutex);
    m_cancelled = true;
    m_paused = false;
    try {
        if (m_run != nullptr)
            m_run->cancel();
    } catch (const std::exception& e) {
        logger()->debug("cancel upload: {}", e.what());
    }
}

namespace {

/// What a run needs for as long as its coroutine exists: a loop stopped under it (a logout) keeps the frame
/// until the loop goes, and the frame's unwinding still touches the run and its services.
struct HeldRun
{
    std::unique_ptr<UploadRunParts> parts;
    std::optional<up::UploadRun> run;
};

Awaitable<void> run_held(std::shared_ptr<HeldRun> held)
{
    (void)co_await held->run->run();
}

} // namespace

void UploadWorker::run()
{
    auto held = std::make_shared<HeldRun>();
    try {
        if (!m_loop || !m_loop->running())
            throw std::runtime_error("loop dell'account non disponibile");
        held->parts = m_make_parts();
        if (!held->parts)
            throw std::runtime_error("servizi di upload non disponibili");
    } catch (const std::exception& e) {
        logger()->error("Crash in UploadWorker: {}", e.what());
        m_sink->error_occurred(std::string("❌ Fatal: ") + e.what());
        forget();
        return;
    }
    {
        auto& run = held->run.emplace(m_options, held->parts->services(), *m_sink);
        {
            const std::lock_guard lock(m_mutex);
            m_run = &run;
            if (m_cancelled)
                run.cancel();
            else if (m_paused)
                run.pause();
        }
        auto done = boost::asio::co_spawn(m_loop->executor(), run_held(held), boost::asio::use_future);
        // The holder's stop (interruption) cancels the run like the cancel button; a stopped loop never
        // finishes it, so the wait ends there too.
        bool disconnected = false;
        while (done.wait_for(kPollStep) != std::future_status::ready) {
            if (isInterruptionRequested())
                cancel_upload();
            if (!m_loop->running() &&
                done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                disconnected = true;
                break;
            }
        }
        if (disconnected) {
            // The journal keeps its marks: the next run looks up what landed before sending again.
            logger()->warn("Upload interrotto: account Telegram disconnesso");
            m_sink->error_occurred("❌ Account Telegram disconnesso: upload interrotto");
        } else {
            try {
                done.get();
            } catch (const std::exception& e) {
                logger()->error("Crash in UploadWorker: {}", e.what());
                m_sink->error_occurred(std::string("❌ Fatal: ") + e.what());
            }
        }
        const std::lock_guard lock(m_mutex);
        m_run = nullptr;
    }
    forget();
    bool last = false;
    {
        const std::lock_guard lock(registry_mutex());
        last = registry().empty();
    }
    held->parts->close(last);
}

} // namespace qv::pages::uploads
