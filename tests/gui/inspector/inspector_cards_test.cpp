// The inspector's cards: the picture label's decode and crop, the breadcrumb, the stack's hints, the
// poster card's badges and sizes and the season card's values.

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "base/blocking_check.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "support/temp_data_root.h"

namespace qv::pages::inspector {
namespace {

namespace fs = std::filesystem;

/// An image of three equal bands (left to right when `across`, else top to bottom): red, green, blue.
QImage bands(int width, int height, bool across)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The product is taken before the integer division, so the bands fill the whole
            // length: for a width of 90, x = 29 gives 87 / 90 = 0, x = 30 gives 1 and x = 60 gives
            // 2. A length that three does not divide leaves bands one pixel apart, as 34, 33 and
            // 33 for 100.
            const int band = across ? x * 3 / width : y * 3 / height;
            image.setPixel(x, y, band == 0 ? qRgb(255, 0, 0) : band == 1 ? qRgb(0, 255, 0) : qRgb(0, 0, 255));
        }
    return image;
}

/// The share of the label's shown pixels that are mostly green.
double green_share(const QLabel& label)
{
    const QImage shown = label.pixmap().toImage();
    int green = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb px = shown.pixel(x, y);
            // The limits leave room for small colour shifts from smooth scaling, while an even
            // blend of two bands, about 127 in both channels, is not counted.
            green += qGreen(px) > 200 && qRed(px) < 60 && qBlue(px) < 60 ? 1 : 0;
        }
    // With no pixmap both sizes are 0 and the division gives NaN, which fails the comparisons made
    // with this share, so a label without a picture cannot pass by accident.
    return static_cast<double>(green) / (shown.width() * shown.height());
}

