#include "pages/smartphone/address_book/address_book_workers.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <functional>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "mtproto/client.h"

namespace qv::pages::smartphone {

namespace ab = qv::storage::address_book;
namespace sp = qv::smartphone;

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

QString error_text(const std::string& message)
{
    return message.empty() ? QStringLiteral("errore sconosciuto durante la lettura della rubrica")
                           : q(message);
}

// The frame keeps the client and the runner alive for as long as the scan runs on the loop, even past a
// worker that gave up waiting.
mtproto::Task<sp::AddressBookScanResult> scan_holding(std::shared_ptr<mtproto::Client> client,
                                                      std::shared_ptr<BlockingRunner> runner,
                                                      std::string kind,
                                                      sp::AddressBookProgress progress,
                                                      sp::AddressBookStop stop,
                                                      sp::AddressBookBounds bounds)
{
    co_return co_await sp::scan_address_book(std::move(client),
                                             *runner,
                                             system_clock(),
                                             std::move(kind),
                                             std::move(progress),
                                             std::move(stop),
                                             bounds);
}

/// Runs its job when the scope ends, however it ends.
struct Release
{
    std::function<void()> job;

    ~Release() { job(); }
};

QString timeout_text(std::chrono::milliseconds bound)
{
    return QStringLiteral("Telegram non ha risposto entro %1 s.").arg(bound.count() / 1000.0);
}

} // namespace

QVariantMap row_map(const ab::AddressBookRow& r)
{
    QVariantMap m;
    m.insert(QStringLiteral("account_user_id"), q(r.account_user_id));
    m.insert(QStringLiteral("kind"), q(r.kind));
    m.insert(QStringLiteral("peer_id"), q(r.peer_id));
    m.insert(QStringLiteral("entity_type"), q(r.entity_type));
    m.insert(QStringLiteral("access_hash"), q(r.access_hash));
    m.insert(QStringLiteral("username"), q(r.username));
    m.insert(QStringLiteral("phone"), q(r.phone));
    m.insert(QStringLiteral("first_name"), q(r.first_name));
    m.insert(QStringLiteral("last_name"), q(r.last_name));
    m.insert(QStringLiteral("title"), q(r.title));
    m.insert(QStringLiteral("display_name"), q(r.display_name));
    m.insert(QStringLiteral("avatar_path"), r.avatar_path ? QVariant(q(*r.avatar_path)) : QVariant());
    m.insert(QStringLiteral("selected"), r.selected);
    m.insert(QStringLiteral("is_bot"), r.is_bot);
    m.insert(QStringLiteral("source"), q(r.source));
    m.insert(QStringLiteral("last_seen_at"), q(r.last_seen_at));
    m.insert(QStringLiteral("created_at"), q(r.created_at));
    m.insert(QStringLiteral("updated_at"), q(r.updated_at));
    return m;
}

QVariantList row_maps(const std::vector<ab::AddressBookRow>& rows)
{
    QVariantList out;
    for (const auto& r : rows)
        out.push_back(row_map(r));
    return out;
}

QString normal_kind(const QString& kind)
{
    return kind == QLatin1String("group") ? QStringLiteral("group") : QStringLiteral("user");
}

// --- scan -----------------------------------------------------------------------------------------------

struct AddressBookScanWorker::Relay
{
    std::mutex mutex;
    AddressBookScanWorker* worker = nullptr;
};

AddressBookScanWorker::AddressBookScanWorker(std::shared_ptr<mtproto::Client> client,
                                             std::shared_ptr<Loop> loop,
                                             std::shared_ptr<BlockingRunner> runner,
                                             const QString& kind,
                                             QObject* parent)
    : QThread(parent)
    , m_client(std::move(client))
    , m_loop(std::move(loop))
    , m_runner(std::move(runner))
    , m_kind(normal_kind(kind))
    , m_relay(std::make_shared<Relay>())
{
    m_relay->worker = this;
}

AddressBookScanWorker::~AddressBookScanWorker()
{
    m_stop->store(true);
    const std::lock_guard lock(m_relay->mutex);
    m_relay->worker = nullptr;
}

