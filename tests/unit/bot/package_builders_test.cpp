// The base packages of a folder and of one file over a fixture index and media database, and the user-bound
// copies made of them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "bot/delivery/app_packages/package_builders.h"
#include "bot/delivery/app_packages/package_cache_index.h"
#include "bot/delivery/app_packages/package_format.h"
#include "bot/delivery/app_packages/personalized.h"
#include "bot/runtime/bot_config_view.h"
#include "storage/bot/bot_tree.h"
#include "storage/formats/multipart_group.h"
#include "storage/media/media_db.h"
#include "streaming/tokens/stream_identity.h"
#include "support/must.h"
#include "support/temp_data_root.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot::app_packages::builder_tests {
namespace {

using nlohmann::json;
using qv::test::must;
namespace fs = std::filesystem;
namespace tokens = streaming::tokens;

// Whole seconds since the Unix epoch, fraction cut off. Tests read it once and pass it on as the
// issue time, so expiries can be compared exactly instead of within a margin.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// Serie (monitored, series) / Dark (2017) / Stagione 1, Stagione 2; Film (monitored, movie) / Heat
/// (1995); Altro (monitored, no type) / Documents, Lost (Stagione 1 and 2), Heat (1995); Privata outside.
class PackageBuilders : public storage::bot::test_support::BotIndexTest
{
protected:
    // Builds the whole world the tests share. Member initialisers run before this body, so the
    // stream identity secret is already in place when the signing key cache is dropped, and a key
    // cached by an earlier test cannot be used to sign or verify here.
    PackageBuilders()
    {
        tokens::reset_signing_key_cache();
        EXPECT_TRUE(storage::bot::create_tables().ok());
        m_media = std::make_unique<storage::media::MediaDb>();
        // The media tables have to exist before the first media_sql call, which inserts into them
        // straight away.
        EXPECT_TRUE(m_media->init_media_db().ok());
        // Library ids 1 (series) and 2 (movie) are what the tests put in library_id of their media
        // items. Altro gets no row here, so its type cannot be read from this table.
        media_sql(
            "INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
            "(1, 'Serie', 'series', 'SER', 't', 't'), (2, 'Film', 'movie', 'FILM', 't', 't')");
        folder("SER", "", "Serie");
        folder("DARK", "SER", "Dark (2017)");
        folder("S1", "DARK", "Stagione 1");
        folder("S2", "DARK", "Stagione 2");
        // Arguments are the message id, the folder, the file name and the size. The tests later
        // find the same message ids in the refs of the packaged items.
        file("11", "S1", "Dark.S01E01.mkv", 100);
        file("12", "S1", "Dark.S01E02.mkv", 100);
        // Two numbered parts of one video. The builders join them into a single item,
        // Dark.S02E01.mkv, with part_count 2 and two refs.
        file("21", "S2", "Dark.S02E01.mkv.001", 700);
        file("22", "S2", "Dark.S02E01.mkv.002", 700);
        folder("FILM", "", "Film");
        folder("HEAT", "FILM", "Heat (1995)");
        // Size 0 stands for an unknown size: the movie test expects the item to have no size key
        // at all, not a zero.
        file("41", "HEAT", "Heat.1995.mkv", 0);
        folder("ALT", "", "Altro");
        folder("DOCS", "ALT", "Documents");
        file("51", "DOCS", "scan.pdf", 10);
        folder("LOST", "ALT", "Lost");
        folder("L1", "LOST", "Stagione 1");
        folder("L2", "LOST", "Stagione 2");
        file("61", "L1", "Lost.S01E01.mkv", 10);
        folder("H2", "ALT", "Heat (1995)");
        file("71", "H2", "Heat.mkv", 10);
        // Privata is in the index but is not passed to add_folder below, which is what puts it
        // outside the bot's catalogue.
        folder("PRIV", "", "Privata");
        file("81", "PRIV", "secret.mkv", 10);
        must(storage::bot::add_folder("SER", "Serie", "", "series"));
        must(storage::bot::add_folder("FILM", "Film", "", "movie"));
        // No type is given, so for folders under Altro the builder has to work it out from folder
        // names.
        must(storage::bot::add_folder("ALT", "Altro"));
    }

    // The body runs before the members are destroyed, so the key derived from this fixture's
    // secret leaves the cache before m_secret goes, and later tests do not inherit it.
    ~PackageBuilders() override { tokens::reset_signing_key_cache(); }

    [[nodiscard]] fs::path config() const { return data_root() / "plugin" / "bot" / "config.json"; }

    // The builders receive the path of config.json and write their packages to this directory
    // beside it.
    [[nodiscard]] fs::path packages() const { return data_root() / "plugin" / "bot" / "app_packages"; }

    // Opens the connection on the first call and keeps it for the rest of the test. The
    // constructor makes that first call, after the schema has been created.
    void media_sql(const std::string& sql)
    {
        if (!m_conn)
            m_conn = must(m_media->connect_media_db());
        m_conn->exec(sql);
    }

