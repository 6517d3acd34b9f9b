#include "media/scrapers/nfo_scraper.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::media::scrapers {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

/// A fixture NFO copied into a fresh folder under `name`.
fs::path copy_fixture(const test::TempDataRoot& root, const std::string& fixture, const std::string& name)
{
    const auto target = root / name;
    fs::copy_file(test::test_data_path("media/nfo/" + fixture), target, fs::copy_options::overwrite_existing);
    return target;
}

TEST(NfoScraper, ThePerFileNfoComesFirstThenMovieThenTvshow)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> files;
        std::vector<const char*> folders;
        const char* expected; // nullptr: none
    };
    for (const auto& c : {Case{"per-file first", {"Film.2019.nfo", "movie.nfo"}, {}, "Film.2019.nfo"},
                          Case{"movie before tvshow", {"movie.nfo", "tvshow.nfo"}, {}, "movie.nfo"},
                          Case{"a folder named movie.nfo is skipped", {"tvshow.nfo"}, {"movie.nfo"}, "tvshow.nfo"},
                          Case{"nothing", {"Film.2019.txt"}, {}, nullptr}}) {
        SCOPED_TRACE(c.name);
        const test::TempDataRoot root;
        for (const char* file : c.files)
            test::write_text_file(root / file, "<movie/>");
        for (const char* folder : c.folders)
            fs::create_directories(root / folder);
        const auto found = NfoScraper().find_nfo((root / "Film.2019.mkv").string(), root.path().string());
        if (c.expected == nullptr)
            EXPECT_FALSE(found.has_value());
        else
            EXPECT_EQ(found, root / c.expected);
    }
    const test::TempDataRoot root;
    test::write_text_file(root / "Film", "");
    test::write_text_file(root / "Film.nfo", "<movie/>");
    EXPECT_EQ(NfoScraper().find_nfo((root / "Film").string()), root / "Film.nfo"); // no extension: appended
    EXPECT_EQ(NfoScraper().identify_from_paths("", "").outcome, ScrapeOutcome::none);
}

TEST(NfoScraper, AMovieNfoBecomesTheWholeRecord)
{
    const test::TempDataRoot root;
    const auto nfo = copy_fixture(root, "movie.nfo", "Film.2019.nfo");
    test::write_text_file(root / "theme.mp3", "I");
    const auto result = NfoScraper().identify_from_paths((root / "Film.2019.mkv").string(), root.path().string());
    ASSERT_EQ(result.outcome, ScrapeOutcome::found) << result.reason;
    const json expected{
        {"provider_id", "tt0000001"},
        {"overview", "Una storia di prova, con un'apostrofo & altro.   Fine."},
        {"tagline", "Provare per credere."},
        {"genres", {"Dramma", "Commedia"}},
        {"people",
         {{{"name", "Anna Rossi"}, {"role", "La protagonista"}, {"type", "actor"}},
          {{"name", "Marco Bianchi"}, {"role", ""}, {"type", "actor"}}}},
        {"studios", {"Studio Uno"}},
        {"rating", 7.4},
        {"release_date", "2019-05-03"},
        {"runtime", 95},
        {"extra",
         {{"title", "Film di prova"},
          {"originaltitle", "Test Film"},
          {"year", "2019"},
          {"source", nfo.string()},
          {"trailer_url", "plugin://plugin.video.youtube/?action=play_video&videoid=x "
                          "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10"},
          {"theme_audio_url", "file://" + (root / "theme.mp3").string()},
          {"videos",
           {{{"site", "YouTube"},
             {"type", "Trailer"},
             {"key", "dQw4w9WgXcQ"},
             {"name", "Trailer NFO"},
             {"official", false},
             {"iso_639_1", ""},
             {"size", 1080}}}}}}};
    EXPECT_EQ(result.record, expected);
}

TEST(NfoScraper, SeriesAndEpisodeRootsReadTheSameWay)
{
    const test::TempDataRoot root;
    const auto show = NfoScraper().parse_nfo(copy_fixture(root, "tvshow.nfo", "tvshow.nfo"));
    ASSERT_EQ(show.outcome, ScrapeOutcome::found);
    EXPECT_EQ(show.record["extra"]["title"], "Serie di prova");
    EXPECT_EQ(show.record["overview"], "Una serie.");
    EXPECT_EQ(show.record["release_date"], "2017-12-01");
    EXPECT_EQ(show.record["rating"], 8.4);
    EXPECT_EQ(show.record["extra"]["videos"][0]["key"], "rrwycJ08PSA");
    EXPECT_EQ(show.record["extra"]["theme_audio_url"], "https://example.org/themes/sigla.ogg?dl=1");
    EXPECT_EQ(show.record["provider_id"], (root / "tvshow.nfo").string()); // no id: the file's own path

    const auto episode = NfoScraper().parse_nfo(copy_fixture(root, "episode.nfo", "S01E01.nfo"));
    ASSERT_EQ(episode.outcome, ScrapeOutcome::found);
    EXPECT_EQ(episode.record["extra"]["title"], "Segreti");
    EXPECT_EQ(episode.record["overview"], "Nel 2019 un bambino scompare."); // plot absent: the outline
    EXPECT_EQ(episode.record["release_date"], "2017-12-01");                // premiered absent: releasedate
    EXPECT_TRUE(episode.record["runtime"].is_null());                       // "1h 35m"
    EXPECT_TRUE(episode.record["rating"].is_null());                        // "n/a"
    EXPECT_EQ(episode.record["extra"]["trailer_url"], "Segreti-trailer.mkv");
    EXPECT_EQ(episode.record["extra"]["videos"], json::array());
    EXPECT_EQ(episode.record["extra"]["theme_audio_url"], "");
}

