/*
 * Handles the files of a chunked download: it plans blocks, stores each in its own file in a
 * hidden folder beside the destination, joins parts into the final file and computes file hashes.
 * A manifest in the folder says which document and block size the blocks belong to, and
 * prepare_resume_folder must check it before blocks from an earlier run are reused. Destinations
 * are written through an atomic write, after which leftovers of killed attempts are cleared.
 * Failed reads and writes of content throw DownloadError, while failed clean-up does not stop the
 * download.
 */
#include "transfers/download/chunk_folder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/file_name_fit.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/download_tunables.h"

namespace qv::transfers {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("download");
}

constexpr std::size_t kMergeBuffer = 65536;
constexpr std::size_t kHashPiece = 1048576;

// Reads errno, so it must run before any other call that could change it.
std::string os_error(const std::string& what, const fs::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Staying in the destination's own directory gives each destination its own companion folders,
// which a later attempt finds again from the path alone.
fs::path hidden_sibling(const fs::path& destination, std::string_view suffix)
{
    return destination.parent_path() / fit_companion_name(".", destination.filename().string(), suffix);
}

AtomicWriteOptions destination_options()
{
    AtomicWriteOptions options;
    options.create_parent_dirs = true;
    return options;
}

/// A download killed while it wrote its destination leaves that write's hidden temporary file, which no
/// later attempt would reuse (each draws a new name): once the destination is whole, the ones last written
/// before this write began go. A newer one belongs to a writer still at work and stays.
void remove_stale_write_temps(const fs::path& destination, fs::file_time_type began)
{
    std::error_code ec;
    const auto target = destination.filename().string();
    // An error while listing the directory ends the clean-up quietly; the destination is already
    // complete by then.
    for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!is_atomic_write_temp_of(name, target))
            continue;
        // Kept apart from the loop's error code, so one unreadable entry is skipped without ending
        // the walk.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec)
            continue;
        const auto written = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec || written >= began)
            continue;
        if (fs::remove(it->path(), entry_ec); entry_ec)
            logger()->warn("File temporaneo non rimosso {}: {}", it->path().string(), entry_ec.message());
    }
}

} // namespace

// The last block takes what is left: size 10 with block size 4 gives lengths 4, 4 and 2 at offsets
// 0, 4 and 8. A size of zero or less gives no blocks. block_size must be above zero, since the
// offset advances by it.
std::vector<Block> build_blocks(std::int64_t size, std::int64_t block_size)
{
    std::vector<Block> blocks;
    for (std::int64_t offset = 0, index = 0; offset < size; offset += block_size, ++index)
        blocks.push_back(Block{offset, std::min(block_size, size - offset), index});
    return blocks;
}

fs::path chunk_folder_for(const fs::path& destination)
{
    return hidden_sibling(destination, ".qvparts");
}

fs::path staging_folder_for(const fs::path& destination)
{
    return hidden_sibling(destination, ".qvmulti");
}

fs::path block_file(const fs::path& folder, std::int64_t index)
{
    return folder / ("part_" + std::to_string(index));
}

void hide_windows(const fs::path&) {}

std::string manifest_text(const nlohmann::json& manifest)
{
    // Sorted keys and plain ASCII make equal manifests equal byte for byte.
    json::Style style = json::compact();
    style.sort_keys = true;
    style.ensure_ascii = true;
    return json::write(manifest, style);
}

void write_manifest(const fs::path& folder, const std::string& name, const nlohmann::json& manifest)
{
    AtomicWriteOptions options;
    // The process id in the name keeps two processes from writing to the same temporary file.
    options.temp_name = name + ".tmp-" + std::to_string(::getpid());
    const auto written = write_file_atomic(folder / name, manifest_text(manifest), options);
    if (!written.ok())
        throw DownloadError(ErrorCode::io, written.error().message);
    hide_windows(folder / name);
}

// The result is compared as a whole, so a change in any field discards the stored blocks. The
// block size belongs here because part_3 covers other bytes of the document once it changes. A
// negative declared size is stored as 0.
nlohmann::json resume_manifest(std::string_view channel_id,
                               std::string_view message_id,
                               int dc_id,
                               std::int64_t declared_size,
                               std::string_view document_id,
                               std::int64_t block_size)
{
    return nlohmann::json{{"block_size", block_size},
                          {"channel_id", std::string(channel_id)},
                          {"dc_id", dc_id},
                          {"declared_size", std::max<std::int64_t>(0, declared_size)},
                          {"document_id", std::string(document_id)},
                          {"message_id", std::string(message_id)},
                          {"version", 1}};
}

