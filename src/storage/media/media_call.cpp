#include "storage/media/media_call.h"


namespace qv::storage::media {

void immediate_transaction(sqlite::Database& db, const std::function<void(sqlite::Database&)>& body)
{
    sqlite::RetryPolicy once;
    once.attempts = 1;
    if (auto done = sqlite::write_transaction(db, body, once); !done.ok())
        throw sqlite::TransactionAbort(done.error());
}

} // namespace qv::storage::media
