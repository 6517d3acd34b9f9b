#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QThread>
#include <QVariantMap>

#include "base/stop_token.h"
#include "storage/media/media_db.h"

namespace qv::pages::media_library {

/// The alignment of libraries with the drive's folders (media/catalog/alignment) on its own thread: one
/// Sync Log event per library, all tagged with the run's id, and exactly one finished_result per run. An
/// index that gives no file for a library with a catalogue (`index_empty`) fails the run with the
/// alignment's message, so nothing follows it. It cannot be stopped. Destroying the object waits for it.
class MediaLibraryAlignWorker final : public QThread
{
    Q_OBJECT

public:
    MediaLibraryAlignWorker(storage::media::MediaDb media,
                            std::filesystem::path index,
                            const std::vector<std::int64_t>& library_ids,
                            QObject* parent = nullptr,
                            const QString& operation = QStringLiteral("align"));
    ~MediaLibraryAlignWorker() override;

    MediaLibraryAlignWorker(const MediaLibraryAlignWorker&) = delete;
    MediaLibraryAlignWorker& operator=(const MediaLibraryAlignWorker&) = delete;

    [[nodiscard]] const std::vector<std::int64_t>& library_ids() const { return m_ids; }
    [[nodiscard]] const std::string& run_id() const { return m_run_id; }

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& details);

protected:
    void run() override;

private:
    storage::media::MediaDb m_media;
    std::filesystem::path m_index;
    std::vector<std::int64_t> m_ids;
    std::string m_operation;
    std::string m_run_id;
};

/// The quick read-only check of one library against the drive (preview_library_filesystem_changes):
/// exactly one finished_result, with the statistics on success and `library_id` alone on failure.
class MediaLibraryFsCheckWorker final : public QThread
{
    Q_OBJECT

public:
    MediaLibraryFsCheckWorker(storage::media::MediaDb media,
                              std::filesystem::path index,
                              std::int64_t library_id,
                              QObject* parent = nullptr);
    ~MediaLibraryFsCheckWorker() override;

    MediaLibraryFsCheckWorker(const MediaLibraryFsCheckWorker&) = delete;
    MediaLibraryFsCheckWorker& operator=(const MediaLibraryFsCheckWorker&) = delete;

    [[nodiscard]] std::int64_t library_id() const { return m_library_id; }

Q_SIGNALS:
    void finished_result(bool ok, const QString& message, const QVariantMap& details);

protected:
    void run() override;

private:
    storage::media::MediaDb m_media;
    std::filesystem::path m_index;
    std::int64_t m_library_id;
};

/// The incremental scraping of one library's queued look-ups (media/catalog/pending_scrape) on its own
/// thread: progress, and exactly one finished_result. cancel() is safe from any thread; the claimed tasks
/// not handled go back to the queue. Destroying the object stops the run and waits for it.
class MediaLibraryPendingScrapeWorker final : public QThread
{
    Q_OBJECT

public:
    MediaLibraryPendingScrapeWorker(storage::media::MediaDb media,
                                    std::int64_t library_id,
                                    std::int64_t batch_size = 50,
                                    QObject* parent = nullptr,
                                    std::optional<std::pair<std::string, std::string>> tmdb_endpoints = std::nullopt);
    ~MediaLibraryPendingScrapeWorker() override;

    MediaLibraryPendingScrapeWorker(const MediaLibraryPendingScrapeWorker&) = delete;
    MediaLibraryPendingScrapeWorker& operator=(const MediaLibraryPendingScrapeWorker&) = delete;

    [[nodiscard]] std::int64_t library_id() const { return m_library_id; }
    [[nodiscard]] std::int64_t batch_size() const { return m_batch; }

public Q_SLOTS:
    void cancel();

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& details);

protected:
    void run() override;

private:
    storage::media::MediaDb m_media;
    std::int64_t m_library_id;
    std::int64_t m_batch;
    std::optional<std::pair<std::string, std::string>> m_endpoints;
    StopSource m_stop;
};

} // namespace qv::pages::media_library
