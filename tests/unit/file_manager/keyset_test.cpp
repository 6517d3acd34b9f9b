/*
 * Checks keyset paging of folder and file lists: a page's next_cursor goes into the following
 * request, and the joined pages are compared with a single ORDER BY query or with a list written
 * out by hand. The fixture tests first fill the index database and then read it back through the
 * paging calls. The order under test is a sort value followed by identifiers as tie-breakers, all
 * running in the same direction. Separate tests cover token bytes, cursors that do not apply,
 * undated rows, encrypted identifiers, multi-part sets and wildcard characters in names.
 */
#include <set>

#include "base/crypto/base64.h"
#include "file_manager/keyset_cursor.h"
#include "file_manager/listings.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "storage/index/file_rows.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

// The folder the tests fill and list. It is stored directly under kRootId, which is why
// CursorEdges finds it as the first row of the root listing.
const FolderId kA{"aaaaaaaaaa"};
const std::string kRootId = "0000000000";

using Key = std::pair<std::string, std::string>;

// Offers two readings of kA in the same Key form, walk_files through the cursors and ordered
// through plain SQL, so one EXPECT_EQ of the two vectors catches a wrong order, a repeated row and
// a gap alike.
class Keyset : public FmDb
{
protected:
    // Every file page of the folder, following the cursors; at most `guard` pages.
    std::vector<Key> walk_files(const std::string& sort, bool ascending, std::int64_t limit, int guard = 1000)
    {
        std::vector<Key> out;
        std::optional<std::string> cursor;
        for (int page = 0; page < guard; ++page) {
            const auto listed = list_files_page(index(), kA, KeysetRequest{limit, sort, ascending, cursor});
            // EXPECT with a break is used because a failing ASSERT returns without a value, which
            // a function returning a vector cannot compile.
            EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().message);
            if (!listed.ok())
                break;
            for (const auto& row : listed->rows)
                out.emplace_back(row.message_id, row.channel_id);
            // A page without a cursor is the last one, and this is the only exit that records no
            // failure.
            if (!listed->next_cursor)
                return out;
            // A page that has a successor must be full. This holds while each raw row is its own
            // entry; where parts of a set are folded into one, a page can be shorter and still
            // carry a cursor, so such data does not fit this walk.
            EXPECT_EQ(static_cast<std::int64_t>(listed->rows.size()), limit);
            cursor = listed->next_cursor;
        }
        // Reached when `guard` pages did not suffice, and also after the break above, so a failed
        // page reports twice.
        ADD_FAILURE() << "the cursors never end";
        return out;
    }

    std::vector<Key> ordered(const std::string& table, const std::string& order_by)
    {
        const bool files = table == "files";
        // The sort expression is joined into the text because a bound parameter would be a
        // constant and not a column; only the parent id is bound. Folders select an empty second
        // column so that both tables fill a Key.
        SQLite::Statement query(
            db(),
            files ? "SELECT message_id, channel_id FROM files WHERE parent_id = ? AND"
                    " status = 'active' ORDER BY " +
                        order_by
                  : "SELECT id, '' FROM folders WHERE parent_folders = ? AND status = 'active'"
                    " ORDER BY " +
                        order_by);
        query.bind(1, kA.value);
        std::vector<Key> out;
        while (query.executeStep())
            out.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
        return out;
    }
};

std::string b64(std::string_view bytes)
{
    // Wraps hand-written payloads as valid base64, so that a decoder which rejects them does so
    // for their content and not for their encoding.
    return crypto::base64url_encode(bytes, true);
}

} // namespace

