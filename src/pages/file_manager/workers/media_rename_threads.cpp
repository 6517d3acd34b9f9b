/*
 * Runs the backend's media rename preview and its application, each in a thread object of its own.
 * Both runs follow the same path: progress is forwarded as a signal, the backend's answer or
 * exception is folded into a result struct, failures are logged, and one closing signal carries
 * the struct away. The inputs are const members set at construction, so run() reads them without a
 * lock.
 */
#include "pages/file_manager/workers/media_rename_threads.h"

#include <exception>
#include <utility>

#include "base/logging.h"

namespace qv::pages::file_manager {
namespace {

namespace org = qv::file_manager::organiser;

void register_media_rename_types()
{
    // Queued signals carry these structs between threads as copies, which relies on Qt's meta-type
    // system knowing them. The static initialiser runs once, however many thread objects are made.
    static const bool once = [] {
        qRegisterMetaType<MediaRenamePreviewResult>();
        qRegisterMetaType<MediaRenameRunResult>();
        return true;
    }();
    (void)once;
}

} // namespace

PreviewMediaRenameThread::PreviewMediaRenameThread(RenameJobSetup setup,
                                                   FolderId folder,
                                                   nlohmann::json settings,
                                                   QObject* parent)
    : JobThread(parent)
    , m_setup(std::move(setup))
    , m_folder(std::move(folder))
    , m_settings(std::move(settings))
{
    register_media_rename_types();
}

PreviewMediaRenameThread::~PreviewMediaRenameThread()
{
    // Needed in this destructor: by the time the base destructor ran, the members used by run()
    // would already be gone.
    end_run();
}

void PreviewMediaRenameThread::run()
{
    MediaRenamePreviewResult out;
    try {
        // Called during the backend's work; qt_text copies the characters, so the view need not
        // outlive the call.
        ProgressCallback sink([this](int percent, std::string_view text) { Q_EMIT progress(percent, qt_text(text)); });
        auto plan = org::preview_media_renames(
            m_setup.index(), m_folder, m_settings, org::MediaRenameContext{*m_setup.links}, stop_token(), sink);
        if (plan.ok()) {
            out.preview = std::move(*plan);
        } else {
            out.ok = false;
            out.error = plan.error().message;
        }
    } catch (const std::exception& e) {
        // An exception leaving run() would end the program, so it becomes a failed result here.
        out.ok = false;
        out.error = e.what();
    }
    if (!out.ok)
        log::get("file_manager")->error("Anteprima rinomina media non riuscita: {}", out.error);
    Q_EMIT finishedPreview(out);
}

RenameMediaThread::RenameMediaThread(RenameJobSetup setup,
                                     FolderId folder,
                                     nlohmann::json settings,
                                     std::vector<std::string> keys,
                                     QObject* parent)
    : JobThread(parent)
    , m_setup(std::move(setup))
    , m_folder(std::move(folder))
    , m_settings(std::move(settings))
    , m_keys(std::move(keys))
{
    register_media_rename_types();
}

RenameMediaThread::~RenameMediaThread()
{
    end_run();
}

void RenameMediaThread::run()
{
    MediaRenameRunResult out;
    try {
        ProgressCallback sink([this](int percent, std::string_view text) { Q_EMIT progress(percent, qt_text(text)); });
        auto done = org::apply_media_renames(
            m_setup.index(), m_folder, m_settings, m_keys, org::MediaRenameContext{*m_setup.links}, stop_token(), sink);
        if (done.ok()) {
            out.result = std::move(*done);
            // The backend can answer and still report ok as false. The error text then stays
            // empty, and the details are in out.result.
            out.ok = out.result.ok;
        } else {
            out.ok = false;
            out.error = done.error().message;
        }
    } catch (const std::exception& e) {
        out.ok = false;
        out.error = e.what();
    }
    // Only failures with a text are logged, so an answer whose own ok is false passes here
    // silently.
    if (!out.ok && !out.error.empty())
        log::get("file_manager")->error("Rinomina media non riuscita: {}", out.error);
    Q_EMIT finishedRenaming(QString::fromStdString(m_folder.value), out);
}

} // namespace qv::pages::file_manager