    /// A complete TMDB block (identity, overview, credits) on media item `id`.
    void complete(int id, const std::string& tmdb)
    {
        // The credits are an empty JSON list. That is still enough for the block to count as
        // present: the cache test gets metadata_present true from it.
        media_sql("INSERT INTO media_metadata (item_id, provider, provider_id, overview, people_json, "
                  "created_at, updated_at) VALUES (" +
                  std::to_string(id) + ", 'tmdb', '" + tmdb + "', 'Trama.', '[]', 't', 't')");
    }

    // Goes back to the file named by the info record, unzips it and parses it, so the assertions
    // look at what was really written to disk and not at what the builder reported.
    static json document(const json& info)
    {
        const auto bytes = must(read_file(info["path"].get<std::string>()));
        return json::parse(must(gunzip_member(bytes)));
    }

    // Keeps the order of the records, so comparing the result with a list also checks the order,
    // for instance parent folder before child.
    static std::vector<std::string> names(const json& records)
    {
        std::vector<std::string> out;
        for (const auto& record : records)
            out.push_back(record["name"].get<std::string>());
        return out;
    }

    // Builds with a fixed bot name and title, so repeated calls differ only in folder, metadata
    // and allow_missing. A null metadata means that no enrichment is handed in; with allow_missing
    // false, a cached result without metadata is not accepted.
    json folder_package(const std::string& id, const json& metadata = json(), bool allow_missing = false)
    {
        return must(
            build_app_package(config(), id, "@qvbot", "Quiverly", metadata, kDefaultMaxItems, allow_missing));
    }

