/*
 * Gives the File Manager's send its recipients from the stored address book. One path reads the
 * saved selection of the current account through the list worker's read; the other shows the
 * picker and maps the ticked rows back to the recipients it was given. The account comes from a
 * hook that belongs to the GUI thread, so a call from another thread is passed over there and
 * waits for the answer.
 */
#include "pages/smartphone/address_book/address_book_source.h"

#include <charconv>

#include <QCoreApplication>
#include <QThread>

#include "base/loop.h"
#include "pages/smartphone/address_book/address_book_windows.h"
#include "pages/smartphone/address_book/address_book_workers.h"
#include "storage/address_book/address_book_db.h"

namespace qv::pages::smartphone {

namespace fmp = pages::file_manager;

namespace {

constexpr std::chrono::milliseconds kAccountBound{30000};

// The whole text has to be one number: "123" gives 123, while "12a", an empty text or a number too
// large for 64 bits gives 0.
std::int64_t hash_of(const std::string& text)
{
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end ? value : 0;
}

// The access hash and the kind are left out of the map; choose() recovers them by finding the
// original recipient again.
QVariantMap map_of(const fmp::AddressRecipient& r)
{
    QVariantMap m;
    m.insert(QStringLiteral("peer_id"), QString::fromStdString(r.peer_id));
    m.insert(QStringLiteral("display_name"), QString::fromStdString(r.display_name));
    m.insert(QStringLiteral("title"), QString::fromStdString(r.title));
    m.insert(QStringLiteral("username"), QString::fromStdString(r.username));
    m.insert(QStringLiteral("entity_type"), QString::fromStdString(r.entity_type));
    return m;
}

class StoreAddressBook final : public fmp::AddressBookSource
{
public:
    explicit StoreAddressBook(ui::CurrentAccountSource account)
        : m_account(std::move(account))
    {}

    Result<std::vector<fmp::AddressRecipient>> selected_recipients(const std::string& kind) override
    {
        const auto account = current_account();
        if (!account)
            return Error{ErrorCode::unavailable, "Client Telegram non pronto."};
        QV_TRY(auto answer,
               AddressBookListWorker::read(account->client, *account->loop, kind, true, kAccountBound));
        std::vector<fmp::AddressRecipient> out;
        for (const auto& row : answer.rows)
            out.push_back(recipient_of(row));
        return out;
    }

    // A cancelled dialog gives nullopt, while accepting with no row ticked gives an empty list, so
    // the caller can tell the two apart.
    std::optional<std::vector<fmp::AddressRecipient>>
    choose(QWidget* parent, const std::string& kind, const std::vector<fmp::AddressRecipient>& rows) override
    {
        QVariantList maps;
        for (const auto& r : rows)
            maps.push_back(map_of(r));
        AddressBookSelectDialog dialog(QString::fromStdString(kind), maps, parent);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        std::vector<fmp::AddressRecipient> chosen;
        for (const auto& value : dialog.selected_rows()) {
            // The peer id is the key back into the caller's rows; the full recipient, access hash
            // included, is taken from there.
            const auto peer = value.toMap().value(QStringLiteral("peer_id")).toString().toStdString();
            for (const auto& r : rows)
                if (r.peer_id == peer) {
                    chosen.push_back(r);
                    break;
                }
        }
        return chosen;
    }

private:
    /// The source is a GUI-thread hook: a pool thread asks through the GUI thread's queue.
    std::optional<ui::CurrentAccount> current_account()
    {
        auto* app = QCoreApplication::instance();
        // A blocking queued call made on the GUI thread itself would deadlock, so there the hook
        // is asked directly. Without an application object there is no queue to go through either.
        if (app == nullptr || QThread::currentThread() == app->thread())
            return ui::usable_account(m_account);
        std::optional<ui::CurrentAccount> out;
        // The lambda may write to the local by reference because this call returns after it has
        // run. The GUI thread must be processing events meanwhile: if it were waiting for this
        // thread, neither would go on.
        QMetaObject::invokeMethod(
            app, [&] { out = ui::usable_account(m_account); }, Qt::BlockingQueuedConnection);
        return out;
    }

    ui::CurrentAccountSource m_account;
};

} // namespace

fmp::AddressRecipient recipient_of(const storage::address_book::AddressBookRow& row)
{
    fmp::AddressRecipient r;
    r.peer_id = row.peer_id;
    r.display_name = row.display_name;
    r.title = row.title;
    r.username = row.username;
    r.access_hash = hash_of(row.access_hash);
    r.entity_type = row.entity_type;
    r.kind = row.kind;
    return r;
}

std::shared_ptr<fmp::AddressBookSource> address_book_source(ui::CurrentAccountSource account)
{
    return std::make_shared<StoreAddressBook>(std::move(account));
}

} // namespace qv::pages::smartphone
