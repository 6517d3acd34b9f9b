#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "pages/uploads/upload_worker.h"
#include "ui/gui_application.h"

namespace {

qv::pages::uploads::UploadWorker* g_worker = nullptr;
int g_before = 0;
int g_closing = 0;

/// A child of the application: its destructor runs while the application is being destroyed
/// (closingDown() holds). A report queued before and one emitted now are flushed at once; neither may
/// reach the slot.
class ClosingEmitter final : public QObject
{
public:
    using QObject::QObject;
    ~ClosingEmitter() override
    {
        g_worker->sink().log_update("tardi");
        QCoreApplication::sendPostedEvents(g_worker);
    }
};

/// The probe behind UploadWorkerAdapter.ASignalEmittedAfterClosingDownReachesNoSlot, in a process of its
/// own since it ends its application.
int closing_probe(int argc, char** argv)
{
    auto* app = new qv::ui::GuiApplication(argc, argv);
    qv::transfers::upload::UploadRunOptions options;
    options.folder = "/tmp/not-run";
    options.channel_id = "1";
    g_worker = new qv::pages::uploads::UploadWorker(options, nullptr, {});
    QObject::connect(g_worker, &qv::pages::uploads::UploadWorker::log_update, [](const QString&) {
        ++(QCoreApplication::closingDown() ? g_closing : g_before);
    });
    g_worker->sink().log_update("prima");
    QCoreApplication::sendPostedEvents(g_worker);
    g_worker->sink().log_update("in coda");
    new ClosingEmitter(app);
    delete app;
    std::printf("before=%d closing=%d\n", g_before, g_closing);
    delete g_worker;
    return 0;
}

} // namespace

// The page's widgets and timers need one application object; the platform is offscreen unless a test
// run for a screenshot names a real display.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && std::strcmp(argv[1], "--upload-closing-probe") == 0)
        return closing_probe(argc, argv);
    qv::ui::GuiApplication app(argc, argv); // handlers that block on a disk stop the test
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
