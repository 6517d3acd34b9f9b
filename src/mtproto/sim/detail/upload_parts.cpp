/*
 * Keeps a pending upload in one `data` file of fixed slots, beside a table of sizes that says
 * which slots are filled. Writing a part and sealing the upload both go through open_locked:
 * writers share the lock, sealing waits for it alone. A writer zeroes the part's size, writes the
 * bytes, then records the new size, and that order is what makes the table trustworthy after a
 * failure. Sealing turns the table into a list of pieces, and whole() then tells whether `data`
 * can serve as the blob unchanged.
 */
#include "mtproto/sim/detail/upload_parts.h"

#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"

namespace mtproto::sim::detail {

namespace {

namespace fs = std::filesystem;

// 64-bit on purpose: slot offsets are products with an int index, and part 7999 starts at
// 4,193,779,712, past what an int holds.
constexpr std::int64_t kSlot = UploadLimits::kPartSize;
constexpr std::int64_t kEntry = 4;
// A send or the copy of a linked file replaces `data` at most once per round; more means something else
// keeps replacing it.
constexpr int kOpenAttempts = 16;

fs::path data_file(const fs::path& dir)
{
    return dir / "data";
}

fs::path sizes_file(const fs::path& dir)
{
    return dir / "parts";
}

// Each byte is widened before its shift, since a promoted int would reach its sign bit at << 24.
// The bytes 00 00 08 00 give 8 << 16 = 524288, one full slot.
std::uint32_t decode(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Blocks until the lock is granted, starting over when a signal interrupts the wait. Returns 0 or
// the errno, so that the caller can add the path to the error.
int lock(int fd, int how)
{
    while (::flock(fd, how) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Compares device and inode, which identify the file itself. A path that no longer exists counts
// as not naming it.
bool names(const fs::path& path, const struct stat& held)
{
    struct stat named
    {
    };

    return ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

struct Locked
{
    // `st` is filled after the lock is granted, so its link count and size are not left over from
    // before the wait.
    Fd fd;
    struct stat st;
};

/// `data` locked with `how` while its path still names it (a send or a copy may replace it meanwhile).
qv::Result<Locked> open_locked(const fs::path& path, int how)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        Locked out{Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)), {}};
        if (!out.fd)
            return file_error("cannot open", path, errno);
        if (const int err = lock(out.fd.get(), how))
            return file_error("cannot lock", path, err);
        if (::fstat(out.fd.get(), &out.st) != 0)
            return file_error("cannot read", path, errno);
        // The wait for the lock can be long enough for the path to get a new file. A lock on the
        // old inode would then exclude nobody who opens the path afterwards, so the loop starts
        // again with the new one.
        if (names(path, out.st))
            return out;
    }
    return qv::Error{qv::ErrorCode::io, path.string() + " keeps being replaced"};
}

qv::Result<std::uint32_t> read_size(int fd, const fs::path& path, int index)
{
    std::array<unsigned char, kEntry> entry{};
    for (;;) {
        // An entry that is cut short is treated like one past the end: only four whole bytes count
        // as a size.
        const ::ssize_t n = ::pread(fd, entry.data(), entry.size(), kEntry * index);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return file_error("cannot read", path, errno);
        return n == kEntry ? decode(entry.data()) : 0; // past the end: never stored
    }
}

qv::Result<void> write_size(int fd, const fs::path& path, int index, std::uint32_t size)
{
    // The reverse of decode, lowest byte first; the shifts bind tighter than the masks. 524288
    // becomes 00 00 08 00.
    const std::array<char, kEntry> entry{static_cast<char>(size & 0xff),
                                         static_cast<char>(size >> 8 & 0xff),
                                         static_cast<char>(size >> 16 & 0xff),
                                         static_cast<char>(size >> 24 & 0xff)};
    return write_at(fd, path, kEntry * index, std::string_view(entry.data(), entry.size()));
}

/// `data` is also a blob: it gets a copy of its own under the upload's name, so that no part is ever
/// written into the blob.
qv::Result<void> copy_out_of_blob(const fs::path& path, const Locked& data)
{
    if (const int err = lock(data.fd.get(), LOCK_EX)) // the shared lock goes first: no deadlock
        return file_error("cannot lock", path, err);

    struct stat now
    {
    };

    // Changing a flock from shared to exclusive is not atomic, so another writer may have held it
    // in between. The link count and the path are therefore looked at afresh instead of taken from
    // `data.st`.
    if (::fstat(data.fd.get(), &now) != 0)
        return file_error("cannot read", path, errno);
    if (now.st_nlink < 2 || !names(path, now))
        return qv::ok_result(); // another writer made the copy meanwhile
    qv::AtomicWriteOptions scratch;
    scratch.file_mode = qv::kPrivateFileMode;
    scratch.durable = false;
    return qv::copy_file_atomic(path, path, scratch);
}

} // namespace

// A shared lock is enough because different parts touch different slots and different table
// entries. Neither the index nor the length is checked here: more than kSlot bytes would run into
// the next part.
qv::Result<void> write_upload_part(const fs::path& dir, int index, std::string_view bytes)
{
    QV_TRY_VOID(qv::ensure_directory(dir, qv::kPrivateDirMode));
    const auto path = data_file(dir);
    const auto sizes_path = sizes_file(dir);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        QV_TRY(auto data, open_locked(path, LOCK_SH));
        // A second link means that a blob shares this inode, and writing here would change the
        // blob's content.
        if (data.st.st_nlink > 1) {
            QV_TRY_VOID(copy_out_of_blob(path, data));
            // The held descriptor may still refer to the blob's inode, so the path has to be
            // opened and locked again before anything is written.
            continue;
        }
        const Fd sizes(::open(sizes_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!sizes)
            return file_error("cannot open", sizes_path, errno);
        // Stored again: it reads as missing until the new bytes are in.
        QV_TRY(const auto before, read_size(sizes.get(), sizes_path, index));
        if (before != 0)
            QV_TRY_VOID(write_size(sizes.get(), sizes_path, index, 0));
        // Part 3 starts at 3 * 524288 = 1572864, whether or not parts 0 to 2 are there yet.
        const std::int64_t offset = kSlot * index;
        QV_TRY_VOID(write_at(data.fd.get(), path, offset, bytes));
        // Write-back starts now, so that the send's sync finds little left to do. Only advice: a file
        // system without it syncs everything then.
        (void)::sync_file_range(
            data.fd.get(), offset, static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
        return write_size(sizes.get(), sizes_path, index, static_cast<std::uint32_t>(bytes.size()));
    }
    return qv::Error{qv::ErrorCode::io, path.string() + " keeps being replaced"};
}

// Takes no lock. A missing table, a zero size or an unreadable `data` leads on to the file named
// by the index; only a failure to read the table itself is returned at once.
qv::Result<std::string> read_upload_part(const fs::path& dir, int index)
{
    const auto sizes_path = sizes_file(dir);
    if (const Fd sizes(::open(sizes_path.c_str(), O_RDONLY | O_CLOEXEC)); sizes) {
        QV_TRY(const auto size, read_size(sizes.get(), sizes_path, index));
        const auto path = data_file(dir);
        if (const Fd data(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); size > 0 && data) {
            std::string out;
            auto read = read_range(data.get(), path, kSlot * index, size, [&](std::string_view piece) {
                out += piece;
                return qv::ok_result();
            });
            // On failure the pieces gathered so far are dropped with `out`, so a partial part is
            // never returned.
            if (read.ok())
                return out;
        }
    }
    return qv::read_file(dir / std::to_string(index));
}

qv::Result<SealedUpload> SealedUpload::open(const fs::path& dir, int parts)
{
    SealedUpload out;
    out.m_data = data_file(dir);
    // One empty entry per expected part; a negative count is taken as zero.
    out.m_pieces.assign(static_cast<std::size_t>(std::max(parts, 0)), std::nullopt);
    std::error_code ec;
    // Has to come before open_locked, whose O_CREAT makes the file but not its folder.
    if (!fs::is_directory(dir, ec))
        return out;
    QV_TRY(auto data, open_locked(out.m_data, LOCK_EX));
    out.m_fd = std::move(data.fd);
    out.m_data_size = data.st.st_size;
    // Starts as zeros, so entries beyond the end of a short or absent table decode as "not
    // stored".
    std::vector<unsigned char> entries(out.m_pieces.size() * kEntry, 0);
    const auto sizes_path = sizes_file(dir);
    if (const Fd sizes(::open(sizes_path.c_str(), O_RDONLY | O_CLOEXEC)); sizes && !entries.empty()) {
        std::size_t got = 0;
        while (got < entries.size()) {
            const ::ssize_t n =
                ::pread(sizes.get(), entries.data() + got, entries.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return file_error("cannot read", sizes_path, errno);
            if (n == 0)
                break; // the rest was never stored
            got += static_cast<std::size_t>(n);
        }
    }
    for (std::size_t i = 0; i < out.m_pieces.size(); ++i) {
        const std::int64_t size = decode(entries.data() + kEntry * i);
        const std::int64_t offset = kSlot * static_cast<std::int64_t>(i);
        // A size only counts if its bytes lie inside `data`: 1000 bytes in part 1 need a file of
        // at least 525288 bytes.
        if (size > 0 && offset + size <= out.m_data_size) {
            out.m_pieces[i] = BlobPiece{out.m_data, offset, size};
            continue;
        }
        const auto loose = dir / std::to_string(i);

        struct stat st
        {
        };

        // An empty file or anything but a regular one leaves the part as nullopt.
        if (::stat(loose.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            out.m_pieces[i] = BlobPiece{loose, 0, st.st_size};
    }
    return out;
}

bool SealedUpload::whole() const
{
    std::int64_t total = 0;
    for (std::size_t i = 0; i < m_pieces.size(); ++i) {
        const auto& piece = m_pieces[i];
        // Only the last part may be shorter than its slot, since a short one earlier would leave a
        // gap. A part found in a loose file also rules `data` out.
        if (!piece || piece->file != m_data || (i + 1 < m_pieces.size() && piece->size != kSlot))
            return false;
        total += *piece->size;
    }
    // The sum must equal the file's size, which excludes bytes beyond the expected parts. Two full
    // parts and one of 1000 bytes need exactly 1049576.
    return !m_pieces.empty() && total == m_data_size;
}

} // namespace mtproto::sim::detail
