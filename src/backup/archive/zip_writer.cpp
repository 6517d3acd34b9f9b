/*
 * Builds a ZIP archive strictly forwards into a byte sink: a local header, deflated data and a
 * descriptor for every member, then the central directory. Adding a member compresses it with its
 * own deflate stream and records its sizes, CRC and header offset; close() turns these records
 * into the directory. All output passes through one function that counts the bytes, and the
 * recorded offsets rest on that count. Bytes once sent cannot be taken back, so a member that
 * fails midway leaves its part in the sink without a directory record.
 */
#include "backup/archive/zip_writer.h"

#include <ctime>
#include <fstream>

#include <zlib.h>

namespace qv::backup {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// A file this large at its start gets ZIP64 sizes in its local header (it may still grow while read).
constexpr std::uint64_t kZip64From = 0xF0000000u;
constexpr std::size_t kChunk = 1 << 16;

// Low byte first, whatever the host's byte order: 0x04034b50 comes out as 50 4B 03 04.
void le16(std::string& s, std::uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void le32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void le64(std::string& s, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One raw deflate stream. Its state carries over between run() calls, so a member's chunks go in
// order through the same object, with last set on the final one.
class Deflater
{
public:
    // Negative window bits give raw deflate without zlib's header and checksum, which is the form
    // ZIP stores.
    Deflater() { m_ok = deflateInit2(&m_z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }

    ~Deflater() { deflateEnd(&m_z); }

    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Result<std::string> run(std::string_view in, bool last)
    {
        if (!m_ok)
            return Error(ErrorCode::unknown, "zlib non disponibile");
        std::string out;
        // The cast is needed for zlib's non-const field; deflate just reads the input.
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        m_z.avail_in = static_cast<uInt>(in.size());
        char buf[kChunk];
        int rc;
        // A full output buffer may mean that more is pending, so deflate runs again. On the last
        // chunk it must also reach Z_STREAM_END, or the stream would lack its end.
        do {
            m_z.next_out = reinterpret_cast<Bytef*>(buf);
            m_z.avail_out = sizeof buf;
            rc = deflate(&m_z, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR)
                return Error(ErrorCode::unknown, "deflate fallito");
            out.append(buf, sizeof buf - m_z.avail_out);
        } while (m_z.avail_out == 0 || (last && rc != Z_STREAM_END));
        return out;
    }

private:
    z_stream m_z{};
    bool m_ok = false;
};

} // namespace

ZipWriter::ZipWriter(ByteSink& out)
    : m_out(out)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // DOS time counts in two-second steps: 13:45:30 becomes 13<<11 | 45<<5 | 15 = 0x6DAF. The date
    // counts years from 1980, while tm_year counts from 1900, hence the 80.
    m_dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    m_dos_date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

Result<void> ZipWriter::put(std::string_view bytes)
{
    QV_TRY_VOID(m_out.write(bytes));
    // The offset moves after a successful write, so it stays the position of the next byte in the
    // archive.
    m_offset += bytes.size();
    return {};
}

Result<void> ZipWriter::begin_entry(Entry& entry, bool zip64)
{
    entry.header_offset = m_offset;
    entry.zip64 = zip64;
    std::string h;
    le32(h, 0x04034b50);
    le16(h, zip64 ? 45 : 20);
    le16(h, 0x0808); // sizes in the data descriptor, UTF-8 names
    le16(h, 8);
    le16(h, m_dos_time);
    le16(h, m_dos_date);
    // CRC and sizes are not known yet and follow in the descriptor. With ZIP64 the size fields are
    // all ones, which points the reader to the extra field.
    le32(h, 0);
    le32(h, zip64 ? 0xFFFFFFFFu : 0);
    le32(h, zip64 ? 0xFFFFFFFFu : 0);
    le16(h, static_cast<std::uint16_t>(entry.name.size()));
    // The extra field takes 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes.
    le16(h, zip64 ? 20 : 0);
    h += entry.name;
    if (zip64) {
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, 0);
        le64(h, 0);
    }
    return put(h);
}

Result<void> ZipWriter::end_entry(Entry& entry)
{
    // The header has already gone out and promised 32-bit sizes, so a larger member can no longer
    // be described and fails here.
    if (!entry.zip64 && (entry.size > kMax32 || entry.compressed > kMax32))
        return Error(ErrorCode::io, entry.name + " e' cresciuto oltre 4 GiB durante la lettura");
    std::string d;
    le32(d, 0x08074b50);
    le32(d, entry.crc);
    // The width of the sizes must follow the choice made in begin_entry. The descriptor puts the
    // compressed size first.
    if (entry.zip64) {
        le64(d, entry.compressed);
        le64(d, entry.size);
    } else {
        le32(d, static_cast<std::uint32_t>(entry.compressed));
        le32(d, static_cast<std::uint32_t>(entry.size));
    }
    QV_TRY_VOID(put(d));
    m_entries.push_back(entry);
    return {};
}

Result<std::uint64_t>
ZipWriter::add_file(const std::string& name, const std::filesystem::path& source, const StopToken& stop)
{
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return Error(ErrorCode::io, "cannot read " + source.string());
    std::error_code ec;
    const auto expected = std::filesystem::file_size(source, ec);
    Entry entry;
    entry.name = name;
    QV_TRY_VOID(begin_entry(entry, !ec && expected >= kZip64From));
    Deflater z;
    std::vector<char> buf(kChunk);
    uLong crc = crc32(0, nullptr, 0);
    while (true) {
        if (stop.stop_requested())
            return Error(ErrorCode::canceled, "Backup annullato dall'utente.");
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (in.bad())
            return Error(ErrorCode::io, "cannot read " + source.string());
        // Peeking finds the end in the same round: a file of exactly 65536 bytes finishes with its
        // first chunk. An empty file also makes one round, which yields the closing deflate block.
        const bool last = n < buf.size() || in.peek() == std::char_traits<char>::eof();
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
        entry.size += n;
        QV_TRY(std::string packed, z.run(std::string_view(buf.data(), n), last));
        entry.compressed += packed.size();
        QV_TRY_VOID(put(packed));
        if (last)
            break;
    }
    entry.crc = static_cast<std::uint32_t>(crc);
    QV_TRY_VOID(end_entry(entry));
    return entry.size;
}

Result<void> ZipWriter::add_bytes(const std::string& name, std::string_view bytes)
{
    Entry entry;
    entry.name = name;
    QV_TRY_VOID(begin_entry(entry, bytes.size() >= kZip64From));
    Deflater z;
    QV_TRY(std::string packed, z.run(bytes, true));
    entry.crc = static_cast<std::uint32_t>(crc32(
        crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    entry.size = bytes.size();
    entry.compressed = packed.size();
    QV_TRY_VOID(put(packed));
    return end_entry(entry);
}

Result<void> ZipWriter::close()
{
    const std::uint64_t cd_start = m_offset;
    std::string cd;
    for (const auto& e : m_entries) {
        // The comparison includes equality because 0xFFFFFFFF in the 32-bit field is itself the
        // ZIP64 marker.
        const bool big_size = e.size >= kMax32 || e.compressed >= kMax32;
        const bool big_offset = e.header_offset >= kMax32;
        std::string extra;
        if (big_size) {
            // Here the uncompressed size comes first, the reverse of the descriptor, and the
            // offset last. Just the values whose 32-bit field holds the marker are present.
            le64(extra, e.size);
            le64(extra, e.compressed);
        }
        if (big_offset)
            le64(extra, e.header_offset);
        std::string x;
        if (!extra.empty()) {
            le16(x, 0x0001);
            le16(x, static_cast<std::uint16_t>(extra.size()));
            x += extra;
        }
        le32(cd, 0x02014b50);
        // The 3 in the high byte says Unix, which makes readers take the upper half of the
        // external attributes below as a file mode.
        le16(cd, (3 << 8) | 45);
        le16(cd, e.zip64 || !x.empty() ? 45 : 20);
        le16(cd, 0x0808);
        le16(cd, 8);
        le16(cd, m_dos_time);
        le16(cd, m_dos_date);
        le32(cd, e.crc);
        le32(cd, big_size ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.compressed));
        le32(cd, big_size ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.size));
        le16(cd, static_cast<std::uint16_t>(e.name.size()));
        le16(cd, static_cast<std::uint16_t>(x.size()));
        le16(cd, 0);
        le16(cd, 0);
        le16(cd, 0);
        le32(cd, 0100600u << 16);
        le32(cd, big_offset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.header_offset));
        cd += e.name;
        cd += x;
        // The directory goes out in pieces of about 64 KiB, so its buffer stays small with many
        // members.
        if (cd.size() >= kChunk) {
            QV_TRY_VOID(put(cd));
            cd.clear();
        }
    }
    QV_TRY_VOID(put(cd));
    const std::uint64_t cd_size = m_offset - cd_start;
    const std::uint64_t count = m_entries.size();
    std::string end;
    const bool zip64 = count >= 0xFFFF || cd_size >= kMax32 || cd_start >= kMax32;
    if (zip64) {
        const std::uint64_t record = m_offset;
        le32(end, 0x06064b50);
        // Length of the record after its first 12 bytes: 2+2+4+4+8+8+8+8 = 44.
        le64(end, 44);
        le16(end, (3 << 8) | 45);
        le16(end, 45);
        le32(end, 0);
        le32(end, 0);
        le64(end, count);
        le64(end, count);
        le64(end, cd_size);
        le64(end, cd_start);
        le32(end, 0x07064b50);
        le32(end, 0);
        // The locator gives the position of the ZIP64 end record, noted before anything of it was
        // written.
        le64(end, record);
        le32(end, 1);
    }
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    le16(end, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    le32(end, cd_size >= kMax32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_size));
    le32(end, cd_start >= kMax32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_start));
    le16(end, 0);
    QV_TRY_VOID(put(end));
    return m_out.finish();
}

} // namespace qv::backup
