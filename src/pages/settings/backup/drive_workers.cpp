/*
 * Runs the blocking Drive calls on one-job threads and reports each outcome through a done signal,
 * beside helpers that pick the client file and the download name. The workers share the tab's
 * DriveClient and hold its lock across the manager call, so jobs on one client follow each other.
 * Each run() catches std::exception and turns it into status "err", so a failed call still gives
 * the tab an answer.
 */
#include "pages/settings/backup/drive_workers.h"

#include <exception>
#include <functional>

#include <QVariantMap>

#include "backup/gdrive/drive_backup.h"

namespace qv::pages::settings {

namespace fs = std::filesystem;
namespace gdrive = backup::gdrive;

namespace {

// Adapts a worker's progress signal to the manager's callback. The order changes on the way: the
// callback brings a leading int that is dropped, then speed, done and total, while the emitter
// takes done, total and speed.
gdrive::ProgressCallback progress_to(std::function<void(qint64, qint64, double)> emit_progress)
{
    return
        [emit_progress = std::move(emit_progress)](int, double speed, std::int64_t done, std::int64_t total) {
            try {
                emit_progress(done, total, speed);
            } catch (...) {
                // A report that fails is not the transfer failing.
            }
        };
}

} // namespace

// Empty text is the header's sign for "built in", so a caller that tests the text takes the
// available path.
std::string drive_import_error()
{
    return {};
}

std::string drive_download_name(const std::string& name)
{
    // Both separators are cut on every platform: "a\b/c.zip" gives "c.zip", while "x/" leaves
    // nothing and becomes "backup.zip". A bare "." or ".." names a folder and is replaced too.
    const std::size_t cut = name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == "..")
        return "backup.zip";
    return last;
}

std::pair<bool, std::string> credentials_usable(const fs::path& path)
{
    // Answered before the manager is called, so an unset path gets its own message instead of a
    // read error.
    if (path.empty())
        return {false, "Percorso credenziali vuoto."};
    try {
        const gdrive::CredentialsInspection inspection =
            gdrive::DriveBackupManager::inspect_credentials(path);
        return {inspection.usable, inspection.message};
    } catch (const std::exception& e) {
        return {false, std::string("credentials.json non leggibile: ") + e.what()};
    }
}

fs::path
resolve_credentials_path(const fs::path& configured, const fs::path& root, const fs::path& resource_root)
{
    // With an error code is_regular_file does not throw: a path that cannot be examined counts as
    // absent and the search goes on to the next place.
    std::error_code ec;
    if (!configured.empty() && fs::is_regular_file(configured, ec))
        return configured;
    const fs::path in_root = root / "credentials.json";
    if (fs::is_regular_file(in_root, ec))
        return in_root;
    // The project ships no client file; one under packaging/ is never looked for.
    if (!resource_root.empty())
        for (const auto& shipped : {resource_root / "resources" / "google_drive_credentials.json",
                                    resource_root / "resources" / "credentials.json",
                                    resource_root / "google_drive_credentials.json",
                                    resource_root / "credentials.json"})
            if (fs::is_regular_file(shipped, ec))
                return shipped;
    // Nothing was found, so this path need not exist; it names the place in the data root where
    // the file is expected.
    return in_root;
}

DriveAuthWorker::DriveAuthWorker(std::shared_ptr<DriveClient> client,
                                 fs::path credentials,
                                 fs::path token,
                                 bool open_browser)
    : m_client(std::move(client))
    , m_credentials(std::move(credentials))
    , m_token(std::move(token))
    , m_open_browser(open_browser)
{}

