#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>
#include <QThread>

#include "media/inspector/identification.h"
#include "media/scrapers/tmdb_scraper.h"
#include "storage/media/media_db.h"

namespace qv::media::writeback {
class CoverSync;
}

// The threads of the guided identification: the search of one item, the association of one item with its
// steps as progress, and the two background jobs that follow an association. Each works on copies of what
// it is given and reports only through its signals (queued to the GUI thread). Thread: run() on its own.
namespace qv::pages::inspector {

/// The cover upload steps for a library (a CoverSync over the user's account, with what it runs on); called
/// on the upload's thread.
using CoverSyncFactory = std::function<std::shared_ptr<media::writeback::CoverSync>(std::int64_t library_id)>;
/// Asked on the GUI thread when an association starts its upload: the factory of the account connected now,
/// or null without one.
using CoverSyncSource = std::function<CoverSyncFactory()>;

/// The search of one item with its fallbacks.
class TmdbSearchWorker final : public QThread
{
    Q_OBJECT

public:
    TmdbSearchWorker(int generation,
                     media::inspector::Settings settings,
                     std::string title,
                     std::string year,
                     std::string item_type,
                     std::optional<media::scrapers::TmdbEndpoints> endpoints,
                     QObject* parent = nullptr);

Q_SIGNALS:
    /// The winning query and year (empty: none), the results as a JSON list, the reason when TMDB could
    /// not be asked.
    void searched(int generation,
                  const QString& query,
                  const QString& year,
                  const QString& results,
                  const QString& failure);

protected:
    void run() override;

private:
    const int m_generation;
    const media::inspector::Settings m_settings;
    const std::string m_title;
    const std::string m_year;
    const std::string m_type;
    const std::optional<media::scrapers::TmdbEndpoints> m_endpoints;
};

/// "Associa" of one item: details, writes, images, tasks.
class TmdbAssociationWorker final : public QThread
{
    Q_OBJECT

public:
    TmdbAssociationWorker(storage::media::MediaDb media,
                          media::inspector::AssociationRequest request,
                          std::optional<media::scrapers::TmdbEndpoints> endpoints,
                          QObject* parent = nullptr);

Q_SIGNALS:
    void progress(int percent, const QString& status);
    /// `failure` is a media::inspector::AssociationFailure; `details` the TMDB record as JSON.
    void associated(int failure, const QString& message, const QString& details);

protected:
    void run() override;

private:
    const storage::media::MediaDb m_media;
    const media::inspector::AssociationRequest m_request;
    const std::optional<media::scrapers::TmdbEndpoints> m_endpoints;
};

/// The seasons and episodes of an identified series.
class SeriesMetadataApplyWorker final : public QThread
{
    Q_OBJECT

public:
    SeriesMetadataApplyWorker(storage::media::MediaDb media,
                              nlohmann::json row_data,
                              nlohmann::json details,
                              media::inspector::Settings settings,
                              std::optional<media::scrapers::TmdbEndpoints> endpoints = std::nullopt,
                              QObject* parent = nullptr);

Q_SIGNALS:
    void finished_result(bool ok, const QString& message);

protected:
    void run() override;

private:
    const storage::media::MediaDb m_media;
    const nlohmann::json m_row;
    const nlohmann::json m_details;
    const media::inspector::Settings m_settings;
    const std::optional<media::scrapers::TmdbEndpoints> m_endpoints;
};

/// The upload of the associated item's new images.
class ImmediateImageSyncWorker final : public QThread
{
    Q_OBJECT

public:
    ImmediateImageSyncWorker(storage::media::MediaDb media,
                             std::int64_t library_id,
                             std::vector<std::int64_t> item_ids,
                             CoverSyncFactory make_cover_sync,
                             QObject* parent = nullptr);

Q_SIGNALS:
    void finished_result(bool ok, const QString& message);

protected:
    void run() override;

private:
    const storage::media::MediaDb m_media;
    const std::int64_t m_library_id;
    const std::vector<std::int64_t> m_item_ids;
    const CoverSyncFactory m_make_cover_sync;
};

} // namespace qv::pages::inspector