    // Declared before m_conn, so the connection is destroyed first and does not outlive the
    // database object that opened it.
    std::unique_ptr<storage::media::MediaDb> m_media;
    std::unique_ptr<storage::sqlite::Database> m_conn;
    test::ScopedEnv m_secret{"QUIVERLY_STREAM_IDENTITY_SECRET", "package test secret"};
};

TEST_F(PackageBuilders, AMovieLibraryWritesNoFolderAndFilmItems)
{
    // The media row names the folder HEAT and no file, so it describes the film as a whole; title
    // and year are then expected on the film's item.
    media_sql(
        "INSERT INTO media_items (id, library_id, type, title, year, folder_id, created_at, updated_at) "
        "VALUES (1, 2, 'movie', 'Heat', 1995, 'HEAT', 't', 't')");
    const auto info = folder_package("HEAT");
    const auto doc = document(info);
    EXPECT_EQ(doc["scope"], "folder");
    // Two different folders meet in this record: id and path name the monitored folder FILM, while
    // root_folder_id is the folder that was asked for, HEAT.
    EXPECT_EQ(doc["library"],
              (json{{"id", "FILM"},
                    {"name", "Film"},
                    {"type", "movie"},
                    {"root_folder_id", "HEAT"},
                    {"path", "FILM"}}));
    // A movie package lists not even its own root folder, so the folder count in the stats is 0
    // although HEAT exists in the index.
    EXPECT_EQ(doc["folders"], json::array());
    EXPECT_EQ(doc["stats"], (json{{"folders", 0}, {"items", 1}, {"parts", 1}}));
    const auto& item = doc["items"][0];
    EXPECT_EQ(item["metadata"]["type"], "movie");
    EXPECT_EQ(item["metadata"]["media_type"], "movie");
    EXPECT_EQ(item["metadata"]["title"], "Heat");
    EXPECT_EQ(item["metadata"]["year"], 1995);
    EXPECT_GT(item["metadata"]["source_media_item_id"].get<std::int64_t>(), 0); // unknown to the media DB
    EXPECT_FALSE(item.contains("size"));                                        // no size known anywhere
    EXPECT_EQ(info["media_type"], "movie");
    EXPECT_EQ(info["cache_hit"], false);
    // 48 characters, the same length the personalised copies use for their personalization_id.
    EXPECT_EQ(info["package_id"].get<std::string>().size(), 48U);
    EXPECT_EQ(doc["package_id"], info["package_id"]);
    EXPECT_TRUE(doc["generated_at"].get<std::string>().ends_with("+00:00"));
    // The bot was passed as "@qvbot"; the leading @ is removed before the name is stored.
    EXPECT_EQ(doc["source_bot"], (json{{"username", "qvbot"}, {"name", "Quiverly"}}));
}

TEST_F(PackageBuilders, TheLibraryTypeComesFromTheNamesWhenNothingSaysIt)
{
    struct Case
    {
        std::string folder;
        std::string type;
        std::size_t folders;
    };

    // Lost holds Stagione 1 and Stagione 2, so it reads as a series and lists 3 folders: itself
    // and the two seasons. Heat (1995) has a title with a year and no seasons, so it reads as a
    // movie with no folders. Documents gives no hint, so the type stays empty and its one folder
    // is listed.
    for (const auto& c : {Case{"LOST", "series", 3}, Case{"H2", "movie", 0}, Case{"DOCS", "", 1}}) {
        const auto doc = document(folder_package(c.folder));
        EXPECT_EQ(doc["library"]["type"], c.type) << c.folder;
        EXPECT_EQ(doc["folders"].size(), c.folders) << c.folder;
    }
    // A file of an untyped folder carries only its own block: here the alias of its sources.
    const auto docs = document(folder_package("DOCS"));
    const auto& meta = docs["items"][0]["metadata"];
    EXPECT_EQ(meta.size(), 1U) << meta.dump();
    EXPECT_TRUE(meta.contains("source_media_item_id"));
    const auto lost = document(folder_package("LOST"));
    // No media row exists for this file. In a series it still becomes an episode, with the file
    // name minus its extension as title.
    EXPECT_EQ(lost["items"][0]["metadata"]["type"], "episode");
    EXPECT_EQ(lost["items"][0]["metadata"]["title"], "Lost.S01E01");

    // A season name is a season word or S followed by a number and nothing more. Case, outer
    // blanks, repeated inner blanks and leading zeros do not matter. A year or episode suffix, a
    // missing number or four digits (S1234) make it an ordinary folder.
    const std::pair<std::string, bool> seasons[] = {{"Season 1", true},
                                                    {"stagione 02", true},
                                                    {"S01", true},
                                                    {" STAGIONE  3 ", true},
                                                    {"Season 1 (2008)", false},
                                                    {"S01E01", false},
                                                    {"Stagione", false},
                                                    {"S1234", false}};
    for (const auto& [name, season] : seasons)
        EXPECT_EQ(is_season_folder_name(name), season) << name;
}

TEST_F(PackageBuilders, AnUnchangedFolderWithMetadataIsServedFromTheCache)
{
    media_sql(
        "INSERT INTO media_items (id, library_id, type, title, year, folder_id, created_at, updated_at) "
        "VALUES (1, 1, 'series', 'Dark', 2017, 'DARK', 't', 't')");
    complete(1, "70523");
    const auto first = folder_package("DARK");
    EXPECT_EQ(first["metadata_present"], true);
    EXPECT_FALSE(first.contains("metadata_miss_until"));
    // The modification time is kept to show that the second call did not rewrite the file: an
    // equal package_id alone would not prove that.
    const auto changed = fs::last_write_time(first["path"].get<std::string>());
    const auto second = folder_package("DARK");
    EXPECT_EQ(second["cache_hit"], true);
    EXPECT_EQ(second["package_id"], first["package_id"]);
    EXPECT_EQ(fs::last_write_time(first["path"].get<std::string>()), changed);
    // An enrichment handed in rebuilds, under the same name: the same content keeps its file.
    const auto enriched = folder_package("DARK", json{{"tmdb_id", "70523"}, {"overview", "Nuova trama."}});
    EXPECT_EQ(enriched["cache_hit"], false);
    EXPECT_EQ(enriched["path"], first["path"]);
    // The path is the same as before but the overview is the new one, so the file was replaced in
    // place. Anyone holding the path from the first build now reads the enriched package.
    EXPECT_EQ(document(enriched)["metadata"]["overview"], "Nuova trama.");
}

TEST_F(PackageBuilders, AMissingMetadataResultIsCachedForADay)
{
    // Taken before the build. The deadline is the build time plus 86400 seconds, so it must lie
    // between this value plus a day and the time after the build plus a day; a slow run cannot
    // break the check.
    const auto before = now_seconds();
    const auto loose = folder_package("DARK", json(), true);
    EXPECT_EQ(loose["metadata_present"], false);
    const auto until = loose["metadata_miss_until"].get<std::int64_t>();
    EXPECT_GE(until, before + 86400);
    EXPECT_LE(until, now_seconds() + 86400);
    // Inside that day the same request, still accepting missing metadata, is answered from the
    // cache without a new search for metadata.
    EXPECT_EQ(folder_package("DARK", json(), true)["cache_hit"], true);
    EXPECT_EQ(folder_package("DARK")["cache_hit"], false); // metadata required: built again

    media_sql(
        "INSERT INTO media_items (id, library_id, type, title, year, folder_id, created_at, updated_at) "
        "VALUES (1, 1, 'series', 'Dark', 2017, 'DARK', 't', 't')");
    // The metadata turns up while the miss is still remembered. The next build uses another bot
    // title and carries no miss deadline, because its block is now complete.
    complete(1, "70523");
    const auto full =
        must(build_app_package(config(), "DARK", "@qvbot", "Altro nome", json(), kDefaultMaxItems, true));
    EXPECT_FALSE(full.contains("metadata_miss_until"));
}

TEST_F(PackageBuilders, ItemSizesTakeTheLargerKnownSize)
{
    // Two parts of 367001600 bytes make 734003200 in the index. The media row for message 21, the
    // first part, says 1073741824, which is larger and therefore becomes the size of the joined
    // item. Dark.S01E01.mkv has no media row and keeps the 100 from the index.
    index_sql("UPDATE files SET peso = 367001600 WHERE message_id IN ('21', '22')"); // 350 MB each
    media_sql(
        "INSERT INTO media_items (id, library_id, type, title, folder_id, file_channel_id, "
        "file_message_id, size, created_at, updated_at) VALUES (3, 1, 'episode', 'E', 'S2', '-1001', '21', "
        "1073741824, 't', 't')");
    const auto doc = document(folder_package("DARK"));
    std::map<std::string, json> by_name;
    for (const auto& item : doc["items"])
        by_name[item["name"].get<std::string>()] = item;
    EXPECT_EQ(by_name["Dark.S02E01.mkv"]["size"], 1073741824);
    EXPECT_EQ(by_name["Dark.S02E01.mkv"]["part_count"], 2);
    EXPECT_EQ(by_name["Dark.S01E01.mkv"]["size"], 100);
    // Folders are DARK, S1 and S2. Parts count messages, not items: 1 + 1 for the first season and
    // 2 for the split episode.
    EXPECT_EQ(doc["stats"], (json{{"folders", 3}, {"items", 3}, {"parts", 4}}));
}

TEST_F(PackageBuilders, AFilePackageCarriesItsSeriesAndSeasonChain)
{
    struct Case
    {
        std::string monitored; // the library the series sits in
        std::string root;
        std::vector<std::string> folders;
        std::string path;
    };

    // The chain starts just below the monitored folder. With SER monitored it holds the series and
    // the season; with DARK monitored the series is itself the library, so only the season
    // remains. The item path is the chain joined with the file name.
    const Case cases[] = {
        {"SER", "Dark (2017)", {"Dark (2017)", "Stagione 1"}, "Dark (2017)/Stagione 1/Dark.S01E01.mkv"},
        {"DARK", "Stagione 1", {"Stagione 1"}, "Stagione 1/Dark.S01E01.mkv"},
    };
    for (const auto& c : cases) {
        // This case needs the tree changed first: SER is removed and DARK added in its place. The
        // cases therefore depend on their order, as the first one needs SER still monitored.
        if (c.monitored == "DARK") {
            must(storage::bot::remove_folder("SER"));
            must(storage::bot::add_folder("DARK", "Dark (2017)", "", "series"));
        }
        const auto info = must(build_app_package_for_file(
            config(), "S1", "11", "-1001", "Dark.S01E01.mkv", "qvbot", "", json()));
        const auto doc = document(info);
        EXPECT_EQ(doc["scope"], "file");
        EXPECT_EQ(doc["root"]["name"], c.root);
        EXPECT_EQ(doc["library"]["type"], "series");
        EXPECT_EQ(names(doc["folders"]), c.folders);
        // The first folder of the chain loses its real parent, since that parent is not part of
        // the package and the id would point to nothing there.
        EXPECT_EQ(doc["folders"][0]["parent_id"], "");
        if (c.folders.size() == 2) {
            EXPECT_EQ(doc["folders"][1]["parent_id"], "DARK");
        }
        ASSERT_EQ(doc["items"].size(), 1U);
        EXPECT_EQ(doc["items"][0]["path"], c.path);
        EXPECT_EQ(doc["items"][0]["folder_id"], "S1");
        EXPECT_EQ(info["item_count"], 1);
        // Builds for one file bypass the cache index: they return no key and leave no entry
        // behind.
        EXPECT_FALSE(info.contains("cache_key"));
        EXPECT_TRUE(read_cache_index(config()).empty());
    }
}

TEST_F(PackageBuilders, EveryFileBuildIsANewPackage)
{
    // A multi-part file is asked for by a token made of its folder and joined name instead of a
    // message id, with "qvmulti" in place of the channel. The file name is left empty on purpose,
    // to check that the index supplies it.
    const auto first =
        must(build_app_package_for_file(config(),
                                        "S2",
                                        "qvmulti:" + storage::encode_token("S2", "Dark.S02E01.mkv"),
                                        "qvmulti",
                                        "",
                                        "",
                                        "",
                                        json()));
    const auto second =
        must(build_app_package_for_file(config(),
                                        "S2",
                                        "qvmulti:" + storage::encode_token("S2", "Dark.S02E01.mkv"),
                                        "qvmulti",
                                        "",
                                        "",
                                        "",
                                        json()));
    // Both calls have identical arguments, yet id and path differ, so the second build does not
    // overwrite a file that may still be in use for the first.
    EXPECT_NE(first["package_id"], second["package_id"]);
    EXPECT_NE(first["path"], second["path"]);
    EXPECT_TRUE(fs::exists(first["path"].get<std::string>()));
    EXPECT_EQ(first["part_count"], 2);
    EXPECT_EQ(document(first)["items"][0]["name"], "Dark.S02E01.mkv"); // named from the index
    EXPECT_EQ(document(first)["items"][0]["multipart"], true);
}

TEST_F(PackageBuilders, AnEmptyFolderBuildsAndCannotBePersonalised)
{
    folder("EMPTY", "SER", "Vuota");
    const auto info = folder_package("EMPTY");
    const auto doc = document(info);
    // No items is a valid result for a base package, and the folder itself is still listed. The
    // refusal comes later, when a user-bound copy is requested and there is nothing to play.
    EXPECT_EQ(doc["items"], json::array());
    EXPECT_EQ(names(doc["folders"]), std::vector<std::string>{"Vuota"});
    const auto personal = personalize_app_package(config(), info, 7);
    ASSERT_FALSE(personal.ok());
    EXPECT_EQ(personal.error().message, "Pacchetto App senza contenuti riproducibili");
}

TEST_F(PackageBuilders, OnlyTheLiveCatalogueIsPackaged)
{
    file("13", "S1", "Dark.S01E03.mkv", 100, "deleted"); // trashed
    const auto doc = document(folder_package("DARK"));
    // Collects message ids from all refs, not from the items, so both parts of the split episode
    // count and a trashed message hidden inside an item would show up.
    std::set<std::string> messages;
    for (const auto& item : doc["items"])
        for (const auto& ref : item["refs"])
            messages.insert(ref["message_id"].get<std::string>());
    EXPECT_EQ(messages, (std::set<std::string>{"11", "12", "21", "22"}));

    struct Refused
    {
        std::string folder, message;
        std::string text;
    };

    // In order: a trashed file, a file in an unmonitored folder, and a live file asked for through
    // the wrong folder (message 11 is in S1, not S2) give the same message. An empty folder or a
    // blank message id is rejected as bad input, with a different text.
    for (const auto& c : {Refused{"S1", "13", std::string(kFileOutsideCatalogue)},
                          Refused{"PRIV", "81", std::string(kFileOutsideCatalogue)},
                          Refused{"S2", "11", std::string(kFileOutsideCatalogue)},
                          Refused{"", "11", "File non valido"},
                          Refused{"S1", " ", "File non valido"}}) {
        const auto built =
            build_app_package_for_file(config(), c.folder, c.message, "-1001", "", "", "", json());
        ASSERT_FALSE(built.ok()) << c.folder << ":" << c.message;
        EXPECT_EQ(built.error().message, c.text) << c.folder << ":" << c.message;
    }
    // PRIV exists but is not monitored and NONE does not exist; both get the same text, so the
    // answer does not reveal which folders are in the index. A blank id counts as bad input.
    for (const auto& [id, text] :
         {std::pair<std::string, std::string>{"PRIV", std::string(kFolderOutsideCatalogue)},
          {"NONE", std::string(kFolderOutsideCatalogue)},
          {"  ", "Cartella non valida"}}) {
        const auto built = build_app_package(config(), id, "", "", json());
        ASSERT_FALSE(built.ok()) << id;
        EXPECT_EQ(built.error().message, text) << id;
    }
    // Only the row of DARK changes; S1 keeps its own status. The refusal below therefore depends
    // on checking the folders above the one requested.
    index_sql("UPDATE folders SET status = 'deleted' WHERE id = 'DARK'");
    EXPECT_FALSE(build_app_package(config(), "S1", "", "", json()).ok()); // below a trashed folder
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(packages()))
        if (entry.path().extension() == ".qvapkg")
            written.push_back(entry.path().filename().string());
    // The one file comes from the successful DARK build at the top. The refused requests must fail
    // before anything is written.
    EXPECT_EQ(written.size(), 1U) << "only the series package above was written";
}

