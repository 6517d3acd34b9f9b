// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "pages/media_library/workers/media_connection_workers.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/loop.h"
#include "base/text/unicode.h"
#include "media/scrapers/music_cache.h"
#include "media/scrapers/tidal_music_scraper.h"
#include "media/scrapers/tmdb_scraper.h"
#include "pages/shared/json_variant.h"
#include "storage/media/media_requests.h"
#include "streaming/streamer/stream_bot_pool.h"

namespace qv::pages::media_library {

namespace {

namespace sc = media::scrapers;
using nlohmann::json;

auto logger()
{
    return log::get("media_library_tab");
}

// The text is turned into UTF-8 first and trimmed after, and the result is a string of its own, so
// nothing points into the temporary that toStdString returns.
std::string trimmed(const QString& text)
{
    return std::string(text::trim_unicode(text.toStdString()));
}

// Reads one field of a JSON object as display text. A missing key, a null and an empty string all
// give the fallback. Strings are taken as they are, because dump() would put quotes around them;
// other types go through dump(), so the number 603 becomes "603" and false becomes "false".
std::string text_or(const json& row, const char* key, const std::string& fallback)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return fallback;
    std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    return value.empty() ? fallback : value;
}

// Fixes the key names by which the rest of the code knows a probe row.
// StreamBotCacheRefreshWorker::run looks up bot_label, bot_sig, channel_title, channel_id, ok and
// status by these strings, and a key renamed on one side only would not fail to build: the
// progress text would just show its fallback words.
json row_json(const streaming::RefreshRow& row)
{
    return {{"channel_id", row.channel_id},
            {"channel_title", row.channel_title},
            {"library_ref", row.library_ref},
            {"bot_sig", row.bot_sig},
            {"bot_key", row.bot_key},
            {"token_id", row.token_id},
            {"bot_label", row.bot_label},
            {"ok", row.ok},
            {"status", row.status}};
}

} // namespace

// ---- TIDAL

TidalConnectionTestWorker::TidalConnectionTestWorker(QString client_id,
                                                     QString client_secret,
                                                     QString country_code,
                                                     storage::media::MediaDb media,
                                                     QObject* parent)
    : QThread(parent)
    , m_client_id(std::move(client_id))
    , m_client_secret(std::move(client_secret))
    , m_country(std::move(country_code))
    , m_media(std::move(media))
{}

// The wait has to happen in this destructor: run() reads the credential members, which are
// destroyed as soon as the body ends, and a QThread destroyed while still running aborts the
// program. There is no cancel flag here, so the destroying thread blocks until the connection
// attempt is over.
TidalConnectionTestWorker::~TidalConnectionTestWorker()
{
    wait();
}

// Works from trimmed copies of the fields, so spaces pasted around a credential do no harm. Each
// way out emits finished_result once: missing credentials, a successful test, or an exception from
// the scraper whose text becomes the message.
void TidalConnectionTestWorker::run()
{
    try {
        sc::TidalSettings settings;
        settings.client_id = trimmed(m_client_id);
        settings.client_secret = trimmed(m_client_secret);
        settings.country_code = trimmed(m_country);
        if (settings.country_code.empty())
            settings.country_code = "IT";
        sc::TidalMusicScraper scraper(sc::ScraperContext{}, settings, sc::media_db_music_cache(m_media));
        // The check comes after trimming, so a field with only blanks counts as empty, and it
        // returns before test_connection is called.
        if (settings.client_id.empty() || settings.client_secret.empty()) {
            const QString message = QStringLiteral("Inserisci TIDAL Client ID e Client Secret.");
            logger()->error("Test connessione TIDAL fallito: {}", message.toStdString());
            Q_EMIT finished_result(false, message);
            return;
        }
        const auto connection = scraper.test_connection();
        // The country in the answer wins over the requested one. With "IT" requested and an empty
        // country in the answer, the message ends in "Country IT."
        const std::string country = connection.country.empty() ? settings.country_code : connection.country;
        Q_EMIT finished_result(
            true, QString::fromStdString("Connessione TIDAL riuscita. Country " + country + "."));
    } catch (const std::exception& e) {
        logger()->error("Test connessione TIDAL fallito: {}", e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()));
    }
}

// ---- TMDB

TmdbConnectionTestWorker::TmdbConnectionTestWorker(
    sc::ScraperContext context, std::optional<std::pair<std::string, std::string>> endpoints, QObject* parent)
    : QThread(parent)
    , m_context(std::move(context))
    , m_endpoints(std::move(endpoints))
{}

// Blocks until run() has returned, since run() uses m_context and m_endpoints, which go away right
// after this body.
TmdbConnectionTestWorker::~TmdbConnectionTestWorker()
{
    wait();
}

