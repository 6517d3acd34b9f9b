#include "pages/settings/bot_fleet/workers/bot_channel_workers.h"

#include <stdexcept>

#include "base/worker_pool.h"
#include "identities/bot_promotion.h"
#include "identities/channel_cache_db.h"
#include "identities/primary_bot_assignment.h"
#include "identities/profile_cache.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;
namespace id = identities;

void say(const id::RunCallbacks& callbacks, const std::string& text)
{
    if (callbacks.status)
        callbacks.status(text);
}

const id::BotChannelServices& need(const std::shared_ptr<const id::BotChannelServices>& services)
{
    if (!services)
        throw std::runtime_error("servizi bot non disponibili");
    return *services;
}

json run_json(std::vector<json> rows, json metadata, json summary)
{
    json list = json::array();
    for (auto& row : rows)
        list.push_back(std::move(row));
    return json{
        {"rows", std::move(list)}, {"metadata", std::move(metadata)}, {"summary", std::move(summary)}};
}

// Each job holds its inputs in its own frame: it may outlive the worker that waited for it.

Awaitable<json> channels_job(std::shared_ptr<WorkerPool> pool,
                             id::ChannelCacheDb* cache,
                             std::shared_ptr<mtproto::Client> client,
                             bool refresh_live)
{
    std::vector<id::ChannelEntry> entries;
    if (refresh_live) {
        entries = co_await id::fetch_admin_channels(*client, true);
        co_await id::update_cached_channels(*pool, *client, cache, entries);
    } else {
        entries = co_await id::get_cached_channels(*pool, *client, cache);
        if (entries.empty()) {
            entries = co_await id::fetch_admin_channels(*client, true);
            if (!entries.empty())
                co_await id::update_cached_channels(*pool, *client, cache, entries);
        }
    }
    json channels = json::array();
    for (const auto& entry : entries)
        channels.push_back(json{{"title", entry.title}, {"channel_id", std::to_string(entry.channel_id)}});
    co_return json{{"channels", std::move(channels)}};
}

Awaitable<json> detect_job(std::shared_ptr<const id::BotChannelServices> services,
                           std::vector<std::string> tokens,
                           std::vector<id::ChannelRecord> channels,
                           std::shared_ptr<mtproto::Client> client,
                           id::DetectionOptions options)
{
    say(options.callbacks, "Preparo rilevazione bot/canali...");
    const auto& s = need(services);
    id::DetectionResult result = co_await id::detect_registered_bots_in_channels(
        s, tokens, channels, client.get(), std::move(options));
    co_return run_json(std::move(result.rows), std::move(result.metadata), std::move(result.summary));
}

Awaitable<json> matrix_job(std::shared_ptr<const id::BotChannelServices> services,
                           std::vector<std::string> tokens,
                           std::vector<id::ChannelRecord> channels,
                           std::shared_ptr<mtproto::Client> client,
                           id::MatrixOptions options)
{
    say(options.callbacks, "Preparo operazione bot/canali...");
    const auto& s = need(services);
    id::MatrixResult result =
        co_await id::run_bot_channel_matrix(s, tokens, channels, client.get(), std::move(options));
    co_return run_json(std::move(result.rows), std::move(result.metadata), json::object());
}

Awaitable<json> primary_job(std::shared_ptr<const id::BotChannelServices> services,
                            std::string token,
                            std::vector<id::ChannelRecord> channels,
                            std::shared_ptr<mtproto::Client> client,
                            id::RunCallbacks callbacks)
{
    const auto& s = need(services);
    json result = co_await id::assign_primary_bot(s, token, channels, client.get(), callbacks);
    co_return result;
}

Awaitable<json> promote_job(std::shared_ptr<const id::BotChannelServices> services,
                            std::vector<std::string> tokens,
                            std::vector<id::ChannelRecord> channels,
                            std::shared_ptr<mtproto::Client> client,
                            id::PromotionOptions options)
{
    say(options.callbacks, "Preparo nomina bot amministratori...");
    const auto& s = need(services);
    id::PromotionResult result =
        co_await id::promote_bots_to_channel_admins(s, tokens, channels, client.get(), std::move(options));
    co_return run_json(std::move(result.rows), std::move(result.metadata), std::move(result.summary));
}

