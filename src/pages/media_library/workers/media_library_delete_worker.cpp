/*
 * Removes one library on its own thread and reports the result with the time taken. run() gathers
 * an error result or an exception into one failure text, so both leave through the same branch. On
 * success it adds the elapsed time to the removal's statistics, builds a message from them and
 * emits the final progress before finished_result.
 */
#include "pages/media_library/workers/media_library_delete_worker.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "pages/shared/json_variant.h"
#include "storage/media/libraries.h"

namespace qv::pages::media_library {

namespace {

auto logger()
{
    return log::get("media_library_tab");
}

// A missing key or a value that is not an integer counts as 0, so the message can be built from
// statistics that lack some counters; 3.0 or "3" would also give 0.
std::int64_t count_of(const nlohmann::ordered_json& stats, const char* key)
{
    const auto it = stats.find(key);
    return it != stats.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

} // namespace

// An empty name is replaced by the id, so library 7 appears as "7" in the progress text and the
// log.
MediaLibraryDeleteWorker::MediaLibraryDeleteWorker(storage::media::MediaDb media,
                                                   std::int64_t library_id,
                                                   const QString& library_name,
                                                   QObject* parent)
    : QThread(parent)
    , m_media(std::move(media))
    , m_library_id(library_id)
    , m_name(library_name.isEmpty() ? QString::number(library_id) : library_name)
{}

MediaLibraryDeleteWorker::~MediaLibraryDeleteWorker()
{
    // run() uses the members until it returns, and a QThread must not be destroyed while running.
    // There is no way to stop the removal, so this lasts as long as it does.
    wait();
}

void MediaLibraryDeleteWorker::run()
{
    // A steady clock keeps the duration right even if the system time is changed meanwhile.
    const auto started = std::chrono::steady_clock::now();
    Q_EMIT progress(5, QStringLiteral("Rimozione libreria %1: preparo cancellazione mirata...").arg(m_name));
    std::string failure;
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
    try {
        auto removed = storage::media::remove_library(m_media, m_library_id);
        if (removed.ok())
            stats = std::move(removed).value();
        else
            failure = removed.error().message;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The object check protects the write of `elapsed_ms` further down, which would throw on an
    // array or a plain value, outside the try.
    if (!failure.empty() || !stats.is_object()) {
        // A message of nothing but white space is trimmed to empty and replaced by a general text,
        // so the receiver gets something to show.
        std::string text(text::trim_unicode(failure));
        if (text.empty())
            text = "errore sconosciuto";
        logger()->error("Rimozione libreria {} fallita: {}", m_name.toStdString(), text);
        Q_EMIT finished_result(
            false,
            QString::fromStdString(text),
            QVariantMap{{QStringLiteral("library_id"), QVariant::fromValue<qlonglong>(m_library_id)}});
        return;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    stats["elapsed_ms"] = elapsed;
    std::string message;
    // A library that was not found still ends with ok = true, only with another message: the
    // wanted state is already reached. Otherwise the time is shown in seconds with one decimal,
    // 1534 ms as "1.5s".
    if (count_of(stats, "not_found") != 0)
        message = fmt::format("Libreria {} non trovata o gia' rimossa.", m_library_id);
    else
        message = fmt::format("Libreria rimossa in {:.1f}s. Elementi media {}, album {}, brani {}.",
                              static_cast<double>(elapsed) / 1000.0,
                              count_of(stats, "media_items"),
                              count_of(stats, "music_albums"),
                              count_of(stats, "music_tracks"));
    // Only success reaches 100; a failed run leaves the progress at 5, and finished_result alone
    // tells that it has ended.
    Q_EMIT progress(100, QString::fromStdString(message));
    Q_EMIT finished_result(true, QString::fromStdString(message), variant_map(nlohmann::json(stats)));
}

} // namespace qv::pages::media_library
