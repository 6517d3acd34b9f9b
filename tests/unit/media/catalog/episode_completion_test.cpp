// The completion of identified series at the end of a scan: season items with their own metadata and
// folders, episode titles and stills from TMDB, seasons the library lacks left alone.

#include <fmt/format.h>

#include "unit/media/catalog/scan_fixture.h"
#include "unit/media/catalog/tmdb_fixture.h"

namespace qv::media::catalog {
namespace {

using nlohmann::json;

class EpisodeCompletion : public test::ScanFixture
{
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        setting("tmdb_api_key", "0123456789abcdef");
        m_options.tmdb_endpoints = {{m_server.base_url() + "/3", m_server.base_url() + "/t/p"}};
        folder("serie", "Serie");
        folder("dark", "Dark (2017)", "serie");
        folder("s1", "Season 1", "dark");
        folder("s2", "Season 2", "dark");
        file("1", "s1", "Dark.S01E01.mkv");
        file("2", "s1", "Dark.S01E02.mkv");
        file("3", "s1", "Dark.S01E07.mkv");
        file("4", "s2", "Dark.S02E01.mkv");
        file("5", "s2", "Dark.S02E01.1080p.mkv"); // a second version of the same episode
        file("6", "dark", "Dark.Special.mkv");   // no season number
    }

    std::string title_of(const std::string& message)
    {
        return one("SELECT title FROM media_items WHERE file_message_id = '" + message + "'");
    }

    // TMDB also lists a third season, which the library does not hold.
    qv::test::FixtureHttpServer m_server{test::dark_routes(json::array(
        {{{"air_date", "2020-06-27"}, {"name", "Stagione 3"}, {"season_number", 3}, {"poster_path", nullptr}}}))};
    ScanOptions m_options;
};

TEST_F(EpisodeCompletion, EachHeldSeasonIsCompletedInItsOwnFolderAndItsEpisodesTakeTheirTitles)
{
    const auto lib = library("Serie", "series", "serie");
    const auto out = scan(lib, m_options);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(test::requests_for(m_server, "/3/tv/70523/season/1"), 1);
    EXPECT_EQ(test::requests_for(m_server, "/3/tv/70523/season/2"), 1);
    EXPECT_EQ(test::requests_for(m_server, "/3/tv/70523/season/3"), 0);
    // Two seasons, each in its own folder, also after the completion wrote them again.
    EXPECT_EQ(all("SELECT season_number || '|' || title || '|' || folder_id || '|' || COALESCE(year, '') FROM "
                  "media_items WHERE type = 'season' ORDER BY season_number"),
              (std::vector<std::string>{"1|Stagione 1|s1|2017", "2|Stagione 2|s2|2019", "3|Stagione 3|dark|2020"}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata m JOIN media_items i ON i.id = m.item_id WHERE i.type = "
                  "'season' AND m.provider = 'tmdb' AND m.overview = 'Il ciclo continua.'"),
              "1");
    EXPECT_EQ(title_of("1"), "Segreti");
    EXPECT_EQ(title_of("2"), "Menzogne");
    EXPECT_EQ(title_of("4"), "Inizi e fini");
    EXPECT_EQ(title_of("5"), "Inizi e fini");
    // TMDB lists no seventh episode: the file's own title stays and no episode metadata is stored.
    EXPECT_EQ(title_of("3"), "Episodio 07");
    EXPECT_EQ(all("SELECT i.file_message_id || '|' || m.provider_id FROM media_metadata m JOIN media_items i ON "
                  "i.id = m.item_id WHERE m.provider = 'tmdb-episode' ORDER BY i.file_message_id"),
              (std::vector<std::string>{"1|1384063", "2|1384064", "4|1822001", "5|1822001"}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata m JOIN media_items i ON i.id = m.item_id WHERE "
                  "i.file_message_id = '6'"),
              "0");

    // A rescan keeps the episode titles TMDB gave and every season in its folder.
    ASSERT_TRUE(scan(lib, m_options).ok);
    EXPECT_EQ(title_of("1"), "Segreti");
    EXPECT_EQ(all("SELECT folder_id FROM media_items WHERE type = 'season' ORDER BY season_number"),
              (std::vector<std::string>{"s1", "s2", "dark"}));
}

TEST_F(EpisodeCompletion, ACancelBeforeTheCompletionEndsTheScanCancelled)
{
    StopSource stop;
    ScanControl control;
    control.stop = stop.token();
    // The stop arrives once the main pass reports its last row, before the completion starts.
    test::RecordingProgress sink;
    struct StopAtEnd final : Progress
    {
        StopSource& stop;
        test::RecordingProgress& sink;
        StopAtEnd(StopSource& s, test::RecordingProgress& r)
            : stop(s)
            , sink(r)
        {}
        void report(int percent, std::string_view text) override
        {
            sink.report(percent, text);
            if (text.find("6/6 file analizzati") != std::string_view::npos)
                stop.request_stop();
        }
    } progress(stop, sink);
    control.progress = &progress;
    const auto out = scan(library("Serie", "series", "serie"), m_options, control);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Scansione annullata.");
    EXPECT_EQ(test::requests_for(m_server, "/3/tv/70523/season/1"), 0);
    EXPECT_EQ(sink.count("Completo episodi serie"), 0);
}

} // namespace
} // namespace qv::media::catalog