TEST(KeysetCursor, TokenBytesAndDecoding)
{
    // The accented letter goes into the token as its raw UTF-8 bytes, not as a JSON escape: dMOg
    // in the token is the letter t followed by the bytes C3 A0.
    const FolderCursor city{std::string("Città"), "7f3e9a0c21"};
    EXPECT_EQ(encode_cursor(city), "eyJ2IjoiQ2l0dMOgIiwiaWQiOiI3ZjNlOWEwYzIxIn0=");
    EXPECT_EQ(decode_folder_cursor("eyJ2IjoiQ2l0dMOgIiwiaWQiOiI3ZjNlOWEwYzIxIn0="), city);
    EXPECT_EQ(decode_folder_cursor("eyJ2IjoiQ2l0dMOgIiwiaWQiOiI3ZjNlOWEwYzIxIn0"), city); // without padding
    // One cursor for each kind of sort value: integer, real, null and text. The value must come
    // back with its type, since SQLite orders numbers and text differently.
    for (const FileCursor& c : {FileCursor{std::int64_t{42}, "7", "-1001"},
                                FileCursor{2.5, "7", "-1001"},
                                FileCursor{{}, "7", "-1001"},
                                FileCursor{std::string("2024-01-01 10:00:00"), "qvmulti:abc", "qvmulti"}})
        EXPECT_EQ(decode_file_cursor(encode_cursor(c)), c);
    // Pins the member names and their order, v, mid, ch, and that an absent sort value is written
    // as JSON null. A folder token carries v and id instead.
    EXPECT_EQ(b64(R"({"v":null,"mid":"7","ch":"-1001"})"), encode_cursor(FileCursor{{}, "7", "-1001"}));

    // Each entry breaks at a different stage: the alphabet, the UTF-8, the JSON syntax, an array
    // in place of an object, an array as sort value, and a payload without v. Both decoders must
    // answer nullopt and not throw.
    for (const std::string& bad : {std::string(),
                                   std::string("%%%%"),
                                   b64("\xff\xfe{}"),
                                   b64("not json"),
                                   b64("[1,2]"),
                                   b64(R"({"v":[1],"id":"x"})"),
                                   b64(R"({"v":"a","id":""})"),
                                   b64(R"({"id":"x"})")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decode_folder_cursor(bad), std::nullopt);
        EXPECT_EQ(decode_file_cursor(bad), std::nullopt);
    }
}

