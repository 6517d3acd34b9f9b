/*
 * Runs the bulk rename backend on dedicated threads, one class to preview and one to apply. Each
 * run() opens the media database, hands the backend the index, the selections, the settings, a
 * stop token and callbacks that emit Qt signals, and folds a returned error or an exception into
 * the result's `ok` and `error`. The finishing signal stands after the try block, so success,
 * failure and exception all reach it. The constructors register the payload types before a signal
 * can be queued, and the destructors end the run while the members it reads still exist.
 */
#include "pages/file_manager/workers/bulk_rename_threads.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/logging.h"

namespace qv::pages::file_manager {
namespace {

namespace org = qv::file_manager::organiser;

auto logger()
{
    return log::get("file_manager");
}

// A queued connection copies its arguments through their metatypes, so these must be registered
// before the first emission crosses threads. The static's initialiser runs once per process, also
// when two threads get here together.
void register_types()
{
    static const bool once = [] {
        qRegisterMetaType<org::BulkRenameAction>();
        qRegisterMetaType<org::BulkRenameApplyResult>();
        qRegisterMetaType<BulkRenamePreviewResult>();
        return true;
    }();
    (void)once;
}

// The backend counts in 64 bits and the signal carries int. The upper bound, 1073741824, fits an
// int: 5000000000 becomes that bound, -1 becomes 0 and 250 stays 250.
int clamp_count(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, 1 << 30));
}

} // namespace

PreviewBulkRenameThread::PreviewBulkRenameThread(RenameJobSetup setup,
                                                 std::vector<org::BulkRenameSelection> selected,
                                                 nlohmann::json settings,
                                                 QObject* parent)
    : JobThread(parent)
    , m_setup(std::move(setup))
    , m_selected(std::move(selected))
    , m_settings(std::move(settings))
{
    register_types();
}

PreviewBulkRenameThread::~PreviewBulkRenameThread()
{
    // This has to happen here: the members run() reads are destroyed before the base destructor's
    // body starts.
    end_run();
}

void PreviewBulkRenameThread::run()
{
    BulkRenamePreviewResult out;
    try {
        // Opened inside the try, so a throw here is reported like a failed preview. It must
        // outlive the backend call, which gets its address in the context.
        const auto media = m_setup.media_db();
        ProgressCallback sink([this](int percent, std::string_view text) {
            Q_EMIT progress(percent, qt_text(text));
        });
        const org::BulkRenameActionSink on_action =
            [this](const org::BulkRenameAction& action, std::int64_t done, std::int64_t units) {
                Q_EMIT rowPreview(action, clamp_count(done), clamp_count(units));
            };
        auto preview = org::preview_bulk_renames(m_setup.index(),
                                                 m_selected,
                                                 m_settings,
                                                 org::MediaRenameContext{*m_setup.links, system_clock(), &media},
                                                 stop_token(),
                                                 sink,
                                                 on_action);
        // `out` starts with `ok` true, so success only has to move the preview in.
        if (preview.ok()) {
            out.preview = std::move(*preview);
        } else {
            out.ok = false;
            out.error = preview.error().message;
        }
    } catch (const std::exception& e) {
        out.ok = false;
        out.error = e.what();
    }
    if (!out.ok)
        logger()->error("Anteprima rinomina in massa non riuscita: {}", out.error);
    Q_EMIT finishedPreview(out);
}

BulkRenameThread::BulkRenameThread(RenameJobSetup setup,
                                   std::vector<org::BulkRenameSelection> selected,
                                   nlohmann::json settings,
                                   std::vector<std::string> keys,
                                   QObject* parent)
    : JobThread(parent)
    , m_setup(std::move(setup))
    , m_selected(std::move(selected))
    , m_settings(std::move(settings))
    , m_keys(std::move(keys))
{
    register_types();
}

BulkRenameThread::~BulkRenameThread()
{
    end_run();
}

void BulkRenameThread::run()
{
    org::BulkRenameApplyResult out;
    try {
        const auto media = m_setup.media_db();
        ProgressCallback sink([this](int percent, std::string_view text) {
            Q_EMIT progress(percent, qt_text(text));
        });
        auto done = org::apply_bulk_renames(m_setup.index(),
                                            m_selected,
                                            m_settings,
                                            m_keys,
                                            org::MediaRenameContext{*m_setup.links, system_clock(), &media},
                                            stop_token(),
                                            sink);
        // This says only that the backend gave back a result. That result has an `ok` of its own,
        // which replaces the one in `out` and reaches the receiver unchanged.
        if (done.ok()) {
            out = std::move(*done);
        } else {
            out.ok = false;
            out.error = done.error().message;
        }
    } catch (const std::exception& e) {
        // Caught here because an exception leaving run() would skip the finishing signal below.
        out.ok = false;
        out.error = e.what();
    }
    Q_EMIT finishedBulkRenaming(out);
}

} // namespace qv::pages::file_manager