TEST(NfoScraper, ThemeAudioIsADirectAudioFileThatExistsAndIsNotEmpty)
{
    struct Case
    {
        const char* name;
        std::string theme;
        std::string expected; // "@" and "%" stand for the file URIs of theme.mp3 and "tema 1.mp3"
    };
    const std::vector<Case> cases{
        {"empty file", "empty.mp3", ""},
        {"one byte", "theme.mp3", "@"},
        {"a blank in the name", "tema 1.mp3", "%"},
        {"relative with a folder", "./sub/../theme.mp3", "@"},
        {"missing", "missing.mp3", ""},
        {"not audio", "theme.txt", ""},
        {"youtube ending in mp3", "https://www.youtube.com/watch?v=abcdefgh.mp3", ""},
        {"remote", "http://host/a%20b.FLAC", "http://host/a%20b.FLAC"},
        {"content uri", "content://media/theme.opus", "content://media/theme.opus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDataRoot root;
        test::write_text_file(root / "empty.mp3", "");
        test::write_text_file(root / "theme.mp3", "1");
        test::write_text_file(root / "theme.txt", "1");
        test::write_text_file(root / "tema 1.mp3", "1");
        fs::create_directories(root / "sub");
        test::write_text_file(root / "Film.nfo", "<movie><theme_audio_url>" + c.theme + "</theme_audio_url></movie>");
        const auto result = NfoScraper().parse_nfo(root / "Film.nfo");
        ASSERT_EQ(result.outcome, ScrapeOutcome::found);
        auto expected = c.expected;
        if (c.expected == "@")
            expected = "file://" + (root / "theme.mp3").string();
        else if (c.expected == "%")
            expected = "file://" + root.path().string() + "/tema%201.mp3";
        EXPECT_EQ(result.record["extra"]["theme_audio_url"], expected);
    }
}

TEST(NfoScraper, YoutubeKeysComeFromEveryKnownForm)
{
    struct Case
    {
        const char* text;
        std::optional<std::string> key;
    };
    for (const auto& c : {Case{"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
                          Case{"  HTTPS://M.YOUTUBE.COM/embed/Ab_-12xyz?start=3 ", "Ab_-12xyz"},
                          Case{"youtube.com/shorts/abcdef", "abcdef"},
                          Case{"https://youtu.be/rrwycJ08PSA?t=1", "rrwycJ08PSA"},
                          Case{"plugin://plugin.video.youtube/?action=play&v=Zx9Zx9Zx", "Zx9Zx9Zx"},
                          Case{"plugin://plugin.video.youtube/play/?video_id=Qq1Qq1Qq1", "Qq1Qq1Qq1"},
                          Case{"https://www.youtube.com/watch?v=short", std::nullopt},
                          Case{"https://notyoutube.com/watch?x=1", std::nullopt},
                          Case{"trailer.mkv", std::nullopt},
                          Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(youtube_key(c.text), c.key);
    }
}

TEST(NfoScraper, MalformedHugeOrEntityLadenFilesAreNeverExpanded)
{
    const test::TempDataRoot root;
    const test::LogCapture log("nfo_scraper");
    NfoScraper scraper;

    const auto trailing = copy_fixture(root, "trailing_url.nfo", "trailing.nfo");
    const auto after_root = scraper.parse_nfo(trailing);
    EXPECT_EQ(after_root.outcome, ScrapeOutcome::failed);
    EXPECT_EQ(after_root.record, json::object());
    EXPECT_TRUE(log.contains("NFO non leggibile " + trailing.string() + ": "));

    const auto big = root / "big.nfo";
    test::write_text_file(big, "<movie><title>Grande</title><plot>" + std::string(5u * 1024 * 1024, 'x') +
                                   "</plot></movie>");
    const auto huge = scraper.parse_nfo(big);
    EXPECT_EQ(huge.outcome, ScrapeOutcome::failed);
    EXPECT_EQ(huge.record, json::object());
    EXPECT_TRUE(log.contains("NFO non leggibile " + big.string() + ": "));

    const auto entities = scraper.parse_nfo(copy_fixture(root, "entities.nfo", "entities.nfo"));
    ASSERT_EQ(entities.outcome, ScrapeOutcome::found) << entities.reason;
    EXPECT_EQ(entities.record["extra"]["title"], "&word;"); // left as written
    const auto text = entities.record.dump();
    EXPECT_EQ(text.find("EXPANDED"), std::string::npos) << text;
    EXPECT_EQ(text.find("root:"), std::string::npos) << text;

    const auto missing = scraper.parse_nfo(root / "missing.nfo");
    EXPECT_EQ(missing.outcome, ScrapeOutcome::failed);

    const auto bad_bytes = scraper.parse_nfo(copy_fixture(root, "bad_utf8.nfo", "bad.nfo"));
    ASSERT_EQ(bad_bytes.outcome, ScrapeOutcome::found) << bad_bytes.reason;
    EXPECT_EQ(bad_bytes.record["extra"]["title"], "Caf Roma"); // the undecodable bytes are dropped
    EXPECT_EQ(scraper.provider_name(), "nfo");
    EXPECT_EQ(scraper.identify("Film", 2019).record, json::object());
}

} // namespace
} // namespace qv::media::scrapers
