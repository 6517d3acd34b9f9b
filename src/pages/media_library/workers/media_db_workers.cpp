/*
 * Runs the backup of the media database to Telegram channels and its restore from there, each on a
 * QThread of its own. Both workers refuse to start without a client and a loop, build a
 * short-lived Account for the calls, fill a request with hooks that lead back into the worker, and
 * hand it to the publishing code or to a replacement from the setup. The hooks carry progress out
 * and stop requests in, through flags the destructors set before they wait. Errors and standard
 * exceptions end as a failed finished_result.
 */
#include "pages/media_library/workers/media_db_workers.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include <QJsonDocument>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"

namespace qv::pages::media_library {

namespace {

namespace pub = media::publishing;

auto logger()
{
    return log::get("media_library_tab");
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

/// Thrown from the publication's step hook once the page has gone: the run ends where it stands.
struct Abandoned
{
};

// Blank entries are dropped here, so the backup's isEmpty() check also catches a list made only of
// spaces. Duplicates and order are kept.
QStringList trimmed_channels(const QStringList& given)
{
    QStringList out;
    for (const QString& channel : given)
        if (const QString t = channel.trimmed(); !t.isEmpty())
            out.push_back(t);
    return out;
}

std::vector<std::string> words(const QStringList& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& item : list)
        out.push_back(item.toStdString());
    return out;
}

/// The account as a job reaches it from this thread, with a runner of its own for the look-ups.
struct Account
{
    // The declaration order matters: the runner is built on the pool, and calls holds a pointer to
    // the runner. Members are destroyed in reverse, so each goes before what it uses. That inner
    // pointer is also why copying is deleted, as a copy would point at the runner of the original.
    qv::WorkerPool pool{1};
    qv::WorkerPoolRunner runner{pool};
    pub::AccountCalls calls;

    explicit Account(const MediaDbJobSetup& setup)
    {
        calls.client = setup.client;
        // Only a raw pointer is kept, so the setup must outlive the Account. In both workers it
        // does: the setup is a member and the Account is local to run().
        calls.loop = setup.loop.get();
        calls.factory = setup.factory;
        calls.runner = &runner;
        calls.index_db = setup.index_db;
    }

