// The library inspector's page rules without widgets: the catalogue grid, view keys, the view cache's
// pruning, the status texts, one poster drain, the drill-down pages' lines and where a play goes.

#include <gtest/gtest.h>

#include "pages/inspector/catalog_page.h"
#include "pages/inspector/drilldown_pages.h"
#include "pages/inspector/playback.h"

namespace qv::pages::inspector {
namespace {

// The expected values follow from taking the edge off first, then counting columns as (usable +
// spacing) / (minimum + spacing), rounded down, and never below one. For 1000: 996 usable, 1010 /
// 166 gives 6 columns, and (996 - 5 * 14) / 6 gives 154. At 322 two minimum cards fit exactly,
// since 318 = 152 + 14 + 152. At 40 the single card keeps its minimum of 152 and is wider than the
// view.
TEST(InspectorCatalogLogic, TheGridFitsColumnsOfAtLeastTheMinimumCardAndSharesTheRest)
{
    struct Case
    {
        int width;
        GridMetrics expected;
    };

    // At scale 1: spacing 14, minimum card 152, 4 pixels of edge.
    for (const Case& c : {Case{1000, {6, 154}},
                          Case{800, {4, 188}},
                          Case{300, {1, 296}},
                          Case{40, {1, 152}},
                          Case{156, {1, 152}},
                          Case{322, {2, 152}}}) {
        EXPECT_EQ(catalog_grid_metrics(c.width, 14, 152, 4), c.expected) << c.width;
    }
}

// Column is index modulo columns and row is index divided by columns. Each column step adds card
// width plus 14, each row step 300 + 16 = 316. Index 73 in 6 columns is column 1, row 12, so x =
// 168 and y = 12 * 316 = 3792. Zero columns counts as one, which puts index 3 at row 3, y = 948,
// instead of dividing by zero.
TEST(InspectorCatalogLogic, ACardsCellFollowsItsGridPositionAndTheGridHoldsWholeRows)
{
    struct Case
    {
        std::size_t index;
        GridMetrics metrics;
        CardCell expected;
    };

    // Cards 154 wide and 300 high, 14 apart in a row and 16 between rows.
    for (const Case& c : {Case{0, {6, 154}, {0, 0}},
                          Case{5, {6, 154}, {840, 0}},
                          Case{6, {6, 154}, {0, 316}},
                          Case{73, {6, 154}, {168, 3792}},
                          Case{72, {5, 188}, {404, 4424}},
                          Case{3, {1, 296}, {0, 948}},
                          Case{3, {0, 296}, {0, 948}}}) {
        EXPECT_EQ(catalog_card_cell(c.index, c.metrics, 300, 14, 16), c.expected) << c.index;
    }

    struct Height
    {
        std::size_t count;
        int columns;
        int expected;
    };

    // Rows are rounded up and the gap is counted only between rows: 73 cards in 5 columns need 15
    // rows, 15 * 300 + 14 * 16 = 4724. No cards means no height, and zero columns again counts as
    // one, so 2 cards give 616.
    for (const Height& h : {Height{0, 6, 0},
                            Height{1, 6, 300},
                            Height{6, 6, 300},
                            Height{7, 6, 616},
                            Height{72, 6, 3776},
                            Height{73, 5, 4724},
                            Height{2, 0, 616}}) {
        EXPECT_EQ(catalog_grid_height(h.count, {h.columns, 154}, 300, 16), h.expected)
            << h.count << " cards in " << h.columns;
    }
}

// Two parameter sets that show the same view must give equal keys, or the cache would hold that
// view twice. Empty filters fold to their defaults, such as "all" and "recent", and library id 0
// folds to no library.
TEST(InspectorCatalogLogic, KeysFoldEmptyFiltersAndANullLibraryButKeepTheSearchAsTyped)
{
    CatalogParams plain;
    CatalogParams folded;
    folded.library_id = 0;
    folded.type_filter.clear();
    folded.metadata_filter.clear();
    folded.file_filter.clear();
    folded.order.clear();
    EXPECT_EQ(catalog_key(plain), catalog_key(folded));
    EXPECT_EQ(catalog_key(plain).order, "recent");
    EXPECT_EQ(catalog_key(plain).type_filter, "all");

    CatalogParams typed = plain;
    // The query is the exception to folding: it is compared untrimmed, so "dark" and "dark " are
    // separate views.
    typed.query = "dark";
    CatalogParams blank = plain;
    blank.query = "dark ";
    EXPECT_NE(catalog_key(typed), catalog_key(blank)) << "a trailing blank is another view";

    CatalogParams library = plain;
    library.library_id = 3;
    EXPECT_NE(catalog_key(plain), catalog_key(library));
    CatalogParams tmdb = plain;
    tmdb.missing_tmdb = true;
    EXPECT_NE(catalog_key(plain), catalog_key(tmdb));
}

// Makes keys that differ only in their library. Callers start at 1, because 0 folds into the key
// without a library.
CatalogKey key_of(std::int64_t library)
{
    CatalogParams params;
    params.library_id = library;
    return catalog_key(params);
}

// put() adds beyond the limit and prune() cuts back, so the limit holds only after a prune.
// Entries age by first insertion, not by last use or update.
TEST(InspectorCatalogLogic, TheCacheKeepsTwelveViewsDroppingTheOldestButNeverTheActiveOne)
{
    ViewCache<int> cache;
    for (int i = 1; i <= 12; ++i)
        cache.put(key_of(i), i);
    cache.put(key_of(1), 100); // an update keeps the entry's place
    // There are now 13 entries and view 1 is the oldest. As it is passed to prune() as active,
    // view 2 is dropped in its place.
    cache.put(key_of(13), 13);
    cache.prune(key_of(1));
    ASSERT_EQ(cache.size(), 12u);
    ASSERT_NE(cache.find(key_of(1)), nullptr) << "the active view stays although it is the oldest";
    EXPECT_EQ(*cache.find(key_of(1)), 100);
    EXPECT_EQ(cache.find(key_of(2)), nullptr) << "the oldest other view goes";
    EXPECT_NE(cache.find(key_of(13)), nullptr);

    // Again 13 entries, but now 14 is the active one. View 1 has lost its protection and goes,
    // even though its value was updated after view 12 was added.
    cache.put(key_of(14), 14);
    cache.prune(key_of(14));
    EXPECT_EQ(cache.find(key_of(1)), nullptr) << "once no longer active it is the oldest";
    EXPECT_EQ(cache.size(), 12u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

// The first flag means a load is under way, the second that the end has been reached; with
// neither, the text invites further scrolling. Counts are grouped with a dot in the Italian way,
// so 1440 reads 1.440.
TEST(InspectorCatalogLogic, TheLoadedItemsTextSaysWhatIsLoadedAndWhatIsComing)
{
    EXPECT_EQ(catalog_loaded_text(72, true, false),
              QStringLiteral("Catalogo: caricamento dopo 72 elementi..."));
    EXPECT_EQ(catalog_loaded_text(1440, false, false),
              QStringLiteral("Catalogo: caricati 1.440 elementi, scorri per altri"));
    EXPECT_EQ(catalog_loaded_text(100000, false, true), QStringLiteral("Catalogo: caricati tutti (100.000)"));
    EXPECT_EQ(catalog_loaded_text(0, false, true), QStringLiteral("Catalogo: caricati tutti (0)"));
}

// Ten tokens are pending, and each of the other lists takes some away. Token 9 is out of view, 1
// was already requested and 3 has no source, which leaves 0, 2, 4, 5, 6, 7 and 8. The limit of six
// then cuts off 8, which is still free for a later drain.
TEST(InspectorCatalogLogic, ADrainTakesAtMostSixVisibleUnrequestedTokensWithASourceInGridOrder)
{
    std::vector<QString> pending;
    for (int i = 0; i < 10; ++i)
        pending.push_back(QStringLiteral("catalog-%1-%2").arg(i).arg(i + 1));
    std::vector<QString> visible(pending.begin(), pending.begin() + 9);
    const std::vector<QString> requested{pending[1]};
    std::vector<QString> with_source(pending.begin(), pending.end());
    with_source.erase(with_source.begin() + 3);
    const auto taken = catalog_drain_tokens(pending, visible, requested, with_source);
    EXPECT_EQ(taken,
              (std::vector<QString>{pending[0], pending[2], pending[4], pending[5], pending[6], pending[7]}));
    EXPECT_TRUE(catalog_drain_tokens(pending, {}, requested, with_source).empty()) << "nothing in view";
}

// Missing numbers read as 0 and numeric strings are accepted. Two digits is a minimum width, so
// episode 112 is not cut.
TEST(InspectorCatalogLogic, EpisodeCodesAndSeasonLabels)
{
    EXPECT_EQ(episode_code({{"season_number", 1}, {"episode_number", 5}}), QStringLiteral("S01E05"));
    EXPECT_EQ(episode_code(Record::object()), QStringLiteral("S00E00"));
    EXPECT_EQ(episode_code({{"season_number", "2"}, {"episode_number", 112}}), QStringLiteral("S02E112"));
    // A label is looked up as display_title, then title, then built from the number, where 0 gives
    // "Specials" instead of "Season 00".
    EXPECT_EQ(season_label({{"season_number", 0}}), QStringLiteral("Specials"));
    EXPECT_EQ(season_label({{"season_number", 0}, {"title", "Extra"}}), QStringLiteral("Extra"));
    EXPECT_EQ(season_label({{"season_number", 3}}), QStringLiteral("Season 03"));
    EXPECT_EQ(season_label({{"season_number", 3}, {"display_title", "Terza"}, {"title", "x"}}),
              QStringLiteral("Terza"));
}

// A library that is found but has an empty name gets the generic "Libreria". Only an unknown id or
// no id at all means all libraries.
TEST(InspectorCatalogLogic, TheLibraryNameFallsBackToAllLibraries)
{
    const Records libraries{{{"id", 1}, {"name", "Film"}}, {{"id", 2}, {"name", ""}}};
    EXPECT_EQ(library_name(libraries, 1), QStringLiteral("Film"));
    EXPECT_EQ(library_name(libraries, 2), QStringLiteral("Libreria"));
    EXPECT_EQ(library_name(libraries, 7), QStringLiteral("Tutte le librerie"));
    EXPECT_EQ(library_name(libraries, std::nullopt), QStringLiteral("Tutte le librerie"));
}

// Lines come from loosely filled records, so each field needs a fallback. Here the empty ext gives
// way to the MIME type, 1536 bytes become 1536 / 1024 = 1.50 KB, and a part without a file name
// still gets its line, with "-".
TEST(InspectorCatalogLogic, TheEpisodeCardsLines)
{
    const Record episode{
        {"file_name", "Dark.S01E01.mkv"},
        {"size", 1536},
        {"ext", ""},
        {"mime_type", "video/x-matroska"},
        {"display_quality", "1080p"},
        {"file_ok", false},
        {"parts", Records{{{"part_index", 1}, {"file_name", "a.001"}}, {{"part_index", 2}}}}};
    EXPECT_EQ(file_lines(episode),
              (QStringList{QStringLiteral("Dark.S01E01.mkv"),
                           QStringLiteral("Dimensione: 1.50 KB"),
                           QStringLiteral("Formato: video/x-matroska"),
                           QStringLiteral("Qualita: 1080p"),
                           QStringLiteral("Stato: Warning"),
                           QStringLiteral("Parte 1: a.001"),
                           QStringLiteral("Parte 2: -")}));
    EXPECT_EQ(file_lines(Record::object()).front(), QStringLiteral("File principale"));

    EXPECT_EQ(audio_lines({}), QStringList{QStringLiteral("Nessuna traccia audio registrata")});
    // The channel count may be text or a number and prints the same way. The default mark agrees
    // with its Italian noun: "predefinita" for an audio track, "predefinito" for a subtitle.
    EXPECT_EQ(audio_lines({{{"language", "ita"}, {"codec", "aac"}, {"channels", "2"}, {"default", true}},
                           {{"language", "eng"}, {"codec", "ac3"}, {"channels", 6}, {"default", false}}}),
              (QStringList{QStringLiteral("ita - aac - 2 (predefinita)"), QStringLiteral("eng - ac3 - 6")}));
    EXPECT_EQ(subtitle_lines({}), QStringList{QStringLiteral("Nessun sottotitolo registrato")});
    EXPECT_EQ(
        subtitle_lines({{{"language", "eng"}, {"kind", "Forced"}, {"format", "SRT"}, {"default", true}}}),
        QStringList{QStringLiteral("eng - Forced - SRT (predefinito)")});
    // The output keeps the order of insertion: sorted keys would put "Codec video" first. An empty
    // value prints as "-" and its line is not skipped.
    Record technical = Record::object();
    technical["Risoluzione"] = "1920x1080";
    technical["Codec video"] = "";
    EXPECT_EQ(technical_lines(technical),
              (QStringList{QStringLiteral("Risoluzione: 1920x1080"), QStringLiteral("Codec video: -")}));
}

// Audio shows one language and the number of tracks, so ita and eng give "ita 2". Subtitles list
// each distinct language in sorted order, then count all tracks, so ita, eng, eng give "eng, ita
// 3".
TEST(InspectorCatalogLogic, TheStateCellSummarisesTracksAndTheFilterIgnoresCase)
{
    const Record episode{
        {"metadata_ok", true},
        {"file_ok", true},
        {"title", "Segreti"},
        {"file_name", "dark.s01e01.mkv"},
        {"metadata_extra",
         {{"audio_tracks", Records{{{"language", "ita"}}, {{"language", "eng"}}}},
          {"subtitles", Records{{{"language", "ita"}}, {{"language", "eng"}}, {{"language", "eng"}}}}}}};
    EXPECT_EQ(episode_state_text(episode),
              QStringLiteral("Meta OK\nFile OK\nAudio: ita 2 · Sub: eng, ita 3"));
    // With no track data the audio part still counts one track, while the subtitle part shows no
    // number. Missing flags read as warnings.
    EXPECT_EQ(episode_state_text(Record::object()),
              QStringLiteral("Meta warning\nFile warning\nAudio: - 1 · Sub: -"));
    // The filter text is trimmed and matched as part of the title or the file name: " SEGR " finds
    // "Segreti" and "S01e01" finds the file. An empty filter matches every episode.
    EXPECT_TRUE(episode_matches_filter(episode, QStringLiteral(" SEGR ")));
    EXPECT_TRUE(episode_matches_filter(episode, QStringLiteral("S01e01")));
    EXPECT_FALSE(episode_matches_filter(episode, QStringLiteral("lost")));
    EXPECT_TRUE(episode_matches_filter(episode, QString()));
}

// The season has no title here, so the header builds "Season 01" from its number. The duration is
// in seconds, so 36000 prints as 10:00:00, and the file total is grouped as 1.200.
TEST(InspectorCatalogLogic, TheSeasonHeaderAndTheSeriesCards)
{
    const Record series{{"title", "Dark"}, {"genres", Records{"Drama", "Sci-Fi"}}, {"path", "/Serie/Dark"}};
    const Record summary{{"episode_total", 10},
                         {"episode_present", 9},
                         {"duration_total", 36000},
                         {"file_total", 1200},
                         {"quality", "1080p"},
                         {"metadata_percent", 90}};
    EXPECT_EQ(
        season_header_rich_text(series, {{"season_number", 1}}, summary),
        QStringLiteral("<b>Dark - Season 01</b><br>Tipo: Serie TV  |  Genere: Drama, Sci-Fi<br>Episodi "
                       "totali: 10  |  Episodi presenti: 9  |  Durata totale: 10:00:00  |  File totali: "
                       "1.200  |  Qualita media: 1080p  |  Metadata OK: 90%"));
    // Card order is part of the expectation, since the cards are checked by position. Both path
    // cards show the same path here, and a value the records lack, such as the next scan, becomes
    // "-".
    const auto cards = series_info_cards(series, summary);
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(cards[0], (KeyValue{QStringLiteral("Percorso Quiverly"), QStringLiteral("/Serie/Dark")}));
    EXPECT_EQ(cards[1], (KeyValue{QStringLiteral("Percorso file locale"), QStringLiteral("/Serie/Dark")}));
    EXPECT_EQ(cards[4], (KeyValue{QStringLiteral("Prossima scansione"), QStringLiteral("-")}));
    EXPECT_EQ(cards[5], (KeyValue{QStringLiteral("Metadata"), QStringLiteral("90%")}));
}

// The checks have an order. An empty record gives nothing; a Telegram reference comes next and
// wins even when the first flag is set for a local file; what remains depends on the two flags.
TEST(InspectorCatalogLogic, APlayGoesToTelegramToALocalFileToItsFolderOrNowhere)
{
    using Kind = PlayTarget::Kind;
    EXPECT_EQ(play_target(Record::object(), false, false).kind, Kind::nothing);
    const Record multi{{"file_message_id", "qvmulti:abc"},
                       {"file_channel_id", "qvmulti"},
                       {"file_name", "Film.mkv"},
                       {"source_path", "/tmp/x.mkv"}};
    const auto telegram = play_target(multi, true, false);
    EXPECT_EQ(telegram.kind, Kind::telegram) << "a Telegram reference wins over a local file";
    EXPECT_EQ(telegram.message_id, QStringLiteral("qvmulti:abc"));
    EXPECT_EQ(telegram.channel_id, QStringLiteral("qvmulti"));
    EXPECT_EQ(telegram.file_name, QStringLiteral("Film.mkv"));
    // The channel id alone is no Telegram reference, because the message id is empty. The source
    // path then decides: the first flag makes it local, adding the second makes it program, and
    // with neither it is invalid.
    const Record local{{"file_message_id", ""}, {"file_channel_id", "-1001"}, {"source_path", "/m/a.mkv"}};
    EXPECT_EQ(play_target(local, true, false).kind, Kind::local);
    EXPECT_EQ(play_target(local, true, true).kind, Kind::program);
    EXPECT_EQ(play_target(local, false, false).kind, Kind::invalid);
    EXPECT_EQ(play_target({{"title", "x"}}, false, false).kind, Kind::invalid);

    // Containers such as series, season and album are not playable from their catalogue row, and
    // neither are an episode row or an empty type.
    for (const char* type : {"audio", "movie", "music", "track", "video"})
        EXPECT_TRUE(is_playable_catalog_row({{"type", type}})) << type;
    for (const char* type : {"series", "season", "episode", "album", ""})
        EXPECT_FALSE(is_playable_catalog_row({{"type", type}})) << type;
}

} // namespace
} // namespace qv::pages::inspector