TEST_F(PackageBuilders, AFolderPackageLeavingTheIndexTakesItsFile)
{
    // The path is copied out because the file behind it is expected to vanish later in the test.
    const auto old = folder_package("DARK");
    const auto old_path = old["path"].get<std::string>();
    file("14", "S1", "Dark.S01E04.mkv", 100); // a new episode: a new key and a new file
    const auto grown = folder_package("DARK");
    ASSERT_NE(grown["path"], old["path"]);
    EXPECT_TRUE(fs::exists(old_path)); // its entry is still in the index

    // The old key's entry is replaced by a package of another name: the file nobody names goes.
    const auto other = packages() / "other.qvapkg";
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the index entry that names it is stored.
    std::ofstream(other) << "x";
    must(store_cached_package_info(
        config(), old["cache_key"].get<std::string>(), json{{"path", other.string()}}));
    EXPECT_FALSE(fs::exists(old_path));
    // The grown package has its own entry under its own key, so replacing the old key's entry does
    // not touch its file.
    EXPECT_TRUE(fs::exists(grown["path"].get<std::string>()));
    // A file outside app_packages is never deleted, whatever the index says.
    const auto outside = data_root() / "keep.qvapkg";
    std::ofstream(outside) << "x";
    must(store_cached_package_info(config(), "k", json{{"path", outside.string()}}));
    // Storing "k" again drops the entry that named the outside file. This is the moment when a
    // file no longer named would be deleted if it lay in app_packages.
    must(store_cached_package_info(config(), "k", json{{"path", other.string()}}));
    EXPECT_TRUE(fs::exists(outside));
}

