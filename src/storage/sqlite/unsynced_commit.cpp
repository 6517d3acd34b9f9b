/*
 * Relaxes the sync level, and optionally the checkpoint limit, of one connection for the lifetime
 * of an object. The constructor records the settings it finds and the destructor puts back those
 * it changed.
 */
#include "storage/sqlite/unsynced_commit.h"

#include <string>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "storage/sqlite/reader_cache.h"

namespace qv::storage::sqlite {

namespace {

int pragma(Database& db, const char* sql)
{
    auto read = kept_statement(db, sql);
    return read->executeStep() ? read->getColumn(0).getInt() : -1;
}

} // namespace

UnsyncedCommit::UnsyncedCommit(Database& db, int checkpoint_pages)
    : m_db(db)
    , m_checkpoint_pages(checkpoint_pages)
{
    // Autocommit is off inside a transaction; both saved values then stay -1, which makes the
    // destructor do nothing.
    if (sqlite3_get_autocommit(db.getHandle()) == 0)
        return;
    m_synchronous = pragma(db, "PRAGMA synchronous");
    // SQLite numbers OFF 0, NORMAL 1, FULL 2 and EXTRA 3, so only the stricter levels are lowered.
    if (m_synchronous > 1)
        m_db.exec("PRAGMA synchronous=NORMAL");
    if (m_checkpoint_pages > 0) {
        m_checkpoint = pragma(db, "PRAGMA wal_autocheckpoint");
        if (m_checkpoint > 0 && m_checkpoint < m_checkpoint_pages)
            sqlite3_wal_autocheckpoint(db.getHandle(), m_checkpoint_pages);
    }
}

UnsyncedCommit::~UnsyncedCommit()
{
    // The same test as in the constructor, so a limit that was left alone is not written back.
    if (m_checkpoint > 0 && m_checkpoint < m_checkpoint_pages)
        sqlite3_wal_autocheckpoint(m_db.getHandle(), m_checkpoint);
    if (m_synchronous <= 1)
        return;
    try {
        m_db.exec("PRAGMA synchronous=" + std::to_string(m_synchronous));
    } catch (...) { // NOLINT(bugprone-empty-catch): a pragma on an open connection does not fail
    }
}

} // namespace qv::storage::sqlite