void prepare_resume_folder(const fs::path& folder, const nlohmann::json& expected)
{
    std::error_code ec;
    const auto manifest = folder / RESUME_MANIFEST_NAME;
    if (fs::exists(folder, ec)) {
        bool matches = false;
        // A missing, unreadable or malformed manifest leaves matches false, just as one for
        // another document does.
        if (fs::is_regular_file(manifest, ec)) {
            const auto text = read_file(manifest);
            const auto parsed = text.ok() ? json::parse(*text) : std::nullopt;
            matches = parsed && *parsed == expected;
        }
        // Blocks are trusted by size alone, so only a manifest of this very document may vouch for them.
        if (!matches) {
            logger()->warn("Chunk resume non compatibili: azzero {}", folder.string());
            remove_quietly(folder);
        }
    }
    // Comes after the clearing above, which removes the folder itself along with its blocks.
    if (const auto made = make_directories(folder); made)
        throw DownloadError(ErrorCode::io,
                            "cartella chunk non creata " + folder.string() + ": " + made.message());
    // A manifest that matched is left untouched; a new or cleared folder gets its manifest before
    // any block is written to it.
    if (!fs::exists(manifest, ec))
        write_manifest(folder, RESUME_MANIFEST_NAME, expected);
}

// A missing file reports 0, the same as an empty one, so callers need no separate test for
// existence.
std::int64_t present_size(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

void write_block(const fs::path& file, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DownloadError(ErrorCode::io, os_error("blocco non scritto", file));
    std::size_t done = 0;
    // A single write may take fewer bytes than asked, so the loop goes on from the count done so
    // far; an interrupted call is simply repeated.
    while (done < size) {
        const auto n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Built before the file is closed, because close may set errno anew.
            const auto text = os_error("blocco non scritto", file);
            ::close(fd);
            std::error_code ec;
            // A partly written block is removed so that no later attempt finds it.
            fs::remove(file, ec);
            throw DownloadError(ErrorCode::io, text);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the block does not count as stored
    // until close succeeds.
    if (::close(fd) != 0) {
        const auto text = os_error("blocco non scritto", file);
        std::error_code ec;
        fs::remove(file, ec);
        throw DownloadError(ErrorCode::io, text);
    }
    hide_windows(file);
}

// Joins the inputs in the order of the vector, so the caller must pass them in block order. An
// error before the commit throws with all the inputs still on disk, ready for another attempt.
void merge_parts(const std::vector<fs::path>& inputs, const fs::path& destination)
{
    // Taken before the temporary file is created, so the clean-up at the end can tell older
    // leftovers from files written since.
    const auto began = fs::file_time_type::clock::now();
    auto out = AtomicFile::create(destination, destination_options());
    if (!out.ok())
        throw DownloadError(ErrorCode::io, out.error().message);
    std::string buffer(kMergeBuffer, '\0');
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        if (!in)
            throw DownloadError(ErrorCode::io, "parte non leggibile: " + input.string());
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            // When a part's length is a multiple of the buffer, its end shows only at a further
            // read that yields nothing.
            if (got == 0)
                break;
            if (const auto written = out->write(std::string_view(buffer.data(), got)); !written.ok())
                throw DownloadError(ErrorCode::io, written.error().message);
        }
        // Reaching the end sets the fail and end flags as well; only the bad flag means that
        // reading itself broke.
        if (in.bad())
            throw DownloadError(ErrorCode::io, "parte non leggibile: " + input.string());
    }
    // The parts may go only after this succeeds, since until then they are the only full copy of
    // the data.
    if (const auto committed = out->commit(); !committed.ok())
        throw DownloadError(ErrorCode::io, committed.error().message);
    for (const auto& input : inputs) {
        // A part that cannot be deleted is left behind without an error, because the destination
        // is already whole.
        std::error_code ec;
        fs::remove(input, ec);
    }
    remove_stale_write_temps(destination, began);
}

void write_destination(const fs::path& destination, std::string_view bytes)
{
    // As in merge_parts, the time is taken before the write, so that only older temporary files
    // are removed.
    const auto began = fs::file_time_type::clock::now();
    if (const auto written = write_file_atomic(destination, bytes, destination_options()); !written.ok())
        throw DownloadError(ErrorCode::io, written.error().message);
    remove_stale_write_temps(destination, began);
}

std::string sha256_path(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw DownloadError(ErrorCode::io, "file non leggibile: " + file.string());
    // The smart pointer frees the context on the paths that throw as well.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw DownloadError(ErrorCode::unknown, "SHA-256 non disponibile");
    std::string piece(kHashPiece, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // The final short read ends the loop but still delivers bytes, so they are hashed before
        // the stream is tested again.
        if (got > 0 && EVP_DigestUpdate(ctx.get(), piece.data(), got) != 1)
            throw DownloadError(ErrorCode::unknown, "SHA-256 non disponibile");
    }
    if (in.bad())
        throw DownloadError(ErrorCode::io, "file non leggibile: " + file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw DownloadError(ErrorCode::unknown, "SHA-256 non disponibile");
    // The 32 digest bytes become 64 hexadecimal characters.
    return crypto::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Removes a file or a whole folder tree; a path that does not exist is no error, and failures are
// neither reported nor logged.
void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

} // namespace qv::transfers