// -------------------------------------------------------------------------------------- personalised

class PersonalizedPackages : public PackageBuilders
{
protected:
    /// A base package of two single files and one multi-part file (and one item without refs).
    json base(const json& multipart_extra = json::object())
    {
        // Kept apart from the other items so that a test can add keys to it or override them
        // through multipart_extra, for example a ready-made stream_token.
        json big{{"id", "b"},
                 {"folder_id", "S2"},
                 {"name", "Dark.S02E01.mkv"},
                 {"multipart", true},
                 {"part_count", 2},
                 {"refs",
                  json::array({json{{"channel_id", "-1001"}, {"message_id", "21"}},
                               json{{"channel_id", "-1001"}, {"message_id", "22"}}})}};
        big.update(multipart_extra);
        // The package_id is a fixed run of 48 letters, so tests can recompute the hashes derived
        // from it. The order of the items matters too: 0 and 3 are single files, 1 has a number
        // where a ref should be, and 2 is the multi-part file.
        nlohmann::ordered_json doc{
            {"format", "quiverly-app-package"},
            {"version", 1},
            {"scope", "folder"},
            {"package_id", std::string(48, 'a')},
            {"items",
             json::array(
                 {json{{"id", "a"},
                       {"folder_id", "S1"},
                       {"name", "E1"},
                       {"refs", json::array({json{{"channel_id", "-1001"}, {"message_id", "11"}}})}},
                  json{{"id", "n"}, {"folder_id", "S1"}, {"name", "none"}, {"refs", json::array({1})}},
                  big,
                  json{{"id", "c"},
                       {"folder_id", "S1"},
                       {"name", "E2"},
                       {"refs", json::array({json{{"channel_id", "-1001"}, {"message_id", "12"}}})}}})}};
        const auto written = must(write_payload_package(config(), doc, "base"));
        // A cut-down info record. Personalising needs little more than the path, as the refusal
        // cases below pass nothing else.
        return json{
            {"path", written.path.string()}, {"package_id", std::string(48, 'a')}, {"bytes", written.bytes}};
    }

