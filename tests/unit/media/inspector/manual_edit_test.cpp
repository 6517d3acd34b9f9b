/*
 * Takes the manual metadata editor from raw dialog text to stored rows and back. Field texts go
 * through manual_values, which trims and parses them or refuses them, and the result goes to
 * save_manual_values, which stores the texts and copies and registers the chosen pictures. In the
 * other direction, metadata_row_for_dialog picks the row that manual_prefill turns into field
 * texts again. The tests share one film row and an image cache folder below the fixture's root,
 * both set up only after the base fixture's own SetUp.
 */
#include <fstream>

#include "media/inspector/manual_edit.h"
#include "storage/media/media_settings.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::media::inspector::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ManualMetadataValues : public InspectorFixture
{
protected:
    void SetUp() override
    {
        InspectorFixture::SetUp();
        // The cache lies inside m_root, so the tests can look for the copied pictures under
        // cache/manual/ followed by the item id.
        ASSERT_TRUE(storage::media::set_setting(m_media, "image_cache_dir", cache.string()).ok());
        lib = library("Film");
        // Both extra strings begin with a comma because they continue a column list and its value
        // list. Keep these values in step with item_row().
        film = item(lib, "movie", "Matrix", ", file_name, year", ", 'Matrix.1999.mkv', 1999");
    }

    // A refusal marks the test as failed but does not stop it, since the caller still gets empty
    // values. A test that expects a refusal calls manual_values directly instead.
    ManualValues values(ManualFields fields)
    {
        auto got = manual_values(fields);
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
        return got.ok() ? *got : ManualValues{};
    }

    fs::path picture(const std::string& name, const std::string& bytes)
    {
        const auto path = m_root / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is handed on for copying.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The film as SetUp stored it, written out by hand. The save tests pass it as the item's
    // current row.
    json item_row()
    {
        return json{{"id", film}, {"title", "Matrix"}, {"file_name", "Matrix.1999.mkv"}, {"year", 1999}};
    }

    std::string count(const std::string& where) { return scalar("SELECT count(*) FROM " + where); }

    // Initialised when the fixture is constructed, before SetUp runs, so m_root must already have
    // its value from the base class's construction.
    fs::path cache = m_root / "cache";
    std::int64_t lib = 0;
    std::int64_t film = 0;
};

TEST_F(ManualMetadataValues, FieldsReadAsTheEditorsRulesSay)
{
    struct Case
    {
        const char* year;
        std::optional<std::int64_t> year_value;
        const char* rating;
        std::optional<double> rating_value;
    };

    // Blanks around a number are ignored and a decimal comma works like a point, so "7,5" gives
    // 7.5. Text that is not wholly a number gives no value, not an error: "19a9" does not become
    // 19. A negative year is dropped in the same way.
    const Case cases[] = {{"2019 ", 2019, "7,5", 7.5},
                          {"19a9", std::nullopt, "sette", std::nullopt},
                          {"", std::nullopt, " 8 ", 8.0},
                          {"-5", std::nullopt, "", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.year) + " / " + c.rating);
        ManualFields f;
        f.year = c.year;
        f.rating = c.rating;
        const auto got = values(f);
        EXPECT_EQ(got.correction.year, c.year_value);
        EXPECT_EQ(got.correction.rating, c.rating_value);
    }
    ManualFields f;
    f.title = "  Matrix  ";
    // The empty entries between and after the commas disappear, leaving two genres.
    f.genres = "Dramma, , Thriller ,";
    // A blank extra field means an empty object; it is not treated as JSON that fails to parse.
    f.extra = "  ";
    const auto got = values(f);
    EXPECT_EQ(got.correction.title, "Matrix");
    EXPECT_EQ(got.correction.genres, (std::vector<std::string>{"Dramma", "Thriller"}));
    EXPECT_EQ(got.correction.extra, json::object());
}

