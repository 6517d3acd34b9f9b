/*
 * Checks how a bot folder becomes a gzip-packed .qvapkg file, how that file is found again through
 * a cache index, and how media metadata is attached to its records. The tests follow the data:
 * names, hashes and file bytes first, then the walk that turns index rows into folders and items,
 * then the metadata lookups. The cached path runs in a fixed order: resolve the root, collect the
 * tree, sign it into a key, then store or look up under that key. Tests share state only within
 * themselves, through files below data_root() and rows they insert, so rows must be in place
 * before the walk or lookup that reads them.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "bot/delivery/app_packages/media_lookup.h"
#include "bot/delivery/app_packages/package_cache_index.h"
#include "bot/delivery/app_packages/package_format.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "storage/bot/bot_tree.h"
#include "storage/media/media_db.h"
#include "support/must.h"
#include "support/test_data.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot::app_packages::package_tests {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qv::test::must;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------- format

class AppPackageFormat : public storage::bot::test_support::BotDbTest
{
protected:
    // The package functions take this path and work in the app_packages directory beside it; the
    // config file itself is not created here.
    [[nodiscard]] fs::path config() const { return data_root() / "plugin" / "bot" / "config.json"; }

    // Must stay the sibling of config(), because tests compare paths returned by the writer with
    // this one.
    [[nodiscard]] fs::path package_dir() const { return data_root() / "plugin" / "bot" / "app_packages"; }

    /// A package file of `bytes` bytes in app_packages.
    fs::path package_file(const std::string& name, std::size_t bytes = 10) const
    {
        // Opening an ofstream does not create directories, and create_directories accepts one that
        // already exists, so the helper can be called repeatedly.
        fs::create_directories(package_dir());
        const auto path = package_dir() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the size on disk is final when the path is returned.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path;
    }
};

TEST_F(AppPackageFormat, SafeFilenames)
{
    // At 100 characters the seed is too long to be kept whole, yet it holds only allowed
    // characters, so cutting is the only thing that changes it.
    const std::string hundred(100, 'a');
    // A cut name carries the first 12 hex digits of the seed's SHA-256, so two long seeds that
    // share their first 76 characters still get different names.
    const auto digest = crypto::to_hex(crypto::sha256(hundred)).substr(0, 12);

    struct Case
    {
        std::string seed;
        std::string name;
    };

    // A run of refused characters becomes one underscore: three non-ASCII letters in a row give
    // "_", not three or seven. Blanks, dots and underscores are then trimmed from both ends.
    // "###%%%" shrinks to nothing that way and takes the fixed fallback name. The long seed gives
    // 76 + 3 + 12 = 91 characters before the extension.
    const Case cases[] = {
        {hundred, std::string(76, 'a') + " - " + digest + ".qvapkg"},
        {"###%%%", "quiverly-package.qvapkg"},
        {". . ..", "quiverly-package.qvapkg"},
        {"Serie \xC3\xA8 Dark", "Serie _ Dark.qvapkg"},
        {"Serie \xC3\xA8\xC3\xA9\xE2\x82\xAC Dark", "Serie _ Dark.qvapkg"},
        {"  Film - Heat (1995) - 0a1b2c3d ", "Film - Heat _1995_ - 0a1b2c3d.qvapkg"},
        {"_.Dark.._", "Dark.qvapkg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_filename(c.seed), c.name) << c.seed;
    // A 100-character seed of words: its cut keeps no trailing blank before " - ".
    const auto words = std::string(75, 'b') + " " + std::string(24, 'c');
    // The first 76 characters are 75 times 'b' and one blank. The blank has to go before the
    // separator is added, or the name would hold two blanks in a row.
    const auto cut = safe_filename(words);
    // 78 is the 75 letters plus the three characters of " - "; the digest that follows is left out
    // of the comparison.
    EXPECT_EQ(cut.substr(0, 78), std::string(75, 'b') + " - ");
}

TEST_F(AppPackageFormat, PositiveIntAndSha)
{
    // Values come as JSON of varying type. Fractions are cut, not rounded (2.9 gives 2), blanks
    // around a number are ignored, and zero is the answer for negatives, null, booleans and text
    // that is not a plain decimal number, so 0 can be read as "no value".
    const std::pair<json, std::int64_t> numbers[] = {{"1,5", 1},
                                                     {"-3", 0},
                                                     {"abc", 0},
                                                     {nullptr, 0},
                                                     {"", 0},
                                                     {" 42 ", 42},
                                                     {7, 7},
                                                     {2.9, 2},
                                                     {-4, 0},
                                                     {"0x10", 0},
                                                     {"nan", 0},
                                                     {true, 0}};
    for (const auto& [value, expected] : numbers)
        EXPECT_EQ(positive_int(value), expected) << value.dump();
    // The default length is 40 hex digits, the front part of a full SHA-256; passing 64 keeps the
    // whole digest.
    EXPECT_EQ(sha({"x"}), crypto::to_hex(crypto::sha256("x")).substr(0, 40));
    // Parts are joined with the byte 0x1f before hashing. The expected literal is split because a
    // hex escape takes as many hex digits as follow: written in one piece, "\x1fb" would be read
    // as a single, too large character.
    EXPECT_EQ(sha({"a", "b", "c"}, 64),
              crypto::to_hex(crypto::sha256("a\x1f"
                                            "b\x1f"
                                            "c")));
    // Without a separator both calls would hash "abc" and two different lists would share an id.
    EXPECT_NE(sha({"ab", "c"}), sha({"a", "bc"}));
    // Inner runs of blanks, tabs and newlines shrink to one blank and the ends are trimmed; the
    // second argument is used only when nothing remains.
    EXPECT_EQ(clean_name(std::string_view("  a \t b\n"), "x"), "a b");
    EXPECT_EQ(clean_name(std::string_view(" \t"), "x"), "x");
    EXPECT_EQ(stable_json(json{{"b", 1}, {"a", "Citt\xC3\xA0"}}), "{\"a\":\"Citt\xC3\xA0\",\"b\":1}");
}

TEST_F(AppPackageFormat, ImageAddresses)
{
    // After trimming, a leading slash marks a TMDB image path and gets the image host in front.
    // Full addresses pass through, and so does a bare name such as "abc.jpg", which is not taken
    // for a TMDB path.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"  ", ""},
        {"https://x.org/a.jpg", "https://x.org/a.jpg"},
        {"http://x.org/a.jpg", "http://x.org/a.jpg"},
        {"file:///tmp/a.jpg", "file:///tmp/a.jpg"},
        {" /abc.jpg ", "https://image.tmdb.org/t/p/original/abc.jpg"},
        {"abc.jpg", "abc.jpg"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(tmdb_image_url(value), expected) << value;
}

TEST_F(AppPackageFormat, MetadataCompleteness)
{
    // These cases fit a rule of one non-empty id plus at least two of overview, picture and
    // people. An empty people list "[]" still counts as people, a blank overview does not count as
    // text, and two empty ids fail a block that is otherwise rich enough. A value that is not an
    // object is incomplete rather than an error.
    const std::pair<json, bool> cases[] = {
        {json{{"tmdb_id", "1"}, {"overview", "x"}, {"people_json", "[]"}}, true},
        {json{{"provider_id", "1"}, {"poster_url", "https://p"}}, false},
        {json{{"poster_url", "https://p"}, {"overview", "x"}, {"people_json", "[1]"}}, false},
        {json{{"provider_id", "1"}, {"images", json::array({1})}, {"people", "a"}}, true},
        {json{{"provider_id", "1"}, {"overview", "   "}, {"people_json", "[]"}}, false},
        {json{{"provider_id", ""}, {"tmdb_id", ""}, {"overview", "x"}, {"poster_path", "/p"}}, false},
        {json::array(), false},
    };
    for (const auto& [block, complete] : cases)
        EXPECT_EQ(metadata_block_complete(block), complete) << block.dump();
    const json complete{{"tmdb_id", "1"}, {"overview", "x"}, {"poster_url", "u"}};
    // An empty metadata object at the top and an empty item list count as no metadata.
    EXPECT_FALSE(payload_has_media_metadata(json{{"metadata", json::object()}, {"items", json::array()}}));
    // One complete item block is enough; the empty top block and the folder record without
    // metadata do not end the search.
    EXPECT_TRUE(payload_has_media_metadata(json{{"metadata", json::object()},
                                                {"folders", json::array({json{{"id", "1"}}})},
                                                {"items", json::array({json{{"metadata", complete}}})}}));
    EXPECT_TRUE(payload_has_media_metadata(json{{"metadata", complete}}));
}

TEST_F(AppPackageFormat, ZeroValuesStayEmptyValuesGo)
{
    // Empty text, empty containers and null are dropped, but 0 and false are real answers: a
    // season number of 0 must not be confused with an unknown one.
    const json block{{"year", 0},
                     {"season_number", 0},
                     {"multipart", false},
                     {"title", ""},
                     {"images", json::array()},
                     {"extra", json::object()},
                     {"gone", nullptr},
                     {"name", "x"}};
    EXPECT_EQ(without_empty(block),
              (json{{"year", 0}, {"season_number", 0}, {"multipart", false}, {"name", "x"}}));
}

TEST_F(AppPackageFormat, GoldenPackageIsByteExact)
{
    const auto text = must(read_file(qv::test::test_data_path("bot/app_package.json")));
    const auto golden = must(read_file(qv::test::test_data_path("bot/app_package.qvapkg")));
    // Parsed as ordered_json because plain json sorts its keys, and the text could then not be
    // written back in the file's order.
    const auto document = ordered_json::parse(text);
    EXPECT_EQ(document_text(document), text); // key order and raw UTF-8 kept
    // The seed runs through the file name rules: the accented letter and both parentheses each
    // become an underscore, as the expected path shows.
    const auto written =
        must(write_payload_package(config(), document, "Serie - Citt\xC3\xA0 (2017) - 00000000"));
    EXPECT_EQ(written.path, package_dir() / "Serie - Citt_ _2017_ - 00000000.qvapkg");
    const auto bytes = must(read_file(written.path));
    EXPECT_EQ(written.bytes, static_cast<std::int64_t>(bytes.size()));
    // Compares compressed bytes, so a change of compression level or deflate implementation can
    // fail here even when the unpacked text is the same. The fatal form keeps the header checks
    // below from running on unexpected content.
    ASSERT_EQ(bytes, golden);
    // The fixed gzip header is 10 bytes long and index 9 is read below, so shorter data must stop
    // the test here.
    ASSERT_GT(bytes.size(), 10U);
    // 1f 8b is the gzip mark and 08 the deflate method. The length is passed explicitly so that
    // the string is built from exactly three bytes.
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes[3] & 0x08, 0) << "no FNAME";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "mtime 0";
    // Byte 9 names the operating system, and 255 means unknown. Together with the zero time and
    // the absent file name it keeps the header independent of where and when the package was
    // written.
    EXPECT_EQ(static_cast<unsigned char>(bytes[9]), 255);
    EXPECT_EQ(must(gunzip_member(bytes)), text);
    // Written again: the same bytes, the same file, no temporary file left.
    const auto again =
        must(write_payload_package(config(), document, "Serie - Citt\xC3\xA0 (2017) - 00000000"));
    EXPECT_EQ(must(read_file(again.path)), golden);
    // The directory holds only what this test wrote, so an exact match of the listing also proves
    // that no temporary file and no second copy remained.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(package_dir()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Serie - Citt_ _2017_ - 00000000.qvapkg"});
}

TEST_F(AppPackageFormat, GunzipRefusesDamage)
{
    // A gzip member ends with a checksum and a length, eight bytes in all. Dropping three bytes
    // leaves the length incomplete, and one extra byte breaks the rule that the input is exactly
    // one member. Both must be refused although the compressed data itself is intact.
    auto packed = must(gzip_member("{\"a\":1}"));
    EXPECT_FALSE(gunzip_member(packed.substr(0, packed.size() - 3)).ok());
    EXPECT_FALSE(gunzip_member(packed + "x").ok());
    EXPECT_FALSE(gunzip_member("not gzip").ok());
}

TEST_F(AppPackageFormat, DamagedIndexReadsEmpty)
{
    fs::create_directories(package_dir());
    // Covers an empty file, broken JSON and valid JSON that is not an object. Each is read as an
    // empty index, so a damaged cache costs a rebuild and not an error.
    for (const std::string text : {"", "[1,2]", "{broken", "\"x\""}) {
        // Opening for output truncates, so each text replaces the previous one; the temporary
        // stream is closed before the read on the next line.
        std::ofstream(package_dir() / "app_package_cache_index.json") << text;
        EXPECT_EQ(read_cache_index(config()), json::object()) << text;
    }
}

TEST_F(AppPackageFormat, LookupHonoursFileAndMetadata)
{
    const auto path = package_file("a.qvapkg", 10);
    // The size 3 is deliberately not the file's 10 bytes, and cache_hit is set on purpose, so the
    // test can tell stored values from those worked out at lookup.
    const json info{{"path", path.string()},
                    {"package_id", "p"},
                    {"bytes", 3},
                    {"metadata_present", false},
                    {"cache_hit", true}};
    must(store_cached_package_info(config(), "k1", info));
    const auto stored = read_cache_index(config())["k1"];
    // cache_hit describes one lookup, not the package, so it is stripped when storing and set
    // again on a hit.
    EXPECT_FALSE(stored["info"].contains("cache_hit"));
    EXPECT_EQ(stored["path"], path.string());
    // The stamp carries an explicit UTC offset in the same form as the hand-written stamps of the
    // eviction test.
    EXPECT_TRUE(stored["stored_at"].get<std::string>().ends_with("+00:00"));

    // Asking for metadata turns the entry into a miss, because it was stored with metadata_present
    // false; the same key without that demand is a hit.
    EXPECT_FALSE(cached_package_info(config(), "k1", true).has_value());
    const auto hit = cached_package_info(config(), "k1", false);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)["cache_hit"], true);
    EXPECT_EQ((*hit)["bytes"], 10); // the file's current size, not the stored one
    EXPECT_FALSE(cached_package_info(config(), "other").has_value());

    std::ofstream(path, std::ios::trunc).flush(); // emptied: a miss
    EXPECT_FALSE(cached_package_info(config(), "k1").has_value());
    fs::remove(path); // vanished: a miss
    EXPECT_FALSE(cached_package_info(config(), "k1").has_value());
}

TEST_F(AppPackageFormat, The2001stEntryEvictsTheOldest)
{
    const auto kept_file = package_file("old.qvapkg");
    json index = json::object();
    // Fills the index to its limit of 2000 entries directly, so that the single store below is
    // what pushes it over.
    for (int i = 0; i < 2000; ++i) {
        char stamp[40];
        // Gives a distinct second for each index: 1999 becomes 00:33:19. Minutes and seconds are
        // zero-padded, so the stamps sort by time when compared as text too.
        std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02d+00:00", i / 60 % 60, i % 60);
        index["key" + std::to_string(i)] =
            json{{"stored_at", i == 17 ? std::string("2020-01-01T00:00:00+00:00") : std::string(stamp)},
                 {"path", kept_file.string()},
                 {"info", json{{"path", kept_file.string()}}}};
    }
    ASSERT_TRUE(write_cache_index(config(), index));
    // This makes 2001 entries for a moment; one has to leave to get back to 2000.
    must(store_cached_package_info(config(), "new", json{{"path", kept_file.string()}}));
    const auto after = read_cache_index(config());
    EXPECT_EQ(after.size(), 2000U);
    EXPECT_FALSE(after.contains("key17"));
    EXPECT_TRUE(after.contains("new"));
    // key0 is the oldest of the 2026 stamps and would be the next to go, so its presence shows
    // that only one entry was evicted.
    EXPECT_TRUE(after.contains("key0"));
    // Eviction drops the index entry and leaves the package file alone; here the other entries
    // still point to the same file.
    EXPECT_TRUE(fs::exists(kept_file));
}

TEST_F(AppPackageFormat, ConcurrentStoresLoseNothing)
{
    const auto path = package_file("p.qvapkg");
    std::vector<std::thread> threads;
    // Eight threads store five distinct keys each, 40 in all. A store has to read the index, add
    // to it and write it back, so without mutual exclusion two threads could start from the same
    // content and one would wipe out the other's entry.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(store_cached_package_info(config(),
                                                      "t" + std::to_string(t) + "-" + std::to_string(i),
                                                      json{{"path", path.string()}})
                                .ok());
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(read_cache_index(config()).size(), 40U);
}

TEST_F(AppPackageFormat, NextWriteRemovesAKilledWritersTemporaryFile)
{
    const auto path = package_file("p.qvapkg");
    // The name has the pattern of the index writer's own temporary files, a fixed prefix and 16
    // hex digits. Clean-up goes by that name, so the second hidden .tmp file with another prefix
    // must survive.
    const auto stale = package_dir() / ".cache-index-0011223344556677.tmp";
    const auto unrelated = package_dir() / ".cache-other.tmp";
    std::ofstream(stale) << "{\"half";
    std::ofstream(unrelated) << "keep";
    must(store_cached_package_info(config(), "k", json{{"path", path.string()}}));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_TRUE(read_cache_index(config()).contains("k"));
}

// ------------------------------------------------------------------------------------------------ tree

class PackageTree : public storage::bot::test_support::BotIndexTest
{
protected:
    // EXPECT is used because a fatal ASSERT returns from the function, which a constructor does
    // not allow.
    PackageTree() { EXPECT_TRUE(storage::bot::create_tables().ok()); }

    // Pulls one column out of a record list so that order and content are compared in one go. Each
    // record must have the key, with a string value.
    static std::vector<std::string> field_of(const ordered_json& records, const char* key)
    {
        std::vector<std::string> out;
        for (const auto& record : records)
            out.push_back(record[key].get<std::string>());
        return out;
    }

    // The type is written in full because inside this class the plain name means the fixture. Each
    // call makes its own lookup, so two walks share nothing, and a failing walk cannot be tested
    // through here since must expects success.
    app_packages::PackageTree walk(const std::string& root, std::int64_t max = kDefaultMaxItems)
    {
        MainLookup main;
        const auto place = resolve_package_root(main, root);
        return must(collect_package_tree(main, place.root_id, place.library_id, place.root_name, max));
    }

    // One transaction spares SQLite a commit for each row, which matters at 50,000 rows. `first`
    // shifts message ids and names so that a second call adds new files instead of repeating old
    // ones.
    void many_files(const std::string& parent, int count, int first = 0)
    {
        index_sql("BEGIN");
        for (int i = first; i < first + count; ++i)
            file("m" + std::to_string(i), parent, "f" + std::to_string(i) + ".mkv");
        index_sql("COMMIT");
    }
};

using Tree = app_packages::PackageTree;

TEST_F(PackageTree, GroupsPartsAndSingleFiles)
{
    folder("R", "", "Root");
    file("1", "R", "single.mkv", 0);
    file("2", "R", "solo.mkv.001", 5);
    file("3", "R", "big.mkv.001", 10);
    file("4", "R", "big.mkv.002", 20);
    file("5", "R", "big.mkv.003", 30);
    const Tree tree = walk("R");
    ASSERT_EQ(tree.items.size(), 3U);
    // Items come in name order: big, single, solo.
    const auto& big = tree.items[0];
    EXPECT_EQ(big["name"], "big.mkv");
    EXPECT_EQ(big["multipart"], true);
    EXPECT_EQ(big["part_count"], 3);
    // The three parts became one item whose refs follow the part numbers, counted from 1; a
    // receiver can join them in this order.
    EXPECT_EQ(field_of(big["refs"], "message_id"), (std::vector<std::string>{"3", "4", "5"}));
    std::vector<int> numbers;
    for (const auto& part : big["refs"])
        numbers.push_back(part["part_index"].get<int>());
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(big["refs"][1]["size"], 20);
    EXPECT_EQ(big["refs"][1]["file_name"], "big.mkv.002");
    // Built from "channel:message" pairs in part order at the full 64 digits, so it changes when a
    // message is replaced even if the names stay the same.
    EXPECT_EQ(big["refs_signature"], sha({"-1001:3", "-1001:4", "-1001:5"}, 64));
    const auto& single = tree.items[1];
    EXPECT_EQ(single["name"], "single.mkv");
    EXPECT_EQ(single["multipart"], false);
    ASSERT_EQ(single["refs"].size(), 1U);
    // A single file leaves the name in its ref empty, as the item already carries it; parts need
    // theirs because the item shows the joined name without .001.
    EXPECT_EQ(single["refs"][0]["file_name"], "");
    EXPECT_EQ(single["refs"][0]["size"], 0);
    EXPECT_EQ(single["path"], "Root/single.mkv");
    // The item id is derived from ids, name and the refs signature, not drawn at random, so
    // walking an unchanged tree again gives the same id.
    EXPECT_EQ(single["id"], sha({"R", "R", "single.mkv", single["refs_signature"].get<std::string>()}));
    // A .001 file with no further parts is not multipart, whatever its name suggests.
    const auto& solo = tree.items[2];
    EXPECT_EQ(solo["multipart"], false);
    EXPECT_EQ(solo["part_count"], 1);
}

TEST_F(PackageTree, SubfoldersByNameWithoutCaseThenId)
{
    // "a" and "A" are equal without case, so the id decides: 1 comes before 3. Rows are inserted
    // in another order, which shows that insertion order plays no part.
    folder("R", "", "Root");
    folder("2", "R", "b");
    folder("3", "R", "A");
    folder("1", "R", "a");
    const Tree tree = walk("R");
    EXPECT_EQ(field_of(tree.folders, "name"), (std::vector<std::string>{"Root", "a", "A", "b"}));
    EXPECT_EQ(field_of(tree.folders, "path"),
              (std::vector<std::string>{"Root", "Root/a", "Root/A", "Root/b"}));
    EXPECT_EQ(field_of(tree.folders, "parent_id"), (std::vector<std::string>{"", "R", "R", "R"}));
}

TEST_F(PackageTree, MonitoredSubfolderShowsItsAlias)
{
    folder("R", "", "Root");
    folder("S", "R", "Stagione 1");
    folder("E", "S", "Extra");
    // The alias replaces the displayed name only. Paths keep the indexed folder name, also for the
    // folders below, so Extra stays under "Root/Stagione 1".
    must(storage::bot::add_folder("S", "Stagione 1", "Prima stagione"));
    const Tree tree = walk("R");
    EXPECT_EQ(field_of(tree.folders, "name"), (std::vector<std::string>{"Root", "Prima stagione", "Extra"}));
    EXPECT_EQ(field_of(tree.folders, "path"),
              (std::vector<std::string>{"Root", "Root/Stagione 1", "Root/Stagione 1/Extra"}));
}

TEST_F(PackageTree, OneMessageInTwoFoldersIsListedOnce)
{
    // The index keys files by (channel, message); an older one did not, and listed a message twice.
    index_sql("CREATE TABLE files_copy AS SELECT * FROM files WHERE 0");
    // CREATE TABLE ... AS SELECT copies columns but no keys or unique constraints, and WHERE 0
    // copies no rows. The swap therefore gives an empty table that accepts the same message twice.
    index_sql("DROP TABLE files");
    index_sql("ALTER TABLE files_copy RENAME TO files");
    folder("R", "", "Root");
    folder("A", "R", "a");
    folder("B", "R", "b");
    file("9", "B", "twice.mkv");
    file("9", "A", "twice.mkv");
    const Tree tree = walk("R");
    ASSERT_EQ(tree.items.size(), 1U);
    // Folder a is walked before b, so its copy is kept, although the row in B was inserted first.
    EXPECT_EQ(tree.items[0]["folder_id"], "A");
}

TEST_F(PackageTree, LoopIsWalkedOncePerFolder)
{
    // Each folder is the other's parent. Both the walk down and the climb up have to remember
    // visited ids, or neither would end.
    folder("A", "B", "a");
    folder("B", "A", "b");
    file("1", "A", "x.mkv");
    const Tree tree = walk("A");
    EXPECT_EQ(field_of(tree.folders, "id"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(tree.items.size(), 1U);
    // The chain runs from the outermost folder down to the one asked for; climbing from A reaches
    // B, whose parent A has been seen, and stops.
    const auto chain = folder_ancestor_chain("A", "");
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_EQ(chain[0].id, "B");
    EXPECT_EQ(chain[1].id, "A");
}

TEST_F(PackageTree, AncestorChainStopsAtTheStop)
{
    folder("T", "", "Top");
    folder("M", "T", "Mid");
    folder("L", "M", "");
    // The stop folder belongs to the chain but nothing above it does, so Top is left out. A blank
    // start id gives an empty chain.
    const auto chain = folder_ancestor_chain("L", "M");
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_EQ(chain[0].name, "Mid");
    EXPECT_EQ(chain[1].name, "L"); // no name: the id
    EXPECT_TRUE(folder_ancestor_chain(" ", "").empty());
}

TEST_F(PackageTree, LimitPassesAtFiftyThousandAndFailsAfter)
{
    folder("R", "", "Root");
    // Exactly 50,000 items still pass; the limit is broken only by the next one.
    many_files("R", 50000);
    EXPECT_EQ(walk("R").items.size(), 50000U);
    const auto at_limit = estimate_app_package_size("R");
    EXPECT_FALSE(at_limit.too_big);
    EXPECT_EQ(at_limit.items, 50000);
    // Starts at 50000 so that the new file is m50000 and does not repeat an id of the first batch.
    many_files("R", 1, 50000);
    MainLookup main;
    // Calls the collector directly, because the error has to be inspected here instead of ending
    // in must.
    const auto over = collect_package_tree(main, "R", "R", "Root");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "Pacchetto troppo grande: oltre 50000 file");
    // Where the walk fails, the estimate still answers: it sets too_big and gives counts, so a
    // caller can tell the user how large the folder is. The root itself is the one folder counted.
    const auto estimate = estimate_app_package_size("R");
    EXPECT_TRUE(estimate.too_big);
    EXPECT_EQ(estimate.items, 50001);
    EXPECT_EQ(estimate.parts, 50001);
    EXPECT_EQ(estimate.folders, 1);
}

TEST_F(PackageTree, EstimateMatchesTheWalkOnOneConnection)
{
    folder("R", "", "Root");
    folder("S1", "R", "Stagione 1");
    folder("S2", "R", "Stagione 2");
    folder("X", "S2", "Extra");
    // The tree has 20 episodes, one two-part file and one extra: 22 items, 23 parts and 4 folders
    // including the root. Parts and items differ, so mixing them up would show.
    for (int i = 0; i < 20; ++i)
        file("s1-" + std::to_string(i), "S1", "e" + std::to_string(i) + ".mkv");
    file("g1", "S2", "g.mkv.001");
    file("g2", "S2", "g.mkv.002");
    file("x1", "X", "bonus.mkv");
    const Tree tree = walk("R");
    std::int64_t parts = 0;
    for (const auto& item : tree.items)
        parts += item["part_count"].get<std::int64_t>();
    // The counter keeps running across lookups, and the walk above has already added to it, so
    // only the difference is meaningful.
    const auto before = MainLookup::connections_opened();
    const auto estimate = estimate_app_package_size("R");
    EXPECT_EQ(MainLookup::connections_opened() - before, 1);
    EXPECT_EQ(estimate.items, static_cast<std::int64_t>(tree.items.size()));
    EXPECT_EQ(estimate.parts, parts);
    EXPECT_EQ(estimate.folders, static_cast<std::int64_t>(tree.folders.size()));
    EXPECT_FALSE(estimate.too_big);
    // An unknown id still counts as a root folder with nothing in it, while a blank id is no
    // folder at all and gives 0.
    const auto missing = estimate_app_package_size("nothing");
    EXPECT_EQ(missing.folders, 1);
    EXPECT_EQ(missing.items, 0);
    EXPECT_EQ(estimate_app_package_size("  ").folders, 0);
}

TEST_F(PackageTree, KeyFollowsNamesAndFiles)
{
    folder("R", "", "Root");
    file("1", "R", "a.mkv", 10);
    MainLookup main;
    const auto root = resolve_package_root(main, "R");
    const auto tree = must(collect_package_tree(main, "R", root.library_id, root.root_name));
    const auto key = package_signature("folder", root, "@qvbot", "Quiverly", tree);
    EXPECT_EQ(key.size(), 64U);
    // The leading @ and the blanks around the display name do not matter, so different spellings
    // of one bot share a cached package.
    EXPECT_EQ(key, package_signature("folder", root, "qvbot", " Quiverly ", tree));
    EXPECT_NE(key, package_signature("folder", root, "qvbot", "Altro", tree));
    EXPECT_NE(key, package_signature("folder", root, "otherbot", "Quiverly", tree));
    // An empty display name is the user name.
    EXPECT_EQ(package_signature("folder", root, "qvbot", "", tree),
              package_signature("folder", root, "qvbot", "qvbot", tree));
    // Only the name changes; message and folder stay the same, yet the key must differ because the
    // package holds the name.
    index_sql("UPDATE files SET file_name = 'b.mkv'");
    // A new lookup is made after each change of the rows, so that nothing read through the earlier
    // one can enter this tree.
    MainLookup fresh;
    const auto renamed = must(collect_package_tree(fresh, "R", root.library_id, root.root_name));
    EXPECT_NE(key, package_signature("folder", root, "@qvbot", "Quiverly", renamed));
    // The name is put back first, so the different key can only come from the changed size.
    index_sql("UPDATE files SET file_name = 'a.mkv', peso = 11");
    MainLookup resized;
    const auto grown = must(collect_package_tree(resized, "R", root.library_id, root.root_name));
    EXPECT_NE(key, package_signature("folder", root, "@qvbot", "Quiverly", grown));
}

TEST_F(PackageTree, CachedPackageNeedsTheSameKey)
{
    folder("R", "", "Root");
    file("1", "R", "a.mkv", 10);
    const auto config_path = data_root() / "plugin" / "bot" / "config.json";
    MainLookup main;
    const auto root = resolve_package_root(main, "R");
    const auto tree = must(collect_package_tree(main, "R", root.library_id, root.root_name));
    // Repeats by hand the steps that get_cached_app_package must follow: if root, names or tree
    // went into the key differently, the lookup below would miss.
    const auto key = package_signature("folder", root, "qvbot", "Quiverly", tree);
    // The payload need not match the tree, since a hit depends on the key and the file, not on
    // what is packed inside.
    const auto written = must(write_payload_package(config_path, ordered_json{{"format", "x"}}, "seed"));
    must(store_cached_package_info(
        config_path, key, json{{"path", written.path.string()}, {"metadata_present", true}}));
    const auto hit = get_cached_app_package(config_path, "R", "qvbot", "Quiverly");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)["cache_hit"], true);
    EXPECT_FALSE(get_cached_app_package(config_path, "R", "qvbot", "Altro").has_value());
    // With a limit of 0 the single file is already too many. The failed walk is reported as a
    // miss, not as an error.
    EXPECT_FALSE(
        get_cached_app_package(config_path, "R", "qvbot", "Quiverly", 0).has_value()); // over the limit
    EXPECT_FALSE(get_cached_app_package(config_path, "", "qvbot", "Quiverly").has_value());
}

// -------------------------------------------------------------------------------------------- metadata

class PackageMetadata : public storage::bot::test_support::BotIndexTest
{
protected:
    PackageMetadata()
    {
        EXPECT_TRUE(storage::bot::create_tables().ok());
        m_media = std::make_unique<storage::media::MediaDb>();
        EXPECT_TRUE(m_media->init_media_db().ok());
        // Fixes library 1 as series and 2 as films; the numbers passed to item() refer to these.
        // The root folder ids are the ones tests use when they create matching folders.
        media_sql(
            "INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
            "(1, 'Serie', 'series', 'SER', 't', 't'), (2, 'Film', 'movie', 'FILM', 't', 't')");
    }

    void media_sql(const std::string& sql)
    {
        // The connection is opened on first use and then kept. BEGIN and COMMIT are sent through
        // separate calls and would not belong together on different connections.
        if (!m_conn) {
            auto db = m_media->connect_media_db();
            // A failure leaves only this helper, not the calling test; the connection stays null,
            // so the next call tries to open it again.
            ASSERT_TRUE(db.ok());
            m_conn = std::move(db).value();
        }
        m_conn->exec(sql);
    }

    void item(int id,
              int library,
              const std::string& type,
              const std::string& title,
              const std::string& folder,
              const std::string& message = {},
              const std::string& extra_columns = {},
              const std::string& extra_values = {})
    {
        // Values are pasted into the statement without quoting, so titles and ids must not contain
        // an apostrophe. The extra columns and values must begin with a comma and match in number
        // and order. An empty message stores NULL for both channel and message, which leaves the
        // row reachable by folder, file name or part rows; the file name is the title plus ".mkv".
        media_sql("INSERT INTO media_items (id, library_id, type, title, folder_id, file_channel_id, "
                  "file_message_id, "
                  "file_name" +
                  extra_columns + ", created_at, updated_at) VALUES (" + std::to_string(id) + ", " +
                  std::to_string(library) + ", '" + type + "', '" + title + "', '" + folder + "', " +
                  (message.empty() ? std::string("NULL, NULL") : "'-1001', '" + message + "'") + ", '" +
                  title + ".mkv'" + extra_values + ", 't', 't')");
    }

    // Uses the same channel id as item(), so that only the message id decides whether a row
    // matches.
    static json parts(std::initializer_list<std::string> messages)
    {
        json out = json::array();
        for (const auto& message : messages)
            out.push_back(json{{"channel_id", "-1001"}, {"message_id", message}});
        return out;
    }

    std::unique_ptr<storage::media::MediaDb> m_media;
    // Declared after m_media so that it is destroyed first, closing the connection before the
    // object that opened it goes away.
    std::unique_ptr<storage::sqlite::Database> m_conn;
};

TEST_F(PackageMetadata, FolderTitleYear)
{
    // Only a plausible year in parentheses with a title before it counts. 2049 stays in the title
    // because it has no parentheses, 1899 is too early, and "(2010)" alone would leave no title;
    // in the last two cases the whole text is kept and the year is 0. Text after the year is
    // dropped.
    const std::tuple<std::string, std::string, int> cases[] = {
        {"Inception (2010) [1080p]", "Inception", 2010},
        {"Blade Runner 2049 (2017)", "Blade Runner 2049", 2017},
        {"Metropolis (1899)", "Metropolis (1899)", 0},
        {"(2010)", "(2010)", 0},
        {"  Heat   (1995)", "Heat", 1995},
        {"Dark(2017)", "Dark", 2017},
    };
    for (const auto& [text, title, year] : cases)
        EXPECT_EQ(folder_title_year(text), std::make_pair(title, year)) << text;
}

TEST_F(PackageMetadata, FolderAnswersTheSeriesRow)
{
    // The season row comes first with the lower id, so answering with the series needs a rank by
    // type and not the first match.
    item(1, 1, "season", "Stagione 1", "D");
    item(2, 1, "series", "Dark", "D");
    MediaLookup media;
    ASSERT_TRUE(media.available());
    EXPECT_EQ(media.folder_metadata("D", {"series", "season"})["media_db_item_id"], 2);
    // The list filters types but sets no preference: series still wins when named last. Case and
    // blanks in it are ignored.
    EXPECT_EQ(media.folder_metadata("D", {" SEASON ", "series"})["media_db_item_id"], 2);
    EXPECT_EQ(media.folder_metadata("D", {"season"})["media_db_item_id"], 1);
    EXPECT_EQ(media.folder_metadata("D")["media_db_item_id"], 2);
    EXPECT_TRUE(media.folder_metadata("none").empty());
    // The year in the text is a condition, so a row without one is no match; the same title
    // without a year is found whatever its case.
    const auto titled = media.title_metadata("dark (2017)", {"series"});
    EXPECT_TRUE(titled.empty()); // the row has no year
    EXPECT_EQ(media.title_metadata("DARK", {"series"})["media_db_item_id"], 2);
}

TEST_F(PackageMetadata, DirectRowBeatsPartsAndEpisodeBeatsFilm)
{
    // Message 7 is claimed three times: directly by a film and an episode, and through a part row
    // by item 3. The film has the lowest id, so the episode can only win by its type.
    item(1, 2, "movie", "Film", "F", "7");
    item(2, 1, "episode", "Episodio", "F", "7");
    item(3, 1, "episode", "Via parti", "F");
    media_sql(
        "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
        "VALUES (3, 1, '-1001', '7', 't', 't'), (3, 2, '-1001', '8', 't', 't')");
    MediaLookup media;
    EXPECT_EQ(media.file_metadata("F", "x", parts({"7"}))["media_db_item_id"], 2);
    // Message 8 exists only as a part, so the part rows answer when no direct row does.
    EXPECT_EQ(media.file_metadata("F", "x", parts({"8"}))["media_db_item_id"], 3);
    // No row knows message 99; the file name within folder F is the last resort, and without a
    // name the result is empty.
    EXPECT_EQ(media.file_metadata("F", "Film.mkv", parts({"99"}))["media_db_item_id"], 1);
    EXPECT_TRUE(media.file_metadata("F", "", parts({"99"})).empty());
}

TEST_F(PackageMetadata, BlockOfOneItem)
{
    item(5, 2, "movie", "Heat", "H", "41", ", year, duration", ", 1995, 170.5");
    // The nfo row is older and has text of its own, but tmdb outranks it. Its empty runtime and
    // rating must not leak into the block either.
    media_sql(
        "INSERT INTO media_metadata (item_id, provider, provider_id, overview, runtime, rating, created_at, "
        "updated_at) VALUES (5, 'nfo', 'n1', 'nfo text', 0, NULL, 't', 't'), (5, 'tmdb', '949', 'LA.', 170, "
        "7.9, 't', 't')");
    // Mixed on purpose: an address in either column, a type called clearlogo, rows out of display
    // order and one that is not selected.
    media_sql(
        "INSERT INTO media_images (item_id, type, provider, url_original, remote_url, cache_key, selected, "
        "created_at) VALUES (5, 'backdrop', 'tmdb', NULL, '/b.jpg', 'c1', 1, 't'), (5, 'poster', 'tmdb', "
        "'https://x/p.jpg', NULL, NULL, 1, 't'), (5, 'clearlogo', '', '/l.png', NULL, NULL, 1, 't'), "
        "(5, 'poster', 'tmdb', 'https://x/unselected.jpg', NULL, NULL, 0, 't')");
    // The second row has a blank provider and must be left out, since an id means nothing without
    // the service it belongs to.
    media_sql("INSERT INTO media_external_ids (item_id, provider, provider_id, url, created_at) VALUES "
              "(5, 'imdb', 'tt0113277', NULL, 't'), (5, ' ', 'x', NULL, 't')");
    MediaLookup media;
    // Folder and name are empty, so the message reference alone has to find the item.
    const auto block = media.file_metadata("", "", parts({"41"}));
    EXPECT_EQ(block["provider"], "tmdb");
    EXPECT_EQ(block["tmdb_id"], "949");
    EXPECT_EQ(block["overview"], "LA.");
    EXPECT_EQ(block["runtime"], 170);
    EXPECT_EQ(block["duration"], 170.5);
    EXPECT_EQ(block["rating"], 7.9);
    EXPECT_EQ(block["year"], 1995);
    // The row sets no season, yet the block holds 0, which is kept as a value, while the empty
    // tagline is left out entirely.
    EXPECT_EQ(block["season_number"], 0);
    EXPECT_EQ(block["poster_url"], "https://x/p.jpg");
    EXPECT_EQ(block["backdrop_url"], "https://image.tmdb.org/t/p/original/b.jpg");
    EXPECT_EQ(block["logo_url"], "https://image.tmdb.org/t/p/original/l.png");
    // The unselected poster is gone, the rest is ordered poster, backdrop, logo, and clearlogo is
    // renamed to logo.
    ASSERT_EQ(block["images"].size(), 3U);
    EXPECT_EQ(block["images"][0]["type"], "poster");
    EXPECT_EQ(block["images"][1]["cache_key"], "c1");
    EXPECT_EQ(block["images"][2]["type"], "logo");
    EXPECT_EQ(block["external_ids"],
              json::array({json{{"provider", "imdb"}, {"provider_id", "tt0113277"}, {"url", ""}}}));
    EXPECT_FALSE(block.contains("tagline"));
}

TEST_F(PackageMetadata, LocalPathsNeverBecomeAddresses)
{
    item(5, 1, "series", "Dark", "D");
    // A package is meant for others, and a local path would reveal directory names and be useless
    // there. Two images have nothing but a local path; the third also has a remote address and
    // must be kept without its path.
    media_sql("INSERT INTO media_images (item_id, type, local_path, created_at) VALUES "
              "(5, 'poster', '/home/utente/immagini/dark.jpg', 't'), (5, 'backdrop', 'dark-b.jpg', 't')");
    media_sql("INSERT INTO media_images (item_id, type, remote_url, local_path, created_at) VALUES "
              "(5, 'logo', 'https://x/l.png', '/home/utente/l.png', 't')");
    MediaLookup media;
    const auto block = media.folder_metadata("D");
    // Searching the whole dumped block catches a path in whichever field it might turn up.
    const auto text = block.dump();
    EXPECT_EQ(text.find("utente"), std::string::npos) << text;
    EXPECT_EQ(text.find("dark-b.jpg"), std::string::npos) << text;
    ASSERT_EQ(block["images"].size(), 1U);
    EXPECT_EQ(block["logo_url"], "https://x/l.png");
    EXPECT_FALSE(block.contains("poster_url"));
}

TEST_F(PackageMetadata, EnrichmentBlocks)
{
    // No provider is given, so tmdb is assumed and the plain number doubles as tmdb_id. A compound
    // id such as "1399:season:2" names a season, so it stays only among the external ids.
    const auto series =
        metadata_from_enrichment(json{{"provider_id", "1399"}, {"title", "GoT"}, {"year", "2011"}});
    EXPECT_EQ(series["tmdb_id"], "1399");
    EXPECT_EQ(series["external_ids"], json::array({json{{"provider", "tmdb"}, {"provider_id", "1399"}}}));
    const auto season = metadata_from_enrichment(json{{"provider_id", "1399:season:2"}});
    EXPECT_FALSE(season.contains("tmdb_id"));
    EXPECT_EQ(season["external_ids"][0]["provider_id"], "1399:season:2");
    // Three levels are mixed: overview and genres from detail, title and logo from its extra
    // object, the poster path from the outside. Once a detail is present, the tagline is taken
    // from there alone. Lists become JSON text, and an absent cast becomes "[]".
    const auto detailed =
        metadata_from_enrichment(json{{"tmdb_id", "603"},
                                      {"tagline", "lost"},
                                      {"poster_path", "/p.jpg"},
                                      {"detail",
                                       json{{"overview", "Neo."},
                                            {"genres", json::array({"Azione"})},
                                            {"extra", json{{"title", "Matrix"}, {"logo_path", "/l.png"}}}}}});
    EXPECT_EQ(detailed["provider"], "tmdb");
    EXPECT_EQ(detailed["title"], "Matrix");
    EXPECT_EQ(detailed["genres_json"], "[\"Azione\"]");
    EXPECT_EQ(detailed["people_json"], "[]");
    EXPECT_FALSE(detailed.contains("tagline")); // the detail's, missing
    EXPECT_EQ(detailed["poster_url"], "https://image.tmdb.org/t/p/original/p.jpg");
    EXPECT_EQ(detailed["logo_url"], "https://image.tmdb.org/t/p/original/l.png");
    EXPECT_EQ(detailed["images"].size(), 2U);
    EXPECT_EQ(detailed["rating"], 0);
    EXPECT_TRUE(metadata_from_enrichment(json::array()).empty());
}

TEST_F(PackageMetadata, MergeKeepsIdentityFields)
{
    const json indexed{
        {"season_number", 0}, {"overview", "db"}, {"media_db_item_id", 4}, {"title", "db title"}};
    const json enriched{
        {"season_number", 3}, {"overview", "tmdb"}, {"title", ""}, {"images", json::array({1})}};
    // The enriched side wins where it has something to say: its overview replaces the stored one,
    // while its empty title does not. The season number is an exception, as it places the file in
    // the series: the stored 0 stays, although 0 looks empty and the other side says 3.
    const auto merged = merge_media_metadata(indexed, enriched);
    EXPECT_EQ(merged["season_number"], 0);
    EXPECT_EQ(merged["overview"], "tmdb");
    EXPECT_EQ(merged["title"], "db title");
    EXPECT_EQ(merged["media_db_item_id"], 4);
    EXPECT_EQ(merged["images"], json::array({1}));
}

TEST_F(PackageMetadata, SeriesAndFilmFiles)
{
    const json series{{"overview", "Serie."},
                      {"poster_url", "https://p"},
                      {"year", 2017},
                      {"tmdb_id", "70523"},
                      {"provider", "tmdb"}};
    // An episode inherits descriptive fields but neither tmdb_id nor provider, which identify the
    // series and would be wrong for one episode. Its title is the file name without the extension.
    const auto episode = series_item_metadata(series, json::object(), "Dark S01E01.mkv");
    EXPECT_EQ(episode,
              (json{{"overview", "Serie."},
                    {"poster_url", "https://p"},
                    {"year", 2017},
                    {"title", "Dark S01E01"},
                    {"type", "episode"},
                    {"media_type", "episode"}}));
    // The item's own year 0 beats the inherited 2017, so presence decides and not whether the
    // value is zero.
    EXPECT_EQ(series_item_metadata(series, json{{"year", 0}}, "")["year"], 0);
    EXPECT_EQ(series_item_metadata(series, json::object(), "")["title"], "Episodio");

    folder("FILM", "", "Film");
    folder("HEAT", "FILM", "Heat (1995)");
    // The database id and the path belong to the root record and must not be copied to a file. The
    // root has no year field, so 1995 has to be worked out from a name.
    const json root{{"title", "Heat (1995)"}, {"media_db_item_id", 9}, {"overview", "LA."}, {"path", "x"}};
    const auto film = movie_item_metadata(root, json::object(), "Heat.1995.mkv");
    EXPECT_FALSE(film.contains("media_db_item_id"));
    EXPECT_FALSE(film.contains("path"));
    EXPECT_EQ(film["title"], "Heat (1995)");
    EXPECT_EQ(film["year"], 1995);
    EXPECT_EQ(film["type"], "movie");
    const json refs = json::array({json{{"channel_id", "-1001"}, {"message_id", "41"}},
                                   json{{"channel_id", "-1001"}, {"message_id", "42"}}});
    const auto aliased = must(with_legacy_delivery_alias(film, refs));
    EXPECT_GT(aliased["source_media_item_id"].get<std::int64_t>(), 0);
    // The same refs must give the same alias on a second call, or an item delivered twice would
    // look like two.
    EXPECT_EQ(must(with_legacy_delivery_alias(film, refs))["source_media_item_id"],
              aliased["source_media_item_id"]);
    // A block that already has a media_db_item_id needs no substitute id, so none is added.
    const auto known = must(with_legacy_delivery_alias(json{{"media_db_item_id", 3}}, refs));
    EXPECT_FALSE(known.contains("source_media_item_id"));
}

TEST_F(PackageMetadata, HasFolderMetadata)
{
    folder("SER", "", "Serie");
    folder("D", "SER", "Dark (2017)");
    // The row sits in another folder, so the match has to come from title and year. It has no
    // overview or people yet, and is therefore found but not complete enough.
    item(2, 1, "series", "Dark", "OTHER", {}, ", year", ", 2017");
    EXPECT_FALSE(has_folder_metadata("D"));
    media_sql(
        "INSERT INTO media_metadata (item_id, provider, provider_id, overview, people_json, created_at, "
        "updated_at) VALUES (2, 'tmdb', '70523', 'Un bambino scompare.', '[]', 't', 't')");
    EXPECT_TRUE(has_folder_metadata("D")); // by its "Title (Year)" name, anywhere in the media database
    EXPECT_FALSE(has_folder_metadata(" "));
}

TEST_F(PackageMetadata, PreloadEqualsSingleRows)
{
    ordered_json records = ordered_json::array();
    std::vector<std::string> folders;
    media_sql("BEGIN");
    // Builds 2000 rows whose divisors switch features on and off, so that many combinations occur.
    // Every third file has no message and is found by folder and name; every fiftieth is a season.
    for (int i = 1; i <= 2000; ++i) {
        const auto n = std::to_string(i);
        const auto folder_id = "F" + std::to_string(i % 40);
        const bool by_name = i % 3 == 0;
        item(i, 1, i % 50 == 0 ? "season" : "episode", "E" + n, folder_id, by_name ? "" : n);
        // Rivals for the same reference: a later episode loses on its id, a film on its rank.
        if (!by_name && i % 50 != 0 && i % 13 == 0)
            item(4000 + i, 2, "episode", "Doppio" + n, folder_id, n);
        if (!by_name && i % 50 != 0 && i % 13 != 0 && i % 17 == 0)
            item(6000 + i, 2, "movie", "Film" + n, "altrove", n);
        auto metadata = [&](const std::string& provider, const std::string& overview) {
            media_sql("INSERT INTO media_metadata (item_id, provider, provider_id, overview, created_at, "
                      "updated_at) VALUES (" +
                      n + ", '" + provider + "', '" + n + "', '" + overview + "', 't', 't')");
        };
        // Divisible by 4 implies divisible by 2, so these items also get the tmdb row below, and
        // its "o" text must win over the older nfo one.
        if (i % 4 == 0)
            metadata("nfo", "nfo" + n); // an older row of a lesser provider
        if (i % 2 == 0)
            metadata("tmdb", "o" + n);
        if (i % 2 == 1 && i % 9 == 0) {
            metadata("tvdb", "tv" + n); // two lesser providers: the older row wins
            metadata("nfo", "nfo" + n);
        }
        // Multiples of 5 get two images and multiples of 10 two more, hence 4 images there and
        // 2000 / 5 = 400 items with images in all.
        if (i % 5 == 0)
            media_sql("INSERT INTO media_images (item_id, type, remote_url, created_at) VALUES (" + n +
                      ", 'poster', '/p" + n + ".jpg', 't'), (" + n + ", 'backdrop', '/b" + n + ".jpg', 't')");
        if (i % 10 == 0)
            media_sql("INSERT INTO media_images (item_id, type, remote_url, created_at) VALUES (" + n +
                      ", 'poster', '/p2-" + n + ".jpg', 't'), (" + n + ", 'logo', '/l" + n + ".png', 't')");
        // Multiples of 14 are multiples of 7 as well, so they get both ids with tvdb inserted
        // first. Sorting by name would put imdb in front.
        if (i % 14 == 0)
            media_sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
                      n + ", 'tvdb', 'tv" + n + "', 't')");
        if (i % 7 == 0)
            media_sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
                      n + ", 'imdb', 'tt" + n + "', 't')");
        ordered_json record{{"folder_id", folder_id}, {"name", "E" + n + ".mkv"}};
        // An id starting with x matches no row, which sends these files down the path by folder
        // and name.
        record["refs"] = ordered_json::array(
            {ordered_json{{"channel_id", "-1001"}, {"message_id", by_name ? "x" + n : n}}});
        records.push_back(record);
    }
    media_sql("COMMIT");
    for (int f = 0; f < 40; ++f)
        folders.push_back("F" + std::to_string(f));
    MediaLookup preloaded;
    // Loads in bulk what the other lookup fetches row by row. Both must apply the same ranking, or
    // a package would depend on which way its metadata was read.
    preloaded.preload(folders, records);
    MediaLookup single;
    int with_images = 0;
    for (const auto& record : records) {
        // The lookup is given plain json, so the ordered refs are converted by way of their text.
        const auto refs = json::parse(record["refs"].dump());
        const auto a = preloaded.file_metadata(record["folder_id"], record["name"], refs);
        const auto b = single.file_metadata(record["folder_id"], record["name"], refs);
        ASSERT_EQ(a, b) << record.dump();
        ASSERT_FALSE(a.empty());
        // Recovers the index from the name: "E123.mkv" without its first letter is "123.mkv", and
        // stoi stops at the dot.
        const auto i = std::stoi(record["name"].get<std::string>().substr(1));
        if (i % 50 != 0 && (i % 13 == 0 || i % 17 == 0)) {
            EXPECT_EQ(a["media_db_item_id"], i) << record.dump();
        }
        if (i % 4 == 0) {
            EXPECT_EQ(a["overview"], "o" + std::to_string(i));
        }
        if (i % 2 == 1 && i % 9 == 0) {
            EXPECT_EQ(a["overview"], "tv" + std::to_string(i));
        }
        if (i % 10 == 0) {
            ASSERT_EQ(a["images"].size(), 4U);
            // Order within one type follows insertion: for i = 10 the posters are /p10.jpg and
            // then /p2-10.jpg, both ahead of the backdrop and the logo.
            EXPECT_EQ(a["images"][1]["remote_url"],
                      "https://image.tmdb.org/t/p/original/p2-" + std::to_string(i) + ".jpg");
        }
        if (i % 14 == 0) {
            EXPECT_EQ(a["external_ids"][0]["provider"], "tvdb");
        }
        with_images += a.contains("images") ? 1 : 0;
    }
    // Guards the comparison itself: two lookups that both lost the images would still agree with
    // each other.
    EXPECT_EQ(with_images, 400);
    for (const auto& folder : folders)
        EXPECT_EQ(preloaded.folder_metadata(folder), single.folder_metadata(folder)) << folder;
}

} // namespace
} // namespace qv::bot::app_packages::package_tests