    // The pool is stopped before the members go, while the runner and the calls are still there.
    ~Account() { pool.stop(); }

    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
};

// An error with a blank message is shown by the name of its code, so the page never gets an empty
// failure text.
QString failure_text(const Error& error)
{
    const QString text = qs(error.message).trimmed();
    return text.isEmpty() ? QString::fromLatin1(error_code_name(error.code)) : text;
}

} // namespace

MediaDbBackupWorker::MediaDbBackupWorker(MediaDbJobSetup setup,
                                         const QStringList& channels,
                                         bool encrypted,
                                         QObject* parent,
                                         const QStringList& publish_variants)
    : QThread(parent)
    , m_setup(std::move(setup))
    , m_channels(trimmed_channels(channels))
    , m_encrypted(encrypted)
    , m_variants(publish_variants)
{}

// The flag makes the next step hook throw, so the wait ends at the next step and not only when the
// whole backup is over. A transfer between two steps is not cut short by it.
MediaDbBackupWorker::~MediaDbBackupWorker()
{
    m_abandoned = true;
    wait();
}

// Returns a copy taken under the lock, because progress_cb rewrites the text while a backup is
// running.
QString MediaDbBackupWorker::last_status() const
{
    const std::lock_guard lock(m_mutex);
    return m_last_status;
}

// Thins out the upload reports before they become signals. A report is dropped only if it is
// neither 0 nor 100 percent, the same file on the same channel was reported before, the gain is
// under 5 points and less than a second has passed. After 40 percent, 43 is dropped at 0.4 s but
// shown at 1 s, and 45 is shown at once.
void MediaDbBackupWorker::progress_cb(const std::string& channel_id,
                                      std::int64_t sent,
                                      std::int64_t total,
                                      const std::string& file_name)
{
    // An unknown total of zero gives 0 and avoids the division; 5 of 20 bytes give 25, and the
    // clamp keeps odd counts within 0 to 100.
    const int percent =
        total > 0 ? static_cast<int>(std::clamp<std::int64_t>(sent * 100 / total, 0, 100)) : 0;
    // The setup may supply the clock, so the one-second rule can be driven without real waiting;
    // otherwise the steady clock is used, which does not jump when the system time is changed.
    const auto now =
        m_setup.clock != nullptr ? m_setup.clock->steady_now() : std::chrono::steady_clock::now();
    QString text;
    {
        const std::lock_guard lock(m_mutex);
        // Channel and file together make the key, so uploads of several files or to several
        // channels do not hold back each other's reports.
        const auto key = std::make_pair(channel_id, file_name);
        const auto it = m_last.find(key);
        if (percent != 0 && percent != 100 && it != m_last.end() && percent - it->second.percent < 5 &&
            now - it->second.at < std::chrono::seconds(1))
            return;
        m_last[key] = Last{percent, now};
        text = QStringLiteral("Backup DB media: %1 %2% sul canale %3")
                   .arg(qs(file_name))
                   .arg(percent)
                   .arg(qs(channel_id));
        m_last_status = text;
    }
    // The signal is sent after the lock is released, so no directly connected slot runs while the
    // mutex is held.
    Q_EMIT progress(percent, text);
}

void MediaDbBackupWorker::run()
{
    const auto fail = [this](const QString& message) {
        Q_EMIT finished_result(false, message, {});
    };
    if (!m_setup.client || !m_setup.loop) {
        fail(QStringLiteral("Client Telegram non pronto."));
        return;
    }
    if (m_channels.isEmpty()) {
        fail(QStringLiteral("Nessun canale configurato per il backup media."));
        return;
    }
    Q_EMIT progress(0, QStringLiteral("Backup DB media in preparazione..."));
    try {
        // Made inside the try block, so it lives through the whole publishing call and is already
        // gone, with its pool stopped, when a handler below runs.
        Account account(m_setup);
        pub::PublishRequest request;
        request.channels = words(m_channels);
        request.encrypted = m_encrypted;
        request.include_plain_for_android = true;
        request.variants = words(m_variants); // empty: the saved setting
        request.get_me = m_setup.get_me;
        request.progress = [this](const std::string& channel,
                                  std::int64_t sent,
                                  std::int64_t total,
                                  const std::string& name) {
            progress_cb(channel, sent, total, name);
        };
        // Throwing is how the run is left from inside the publishing call. Abandoned does not
        // derive from std::exception, so it needs its own handler at the end of run(), where it is
        // logged as a warning and not as an error.
        request.step = [this](std::string_view, const std::string&) {
            if (m_abandoned)
                throw Abandoned{};
        };
        request.notice = [this](const std::string& line) {
            Q_EMIT progress(0, qs(line));
        };
        auto done = m_setup.publish ? m_setup.publish(m_setup.media, account.calls, request)
                                    : pub::upload_media_db_to_channels(m_setup.media, account.calls, request);
        if (!done.ok()) {
            // A timeout is told apart because the upload may still be going on; the message adds
            // the last progress text, or says that none ever came.
            if (done.error().code == ErrorCode::timeout) {
                QString status = last_status();
                if (status.isEmpty())
                    status = QStringLiteral("nessun progresso ricevuto");
                const QString message =
                    QStringLiteral(
                        "Backup DB media ancora in corso ma il worker ha superato il tempo di attesa. "
                        "Ultimo stato: ") +
                    status;
                logger()->error("{}", message.toStdString());
                fail(message);
                return;
            }
            const QString message = failure_text(done.error());
            logger()->error("Backup media worker fallito: {}", message.toStdString());
            fail(message);
            return;
        }
        // Each result goes through JSON text into a QVariant, so listeners need no JSON type. The
        // first error text met on the way is kept for the failure message.
        QVariantList results;
        QString missing;
        for (const auto& entry : done.value().results) {
            results.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(entry.dump())).toVariant());
            if (missing.isEmpty() && entry.contains("error") && entry["error"].is_string())
                missing = qs(entry["error"].get<std::string>());
        }
        if (done.value().failed) {
            // A document that did not land is no completed backup; the journal completes it next time.
            const QString message =
                QStringLiteral("Backup DB media non completato: ") +
                (missing.isEmpty() ? QStringLiteral("un documento non è stato inviato.") : missing);
            logger()->error("Backup media worker fallito: {}", message.toStdString());
            // The results go out with the failure too, so the listener can still see what happened
            // to each document.
            Q_EMIT finished_result(false, message, {{QStringLiteral("results"), results}});
            return;
        }
        Q_EMIT progress(100, QStringLiteral("Backup DB media completato."));
        Q_EMIT finished_result(
            true, QStringLiteral("Backup DB media completato."), {{QStringLiteral("results"), results}});
    } catch (const Abandoned&) {
        logger()->warn("Backup DB media interrotto: la pagina è stata chiusa.");
        fail(QStringLiteral("Backup DB media interrotto."));
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what()).trimmed();
        logger()->error("Backup media worker fallito: {}", e.what());
        fail(message.isEmpty() ? QStringLiteral("std::exception") : message);
    }
}