TEST_F(ManualMetadataValues, AnExtraThatIsNoObjectIsRefused)
{
    struct Case
    {
        const char* extra;
        const char* message;
    };

    // The first two texts are valid JSON of the wrong kind, the third does not parse at all, and
    // the two situations have different messages.
    const Case cases[] = {{"[1,2]", "Extra JSON deve essere un oggetto JSON."},
                          {"42", "Extra JSON deve essere un oggetto JSON."},
                          {"{\"a\": ", "JSON non valido:\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        ManualFields f;
        f.extra = c.extra;
        const auto got = manual_values(f);
        ASSERT_FALSE(got.ok());
        // rfind with position 0 can match only at the very start, so this is a prefix test. Text
        // may follow the newline in the parse message.
        EXPECT_EQ(got.error().message.rfind(c.message, 0), 0u) << got.error().message;
    }
}

TEST_F(ManualMetadataValues, ThePrefillReadsTheRowAndItsMetadata)
{
    // With no metadata row the prefill still succeeds: the file name stands in for the empty
    // title, and a null year becomes empty text.
    const auto bare =
        manual_prefill(json{{"title", ""}, {"file_name", "a.mkv"}, {"year", nullptr}}, std::nullopt);
    EXPECT_EQ(bare.title, "a.mkv");
    EXPECT_EQ(bare.year, "");
    EXPECT_EQ(bare.extra, "{}");
    const json meta{{"overview", "Neo"},
                    {"genres_json", "[\"Azione\", \"Fantascienza\"]"},
                    {"rating", 0.0},
                    {"provider_id", "603"},
                    {"extra_json", "{\"titolo\": \"Città\"}"}};
    const auto full = manual_prefill(item_row(), meta);
    EXPECT_EQ(full.title, "Matrix");
    EXPECT_EQ(full.year, "1999");
    EXPECT_EQ(full.genres, "Azione, Fantascienza");
    EXPECT_EQ(full.rating, ""); // a stored 0 opens empty
    // The stored object is laid out with two-space indentation, and the accented letter stays
    // readable instead of becoming an escape.
    EXPECT_EQ(full.extra, "{\n  \"titolo\": \"Città\"\n}");
    // Each unreadable column falls back on its own: genres to empty text, extra to an empty
    // object, while the rating beside them is still shown.
    json broken = meta;
    broken["genres_json"] = "not json";
    broken["extra_json"] = "[";
    broken["rating"] = 7.5;
    const auto unreadable = manual_prefill(item_row(), broken);
    EXPECT_EQ(unreadable.genres, "");
    EXPECT_EQ(unreadable.extra, "{}");
    EXPECT_EQ(unreadable.rating, "7.5");
}

TEST_F(ManualMetadataValues, TheTmdbRowPrefillsAfterAManualEdit)
{
    metadata(film, "tmdb-episode", "x");
    metadata(film, "tmdb", "603");
    ManualFields f;
    f.title = "Matrix corretto";
    f.provider_id = "604";
    // Saving adds a row for the provider 'manual', so the film now has three candidates and the
    // tmdb one must still be chosen.
    ASSERT_TRUE(save_manual_values(m_media, film, item_row(), values(f)).ok());
    const auto chosen = metadata_row_for_dialog(m_media, film);
    ASSERT_TRUE(chosen.ok());
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ((**chosen)["provider"], "tmdb");
    // Having no metadata is a normal result with an empty optional inside.
    const auto lone = item(lib, "movie", "Solo");
    EXPECT_FALSE(metadata_row_for_dialog(m_media, lone)->has_value());
}

TEST_F(ManualMetadataValues, SavingCopiesAndRegistersTheChosenPictures)
{
    ManualFields f;
    f.title = ""; // an emptied title keeps the stored one
    f.poster_path = picture("p.png", "PNG bytes").string();
    f.backdrop_path = picture("b.gif", "GIF89a bytes").string();
    const auto saved = save_manual_values(m_media, film, item_row(), values(f));
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_TRUE(saved->warnings.empty());
    EXPECT_EQ(saved->images, 2);
    EXPECT_EQ(scalar("SELECT title FROM media_items WHERE id = " + std::to_string(film)), "Matrix");
    const auto folder = cache / "manual" / std::to_string(film);
    EXPECT_EQ(count("media_images WHERE provider = 'manual' AND item_id = " + std::to_string(film)), "2");
    // Each registered picture also queues one sync_image task, hence two tasks for two pictures.
    EXPECT_EQ(
        count("media_pending_tasks WHERE task_type = 'sync_image' AND item_id = " + std::to_string(film)),
        "2");
    const auto backdrop = scalar(
        "SELECT local_path FROM media_images WHERE type = 'backdrop' AND item_id = " + std::to_string(film));
    EXPECT_EQ(fs::path(backdrop).parent_path(), folder);
    EXPECT_EQ(fs::path(backdrop).extension(), ".jpg"); // a .gif keeps its bytes under a .jpg name
    std::ifstream in(backdrop, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "GIF89a bytes");
    // The file name is read back from the database, so this pins the folder without fixing how the
    // poster is named.
    EXPECT_TRUE(
        fs::exists(folder / fs::path(scalar("SELECT local_path FROM media_images WHERE type = 'poster' AND "
                                            "item_id = " +
                                            std::to_string(film)))
                                .filename()));

    // A path that names no file adds nothing.
    f.poster_path = (m_root / "nowhere.jpg").string();
    f.backdrop_path.clear();
    const auto again = save_manual_values(m_media, film, item_row(), values(f));
    ASSERT_TRUE(again.ok());
    // The count covers this save alone. The two rows from the first save remain, so an emptied
    // picture field does not unregister an earlier picture.
    EXPECT_EQ(again->images, 0);
    EXPECT_EQ(count("media_images WHERE provider = 'manual' AND item_id = " + std::to_string(film)), "2");
}

TEST_F(ManualMetadataValues, AFailingCopyKeepsTheTextsAndNamesThePicture)
{
    // The cache folder must exist first, because opening a stream does not create directories. A
    // plain file named "manual" then blocks the item's folder, which makes the copy fail even for
    // a user whom permissions would not stop.
    fs::create_directories(cache);
    std::ofstream(cache / "manual") << "a file where the folder should be";
    ManualFields f;
    f.title = "Matrix Reloaded";
    f.genres = "Azione";
    f.poster_path = picture("p.jpg", "JPEG").string();
    const auto saved = save_manual_values(m_media, film, item_row(), values(f));
    // A picture that cannot be copied is reported as a warning inside a successful result, so the
    // text corrections are not lost with it.
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->warnings.size(), 1u);
    EXPECT_EQ(saved->warnings[0].rfind("Immagine poster non salvata: ", 0), 0u) << saved->warnings[0];
    EXPECT_EQ(scalar("SELECT title FROM media_items WHERE id = " + std::to_string(film)), "Matrix Reloaded");
    EXPECT_EQ(scalar("SELECT genres_json FROM media_metadata WHERE provider = 'manual' AND item_id = " +
                     std::to_string(film)),
              "[\"Azione\"]");
}

} // namespace
} // namespace qv::media::inspector::test
