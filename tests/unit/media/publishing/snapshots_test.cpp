/*
 * Checks how media files become row text, stable keys, incremental patches, whole snapshots and a
 * manifest. The patch cases mostly go one way: copy the live file, change it, copy it again under
 * another name, let patch() compare the two copies and read the result back with patch_rows().
 * covered_rows() reads a file through the same functions the patch is judged by, so a patch can be
 * tested by whether it turns the rows of one copy into those of the other.
 */
#include <map>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "media/publishing/snapshots.h"
#include "publish_fixture.h"
#include "storage/sqlite/connection.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two different versions, each 64 characters long like the row hashes, so that mixing up from and
// to shows.
const std::string kFrom(64, 'a');
const std::string kTo(64, 'b');

/// Every covered table of a file as key -> row JSON.
std::map<std::string, std::map<std::string, std::string>> covered_rows(const fs::path& file)
{
    auto db = storage::sqlite::open_or_throw(file);
    std::map<std::string, std::map<std::string, std::string>> out;
    // Keyed by stable key and not by row id, as the patch rows are, so the two can be compared or
    // merged directly.
    for (const auto& table : snapshot_tables(*db)) {
        auto rows = read_table_rows(*db, table);
        EXPECT_TRUE(rows.ok());
        // Makes an entry even for a table without rows; a caller that compares two files has to
        // allow for such empty maps.
        auto& target = out[table];
        for (const auto& [key, row] : rows.value().rows)
            target[key] = row_json(row);
    }
    return out;
}

struct PatchRow
{
    std::string table, key, op, row_json, row_hash, old_row_hash;
};

// In id order, because callers compare the sequence of operations within a table. A delete has no
// row JSON; COALESCE turns that NULL into <null>, which can't be mistaken for the JSON of a row.
std::vector<PatchRow> patch_rows(const fs::path& patch)
{
    SQLite::Database db(patch.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(
        db,
        "SELECT table_name, stable_key, op, COALESCE(row_json, '<null>'), row_hash, old_row_hash"
        " FROM patch_rows ORDER BY id");
    std::vector<PatchRow> out;
    while (q.executeStep())
        out.push_back({q.getColumn(0).getString(),
                       q.getColumn(1).getString(),
                       q.getColumn(2).getString(),
                       q.getColumn(3).getString(),
                       q.getColumn(4).getString(),
                       q.getColumn(5).getString()});
    return out;
}

class MediaSnapshots : public test::PublishFixture
{
protected:
    // Each test starts with one film library and the film Alien, known by channel -1001 and
    // message 101.
    void SetUp() override
    {
        PublishFixture::SetUp();
        m_films = library("Film", "movie");
        m_alien = item(m_films, "movie", "Alien");
    }

    // An empty result stands both for two equal files and for a pair that gets no patch, such as
    // one with a missing file; an error fails the test instead. The target is p.db on each call,
    // so a check that no patch was written needs a root where no earlier call left one.
    [[nodiscard]] std::optional<PatchResult> patch(const fs::path& previous, const fs::path& current) const
    {
        auto made = create_incremental_patch(previous, current, root() / "p.db", "full", kFrom, kTo);
        EXPECT_TRUE(made.ok()) << made.error().message;
        return made.ok() ? made.value() : std::nullopt;
    }

    std::int64_t m_films = 0;
    std::int64_t m_alien = 0;
};

TEST_F(MediaSnapshots, RowJsonAndKeysKeepTheirTextForms)
{
    // The columns are out of order on purpose: the sorted keys expected below (a, id, n, title, z)
    // have to come from row_json().
    const auto columns = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"z", "a", "title", "n", "id"});

    struct Case
    {
        json value;
        std::string text; // in the row JSON
        std::string key;  // as a key value
    };

    // A real number keeps its decimal point or exponent, 2.0 as 2.0 and 1e16 as 1e+16, so it can't
    // be read as an integer. NULL is null in the JSON but empty in a key, and the key trims the
    // outer spaces that the JSON keeps.
    const std::vector<Case> cases = {
        {5, "5", "5"},
        {2.5, "2.5", "2.5"},
        {2.0, "2.0", "2.0"},
        {1e16, "1e+16", "1e+16"},
        {1e-5, "1e-05", "1e-05"},
        {nullptr, "null", ""},
        {"  Città ", "\"  Città \"", "Città"},
    };
    for (const auto& c : cases) {
        TableRow row{columns, {1, 2, c.value, c.value, 7}};
        EXPECT_EQ(row_json(row), "{\"a\":2,\"id\":7,\"n\":" + c.text + ",\"title\":" + c.text + ",\"z\":1}");
        EXPECT_EQ(row_hash(row).size(), 64u);
        EXPECT_EQ(stable_row_key("music_tracks", row), "music_tracks|" + c.key);
    }
    // This table is known by its id column. A row without an id is known by its own hash, so there
    // a change of value makes a new key.
    TableRow plain{columns, {1, 2, "x", 3, 42}};
    EXPECT_EQ(stable_row_key("media_people", plain), "media_people|id|42");
    const auto no_id = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"k"});
    TableRow bare{no_id, {"v"}};
    EXPECT_EQ(stable_row_key("media_other", bare), "media_other|hash|" + row_hash(bare));
}

