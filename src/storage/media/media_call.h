#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>

#include "base/result.h"
#include "storage/media/media_db.h"

// How one operation of the media database runs: the file initialised, this thread's kept connection (or
// one of its own), and any SQL failure turned into the caller's Error. For the stores of this folder.
namespace qv::storage::media {

/// The connection of one operation: this thread's kept connection to the file
/// (storage/sqlite/reader_cache.h), which spares each call the open and the parse of the schema; a new one
/// for an operation called while another of this thread uses the kept one. When the use ends nothing stays
/// open on the kept connection: a transaction left open is rolled back, and a connection whose operation
/// failed is closed.
class MediaUse final
{
public:
    [[nodiscard]] static Result<MediaUse> open(const MediaDb& media);
    /// open() of a file initialised (init_media_db) before this thread's kept connection to it was opened:
    /// the check runs once per kept connection, not once per operation.
    [[nodiscard]] static Result<MediaUse> open_ready(const MediaDb& media);
    MediaUse(MediaUse&& other) noexcept;
    MediaUse& operator=(MediaUse&&) = delete;
    MediaUse(const MediaUse&) = delete;
    MediaUse& operator=(const MediaUse&) = delete;
    ~MediaUse();

    [[nodiscard]] sqlite::Database& db() const { return *m_db; }

    void failed() { m_failed = true; }

private:
    MediaUse() = default;

    std::shared_ptr<sqlite::Database> m_db;
    std::filesystem::path m_file; // the kept connection's file; empty for a connection of its own
    bool m_failed = false;
};

template <class Fn>
[[nodiscard]] auto on_media_db(const MediaDb& media, Fn&& fn)
    -> Result<std::invoke_result_t<Fn&, sqlite::Database&>>
{
    using T = std::invoke_result_t<Fn&, sqlite::Database&>;
    QV_TRY(auto use, MediaUse::open_ready(media));
    try {
        if constexpr (std::is_void_v<T>) {
            fn(use.db());
            return ok_result();
        } else {
            return Result<T>(fn(use.db()));
        }
    } catch (const std::exception& e) {
        use.failed();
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
