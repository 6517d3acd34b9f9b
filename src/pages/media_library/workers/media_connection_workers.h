#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QThread>
#include <QVariantMap>

#include "base/result.h"
#include "media/scrapers/scraper_context.h"
#include "storage/media/media_db.h"

namespace qv {
class Loop;
}

namespace qv::streaming {
class BotPoolPort;
}

namespace qv::storage::media {
struct StreamingChannel;
}

namespace qv::pages::media_library {

/// "Test connessione TIDAL": a new access token asked of TIDAL with the given credentials (the token
/// address QUIVERLY_TIDAL_AUTH_URL, as the scans use), exactly one finished_result. Destroying the object
/// waits for it.
class TidalConnectionTestWorker final : public QThread
{
    Q_OBJECT

public:
    TidalConnectionTestWorker(QString client_id,
                              QString client_secret,
                              QString country_code,
                              storage::media::MediaDb media,
                              QObject* parent = nullptr);
    ~TidalConnectionTestWorker() override;

    TidalConnectionTestWorker(const TidalConnectionTestWorker&) = delete;
    TidalConnectionTestWorker& operator=(const TidalConnectionTestWorker&) = delete;

Q_SIGNALS:
    void finished_result(bool ok, const QString& message);

protected:
    void run() override;

private:
    QString m_client_id;
    QString m_client_secret;
    QString m_country;
    storage::media::MediaDb m_media;
};

/// "Test TMDB": one search for Matrix (1999) off the GUI thread. ok with "TMDB OK: <title> (<id>)"; a
/// refused key, an unreachable TMDB and an empty answer each fail with their own text, which the page shows.
class TmdbConnectionTestWorker final : public QThread
{
    Q_OBJECT

public:
    TmdbConnectionTestWorker(media::scrapers::ScraperContext context,
                             std::optional<std::pair<std::string, std::string>> endpoints,
                             QObject* parent = nullptr);
    ~TmdbConnectionTestWorker() override;

    TmdbConnectionTestWorker(const TmdbConnectionTestWorker&) = delete;
    TmdbConnectionTestWorker& operator=(const TmdbConnectionTestWorker&) = delete;

Q_SIGNALS:
    /// `outcome`: "found", "none" (TMDB answered without a result), "refused", "unreachable" or "failed".
    void finished_result(bool ok, const QString& message, const QString& outcome);

protected:
    void run() override;

private:
    media::scrapers::ScraperContext m_context;
    std::optional<std::pair<std::string, std::string>> m_endpoints;
};

/// One (bot, channel) probe as the stream bot pool reports it: `bot_label`, `bot_sig`, `channel_title`,
/// `channel_id`, `ok`, `status`.
using StreamBotProbeProgress =
    std::function<void(std::size_t done, std::size_t total, const nlohmann::json& row)>;

/// The stream bot pool's refresh_channel_cache run on the pool's loop and waited for at most `bound`; its
/// summary (`ok`, `message`, `channels`, `bots`, `ok_count`, `rows`), or the error (a timeout error when
/// the bound passed; the probing then goes on in the loop). `progress` is called on the loop's thread.
using StreamBotRefresh =
    std::function<Result<nlohmann::json>(const std::vector<storage::media::StreamingChannel>& channels,
                                         StreamBotProbeProgress progress,
                                         std::chrono::milliseconds bound)>;

/// The refresh over the streaming server's pool and the loop it lives on; null when either is missing
/// (or the pool is not the stream bot pool).
[[nodiscard]] StreamBotRefresh stream_bot_refresh(std::shared_ptr<streaming::BotPoolPort> pool,
                                                  std::shared_ptr<Loop> loop);

/// The channels that hold playable catalogue files (list_streaming_channel_refs).
using StreamingChannelReader = std::function<Result<std::vector<storage::media::StreamingChannel>>()>;

/// The wait for a probe over `channels` channels: 30 s each, at least 90 s and at most 1800 s.
[[nodiscard]] std::chrono::seconds stream_probe_bound(std::size_t channels);

/// "Bot streaming": which bot reads which channel, probed by the stream bot pool; progress per probed pair
/// and exactly one finished_result. cancel() only sets a flag: what the loop already runs goes on.
class StreamBotCacheRefreshWorker final : public QThread
{
    Q_OBJECT

public:
    StreamBotCacheRefreshWorker(StreamBotRefresh refresh,
                                StreamingChannelReader channels,
                                QObject* parent = nullptr);
    ~StreamBotCacheRefreshWorker() override;

    StreamBotCacheRefreshWorker(const StreamBotCacheRefreshWorker&) = delete;
    StreamBotCacheRefreshWorker& operator=(const StreamBotCacheRefreshWorker&) = delete;

    [[nodiscard]] bool cancel_requested() const { return m_cancel.load(); }

public Q_SLOTS:
    void cancel();

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& details);

protected:
    void run() override;

private:
    StreamBotRefresh m_refresh;
    StreamingChannelReader m_channels;
    std::atomic<bool> m_cancel{false};
};

} // namespace qv::pages::media_library
