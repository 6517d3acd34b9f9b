/*
 * Compresses and expands gzip data block by block, so the file functions hold only fixed buffers
 * whatever the file's size. Compression runs through one Deflater, started once and then fed; its
 * output goes to a sink, either an atomic file or a string. Expansion drives zlib's inflate
 * directly, because a file may hold several gzip members in a row. Both file functions open the
 * source before creating the output and commit only at the end, so an earlier error returns
 * without committing.
 */
#include "base/gzip_file.h"

#include <cstring>
#include <fstream>
#include <vector>

#include <zlib.h>

#include "base/atomic_file.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr int kGzipWindowBits = 15 + 16; // a gzip wrapper around deflate
// Adding 32 lets inflate detect the header itself, so zlib-wrapped data is accepted as well as
// gzip.
constexpr int kAnyWrapperBits = 15 + 32;

Error zlib_error(const char* what, int code)
{
    return Error(code == Z_MEM_ERROR ? ErrorCode::unknown : ErrorCode::corrupt,
                 std::string(what) + " (zlib " + std::to_string(code) + ")");
}

/// A deflate stream in our fixed header form.
class Deflater final
{
public:
    Deflater() { std::memset(&m_stream, 0, sizeof m_stream); }

    ~Deflater()
    {
        // deflateEnd may only follow a successful deflateInit2, which is what m_ready records.
        if (m_ready)
            deflateEnd(&m_stream);
    }

    // zlib's internal state points back at m_stream and m_header, so a copy would share state that
    // belongs to another object.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Result<void> start(int level)
    {
        if (level < 0 || level > 9)
            return Error(ErrorCode::invalid_argument, "livello gzip non valido: " + std::to_string(level));
        if (const int rc = deflateInit2(&m_stream, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
            rc != Z_OK)
            return zlib_error("gzip non avviato", rc);
        // Set before the header step, so that a failure there still frees the stream.
        m_ready = true;
        std::memset(&m_header, 0, sizeof m_header);
        m_header.time = 0;
        m_header.os = 255; // unknown: the same bytes whatever system wrote them
        // zlib keeps this pointer and reads the header during later deflate calls, which is why
        // m_header is a member and not a local.
        if (const int rc = deflateSetHeader(&m_stream, &m_header); rc != Z_OK)
            return zlib_error("intestazione gzip non scritta", rc);
        return {};
    }

    /// Feeds `input` (the last piece when `finish`), handing every produced block to `sink`.
    template <class Sink> Result<void> feed(std::string_view input, bool finish, Sink&& sink)
    {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef*>(m_out.data());
            m_stream.avail_out = static_cast<uInt>(m_out.size());
            const int rc = deflate(&m_stream, flush);
            // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as
            // when the previous round filled the buffer exactly and nothing was left.
            if (rc == Z_STREAM_ERROR)
                return zlib_error("compressione gzip fallita", rc);
            const std::size_t produced = m_out.size() - m_stream.avail_out;
            if (produced > 0)
                QV_TRY_VOID(sink(std::string_view(m_out.data(), produced)));
            // A finishing feed runs until zlib has written the trailer. Otherwise the input must
            // be used up and room left in the buffer, since a full buffer may mean more output is
            // waiting.
            if (finish ? rc == Z_STREAM_END : (m_stream.avail_in == 0 && m_stream.avail_out != 0))
                return {};
        }
    }

private:
    z_stream m_stream;
    gz_header m_header;
    std::vector<char> m_out = std::vector<char>(kGzipBlockBytes);
    bool m_ready = false;
};

AtomicWriteOptions write_options(std::optional<fs::perms> file_mode)
{
    AtomicWriteOptions options;
    options.file_mode = file_mode;
    return options;
}

Result<std::ifstream> open_input(const fs::path& source)
{
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Looked at only after the open failed, to tell a missing file from an unreadable one. A
        // path that cannot be examined also counts as missing.
        if (!fs::exists(source, ec))
            return Error(ErrorCode::not_found, "file non trovato: " + source.string());
        return Error(ErrorCode::io, "file non leggibile: " + source.string());
    }
    return in;
}

/// Reads the next block; io error when the stream failed other than at its end.
Result<std::size_t> read_block(std::ifstream& in, std::vector<char>& block, const fs::path& source)
{
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // A short read at the end of the file sets failbit too, so only badbit is taken as an error.
    if (in.bad())
        return Error(ErrorCode::io, "lettura fallita: " + source.string());
    return static_cast<std::size_t>(in.gcount());
}

} // namespace