// Turns the outcome of one search into a message and an outcome word. The cases found, none,
// refused and unreachable emit and return inside the switch; only failed breaks out to the common
// tail, which also logs. A new case must do one or the other, or it would be reported as failed.
void TmdbConnectionTestWorker::run()
{
    try {
        // The two strings of m_endpoints replace the scraper's own endpoints when they are given;
        // without them the constructor that takes only the context is used.
        auto scraper = m_endpoints
                           ? std::make_unique<sc::TmdbScraper>(
                                 m_context, sc::TmdbEndpoints{m_endpoints->first, m_endpoints->second})
                           : std::make_unique<sc::TmdbScraper>(m_context);
        const auto answer = scraper->search("Matrix", 1999, "movie", 1);
        switch (answer.outcome) {
        case sc::ScrapeOutcome::found:
            // "found" counts only with a non-empty array, because front() on an empty one is
            // undefined. Anything else falls through and is reported as "none".
            if (answer.record.is_array() && !answer.record.empty()) {
                const json& first = answer.record.front();
                // A record without a title or id still gives a success text, "TMDB OK: risultato
                // (-)".
                Q_EMIT finished_result(
                    true,
                    QString::fromStdString(fmt::format("TMDB OK: {} ({})",
                                                       text_or(first, "title", "risultato"),
                                                       text_or(first, "provider_id", "-"))),
                    QStringLiteral("found"));
                return;
            }
            [[fallthrough]];
        case sc::ScrapeOutcome::none:
            Q_EMIT finished_result(
                false,
                QStringLiteral("Connessione riuscita ma nessun risultato di test trovato."),
                QStringLiteral("none"));
            return;
        case sc::ScrapeOutcome::refused:
            Q_EMIT finished_result(
                false,
                QString::fromStdString(fmt::format("TMDb: chiave API rifiutata ({})", answer.status)),
                QStringLiteral("refused"));
            return;
        case sc::ScrapeOutcome::unreachable:
            Q_EMIT finished_result(false,
                                   QString::fromStdString("TMDb non raggiungibile: " + answer.reason),
                                   QStringLiteral("unreachable"));
            return;
        case sc::ScrapeOutcome::failed:
            break;
        }
        // The finished text is never blank: an answer that failed without a reason gets a general
        // one, and the same text goes to the log and to the page.
        const std::string reason = answer.reason.empty() ? std::string("risposta non valida") : answer.reason;
        logger()->error("Test metadata TMDB fallito: {}", reason);
        Q_EMIT finished_result(false, QString::fromStdString(reason), QStringLiteral("failed"));
    } catch (const std::exception& e) {
        logger()->error("Test metadata TMDB fallito: {}", e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()), QStringLiteral("failed"));
    }
}

// ---- stream bots

std::chrono::seconds stream_probe_bound(std::size_t channels)
{
    // The count is capped at 1000 before the cast and the multiplication, so the product stays at
    // 30000 or less however large the input is.
    const auto per_channel = static_cast<std::int64_t>(std::min<std::size_t>(channels, 1000)) * 30;
    // With 2 channels the product 60 is raised to 90, with 10 it stays at 300, and with 61 the
    // 1830 is cut to 1800. Zero channels also give 90.
    return std::chrono::seconds(std::max<std::int64_t>(90, std::min<std::int64_t>(1800, per_channel)));
}

// Builds the function that StreamBotCacheRefreshWorker calls on its own thread. It bridges two
// worlds: the probing is a coroutine on the loop, while the caller wants a plain blocking call
// that returns JSON. The empty function returned for a missing part is what the worker's run()
// tests for before it starts.
StreamBotRefresh stream_bot_refresh(std::shared_ptr<streaming::BotPoolPort> pool, std::shared_ptr<Loop> loop)
{
    auto stream_pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(std::move(pool));
    if (!stream_pool || !loop)
        return {};
    // The closure owns both shared pointers, so the pool and the loop live at least as long as any
    // copy of the returned function.
    return [stream_pool, loop](const std::vector<storage::media::StreamingChannel>& channels,
                               StreamBotProbeProgress progress,
                               std::chrono::milliseconds bound) -> Result<json> {
        // The channels are copied into the refresh's own type and moved into the coroutine, so the
        // probing does not depend on the caller's vector once the wait is over.
        std::vector<streaming::RefreshChannel> refs;
        refs.reserve(channels.size());
        for (const auto& channel : channels)
            refs.push_back({channel.channel_id, channel.title, channel.library_ref});
        streaming::RefreshProgress each;
        // The wrapper is made only for a set callback, since calling an empty std::function
        // throws. Without one, an empty `each` is handed on.
        if (progress)
            each = [progress](std::size_t done, std::size_t total, const streaming::RefreshRow& row) {
                progress(done, total, row_json(row));
            };
        // The coroutine holds the pool: a probe that outlives the wait still has it.
        auto probe =
            [](std::shared_ptr<streaming::StreamBotPool> p,
               std::vector<streaming::RefreshChannel> c,
               streaming::RefreshProgress report) -> boost::asio::awaitable<streaming::RefreshSummary> {
            auto task = p->refresh_channel_cache(std::move(c), std::move(report));
            co_return co_await std::move(task);
        };
        // Pool, channels and callback are passed as parameters because a coroutine keeps its
        // parameters in its frame. Captures would belong to the lambda object instead, and the
        // frame would only refer to them.
        auto task = probe(stream_pool, std::move(refs), std::move(each));
        auto summary = loop->submit(std::move(task), bound);
        // Errors of the wait, the timeout among them, are passed on unchanged, since run() tells a
        // timeout from other failures by its code.
        if (!summary.ok())
            return summary.error();
        json rows = json::array();
        for (const auto& row : summary->rows)
            rows.push_back(row_json(row));
        return json{{"ok", summary->ok},
                    {"message", summary->message},
                    {"channels", summary->channels},
                    {"bots", summary->bots},
                    {"ok_count", summary->ok_count},
                    {"rows", std::move(rows)}};
    };
}

