// Content cards: the descriptor accessors, the live re-check over a small drive (trash included), token
// resolution and the card mode of a pressed message.

#include <fstream>

#include <gtest/gtest.h>

#include "bot/conversation/content_cards.h"
#include "bot/conversation/renderers.h"
#include "bot/library/descriptors.h"
#include "bot/runtime/bot_config_view.h"
#include "storage/bot/content_refs.h"
#include "storage/media/media_db.h"
#include "support/log_capture.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot {
namespace {

using storage::bot::descriptor_text;
using storage::bot::test_support::BotIndexTest;

// Joins two databases: the index says which folders and files exist, the bot's tree says which
// folders are libraries. Content counts as live only when both agree, so the tests break one side
// or the other.
class ContentCards : public BotIndexTest
{
protected:
    ContentCards()
    {
        EXPECT_TRUE(storage::bot::create_tables().ok());
        // A series library Serie/Dark/S01 with two episodes, a film library with Matrix, an unmonitored
        // Privata, and a virtual folder of the bot tree.
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark (2017)");
        folder("s1", "dark", "Stagione 1");
        file("11", "s1", "Dark.S01E01.mkv");
        file("12", "s1", "Dark.S01E02.mkv");
        folder("film", "", "Film");
        folder("matrix", "film", "Matrix (1999)");
        file("21", "matrix", "Matrix.1999.mkv");
        folder("private", "", "Privata");
        file("31", "private", "secret.mkv");
        // Only serie and film are entered as monitored. The folder private exists in the index but
        // has no row here, and botvirt_kids has a row here but none in the index.
        auto db = open_db(storage::bot::get_db_path());
        db->exec("INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type) VALUES "
                 "('serie', 'Serie', '', 'series', '', 'monitored'), "
                 "('film', 'Film', '', 'movie', '', 'monitored'), "
                 "('botvirt_kids', 'Bambini', '', '', '', 'virtual')");
    }

    // Names a file by its ids alone; anything more in the refreshed descriptor, such as the file
    // name, must have been read from the drive.
    static Descriptor file_ref(const std::string& message, const std::string& folder)
    {
        return Descriptor{{"content_type", "file"},
                          {"message_id", message},
                          {"channel_id", "-1001"},
                          {"folder_id", folder}};
    }

    static Descriptor folder_ref(const std::string& folder)
    {
        return Descriptor{{"content_type", "folder"}, {"folder_id", folder}, {"title", "Cartella"}};
    }

    // Marks just this folder's row and leaves the status of what lies below it to the index, so
    // the re-check has to look at the folders above an item too.
    void trash_folder(const std::string& id)
    {
        index_sql("UPDATE folders SET status = 'deleted' WHERE id = '" + id + "'");
    }