// Returns void because gtest's ASSERT macros need it. A failed save ends this helper but not the
// test that called it, which goes on with the file absent.
void write_png(const fs::path& path, const QImage& image)
{
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

QStringList texts(const std::vector<BadgeSpec>& badges)
{
    QStringList out;
    for (const auto& badge : badges)
        out << badge.text;
    return out;
}

TEST(InspectorCards, ALargePosterIsDecodedAtTwiceItsTargetAndItsCentreShown)
{
    qv::test::TempDataRoot root;
    const fs::path big = root / "poster.png";
    write_png(big, bands(4000, 6000, false));
    CroppedImageLabel label;
    label.setFixedSize(138, 184);
    EXPECT_EQ(label.minimumSize(), QSize(138, 184));
    // The decode target is not the label's size: 138 is below the floor of 160 for the width,
    // while the height of 184 stays as it is.
    EXPECT_EQ(label.decode_target(), QSize(160, 184)); // the width raised to 160

    // The target is doubled to 320 × 368 before it is covered. The width decides: 320 wide gives
    // 480 high in 2:3, whereas 368 high would give about 245 wide, short of 320.
    const QImage decoded =
        ImageLoadWorker::decode_image(QString::fromStdString(big.string()), label.decode_target());
    EXPECT_EQ(decoded.size(), QSize(320, 480)); // the smallest 2:3 size covering 320 × 368
    // Covering uses the larger of the two ratios, 138 / 320 = 0.431 against 184 / 480 = 0.383, so
    // the height becomes 480 × 0.431 = 207. The smaller ratio would leave the picture about 123
    // wide, with a gap beside it.
    EXPECT_EQ(cover_size(decoded.size(), label.size()), QSize(138, 207));
    // The surplus of 207 - 184 = 23 rows is halved and rounded down, so the crop starts at row 11
    // and the odd row falls at the bottom.
    EXPECT_EQ(centre_crop(QSize(138, 207), label.size()), QRect(0, 11, 138, 184));

    label.set_image(decoded);
    ASSERT_FALSE(label.pixmap().isNull());
    EXPECT_EQ(label.pixmap().size(), QSize(138, 184));
    // A QLabel holds either a text or a pixmap, so the placeholder text has to be gone once the
    // picture is set.
    EXPECT_TRUE(label.text().isEmpty());
    // 11 of 207 rows cut from each end: the red and blue bands each show 69 - 11 = 58 of 184 rows.
    EXPECT_NEAR(green_share(label), 69.0 / 184.0, 0.03);
}

TEST(InspectorCards, ThePlaceholderAndTheMinimumFollowTheAspect)
{
    CroppedImageLabel poster;
    CroppedImageLabel wide(16.0 / 9.0);
    // The minimum height is the minimum width of 80 divided by the aspect: 80 / (2/3) = 120 for
    // the default poster shape and 80 / (16/9) = 45 for the wide one.
    EXPECT_EQ(poster.minimumSize(), QSize(80, 120));
    EXPECT_EQ(wide.minimumSize(), QSize(80, 45));
    EXPECT_EQ(poster.text(), QStringLiteral("Nessuna immagine"));
    EXPECT_EQ(poster.objectName(), QStringLiteral("imagePlaceholder"));
    // An aspect of 0 would otherwise be a division by zero; with the floor the height is 80 / 0.1
    // = 800.
    EXPECT_EQ(CroppedImageLabel(0.0).minimumSize(), QSize(80, 800)); // the aspect taken as at least 0.1
}

TEST(InspectorCards, ALabelShowsTheMiddleOfAnImageOfAnotherShape)
{
    CroppedImageLabel portrait; // a landscape image in a portrait label: its middle column
    portrait.setFixedSize(80, 120);
    // The height decides the scale, 120 / 100, so the picture becomes 360 × 120 with green in
    // columns 120 to 239. The crop takes columns 140 to 219, well inside that band, hence a share
    // near 1.
    portrait.set_image(bands(300, 100, true));
    EXPECT_GT(green_share(portrait), 0.99);
    CroppedImageLabel wide(16.0 / 9.0); // a portrait image in a 16/9 label: its vertical middle
    wide.setFixedSize(160, 90);
    // Here the width decides: scaled by 1.6 the picture is 160 × 480, green covers rows 160 to 319
    // and the crop takes rows 195 to 284.
    wide.set_image(bands(100, 300, false));
    EXPECT_GT(green_share(wide), 0.99);
    wide.show(); // a hidden widget gets its resize events when it shows
    wide.setFixedSize(200, 60);
    EXPECT_EQ(wide.pixmap().size(), QSize(200, 60)); // re-cropped on resize
    EXPECT_GT(green_share(wide), 0.99);
    // Clearing has to drop the source image kept for re-cropping as well as the shown pixmap. The
    // resize that follows would otherwise bring the old picture back.
    wide.clear_image();
    wide.setFixedSize(220, 70);
    EXPECT_TRUE(wide.pixmap().isNull());
}

TEST(InspectorCards, AnEmptyImageOrAMissingFileKeepsWhatTheLabelShows)
{
    CroppedImageLabel label;
    label.setFixedSize(80, 120);
    // A null image is ignored rather than shown as a blank, so a failed decode can be passed in
    // without a check by the caller.
    label.set_image(QImage());
    EXPECT_FALSE(label.has_image());
    EXPECT_EQ(label.text(), QStringLiteral("Nessuna immagine"));

    label.set_image(bands(30, 45, true));
    ASSERT_TRUE(label.has_image());
    // The pixels are kept for comparison because has_image() would also hold if another picture
    // had taken this one's place.
    const QImage before = label.pixmap().toImage();
    label.set_image(QImage());
    label.set_image_path(QStringLiteral("/nonexistent/poster.jpg"));
    EXPECT_TRUE(label.has_image());
    EXPECT_EQ(label.pixmap().toImage(), before);

    // Emptying the label takes this explicit call: neither the null image nor the unreadable path
    // above brought the placeholder back.
    label.clear_image();
    EXPECT_FALSE(label.has_image());
    EXPECT_EQ(label.text(), QStringLiteral("Nessuna immagine"));
}

TEST(InspectorCards, ADecodedImageReachesTheLabelWithoutTheDiskOnTheGuiThread)
{
    qv::test::TempDataRoot root;
    const fs::path file = root / "still.png";
    write_png(file, bands(90, 60, true));
    // The file is read and decoded here, ahead of the guarded scope, so that nothing but the
    // finished image enters it.
    const QImage decoded =
        ImageLoadWorker::decode_image(QString::fromStdString(file.string()), QSize(160, 90));
    CroppedImageLabel label(16.0 / 9.0);
    label.setFixedSize(160, 90);
    {
        // The guard lasts until the closing brace. Within it set_image() may scale and crop the
        // image in memory but must not reach for the file.
        const NoBlockingScope gui("GUI"); // as inside a handler of the window's application
        label.set_image(decoded);
    }
    EXPECT_TRUE(label.has_image());
#ifndef NDEBUG
    // Reading the file there instead stops a debug build, as any disk access in a GUI handler does.
    EXPECT_DEATH(
        {
            const NoBlockingScope gui("GUI");
            label.set_image_path(QString::fromStdString(file.string()));
        },
        "image file on the GUI thread");
#endif
}

TEST(InspectorCards, TheBreadcrumbRebuildsItsCrumbsAndKeepsListedExtras)
{
    Breadcrumb crumbs;
    auto* kept = new QPushButton(QStringLiteral("Aggiorna"));
    auto* dropped = new QPushButton(QStringLiteral("Vecchio"));
    // The list may hold null entries, which are passed over. The two real buttons are created
    // without a parent, and the bar takes them in when it rebuilds.
    crumbs.set_extra_widgets({kept, nullptr, dropped});
    crumbs.set_items({{QStringLiteral("Librerie"), QStringLiteral("catalog")},
                      {QStringLiteral("Film"), QStringLiteral("library")},
                      {QStringLiteral("Catalogo"), QStringLiteral("page")}});

    // A QPointer turns null when its object is destroyed, so the deletion of the old crumbs can be
    // checked later without touching freed memory.
    std::vector<QPointer<QPushButton>> old;
    QStringList separators;
    for (auto* b : crumbs.findChildren<QPushButton*>())
        if (b->property("breadcrumb").toString() == QStringLiteral("true"))
            old.emplace_back(b);
    for (auto* l : crumbs.findChildren<QLabel*>())
        if (l->objectName() == QStringLiteral("muted"))
            separators << l->text();
    ASSERT_EQ(old.size(), 3u);
    // Separators stand between crumbs and not after the last, so three crumbs give two.
    EXPECT_EQ(separators, QStringList({QStringLiteral(">"), QStringLiteral(">")}));
    EXPECT_EQ(old[1]->text(), QStringLiteral("Film"));
    // The width follows the text plus 18 pixels, so that a crumb's label is not cut when the bar
    // gets narrow.
    EXPECT_GE(old[1]->minimumWidth(), old[1]->fontMetrics().horizontalAdvance(QStringLiteral("Film")) + 18);

    QSignalSpy clicked(&crumbs, &Breadcrumb::clicked);
    QTest::mouseClick(old[1], Qt::LeftButton);
    ASSERT_EQ(clicked.count(), 1);
    // The signal carries the key given as the item's second value, not the text on the button, so
    // a translated text does not disturb the navigation.
    EXPECT_EQ(clicked.at(0).at(0).toString(), QStringLiteral("library"));

    QPointer<QPushButton> dropped_guard(dropped);
    // The order matters: the new list of extras is applied by the set_items() call after it, which
    // is when a button no longer listed is discarded.
    crumbs.set_extra_widgets({kept}); // the dropped extra goes with this rebuild
    crumbs.set_items({{QStringLiteral("Librerie"), QStringLiteral("catalog")}});
    // Objects released with deleteLater() wait for an event loop, and none runs in this test.
    // Sending the deferred deletions by hand destroys them before the guards are read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& b : old)
        EXPECT_TRUE(b.isNull());
    EXPECT_TRUE(dropped_guard.isNull());
    ASSERT_EQ(kept->parentWidget(), &crumbs);
    // Qt hides a widget when its parent changes, so a kept extra has to be shown again after a
    // rebuild. isHidden() is asked because the bar itself was never shown, which makes isVisible()
    // false in any case.
    EXPECT_FALSE(kept->isHidden());
}

/// A page with a given size hint and minimum size hint.
class SizedPage final : public QWidget
{
public:
    SizedPage(QSize hint, QSize minimum)
        : m_hint(hint)
        , m_minimum(minimum)
    {}

    QSize sizeHint() const override { return m_hint; }

    QSize minimumSizeHint() const override { return m_minimum; }

private:
    QSize m_hint;
    QSize m_minimum;
};

TEST(InspectorCards, TheStackTakesItsHintsFromTheVisiblePageOnly)
{
    AdaptiveStackedWidget stack;
    // With no page there is no hint to pass on, so a fixed 320 × 240 is answered.
    EXPECT_EQ(stack.minimumSizeHint(), QSize(320, 240));
    auto* visible = new SizedPage(QSize(500, 300), QSize(1200, 900));
    // This page is larger than the other in both directions. A plain QStackedWidget takes the
    // largest hint over its pages, so 2000 × 1500 would show up while the first page is current.
    auto* hidden = new SizedPage(QSize(2000, 1500), QSize(2000, 1500));
    stack.addWidget(visible);
    stack.addWidget(hidden);
    stack.setCurrentWidget(visible);
    EXPECT_EQ(stack.sizeHint(), QSize(500, 300));
    // The page asks for at least 1200 × 900, but the stack limits what it passes on to 760 × 420,
    // so one demanding page cannot force the window to grow.
    EXPECT_EQ(stack.minimumSizeHint(), QSize(760, 420));
    stack.setCurrentWidget(hidden);
    EXPECT_EQ(stack.sizeHint(), QSize(2000, 1500));
    auto* small = new SizedPage(QSize(100, 80), QSize(90, 70));
    stack.addWidget(small);
    stack.setCurrentWidget(small);
    // The limit works downwards alone: a page below it keeps its own minimum and is not raised to
    // the 320 × 240 of an empty stack.
    EXPECT_EQ(stack.minimumSizeHint(), QSize(90, 70));
}

TEST(InspectorCards, APosterCardShowsTheBadgesThatMatter)
{
    struct Case
    {
        const char* name;
        Record row;
        QStringList badges;
    };

    // The expected lists are in display order: type, TMDB, Metadata, File, Art. The rows without a
    // usable file show File and no Art, even with no poster. The album, the collection and the
    // two-word type lack tmdb_ok yet get no TMDB badge. Flags may be booleans or the number 1, and
    // an unknown type is shown with its words capitalised.
    const std::vector<Case> cases{
        {"a movie without TMDB id, metadata or file",
         {{"type", "movie"}, {"tmdb_ok", false}, {"metadata_ok", false}, {"file_ok", false}},
         {"Film", "TMDB", "Metadata", "File"}},
        {"a complete series without backdrop",
         {{"type", "series"},
          {"tmdb_ok", true},
          {"metadata_ok", true},
          {"file_ok", true},
          {"has_poster", true}},
         {"Serie", "Art"}},
        {"a complete video",
         {{"type", "video"},
          {"tmdb_ok", 1},
          {"metadata_ok", 1},
          {"file_ok", 1},
          {"has_poster", 1},
          {"has_backdrop", 1}},
         {"Film"}},
        {"an album is never asked for TMDB",
         {{"type", "album"}, {"metadata_ok", true}, {"file_ok", true}},
         {"Album", "Art"}},
        {"a collection", {{"type", "collection"}, {"metadata_ok", true}}, {"Collection", "File"}},
        {"no type at all", Record::object(), {"Media", "Metadata", "File"}},
        {"a two-word type",
         {{"type", "tv show"},
          {"metadata_ok", true},
          {"file_ok", true},
          {"has_poster", true},
          {"has_backdrop", true}},
         {"Tv Show"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(poster_badges(c.row)), c.badges) << c.name;
        // The card is built from the same row to show that it presents the function's list
        // unchanged, in the same order.
        MediaPosterCard card(c.row);
        QStringList shown;
        for (const auto& badge : card.badges())
            shown << badge.text;
        EXPECT_EQ(shown, c.badges) << c.name;
    }
    // No flag is given at all, and a missing flag counts as false, so all four badges are there to
    // index. The states grade them: the missing file is an error, the missing TMDB id and metadata
    // are warnings.
    const auto movie = poster_badges({{"type", "movie"}});
    EXPECT_EQ(movie[0], (BadgeSpec{QStringLiteral("Film"), QStringLiteral("info")}));
    EXPECT_EQ(movie[1].state, QStringLiteral("warning"));
    EXPECT_EQ(movie[2].state, QStringLiteral("warning"));
    EXPECT_EQ(movie[3], (BadgeSpec{QStringLiteral("File"), QStringLiteral("error")}));
    EXPECT_EQ(poster_badges({{"type", "series"}, {"file_ok", true}, {"tmdb_ok", true}, {"metadata_ok", true}})
                  .back(),
              (BadgeSpec{QStringLiteral("Art"), QStringLiteral("warning")}));
    for (const auto& [type, label] : std::vector<std::pair<const char*, const char*>>{
             {"artist", "Artista"}, {"music", "Musica"}, {"audio", "Audio"}, {"", "Media"}})
        EXPECT_EQ(poster_type_label(type), QString::fromUtf8(label)) << type;
}

TEST(InspectorCards, APosterCardsTitleMetaAndSignals)
{
    const Record series{
        {"type", "series"}, {"title", "Dark"}, {"display_year", "2019"}, {"episode_count", 1024}};
    EXPECT_EQ(poster_meta(series), QStringLiteral("2019 - 1.024 episodi"));
    EXPECT_EQ(poster_meta({{"type", "movie"}}), QStringLiteral("-"));
    // An empty count reads as 0. The first dash stands for the missing year and the second is the
    // separator.
    EXPECT_EQ(poster_meta({{"type", "series"}, {"episode_count", ""}}), QStringLiteral("- - 0 episodi"));

    MediaPosterCard card(series);
    EXPECT_EQ(card.objectName(), QStringLiteral("posterCard"));
    EXPECT_EQ(card.property("selected").toString(), QStringLiteral("false"));
    EXPECT_EQ(card.title(), QStringLiteral("Dark"));
    EXPECT_EQ(card.meta(), QStringLiteral("2019 - 1.024 episodi"));
    EXPECT_EQ(MediaPosterCard({{"display_title", "Dark (2017)"}, {"title", "Dark"}}).title(),
              QStringLiteral("Dark (2017)"));
    // The search goes through all descendants, so title and meta are not child widgets; they are
    // read through the card's own accessors.
    EXPECT_EQ(card.findChildren<QWidget*>().size(), 1) << "the poster is the card's one part";
    EXPECT_EQ(card.poster()->size(), QSize(138, 184));

    std::vector<Record> selected;
    std::vector<Record> opened;
    QObject::connect(&card, &MediaPosterCard::selected, [&](const Record& row) { selected.push_back(row); });
    QObject::connect(
        &card, &MediaPosterCard::open_requested, [&](const Record& row) { opened.push_back(row); });
    QTest::mouseClick(&card, Qt::RightButton);
    QTest::mouseDClick(&card, Qt::LeftButton);
    // The number of selections is left open, since a double click may be delivered as several
    // presses. The open request is held to exactly one over the right click and the double click
    // together.
    ASSERT_FALSE(selected.empty());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(selected[0], series);
    EXPECT_EQ(opened[0], series);

    card.set_selected(true);
    EXPECT_EQ(card.property("selected").toString(), QStringLiteral("true"));
}

TEST(InspectorCards, PosterCardSizesFollowTheColumnWidth)
{
    const auto narrow = poster_card_size(50);
    // A column below 142 is raised to it. The picture is 16 narrower than the card, 126, and half
    // as high again, 189; the card adds 102 below that, 291. For 200 the same steps give 184, 276
    // and 378.
    EXPECT_EQ(narrow.card_width, 142);
    EXPECT_EQ(narrow.picture, QSize(126, 189));
    EXPECT_EQ(narrow.card_height, 291);
    const auto wide = poster_card_size(200);
    EXPECT_EQ(wide.card_width, 200);
    EXPECT_EQ(wide.picture, QSize(184, 276));
    EXPECT_EQ(wide.card_height, 378);
    EXPECT_EQ(poster_card_size(145).picture, QSize(129, 194)); // 193.5 rounds to the even neighbour

    MediaPosterCard card(Record{{"type", "movie"}});
    card.set_card_width(200);
    EXPECT_EQ(card.size(), QSize(200, 378));
    EXPECT_EQ(card.poster()->size(), QSize(184, 276));
    card.set_card_width(50);
    EXPECT_EQ(card.width(), 142);

    // The scale is an application-wide property. It is removed, by setting an invalid QVariant,
    // before the checks, so that neither a failure nor a later test sees the doubled sizes.
    qApp->setProperty("quiverly_ui_scale", 2.0);
    const auto scaled = poster_card_size(50);
    qApp->setProperty("quiverly_ui_scale", QVariant());
    // The minimum, the margin and the added height all double: 142 × 2 = 284, then 284 - 32 = 252,
    // with 204 instead of 102 below the picture.
    EXPECT_EQ(scaled.card_width, 284);
    EXPECT_EQ(scaled.picture, QSize(252, 378));
    EXPECT_EQ(scaled.card_height, 378 + 204);
}

TEST(InspectorCards, ASeasonCardShowsItsValues)
{
    const Record row{{"season_number", 1},
                     {"episode_count", 10},
                     {"metadata_count", 12},
                     {"metadata_percent", 89},
                     {"artwork_percent", "90"},
                     {"first_air_date", "2017-12-01"},
                     {"file_errors", 2}};
    const auto values = season_card_values(row);
    EXPECT_EQ(values.name, QStringLiteral("Season 01"));
    EXPECT_EQ(values.episodes_badge, QStringLiteral("10 episodi"));
    EXPECT_EQ(values.first_air, QStringLiteral("2017-12-01"));
    EXPECT_EQ(values.last_air, QStringLiteral("-"));
    // There are 12 episodes with metadata against 10 in all, and the difference of -2 is held at
    // 0. The row below, with 4 of 10, gives 6.
    EXPECT_EQ(values.missing_metadata, QStringLiteral("0"));
    EXPECT_EQ(values.file_errors, QStringLiteral("2"));
    // The two percentages lie on either side of the limit: 89 is still a warning and 90 is already
    // ok. The second one is given as text, which reads like a number.
    EXPECT_EQ(values.metadata, (BadgeSpec{QStringLiteral("89%"), QStringLiteral("warning")}));
    EXPECT_EQ(values.artwork, (BadgeSpec{QStringLiteral("90%"), QStringLiteral("ok")}));
    EXPECT_EQ(season_card_values({{"episode_count", 10}, {"metadata_count", 4}}).missing_metadata,
              QStringLiteral("6"));

    // Season 0 has a name of its own, but a given title comes before it, and a display title
    // before both. Numbers are padded to two digits and longer ones are left whole.
    EXPECT_EQ(season_name({{"season_number", 0}}), QStringLiteral("Specials"));
    EXPECT_EQ(season_name({{"season_number", 3}}), QStringLiteral("Season 03"));
    EXPECT_EQ(season_name({{"season_number", 112}}), QStringLiteral("Season 112"));
    EXPECT_EQ(season_name({{"season_number", 0}, {"title", "Extra"}}), QStringLiteral("Extra"));
    EXPECT_EQ(season_name({{"season_number", 2}, {"display_title", "Stagione 2"}, {"title", "S2"}}),
              QStringLiteral("Stagione 2"));

    SeasonCard card(row);
    EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("cardTitle"))->text(), QStringLiteral("Season 01"));
    QStringList states;
    for (auto* badge : card.findChildren<StatusBadge*>())
        states << badge->text() + QLatin1Char('=') + badge->state();
    EXPECT_EQ(
        states,
        QStringList(
            {QStringLiteral("10 episodi=info"), QStringLiteral("89%=warning"), QStringLiteral("90%=ok")}));
    std::vector<Record> opened;
    std::vector<Record> inspected;
    QObject::connect(&card, &SeasonCard::open_requested, [&](const Record& r) { opened.push_back(r); });
    QObject::connect(&card, &SeasonCard::inspect_requested, [&](const Record& r) { inspected.push_back(r); });
    // Each button in the card is pressed once, and the counts below show that no press raised both
    // requests or the same one twice.
    for (auto* b : card.findChildren<QPushButton*>())
        b->click();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(inspected.size(), 1u);
    EXPECT_EQ(opened[0], row);
}