MediaDbRestoreWorker::MediaDbRestoreWorker(MediaDbJobSetup setup,
                                           const QStringList& channels,
                                           QObject* parent)
    : QThread(parent)
    , m_setup(std::move(setup))
    , m_channels(trimmed_channels(channels))
{}

// The flag is read by the cancelled hook and by the question about a smaller backup, so the wait
// lasts until the restore next asks one of them or ends.
MediaDbRestoreWorker::~MediaDbRestoreWorker()
{
    m_cancel = true;
    wait();
}

// Unlike the backup, an empty channel list is not refused here but handed to the restore call as
// it is.
void MediaDbRestoreWorker::run()
{
    if (!m_setup.client || !m_setup.loop) {
        Q_EMIT finished_result(false, QStringLiteral("Client Telegram non pronto."), {});
        return;
    }
    Q_EMIT progress(0, QStringLiteral("Ripristino DB media: cerco l'ultimo backup cifrato..."));
    try {
        Account account(m_setup);
        pub::RestoreRequest request;
        request.channels = words(m_channels);
        request.cancelled = [this] {
            return m_cancel.load();
        };
        request.confirm_fewer = [this](const pub::CatalogueCounts& live, const pub::CatalogueCounts& backup) {
            // The answer is cleared before each question, so a question that nobody answers counts
            // as a no.
            m_accept_fewer = false;
            if (m_cancel)
                return false;
            Q_EMIT fewer_found(live.libraries, live.items, backup.libraries, backup.items);
            // The answer is read as soon as the emit returns. The listener must therefore have set
            // it by then, which takes a direct or a blocking queued connection; with a plain
            // queued one this would still read false. A cancel during the question overrides a
            // yes.
            return m_accept_fewer.load() && !m_cancel;
        };
        // Maps the restore's step names to fixed percentages, 10, 60, 70 and 90. These are marks
        // and not measured progress, and a name not listed here is ignored.
        request.step = [this](std::string_view step) {
            if (step == "download") {
                Q_EMIT progress(10, QStringLiteral("Ripristino DB media: scarico il backup..."));
            } else if (step == "checked") {
                // The flag is set before the signal, so a slot that looks at it already finds the
                // swap under way.
                m_swapping = true;
                Q_EMIT swap_started();
                Q_EMIT progress(
                    60,
                    QStringLiteral("Ripristino DB media: backup verificato, sostituisco il DB attuale..."));
            } else if (step == "safety_copy") {
                Q_EMIT progress(70,
                                QStringLiteral("Ripristino DB media: copia di sicurezza del DB attuale..."));
            } else if (step == "renamed") {
                Q_EMIT progress(90, QStringLiteral("Ripristino DB media: DB sostituito."));
            }
        };
        auto done = m_setup.restore
                        ? m_setup.restore(m_setup.media, account.calls, request)
                        : pub::restore_media_db_from_telegram(m_setup.media, account.calls, request);
        if (!done.ok()) {
            const QString message = failure_text(done.error());
            logger()->error("Ripristino media fallito: {}", message.toStdString());
            Q_EMIT finished_result(false, message, {});
            return;
        }
        const auto& outcome = done.value();
        // The casts give QVariant an exact 64-bit type, as the integer types of the counts need
        // not match one of its constructors. Counts from before and after the swap both go in, so
        // the listener can compare them.
        const QVariantMap details{
            {QStringLiteral("live"), qs(outcome.live.string())},
            {QStringLiteral("safety_copy"), qs(outcome.safety_copy.string())},
            {QStringLiteral("channel_id"), qs(outcome.backup.channel_id)},
            {QStringLiteral("message_id"), static_cast<qlonglong>(outcome.backup.message_id)},
            {QStringLiteral("libraries"), static_cast<qlonglong>(outcome.after.libraries)},
            {QStringLiteral("items"), static_cast<qlonglong>(outcome.after.items)},
            {QStringLiteral("before_libraries"), static_cast<qlonglong>(outcome.before.libraries)},
            {QStringLiteral("before_items"), static_cast<qlonglong>(outcome.before.items)},
        };
        Q_EMIT progress(100, QStringLiteral("Media DB ripristinato: ") + qs(outcome.live.string()));
        Q_EMIT finished_result(
            true, QStringLiteral("Media DB ripristinato: ") + qs(outcome.live.string()), details);
    } catch (const std::exception& e) {
        logger()->error("Ripristino media fallito: {}", e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()), {});
    }
}

} // namespace qv::pages::media_library
