#pragma once

#include <memory>

#include "pages/file_manager/send_flow.h"
#include "storage/address_book/address_book_db.h"
#include "ui/page_hooks.h"

// The address book as the File Manager's send reads it: the selected recipients of the logged-in account
// (the list worker's rule) and the recipient picker.
namespace qv::pages::smartphone {

/// `account` is asked on the GUI thread; the store is read on the caller's (pool) thread.
[[nodiscard]] std::shared_ptr<file_manager::AddressBookSource>
address_book_source(ui::CurrentAccountSource account);

/// A stored row as the send's recipient.
[[nodiscard]] file_manager::AddressRecipient recipient_of(const storage::address_book::AddressBookRow& row);

} // namespace qv::pages::smartphone