TEST_F(MediaSnapshots, StableKeysFollowEachTable)
{
    // Opened before the inserts below, which run on a connection of their own and are committed by
    // the time this one reads.
    auto db = storage::sqlite::open_or_throw(media().file());
    exec("INSERT INTO media_items (library_id, type, title, series_key, season_number, episode_number,"
         " created_at, updated_at) VALUES (" +
         std::to_string(m_films) +
         ", 'episode', ' Pilot ', 'lost', 1, 2, 'x', 'x');"
         "INSERT INTO media_images (item_id, type, provider, remote_url, cache_key, created_at) VALUES (" +
         std::to_string(m_alien) + ", 'poster', 'tmdb', 'http://p', 'ck1', 'x'), (" +
         std::to_string(m_alien) + ", 'fanart', 'tmdb', 'http://f', '', 'x')");
    std::map<std::string, std::vector<std::string>> keys;
    for (const char* table : {"media_libraries", "media_items", "media_images"}) {
        auto rows = read_table_rows(*db, table);
        ASSERT_TRUE(rows.ok());
        keys[table] = rows.value().order;
    }
    const auto lib = std::to_string(m_films);
    const auto alien = std::to_string(m_alien);
    // Type, root folder and name make the key; the row id has no part in it.
    EXPECT_EQ(keys["media_libraries"], (std::vector<std::string>{"library|movie|0000000001|Film"}));
    // Alien has a file, so library, channel and message are enough. The episode has none: type,
    // series, season, episode and title take their place, with ' Pilot ' trimmed.
    EXPECT_EQ(
        keys["media_items"],
        (std::vector<std::string>{"item|" + lib + "|-1001|101", "item|" + lib + "|episode|lost|1|2|Pilot"}));
    // A cache key is enough alone. Where it is empty, the item id, type, provider and remote
    // address are used and the last field stays blank, hence the closing bar.
    EXPECT_EQ(keys["media_images"],
              (std::vector<std::string>{"image|ck1", "image|" + alien + "|fanart|tmdb|http://f|"}));
}

