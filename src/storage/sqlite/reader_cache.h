#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {

/// This thread's kept connection to `file`, opened through `open` on first use and reused by later calls
/// with the same options, so that frequent short reads (one per streamed range) skip the open and the
/// schema parse. The connection is opened anew when the path names another file than the one held (the
/// file was replaced, moved aside or removed), and a thread keeps only a few. For reads and for writes
/// that finish inside the call: nothing may stay open on it (statements, transactions) once the caller
/// returns. The caller's share keeps the connection alive while it works.
struct KeptConnection
{
    std::shared_ptr<Database> db;
    bool opened_now = false; // a new connection: checks made once per connection are due
};

[[nodiscard]] Result<KeptConnection> thread_reader(const std::filesystem::path& file,
                                                   const OpenOptions& options);

/// Closes this thread's kept connection to `file` (with any options), e.g. after a failure on it.
void drop_thread_reader(const std::filesystem::path& file);

} // namespace qv::storage::sqlite
