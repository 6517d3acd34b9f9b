/*
 * Runs a local restore behind a modal progress dialog, wraps the Drive transport so that
 * exceptions become results, and settles an interrupted restore at start-up. A restore occupies
 * two threads: a worker does the archive work while the GUI thread spins a nested event loop,
 * which is what lets progress updates and the confirmation question be served meanwhile. The
 * outcome crosses back only after the worker is joined, and then decides between restart,
 * hand-over message and error text.
 */
#include "app/backup_restore.h"

#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>

#include "backup/gdrive/drive_backup.h"
#include "backup/restore/restore.h"
#include "backup/restore/swapper.h"
#include "shell/ports.h"
#include "ui/post_to_gui.h"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

// Resolves the running binary through Linux's /proc link. The error_code overload does not throw
// on a failed read; the bare program name is returned instead, without a directory.
fs::path own_executable()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("quiverly") : exe;
}

/// The Drive transport behind the shell's port: its failures become the Italian messages as they are.
class GoogleDriveManager final : public shell::DriveBackupManager
{
public:
    Result<void> authorize(const fs::path& credentials_json_path,
                           const fs::path& token_json_path,
                           bool show_browser) override
    {
        return guarded([&] { m_drive.authorize(credentials_json_path, token_json_path, show_browser); });
    }

    Result<std::vector<shell::DriveBackupItem>> list_backups(const std::string& folder_name,
                                                             int limit) override
    {
        std::vector<shell::DriveBackupItem> items;
        // The list is filled from inside the guarded call; if the transport throws, the error is
        // returned and the items are dropped.
        auto done = guarded([&] {
            for (auto& item : m_drive.list_backups(folder_name, limit))
                items.push_back({item.id, item.name, item.size, item.modified_time});
        });
        if (!done)
            return done.error();
        return items;
    }

    bool reports_progress() const override { return true; }

    Result<fs::path> download_file(const std::string& file_id,
                                   const fs::path& dest_path,
                                   const std::function<void(double percent)>& progress) override
    {
        auto done = guarded([&] {
            // Of the four figures the transport reports only the percentage goes on, widened to
            // double (42 becomes 42.0). The callback may be empty, hence the test before each
            // call.
            m_drive.download_file(file_id, dest_path, [&](int percent, double, std::int64_t, std::int64_t) {
                if (progress)
                    progress(static_cast<double>(percent));
            });
        });
        if (!done)
            return done.error();
        return dest_path;
    }

private:
    // Turns the transport's exceptions into error codes. Handlers are tried in order, so the
    // authorization case stays first: it answers permission_denied, while other standard
    // exceptions answer unavailable. The message text is kept in both.
    template <class F> static Result<void> guarded(F&& body)
    {
        try {
            body();
            return {};
        } catch (const backup::gdrive::DriveAuthError& e) {
            return Error(ErrorCode::permission_denied, e.what());
        } catch (const std::exception& e) {
            return Error(ErrorCode::unavailable, e.what());
        }
    }

    backup::gdrive::DriveBackupManager m_drive;
};

// Each restore keeps its state in locals of the call; the object itself holds just the restart
// callback.
class LocalBackupRestore final : public shell::BackupRestorePort
{
public:
    explicit LocalBackupRestore(std::function<void()> restart)
        : m_restart(std::move(restart))
    {}

    bool restore_available() const override { return true; }

    bool drive_available() const override { return true; }

