/*
 * Checks the inspector's text and value helpers against fixed pairs of input and expected output;
 * the report folders are the one part that needs a place on disk. Several tables hold their input
 * as Record, so numbers, text and null all go through the same call. Expected strings are compared
 * whole, so a change of rounding, separator or colour fails here.
 */
#include <string>

#include <gtest/gtest.h>

#include "media/inspector/inspector_format.h"
#include "storage/media/media_db.h"
#include "support/temp_data_root.h"

namespace qv::media::inspector {
namespace {

using R = Record;

// Up to 1000 the value counts as minutes, above it as seconds: 1000 is 16 h 40 min, while 1001 is
// 16.7 minutes and reads 17 min. Halves go to the even minute, so 1530 s (25.5) gives 26 and 1470
// s (24.5) gives 24. Ninety minutes already take the clock form. Zero, negative, text and null
// give a dash.
TEST(InspectorFormat, DurationsReadMinutesUpToAThousandAndRoundHalvesToEven)
{
    const struct
    {
        R value;
        const char* text;
    } cases[] = {
        {1000, "16:40:00"},
        {1001, "17 min"},
        {30, "30 min"},
        {1530, "26 min"},
        {1470, "24 min"},
        {5400, "01:30:00"},
        {45, "45 min"},
        {0, "-"},
        {-5, "-"},
        {"abc", "-"},
        {nullptr, "-"},
    };

    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which case
        // failed.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(fmt_duration(c.value), c.text);
    }
}

// TB is the last unit, so 1024^5 bytes stay 1024.00 TB instead of moving on. Plain bytes carry no
// decimals, and text or null counts as 0 B.
TEST(InspectorFormat, SizesStepByKibiUpToTerabytes)
{
    const struct
    {
        R value;
        const char* text;
    } cases[] = {
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1125899906842624.0, "1024.00 TB"},
        {"x", "0 B"},
        {nullptr, "0 B"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(fmt_size(c.value), c.text);
    }
}

// A real number is cut, not rounded (12.9 gives 12), while text has to be a whole number: "4321"
// is read, "12.5" falls back to 0. The minus sign stays outside the grouping.
TEST(InspectorFormat, IntegersGroupByThreeWithDots)
{
    const struct
    {
        R value;
        const char* text;
    } cases[] = {
        {1000000, "1.000.000"},
        {-1234, "-1.234"},
        {12.9, "12"},
        {"12.5", "0"},
        {"4321", "4.321"},
        {nullptr, "0"},
        {999, "999"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(fmt_int(c.value), c.text);
    }
}

// A numeric extension such as 001 marks a split piece and is not appended, nor is an overlong one.
// A usable extension loses its dot and is lower-cased, so ".MP4" gives media.mp4. The title stands
// in for a missing file name, and "media" for both.
TEST(InspectorFormat, PlayableFileNames)
{
    const struct
    {
        R row;
        const char* name;
    } cases[] = {
        {{{"file_name", "Film.mkv.001"}, {"original_filename", "Film.mkv"}}, "Film.mkv"},
        {{{"file_name", "Film"}, {"ext", "mkv"}}, "Film.mkv"},
        {{{"file_name", "Film"}, {"ext", "001"}}, "Film"},
        {{{"file_name", "Film.001"}, {"original_filename", "Film.002"}}, "Film.001"},
        {R::object(), "media"},
        {{{"ext", ".MP4"}}, "media.mp4"},
        {{{"file_name", "Film"}, {"ext", ".averyverylongext"}}, "Film"},
        {{{"title", "Heat"}, {"ext", "mkv"}}, "Heat.mkv"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.dump());
        EXPECT_EQ(playable_file_name(c.row), c.name);
    }
}

// The order of the rules decides, not the order of the text: "720" before "1080" still gives
// 1080p, and "x264 hevc" gives H.265. Matching is by substring, so "10800" counts as 1080p. Null
// entries are skipped.
TEST(InspectorFormat, QualityAndCodecLabelsTakeTheFirstRuleThatMatches)
{
    EXPECT_EQ(quality_from_text({"Film 4K HDR"}), "2160p");
    EXPECT_EQ(quality_from_text({"720", "1080"}), "1080p");
    EXPECT_EQ(quality_from_text({"10800"}), "1080p");
    EXPECT_EQ(quality_from_text({nullptr, "dvd"}), "-");
    EXPECT_EQ(codec_from_text({"x264 hevc"}), "H.265");
    EXPECT_EQ(codec_from_text({"avc1"}), "H.264");
    EXPECT_EQ(codec_from_text({"song.FLAC"}), "FLAC");
    EXPECT_EQ(codec_from_text({"mpeg2"}), "-");
}

TEST(InspectorFormat, LogicalEpisodeKeysAndDeduplication)
{
    // Episode number 0 and an empty hash identify nothing, so the key falls back to the
    // lower-cased file name under its own tag.
    const auto key = logical_episode_key({{"episode_number", 0}, {"hash", ""}, {"file_name", "EP01.MKV"}});
    EXPECT_EQ(key.tag, "unnumbered");
    EXPECT_EQ(key.value, "ep01.mkv");
    EXPECT_EQ(logical_episode_key({{"season_number", nullptr}, {"episode_number", 3}}),
              logical_episode_key({{"season_number", 0}, {"episode_number", 3}}));

    const Records rows = {
        {{"id", 1}, {"season_number", 1}, {"episode_number", 1}, {"metadata_ok", true}, {"size", 10}},
        {{"id", 2}, {"season_number", 1}, {"episode_number", 1}, {"metadata_ok", false}, {"size", 9000}},
        {{"id", 3}, {"season_number", 1}, {"episode_number", 2}, {"size", 5}},
        {{"id", 4}, {"season_number", 1}, {"episode_number", 2}, {"size", 5}},
        {{"id", 6}, {"season_number", 0}, {"episode_number", 0}, {"file_name", "Extra.MKV"}},
        {{"id", 5}, {"season_number", 0}, {"episode_number", 0}, {"file_name", "extra.mkv"}, {"size", 1}},
    };
    // Six rows share three keys, two rows each. The season 0 pair comes last in the input but
    // first in the result, so the output is sorted and not left in input order.
    const auto kept = dedupe_logical_episodes(rows);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["id"], 5); // season 0 first; the larger file of the two spellings
    EXPECT_EQ(kept[1]["id"], 1); // metadata beats size
    EXPECT_EQ(kept[2]["id"], 3); // a full tie keeps the row met first
}

// The ellipsis counts towards the limit as one character: 200 letters cut to 140 keep 139.
// Whitespace is collapsed and trimmed, and a cut that ends on a space drops it, so "abc def" at 5
// gives "abc…" and not "abc …". Text of exactly the limit stays whole.
TEST(InspectorFormat, ShortNotesCutToTheLimitWithAnEllipsis)
{
    const std::string long_text(200, 'a');
    const auto note = short_note(long_text, 140);
    EXPECT_EQ(note, std::string(139, 'a') + "…");
    EXPECT_EQ(short_note(std::string(140, 'b'), 140), std::string(140, 'b'));
    EXPECT_EQ(short_note("  a \n\t b  ", 140), "a b");
    EXPECT_EQ(short_note("abc def", 5), "abc…");
    EXPECT_EQ(short_note("abcdef", 1), "…");
}

// Text is read as a decimal number with comma or point and then cut towards zero: "12,7" gives 12
// and "1e3" gives 1000. The number 0 counts as no value, but the text "0" is a real 0; merging the
// two cases would break one of them.
TEST(InspectorFormat, ConvertersAreLenient)
{
    EXPECT_EQ(counted_open_missing_count(1), 0);
    EXPECT_EQ(counted_open_missing_count(2), 2);
    EXPECT_EQ(counted_open_missing_count(nullptr), 0);

    EXPECT_EQ(int_or_none("12,7"), 12);
    EXPECT_EQ(int_or_none(-2.7), -2);
    EXPECT_EQ(int_or_none("0"), 0);
    EXPECT_EQ(int_or_none(0), std::nullopt);
    EXPECT_EQ(int_or_none("abc"), std::nullopt);
    EXPECT_EQ(int_or_none("1e3"), 1000);
    EXPECT_EQ(int_or_none("inf"), std::nullopt);
    EXPECT_EQ(float_or_none("4,5"), 4.5);
    EXPECT_EQ(float_or_none(""), std::nullopt);

    EXPECT_EQ(safe_json("[1, 2]"), R::array({1, 2}));
    EXPECT_EQ(safe_json("   "), R::object());
    EXPECT_EQ(safe_json("{not json", R::array()), R::array());
    // The Record here is a string holding JSON text, which parses to an object; what is not a list
    // becomes an empty list.
    EXPECT_EQ(list_from_json(R("{\"a\": 1}")), R::array());
    EXPECT_EQ(list_from_json(R::array({"x"})), R::array({"x"}));
}

// A thumb may borrow the poster's local path, but a backdrop may not. A blank source such as " "
// is passed over like a missing one, so the poster takes the thumb's source.
TEST(InspectorFormat, ImageSourcesFollowTheKindsOrder)
{
    const R only_local = {{"poster_local_path", "/p.jpg"}};
    EXPECT_EQ(source_for_image(only_local, "thumb"), "/p.jpg");
    EXPECT_EQ(source_for_image(only_local, "backdrop"), "");
    EXPECT_EQ(source_for_image({{"poster_source", " "}, {"thumb_source", "t.jpg"}}, "poster"), "t.jpg");
}

// Leading articles, bracketed country codes and {tmdb-…} tags go, and accents fold, so spellings
// of one series meet in one key. A final "I" is dropped while "II" stays: "Rocky I" matches plain
// "Rocky" but not the sequel.
TEST(InspectorFormat, SeriesNamesFoldForMatching)
{
    const struct
    {
        const char* title;
        const char* key;
    } cases[] = {
        {"The Office (US)", "office"},
        {"Office", "office"},
        {"Il Trono di Spade {tmdb-42}", "trono di spade"},
        {"Léon", "leon"},
        {"Straße", "strasse"},
        {"L'amica geniale", "l amica geniale"},
        {"Rocky II", "rocky ii"},
        {"Rocky I", "rocky"},
        {"Doctor Who (U.K.)", "doctor who"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(normalize_series_name(c.title), c.key);
    }
}

// The helpers build HTML, so markup characters and both kinds of quote in the text must be escaped
// or they would change the span. The flag picks the colour set, and counts use the same dotted
// grouping as fmt_int.
TEST(InspectorFormat, SpansEscapeTheirTextAndFollowTheTheme)
{
    EXPECT_EQ(
        muted_inline("a & <b> \"c\" 'd'"),
        "<span style='color:#64748B; font-weight:800'>a &amp; &lt;b&gt; &quot;c&quot; &#x27;d&#x27;</span>");
    EXPECT_EQ(red_count(1234, false), "<span style='color:#dc2626; font-weight:900'>1.234</span>");
    EXPECT_EQ(red_count(2, true), "<span style='color:#fb7185; font-weight:900'>2</span>");
    EXPECT_EQ(green_strike("<x>", false),
              "<span style='color:#0B7A3B; font-weight:900'><s>&lt;x&gt;</s></span>");
    EXPECT_EQ(
        note_inline("'q'", true),
        "<span style='color:#FACC15; background:#3A2608; border:1px solid #F59E0B; font-weight:900'>Nota: "
        "&#x27;q&#x27;</span>");
    EXPECT_EQ(accent_color("warning", true), "#fbbf24");
    EXPECT_EQ(accent_color("warning", false), "#b45309");
}

TEST(InspectorFormat, TitlesAndPercentages)
{
    EXPECT_EQ(title({{"title", " "}, {"file_name", "a.mkv"}}), "a.mkv");
    EXPECT_EQ(title(R::object()), "Senza titolo");
    EXPECT_EQ(title_with_year("Heat", 1995), "Heat (1995)");
    EXPECT_EQ(title_with_year(nullptr, ""), "Senza titolo");
    EXPECT_EQ(year_from_date("2010-05-01"), "2010");
    EXPECT_EQ(year_from_date("20x0"), "");
    // Halves go to the even number: 12.5 gives 12 and 37.5 gives 38. A total of 0 is treated as 1,
    // so 5 of 0 gives 500, and the result is not capped at 100.
    EXPECT_EQ(percent_of(1, 8), 12);
    EXPECT_EQ(percent_of(3, 8), 38);
    EXPECT_EQ(percent_of(5, 0), 500);
}

TEST(InspectorFormat, ReportFoldersLieBesideTheMediaDatabase)
{
    qv::test::TempDataRoot root;
    // The database path lies in a subfolder, which shows that the report folders follow the
    // database file and not the data root.
    const storage::media::MediaDb media(root / "sub" / "quiverly_media.db");
    const auto duplicates = report_dir(media);
    ASSERT_TRUE(duplicates.ok());
    EXPECT_TRUE(std::filesystem::is_directory(*duplicates));
    EXPECT_EQ(duplicates->filename(), "media_duplicates");
    const auto skip = skip_intro_report_dir(media);
    ASSERT_TRUE(skip.ok());
    EXPECT_EQ(skip->parent_path(), duplicates->parent_path());
}

} // namespace
} // namespace qv::media::inspector