    [[nodiscard]] fs::path copies() const { return packages() / "stream_identity"; }
};

TEST_F(PersonalizedPackages, EveryTokenIsBoundToItsOwnItemWithOneExpiry)
{
    const auto now = now_seconds();
    const auto info = base();
    // The user id is given as a string here and as a number elsewhere; both forms are accepted.
    // Without a lifetime, the default one applies.
    const auto personal = must(personalize_app_package(config(), info, "42", now, std::nullopt));
    const auto doc = document(personal);
    const auto& items = doc["items"];
    EXPECT_FALSE(items[1].contains("stream_auth_token")); // no object among its refs
    const auto route = storage::encode_token("S2", "Dark.S02E01.mkv");
    EXPECT_EQ(items[2]["stream_token"], route);
    // "-1001" is channel 1 written with the channel prefix.
    const std::string identities[] = {"s:1:11", "", "m:" + route, "s:1:12"};
    const auto expiry = now + tokens::kDefaultStreamIdentityTtl;
    // Item 1 is left out because it has no token. The identities array keeps an empty string in
    // that place so that both lists share one index.
    for (const std::size_t i : {0U, 2U, 3U}) {
        EXPECT_EQ(items[i]["stream_auth_expires_at"], expiry) << i;
        const auto token = items[i]["stream_auth_token"].get<std::string>();
        const auto mine = tokens::verify_stream_identity(token, identities[i], now);
        ASSERT_TRUE(mine.ok()) << i;
        EXPECT_EQ(mine.value().user_id, 42);
        // Checks each token against another item's identity as well: items 0 and 2 against item 3,
        // and item 3 against item 0. A token that verified for a neighbour would open more than
        // the file it was issued for.
        const auto neighbour = identities[i == 3 ? 0 : 3];
        EXPECT_FALSE(tokens::verify_stream_identity(token, neighbour, now).ok()) << i;
    }
    EXPECT_EQ(doc["stream_identity"]["items"], 3);
    EXPECT_EQ(doc["stream_identity"]["expires_at"], expiry);
    // The hash covers the base package id, a scheme label, the user and the expiry, cut to 48
    // characters, so another user or another expiry gives another id. The package_id of the copy
    // stays that of the base.
    EXPECT_EQ(doc["stream_identity"]["personalization_id"],
              sha({std::string(48, 'a'), "stream-identity-v1", "42", std::to_string(expiry)}, 48));
    EXPECT_EQ(doc["package_id"], std::string(48, 'a'));
    EXPECT_EQ(personal["stream_identity_items"], 3);
    EXPECT_EQ(personal["base_path"], fs::weakly_canonical(info["path"].get<std::string>()).string());
    const auto name = fs::path(personal["path"].get<std::string>()).filename().string();
    // The name has a fixed prefix, 12 hex digits of the hashed user id, the expiry, 12 hex digits
    // of the hashed package id and a last part of 12 characters. The user id is thus not readable
    // in the name. The 7 in the length check is the extension .qvapkg with its dot.
    const auto expected_prefix = "qvstreamauth-" + crypto::to_hex(crypto::sha256("42")).substr(0, 12) + "-" +
                                 std::to_string(expiry) + "-" +
                                 crypto::to_hex(crypto::sha256(std::string(48, 'a'))).substr(0, 12) + "-";
    EXPECT_TRUE(name.starts_with(expected_prefix)) << name;
    EXPECT_EQ(name.size(), expected_prefix.size() + 12 + 7);
    const auto verified = must(verify_personalized_package(personal["path"].get<std::string>(), now));
    // One distinct expiry over three tokens: the time is fixed once per copy, not item by item.
    EXPECT_EQ(verified, (json{{"items", 3}, {"valid", 3}, {"expiries", 1}}));

    // A route token the item already carries is kept and signed for.
    const auto kept = document(must(
        personalize_app_package(config(), base(json{{"stream_token", "  abc  "}}), 42, now, std::nullopt)));
    // The existing token is trimmed before use, and the signature covers the trimmed form: "  abc
    // " is signed as "m:abc". Signing the untrimmed text would give a token that does not match
    // the stored route.
    EXPECT_EQ(kept["items"][2]["stream_token"], "abc");
    EXPECT_TRUE(
        tokens::verify_stream_identity(kept["items"][2]["stream_auth_token"].get<std::string>(), "m:abc", now)
            .ok());
}