std::string precheck(bool no_bots, const char* bots, bool no_channels, const char* channels)
{
    if (no_bots)
        return bots;
    if (no_channels)
        return channels;
    return {};
}

} // namespace

BotChannelsWorker::BotChannelsWorker(QObject* parent,
                                     std::shared_ptr<mtproto::Client> client,
                                     std::shared_ptr<Loop> loop,
                                     std::shared_ptr<WorkerPool> pool,
                                     std::function<identities::ChannelCacheDb*()> cache,
                                     bool refresh_live,
                                     std::chrono::milliseconds bound)
    : BotLoopWorker(parent,
                    client,
                    std::move(loop),
                    bound,
                    [pool, cache, client, refresh_live](const identities::RunCallbacks&) {
                        // Opening the cache reads a file: done here, on the worker's thread, never on the
                        // loop.
                        id::ChannelCacheDb* db = cache ? cache() : id::process_channel_cache();
                        return channels_job(pool, db, client, refresh_live);
                    },
                    {})
{
    setObjectName(QStringLiteral("bot-channels"));
}

BotChannelDetectWorker::BotChannelDetectWorker(QObject* parent,
                                               std::shared_ptr<mtproto::Client> client,
                                               std::shared_ptr<Loop> loop,
                                               std::shared_ptr<const identities::BotChannelServices> services,
                                               std::vector<std::string> tokens,
                                               std::vector<identities::ChannelRecord> channels,
                                               int concurrency,
                                               int request_delay_ms,
                                               std::chrono::milliseconds bound)
    : BotLoopWorker(
          parent,
          client,
          std::move(loop),
          bound,
          [services, tokens, channels, client, concurrency, request_delay_ms](
              const identities::RunCallbacks& callbacks) {
              id::DetectionOptions options;
              options.concurrency = std::max(1, concurrency);
              options.request_delay_ms = std::max(0, request_delay_ms);
              options.callbacks = callbacks;
              return detect_job(services, tokens, channels, client, std::move(options));
          },
          tokens)
{
    setObjectName(QStringLiteral("bot-detect"));
    set_precheck(
        precheck(tokens.empty(), "Aggiungi almeno un bot.", channels.empty(), "Nessun canale da rilevare."));
}

BotChannelMatrixWorker::BotChannelMatrixWorker(QObject* parent,
                                               std::shared_ptr<mtproto::Client> client,
                                               std::shared_ptr<Loop> loop,
                                               std::shared_ptr<const identities::BotChannelServices> services,
                                               std::vector<std::string> tokens,
                                               std::vector<identities::ChannelRecord> channels,
                                               std::string action,
                                               int concurrency,
                                               int request_delay_ms,
                                               std::chrono::milliseconds bound)
    : BotLoopWorker(
          parent,
          client,
          std::move(loop),
          bound,
          [services, tokens, channels, client, action, concurrency, request_delay_ms](
              const identities::RunCallbacks& callbacks) {
              id::MatrixOptions options;
              options.action = action;
              options.concurrency = std::max(1, concurrency);
              options.request_delay_ms = std::max(0, request_delay_ms);
              options.callbacks = callbacks;
              return matrix_job(services, tokens, channels, client, std::move(options));
          },
          tokens)
{
    setObjectName(QStringLiteral("bot-matrix"));
    set_precheck(precheck(
        tokens.empty(), "Seleziona almeno un bot.", channels.empty(), "Seleziona almeno un canale."));
}

