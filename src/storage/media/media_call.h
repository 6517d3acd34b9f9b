#pragma once

#include <exception>
#include <functional>
#include <type_traits>

#include "base/result.h"
#include "storage/media/media_db.h"

// How one operation of the media database runs: the file initialised, a connection of its own, and any
// SQL failure turned into the caller's Error. For the stores of this folder.
namespace qv::storage::media {

template <class Fn>
[[nodiscard]] auto on_media_db(const MediaDb& media, Fn&& fn)
    -> Result<std::invoke_result_t<Fn&, sqlite::Database&>>
{
    using T = std::invoke_result_t<Fn&, sqlite::Database&>;
    QV_TRY_VOID(media.init_media_db());
    QV_TRY(auto db, media.connect_media_db());
    try {
        if constexpr (std::is_void_v<T>) {
            fn(*db);
            return ok_result();
        } else {
            return Result<T>(fn(*db));
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

/// `body` inside BEGIN IMMEDIATE ... COMMIT, once: the busy timeout is the only wait, and any failure
/// rolls back and is thrown again as a TransactionAbort carrying its Error.
void immediate_transaction(sqlite::Database& db, const std::function<void(sqlite::Database&)>& body);

/// `body` inside BEGIN IMMEDIATE ... COMMIT on a connection of its own (the file initialised first),
/// run again under the file's busy retry (`label` in its warnings) while the write lock cannot be had.
[[nodiscard]] Result<void> immediate_write(const MediaDb& media,
                                           std::string_view label,
                                           const std::function<void(sqlite::Database&)>& body);

} // namespace qv::storage::media
