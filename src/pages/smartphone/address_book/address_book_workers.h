#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <QString>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include "smartphone/address_book_scan.h"

namespace qv {
class BlockingRunner;
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

// The address book's two QThread faces: the scan and the list of saved rows. Both submit their Telegram
// work to the account's loop with a bound and report one `done`; the store runs on the blocking runner
// (scan) or in the worker's own thread (list), never on the loop.
namespace qv::pages::smartphone {

/// An address-book row as the windows hold it: every column by name.
[[nodiscard]] QVariantMap row_map(const storage::address_book::AddressBookRow& row);
[[nodiscard]] QVariantList row_maps(const std::vector<storage::address_book::AddressBookRow>& rows);
/// "group" for exactly "group", else "user".
[[nodiscard]] QString normal_kind(const QString& kind);

class AddressBookScanWorker final : public QThread
{
    Q_OBJECT

public:
    AddressBookScanWorker(std::shared_ptr<mtproto::Client> client,
                          std::shared_ptr<Loop> loop,
                          std::shared_ptr<BlockingRunner> runner,
                          const QString& kind,
                          QObject* parent = nullptr);
    ~AddressBookScanWorker() override;

    void set_bounds(qv::smartphone::AddressBookBounds bounds) { m_bounds = bounds; }

    /// Asks the scan to stop before its next item (QThread's interruption request too).
    void request_stop();

Q_SIGNALS:
    void progress(int percent, const QString& text);
    void done(const QString& kind, const QVariantList& rows, const QString& account_id, const QString& error);

protected:
    void run() override;

private:
    struct Relay; // the loop's progress reaches the worker only while it lives
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<BlockingRunner> m_runner;
    QString m_kind;
    qv::smartphone::AddressBookBounds m_bounds;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Relay> m_relay;
};

class AddressBookListWorker final : public QThread
{
    Q_OBJECT

public:
    AddressBookListWorker(std::shared_ptr<mtproto::Client> client,
                          std::shared_ptr<Loop> loop,
                          const QString& kind,
                          bool selected_only = false,
                          QObject* parent = nullptr);

    /// The wait for the account id (30 s).
    void set_bound(std::chrono::milliseconds bound) { m_bound = bound; }

    /// The rule the worker runs, for callers already off the GUI thread: the account's id, then its rows.
    [[nodiscard]] static Result<qv::smartphone::AddressBookScanResult>
    read(const std::shared_ptr<mtproto::Client>& client,
         Loop& loop,
         const std::string& kind,
         bool selected_only,
         std::chrono::milliseconds bound);

Q_SIGNALS:
    void done(const QString& kind, const QVariantList& rows, const QString& account_id, const QString& error);

protected:
    void run() override;

private:
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
    QString m_kind;
    bool m_selected_only = false;
    std::chrono::milliseconds m_bound{30000};
};

} // namespace qv::pages::smartphone