TEST(InspectorCards, StatCardsAndBadges)
{
    StatCard card(
        QStringLiteral("Titoli"), QStringLiteral("12"), QStringLiteral("in catalogo"), QStringLiteral("x"));
    EXPECT_EQ(card.objectName(), QStringLiteral("statCard"));
    card.set_value(QStringLiteral("14"));
    EXPECT_EQ(card.value()->text(), QStringLiteral("14"));
    // With a single argument set_value() leaves the subtitle alone; the two-argument call below
    // replaces it as well.
    EXPECT_EQ(card.subtitle()->text(), QStringLiteral("in catalogo"));
    card.set_value(QStringLiteral("15"), QStringLiteral("nuovi"));
    EXPECT_EQ(card.subtitle()->text(), QStringLiteral("nuovi"));
    EXPECT_EQ(card.title()->text(), QStringLiteral("Titoli"));

    StatusBadge badge;
    EXPECT_EQ(badge.text(), QStringLiteral("OK"));
    EXPECT_EQ(badge.state(), QStringLiteral("ok"));
    EXPECT_EQ(badge.alignment(), Qt::AlignCenter);
    badge.set_state(QStringLiteral("error"));
    // The state is also a dynamic property, the form in which a Qt style sheet can select on it,
    // so changing it has to update the property too.
    EXPECT_EQ(badge.property("state").toString(), QStringLiteral("error"));
}

} // namespace
} // namespace qv::pages::inspector