TEST_F(MediaSnapshots, PatchOfEdgeCases)
{
    const auto same_a = copy("a.db");
    const auto same_b = copy("b.db");
    // Equal content gives no result and leaves no file. A previous file that doesn't exist also
    // ends in an empty result, not in an error.
    EXPECT_FALSE(patch(same_a, same_b).has_value());
    EXPECT_FALSE(fs::exists(root() / "p.db"));
    EXPECT_FALSE(patch(root() / "missing.db", same_b).has_value());

    // The loose film has no file reference, so its title is part of its key; Alien's title isn't.
    exec("INSERT INTO media_items (library_id, type, title, created_at, updated_at) VALUES (" +
         std::to_string(m_films) +
         ", 'movie', 'Loose', 'x', 'x');"
         "CREATE TABLE gone_table (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO gone_table VALUES (1, 'g');");
    const auto previous = copy("prev.db");
    // The referenced film gets a new row id, the loose one a new title; a table comes and one goes.
    exec("UPDATE media_items SET id = id + 1000 WHERE title = 'Alien';"
         "UPDATE media_items SET title = 'Loose 2' WHERE title = 'Loose';"
         "DROP TABLE gone_table; CREATE TABLE new_table (v TEXT); INSERT INTO new_table VALUES ('n');"
         "INSERT INTO media_favorites (item_id, updated_at) SELECT id, 'x' FROM media_items LIMIT 1;"
         "CREATE TABLE qv_app_extra (v TEXT); INSERT INTO qv_app_extra VALUES ('q');"
         "UPDATE media_settings SET value = 'it-changed' WHERE key = 'metadata_language'");
    const auto current = copy("cur.db");
    const auto made = patch(previous, current);
    ASSERT_TRUE(made.has_value());
    std::map<std::string, std::vector<std::string>> ops;
    for (const auto& row : patch_rows(made->path)) {
        ops[row.table].push_back(row.op);
        // A delete carries the hash of the row it removes and no new hash; an upsert carries the
        // hash of the new row. For a row that wasn't there before, as in new_table, the old hash
        // is empty.
        if (row.op == "delete") {
            EXPECT_EQ(row.row_json, "<null>");
            EXPECT_EQ(row.row_hash, "");
            EXPECT_EQ(row.old_row_hash.size(), 64u);
        } else {
            EXPECT_EQ(row.row_hash.size(), 64u);
        }
        if (row.table == "new_table") {
            EXPECT_EQ(row.old_row_hash, "");
        }
        // Both the favorites and a qv_ table changed between the copies, yet neither may reach the
        // patch.
        EXPECT_FALSE(row.table.starts_with("qv_"));
        EXPECT_NE(row.table, "media_favorites");
    }
    // Alien keeps its key, so its new row id is one upsert. The new title gives the loose film a
    // new key, which makes an upsert and a delete of the old key. Upserts come before deletes
    // within the table.
    EXPECT_EQ(ops["media_items"], (std::vector<std::string>{"upsert", "upsert", "delete"}));
    EXPECT_EQ(ops["gone_table"], (std::vector<std::string>{"delete"}));
    EXPECT_EQ(ops["new_table"], (std::vector<std::string>{"upsert"}));
    // A settings row is known by its hash: a new value is a new key.
    EXPECT_EQ(ops["media_settings"], (std::vector<std::string>{"upsert", "delete"}));
    // Two films, the new table's row and the new setting make 4 upserts; the old title, the gone
    // table's row and the old setting make 3 deletes.
    EXPECT_EQ(made->upsert, 4);
    EXPECT_EQ(made->del, 3);
    EXPECT_EQ(test::PublishFixture::scalar(made->path, "SELECT value FROM patch_meta WHERE key = 'magic'"),
              INCREMENTAL_PATCH_MAGIC);
    const auto stats = json::parse(
        test::PublishFixture::scalar(made->path, "SELECT value FROM patch_meta WHERE key = 'stats'"));
    EXPECT_EQ(stats["tables"]["media_items"], (json{{"delete", 1}, {"upsert", 2}}));
    // Sorted by rowid, so the order in which the entries were written is checked along with their
    // names.
    EXPECT_EQ(
        test::PublishFixture::strings(made->path, "SELECT key FROM patch_meta ORDER BY rowid"),
        (std::vector<std::string>{
            "magic", "variant", "from_version", "to_version", "schema_version", "created_at", "stats"}));
    EXPECT_TRUE(validate_patch_file(made->path, kFrom, kTo).ok());
    // Here just the from version differs from the one in the patch.
    EXPECT_EQ(validate_patch_file(made->path, kTo, kTo).error().message,
              "Patch incrementale non valida: versione incoerente.");
    // The versions match again in the next check, so the altered magic alone causes the refusal.
    exec(made->path, "UPDATE patch_meta SET value = 'x' WHERE key = 'magic'");
    EXPECT_EQ(validate_patch_file(made->path, kFrom, kTo).error().message,
              "Patch incrementale non valida: magic errato.");
}

TEST_F(MediaSnapshots, PatchRowsCarryTheRowJsonOfEveryValueForm)
{
    const auto previous = copy("prev.db");
    // Values that are easily spoilt on the way to JSON: quotes, a backslash, an accent, control
    // characters, exponents, NULL, a blob with a zero byte and an empty blob. The table is missing
    // from the previous copy, so all three rows have to arrive as upserts.
    exec("CREATE TABLE forms (id INTEGER PRIMARY KEY, t TEXT, r REAL, b BLOB);"
         "INSERT INTO forms (t, r, b) VALUES ('Città \"quoted\" \\ end', 1e16, x'00ff'),"
         " (char(10) || 'tab' || char(9) || char(127), 1e-05, NULL), ('plain', 2.0, x'')");
    const auto current = copy("cur.db");
    const auto made = patch(previous, current);
    ASSERT_TRUE(made.has_value());
    // The text stored in the patch must be exactly what row_json() gives for the same row read
    // from the copy.
    const auto expected = covered_rows(current).at("forms");
    std::map<std::string, std::string> got;
    for (const auto& row : patch_rows(made->path))
        if (row.table == "forms")
            got[row.key] = row.row_json;
    EXPECT_EQ(got, expected);
}

