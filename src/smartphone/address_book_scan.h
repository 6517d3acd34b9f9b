#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/client.h"
#include "storage/address_book/address_book_db.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

// The Telegram side of the address book: the users scan (contacts, then private chats) and the groups
// scan (basic groups and supergroups of the dialogs) as coroutines on the account's loop. The store's
// writes and reads go to the blocking runner, never onto the loop.
namespace qv::smartphone {

namespace ab = qv::storage::address_book;

/// Every Telegram call of a scan is bounded, and so is the scan as a whole (its caller's wait).
struct AddressBookBounds
{
    std::chrono::milliseconds call{60000};
    std::chrono::milliseconds task{300000};
};

/// Percentage 0..100, or -1 for none, with its status text. Called on the loop thread.
using AddressBookProgress = std::function<void(int percent, const std::string& text)>;
/// True once the caller asked the scan to stop; read between items.
using AddressBookStop = std::function<bool()>;

struct AddressBookScanResult
{
    std::string account_id;
    std::vector<ab::AddressBookRow> rows;
};

/// A user as an entry, `source` "contacts" or "dialogs".
[[nodiscard]] ab::AddressBookEntry user_entry(const mtproto::User& user, const std::string& source);
/// A dialog's basic group or supergroup as an entry; none for any other peer (broadcast channels too).
[[nodiscard]] std::optional<ab::AddressBookEntry> group_entry(const mtproto::Dialog& dialog);

/// Entries collected by peer: the account itself and peerless entries dropped, sources united, the first
/// non-empty value of every other field kept.
class EntryMerge
{
public:
    explicit EntryMerge(std::string account_id);
    void add(ab::AddressBookEntry entry);

    [[nodiscard]] const std::vector<ab::AddressBookEntry>& entries() const { return m_entries; }

private:
    std::string m_account;
    std::vector<ab::AddressBookEntry> m_entries;
    std::map<std::string, std::size_t> m_index;
};

/// The logged-in account's id as decimal text (empty when Telegram names none), after the connection check.
[[nodiscard]] mtproto::Task<std::string>
address_book_account_id(std::shared_ptr<mtproto::Client> client, Clock& clock, AddressBookBounds bounds = {});

/// The scan of `kind` ("group", else users): reads Telegram, saves once at the end (nothing when the
/// account id is empty) and answers the account's stored rows of the kind.
[[nodiscard]] mtproto::Task<AddressBookScanResult> scan_address_book(std::shared_ptr<mtproto::Client> client,
                                                                     BlockingRunner& runner,
                                                                     Clock& clock,
                                                                     std::string kind,
                                                                     AddressBookProgress progress,
                                                                     AddressBookStop stop,
                                                                     AddressBookBounds bounds = {});

} // namespace qv::smartphone
