/*
 * Opens a ZIP archive with libzip, lists its entries up front, and then hands out the contents of
 * one entry at a time. Extracting, reading into memory and verifying share one private loop, which
 * pulls chunks from libzip and passes them to a sink supplied by the caller; the three differ just
 * in that sink and in what they do afterwards. A member's index is both its position in the
 * archive and its position in the list built at opening, so callers take it from that list.
 */
#include "backup/archive/zip_reader.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace qv::backup {

namespace {

constexpr std::size_t kChunk = 1 << 16;

Error zip_failure(const std::string& what, zip_error_t* err)
{
    return Error(ErrorCode::corrupt, what + ": " + zip_error_strerror(err));
}

} // namespace

ZipReader::~ZipReader()
{
    // Discarding closes the archive without writing anything back. The pointer is still null if
    // the reader dies before open() hands it the archive.
    if (m_zip)
        zip_discard(m_zip);
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(const std::filesystem::path& file)
{
    int code = 0;
    // ZIP_CHECKCONS makes libzip compare the local headers with the central directory at opening,
    // so an inconsistent archive fails here.
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!z) {
        zip_error_t err;
        // A failed zip_open leaves no archive to ask for its error, so the bare code is turned
        // into one. Its text belongs to err, hence the Error is built before zip_error_fini.
        zip_error_init_with_code(&err, code);
        Error e = zip_failure("archivio ZIP non valido", &err);
        zip_error_fini(&err);
        return e;
    }
    // From here the reader owns the archive, so the early return in the loop closes it through the
    // destructor.
    std::unique_ptr<ZipReader> reader(new ZipReader());
    reader->m_zip = z;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
            !(st.valid & ZIP_STAT_NAME))
            return Error(ErrorCode::corrupt, "voce ZIP illeggibile");
        ZipMember m;
        m.index = static_cast<std::uint64_t>(i);
        m.name = st.name;
        // An entry without a recorded size counts as 0, and stream() then reports a length error
        // if it yields bytes.
        m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        m.directory = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // Unix keeps the file mode in the upper 16 bits: 0xA1FF0000 gives 0120777, a symbolic
            // link.
            const mode_t mode = attributes >> 16;
            m.symlink = S_ISLNK(mode);
            m.directory = m.directory || S_ISDIR(mode);
        }
        reader->m_members.push_back(std::move(m));
    }
    return reader;
}

template <class F> Result<void> ZipReader::stream(std::uint64_t index, const StopToken& stop, F&& f) const
{
    zip_file_t* file = zip_fopen_index(m_zip, index, 0);
    if (!file)
        return zip_failure("voce ZIP illeggibile", zip_get_error(m_zip));
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    Result<void> outcome;
    while (true) {
        if (stop.stop_requested()) {
            outcome = Error(ErrorCode::canceled, "Ripristino annullato.");
            break;
        }
        // libzip compares the CRC when the data reaches its end, so the loop has to go on until 0
        // comes back.
        const zip_int64_t n = zip_fread(file, buf.data(), buf.size());
        if (n < 0) {
            outcome =
                zip_failure("voce ZIP danneggiata (" + m_members[index].name + ")", zip_file_get_error(file));
            break;
        }
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        if (auto r = f(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r.ok()) {
            outcome = r;
            break;
        }
    }
    zip_fclose(file);
    if (outcome.ok() && total != m_members[index].size)
        return Error(ErrorCode::corrupt, "voce ZIP di lunghezza errata: " + m_members[index].name);
    return outcome;
}

Result<void>
ZipReader::extract(std::uint64_t index, const std::filesystem::path& target, const StopToken& stop) const
{
    // O_EXCL refuses an existing name and O_NOFOLLOW a symbolic link, so nothing already there is
    // overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error(ErrorCode::io, "cannot create " + target.string() + ": " + std::strerror(errno));
    Result<void> outcome = stream(index, stop, [&](std::string_view bytes) -> Result<void> {
        while (!bytes.empty()) {
            const ssize_t w = ::write(fd, bytes.data(), bytes.size());
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return Error(ErrorCode::io, "cannot write " + target.string() + ": " + std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(w));
        }
        return {};
    });
    // Data is synced before success is reported, since a delayed write error would otherwise go
    // unseen.
    if (outcome.ok() && ::fsync(fd) != 0)
        outcome = Error(ErrorCode::io, "cannot sync " + target.string() + ": " + std::strerror(errno));
    ::close(fd);
    if (!outcome.ok()) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
    }
    return outcome;
}

Result<std::string> ZipReader::read(std::uint64_t index, std::uint64_t limit) const
{
    if (m_members[index].size > limit)
        return Error(ErrorCode::invalid_argument, "voce ZIP troppo grande: " + m_members[index].name);
    std::string out;
    QV_TRY_VOID(stream(index, {}, [&](std::string_view bytes) -> Result<void> {
        // The size checked above is what the archive declares; this check holds the limit against
        // the bytes that really come out.
        if (out.size() + bytes.size() > limit)
            return Error(ErrorCode::invalid_argument, "voce ZIP troppo grande: " + m_members[index].name);
        out.append(bytes);
        return {};
    }));
    return out;
}

Result<void> ZipReader::verify(std::uint64_t index, const StopToken& stop) const
{
    return stream(index, stop, [](std::string_view) -> Result<void> { return {}; });
}

} // namespace qv::backup