void AddressBookScanWorker::request_stop()
{
    m_stop->store(true);
    requestInterruption();
}

void AddressBookScanWorker::run()
{
    // The account's objects are let go with the run, while their loop surely lives, never by a late
    // deletion of this object.
    const Release release{[this] {
        m_client.reset();
        m_loop.reset();
        m_runner.reset();
    }};
    const QString kind = m_kind;
    Q_EMIT progress(0, QStringLiteral("Connessione a Telegram…"));
    if (!m_loop || !m_runner) {
        Q_EMIT done(kind, {}, {}, QStringLiteral("Client Telegram non disponibile"));
        return;
    }
    auto relay = m_relay;
    sp::AddressBookProgress tell = [relay](int percent, const std::string& text) {
        const std::lock_guard lock(relay->mutex);
        if (relay->worker != nullptr)
            Q_EMIT relay->worker->progress(percent, QString::fromStdString(text));
    };
    auto stop = m_stop;
    const auto bounds = m_bounds;
    auto outcome = m_loop->submit(
        scan_holding(
            m_client, m_runner, kind.toStdString(), std::move(tell), [stop] { return stop->load(); }, bounds),
        bounds.task,
        SubmitMode::cancel_on_timeout);
    if (!outcome.ok()) {
        const QString text = outcome.error().code == ErrorCode::timeout ? timeout_text(bounds.task)
                                                                        : error_text(outcome.error().message);
        log::get("smartphone.address_book")
            ->error("Scansione rubrica Telegram fallita: {}", text.toStdString());
        Q_EMIT done(kind, {}, {}, text);
        return;
    }
    Q_EMIT progress(100, QStringLiteral("Rubrica aggiornata."));
    Q_EMIT done(kind, row_maps(outcome->rows), q(outcome->account_id), QString());
}

// --- list -----------------------------------------------------------------------------------------------

AddressBookListWorker::AddressBookListWorker(std::shared_ptr<mtproto::Client> client,
                                             std::shared_ptr<Loop> loop,
                                             const QString& kind,
                                             bool selected_only,
                                             QObject* parent)
    : QThread(parent)
    , m_client(std::move(client))
    , m_loop(std::move(loop))
    , m_kind(normal_kind(kind))
    , m_selected_only(selected_only)
{}

Result<sp::AddressBookScanResult> AddressBookListWorker::read(const std::shared_ptr<mtproto::Client>& client,
                                                              Loop& loop,
                                                              const std::string& kind,
                                                              bool selected_only,
                                                              std::chrono::milliseconds bound)
{
    sp::AddressBookBounds bounds;
    bounds.call = bound;
    auto account = loop.submit(
        sp::address_book_account_id(client, system_clock(), bounds), bound, SubmitMode::cancel_on_timeout);
    if (!account.ok()) {
        if (account.error().code == ErrorCode::timeout)
            return Error{ErrorCode::timeout, timeout_text(bound).toStdString()};
        return Error{account.error().code, error_text(account.error().message).toStdString()};
    }
    sp::AddressBookScanResult out;
    out.account_id = *account;
    if (out.account_id.empty())
        return out;
    auto rows = ab::list_entries(out.account_id, kind, selected_only);
    if (!rows.ok())
        return Error{rows.error().code, error_text(rows.error().message).toStdString()};
    out.rows = std::move(*rows);
    return out;
}

void AddressBookListWorker::run()
{
    const Release release{[this] {
        m_client.reset();
        m_loop.reset();
    }};
    if (!m_loop) {
        Q_EMIT done(m_kind, {}, {}, QStringLiteral("Client Telegram non disponibile"));
        return;
    }
    const auto answer = read(m_client, *m_loop, m_kind.toStdString(), m_selected_only, m_bound);
    if (!answer.ok()) {
        Q_EMIT done(m_kind, {}, {}, error_text(answer.error().message));
        return;
    }
    Q_EMIT done(m_kind, row_maps(answer->rows), q(answer->account_id), QString());
}

} // namespace qv::pages::smartphone