StreamBotCacheRefreshWorker::StreamBotCacheRefreshWorker(StreamBotRefresh refresh,
                                                         StreamingChannelReader channels,
                                                         QObject* parent)
    : QThread(parent)
    , m_refresh(std::move(refresh))
    , m_channels(std::move(channels))
{}

// Cancelling first silences further progress, but it does not shorten the refresh call, so the
// wait can last until that call returns.
StreamBotCacheRefreshWorker::~StreamBotCacheRefreshWorker()
{
    cancel();
    wait();
}

void StreamBotCacheRefreshWorker::cancel()
{
    m_cancel.store(true);
}

// Reads the channel list, runs the refresh under a bound that grows with the list, then sorts the
// ending in a fixed order: cancelled, timed out, failed, done. Errors of the reader and of the
// refresh are thrown, so that one handler logs and reports them.
void StreamBotCacheRefreshWorker::run()
{
    try {
        if (!m_refresh || !m_channels) {
            Q_EMIT finished_result(
                false, QStringLiteral("StreamBotPool non pronto: avvia/autentica il server Telegram."), {});
            return;
        }
        auto channels = m_channels();
        if (!channels.ok())
            throw std::runtime_error(channels.error().message);
        // No channels is reported as a failure with its own text, before any progress is shown or
        // the pool is asked.
        if (channels->empty()) {
            Q_EMIT finished_result(
                false, QStringLiteral("Nessun canale stream trovato nel DB media/File Manager."), {});
            return;
        }
        Q_EMIT progress(0,
                        QStringLiteral("Preparo cache bot streaming per %1 canali...").arg(channels->size()));
        auto report = [this](std::size_t done, std::size_t total, const json& row) {
            if (m_cancel.load())
                return;
            // Whole percent, rounded down: 3 of 8 pairs give 37. A total of zero is divided as
            // one, and the clamp holds the value at 100 if done should exceed total.
            const auto percent = static_cast<int>(
                std::clamp<std::size_t>(done * 100 / std::max<std::size_t>(1, total), 0, 100));
            // The nested calls make a chain: the label, else the signature, else the plain word
            // "bot". The channel name below works the same way with title, id and "canale".
            const std::string bot = text_or(row, "bot_label", text_or(row, "bot_sig", "bot"));
            const std::string channel = text_or(row, "channel_title", text_or(row, "channel_id", "canale"));
            const bool ok = row.value("ok", false);
            // When the row has no status text, its ok flag chooses the word shown.
            const std::string status = text_or(row, "status", ok ? "ok" : "non leggibile");
            Q_EMIT progress(
                percent, QString::fromStdString("Bot streaming: " + bot + " -> " + channel + ": " + status));
        };
        const auto bound = stream_probe_bound(channels->size());
        auto result =
            m_refresh(*channels, report, std::chrono::duration_cast<std::chrono::milliseconds>(bound));
        // Cancellation is looked at before the result, so a cancelled run reports the interruption
        // even if the refresh succeeded or timed out meanwhile. Rows that did arrive are still
        // passed on in the details.
        if (m_cancel.load()) {
            Q_EMIT finished_result(false,
                                   QStringLiteral("Aggiornamento bot streaming interrotto."),
                                   result.ok() ? variant_map(*result) : QVariantMap());
            return;
        }
        // A timeout has its own text and returns without the error log that other failures get
        // through the handler below.
        if (!result.ok() && result.error().code == ErrorCode::timeout) {
            Q_EMIT finished_result(false, QStringLiteral("Timeout aggiornamento cache bot streaming."), {});
            return;
        }
        if (!result.ok())
            throw std::runtime_error(result.error().message);
        const QVariantMap details = variant_map(*result);
        const QString message =
            QString::fromStdString(text_or(*result, "message", "Cache bot streaming aggiornata."));
        Q_EMIT progress(100, message);
        // The summary's own flag decides success, so a refresh that ran to its end can still
        // finish as not ok.
        Q_EMIT finished_result(result->value("ok", true), message, details);
    } catch (const std::exception& e) {
        logger()->error("Aggiornamento cache bot streaming fallito: {}", e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()), {});
    }
}

} // namespace qv::pages::media_library
