#pragma once

#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {

/// While it lives, the connection's next commit is made with synchronous=NORMAL: in WAL the commit survives
/// the processes sharing the file (the log is written, only not synced) and a power cut may drop it, with
/// the commits after it, until the next synced commit. For a commit whose loss on a power cut costs only a
/// retry or a figure, never an account of money or rights. `checkpoint_pages` above the connection's own
/// limit lets the log grow that far before it is folded back (a long run shares each checkpoint's syncs).
/// Both settings come back at its end. Inside another's transaction it does nothing: that commit decides.
class UnsyncedCommit final
{
public:
    explicit UnsyncedCommit(Database& db, int checkpoint_pages = 0);
    ~UnsyncedCommit();

    UnsyncedCommit(const UnsyncedCommit&) = delete;
    UnsyncedCommit& operator=(const UnsyncedCommit&) = delete;

private:
    Database& m_db;
    int m_checkpoint_pages;
    int m_synchronous = -1;
    int m_checkpoint = -1;
};

} // namespace qv::storage::sqlite