    // Must be called on the GUI thread, because it creates widgets and runs an event loop there.
    // It returns only when the restore has ended and any closing dialog has been dismissed.
    void restore_from_zip_with_pinning(const fs::path& backup_path,
                                       const fs::path& root_dir,
                                       const std::string& key,
                                       bool is_frozen) override
    {
        // A null cancel text gives a dialog without a cancel button, so the running restore offers
        // no way to interrupt it.
        QProgressDialog progress(QStringLiteral("Preparazione ripristino…"), QString(), 0, 100);
        progress.setWindowTitle(QStringLiteral("Ripristino"));
        progress.setWindowModality(Qt::ApplicationModal);
        progress.setMinimumDuration(0);
        // By default the dialog resets and hides on reaching its maximum; both are turned off so
        // that it stays up at 100 for the final text.
        progress.setAutoClose(false);
        progress.setAutoReset(false);
        progress.show();
        // The dialog lives on this stack frame, yet a posted update may run after it is gone. The
        // QPointer turns null at that moment and the update is skipped.
        QPointer<QProgressDialog> dialog(&progress);

        backup::RestoreRequest request;
        request.archive = backup_path;
        request.root = root_dir;
        request.key = key;
        request.is_frozen = is_frozen;
        request.progress = [dialog](int percent, const std::string& text) {
            // The text is converted and captured by value, since the update runs later, when the
            // worker's string may no longer exist.
            ui::post_to_gui(qApp, [dialog, percent, text = QString::fromStdString(text)] {
                if (dialog) {
                    dialog->setValue(percent);
                    dialog->setLabelText(text);
                }
            });
        };
        request.confirm_fewer = [](std::int64_t archive_files, std::int64_t live_files) {
            bool yes = false;
            // Called on the worker thread, which blocks until the user has answered; that is why
            // capturing the local answer by reference works. From the GUI thread a blocking queued
            // call would deadlock.
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    yes = QMessageBox::question(
                              nullptr,
                              QStringLiteral("Ripristino"),
                              QStringLiteral("Il backup contiene %1 file attivi, l'indice attuale %2.\n\n"
                                             "Ripristinare comunque il backup?")
                                  .arg(archive_files)
                                  .arg(live_files)) == QMessageBox::Yes;
                },
                Qt::BlockingQueuedConnection);
            return yes;
        };
        const fs::path exe = own_executable();
        request.spawn_swapper = [exe](const fs::path& staging, const fs::path& root) {
            return backup::spawn_swapper_process(exe, staging, root);
        };

        // The archive is read, decrypted, checked and installed off the GUI thread; the dialog follows it.
        backup::RestoreOutcome outcome;
        // Created before the thread, so that the worker has a target for its quit. The quit is
        // queued: even if the restore ends before exec() starts, the event waits and is handled
        // once the loop runs.
        QEventLoop wait;
        std::thread worker([&] {
            outcome = backup::restore_archive(request);
            QMetaObject::invokeMethod(&wait, "quit", Qt::QueuedConnection);
        });
        wait.exec();
        // Joining makes the worker's write to the outcome visible here, and ends its use of the
        // request and the loop before these locals go away.
        worker.join();

        switch (outcome.end) {
        case backup::RestoreOutcome::End::restored:
            progress.setLabelText(QStringLiteral("Ripristino completato. Riavvio applicazione…"));
            // The callback may be empty; the method then simply returns with the restore done.
            if (m_restart)
                m_restart();
            return;
        case backup::RestoreOutcome::End::handed_over:
            progress.close();
            QMessageBox::information(
                nullptr, QStringLiteral("Ripristino"), QString::fromUtf8(backup::kCloseToFinishText));
            return;
        default:
            progress.setValue(100);
            progress.setLabelText(QStringLiteral("Errore ripristino:\n") +
                                  QString::fromStdString(outcome.message));
            // The dialog had no button so far. Adding one now gives the user a way to close the
            // error, and exec() waits for it.
            progress.setCancelButtonText(QStringLiteral("Chiudi"));
            progress.exec();
            return;
        }
    }

    // Each call makes a separate manager with its own transport, owned by the caller.
    Result<std::unique_ptr<shell::DriveBackupManager>> make_drive_manager() override
    {
        return std::unique_ptr<shell::DriveBackupManager>(std::make_unique<GoogleDriveManager>());
    }

private:
    std::function<void()> m_restart;
};

} // namespace

std::shared_ptr<shell::BackupRestorePort> make_backup_restore(std::function<void()> restart)
{
    return std::make_shared<LocalBackupRestore>(std::move(restart));
}

std::string recover_restore_at_start(const fs::path& root)
{
    const backup::RecoveryOutcome outcome = backup::recover_interrupted_restore(root);
    using End = backup::RecoveryOutcome::End;
    // Only these two ends have something to tell the user; any other end gives an empty text.
    if (outcome.end == End::rolled_back || outcome.end == End::failed)
        return outcome.message;
    return {};
}

} // namespace qv::app