// Folder pages over 3000 rows with repeated and NULL names: every sort both ways, the pages together are
// one ordered query, no repeat and no gap.
TEST_F(Keyset, FolderPagesEqualOneOrderedQuery)
{
    folder(kA.value, kRootId);
    SQLite::Transaction tx(db());
    for (int i = 0; i < 3000; ++i) {
        // 7919 shares no factor with 3000, so the product modulo 3000 takes each value once. The
        // ids are unique but stored out of order, and a listing that merely followed the rowid
        // would fail.
        const auto id = make_id('k', (i * 7919) % 3000);
        folder(id,
               kA.value,
               i % 29 == 0 ? Text{} : Text("f" + std::to_string(i % 50)),
               i % 41 == 0 ? "deleted" : "active");
    }
    // Counts run from 0 to 6 and sizes from 0 to 400 in steps of 100, so pages often end inside a
    // run of equal values and only the id can tell where to go on.
    db().exec(
        "UPDATE folders SET files_active_count = (rowid * 3) % 7, files_active_bytes = (rowid % 5) * 100");
    // SQLite shows uncommitted rows only to the connection that wrote them, and a Transaction
    // destroyed without commit rolls back, so this has to come before the listing.
    tx.commit();

    struct Case
    {
        const char* sort;
        const char* expr;
    };

    // The count and size expressions turn NULL and negative numbers into 0, and the paging must
    // sort by the same adjusted value to match.
    for (const auto& c : {Case{"name", "name"},
                          Case{"id", "id"},
                          Case{"count", "MAX(0, COALESCE(files_active_count, 0))"},
                          Case{"size", "MAX(0, COALESCE(files_active_bytes, 0))"}}) {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE(std::string(c.sort) + (ascending ? " asc" : " desc"));
            const std::string dir = ascending ? " ASC" : " DESC";
            const auto want = ordered("folders", std::string(c.expr) + dir + ", id" + dir);
            std::vector<Key> got;
            std::optional<std::string> cursor;
            // 2926 active folders at 97 a page need 31 pages, so 100 leaves room while still
            // ending the loop if the cursors never stop. In that case the comparison below fails
            // on the surplus rows.
            for (int page = 0; page < 100; ++page) {
                const auto listed =
                    list_folders_page(index(), kA, KeysetRequest{97, c.sort, ascending, cursor});
                ASSERT_TRUE(listed.ok()) << listed.error().message;
                for (const auto& row : listed->rows)
                    got.emplace_back(row.id.value, "");
                cursor = listed->next_cursor;
                if (!cursor)
                    break;
            }
            // Rows with i divisible by 41 are deleted: 0, 41, up to 2993, which makes 74. The
            // check also keeps the comparison from passing on two empty lists.
            ASSERT_EQ(want.size(), 3000u - 74u);
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(Keyset, FilePagesEqualOneOrderedQuery)
{
    folder(kA.value, kRootId);
    folder("bbbbbbbbbb", kRootId);
    SQLite::Transaction tx(db());
    const char* exts[] = {".bin", ".mkv", ".MKV", ""};
    for (int i = 0; i < 3000; ++i) {
        FileSpec entry;
        // Rows i and i + 1500 get the same message id, for example i = 0 and i = 1500 both get
        // 100, but different channels. Without the channel as last tie-breaker two rows with equal
        // sort value and id could not be told apart.
        entry.message_id = std::to_string(100 + (i * 613) % 1500); // repeated across the two channels
        entry.channel_id = i < 1500 ? "-1001" : "-1002";
        entry.parent = i % 53 == 0 ? "bbbbbbbbbb" : kA.value;
        // The names end in .bin and not in a part number, so no rows are folded into a set and the
        // entries can be compared with raw rows one to one.
        entry.file_name =
            i % 37 == 0 ? Text{} : Text((i % 3 ? "name" : "Name") + std::to_string(i % 120) + ".bin");
        // The values .mkv and .MKV must sort as equal, while NULL and the empty extension remain
        // two different sort values.
        entry.ext = i % 11 == 0 ? Text{} : Text(exts[i % 4]);
        entry.date = i % 13 == 0 ? Text{} : Text("2024-0" + std::to_string(1 + i % 5));
        entry.peso = i % 17 == 0 ? std::optional<double>{} : std::optional<double>(i % 9 * 1000.0);
        entry.status = i % 43 == 0 ? "deleted" : "active";
        file(entry);
    }
    tx.commit();

    struct Case
    {
        const char* sort;
        const char* expr;
    };

    for (const auto& c : {Case{"name", "file_name"},
                          Case{"date", "date"},
                          Case{"ext", "lower(ltrim(ext, '.'))"},
                          Case{"size", "CAST(peso AS INTEGER)"}}) {
        for (const bool ascending : {true, false}) {
            // With 97 the walk crosses about 30 page borders, many of them inside runs of equal
            // values; with 2000 it takes two pages, the second one partly filled.
            for (const std::int64_t limit : {97, 2000}) {
                SCOPED_TRACE(std::string(c.sort) + (ascending ? " asc " : " desc ") + std::to_string(limit));
                const std::string dir = ascending ? " ASC" : " DESC";
                const auto want =
                    ordered("files", std::string(c.expr) + dir + ", message_id" + dir + ", channel_id" + dir);
                // 57 rows lie in the other folder and 70 are deleted, two of them both (i = 0 and
                // i = 2279), which leaves 2875.
                ASSERT_GT(want.size(), 2800u);
                EXPECT_EQ(walk_files(c.sort, ascending, limit), want);
            }
        }
    }
}

TEST_F(Keyset, TheExtensionSortTakesEveryStoredFormAsOneWithoutTheDotInAnyCase)
{
    folder(kA.value, kRootId);
    // Scans store "mkv", uploads ".mkv"; ids follow the storing order, not the expected one.
    const std::vector<std::pair<std::string, Text>> stored{
        {"1", Text("mkv")}, {"2", Text(".ZIP")}, {"3", Text(".avi")}, {"4", Text(".MKV")},
        {"5", Text{}},      {"6", Text("AVI")},  {"7", Text("")},     {"8", Text(".mkv")}};
    for (const auto& [id, ext] : stored)
        file(FileSpec{id, kA.value, "f" + id, 10, std::string("2024-01-01"), ext});
    // NULL sorts before the empty text in SQLite, then come avi, mkv and zip. Inside one extension
    // the message id decides: 3 before 6, and 1, 4, 8.
    const std::vector<std::string> ascending{"5", "7", "3", "6", "1", "4", "8", "2"};
    // Descending is the exact mirror because the tie-breakers turn round together with the
    // extension.
    const std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
    for (const bool up : {true, false}) {
        const auto& want = up ? ascending : descending;
        for (const std::int64_t limit : {1, 3, 100}) {
            SCOPED_TRACE((up ? "asc " : "desc ") + std::to_string(limit));
            std::vector<std::string> paged;
            for (const auto& [mid, channel] : walk_files("ext", up, limit))
                paged.push_back(mid);
            EXPECT_EQ(paged, want);
            std::vector<std::string> offset;
            // Offset paging must give the same order as the cursors. With limit 3 the offsets are
            // 0, 3 and 6, giving 3, 3 and 2 rows.
            for (std::int64_t at = 0; at < 8; at += limit) {
                const auto listed =
                    list_files(index(), kA, OffsetRequest{"ext", up ? "ASC" : "DESC", limit, at});
                ASSERT_TRUE(listed.ok()) << listed.error().message;
                for (const auto& row : *listed)
                    offset.push_back(row.message_id);
            }
            EXPECT_EQ(offset, want);
        }
    }
}

TEST_F(Keyset, CursorEdges)
{
    folder(kA.value, kRootId);
    for (int i = 1; i <= 5; ++i)
        file(std::to_string(i), kA.value, "f" + std::to_string(i) + ".bin");
    const auto exact = list_files_page(index(), kA, KeysetRequest{5, "name", true, std::nullopt});
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->rows.size(), 5u);
    EXPECT_FALSE(exact->next_cursor); // no row after a page of exactly `limit`
    const auto first = list_files_page(index(), kA, KeysetRequest{2, "name", true, std::nullopt});
    ASSERT_TRUE(first.ok() && first->next_cursor);
    // The cursor describes the last row handed out, f2.bin, and not the first row of the next
    // page.
    EXPECT_EQ(*first->next_cursor, encode_cursor(FileCursor{std::string("f2.bin"), "2", "-1001"}));
    // A cursor that cannot be applied starts again from the first row.
    for (const std::string& ignored :
         {b64("junk"), b64(R"({"v":null,"id":"k"})"), b64(R"({"v":null,"mid":"2","ch":"-1001"})")}) {
        SCOPED_TRACE(ignored);
        const auto page = list_files_page(index(), kA, KeysetRequest{2, "date", true, ignored});
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page->rows.front().message_id, "1");
        const auto folders = list_folders_page(index(), FolderId{}, KeysetRequest{2, "id", true, ignored});
        ASSERT_TRUE(folders.ok());
        EXPECT_EQ(folders->rows.front().id, kA);
    }
    // Descending compares with "<" for the value and every tie-breaker.
    const auto down = list_files_page(
        index(),
        kA,
        KeysetRequest{10, "name", false, encode_cursor(FileCursor{std::string("f4.bin"), "4", "-1001"})});
    ASSERT_TRUE(down.ok());
    ASSERT_EQ(down->rows.size(), 3u);
    EXPECT_EQ(down->rows.front().message_id, "3");
}