TEST_F(PersonalizedPackages, LifetimesAndRefusals)
{
    const auto now = now_seconds();
    const auto info = base();
    // A lifetime of 10 seconds is raised to the minimum of 300. Thirty days, 2592000 seconds,
    // passes unchanged.
    EXPECT_EQ(must(personalize_app_package(config(), info, 1, now, 10))["stream_identity_expires_at"],
              now + 300);
    EXPECT_EQ(must(personalize_app_package(config(), info, 1, now, 30 * 86400))["stream_identity_expires_at"],
              now + 30 * 86400);
    // A user must be a positive integer or a string holding one. Zero, negatives, words, null and
    // booleans are refused; true must not slip through as user 1.
    for (const json& user : {json(0), json(-4), json("abc"), json(nullptr), json(true)}) {
        const auto refused = personalize_app_package(config(), info, user, now, std::nullopt);
        ASSERT_FALSE(refused.ok()) << user.dump();
        EXPECT_EQ(refused.error().message, "Utente pacchetto App non valido") << user.dump();
    }
    const auto garbage = packages() / "garbage.qvapkg";
    std::ofstream(garbage) << "not gzip";
    const auto wrong_format =
        must(write_payload_package(config(), nlohmann::ordered_json{{"format", "x"}}, "wrong"));
    // The format is right but there is nothing to sign: one item has an empty refs list and the
    // other is a bare number, which has to be skipped without an error.
    const auto no_refs = must(write_payload_package(
        config(),
        nlohmann::ordered_json{{"format", "quiverly-app-package"},
                               {"items", json::array({json{{"refs", json::array()}}, 3})}},
        "norefs"));
    // The checks come in steps. A missing path or a directory is "not found"; a file that does not
    // unzip or has the wrong format is "not valid"; a readable package without usable refs gets
    // its own message.
    const std::pair<json, std::string> cases[] = {
        {json{{"path", (packages() / "missing.qvapkg").string()}}, "Pacchetto App base non trovato"},
        {json{{"path", packages().string()}}, "Pacchetto App base non trovato"},
        {json{{"path", garbage.string()}}, "Pacchetto App base non valido"},
        {json{{"path", wrong_format.path.string()}}, "Pacchetto App base non valido"},
        {json{{"path", no_refs.path.string()}}, "Pacchetto App senza riferimenti firmabili"},
    };
    for (const auto& [given, text] : cases) {
        const auto refused = personalize_app_package(config(), given, 5, now, std::nullopt);
        ASSERT_FALSE(refused.ok()) << text;
        EXPECT_EQ(refused.error().message, text);
    }
    // A ref the signer cannot bind (the Saved Messages alias) fails the whole copy.
    const auto saved = must(write_payload_package(
        config(),
        nlohmann::ordered_json{
            {"format", "quiverly-app-package"},
            {"items",
             json::array({json{{"refs", json::array({json{{"channel_id", "me"}, {"message_id", "3"}}})}}})}},
        "saved"));
    EXPECT_FALSE(
        personalize_app_package(config(), json{{"path", saved.path.string()}}, 5, now, std::nullopt).ok());
    // Counts the files of the copies directory, so it also shows that none of the refused attempts
    // left a copy behind. The two that remain are for the same user but have different expiries.
    EXPECT_EQ(list_personalized_packages(config())["files"].size(), 2U); // the two lifetimes above
}