void DriveAuthWorker::run()
{
    try {
        // Held during the whole authorisation, the wait for a browser consent included; a listing
        // or transfer on the same client waits until it ends.
        std::lock_guard guard(m_client->lock);
        if (m_open_browser) {
            m_client->manager->authorize(
                m_credentials,
                m_token,
                true,
                [this](const std::string& url) { Q_EMIT auth_url(QString::fromStdString(url)); },
                300.0);
        } else {
            // Silent: only a saved token (refreshed when due); a consent it would need is not asked for.
            m_client->manager->authorize(
                m_credentials,
                m_token,
                false,
                [](const std::string&) { throw gdrive::DriveAuthError("serve una nuova autorizzazione"); },
                1.0);
        }
        // Status "ok" says only that authorize() returned; whether the client may be used is the
        // third argument, asked of the manager while the lock is still held.
        Q_EMIT done(QStringLiteral("ok"),
                    QStringLiteral("Autorizzazione completata."),
                    m_client->manager->is_authorized());
    } catch (const std::exception& e) {
        Q_EMIT done(QStringLiteral("err"), QString::fromStdString(e.what()), false);
    }
}

DriveListWorker::DriveListWorker(std::shared_ptr<DriveClient> client, std::string folder, int limit)
    : m_client(std::move(client))
    , m_folder(std::move(folder))
    , m_limit(limit)
{}

void DriveListWorker::run()
{
    try {
        std::lock_guard guard(m_client->lock);
        QVariantList items;
        // Each item is copied into plain Qt values, which a queued signal can carry to the GUI
        // thread without registering a type of the manager's.
        for (const gdrive::DriveFileItem& item : m_client->manager->list_backups(m_folder, m_limit)) {
            QVariantMap entry;
            entry.insert(QStringLiteral("id"), QString::fromStdString(item.id));
            entry.insert(QStringLiteral("name"), QString::fromStdString(item.name));
            entry.insert(QStringLiteral("size"), static_cast<qlonglong>(item.size));
            entry.insert(QStringLiteral("modified"), QString::fromStdString(item.modified_time));
            items.push_back(entry);
        }
        Q_EMIT done(QStringLiteral("ok"), items, QString());
    } catch (const std::exception& e) {
        Q_EMIT done(QStringLiteral("err"), {}, QString::fromStdString(e.what()));
    }
}

DriveUploadWorker::DriveUploadWorker(std::shared_ptr<DriveClient> client, fs::path path, std::string folder)
    : m_client(std::move(client))
    , m_path(std::move(path))
    , m_folder(std::move(folder))
{}

void DriveUploadWorker::run()
{
    const QString path = QString::fromStdString(m_path.string());
    std::error_code ec;
    // Tested before the lock is taken, so a vanished archive is answered at once even while
    // another job holds the client. "missing" keeps this case apart from a failed transfer.
    if (!fs::is_regular_file(m_path, ec)) {
        Q_EMIT done(QStringLiteral("missing"), path, QStringLiteral("File locale non trovato."));
        return;
    }
    try {
        std::lock_guard guard(m_client->lock);
        const std::string id = m_client->manager->upload_backup(
            m_path, m_folder, true, progress_to([this](qint64 d, qint64 t, double s) {
                Q_EMIT progress(d, t, s);
            }));
        Q_EMIT done(QStringLiteral("ok"), path, QString::fromStdString(id));
    } catch (const std::exception& e) {
        Q_EMIT done(QStringLiteral("err"), path, QString::fromStdString(e.what()));
    }
}

DriveDownloadWorker::DriveDownloadWorker(std::shared_ptr<DriveClient> client,
                                         std::string file_id,
                                         fs::path dest)
    : m_client(std::move(client))
    , m_file_id(std::move(file_id))
    , m_dest(std::move(dest))
{}

void DriveDownloadWorker::run()
{
    try {
        std::lock_guard guard(m_client->lock);
        std::error_code ec;
        // The error is not looked at here: whether the folder could be made shows in the download
        // call that follows.
        fs::create_directories(m_dest.parent_path(), ec);
        const fs::path written = m_client->manager->download_file(
            m_file_id, m_dest, progress_to([this](qint64 d, qint64 t, double s) {
                Q_EMIT progress(d, t, s);
            }));
        // The path reported is the one the manager says it wrote; the error branch has no such
        // answer and reports the requested destination.
        Q_EMIT done(QStringLiteral("ok"), QString::fromStdString(written.string()), QString());
    } catch (const std::exception& e) {
        Q_EMIT done(
            QStringLiteral("err"), QString::fromStdString(m_dest.string()), QString::fromStdString(e.what()));
    }
}

} // namespace qv::pages::settings
