/*
 * Runs a folder sort on a dedicated thread with one shared frame and two concrete sorts. The base
 * resolves the index, forwards progress, turns failures into text and emits the closing signal; a
 * subclass only builds its backend job and returns an error string, where empty means success.
 */
#include "pages/file_manager/workers/sort_threads.h"

#include <exception>
#include <utility>

#include "base/logging.h"
#include "file_manager/organiser/layout_sort.h"
#include "file_manager/sort_by_extension.h"

namespace qv::pages::file_manager {

// The name is kept as a bare pointer for the log, so it must outlive the thread; both subclasses
// pass string literals.
SortThread::SortThread(IndexSource index, FolderId folder, const char* name, QObject* parent)
    : JobThread(parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder))
    , m_name(name)
{}

void SortThread::run()
{
    std::string error;
    // Resolving the index and sorting share this try, so a standard exception from either becomes
    // the error text and finishedSorting is still emitted.
    try {
        ProgressCallback sink([this](int percent, std::string_view text) { Q_EMIT progress(percent, qt_text(text)); });
        error = sort(m_index(), sink);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty())
        log::get("file_manager")->error("{} non riuscito: {}", m_name, error);
    Q_EMIT finishedSorting(QString::fromStdString(m_folder.value), error.empty(), QString::fromStdString(error));
}

SortFilesThread::SortFilesThread(IndexSource index, FolderId folder, QObject* parent)
    : SortThread(std::move(index), std::move(folder), "Ordina per estensione", parent)
{}

SortFilesThread::~SortFilesThread()
{
    // Must happen in this destructor, not in the base's: run() calls the virtual sort(), whose
    // override is gone once this body has ended.
    end_run();
}

std::string SortFilesThread::sort(const qv::file_manager::IndexRef& index, Progress& progress)
{
    // The qualified name is needed, since the bare one would mean this thread class.
    qv::file_manager::SortFilesThread job(index, folder());
    const auto done = job.run(stop_token(), progress);
    return done.ok() ? std::string() : done.error().message;
}

SortFilesEmbyThread::SortFilesEmbyThread(IndexSource index,
                                         FolderId folder,
                                         std::string media_type,
                                         std::string preset,
                                         std::set<std::string> keys,
                                         QObject* parent)
    : SortThread(std::move(index), std::move(folder), "Ordina Emby/Jellyfin", parent)
    , m_media_type(std::move(media_type))
    , m_preset(std::move(preset))
    , m_keys(std::move(keys))
{}

SortFilesEmbyThread::~SortFilesEmbyThread()
{
    // Beyond the virtual call, the running sort reads the media type, preset and keys, which are
    // destroyed right after this body.
    end_run();
}

std::string SortFilesEmbyThread::sort(const qv::file_manager::IndexRef& index, Progress& progress)
{
    qv::file_manager::organiser::SortFilesEmbyThread job(index, folder(), m_media_type, m_preset, m_keys);
    const auto done = job.run(stop_token(), progress);
    return done.ok() ? std::string() : done.error().message;
}

} // namespace qv::pages::file_manager