TEST_F(PersonalizedPackages, TheBotsKeySetsTheTokensLifetime)
{
    // A missing or unreadable value gives 180 days, and numeric strings are accepted. Numbers are
    // held between 1 and 365: 0 and -5 become 1, and 400 becomes 365.
    const std::pair<json, std::int64_t> days[] = {
        {json(), 180}, {30, 30}, {"7", 7}, {0, 1}, {-5, 1}, {400, 365}, {"many", 180}};
    const auto now = now_seconds();
    const auto info = base();
    for (const auto& [value, expected] : days) {
        json doc{{"bot_token", "1:x"}};
        // For the null case the key is left out altogether, so the default is tested for an absent
        // key and not for an explicit null.
        if (!value.is_null())
            doc["app_package_token_ttl_days"] = value;
        const auto ttl = normalize_config(doc, nullptr).app_package_token_ttl_seconds;
        EXPECT_EQ(ttl, expected * 86400) << value.dump();
        const auto copy = must(personalize_app_package(config(), info, 3, now, ttl));
        // The configured time must come through personalising unchanged: "7" gives 7 * 86400 =
        // 604800 seconds after now. Even the smallest value, one day, is above the 300 second
        // minimum.
        EXPECT_EQ(copy["stream_identity_expires_at"], now + expected * 86400) << value.dump();
        cleanup_personalized_app_package(copy);
    }
}

TEST_F(PersonalizedPackages, TheCopyIsPrivateAndRemovedOnlyWhereItBelongs)
{
    const auto info = base();
    const auto personal = must(personalize_app_package(config(), info, 9, now_seconds(), std::nullopt));
    const auto path = personal["path"].get<std::string>();

    // The struct keyword is needed because the function stat hides the type of the same name. The
    // empty braces zero both records before the calls fill them.
    struct stat file
    {
    }, dir{};

    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(copies().c_str(), &dir), 0);
    // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
    EXPECT_EQ(file.st_mode & 0777, 0600U);
    EXPECT_EQ(dir.st_mode & 0777, 0700U);
    fs::permissions(copies(), fs::perms::all); // loosened by someone: private again on the next use
    (void)must(personalize_app_package(config(), info, 9, now_seconds(), std::nullopt));
    ASSERT_EQ(::stat(copies().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700U);

    // Records that name no copy of ours delete nothing.
    const auto base_path = info["path"].get<std::string>();
    // Still points to the real copy but lacks the personalized_ephemeral mark. Without that mark
    // nothing may be deleted, whatever the path says.
    json base_record = personal;
    base_record.erase("personalized_ephemeral");
    json outside = personal;
    // Carries the mark but points to the base package, outside the copies directory. The base_path
    // is emptied so that a comparison with it cannot be what spares the file.
    outside["path"] = base_path;
    outside["base_path"] = "";
    json renamed = personal;
    // This file is in the right directory but its name lacks the qvstreamauth- prefix, so the
    // location alone must not be enough for deletion.
    const auto stranger = copies() / "other-copy.qvapkg";
    std::ofstream(stranger) << "x";
    renamed["path"] = stranger.string();
    for (const auto& record : {base_record, outside, renamed, json("text")})
        cleanup_personalized_app_package(record);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(base_path));
    EXPECT_TRUE(fs::exists(stranger));
    // The untouched record satisfies all three conditions at once (mark, directory and name), and
    // now the file goes.
    cleanup_personalized_app_package(personal);
    EXPECT_FALSE(fs::exists(path));
    cleanup_personalized_app_package(personal); // already gone: fine
}

TEST_F(PersonalizedPackages, OldCopiesGoAtThePruneAndEveryCopyAtTheStart)
{
    const auto info = base();
    const auto now = now_seconds();
    // Two users give two file names. Both copies get the same expiry, so the prune below can tell
    // them apart only by the age of the file.
    const auto young =
        must(personalize_app_package(config(), info, 3, now, std::nullopt))["path"].get<std::string>();
    const auto old =
        must(personalize_app_package(config(), info, 4, now, std::nullopt))["path"].get<std::string>();
    // Sets the modification time back by the given hours, so the test need not wait for copies to
    // age.
    const auto stamp = [](const std::string& file, std::int64_t hours) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    };
    stamp(young, 23);
    stamp(old, 25);
    // The limit lies between 23 and 25 hours. The tokens in the old copy are still valid at this
    // point; the prune looks at how long the file has been there.
    EXPECT_EQ(prune_personalized_packages(config(), now), 1);
    EXPECT_TRUE(fs::exists(young));
    EXPECT_FALSE(fs::exists(old));

    // Plays the moment the bot starts. It is read before the fresh copy is made, so that copy
    // belongs to the current run and must survive.
    const auto started = fs::file_time_type::clock::now();
    const auto fresh =
        must(personalize_app_package(config(), info, 5, now, std::nullopt))["path"].get<std::string>();
    // Moves the copy's time clearly past the start. The clock and the file system may round
    // differently, and the two moments could otherwise come out equal or in the wrong order.
    fs::last_write_time(fresh, started + std::chrono::seconds(1));
    // The cutoff here is the start time itself, with no allowance for age, so the copy that was
    // too young for the prune is removed as well.
    EXPECT_EQ(remove_personalized_packages_before(config(), started), 1); // the 23-hour-old survivor
    EXPECT_FALSE(fs::exists(young));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(list_personalized_packages(config())["files"].size(), 1U);
    EXPECT_TRUE(fs::exists(info["path"].get<std::string>())); // base packages are never touched
}

} // namespace
} // namespace qv::bot::app_packages::builder_tests
