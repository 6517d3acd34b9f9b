/*
 * Pins down the on-disk formats and names used when the media database is published: the encrypted
 * stream, gzip output, database validation, remote file names and caption texts. Most tests write
 * a file under the fixture's root(), run one conversion on it and read the result back, so those
 * helpers meet through files with fixed names. Expected values are literals worked out apart from
 * the code under test, and a stream is also decoded here by hand, so a change made alike to writer
 * and reader still fails. Each test gets a fresh key from SetUp.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "base/gzip_file.h"
#include "media/publishing/fernet_stream.h"
#include "media/publishing/formats.h"
#include "media/publishing/media_db_files.h"
#include "publish_fixture.h"
#include "support/log_capture.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
using test::PublishFixture;

// A failed read records a test failure without stopping the test and yields an empty string, so a
// later comparison with expected bytes usually fails as well.
std::string read_all(const fs::path& file)
{
    auto bytes = read_file(file);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
}

// Returns void because ASSERT_TRUE needs it. A failed write leaves this helper alone; the calling
// test goes on and fails at its next check.
void write_all(const fs::path& file, const std::string& bytes)
{
    ASSERT_TRUE(write_file_atomic(file, bytes).ok());
}

// Builds the same bytes for the same size, so a test can call it again instead of keeping the
// input. Byte 1 is 131 and byte 7 is (917 + 1) & 0xFF = 150. The i / 7 term keeps the data from
// simply repeating every 256 bytes, which would hide chunks put back in the wrong order.
std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return out;
}

/// The format read by hand: the magic, then length-prefixed tokens up to a zero length.
struct Decoded
{
    std::vector<std::string> tokens;
    // Set when a zero length was read. It stays false when the bytes ran out first, which is how a
    // complete stream is told from a cut one.
    bool terminated = false;
};

// Walks the stream without using the production reader. A length reaching past the end gives a
// shortened token, since substr clamps it; the position then lies beyond the stream, the loop ends
// and terminated stays false.
Decoded decode_records(const std::string& stream)
{
    Decoded out;
    // The magic is 26 bytes long, its newline included, and the first length prefix starts right
    // behind it.
    EXPECT_EQ(stream.substr(0, 26), std::string("QUIVERLY-FERNET-STREAM-v1\n"));
    std::size_t at = 26;
    while (at + 4 <= stream.size()) {
        // The step through unsigned char matters: a byte such as 0xB8 would otherwise be
        // sign-extended where char is signed and spoil the upper bits of the length.
        const auto b = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(stream[i]));
        };
        // Lengths are four bytes, highest first. The bytes 00 55 55 B8 give 5592504, the token
        // length of a full chunk.
        const std::uint32_t length = (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
        at += 4;
        if (length == 0) {
            out.terminated = true;
            break;
        }
        out.tokens.push_back(stream.substr(at, length));
        at += length;
    }
    return out;
}

class MediaPublicationFormats : public PublishFixture
{
protected:
    // The base SetUp runs first, then the key is made. The key is kept as text as well as inside a
    // cipher, because the key id and a second cipher are both derived from the text.
    void SetUp() override
    {
        PublishFixture::SetUp();
        m_key_text = crypto::Fernet::generate_key().value();
        m_cipher = std::make_shared<const crypto::Fernet>(crypto::Fernet::from_key(m_key_text).value());
    }

    // A list of one key, paired with its id, in the form the stream reader takes. It holds the
    // same cipher that encrypt() uses.
    [[nodiscard]] std::vector<StreamKey> keys() const { return {{fernet_key_id(m_key_text), m_cipher}}; }

    /// `plain` written as a stream; the stream's bytes.
    std::string encrypt(const std::string& plain)
    {
        // Both file names are fixed, so each call overwrites the files of the one before. Callers
        // work on the returned bytes, which they can cut or alter freely.
        write_all(root() / "plain.bin", plain);
        EXPECT_TRUE(write_fernet_stream(root() / "plain.bin", root() / "stream.enc", *m_cipher).ok());
        return read_all(root() / "stream.enc");
    }

    // Hands back the reader's result unchecked, so tests can examine failures too. On success the
    // plain bytes are in out.bin, which callers read themselves.
    Result<std::size_t> decrypt_bytes(const std::string& stream)
    {
        write_all(root() / "in.enc", stream);
        return read_fernet_stream(root() / "in.enc", root() / "out.bin", keys());
    }

    std::string m_key_text;
    std::shared_ptr<const crypto::Fernet> m_cipher;
};

TEST_F(MediaPublicationFormats, StreamRecordsReadByAnIndependentDecoder)
{
    struct Case
    {
        std::size_t size;
        // The expected length of each token in order; an empty list means that the stream holds no
        // token at all.
        std::vector<std::size_t> token_sizes;
    };

    // A Fernet token wraps 57 bytes around the padded ciphertext and is then base64 encoded. For 1
    // byte, padding gives 16, so 73 bytes become 25 groups of 4, or 100 characters; 15 bytes still
    // pad to 16. A last chunk of 20 bytes pads to 32, so 89 bytes become 120 characters. One byte
    // over 4194304 opens a second chunk.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {100}},
        {15, {100}},
        {4194304, {5592504}},
        {4194305, {5592504, 100}},
        // More chunks than the writer encrypts at once, and a short last one: the records keep their order.
        {7 * 4194304 + 20, {5592504, 5592504, 5592504, 5592504, 5592504, 5592504, 5592504, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto plain = pattern(c.size);
        const auto stream = encrypt(plain);
        const auto decoded = decode_records(stream);
        EXPECT_TRUE(decoded.terminated);
        // Must stop the test on a mismatch, because the loop below indexes token_sizes by the
        // token's position.
        ASSERT_EQ(decoded.tokens.size(), c.token_sizes.size());
        std::string joined;
        // A second cipher built from the key text, so the tokens are shown to depend on the key
        // and not on the object that wrote them.
        const auto cipher = crypto::Fernet::from_key(m_key_text).value();
        for (std::size_t i = 0; i < decoded.tokens.size(); ++i) {
            EXPECT_EQ(decoded.tokens[i].size(), c.token_sizes[i]);
            EXPECT_TRUE(crypto::is_fernet_token(decoded.tokens[i]));
            const auto chunk = cipher.decrypt(decoded.tokens[i]);
            ASSERT_TRUE(chunk.ok());
            // Joining in stream order is what checks the order of the records: swapped chunks
            // would decrypt well but give other bytes.
            joined += *chunk;
        }
        EXPECT_EQ(joined, plain);
        if (c.size == 0) {
            // An empty input still yields a complete stream: 26 bytes of magic and the 4 zero
            // bytes of the end mark.
            EXPECT_EQ(stream.size(), 30u);
        }
        // And this code's reader gives the same bytes back.
        ASSERT_TRUE(decrypt_bytes(stream).ok());
        EXPECT_EQ(read_all(root() / "out.bin"), plain);
    }
}

TEST_F(MediaPublicationFormats, EncryptingTwiceGivesOtherBytes)
{
    const auto plain = pattern(1000);
    // Fernet draws a random initialisation vector for each token, so equal input must not give
    // equal output. Both calls write the same file, but each has read its bytes into a string
    // before the comparison.
    EXPECT_NE(encrypt(plain), encrypt(plain));
}

TEST_F(MediaPublicationFormats, CutStreamsFailAsIncompleteAndTrailingBytesAreIgnored)
{
    // 5000 bytes fit in one chunk, so the stream is the magic, one length, one token and the end
    // mark. The cuts below rely on that layout.
    const auto stream = encrypt(pattern(5000));
    // 34 is the magic, one length and the end mark, 26 + 4 + 4. Anything longer holds token bytes
    // as well.
    ASSERT_GT(stream.size(), 34u);
    // Each cut stops the reader at a different point: where the end mark should start, two bytes
    // into it, 50 bytes into the token that starts at offset 30, and before any length.
    const std::vector<std::pair<std::string, std::string>> cut = {
        {"terminator missing", stream.substr(0, stream.size() - 4)},
        {"length cut short", stream.substr(0, stream.size() - 2)},
        {"token shorter than its length", stream.substr(0, 30 + 50)},
        {"only the magic", stream.substr(0, 26)},
    };
    for (const auto& [what, bytes] : cut) {
        SCOPED_TRACE(what);
        const auto result = decrypt_bytes(bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "Backup cifrato incompleto o corrotto.");
        // Nothing may be left at the output path after a failure. This holds as a check because no
        // successful decryption has run yet in this test; the one after the loop creates out.bin.
        EXPECT_FALSE(fs::exists(root() / "out.bin"));
    }
    // Reading ends at the zero length, so extra bytes behind it neither fail the stream nor reach
    // the output.
    ASSERT_TRUE(decrypt_bytes(stream + "anything after the end").ok());
    EXPECT_EQ(read_all(root() / "out.bin"), pattern(5000));
}

TEST_F(MediaPublicationFormats, AFileWithoutTheMagicIsOneWholeToken)
{
    // A bare token with no magic, length or end mark around it. The reader chooses this form when
    // the magic is absent.
    const auto token = m_cipher->encrypt("whole file").value();
    ASSERT_TRUE(decrypt_bytes(token).ok());
    EXPECT_EQ(read_all(root() / "out.bin"), "whole file");
    // Shorter than the magic: still read as a token, and refused as one.
    const auto tiny = decrypt_bytes("short");
    // Five bytes cannot hold the 26-byte magic. The expected crypto code shows that the input
    // reached the cipher and was not reported as a cut stream.
    ASSERT_FALSE(tiny.ok());
    EXPECT_EQ(tiny.error().code, ErrorCode::crypto);
}

TEST_F(MediaPublicationFormats, AlteredTokenStopsWithTheCipherError)
{
    auto stream = encrypt(pattern(100));
    // Offset 40 is the eleventh character of the first token, which starts at 30. The choice
    // between A and B guarantees a real change, and both are valid base64 characters, so the token
    // still decodes and it is the signature that no longer matches.
    stream[40] = stream[40] == 'A' ? 'B' : 'A';
    const auto result = decrypt_bytes(stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::crypto);
}

TEST_F(MediaPublicationFormats, GzipIsExactAndRoundTrips)
{
    const auto input = root() / "input.bin";
    // Three MiB and 17 bytes, so the input is large and does not end on a round boundary.
    write_all(input, pattern(3 * 1048576 + 17));
    ASSERT_TRUE(gzip_file(input, root() / "a.gz").ok());
    ASSERT_TRUE(gzip_file(input, root() / "b.gz").ok());
    // The two outputs have different names and are written one after the other, so a stored name
    // or time could make them differ. Equal digests mean that the same input always gives the same
    // archive here.
    EXPECT_EQ(file_sha256(root() / "a.gz").value(), file_sha256(root() / "b.gz").value());
    const auto packed = read_all(root() / "a.gz");
    // A gzip header is 10 bytes long; this guards the fixed offsets read below.
    ASSERT_GE(packed.size(), 10u);
    // The two bytes 1F 8B open every gzip file.
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
    EXPECT_EQ(packed[3], '\0') << "no name or other flags";
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0')) << "modification time 0";
    // Byte 8 is the header's extra-flags field, where 2 stands for the strongest compression.
    EXPECT_EQ(static_cast<unsigned char>(packed[8]), 2) << "level 9";
    ASSERT_TRUE(gunzip_file(root() / "a.gz", root() / "back.bin").ok());
    EXPECT_EQ(read_all(root() / "back.bin"), read_all(input));
    EXPECT_TRUE(is_gzip_file(root() / "a.gz"));
    // The pattern starts with the bytes 0 and 131, which are not the gzip mark. For a path that
    // does not exist the answer is also false, not an error.
    EXPECT_FALSE(is_gzip_file(input));
    EXPECT_FALSE(is_gzip_file(root() / "missing.gz"));
    // A cut member leaves no output.
    write_all(root() / "cut.gz", packed.substr(0, packed.size() / 2));
    // Half of the archive still has a valid header, so the failure has to come from the data
    // running out while inflating.
    EXPECT_FALSE(gunzip_file(root() / "cut.gz", root() / "cut.bin").ok());
    EXPECT_FALSE(fs::exists(root() / "cut.bin"));
}

TEST_F(MediaPublicationFormats, FileDigestAndGzipJson)
{
    write_all(root() / "abc", "abc");
    // The published SHA-256 test value for the three bytes "abc".
    EXPECT_EQ(file_sha256(root() / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The keys go in as b, a and come out as a, b, since nlohmann::json sorts object keys. The
    // text has no spaces and keeps è as UTF-8 instead of an escape. This test does not create
    // folder m itself.
    ASSERT_TRUE(gzip_json_file(nlohmann::json{{"b", 1}, {"a", "è"}}, root() / "m" / "x.json.gz").ok());
    ASSERT_TRUE(gunzip_file(root() / "m" / "x.json.gz", root() / "x.json").ok());
    EXPECT_EQ(read_all(root() / "x.json"), "{\"a\":\"è\",\"b\":1}");
}

TEST_F(MediaPublicationFormats, ValidationChecksIntegrityAndCountsOnly)
{
    // A sound catalogue far below 1 MiB passes, with a warning only.
    const auto films = library("Film", "movie");
    item(films, "movie", "Alien");
    // Refers to the item as id 1, which holds because it is the first one inserted.
    exec("INSERT INTO media_images (item_id, type, url_original, created_at) VALUES (1, 'poster', "
         "'https://x/p.jpg', 'x')");
    // The later exec calls that take this path change the copy alone, so the fixture's own
    // database stays as it was.
    const auto file = copy();
    // Makes sure that the small-size warning expected below is really due.
    ASSERT_LT(fs::file_size(file), 1048576u);
    {
        // The capture has to exist before the validation runs, or the warning would be logged
        // unseen.
        qv::test::LogCapture log("media_index_backup");
        const auto stats = validate_media_db_file(file);
        ASSERT_TRUE(stats.ok()) << stats.error().message;
        EXPECT_EQ(stats->at("libraries"), 1);
        EXPECT_EQ(stats->at("items"), 1);
        EXPECT_EQ(stats->at("images"), 1);
        EXPECT_EQ(stats->at("size"), static_cast<std::int64_t>(fs::file_size(file)));
        EXPECT_TRUE(log.contains("DB media piccolo"));
    }
    // Every library disabled: incomplete, with 0 libraries in the message.
    exec(file, "UPDATE media_libraries SET enabled = 0");
    // The library count takes in enabled rows alone, while the item is still counted: hence 0 and
    // 1.
    const auto disabled = validate_media_db_file(file);
    ASSERT_FALSE(disabled.ok());
    EXPECT_EQ(disabled.error().message, "DB media incompleto: librerie=0, media=1");
    // Enabling the library again before deleting the items leaves a single cause, so the message
    // shows 1 and 0.
    exec(file, "UPDATE media_libraries SET enabled = 1; DELETE FROM media_items");
    EXPECT_EQ(validate_media_db_file(file).error().message, "DB media incompleto: librerie=1, media=0");
    // Missing, and not a database at all.
    EXPECT_EQ(validate_media_db_file(root() / "none.db").error().message,
              "DB media troppo piccolo o mancante: " + (root() / "none.db").string());
    // Plain x bytes carry no SQLite header. Just the refusal is checked, not its wording, so any
    // of the validator's steps may be the one that reports it.
    write_all(root() / "junk.db", std::string(4096, 'x'));
    EXPECT_FALSE(validate_media_db_file(root() / "junk.db").ok());
}

TEST_F(MediaPublicationFormats, CompressAndDecompressValidate)
{
    library("Film", "movie");
    item(1, "movie", "Alien");
    const auto file = copy();
    // Passing a file packs that file and not the live database. The result holds the path of the
    // archive, which the next step inflates.
    const auto packed = compress_media_db(media(), file, root() / "out" / "db.gz");
    ASSERT_TRUE(packed.ok()) << packed.error().message;
    const auto stats = decompress_media_db(*packed, root() / "back.db");
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    // Compared byte by byte: packing and unpacking may not rewrite the database.
    EXPECT_EQ(read_all(root() / "back.db"), read_all(file));
    // A gzip of something that is not a media database is refused after inflating.
    write_all(root() / "text", "hello");
    // Packing accepts any file, even plain text. The refusal therefore belongs to
    // decompress_media_db, which validates what it has inflated.
    ASSERT_TRUE(gzip_sqlite_file(root() / "text", root() / "text.gz").ok());
    EXPECT_FALSE(decompress_media_db(root() / "text.gz", root() / "text.db").ok());
}

TEST_F(MediaPublicationFormats, TheLiveDatabaseIsPackedWithWhatItsLogHolds)
{
    // Rows still in the write-ahead log: a connection that never checkpoints stays open throughout.
    SQLite::Database writer(media().file().string(), SQLite::OPEN_READWRITE);
    // Zero turns off automatic checkpoints, so the inserts below stay in the log.
    writer.exec("PRAGMA wal_autocheckpoint=0");
    writer.exec("INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at)"
                " VALUES ('Film', 'movie', '0000000001', 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    writer.exec(
        "INSERT INTO media_items (library_id, type, title, file_name, file_channel_id, file_message_id,"
        " created_at, updated_at) VALUES (1, 'movie', 'Alien', 'Alien.mkv', '-1001', '7',"
        " '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    // Proves the setup: with an empty log the test would pass even if the log were ignored.
    ASSERT_GT(fs::file_size(fs::path(media().file().string() + "-wal")), 0u);

    // With nullopt there is no ready-made file, so the live database is the source. Copying its
    // main file alone would lose the two inserted rows.
    const auto packed = compress_media_db(media(), std::nullopt, root() / "live.db.gz");
    ASSERT_TRUE(packed.ok()) << packed.error().message;
    ASSERT_TRUE(decompress_media_db(*packed, root() / "live-back.db").ok());
    EXPECT_EQ(scalar(root() / "live-back.db", "SELECT title FROM media_items"), "Alien");

    // The same through the encrypted path. No key is passed in; both calls get just media() and
    // paths.
    const auto sealed = encrypt_media_db(media(), std::nullopt, root() / "live.enc");
    ASSERT_TRUE(sealed.ok()) << sealed.error().message;
    ASSERT_TRUE(decrypt_media_db(media(), root() / "live.enc", root() / "live-open.db").ok());
    EXPECT_EQ(scalar(root() / "live-open.db", "SELECT title FROM media_items"), "Alien");
    // The consistent copies they were made from are not left in the working folder.
    for (const auto& entry : fs::directory_iterator(media_backup_temp_dir(media()).value()))
        EXPECT_EQ(entry.path().filename().string().find("-source.db"), std::string::npos) << entry.path();
}

TEST_F(MediaPublicationFormats, RemoteNames)
{
    struct Case
    {
        // The setting is the input; each other field is the name expected from one naming
        // function, the last one for variant "full".
        std::string setting, plain, compressed, no_music, music_only, encrypted, manifest_full;
    };

    // Blank settings fall back to a default name. Endings .enc and .gz come off in any letter
    // case, then a database extension is kept or .db is supplied: x.db.gz.enc gives x.db, while
    // x.tar.gz keeps its .tar and gives x.tar.db. Variant marks go before the extension, and the
    // stem keeps its own letter case.
    const std::vector<Case> cases = {
        {"",
         "quiverly_media_index.db",
         "quiverly_media_index.db.gz",
         "quiverly_media_index.no_music.db.gz",
         "quiverly_media_index.music_only.db.gz",
         "quiverly_media_index.db.gz.enc",
         "quiverly_media_index.full.manifest.json.gz"},
        {"   ",
         "quiverly_media_index.db",
         "quiverly_media_index.db.gz",
         "quiverly_media_index.no_music.db.gz",
         "quiverly_media_index.music_only.db.gz",
         "quiverly_media_index.db.gz.enc",
         "quiverly_media_index.full.manifest.json.gz"},
        {"quiverly_media_index.enc",
         "quiverly_media_index.db",
         "quiverly_media_index.db.gz",
         "quiverly_media_index.no_music.db.gz",
         "quiverly_media_index.music_only.db.gz",
         "quiverly_media_index.db.gz.enc",
         "quiverly_media_index.full.manifest.json.gz"},
        {"catalog.sqlite",
         "catalog.sqlite",
         "catalog.sqlite.gz",
         "catalog.no_music.sqlite.gz",
         "catalog.music_only.sqlite.gz",
         "catalog.sqlite.gz.enc",
         "catalog.full.manifest.json.gz"},
        {"backup",
         "backup.db",
         "backup.db.gz",
         "backup.no_music.db.gz",
         "backup.music_only.db.gz",
         "backup.db.gz.enc",
         "backup.full.manifest.json.gz"},
        {"x.dbz",
         "x.db",
         "x.db.gz",
         "x.no_music.db.gz",
         "x.music_only.db.gz",
         "x.db.gz.enc",
         "x.full.manifest.json.gz"},
        {"x.db.gz.enc",
         "x.db",
         "x.db.gz",
         "x.no_music.db.gz",
         "x.music_only.db.gz",
         "x.db.gz.enc",
         "x.full.manifest.json.gz"},
        {"x.tar.gz",
         "x.tar.db",
         "x.tar.db.gz",
         "x.tar.no_music.db.gz",
         "x.tar.music_only.db.gz",
         "x.tar.db.gz.enc",
         "x.tar.full.manifest.json.gz"},
        {"Catalog.DB.GZ",
         "Catalog.DB",
         "Catalog.DB.gz",
         "Catalog.no_music.DB.gz",
         "Catalog.music_only.DB.gz",
         "Catalog.DB.gz.enc",
         "Catalog.full.manifest.json.gz"},
        {"c.sqlite3.ENC",
         "c.sqlite3",
         "c.sqlite3.gz",
         "c.no_music.sqlite3.gz",
         "c.music_only.sqlite3.gz",
         "c.sqlite3.gz.enc",
         "c.full.manifest.json.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(plain_remote_name(c.setting), c.plain);
        EXPECT_EQ(compressed_remote_name(c.setting), c.compressed);
        EXPECT_EQ(no_music_remote_name(c.setting), c.no_music);
        EXPECT_EQ(music_only_remote_name(c.setting), c.music_only);
        EXPECT_EQ(encrypted_compressed_remote_name(c.setting), c.encrypted);
        EXPECT_EQ(manifest_remote_name(c.setting, "full"), c.manifest_full);
    }
    // A variant's own name and the plain one share the stem.
    EXPECT_EQ(manifest_remote_name("quiverly_media_index.no_music.db.gz", "no_music"),
              "quiverly_media_index.no_music.manifest.json.gz");
    EXPECT_EQ(manifest_remote_name("", "no_music"), "quiverly_media_index.no_music.manifest.json.gz");
    // The variant mark already in the setting is recognised in any letter case and written once,
    // in lower case, not added a second time.
    EXPECT_EQ(manifest_remote_name("catalog.MUSIC_ONLY.sqlite.gz", "music_only"),
              "catalog.music_only.manifest.json.gz");
    const std::string from(64, 'a');
    // 64 characters whose beginning differs from the rest, so the expected name shows which part
    // of the version is used: the first 12, 0123456789ab.
    const std::string to = "0123456789abcdef" + std::string(48, 'f');
    EXPECT_EQ(patch_remote_name("", from, to, "no_music"),
              "quiverly_media_index.no_music.aaaaaaaaaaaa-0123456789ab.patch.db.gz");
    // An empty version on either side becomes the word none, so the name keeps its shape.
    EXPECT_EQ(patch_remote_name("", "", to, "full"),
              "quiverly_media_index.full.none-0123456789ab.patch.db.gz");
    EXPECT_EQ(patch_remote_name("", from, "", "full"),
              "quiverly_media_index.full.aaaaaaaaaaaa-none.patch.db.gz");
}

TEST_F(MediaPublicationFormats, SafeTempFileNames)
{
    // Just the last path part counts, trimmed of blanks. A run of other characters becomes one
    // underscore: two blanks in "a  b!!c.db" give one, and so do the two UTF-8 bytes of é. When
    // nothing remains, as for "dir/" or blanks, the fallback is used.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"quiverly_media_index.db.gz", "f"}, "quiverly_media_index.db.gz"},
        {{"", "fallback.db"}, "fallback.db"},
        {{"dir/sub/name.db", "f"}, "name.db"},
        {{"  spaced name.db  ", "f"}, "spaced_name.db"},
        {{"a  b!!c.db", "f"}, "a_b_c.db"},
        {{"café.db", "f"}, "caf_.db"},
        {{"dir/", "fb"}, "fb"},
        {{"   ", "fb"}, "fb"},
        {{"x-y_z.1", "f"}, "x-y_z.1"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(safe_temp_file_name(input.first, input.second), expected) << input.first;
}

TEST_F(MediaPublicationFormats, CaptionsAreGoldenText)
{
    // Fields not set here keep their defaults, encrypted and key_id among them; the first expected
    // text therefore says Encrypted: 0 and ends at the digest with no key line.
    SnapshotCaption snapshot;
    snapshot.updated_at = "2026-12-29 03:00:00";
    snapshot.catalog_version = std::string(64, 'c');
    snapshot.variant = "no_music";
    snapshot.uncompressed_size = 2048;
    snapshot.file_name = "quiverly_media_index.no_music.db.gz";
    snapshot.sha256 = std::string(64, 'd');
    // The music flags and the description are not set above; they follow from the variant. The
    // text is compared whole, so line order and the absent final newline are fixed too.
    EXPECT_EQ(snapshot_caption(snapshot),
              "Quiverly-Media-DB\n"
              "Version: 17\n"
              "Updated-At: 2026-12-29 03:00:00\n"
              "Catalog-Version: " +
                  std::string(64, 'c') +
                  "\n"
                  "Variant: no_music\n"
                  "Includes-Music: 0\n"
                  "Music-Only: 0\n"
                  "Description: librerie TV/video senza catalogo musica\n"
                  "Encrypted: 0\n"
                  "Compressed: gzip\n"
                  "Uncompressed-Size: 2048\n"
                  "File-Name: quiverly_media_index.no_music.db.gz\n"
                  "SHA256: " +
                  std::string(64, 'd'));
    // The same object is reused, so version, time, size and digest carry over. This variant counts
    // as including music, and with encryption and a key id set, a Key-Id line follows the digest.
    snapshot.variant = "full_encrypted";
    snapshot.encrypted = true;
    snapshot.file_name = "quiverly_media_index.db.gz.enc";
    snapshot.key_id = "0a1b2c3d";
    EXPECT_EQ(snapshot_caption(snapshot),
              "Quiverly-Media-DB\n"
              "Version: 17\n"
              "Updated-At: 2026-12-29 03:00:00\n"
              "Catalog-Version: " +
                  std::string(64, 'c') +
                  "\n"
                  "Variant: full_encrypted\n"
                  "Includes-Music: 1\n"
                  "Music-Only: 0\n"
                  "Description: backup desktop cifrato completo\n"
                  "Encrypted: 1\n"
                  "Compressed: gzip\n"
                  "Uncompressed-Size: 2048\n"
                  "File-Name: quiverly_media_index.db.gz.enc\n"
                  "SHA256: " +
                  std::string(64, 'd') +
                  "\n"
                  "Key-Id: 0a1b2c3d");
    // Filled by position: variant, from, to, number of operations, digest. Reordering the struct's
    // fields would swap the two versions without a compile error.
    EXPECT_EQ(patch_caption({"music_only", std::string(64, '1'), std::string(64, '2'), 7, "e"}),
              "Quiverly-Media-DB-Patch\n"
              "Version: 17\n"
              "Variant: music_only\n"
              "Includes-Music: 1\n"
              "From-Version: " +
                  std::string(64, '1') +
                  "\n"
                  "To-Version: " +
                  std::string(64, '2') +
                  "\n"
                  "Patch-Format: sqlite-gzip\n"
                  "Operations: 7\n"
                  "SHA256: e");
    // Also filled by position: variant, latest version, patch count, snapshot message, digest.
    EXPECT_EQ(manifest_caption({"full", std::string(64, '3'), 1, "4242", "f"}),
              "Quiverly-Media-DB-Manifest\n"
              "Version: 17\n"
              "Variant: full\n"
              "Includes-Music: 1\n"
              "Latest-Version: " +
                  std::string(64, '3') +
                  "\n"
                  "Patch-Count: 1\n"
                  "Snapshot-Message: 4242\n"
                  "SHA256: f");
    EXPECT_EQ(variant_description("full"), "tutte le librerie inclusa musica");
    EXPECT_EQ(variant_description("music_only", false), "solo catalogo musica con indici app ottimizzati");
    // An unknown variant gets the description of the full one instead of an error.
    EXPECT_EQ(variant_description("anything"), "tutte le librerie inclusa musica");
}

TEST_F(MediaPublicationFormats, TableAndColumnTests)
{
    auto db = storage::sqlite::open(media().file()).value();
    EXPECT_TRUE(table_exists(*db, "media_items"));
    EXPECT_FALSE(table_exists(*db, "no_such_table"));
    EXPECT_TRUE(column_exists(*db, "media_items", "source_path"));
    EXPECT_FALSE(column_exists(*db, "media_items", "nothing"));
    // Asking for a column of a table that does not exist answers false and does not fail.
    EXPECT_FALSE(column_exists(*db, "no_such_table", "id"));
}

TEST_F(MediaPublicationFormats, WorkingFoldersLieBesideTheDatabase)
{
    EXPECT_EQ(media_backup_temp_dir(media()).value(), root() / "tmp" / "media-db-backup");
    EXPECT_EQ(media_incremental_dir(media()).value(), root() / "media-db-incremental");
    // The temporary folder must exist once its path has been asked for. For the incremental folder
    // just the path is checked.
    EXPECT_TRUE(fs::is_directory(root() / "tmp" / "media-db-backup"));
}

} // namespace
} // namespace qv::media::publishing