// Newest first, the undated rows come after every dated one; after a dated cursor they are read by a second
// statement. A page that the dated rows fill exactly still has a cursor, one reaching into the undated rows
// takes only as many as it has room for, and the next page goes on among them.
TEST_F(Keyset, UndatedFilesFollowTheDatedOnesNewestFirst)
{
    folder(kA.value, kRootId);
    for (int i = 1; i <= 5; ++i) {
        FileSpec entry;
        entry.message_id = std::to_string(i);
        entry.parent = kA.value;
        entry.file_name = "f" + std::to_string(i) + ".bin";
        entry.date = i <= 3 ? Text("2024-01-0" + std::to_string(i)) : Text{};
        file(entry);
    }
    const auto ids = [](const KeysetPage<FilePageRow>& page) {
        std::vector<std::string> out;
        for (const auto& row : page.rows)
            out.push_back(row.message_id);
        return out;
    };
    // The whole order is 3, 2, 1, 5, 4: the undated pair also runs downwards by message id. This
    // first page holds only row 3.
    const auto newest = list_files_page(index(), kA, KeysetRequest{1, "date", false, std::nullopt});
    ASSERT_TRUE(newest.ok() && newest->next_cursor);
    const auto dated = list_files_page(index(), kA, KeysetRequest{2, "date", false, newest->next_cursor});
    ASSERT_TRUE(dated.ok());
    EXPECT_EQ(ids(*dated), (std::vector<std::string>{"2", "1"}));
    ASSERT_TRUE(dated->next_cursor);
    // Starts from the same cursor as the page before, but with room for three rows, so one undated
    // row is taken after the two dated ones.
    const auto straddling = list_files_page(index(), kA, KeysetRequest{3, "date", false, newest->next_cursor});
    ASSERT_TRUE(straddling.ok());
    EXPECT_EQ(ids(*straddling), (std::vector<std::string>{"2", "1", "5"}));
    ASSERT_TRUE(straddling->next_cursor);
    // This cursor stands on an undated row, so only the identifiers can place it: 4 follows 5, and
    // no dated row may come back.
    const auto rest = list_files_page(index(), kA, KeysetRequest{3, "date", false, straddling->next_cursor});
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(ids(*rest), (std::vector<std::string>{"4"}));
    EXPECT_FALSE(rest->next_cursor);
}