    void trash_file(const std::string& id)
    {
        index_sql("UPDATE files SET status = 'deleted' WHERE message_id = '" + id + "'");
    }
};

TEST_F(ContentCards, LiveFileAndFolderAreDescribedAnew)
{
    const auto file = refresh_live_descriptor_now(file_ref("12", "s1"), false);
    EXPECT_EQ(descriptor_text(file, "folder_id"), "s1");
    EXPECT_EQ(descriptor_text(file, "file_name"), "Dark.S01E02.mkv");
    const auto folder = refresh_live_descriptor_now(folder_ref("dark"), false);
    EXPECT_EQ(descriptor_text(folder, "folder_id"), "dark");
    // A virtual folder has no index row, so its entry in the bot's tree is enough to keep it
    // alive.
    EXPECT_FALSE(refresh_live_descriptor_now(folder_ref("botvirt_kids"), false).empty());
}

TEST_F(ContentCards, GoneContentFailsTheRecheck)
{
    // One way for content to be gone: the change runs first, then the descriptor must refresh to
    // an empty one. Cases with an empty change describe content that was never reachable.
    struct Case
    {
        const char* what;
        std::function<void()> change;
        Descriptor descriptor;
    };

    const std::vector<Case> cases = {
        {"file outside every library", [] {}, file_ref("31", "private")},
        {"folder outside every library", [] {}, folder_ref("private")},
        {"unknown file", [] {}, file_ref("99", "s1")},
        {"unknown virtual folder", [] {}, folder_ref("botvirt_none")},
        {"no ids", [] {}, Descriptor{{"content_type", "movie"}}},
        {"trashed file", [this] { trash_file("12"); }, file_ref("12", "s1")},
        {"file in a trashed folder", [this] { trash_folder("s1"); }, file_ref("12", "s1")},
        {"file below a trashed folder", [this] { trash_folder("dark"); }, file_ref("12", "s1")},
        {"folder below a trashed folder", [this] { trash_folder("dark"); }, folder_ref("s1")},
        {"trashed library root", [this] { trash_folder("film"); }, folder_ref("matrix")},
        {"folder moved out of its library",
         [this] { index_sql("UPDATE folders SET parent_folders = 'private' WHERE id = 'matrix'"); },
         file_ref("21", "matrix")},
        {"library removed from the tree",
         [this] { open_db(storage::bot::get_db_path())->exec("DELETE FROM folders WHERE id = 'film'"); },
         folder_ref("matrix")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one drive, so trashing done by an earlier one is undone here. Only
        // statuses are restored; the cases that move or delete a row stand at the end of the list.
        index_sql("UPDATE folders SET status = 'active'");
        index_sql("UPDATE files SET status = 'active'");
        c.change();
        // In the case of the file below a trashed folder, file 12 and its folder s1 are the ones
        // named, but dark above them is deleted, and that alone must empty the result.
        EXPECT_TRUE(refresh_live_descriptor_now(c.descriptor, false).empty());
    }
}

TEST_F(ContentCards, TokenOfTrashedContentResolvesToNothing)
{
    // The descriptor is refreshed before it is remembered, so the token stands for content that
    // was live at that moment.
    auto remembered =
        storage::bot::remember_content_ref(refresh_live_descriptor_now(file_ref("12", "s1"), false));
    ASSERT_TRUE(remembered.ok());
    const auto token = descriptor_text(remembered.value(), "ref_token");
    ASSERT_FALSE(token.empty());
    const auto live = resolve_live_content_ref_now(token, false);
    EXPECT_EQ(descriptor_text(live, "ref_token"), token);
    EXPECT_EQ(descriptor_text(live, "message_id"), "12");
    // The stored reference is not touched, only the file's row. The token must stop resolving all
    // the same, because resolving it repeats the live check.
    trash_file("12");
    EXPECT_TRUE(resolve_live_content_ref_now(token, false).empty());
    // An unknown token gives the same empty answer as a trashed file, so callers have one case to
    // handle.
    EXPECT_TRUE(resolve_live_content_ref_now("never-remembered", false).empty());
}

TEST_F(ContentCards, FailedIndexReadFailsClosed)
{
    // The file has to go first, as a directory cannot be created over it. SQLite cannot open a
    // directory as a database, so the index read fails, and the answer must be empty rather than
    // the descriptor that was passed in.
    std::filesystem::remove(index_path());
    std::filesystem::create_directory(index_path()); // a directory where the index should be
    EXPECT_TRUE(refresh_live_descriptor_now(file_ref("12", "s1"), false).empty());
    EXPECT_TRUE(refresh_live_descriptor_now(folder_ref("dark"), false).empty());
}

/// The poster cache as one folder: a download gives its file, normalising keeps it, and only a file of the
/// bot's folders becomes something to send.
class PosterCards final : public TmdbCardServices
{
public:
    void configure_poster_cache(std::int64_t) override {}

    // A success that holds no number, which is different from a failed result.
    Result<std::optional<std::int64_t>> parse_season_number(std::string_view) override
    {
        return std::optional<std::int64_t>();
    }

    // An empty string stands for a download that gave nothing; one known address gives the file
    // set in downloaded.
    std::string download_best_poster(std::string_view source) override
    {
        return source == "https://image.example/dark.jpg" ? downloaded : std::string();
    }

    // Records each path it is handed, so a test can prove that a refused poster never got this
    // far.
    std::string normalize_poster_image(std::string_view path) override
    {
        normalised.emplace_back(path);
        return std::string(path);
    }

    // Applies the folder check to the path, so roots must be filled in before a card is built.
    std::optional<LocalMediaPath> poster_media(std::string_view path) override
    {
        return resolve_local_media(std::filesystem::path(path), roots);
    }

    LocalMediaRoots roots;
    std::string downloaded;
    std::vector<std::string> normalised;
};

// A local poster goes out only from the data root, the resources or the bot's caches; one anywhere else
// stays on the disk, and the card goes without it, with its debug line.
TEST_F(ContentCards, LocalPosterOutsideTheBotsFoldersIsNotSent)
{
    namespace fs = std::filesystem;
    const fs::path base = data_root();
    PosterCards cards;
    // The folder elsewhere lies under the same base but in none of these roots, so being near the
    // allowed folders is not enough.
    cards.roots = {base / "data", base / "res", {base / "cache"}};
    // The temporary stream closes at the end of its statement, so the file is complete before use.
    // The path is made canonical because the result is compared as a string, and a symbolic link
    // in the temporary directory would otherwise make equal files look different.
    const auto file = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "jpeg";
        return fs::weakly_canonical(path).string();
    };
    const auto in_data = file(base / "data" / "posters" / "matrix.jpg");
    const auto in_cache = file(base / "cache" / "dark.jpg");
    const auto outside = file(base / "elsewhere" / "private.jpg");
    cards.downloaded = in_cache;

    struct Case
    {
        std::string reference;
        std::string sent; // the file that goes out, empty: no poster
    };

    const std::vector<Case> cases{
        {in_data, in_data},
        {"https://image.example/dark.jpg", in_cache}, // through the cache
        {outside, ""},
        {"https://image.example/none.jpg", ""}, // nothing downloads
        {"", ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the check on the outside poster sees only its own calls
        // and not those of the posters accepted before it.
        cards.normalised.clear();
        const qv::test::LogCapture log("bot");
        // The web address that downloads takes the path of the cached file, which then passes the
        // folder check like a local poster. The other address downloads nothing and ends without
        // one.
        const auto media = card_poster_now(c.reference, cards.roots, &cards);
        EXPECT_EQ(media ? media->path().string() : std::string(), c.sent) << c.reference;
        if (c.reference == outside) {
            // The refusal must come before normalising, since that step would already open the
            // file.
            EXPECT_TRUE(cards.normalised.empty()) << "an outside poster was read";
            EXPECT_TRUE(log.contains(
                "Poster card libreria non disponibile: poster fuori dalle cartelle del bot: " + outside));
        }
    }
    EXPECT_FALSE(card_poster_now(in_data, cards.roots, nullptr)); // no poster services: no poster
}

TEST(ContentCardAccessors, TitleIconPosterAndFlatView)
{
    struct Case
    {
        Descriptor d;
        std::string title, icon, poster;
    };

    // The rows show the order of choice. An episode's own title beats the general one and is
    // trimmed; without titles the file name serves, then a fixed word for the type. An empty title
    // counts as absent, so a.mp3 is shown, and its extension gives the music icon. The picture may
    // sit in a nested object, and a backdrop stands in when there is no poster.
    const std::vector<Case> cases = {
        {{{"content_type", "episode"}, {"episode_title", " Segreti "}, {"title", "Dark"}},
         "Segreti",
         "📺",
         ""},
        {{{"content_type", "episode"}, {"file_name", "x.mkv"}}, "x.mkv", "📺", ""},
        {{{"content_type", "episode"}}, "Episodio", "📺", ""},
        {{{"content_type", "movie"}, {"name", "Matrix"}, {"metadata", {{"poster_path", "/p.jpg"}}}},
         "Matrix",
         "🎬",
         "/p.jpg"},
        {{{"content_type", "folder"}, {"tmdb", {{"title", "Da TMDB"}, {"backdrop_path", "/b.jpg"}}}},
         "Da TMDB",
         "📁",
         "/b.jpg"},
        {{{"content_type", "file"}, {"file_name", "a.mp3"}, {"title", ""}}, "a.mp3", "🎵", ""},
        {Descriptor::object(), "Contenuto", "📦", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d.dump());
        EXPECT_EQ(descriptor_title(c.d), c.title);
        EXPECT_EQ(descriptor_icon(c.d), c.icon);
        EXPECT_EQ(descriptor_poster_ref(c.d), c.poster);
    }
    // Top-level entries win over nested ones, except empty and null values; metadata, tmdb, media in order.
    const Descriptor d{{"title", ""},
                       {"overview", nullptr},
                       {"year", 1999},
                       {"metadata", {{"title", "M"}, {"overview", "from metadata"}, {"year", 1}}},
                       {"media", {{"title", "Media"}}}};
    // Of the nested objects the later one wins: title is empty at the top, M in metadata and Media
    // in media, so Media remains. The year stays 1999 because the top level has a real value.
    const auto flat = descriptor_meta(d);
    EXPECT_EQ(flat["title"], "Media");
    EXPECT_EQ(flat["overview"], "from metadata");
    EXPECT_EQ(flat["year"], 1999);
}

TEST(ContentCardAccessors, SnapshotIsAnObjectOrEmpty)
{
    EXPECT_EQ(descriptor_snapshot(R"({"title":"Dark"})")["title"], "Dark");
    // The last two strings are valid JSON but not objects. They give the same empty object as
    // broken text, so a caller can look up keys without checking first.
    for (const char* bad : {"", "not json", "[1,2]", "\"text\""})
        EXPECT_EQ(descriptor_snapshot(bad), Descriptor::object()) << bad;
}

mtproto::InlineButton button(std::string text, std::string data)
{
    // The button keeps its data as bytes, so the string is copied across character by character.
    mtproto::InlineButton b;
    b.text = std::move(text);
    b.data.assign(data.begin(), data.end());
    return b;
}

TEST(ContentCardAccessors, CardModeOfAPressedMessage)
{
    mtproto::InlineKeyboard list;
    list.rows = {{button("⭐ Aggiungi ai preferiti", "lib:f:1:abc")}, {button("✖️ Chiudi", "close")}};
    // Three answers are possible: no value when the message is not a card, false for a plain card
    // and true for one in continue mode. This list has a library button too, but it closes with
    // close and not card:close, so it is no card.
    EXPECT_EQ(content_card_mode(list), std::nullopt);
    mtproto::InlineKeyboard card;
    card.rows = {{button("💬 a.mkv", "lib:c:abc")}, {button("✖️ Chiudi", "card:close")}};
    EXPECT_EQ(content_card_mode(card), false);
    // Only the label changes and the data stays the same, so the mode is read from the label.
    card.rows[0][0] = button("▶️ Riprendi", "lib:c:abc");
    EXPECT_EQ(content_card_mode(card), true);
    // Ill-formed bytes in the data are dropped before it is compared.
    mtproto::InlineKeyboard odd;
    // Another word after the play sign still means continue mode. The literal below is split after
    // the escape because the c of close is a hexadecimal digit and would be read as part of it.
    odd.rows = {{button("▶️ Guarda", "lib:c:x"),
                 button("✖️ Chiudi",
                        std::string("card:\xff"
                                    "close"))}};
    EXPECT_EQ(content_card_mode(odd), true);
}

/// The card keyboard as "label=data" per button, rows split by " | ".
std::vector<std::string> rows_of(const mtproto::InlineKeyboard& keyboard)
{
    std::vector<std::string> out;
    for (const auto& row : keyboard.rows) {
        std::string line;
        for (const auto& b : row) {
            const auto data = inline_button_data(b);
            // Library data is cut to its first five characters, such as lib:c, because the
            // reference behind them is made at run time and cannot be written into an expectation.
            // Other data, such as card:close, is kept whole.
            line += (line.empty() ? "" : " | ") + b.text + "=" +
                    (data.starts_with("lib:") ? data.substr(0, 5) : data);
        }
        out.push_back(line);
    }
    return out;
}

/// Dark's two episodes in a scanned series library.
class ContentCardButtons : public ContentCards
{
protected:
    ContentCardButtons()
    {
        // The tables must exist before the rows below go in, and the rows go in from library to
        // series to season to episodes, so each parent id is already there.
        EXPECT_TRUE(m_media.init_media_db().ok());
        media_sql(
            "INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
            "(1, 'Serie', 'series', 'serie', 't', 't')");
        media_sql("INSERT INTO media_items (id, library_id, type, title, folder_id, series_key, created_at, "
                  "updated_at) VALUES (10, 1, 'series', 'Dark', 'dark', 'dark-2017', 't', 't')");
        media_sql(
            "INSERT INTO media_items (id, library_id, type, title, parent_id, folder_id, season_number, "
            "series_key, created_at, updated_at) VALUES (11, 1, 'season', 'Stagione 1', 10, 's1', 1, "
            "'dark-2017', 't', 't')");
        // Episode n becomes item 11 + n with message id 10 + n: the first is item 12 for message
        // 11, the second item 13 for message 12. The message ids are those of the files in the
        // index, which ties the two databases together.
        for (int n = 1; n <= 2; ++n)
            media_sql(
                "INSERT INTO media_items (id, library_id, type, title, parent_id, folder_id, "
                "file_channel_id, file_message_id, season_number, episode_number, series_key, created_at, "
                "updated_at) VALUES (" +
                std::to_string(11 + n) + ", 1, 'episode', 'Episodio " + std::to_string(n) +
                "', 11, 's1', '-1001', '" + std::to_string(10 + n) + "', 1, " + std::to_string(n) +
                ", 'dark-2017', 't', 't')");
    }

    // Returns void because ASSERT_TRUE needs it. A failure leaves only this helper, and the caller
    // goes on.
    void media_sql(const std::string& sql)
    {
        auto db = m_media.connect_media_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    storage::media::MediaDb m_media;
    BotConfigView cfg;
};

TEST_F(ContentCardButtons, EpisodeLeadsToItsNeighboursItsSeasonAndItsSeries)
{
    // The index knows this only as a file; the type episode comes from the media row with the same
    // message and channel.
    auto first = describe_file("11", "-1001");
    ASSERT_EQ(descriptor_text(first, "content_type"), "episode") << first.dump();
    auto rows = rows_of(content_card_buttons_now(7, first, false, cfg, nullptr));
    EXPECT_FALSE(descriptor_text(first, "ref_token").empty()) << "the caller's record gains its ref";
    // The first episode has no row for a previous one, and season and series share a row because
    // they are different folders, s1 and dark.
    const std::vector<std::string> expected = {"💬 Dark.S01E01.mkv=lib:c",
                                               "⭐ Aggiungi ai preferiti=lib:f",
                                               "⏭ Episodio successivo=lib:o",
                                               "📺 Apri stagione=lib:b | 📺 Apri serie=lib:b",
                                               "✖️ Chiudi=card:close"};
    EXPECT_EQ(rows, expected);
    // The second episode has only a previous one; in continue mode its delivery button resumes.
    auto second = describe_file("12", "-1001");
    rows = rows_of(content_card_buttons_now(7, second, true, cfg, nullptr));
    // Stops before the indexing below if rows are missing, since reading past the end of the
    // vector is undefined.
    ASSERT_GE(rows.size(), 3U);
    EXPECT_EQ(rows[0], "▶️ Riprendi=lib:c");
    EXPECT_EQ(rows[2], "⏮ Episodio precedente=lib:o");
    // Closes the circle: a keyboard built in continue mode must be recognised as such when it is
    // read back from a message.
    EXPECT_EQ(content_card_mode(content_card_buttons_now(7, second, true, cfg, nullptr)), true);
}

TEST_F(ContentCardButtons, SeasonAndSeriesInOneFolderGiveOneButton)
{
    // Written by hand so that the file's folder, the season and the series are all dark; a series
    // button would open the same place as the season button.
    Descriptor episode{{"content_type", "episode"},
                       {"target_key", "file:1001:12"},
                       {"message_id", "12"},
                       {"channel_id", "-1001"},
                       {"file_name", "Dark.S01E02.mkv"},
                       {"folder_id", "dark"},
                       {"season_folder_id", "dark"},
                       {"series_folder_id", "dark"}};
    const auto rows = rows_of(content_card_buttons_now(7, episode, false, cfg, nullptr));
    // Matches the whole row, so the season button must stand alone in it. The loop below searches
    // inside each row instead, to catch a series button joined to another one.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "📺 Apri stagione=lib:b"), rows.end()) << rows.size();
    for (const auto& row : rows)
        EXPECT_EQ(row.find("Apri serie"), std::string::npos) << row;
}

TEST_F(ContentCardButtons, FolderAndFileCardsLeadToTheirFolder)
{
    // Neither item belongs to the scanned series library, so no episode buttons come into play:
    // the folder card opens the folder itself, and the file card leads back to the one that holds
    // it.
    auto film = describe_folder("matrix", "", false);
    auto rows = rows_of(content_card_buttons_now(7, film, false, cfg, nullptr));
    EXPECT_NE(std::find(rows.begin(), rows.end(), "📂 Apri contenuto=lib:b"), rows.end());
    auto file = describe_file("21", "-1001", "", "", false);
    rows = rows_of(content_card_buttons_now(7, file, false, cfg, nullptr));
    EXPECT_NE(std::find(rows.begin(), rows.end(), "⬅️ Torna alla cartella=lib:b"), rows.end());
}

TEST_F(ContentCardButtons, WithoutReferencesOnlyCloseRemains)
{
    // Makes each insert of a reference fail while the rest of the database keeps working. The
    // trigger is stored in the database, so it also binds connections opened later.
    open_db(storage::bot::get_db_path())
        ->exec("CREATE TRIGGER refuse_refs BEFORE INSERT ON bot_content_refs BEGIN SELECT RAISE(ABORT, "
               "'no'); END");
    auto file = describe_file("21", "-1001", "", "", false);
    // The library buttons carry a reference, so without one they are left out and not shown with
    // dead data. Close needs none and stays, which leaves the user a way to dismiss the card.
    const auto keyboard = content_card_buttons_now(7, file, false, cfg, nullptr);
    EXPECT_EQ(rows_of(keyboard), std::vector<std::string>{"✖️ Chiudi=card:close"});
    // Remembering a list fails the same way: the descriptor that could not be stored is dropped
    // from the result, not returned without a token.
    EXPECT_TRUE(remember_descriptors_now({file}).empty());
}

} // namespace
} // namespace qv::bot
