#pragma once

#include <cstdint>

#include <QString>
#include <QThread>
#include <QVariantMap>

#include "storage/media/media_db.h"

namespace qv::pages::media_library {

/// The removal of one library from the media database (remove_library, one transaction) on its own
/// thread: progress 5 and 100, and exactly one finished_result per run. A library already gone is a
/// success. It neither pauses nor stops. Destroying the object waits for the run.
class MediaLibraryDeleteWorker final : public QThread
{
    Q_OBJECT

public:
    MediaLibraryDeleteWorker(storage::media::MediaDb media,
                             std::int64_t library_id,
                             const QString& library_name = {},
                             QObject* parent = nullptr);
    ~MediaLibraryDeleteWorker() override;

    MediaLibraryDeleteWorker(const MediaLibraryDeleteWorker&) = delete;
    MediaLibraryDeleteWorker& operator=(const MediaLibraryDeleteWorker&) = delete;

    [[nodiscard]] std::int64_t library_id() const { return m_library_id; }

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& stats);

protected:
    void run() override;

private:
    storage::media::MediaDb m_media;
    std::int64_t m_library_id;
    QString m_name;
};

} // namespace qv::pages::media_library