TEST_F(Keyset, EncryptedIdentifiersArePlainInRowsAndCursors)
{
    // The keys are set before the first row is stored, so that the row store and the listing work
    // with the same ones.
    m_index.keys = fresh_keys();
    folder(kA.value, kRootId);
    storage::index::FileRowStore store(m_index.db_path, m_index.keys);
    for (int i = 0; i < 20; ++i) {
        storage::index::FileRow row;
        row.message_id = std::to_string(500 + i);
        row.channel_id = "-1007";
        row.file_name = "same" + std::to_string(i % 3) + ".bin";
        row.parent_id = kA.value;
        ASSERT_TRUE(store.insert_file(row).ok());
    }
    // Searching with rfind from position 0 matches only at the start, so this is a prefix test. It
    // proves that the column does not hold the plain id, which the listing nevertheless returns
    // below.
    ASSERT_NE(db().execAndGet("SELECT message_id FROM files LIMIT 1").getString().rfind("gAAAA", 0),
              std::string::npos);
    std::vector<Key> got = walk_files("name", true, 3);
    // Equal sizes of the vector and the set mean that no row came twice. The ids all have three
    // digits, so the smallest as text is also the smallest number.
    std::set<Key> unique(got.begin(), got.end());
    EXPECT_EQ(got.size(), 20u);
    EXPECT_EQ(unique.size(), 20u);
    EXPECT_EQ(unique.begin()->first, "500");
    EXPECT_EQ(unique.begin()->second, "-1007");

    // The cursor's row deleted for good: its tie-breakers are unknown, so the rows sharing its name come
    // again and none is skipped.
    const auto first = list_files_page(index(), kA, KeysetRequest{8, "name", true, std::nullopt});
    ASSERT_TRUE(first.ok() && first->next_cursor);
    const auto& last = first->rows.back();
    ASSERT_TRUE(store.delete_file(MessageRef{last.message_id}, ChannelRef{last.channel_id}).ok());
    // Removes the row itself, so its stored identifiers can no longer be found when the cursor is
    // resolved.
    db().exec("DELETE FROM files WHERE status = 'deleted'");
    const auto rest = list_files_page(index(), kA, KeysetRequest{100, "name", true, first->next_cursor});
    ASSERT_TRUE(rest.ok());
    // A set is used because repeats are allowed here and only a skipped row would be wrong.
    std::set<Key> seen;
    for (const auto& row : first->rows)
        seen.emplace(row.message_id, row.channel_id);
    for (const auto& row : rest->rows)
        seen.emplace(row.message_id, row.channel_id);
    EXPECT_EQ(seen.size(), 20u); // the deleted row was listed on the first page
}

