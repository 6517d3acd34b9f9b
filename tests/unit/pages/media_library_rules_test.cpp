// The library page's rules without widgets: counts, paging, the search filter, the profile column, the
// settings' load and save rules with their one transaction, the help texts and the page scale.

#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QVariant>

#include "pages/media_library/help_texts.h"
#include "pages/media_library/library_table.h"
#include "pages/media_library/page_style.h"
#include "pages/media_library/settings_form.h"
#include "storage/media/libraries.h"
#include "storage/media/media_settings.h"
#include "support/temp_data_root.h"

namespace qv::pages::media_library {
namespace {

namespace sm = storage::media;

// Builds a library with the fields the list rules read. The day is 1 + id % 9, which stays between
// 1 and 9 for ids that are not negative, so the "0" in front always gives a valid two-digit day:
// id 4 gives 2026-01-05.
sm::MediaLibrary row(std::int64_t id, const std::string& name, std::optional<std::int64_t> profile = {})
{
    sm::MediaLibrary out;
    out.id = id;
    out.name = name;
    out.type = "movie";
    out.root_path = "Cartella Radice / " + name;
    out.scraper_profile_id = profile;
    out.updated_at = "2026-01-0" + std::to_string(1 + id % 9) + " 10:00:00";
    return out;
}

TEST(MediaLibraryList, CountsShowDotsEveryThreeDigitsAndTextThatIsNoNumberShowsZero)
{
    // 999 and 1000 lie on either side of the first dot, and -1000 shows that the sign does not
    // count as a digit when grouping.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1.000"}, {5000, "5.000"}, {1234567, "1.234.567"}, {-1000, "-1.000"}};
    for (const auto& [value, shown] : cases)
        EXPECT_EQ(fmt_count(value), shown) << value;
    // The smallest 64-bit value has no positive counterpart, so a formatter that simply negated it
    // before grouping would overflow.
    EXPECT_EQ(fmt_count(std::numeric_limits<std::int64_t>::min()), "-9.223.372.036.854.775.808");
    // Blanks around the number are ignored, but the rest must be a number as a whole: "12a" gives
    // 0, not 12.
    EXPECT_EQ(fmt_count_text(" 12345 "), "12.345");
    EXPECT_EQ(fmt_count_text("abc"), "0");
    EXPECT_EQ(fmt_count_text("12a"), "0");
}

TEST(MediaLibraryList, PagesClampAndLabelTheirRows)
{
    // The page numbers are zero-based, both the requested page and shown_page, while the rows in
    // the label count from 1.
    struct Case
    {
        int total;
        int page;
        int size;
        const char* label;
        int shown_page;
        bool prev;
        bool next;
    };

    // With 26 rows at 25 a page, page 1 starts at row 1 * 25 + 1 = 26 and ends at the smaller of
    // 50 and 26, hence "26-26 di 26". An empty list shows "0-0" instead of starting at 1.
    const Case cases[] = {
        {0, 0, 25, "0-0 di 0", 0, false, false},
        {26, 0, 25, "1-25 di 26", 0, false, true},
        {26, 1, 25, "26-26 di 26", 1, true, false},
        {3, 1, 25, "1-3 di 3", 0, false, false}, // the filter left 3 rows: back to the first page
        {100, 9, 10, "91-100 di 100", 9, true, false},
        {5, 0, 0, "1-1 di 5", 0, false, true}, // a size below 1 counts as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The returned page can differ from the requested one, so a caller has to carry on with
        // page.page. The label and both buttons are expected to match that clamped page.
        const LibraryPage page = library_page(c.total, c.page, c.size);
        EXPECT_EQ(page.label, c.label);
        EXPECT_EQ(page.page, c.shown_page);
        EXPECT_EQ(page.prev_enabled, c.prev);
        EXPECT_EQ(page.next_enabled, c.next);
    }
}

TEST(MediaLibraryList, TheFilterFindsAProfileNameOrAnUpdateTextAndTheProfileFallsBackToPredefinito)
{
    // Each of the last three rows reaches the fallback by another way: Beta has no profile id,
    // Gamma's profile has an empty name, and Delta's id 99 is not in the map.
    const std::map<std::int64_t, std::string> profiles = {{7, "Film - NFO + TMDb"}, {8, ""}};
    std::vector<sm::MediaLibrary> rows = {
        row(1, "Alpha", 7), row(2, "Beta"), row(3, "Gamma", 8), row(4, "Delta", 99)};
    // The other rows are dated January 2026 and have no bot, so a search for this date or this bot
    // can match Beta alone.
    rows[1].updated_at = "2031-05-06 07:08:09";
    rows[1].bot_label = "@LibBot";
    EXPECT_EQ(profile_display(rows[0], profiles), "Film - NFO + TMDb");
    for (std::size_t i : {1U, 2U, 3U})
        EXPECT_EQ(profile_display(rows[i], profiles), "Predefinito") << i;
    EXPECT_EQ(profile_display(rows[0], {}), "Predefinito") << "profiles that could not be read";
    // Joins the names of the rows left by the filter, which makes both the selection and its order
    // part of each comparison.
    const auto names = [&](const std::string& search) {
        std::string out;
        for (const auto& r : filtered_library_rows(rows, search, profiles))
            out += r.name + ",";
        return out;
    };
    EXPECT_EQ(names(""), "Alpha,Beta,Gamma,Delta,");
    // The search text is trimmed and compared without regard to case.
    EXPECT_EQ(names("  nfo + tmdb "), "Alpha,");
    EXPECT_EQ(names("2031-05"), "Beta,");
    EXPECT_EQ(names("@libbot"), "Beta,");
    // The filter looks at the profile text as displayed, so the fallback word finds rows that have
    // no such name stored anywhere.
    EXPECT_EQ(names("PREDEFINITO"), "Beta,Gamma,Delta,");
    EXPECT_EQ(names("nothing"), "");
    EXPECT_EQ(libraries_with_bot(rows), 1);
}

TEST(MediaLibraryList, TheSummaryCountsItemsOfEveryRow)
{
    std::vector<sm::MediaLibrary> rows = {row(1, "A"), row(2, "B")};
    rows[0].item_count = 1200;
    rows[1].item_count = 34;
    // 1200 + 34 = 1234. The sum stays a number until fmt_count adds the dot.
    EXPECT_EQ(fmt_count(library_item_total(rows)), "1.234");
    EXPECT_EQ(library_item_total({}), 0);
}

TEST(MediaLibrarySettings, StoredValuesLoadByTheFieldsRules)
{
    // Stands for the values shown before loading. It is passed as the second argument, so a stored
    // value that cannot be used has something to fall back on.
    const MediaSettingsValues fresh;

    struct Case
    {
        const char* name;
        std::map<std::string, std::string> stored;
        std::function<void(const MediaSettingsValues&)> expect;
    };

    // Each map holds just the keys under test; all other settings are absent, which the loading
    // has to accept as well.
    const std::vector<Case> cases = {
        {"variants No-Music and music with blanks",
         {{"media_db_publish_variants", " No-Music , music "}},
         [](const MediaSettingsValues& v) {
             // The entries are trimmed and matched without regard to case. Full is off because the
             // list names other variants and not this one.
             EXPECT_FALSE(v.publish_full);
             EXPECT_TRUE(v.publish_no_music);
             EXPECT_TRUE(v.publish_music_only);
         }},
        {"variants empty",
         {{"media_db_publish_variants", " , "}},
         [](const MediaSettingsValues& v) {
             // Once the blank entries are dropped nothing is left, and an empty choice means the
             // full variant.
             EXPECT_TRUE(v.publish_full);
             EXPECT_FALSE(v.publish_no_music);
         }},
        {"batch 500 clamps",
         {{"music_tidal_batch_size", "500"}},
         [](const MediaSettingsValues& v) {
             EXPECT_EQ(v.tidal_batch, 100);
         }},
        {"batch not a number",
         {{"music_tidal_batch_size", "molti"}},
         [](const MediaSettingsValues& v) {
             // Text that is no number gives 1, whereas a number that is too large, such as 500, is
             // cut to the upper limit of 100.
             EXPECT_EQ(v.tidal_batch, 1);
         }},
        {"numbers not whole",
         {{"media_db_keep_versions", "2.5"},
          {"tmdb_match_threshold", ""},
          {"music_tidal_request_interval_ms", "x"}},
         [](const MediaSettingsValues& v) {
             // A fraction, an empty text and a word are all refused as whole numbers: "2.5" is
             // neither cut to 2 nor rounded to 3, but gives 5.
             EXPECT_EQ(v.keep_versions, 5);
             EXPECT_EQ(v.match_threshold, 72);
             EXPECT_EQ(v.tidal_interval_ms, 1200);
         }},
        {"a scraper that is no item keeps what is shown",
         {{"movie_scraper", "imdb"}, {"music_scraper", "tags"}},
         [](const MediaSettingsValues& v) {
             // "imdb" is not among the choices and is ignored, while "tags" is one and is taken
             // over.
             EXPECT_EQ(v.movie_scraper, "nfo+tmdb");
             EXPECT_EQ(v.music_scraper, "tags");
         }},
        {"checks are ticked for 1 only",
         {{"encrypt_media_db", "true"}, {"media_db_auto_backup_enabled", "1"}},
         [](const MediaSettingsValues& v) {
             EXPECT_FALSE(v.encrypt);
             EXPECT_TRUE(v.auto_backup);
         }},
        {"channels lose -100 and blanks",
         {{"default_media_backup_channels", " -1001234, ,55 "}},
         [](const MediaSettingsValues& v) {
             // " -1001234" is trimmed and loses its "-100", leaving "1234". The blank entry
             // disappears, and "55" has no prefix to lose.
             EXPECT_EQ(v.backup_channels, (std::vector<std::string>{"1234", "55"}));
         }},
        {"an empty TIDAL country reads IT",
         {{"tidal_country_code", ""}},
         [](const MediaSettingsValues& v) {
             EXPECT_EQ(v.tidal_country, "IT");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.expect(values_from_settings(c.stored, fresh));
    }
}

TEST(MediaLibrarySettings, SavingWritesTheThirtyOneKeysByTheirRules)
{
    MediaSettingsValues v;
    // No variant is ticked here. settings_rows then falls back to full and also sets the flag in
    // the struct passed to it, so v is changed by the call and cannot be const.
    v.publish_full = v.publish_no_music = v.publish_music_only = false;
    v.remote_name = "   ";
    v.country = " ";
    v.tidal_country = " de ";
    v.tmdb_key = "  key  ";
    v.backup_channels = {"1", "2"};
    const auto rows = settings_rows(v);
    ASSERT_EQ(rows.size(), 31U);
    // The map merges equal keys, so a key written twice would make it smaller than the 31 rows.
    std::map<std::string, std::string> written(rows.begin(), rows.end());
    EXPECT_EQ(written.size(), 31U) << "every key once";
    // The order of the rows is fixed too. The rollback test below needs keys that are written
    // before the threshold.
    EXPECT_EQ(rows.front().first, "default_media_backup_channels");
    EXPECT_EQ(rows.back().first, "tmdb_auto_manual_queue");
    EXPECT_EQ(written["media_db_publish_variants"], "full");
    EXPECT_TRUE(v.publish_full) << "the box is ticked again";
    // Text made of blanks counts as empty, so the file name and the country get their defaults;
    // other text is trimmed, and the TIDAL country is put in upper case as well.
    EXPECT_EQ(written["media_db_remote_name"], "quiverly_media_index.enc");
    EXPECT_EQ(written["metadata_country"], "IT");
    EXPECT_EQ(written["tidal_country_code"], "DE");
    EXPECT_EQ(written["tmdb_api_key"], "key");
    EXPECT_EQ(written["default_media_backup_channels"], "1,2");
    // These keys must not be among the rows, as a save from this form would otherwise overwrite
    // their stored values.
    for (const char* key :
         {"media_db_auto_backup_frequency", "music_use_genre_fallback", "library_bots_auto_start"})
        EXPECT_EQ(written.count(key), 0U) << key;
}

TEST(MediaLibrarySettings, TheTidalRuleNeedsTheBoxAndBothCredentials)
{
    MediaSettingsValues v;
    v.music_scraper = "tags";
    v.tidal_client_id = "id";
    v.tidal_client_secret = "  ";
    // A secret made of blanks counts as missing.
    EXPECT_FALSE(ensure_tidal_music_profile(v));
    v.tidal_client_secret = "secret";
    v.use_tidal_album_id = false;
    EXPECT_FALSE(ensure_tidal_music_profile(v));
    v.use_tidal_album_id = true;
    // True means that the scraper was changed, here from "tags" to "tidal+tags". That is why the
    // second call, with nothing left to change, returns false.
    EXPECT_TRUE(ensure_tidal_music_profile(v));
    EXPECT_EQ(v.music_scraper, "tidal+tags");
    EXPECT_FALSE(ensure_tidal_music_profile(v)) << "already chosen";
}

TEST(MediaLibrarySettings, TheChannelSummaryNamesThreeAndCountsTheRest)
{
    const std::vector<std::pair<std::string, std::string>> available = {
        {"Film", "1"}, {"Serie", "3"}, {"Musica", "5"}};
    // Ids are compared without the "-100" prefix. "-1002" becomes "2", has no name in the list and
    // is shown as the bare id. Only the first three are spelled out, so "5" falls under "+2"
    // although its name is known.
    EXPECT_EQ(channels_summary({"1", "-1002", "3", "4", "5"}, available), "5 canali: Film, 2, Serie +2");
    EXPECT_EQ(channels_summary({" ", ""}, available), "");
}

// Gives each test its own media database in a temporary folder. The schema is not created here: a
// test calls init_media_db itself where it needs to.
class MediaLibrarySettingsDb : public ::testing::Test
{
protected:
    std::map<std::string, std::string> stored()
    {
        // An EXPECT is used because a fatal ASSERT returns without a value and does not compile in
        // a function that returns a map.
        auto all = sm::get_settings(m_media);
        EXPECT_TRUE(all.ok());
        return all.ok() ? *all : std::map<std::string, std::string>{};
    }

    // Must stay declared before m_media, whose path is built from it; members are created in this
    // order and destroyed in reverse, so the folder also outlives the database object.
    qv::test::TempDataRoot m_root;
    sm::MediaDb m_media{m_root / sm::kMediaDbFileName};
};

TEST_F(MediaLibrarySettingsDb, AFailingWriteLeavesEveryKeyAsBeforeAndASaveRoundTrips)
{
    ASSERT_TRUE(m_media.init_media_db().ok());
    // The whole table is kept for comparison, so a change to any key is noticed, not just to the
    // four edited below.
    const auto before = stored();
    MediaSettingsValues v = values_from_settings(before);
    v.remote_name = "altro.enc";
    v.keep_versions = 9;
    v.tmdb_key = "segreta";
    v.match_threshold = 80;
    {
        // The threshold is written late among the 31: an early key written before it must roll back too.
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        // ABORT undoes just the statement that failed and leaves earlier ones of the same
        // transaction in place. The keys written before the threshold therefore return to their
        // old values only if the save rolls its transaction back. There is one trigger for updates
        // and one for inserts, so the write is refused whichever way it is made.
        db.exec("CREATE TRIGGER qv_test_refuse BEFORE UPDATE ON media_settings WHEN NEW.key = "
                "'tmdb_match_threshold' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        db.exec("CREATE TRIGGER qv_test_refuse_insert BEFORE INSERT ON media_settings WHEN NEW.key = "
                "'tmdb_match_threshold' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_FALSE(save_media_settings(m_media, v).ok());
    EXPECT_EQ(stored(), before);
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        // The triggers are stored in the database file and outlive the connection that made them,
        // so the second save would be refused too if they stayed.
        db.exec("DROP TRIGGER qv_test_refuse");
        db.exec("DROP TRIGGER qv_test_refuse_insert");
    }
    ASSERT_TRUE(save_media_settings(m_media, v).ok());
    const auto loaded = load_media_settings(m_media);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->remote_name, "altro.enc");
    EXPECT_EQ(loaded->keep_versions, 9);
    EXPECT_EQ(loaded->tmdb_key, "segreta");
    EXPECT_EQ(loaded->match_threshold, 80);
    SQLite::Database db(m_media.file().string(), SQLite::OPEN_READONLY);
    // Reads the column directly, past load_media_settings, which returned the key in plain text
    // above. This shows that the decryption happens on loading.
    SQLite::Statement secret(db, "SELECT value FROM media_settings WHERE key = 'tmdb_api_key'");
    ASSERT_TRUE(secret.executeStep());
    EXPECT_EQ(secret.getColumn(0).getString().find("segreta"), std::string::npos) << "stored encrypted";
}

TEST_F(MediaLibrarySettingsDb, APendingRemovalIsRecordedWithTheHideAndForgottenOrUndone)
{
    sm::LibraryFields fields;
    fields.name = "Film";
    fields.type = "movie";
    fields.root_folder_id = "0000000000";
    // The same fields are added twice on purpose: equal names are allowed, and the two libraries
    // are told apart by id alone.
    const auto a = sm::add_library(m_media, fields);
    const auto b = sm::add_library(m_media, fields);
    ASSERT_TRUE(a.ok() && b.ok());
    // The call succeeds in both cases; the bool inside tells whether a library was there to hide.
    ASSERT_EQ(*sm::begin_library_removal(m_media, *a), true);
    ASSERT_EQ(*sm::begin_library_removal(m_media, *b), true);
    EXPECT_EQ(*sm::begin_library_removal(m_media, 999), false) << "nothing recorded for an unknown library";
    EXPECT_EQ(*sm::pending_library_removals(m_media), (std::vector<std::int64_t>{*a, *b}));
    EXPECT_TRUE(sm::list_libraries(m_media)->empty()) << "both hidden";
    // The two ways out of a pending removal: abandoning shows the library again, finishing leaves
    // it gone. Both clear the pending record.
    ASSERT_TRUE(sm::abandon_library_removal(m_media, *a).ok());
    ASSERT_TRUE(sm::finish_library_removal(m_media, *b).ok());
    EXPECT_TRUE(sm::pending_library_removals(m_media)->empty());
    const auto visible = sm::list_libraries(m_media);
    ASSERT_EQ(visible->size(), 1U);
    EXPECT_EQ(visible->front().id, *a) << "a failed deletion shows the library again";
}

TEST(MediaLibraryHelp, TwentyOneEntriesAFallbackAndTheSecuritySentences)
{
    std::size_t count = 0;
    const auto* docs = library_button_docs(&count);
    EXPECT_EQ(count, 21U);
    // Goes through the whole table, so a new entry must have a title and start with this heading,
    // and the count of 21 above must be raised with it.
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(std::string(docs[i].first));
        EXPECT_TRUE(docs[i].second.body.starts_with("Scopo utente:\n"));
        EXPECT_FALSE(docs[i].second.title.empty());
    }
    // An unknown key yields a usable generic text instead of an empty one, so a caller needs no
    // check of its own.
    const ButtonDoc missing = button_doc("nessuna");
    EXPECT_EQ(missing.title, "Documentazione");
    EXPECT_EQ(missing.body, "Nessuna documentazione specifica disponibile per questo comando.");
    const ButtonDoc stream = button_doc("stream_bot_check");
    EXPECT_EQ(stream.title, "Aggiorna bot streaming");
    EXPECT_TRUE(
        stream.body.ends_with("Il comando non modifica file e non pubblica token. Scrive solo firme hash dei "
                              "bot e stati canale nel DB locale."));
    // These sentences tell the user where the TMDB key stays, so their exact wording is pinned.
    EXPECT_NE(button_doc("app_snapshot").body.find("- non pubblica la chiave TMDB nell'APK;"),
              std::string::npos);
    EXPECT_NE(button_doc("save_settings")
                  .body.find("La TMDB key resta solo nel DB Desktop locale e non viene copiata "
                             "nello snapshot Android pubblico."),
              std::string::npos);
}

TEST(MediaLibraryScale, TheScaleIsClampedAndLengthsRoundHalfToEven)
{
    struct Case
    {
        QVariant property;
        double scale;
    };

    // Numbers are clamped to 0.85 to 2.0, but 0 counts as not set and gives 1.0, not the lower
    // limit. Text that is no number and a missing property give 1.0 too.
    const Case cases[] = {{QVariant(3.0), 2.0},
                          {QVariant(0.5), 0.85},
                          {QVariant(0), 1.0},
                          {QVariant(QStringLiteral("largo")), 1.0},
                          {QVariant(), 1.0},
                          {QVariant(1.25), 1.25}};
    for (const Case& c : cases) {
        qApp->setProperty("quiverly_ui_scale", c.property);
        EXPECT_DOUBLE_EQ(page_ui_scale(), c.scale) << c.property.toString().toStdString();
    }
    qApp->setProperty("quiverly_ui_scale", 1.25);
    // 10 * 1.25 = 12.5 goes down to 12 and 14 * 1.25 = 17.5 goes up to 18, since a half is rounded
    // to the even neighbour.
    EXPECT_EQ(page_px(10), 12);
    EXPECT_EQ(page_px(14), 18);
    qApp->setProperty("quiverly_ui_scale", 0.85);
    // 12 * 0.85 = 10.2 rounds to 10, which the minimum of 11 raises. Without a second argument the
    // minimum is 1, as the next line shows.
    EXPECT_EQ(page_px(12, 11), 11);
    EXPECT_EQ(page_px(0), 1);
    // An invalid QVariant removes the dynamic property. It belongs to the application object
    // shared by all tests of the process, so a scale left behind would affect later ones.
    qApp->setProperty("quiverly_ui_scale", QVariant());
}

} // namespace
} // namespace qv::pages::media_library