TEST_F(MediaSnapshots, RepeatedStableKeyGivesNoPatch)
{
    const auto previous = copy("prev.db");
    // Two films without a file reference and of one title: the TV app would fold them into one.
    exec("INSERT INTO media_items (library_id, type, title, created_at, updated_at) VALUES (" +
         std::to_string(m_films) + ", 'movie', 'Twin', 'x', 'a'), (" + std::to_string(m_films) +
         ", 'movie', 'Twin', 'x', 'b')");
    const auto current = copy("cur.db");
    // Refused in both directions, whether the repeated key is in the current copy, as here, or in
    // the previous one, as below.
    EXPECT_FALSE(patch(previous, current).has_value());
    EXPECT_FALSE(fs::exists(root() / "p.db"));
    EXPECT_FALSE(patch(current, previous).has_value());
    // The rule of one key: its first place, its last value.
    auto db = storage::sqlite::open_or_throw(current);
    std::string duplicate;
    auto rows = read_table_rows(*db, "media_items", &duplicate);
    ASSERT_TRUE(rows.ok());
    // Three films give two keys, Alien's and the one both Twins share; the later Twin, with b, is
    // the value kept.
    EXPECT_EQ(rows.value().order.size(), 2u);
    EXPECT_EQ(rows.value().order[1], duplicate);
    EXPECT_EQ(rows.value().rows.at(duplicate).value("updated_at")->get<std::string>(), "b");
}

TEST_F(MediaSnapshots, PatchAppliedToPreviousGivesCurrentUnderRandomEdits)
{
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random(1147);
    for (int i = 0; i < 30; ++i)
        item(m_films, "movie", "Film " + std::to_string(i));
    for (int round = 0; round < 6; ++round) {
        const auto previous = copy("prev.db");
        for (int edit = 0; edit < 12; ++edit) {
            // The library starts with 31 films, so an id near 40 may match nothing and the edit
            // then changes nothing, which is a valid case too.
            const auto id = std::to_string(std::uniform_int_distribution<int>(1, 40)(random));
            switch (std::uniform_int_distribution<int>(0, 4)(random)) {
            case 0:
                exec("UPDATE media_items SET title = title || '+' WHERE id = " + id);
                break;
            case 1:
                exec("DELETE FROM media_items WHERE id = " + id);
                break;
            case 2:
                item(m_films, "movie", "New " + std::to_string(round) + "-" + std::to_string(edit));
                break;
            case 3:
                exec("UPDATE media_items SET size = " + id + " * 1.5 WHERE id = " + id);
                break;
            default:
                // The SELECT yields a row just when the item exists and has no metadata yet, so
                // drawing an id twice can't add a second row.
                exec("INSERT INTO media_metadata (item_id, provider, overview, created_at, updated_at) SELECT"
                     " id, 'tmdb', 'n" +
                     id + "', 'x', 'x' FROM media_items WHERE id = " + id +
                     " AND NOT EXISTS (SELECT 1 FROM media_metadata WHERE item_id = " + id + ")");
            }
        }
        const auto current = copy("cur.db");
        auto state = covered_rows(previous);
        const auto made = patch(previous, current);
        // No patch is right if the round changed nothing; if it did change something, the
        // comparison below fails.
        if (made)
            for (const auto& row : patch_rows(made->path)) {
                // Applies the patch by key alone: an upsert sets the whole row whether or not the
                // key is known, a delete drops it.
                if (row.op == "upsert")
                    state[row.table][row.key] = row.row_json;
                else
                    state[row.table].erase(row.key);
            }
        auto expected = covered_rows(current);
        // A table that lost its last row stays behind as an empty map, so both sides drop such
        // entries before they are compared.
        std::erase_if(state, [](const auto& t) { return t.second.empty(); });
        std::erase_if(expected, [](const auto& t) { return t.second.empty(); });
        EXPECT_EQ(state, expected) << "round " << round;
    }
}

