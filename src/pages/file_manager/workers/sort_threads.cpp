#include "pages/file_manager/workers/sort_threads.h"

#include <exception>
#include <utility>

#include "base/logging.h"
#include "file_manager/organiser/layout_sort.h"
#include "file_manager/sort_by_extension.h"

namespace qv::pages::file_manager {
namespace {

QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

/// Runs a backend sort job with the thread's progress; its error, or empty.
template <class Job, class Emit> std::string run_job(Job& job, const StopToken& stop, Emit&& emit_progress)
{
    try {
        ProgressCallback sink(std::forward<Emit>(emit_progress));
        const auto done = job.run(stop, sink);
        return done.ok() ? std::string() : done.error().message;
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

SortFilesThread::SortFilesThread(IndexSource index, FolderId folder, QObject* parent)
    : QThread(parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder))
{}

SortFilesThread::~SortFilesThread()
{
    stop();
    wait();
}

void SortFilesThread::stop()
{
    m_stop.request_stop();
    requestInterruption();
}

void SortFilesThread::run()
{
    std::string error;
    try {
        qv::file_manager::SortFilesThread job(m_index(), m_folder);
        error = run_job(job, m_stop.token(), [this](int percent, std::string_view text) {
            Q_EMIT progress(percent, qt_text(text));
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        log::get("file_manager")->error("Ordina per estensione non riuscito: {}", error);
    Q_EMIT finishedSorting(QString::fromStdString(m_folder.value), error.empty(), QString::fromStdString(error));
}

SortFilesEmbyThread::SortFilesEmbyThread(IndexSource index,
                                         FolderId folder,
                                         std::string media_type,
                                         std::string preset,
                                         std::set<std::string> keys,
                                         QObject* parent)
    : QThread(parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder))
    , m_media_type(std::move(media_type))
    , m_preset(std::move(preset))
    , m_keys(std::move(keys))
{}

SortFilesEmbyThread::~SortFilesEmbyThread()
{
    stop();
    wait();
}

void SortFilesEmbyThread::stop()
{
    m_stop.request_stop();
    requestInterruption();
}

void SortFilesEmbyThread::run()
{
    std::string error;
    try {
        qv::file_manager::organiser::SortFilesEmbyThread job(m_index(), m_folder, m_media_type, m_preset, m_keys);
        error = run_job(job, m_stop.token(), [this](int percent, std::string_view text) {
            Q_EMIT progress(percent, qt_text(text));
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        log::get("file_manager")->error("Ordina Emby/Jellyfin non riuscito: {}", error);
    Q_EMIT finishedSorting(QString::fromStdString(m_folder.value), error.empty(), QString::fromStdString(error));
}

} // namespace qv::pages::file_manager