TEST_F(Keyset, SetsAreListedOnEveryPageThatHoldsOneOfTheirRows)
{
    folder(kA.value, kRootId);
    file(FileSpec{"1", kA.value, "a.bin", 1, "2024-01-01"});
    file(FileSpec{"2", kA.value, "movie.mkv.001", 100, "2024-01-05"});
    file(FileSpec{"3", kA.value, "movie.mkv.002", 100, "2024-01-02"});
    file(FileSpec{"4", kA.value, "movie.mkv.003", 7, "2024-01-09"});
    file(FileSpec{"5", kA.value, "show.avi.001", 3, std::nullopt});
    file(FileSpec{"6", kA.value, "show.avi.003", 3, "1700000000"});
    // Checks with EXPECT since the lambda returns a value, then moves the page out of the result.
    const auto page = [&](std::optional<std::string> cursor) {
        auto listed = list_files_page(index(), kA, KeysetRequest{2, "name", true, cursor});
        EXPECT_TRUE(listed.ok());
        return std::move(listed).value();
    };
    const auto one = page(std::nullopt);
    const auto two = page(one.next_cursor);
    const auto three = page(two.next_cursor);
    ASSERT_EQ(one.rows.size(), 2u);
    // Raw rows are cut two at a time: a.bin with part 001, then parts 002 and 003, then the two
    // show files. The set therefore appears on the first and the second page.
    ASSERT_EQ(two.rows.size(), 1u); // two raw rows of the set, one entry
    EXPECT_EQ(one.rows[1].message_id, two.rows[0].message_id);
    const auto& set = one.rows[1];
    EXPECT_EQ(set.channel_id, "qvmulti");
    EXPECT_EQ(set.file_name, "movie.mkv");
    // The size is that of the whole set, 100 + 100 + 7, although this page's raw rows include only
    // the first part.
    EXPECT_EQ(set.peso, 207);
    EXPECT_EQ(set.ext, "mkv");
    EXPECT_EQ(set.date, storage::SqlValue{std::string("2024-01-09")});
    EXPECT_EQ(set.parent_id, kA.value);
    // The cursor follows the last raw row, not the last entry.
    EXPECT_EQ(*one.next_cursor, encode_cursor(FileCursor{std::string("movie.mkv.001"), "2", "-1001"}));
    // An incomplete set is listed file by file; dates become numbers where they read as one.
    ASSERT_EQ(three.rows.size(), 2u);
    EXPECT_EQ(three.rows[0].file_name, "show.avi.001");
    // A missing date reads as the number 0 and the digits 1700000000 as an integer, while the
    // set's 2024-01-09 above stays text.
    EXPECT_EQ(three.rows[0].date, storage::SqlValue{std::int64_t{0}});
    EXPECT_EQ(three.rows[1].date, storage::SqlValue{std::int64_t{1700000000}});
    EXPECT_FALSE(three.next_cursor);
}

TEST_F(Keyset, WildcardsInAStoredNameMatchOnlyThemselves)
{
    folder(kA.value, kRootId);
    file(FileSpec{"1", kA.value, "50%_off.mkv.001", 10});
    file(FileSpec{"2", kA.value, "50%_off.mkv.002", 10});
    file(FileSpec{"3", kA.value, "50 big_off.mkv.001", 10}); // matches 50%_off.mkv.% unescaped
    file(FileSpec{"4", kA.value, "50%Xoff.mkv.002", 10});    // so does this
    // Neither name nor number makes this a part; only its caption would match the unescaped
    // pattern, since the % can stand for any run of characters.
    file(FileSpec{"5", kA.value, "clip.bin", 10, {}, {}, "active", "FileName: 50ab_off.mkv"});
    file(FileSpec{"6", kA.value, "back\\slash.mkv.001", 10});
    file(FileSpec{"7", kA.value, "backXslash.mkv.002", 10});
    auto conn = get_db_connection(index().db_path);
    ASSERT_TRUE(conn.ok());
    // Asks the sibling query directly, because a later grouping step could hide surplus rows that
    // a loose pattern had let through.
    const auto names = [&](const std::string& base) {
        std::set<std::string> out;
        for (const auto& row : read_part_siblings(
                 **conn, FileColumns::probe(**conn), index().keys, kA.value, {base}, "file_name"))
            out.insert(row.file_name);
        return out;
    };
    EXPECT_EQ(names("50%_off.mkv"), (std::set<std::string>{"50%_off.mkv.001", "50%_off.mkv.002"}));
    EXPECT_EQ(names("back\\slash.mkv"), std::set<std::string>{"back\\slash.mkv.001"});

    const auto listed = list_files_page(index(), kA, KeysetRequest{100, "name", true, std::nullopt});
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> shown;
    for (const auto& row : listed->rows)
        shown.push_back(row.file_name.value_or("<null>"));
    // Only the true pair becomes one entry. The order goes by byte value: a space comes before %,
    // and X comes before both _ and the backslash.
    EXPECT_EQ(shown,
              (std::vector<std::string>{"50 big_off.mkv.001",
                                        "50%Xoff.mkv.002",
                                        "50%_off.mkv",
                                        "backXslash.mkv.002",
                                        "back\\slash.mkv.001",
                                        "clip.bin"}));
}

} // namespace qv::file_manager::test