BotSetPrimaryWorker::BotSetPrimaryWorker(QObject* parent,
                                         std::shared_ptr<mtproto::Client> client,
                                         std::shared_ptr<Loop> loop,
                                         std::shared_ptr<const identities::BotChannelServices> services,
                                         std::string token,
                                         std::vector<identities::ChannelRecord> channels,
                                         std::chrono::milliseconds bound)
    : BotLoopWorker(parent,
                    client,
                    std::move(loop),
                    bound,
                    [services, token, channels, client](const identities::RunCallbacks& callbacks) {
                        return primary_job(services, token, channels, client, callbacks);
                    },
                    {token})
{
    setObjectName(QStringLiteral("bot-set-primary"));
    set_precheck(
        precheck(token.empty(), "Bot non selezionato.", channels.empty(), "Nessun canale selezionato."));
}

BotPromoteAdminsWorker::BotPromoteAdminsWorker(QObject* parent,
                                               std::shared_ptr<mtproto::Client> client,
                                               std::shared_ptr<Loop> loop,
                                               std::shared_ptr<const identities::BotChannelServices> services,
                                               std::vector<std::string> tokens,
                                               std::vector<identities::ChannelRecord> channels,
                                               int request_delay_ms,
                                               std::chrono::milliseconds bound)
    : BotPromoteAdminsWorker(parent,
                             std::move(client),
                             std::move(loop),
                             std::move(services),
                             std::move(tokens),
                             std::move(channels),
                             request_delay_ms,
                             bound,
                             std::make_shared<std::atomic<bool>>(false))
{}

BotPromoteAdminsWorker::BotPromoteAdminsWorker(QObject* parent,
                                               std::shared_ptr<mtproto::Client> client,
                                               std::shared_ptr<Loop> loop,
                                               std::shared_ptr<const identities::BotChannelServices> services,
                                               std::vector<std::string> tokens,
                                               std::vector<identities::ChannelRecord> channels,
                                               int request_delay_ms,
                                               std::chrono::milliseconds bound,
                                               std::shared_ptr<std::atomic<bool>> cancel)
    : BotLoopWorker(
          parent,
          client,
          std::move(loop),
          bound,
          [services, tokens, channels, client, request_delay_ms, cancel](
              const identities::RunCallbacks& callbacks) {
              id::PromotionOptions options;
              options.request_delay_ms = std::max(0, request_delay_ms);
              options.callbacks = callbacks;
              options.cancel = [cancel] {
                  return cancel->load();
              };
              return promote_job(services, tokens, channels, client, std::move(options));
          },
          tokens)
    , m_cancel(std::move(cancel))
{
    setObjectName(QStringLiteral("bot-promote-admins"));
    set_precheck(precheck(
        tokens.empty(), "Seleziona almeno un bot.", channels.empty(), "Seleziona almeno un canale."));
}

void BotPromoteAdminsWorker::request_cancel()
{
    m_cancel->store(true);
    Q_EMIT message(QStringLiteral("Annullamento richiesto: termino la coppia corrente e poi mi fermo."));
}

BotChannelDecorationsWorker::BotChannelDecorationsWorker(
    QObject* parent,
    std::function<Result<nlohmann::json>(const std::vector<std::string>&)> read,
    std::vector<std::string> channel_ids)
    : QThread(parent)
    , m_read(std::move(read))
    , m_channel_ids(std::move(channel_ids))
{
    qRegisterMetaType<nlohmann::json>();
    setObjectName(QStringLiteral("bot-channel-decorations"));
}

void BotChannelDecorationsWorker::run()
{
    json maps = json::object();
    QString error;
    try {
        auto read =
            m_read ? m_read(m_channel_ids) : Result<json>(Error(ErrorCode::unavailable, "nessun registro"));
        if (read.ok())
            maps = std::move(*read);
        else
            error = QString::fromUtf8(error_code_name(read.error().code)) + QStringLiteral(": ") +
                    QString::fromStdString(read.error().message);
    } catch (const std::exception& e) {
        error = QStringLiteral("Error: ") + QString::fromUtf8(e.what());
    }
    Q_EMIT done(error.isEmpty() ? maps : json::object(), error);
}

} // namespace qv::pages::settings::bot_fleet