Result<void>
gzip_file(const fs::path& source, const fs::path& destination, int level, std::optional<fs::perms> file_mode)
{
    QV_TRY(auto in, open_input(source));
    Deflater deflater;
    // Started before the output is created, so a bad level is refused without touching the
    // destination.
    QV_TRY_VOID(deflater.start(level));
    QV_TRY(auto out, AtomicFile::create(destination, write_options(file_mode)));
    std::vector<char> block(kGzipBlockBytes);
    const auto sink = [&](std::string_view bytes) {
        return out.write(bytes);
    };
    for (;;) {
        QV_TRY(const auto got, read_block(in, block, source));
        // A source that is an exact multiple of the block size gets one more read of 0 bytes, and
        // that empty piece finishes the stream. An empty source takes the same path and gives a
        // valid gzip file.
        const bool last = got < block.size();
        QV_TRY_VOID(deflater.feed(std::string_view(block.data(), got), last, sink));
        if (last)
            break;
    }
    return out.commit();
}

Result<std::string> gzip_bytes(std::string_view data, int level)
{
    Deflater deflater;
    QV_TRY_VOID(deflater.start(level));
    std::string out;
    QV_TRY_VOID(deflater.feed(data, true, [&](std::string_view bytes) -> Result<void> {
        out.append(bytes);
        return {};
    }));
    return out;
}

Result<void>
gunzip_file(const fs::path& source, const fs::path& destination, std::optional<fs::perms> file_mode)
{
    QV_TRY(auto in, open_input(source));
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (const int rc = inflateInit2(&stream, kAnyWrapperBits); rc != Z_OK)
        return zlib_error("decompressione gzip non avviata", rc);

    // Frees the inflate state on every return below; it is declared only once inflateInit2 has
    // succeeded.
    struct End
    {
        z_stream* s;

        ~End() { inflateEnd(s); }
    } end{&stream};

    QV_TRY(auto out, AtomicFile::create(destination, write_options(file_mode)));
    std::vector<char> block(kGzipBlockBytes);
    std::vector<char> inflated(kGzipBlockBytes);
    bool in_member = false;
    bool any_member = false;
    for (;;) {
        QV_TRY(const auto got, read_block(in, block, source));
        if (got == 0)
            break;
        stream.next_in = reinterpret_cast<Bytef*>(block.data());
        stream.avail_in = static_cast<uInt>(got);
        bool output_full = false;
        // Until this block is used up and zlib holds no output back (a full buffer may hide more).
        while (stream.avail_in > 0 || (in_member && output_full)) {
            // Input left after a finished member must start another one, whose output is appended
            // to the same file. The reset keeps next_in and avail_in, so decoding goes on at the
            // next byte; trailing bytes that form no member make the file corrupt.
            if (!in_member && any_member) {
                if (inflateReset(&stream) != Z_OK)
                    return zlib_error("file gzip non valido", Z_STREAM_ERROR);
            }
            in_member = true;
            stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
            stream.avail_out = static_cast<uInt>(inflated.size());
            const int rc = inflate(&stream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return zlib_error("file gzip non valido o danneggiato", rc);
            const std::size_t produced = inflated.size() - stream.avail_out;
            if (produced > 0)
                QV_TRY_VOID(out.write(std::string_view(inflated.data(), produced)));
            output_full = stream.avail_out == 0;
            if (rc == Z_STREAM_END) {
                in_member = false;
                any_member = true;
                // zlib reports the end only after handing over all of a member's output, so a
                // buffer that is full at that moment hides nothing.
                output_full = false;
            } else if (rc == Z_BUF_ERROR) {
                break; // needs the next block
            }
        }
    }
    // The last block may have left output inside zlib.
    while (in_member) {
        // No input remains, so only output zlib still holds can come. The loop stops at the
        // member's end, on an error, or when a round yields nothing, which keeps a truncated file
        // from looping forever.
        stream.next_in = nullptr;
        stream.avail_in = 0;
        stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
        stream.avail_out = static_cast<uInt>(inflated.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = inflated.size() - stream.avail_out;
        if (produced > 0)
            QV_TRY_VOID(out.write(std::string_view(inflated.data(), produced)));
        if (rc == Z_STREAM_END) {
            in_member = false;
            any_member = true;
        } else if (rc != Z_OK || produced == 0) {
            break;
        }
    }
    // A truncated member leaves in_member set, and an empty file never sets any_member. Both
    // return before the commit.
    if (in_member || !any_member)
        return Error(ErrorCode::corrupt, "file gzip incompleto: " + source.string());
    return out.commit();
}

bool is_gzip_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char head[2] = {};
    // A missing, unreadable or one-byte file fails this read and counts as not gzip.
    if (!in.read(head, 2))
        return false;
    return static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B;
}

} // namespace qv
