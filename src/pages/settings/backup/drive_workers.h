#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <QString>
#include <QThread>
#include <QVariantList>

namespace qv::backup::gdrive {
class DriveBackupManager;
} // namespace qv::backup::gdrive

// The Backup tab's Drive jobs, one thread each: created for one job, started at once, answering through
// queued signals. The Drive calls block, so none of them runs on the GUI thread.
namespace qv::pages::settings {

/// The tab's Drive client; its calls are serialised, as a listing may meet an upload.
struct DriveClient
{
    std::shared_ptr<backup::gdrive::DriveBackupManager> manager;
    std::mutex lock;
};

/// Why the Drive client cannot be loaded; empty: it is built in.
[[nodiscard]] std::string drive_import_error();

/// The file name a Drive archive is downloaded under: the final component of its name, so that a name
/// with folders (or "..") stays in the downloads folder; "backup.zip" when nothing is left.
[[nodiscard]] std::string drive_download_name(const std::string& name);

/// (usable, message) of an OAuth client file; reads it, so not on the GUI thread.
[[nodiscard]] std::pair<bool, std::string> credentials_usable(const std::filesystem::path& path);

/// The configured client file when it exists, else credentials.json in the data root when there, else
/// the installation's client file under `resource_root`, else credentials.json in the data root.
[[nodiscard]] std::filesystem::path resolve_credentials_path(const std::filesystem::path& configured,
                                                             const std::filesystem::path& root,
                                                             const std::filesystem::path& resource_root);

class DriveAuthWorker final : public QThread
{
    Q_OBJECT

public:
    DriveAuthWorker(std::shared_ptr<DriveClient> client,
                    std::filesystem::path credentials,
                    std::filesystem::path token,
                    bool open_browser = true);

Q_SIGNALS:
    void auth_url(const QString& url);
    /// "ok" with "Autorizzazione completata." (authorised tells the client's own answer), or "err".
    void done(const QString& status, const QString& message, bool authorised);

protected:
    void run() override;

private:
    std::shared_ptr<DriveClient> m_client;
    std::filesystem::path m_credentials;
    std::filesystem::path m_token;
    bool m_open_browser;
};

class DriveListWorker final : public QThread
{
    Q_OBJECT

public:
    DriveListWorker(std::shared_ptr<DriveClient> client, std::string folder, int limit = 200);

Q_SIGNALS:
    /// items: maps with id, name, size and modifiedTime.
    void done(const QString& status, const QVariantList& items, const QString& message);

protected:
    void run() override;

private:
    std::shared_ptr<DriveClient> m_client;
    std::string m_folder;
    int m_limit;
};

class DriveUploadWorker final : public QThread
{
    Q_OBJECT

public:
    DriveUploadWorker(std::shared_ptr<DriveClient> client, std::filesystem::path path, std::string folder);

Q_SIGNALS:
    void progress(qint64 done, qint64 total, double speed);
    /// status ok, err, or missing (no such local file); the third is the Drive file id or the error text.
    void done(const QString& status, const QString& path, const QString& id_or_error);

protected:
    void run() override;

private:
    std::shared_ptr<DriveClient> m_client;
    std::filesystem::path m_path;
    std::string m_folder;
};

class DriveDownloadWorker final : public QThread
{
    Q_OBJECT

public:
    DriveDownloadWorker(std::shared_ptr<DriveClient> client, std::string file_id, std::filesystem::path dest);

Q_SIGNALS:
    void progress(qint64 done, qint64 total, double speed);
    void done(const QString& status, const QString& path, const QString& error);

protected:
    void run() override;

private:
    std::shared_ptr<DriveClient> m_client;
    std::string m_file_id;
    std::filesystem::path m_dest;
};

} // namespace qv::pages::settings
