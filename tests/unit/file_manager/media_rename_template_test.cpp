/*
 * Checks the settings, templates and presets that decide what a renamed media file is called. Raw
 * settings are normalised first, so the code after them can rely on known modes, real booleans and
 * non-blank templates. A template is then filled by looking up every tag through its alias,
 * formatting the value and cleaning the result into a usable file name. Presets are normalised
 * settings kept as one JSON document in the media database, with built-in ones always added on
 * reading.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "file_manager/organiser/media_rename_settings.h"
#include "storage/media/media_settings.h"
#include "support/temp_data_root.h"

namespace qv::file_manager::organiser::test {
namespace {

using nlohmann::json;

/// A data root with its own media database for the presets.
class Template : public ::testing::Test
{
protected:
    // Must stay above m_media, whose path is built from it; members are initialised in the order
    // they are declared.
    qv::test::TempDataRoot m_root;
    storage::media::MediaDb m_media{m_root / "quiverly_media.db"};
};

TEST_F(Template, SettingsAreNormalised)
{
    struct Case
    {
        json given;
        const char* key;
        json expected;
    };

    // Unknown words fall back to the default instead of failing: "ask" becomes "rename", and
    // "maybe" leaves require_year false. A null counts as not given, so recursive stays true,
    // whereas 0 turns it off. Overrides under the older key manual_overrides are moved to
    // metadata_overrides, and keys the settings do not know are kept.
    const Case cases[] = {
        {{{"mode", " Shows "}}, "mode", "series"},
        {{{"mode", "Film"}}, "mode", "movie"},
        {{{"mode", "anything"}}, "mode", "auto"},
        {json::object(), "mode", "auto"},
        {{{"metadata_mode", "tmdb"}}, "metadata_mode", "rules"},
        {{{"conflict_strategy", "Salta"}}, "conflict_strategy", "skip"},
        {{{"conflict_strategy", "errore"}}, "conflict_strategy", "error"},
        {{{"conflict_strategy", "ask"}}, "conflict_strategy", "rename"},
        {{{"recursive", "no"}}, "recursive", false},
        {{{"recursive", "sì"}}, "recursive", true},
        {{{"recursive", 0}}, "recursive", false},
        {{{"recursive", nullptr}}, "recursive", true},
        {{{"include_unchanged", "YES"}}, "include_unchanged", true},
        {{{"require_year", "maybe"}}, "require_year", false},
        {{{"season_folder_template", "   "}}, "season_folder_template", "Season {season:02d}"},
        {{{"movie_file_template", " {title}{ext} "}}, "movie_file_template", "{title}{ext}"},
        {{{"manual_overrides", {{"k", {{"year", "2010"}}}}}},
         "metadata_overrides",
         {{"k", {{"year", "2010"}}}}},
        {{{"metadata_overrides", "nope"}}, "metadata_overrides", json::object()},
        {{{"extra", 5}}, "extra", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_rename_settings(c.given)[c.key], c.expected) << c.given.dump();
    // Even null gives a complete set of settings, so a caller can read any template without
    // checking for it.
    EXPECT_EQ(media_rename_settings(nullptr)["episode_file_template"],
              "{series_title} - S{season:02d}E{episode:02d} - {episode_title}{ext}");
}

TEST_F(Template, RendersAndCleansNames)
{
    const json episode{
        {"series_title", "Show"}, {"season", 1}, {"episode", 2}, {"episode_title", "Pilot"}, {"ext", ".mkv"}};
    EXPECT_EQ(media_rename_format_template(
                  "{series_title} - S{season:02d}E{episode:02d} - {episode_title}{ext}", episode, "x"),
              "Show - S01E02 - Pilot.mkv");

    const std::string all_tags =
        "${title} (${year}) - ${edition} ${videoFormat} ${videoCodec} ${hdr} ${audioCodec} "
        "${audioChannels} ${filesize} {tmdb-${tmdb}}${ext}";
    json movie{{"title", "Film"}, {"ext", ".mkv"}, {"year", ""}, {"filesize", ""}, {"tmdb", ""}};
    // Empty tags take their surroundings with them: "()" and "{tmdb-}" disappear and the run of
    // blanks shrinks. The dash is plain template text and stays.
    EXPECT_EQ(media_rename_format_template(all_tags, movie, "x"), "Film -.mkv");
    movie["year"] = "2010";
    // Stored as video_format but written ${videoFormat} in the template, so this is filled through
    // the alias.
    movie["video_format"] = "1080p";
    movie["filesize"] = "2.3GB";
    EXPECT_EQ(media_rename_format_template(all_tags, movie, "x"), "Film (2010) - 1080p 2.3GB.mkv");
    // The braces around the id are part of the file name, not a tag. They appear once there is an
    // id to put between them.
    movie["tmdb"] = "603";
    EXPECT_EQ(media_rename_format_template(all_tags, movie, "x"), "Film (2010) - 1080p 2.3GB {tmdb-603}.mkv");

    const json values{{"title", "A"}, {"season", "x"}, {"ext", ".mkv"}};

    struct Case
    {
        const char* tmpl;
        const char* expected;
    };

    // The last row shows the trimming: dots and blanks at both ends are removed, which leaves "A".
    const Case cases[] = {
        {"{title} {foo}{ext}", "A {foo}.mkv"},      // a brace tag naming nothing stays as written
        {"{title} ${foo}{ext}", "A.mkv"},           // the dollar form is always replaced
        {"{title} S{season:02d}{ext}", "A Sx.mkv"}, // a format that does not fit gives the plain text
        {"{Title}: <b>? x{ext}", "A b x.mkv"},      // alias by loose name; forbidden characters become blanks
        {"{TMDB-}  ", "x"},                         // nothing left: the fallback
        {"  .{title}.  ", "A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_rename_format_template(c.tmpl, values, "x"), c.expected) << c.tmpl;
}

TEST_F(Template, AliasesValuesAndTags)
{
    // Case, "-" and "_" do not matter when a name is matched, so one value can be reached through
    // several spellings.
    EXPECT_EQ(media_rename_template_alias("Video-Format"), "video_format");
    EXPECT_EQ(media_rename_template_alias("VIDEO_FORMAT"), "video_format");
    EXPECT_EQ(media_rename_template_alias("fileSize"), "filesize");
    EXPECT_EQ(media_rename_template_alias(" original_name "), "original_name");
    EXPECT_EQ(media_rename_template_alias(""), "");
    EXPECT_EQ(media_rename_format_value(3, "02d"), "03");
    EXPECT_EQ(media_rename_format_value(3, ".1f"), "3.0");
    EXPECT_EQ(media_rename_format_value("ab", ">4"), "  ab");
    // Null gives an empty text and not "00", so a missing number leaves no false digits in a name.
    EXPECT_EQ(media_rename_format_value(nullptr, "02d"), "");
    EXPECT_EQ(media_rename_value_for_tag(json{{"video_format", "720p"}}, "videoFormat"), "720p");
    // A name without an alias is looked up as written, and the value keeps its type: the number 1,
    // not the text "1".
    EXPECT_EQ(media_rename_value_for_tag(json{{"Foo", 1}}, "Foo"), 1);

    // A tag pairs the name as written with its alias. The format after the colon is not part of
    // it.
    const auto tags = media_rename_template_tags("${seriesTitle} {season:02d} {Video-Codec}");
    // "{Video-Codec}" is no tag: a name holds letters, digits and "_" only.
    EXPECT_EQ(tags, (std::vector<TemplateTag>{{"seriesTitle", "series_title"}, {"season", "season"}}));

    // The default templates use no technical tags, so the costly probe is skipped. One such tag in
    // a template that is in use is enough to need it.
    EXPECT_FALSE(media_rename_settings_need_probe(json::object()));
    EXPECT_TRUE(media_rename_settings_need_probe(json{{"movie_file_template", "{title} {videoCodec}{ext}"}}));
    // The movie template is not in use for series, nor any file template without file renames.
    EXPECT_FALSE(
        media_rename_settings_need_probe(json{{"mode", "series"}, {"movie_file_template", "{hdr}"}}));
    EXPECT_FALSE(
        media_rename_settings_need_probe(json{{"rename_files", false}, {"movie_file_template", "{hdr}"}}));
}

TEST_F(Template, ExtensionsAndSizes)
{
    EXPECT_EQ(media_rename_ensure_ext("Mr. Robot S01E01", ".mkv"), "Mr. Robot S01E01");
    // The dot is added when the extension comes without one. An extension the name already has is
    // kept, so ".mp4" is not replaced, and a blank name becomes "video".
    EXPECT_EQ(media_rename_ensure_ext("Film", "mkv"), "Film.mkv");
    EXPECT_EQ(media_rename_ensure_ext("Film.mp4", ".mkv"), "Film.mp4");
    EXPECT_EQ(media_rename_ensure_ext("  ", ".mkv"), "video.mkv");
    EXPECT_EQ(media_rename_ensure_ext("a:b", ""), "a b");

    struct Case
    {
        double bytes;
        const char* text;
    };

    // Sizes are divided by 1024 until they fit a unit, and zeros at the end are dropped: 1536 is
    // 1.5KB, 1048576 is 1MB. PB is the largest unit, so 2048 of them stay 2048PB. Zero and
    // negative sizes give no text, which lets the tag vanish from a name.
    const Case cases[] = {{0, ""},
                          {-5, ""},
                          {512, "512B"},
                          {1536, "1.5KB"},
                          {1048576, "1MB"},
                          {1.15 * 1024 * 1024 * 1024, "1.15GB"},
                          {1024.0 * 1024 * 1024 * 1024 * 1024 * 2048, "2048PB"}};
    for (const auto& c : cases)
        EXPECT_EQ(media_rename_format_filesize(c.bytes), c.text) << c.bytes;
    // The tab and "|" become one blank together, and the control character and outer dots go. A
    // name made of separators alone gives the fallback.
    EXPECT_EQ(media_rename_sanitize_component("\x01..Name\t|x..", "F"), "Name x");
    EXPECT_EQ(media_rename_sanitize_component(" -_. ", "F"), "F");
    // Technical words are removed, but the year stays for a later step to split off.
    EXPECT_EQ(media_rename_clean_title("Film.2010.1080p.x264.mkv"), "Film 2010");
}

TEST_F(Template, BuiltInsThenStoredAndLegacyNames)
{
    auto presets = get_media_rename_presets(m_media);
    std::vector<std::string> names;
    for (const auto& [name, _] : presets.presets.items())
        names.push_back(name);
    // This order is not alphabetical, so the presets must be held in a JSON type that keeps
    // insertion order. Plain nlohmann::json sorts its keys.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "Auto - regole guidate", "Serie TV - Jellyfin/Emby", "Film - Jellyfin/Emby"}));
    EXPECT_EQ(presets.current, "Auto - regole guidate");
    EXPECT_EQ(presets.presets["Serie TV - Jellyfin/Emby"]["mode"], "series");

    // Four stored entries cover the cases: the old name replaces the built-in "Auto - regole
    // guidate", the blank name and the entry that is no object are dropped, and "Mine" is added.
    // That makes 3 built-in presets + 1 = 4.
    ASSERT_TRUE(storage::media::set_setting(
        m_media,
        kMediaRenamePresetsKey,
        R"({"presets": {"Auto - TMDB o regole": {"mode": "film"}, " ": {}, "Bad": 3, "Mine": {"recursive": "no"}},
            "current": " Mine "})"));
    presets = get_media_rename_presets(m_media);
    EXPECT_EQ(presets.presets["Auto - regole guidate"]["mode"], "movie");
    EXPECT_FALSE(presets.presets.contains("Auto - TMDB o regole"));
    EXPECT_FALSE(presets.presets.contains("Bad"));
    EXPECT_EQ(presets.presets["Mine"]["recursive"], false);
    EXPECT_EQ(presets.current, "Mine");
    EXPECT_EQ(presets.presets.size(), 4u);

    // A document that cannot be parsed counts as none, so the built-in presets remain usable.
    ASSERT_TRUE(storage::media::set_setting(m_media, kMediaRenamePresetsKey, "{not json"));
    EXPECT_EQ(get_media_rename_presets(m_media).presets.size(), 3u);
}

TEST_F(Template, SaveStoresWithoutOverridesAndRefusesBlankNames)
{
    // Overrides are tied to the keys of particular titles, here "series|show", so they have no
    // place in a preset meant for other files.
    const json settings{{"mode", "series"}, {"metadata_overrides", {{"series|show", {{"year", "2010"}}}}}};
    const auto saved = save_media_rename_preset(m_media, "  Mie serie ", settings);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->current, "Mie serie");
    const auto stored = storage::media::get_setting(m_media, kMediaRenamePresetsKey);
    ASSERT_TRUE(stored.ok());
    const auto document = json::parse(*stored);
    EXPECT_EQ(document["current"], "Mie serie");
    EXPECT_EQ(document["presets"]["Mie serie"]["mode"], "series");
    EXPECT_FALSE(document["presets"]["Mie serie"].contains("metadata_overrides"));
    // Saving writes the whole set, built-in presets included, and not just the new one.
    EXPECT_TRUE(document["presets"].contains("Film - Jellyfin/Emby"));

    const auto blank = save_media_rename_preset(m_media, "   ", settings);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message, "Nome preset mancante.");
    // The refused save must leave the stored document exactly as it was, the current name
    // included.
    EXPECT_EQ(*storage::media::get_setting(m_media, kMediaRenamePresetsKey), *stored);
}

TEST_F(Template, SettingsStoreKeepsItsEntriesInTheMediaDatabaseAndReportsAnUnusableFile)
{
    EXPECT_EQ(*storage::media::get_setting(m_media, "missing", "dflt"), "dflt");
    ASSERT_TRUE(storage::media::set_setting(m_media, "k", "v1"));
    // The second write replaces the first, so a key has one value. The query further down reads
    // the same value straight from the table.
    ASSERT_TRUE(storage::media::set_setting(m_media, "k", "v2"));
    EXPECT_EQ(*storage::media::get_setting(m_media, "k"), "v2");
    // The presets' first use initialises the whole media database.
    SQLite::Database db((m_root / "quiverly_media.db").string());
    EXPECT_EQ(db.execAndGet("SELECT value FROM media_settings WHERE key = 'k'").getString(), "v2");
    // Tied to the schema version of the media database, so raising that version means changing the
    // number here as well.
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 17);

    // SQLite cannot open a folder as a database, which makes this failure work on any machine
    // without changing permissions.
    std::filesystem::create_directories(m_root / "folder.db");
    const storage::media::MediaDb unusable{m_root / "folder.db"};
    EXPECT_FALSE(storage::media::get_setting(unusable, "k").ok());
    const auto failed = save_media_rename_preset(unusable, "P", json::object());
    ASSERT_FALSE(failed.ok());
    // The preset code reports its own message for the user instead of the database error.
    EXPECT_EQ(failed.error().message, "Impossibile salvare il preset rinomina media.");
}

} // namespace
} // namespace qv::file_manager::organiser::test
