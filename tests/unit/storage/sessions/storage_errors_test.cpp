#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "support/temp_data_root.h"

// A full disk and a read-only data root, made by a file-system layer under SQLite (the tests run as root,
// whom no file mode stops): the saved login reads as an error naming the index and its cause, never as a
// missing login.
namespace qv::storage::sessions {
namespace {

namespace fs = std::filesystem;

enum class Disk
{
    fine,
    full,      // every write and every growth of the shared-memory file fails for want of space
    read_only, // files open read-only and nothing can be written or made
};

std::atomic<Disk> g_disk{Disk::fine};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

struct FaultFile
{
    sqlite3_file base;
    sqlite3_file* real; // right behind this struct, of the real layer's size
};

sqlite3_file* real_of(sqlite3_file* file)
{
    return reinterpret_cast<FaultFile*>(file)->real;
}

int fault_close(sqlite3_file* f)
{
    return real_of(f)->pMethods->xClose(real_of(f));
}

int fault_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at)
{
    return real_of(f)->pMethods->xRead(real_of(f), out, n, at);
}

int fault_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at)
{
    switch (g_disk.load()) {
    case Disk::full:
        return SQLITE_FULL;
    case Disk::read_only:
        return SQLITE_READONLY;
    case Disk::fine:
        break;
    }
    return real_of(f)->pMethods->xWrite(real_of(f), in, n, at);
}

int fault_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (g_disk.load() != Disk::fine)
        return SQLITE_IOERR_TRUNCATE;
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int fault_sync(sqlite3_file* f, int flags)
{
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int fault_size(sqlite3_file* f, sqlite3_int64* size)
{
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int fault_lock(sqlite3_file* f, int level)
{
    return real_of(f)->pMethods->xLock(real_of(f), level);
}

int fault_unlock(sqlite3_file* f, int level)
{
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}

int fault_reserved(sqlite3_file* f, int* out)
{
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int fault_control(sqlite3_file* f, int op, void* arg)
{
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int fault_sector(sqlite3_file* f)
{
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}

int fault_device(sqlite3_file* f)
{
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

int fault_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    // A read of a WAL index needs its shared-memory file: on a full disk it cannot grow, on a read-only
    // root it cannot be made.
    switch (g_disk.load()) {
    case Disk::full:
        return SQLITE_IOERR_SHMSIZE;
    case Disk::read_only:
        return SQLITE_READONLY_CANTINIT;
    case Disk::fine:
        break;
    }
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}

int fault_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}

void fault_shm_barrier(sqlite3_file* f)
{
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}

int fault_shm_unmap(sqlite3_file* f, int drop)
{
    return real_of(f)->pMethods->xShmUnmap(real_of(f), drop);
}

int fault_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out)
{
    return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
}

int fault_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p)
{
    return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
}

int fault_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags)
{
    auto* wrapped = reinterpret_cast<FaultFile*>(file);
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    if (g_disk.load() == Disk::read_only) {
        if ((flags & SQLITE_OPEN_MAIN_DB) == 0)
            return SQLITE_CANTOPEN; // no journal or log can be made
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    const int rc = g_real->xOpen(g_real, name, wrapped->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        file->pMethods = nullptr;
        return rc;
    }
    file->pMethods = &g_methods;
    return SQLITE_OK;
}

int fault_delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    if (g_disk.load() == Disk::read_only)
        return SQLITE_IOERR_DELETE;
    return g_real->xDelete(g_real, name, sync_dir);
}

int fault_access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return g_real->xAccess(g_real, name, flags, out);
}

/// Puts the layer under every connection opened from here on (the default file system of this process).
void install_fault_vfs()
{
    g_real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_real, nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "qv-fault-disk";
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
    g_vfs.xOpen = &fault_open;
    g_vfs.xDelete = &fault_delete;
    g_vfs.xAccess = &fault_access;
    g_vfs.pNext = nullptr;
    g_methods = sqlite3_io_methods{3,
                                   &fault_close,
                                   &fault_read,
                                   &fault_write,
                                   &fault_truncate,
                                   &fault_sync,
                                   &fault_size,
                                   &fault_lock,
                                   &fault_unlock,
                                   &fault_reserved,
                                   &fault_control,
                                   &fault_sector,
                                   &fault_device,
                                   &fault_shm_map,
                                   &fault_shm_lock,
                                   &fault_shm_barrier,
                                   &fault_shm_unmap,
                                   &fault_fetch,
                                   &fault_unfetch};
    ASSERT_EQ(sqlite3_vfs_register(&g_vfs, 1), SQLITE_OK);
}

/// The real file system is the default again (every connection through the layer is closed by then).
void remove_fault_vfs()
{
    if (g_real == nullptr)
        return;
    (void)sqlite3_vfs_unregister(&g_vfs);
    (void)sqlite3_vfs_register(g_real, 1);
    g_real = nullptr;
}

class StorageErrors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        install_fault_vfs();
        g_disk = Disk::fine;
        ASSERT_TRUE(index::create_tables(db_path()).ok());
        ASSERT_TRUE(TelegramSessionStore(db_path(), nullptr).save_session("+39333", 12345, "h").ok());
    }

    void TearDown() override
    {
        g_disk = Disk::fine;
        remove_fault_vfs();
    }

    [[nodiscard]] fs::path db_path() const { return m_root.path() / "database.db"; }

    test::TempDataRoot m_root;
};

TEST_F(StorageErrors, AFullDiskOrAReadOnlyRootIsAnErrorNamingTheIndexNeverAMissingLogin)
{
    struct Case
    {
        Disk disk;
        const char* name;
    };

    for (const Case c : {Case{Disk::full, "a full disk"}, Case{Disk::read_only, "a read-only root"}}) {
        SCOPED_TRACE(c.name);
        // The log and its shared memory are gone, as after a clean close: the next read must make them.
        for (const char* companion : {"-wal", "-shm"})
            fs::remove(db_path().string() + companion);
        g_disk = c.disk;
        TelegramSessionStore store(db_path(), nullptr);
        const auto read = store.read_session();
        ASSERT_FALSE(read.ok()) << "the login read as " << (read.value() ? "found" : "missing");
        const auto& message = read.error().message;
        const auto named = message.find(db_path().string());
        ASSERT_NE(named, std::string::npos) << message;
        EXPECT_GT(message.size(), named + db_path().string().size() + 2)
            << "no cause after the file: " << message;
        EXPECT_FALSE(store.load_session().has_value());
        g_disk = Disk::fine;
        const auto again = TelegramSessionStore(db_path(), nullptr).read_session();
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again.value(), (SavedLogin{"+39333", 12345, "h"})) << "the saved login is intact";
    }
}

} // namespace
} // namespace qv::storage::sessions
