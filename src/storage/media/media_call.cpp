#include "storage/media/media_call.h"

namespace qv::storage::media {

void immediate_transaction(sqlite::Database& db, const std::function<void(sqlite::Database&)>& body)
{
    sqlite::RetryPolicy once;
    once.attempts = 1;
    if (auto done = sqlite::write_transaction(db, body, once); !done.ok())
        throw sqlite::TransactionAbort(done.error());
}

Result<void> immediate_write(const MediaDb& media,
                             std::string_view label,
                             const std::function<void(sqlite::Database&)>& body)
{
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    try {
        return sqlite::write_transaction(
            *db, body, sqlite_busy_retry_policy(label, SQLITE_BUSY_RETRIES(), {}));
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::media
