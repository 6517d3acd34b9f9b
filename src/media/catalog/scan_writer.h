#pragma once

#include <cstddef>
#include <memory>

#include "storage/sqlite/connection.h"

// The scan's one connection to the media database and its short write transactions: a transaction opens
// at the first write and is committed after kScanBatchRows rows, and by flush() before anything that waits
// (a request, a download, a pause, a progress report, an operation on a connection of its own), so no
// transaction ever stays open across a wait and other threads may write the catalogue meanwhile.
namespace qv::media::catalog {

inline constexpr std::size_t kScanBatchRows = 500;

class ScanWriter final
{
public:
    explicit ScanWriter(std::unique_ptr<storage::sqlite::Database> db);
    ~ScanWriter();
    ScanWriter(const ScanWriter&) = delete;
    ScanWriter& operator=(const ScanWriter&) = delete;

    /// The connection inside an open transaction (begun now when none is open).
    [[nodiscard]] storage::sqlite::Database& conn();
    /// The connection for reads, outside of any transaction this writer would begin.
    [[nodiscard]] storage::sqlite::Database& reader() { return *m_db; }
    /// One row written: commits when the batch is full.
    void row_done();
    /// Commits the open transaction, if any.
    void flush();

private:
    std::unique_ptr<storage::sqlite::Database> m_db;
    bool m_open = false;
    std::size_t m_rows = 0;
};

} // namespace qv::media::catalog