TEST_F(MediaSnapshots, SnapshotCopiesThroughABoundPath)
{
    // The folder name would end a quoted SQL text.
    const auto destination = root() / "it's" / "snap'.db";
    bool exported = false;
    SnapshotRequest request;
    // The folder isn't created by the test, so the snapshot has to make the parent of its
    // destination itself.
    request.destination = destination;
    // Writes straight into the file it is handed; finding the table at the destination afterwards
    // shows that this content reached the finished snapshot.
    request.export_bot_management = [&](const fs::path& file) {
        exported = true;
        exec(file, "CREATE TABLE bot_mgmt_registry (bot_key TEXT)");
        return Result<void>{};
    };
    const auto made = create_media_db_snapshot(media(), request);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made.value().path, destination);
    EXPECT_TRUE(exported);
    EXPECT_EQ(made.value().stats.at("items"), 1);
    EXPECT_EQ(scalar(destination, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bot_mgmt_registry'"),
              "1");
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, kPrivateFileMode);

    // A failing export leaves the snapshot without the management tables.
    request.export_bot_management = [](const fs::path&) {
        return Result<void>(Error(ErrorCode::unavailable, "bot db"));
    };
    // The destination is the same as before, so a count of 0 also shows that the earlier file,
    // which had the table, was replaced.
    ASSERT_TRUE(create_media_db_snapshot(media(), request).ok());
    EXPECT_EQ(scalar(destination, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bot_mgmt_registry'"),
              "0");
}

TEST_F(MediaSnapshots, TvSnapshotPrunesToItsVariant)
{
    const auto music = library("Musica", "music");
    item(music, "track", "Song");

    struct Case
    {
        bool exclude_music, music_only;
        std::string libraries;
    };

    // With both flags set music_only wins: the last case keeps Musica and not an empty catalogue.
    for (const auto& c : std::vector<Case>{{false, false, "Film,Musica"},
                                           {true, false, "Film"},
                                           {false, true, "Musica"},
                                           {true, true, "Musica"}}) {
        SnapshotRequest request;
        request.destination = root() / "tv.db";
        request.public_for_android = true;
        request.exclude_music = c.exclude_music;
        request.music_only = c.music_only;
        const auto made = create_media_db_snapshot(media(), request);
        ASSERT_TRUE(made.ok()) << made.error().message;
        // The inner query sorts the names so that the joined text doesn't depend on the order of
        // the rows in the table.
        EXPECT_EQ(scalar(made.value().path,
                         "SELECT group_concat(name) FROM (SELECT name FROM media_libraries"
                         " ORDER BY name)"),
                  c.libraries);
        EXPECT_EQ(
            scalar(made.value().path, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'bot_mgmt_%'"),
            "0");
    }
    // A variant without a library is refused, and the live file keeps its catalogue.
    exec("DELETE FROM media_items WHERE library_id = " + std::to_string(music) +
         "; DELETE FROM media_libraries WHERE id = " + std::to_string(music));
    // Film is the one library left, so a music-only variant would have nothing to hold.
    SnapshotRequest request;
    request.destination = root() / "tv.db";
    request.public_for_android = true;
    request.music_only = true;
    EXPECT_FALSE(create_media_db_snapshot(media(), request).ok());
    EXPECT_EQ(scalar(media().file(), "SELECT COUNT(*) FROM media_items"), "1");
}

TEST_F(MediaSnapshots, ManifestListsTheLastTwelvePatches)
{
    std::vector<ManifestPatch> patches;
    for (int i = 0; i < 14; ++i)
        patches.push_back(
            {{"-1001", std::to_string(i), "p" + std::to_string(i), 10, "s"}, kFrom, kTo, 3, {}});
    const auto manifest = build_incremental_manifest(
        "no_music", false, {"-1001", "77", "snap.gz", 5, "gzsha"}, kTo, 123, patches, "2026-01-01 00:00:00");
    EXPECT_EQ(manifest["magic"], INCREMENTAL_MANIFEST_MAGIC);
    EXPECT_EQ(manifest["schema_version"], 17);
    EXPECT_EQ(manifest["patches"].size(), 12u);
    // Patches 0 to 13 go in and the first two drop out, so the list begins with message 2 and
    // keeps its order.
    EXPECT_EQ(manifest["patches"][0]["message_id"], "2");
    EXPECT_EQ(manifest["patches"][0]["format"], "sqlite-gzip");
    // The version of a snapshot is also its uncompressed hash, so kTo appears twice. The size 5
    // and the channel passed in aren't part of this object; 123 is the uncompressed size.
    EXPECT_EQ(manifest["snapshot"],
              (json{{"version", kTo},
                    {"file_name", "snap.gz"},
                    {"message_id", "77"},
                    {"sha256", "gzsha"},
                    {"uncompressed_sha256", kTo},
                    {"uncompressed_size", 123}}));
    EXPECT_EQ(manifest["includes_music"], false);
}

} // namespace
} // namespace qv::media::publishing
