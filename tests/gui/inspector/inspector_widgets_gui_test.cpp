// A gallery of the inspector's widgets as a person sees them: the sidebar with three libraries, six
// poster cards covering every badge, two season cards, the item and episode panels and the episode form,
// filled from fixture rows, their pictures decoded by a real ImageLoadWorker from local files and handed
// to the labels on the GUI thread. Painted in the light and the dark theme; with QV_SHOT_DIR set both
// pictures are saved there.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QVBoxLayout>

#include "pages/inspector/inspector_style.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/panels.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "storage/media/media_db.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {
namespace {

namespace fs = std::filesystem;

/// A poster-like picture: a vertical gradient of `hue` with a disc and a band, `size` pixels.
QImage artwork(QSize size, int hue)
{
    // QImage leaves a new image's pixels uninitialised, so the gradient has to be filled over the
    // whole rectangle before the shapes are drawn on it.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor::fromHsv(hue, 160, 230));
    // fromHsv takes hues from 0 to 359, so both offsets wrap around: for hue 275 the lower stop is
    // 315 and the disc is (275 + 180) % 360 = 95.
    gradient.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 220, 70));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromHsv((hue + 180) % 360, 120, 250));
    // A quarter of the shorter side keeps the disc inside either format: 400x600 gives radius 100
    // around (200, 200), 640x360 gives radius 90 around (320, 120).
    const int r = std::min(size.width(), size.height()) / 4;
    painter.drawEllipse(QPoint(size.width() / 2, size.height() / 3), r, r);
    painter.setBrush(QColor(20, 24, 40, 180));
    painter.drawRect(0, size.height() * 3 / 4, size.width(), size.height() / 8);
    return image;
}

// A grabbed window with two measures that tell a painted gallery from a blank one: the number of
// distinct colours, and the share of near-white pixels from 0 to 1.
struct Shot
{
    QImage image;
    std::size_t colours = 0;
    double white = 0;
};

// Visits each pixel once, adding its colour to a set and counting it if near-white. The picture
// must not be empty, because the white share is divided by its pixel count.
Shot measure(const QImage& grabbed)
{
    // One fixed format makes pixel values comparable, both within this set and later between the
    // light and the dark shot.
    Shot shot{grabbed.convertToFormat(QImage::Format_RGB32)};
    std::set<QRgb> colours;
    std::size_t white = 0;
    for (int y = 0; y < shot.image.height(); ++y)
        for (int x = 0; x < shot.image.width(); ++x) {
            const QRgb px = shot.image.pixel(x, y);
            colours.insert(px);
            // The conditional binds looser than &&, so the three channel tests together decide
            // between 1 and 0; 246, 246, 246 counts as white, 245 in one channel does not.
            white += qRed(px) > 245 && qGreen(px) > 245 && qBlue(px) > 245 ? 1 : 0;
        }
    shot.colours = colours.size();
    // The cast comes before the division; with two integers every share below 1 would become 0.
    shot.white = static_cast<double>(white) / (shot.image.width() * shot.image.height());
    return shot;
}

// A row's index here is also its card's index and the number in its picture token. The flags
// differ from row to row so that the cards together produce the expected badge texts and states;
// the last row has no type at all.
const Records kPosters{
    {{"type", "movie"}, {"title", "Nosferatu"}, {"display_year", "1922"}},
    {{"type", "series"},
     {"title", "Dark"},
     {"display_year", "2017"},
     {"episode_count", 26},
     {"tmdb_ok", true},
     {"metadata_ok", true},
     {"file_ok", true},
     {"has_poster", true}},
    {{"type", "movie"},
     {"title", "Metropolis"},
     {"display_year", "1927"},
     {"tmdb_ok", true},
     {"metadata_ok", true},
     {"file_ok", true},
     {"has_poster", true},
     {"has_backdrop", true}},
    {{"type", "album"},
     {"title", "Kind of Blue"},
     {"display_year", "1959"},
     {"metadata_ok", true},
     {"file_ok", true}},
    {{"type", "collection"},
     {"title", "Trilogia del dollaro"},
     {"file_ok", true},
     {"has_poster", true},
     {"has_backdrop", true}},
    {{"title", "Registrazione senza nome"}},
};

// Used twice: as the row of the detail panel and as the parent series handed to the episode panel.
const Record kSeries{{"type", "series"},
                     {"title", "Dark"},
                     {"display_title", "Dark (2017)"},
                     {"display_original_title", "Dark"},
                     {"metadata_ok", true},
                     {"file_ok", true},
                     {"has_poster", true},
                     {"path", "/media/serie/Dark (2017)"},
                     {"metadata_provider_id", "70523"},
                     {"season_count", 3},
                     {"episode_count", 26},
                     {"avg_episode_duration", 3240},
                     {"metadata_extra", {{"original_language", "de"}, {"subtitles", {"it", "en", "de"}}}},
                     {"display_quality", "1080p"},
                     {"display_codec", "H.265"}};

// Fills both the episode form and the episode panel, so the two show the same data side by side.
const Record kEpisode{{"type", "episode"},
                      {"title", "Segreti"},
                      {"season_number", 1},
                      {"episode_number", 5},
                      {"metadata_overview", "Jonas trova una porta nella grotta."},
                      {"metadata_provider_id", "1339826"},
                      {"path", "/media/serie/Dark (2017)/Season 1/Dark.S01E05.mkv"},
                      {"ext", "mkv"},
                      {"size", 1836000000},
                      {"display_runtime", "52 min"},
                      {"display_quality", "1080p"},
                      {"display_codec", "H.265"},
                      {"release_date", "2017-12-01"},
                      {"runtime", 52},
                      {"genres", {"Drama", "Mistero"}},
                      {"rating", 8.1},
                      {"metadata_ok", true},
                      {"file_ok", true},
                      {"has_backdrop", true},
                      {"updated_at", "2026-12-28 21:14"},
                      {"metadata_extra", {{"tags", {"viaggi nel tempo", "winden"}}}}};

// Pictures are loaded in two phases: picture() writes a file and lists its token, path, target
// size and label, then load_pictures() runs one worker over the whole list. Tokens must be unique,
// as a repeated one replaces the earlier label in the map. The labels are borrowed and must still
// exist when load_pictures() runs.
class InspectorWidgetsGui : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no worker starts on a database
    // that could not be prepared.
    void SetUp() override { ASSERT_TRUE(m_media.init_media_db().ok()); }

    // Setting an invalid QVariant removes a dynamic property. qApp outlives the test, so without
    // this the scale and dark mode would carry over into the next one.
    void TearDown() override
    {
        qApp->setProperty(ui::kScaleProperty, QVariant());
        qApp->setProperty(ui::kDarkModeProperty, QVariant());
    }

    /// A picture file for `label`, listed for the worker.
    void picture(const QString& token, CroppedImageLabel* label, QSize size, int hue)
    {
        const fs::path file = m_root / ("art-" + token.toStdString() + ".png");
        // ASSERT returns from this helper alone: a file that cannot be written marks the test as
        // failed, and its label is not listed for loading.
        ASSERT_TRUE(artwork(size, hue).save(QString::fromStdString(file.string()), "PNG"));
        m_sources.emplace_back(token, QString::fromStdString(file.string()));
        // The target size is read once, here, so anything that resizes the label has to come
        // first; the poster loop sets the card width before calling this.
        m_targets.insert(token, label->decode_target());
        m_labels[token] = label;
    }

    /// Runs one worker over every listed picture and hands each decoded image to its label.
    void load_pictures()
    {
        // The 3 is this run's generation; the slot below expects the same number back with each
        // picture.
        ImageLoadWorker worker(m_media, 3, m_sources, m_targets);
        // The context object lives in the GUI thread, so signals emitted from the worker's thread
        // are queued and their lambdas run here, where widgets may be touched. That also lets done
        // be a plain bool.
        QObject context;
        bool done = false;
        QObject::connect(&worker,
                         &ImageLoadWorker::loaded,
                         &context,
                         [&](int generation, const QString& payload, const QImage& image) {
                             EXPECT_EQ(generation, 3);
                             // The token is the payload up to its first newline. Without a newline
                             // indexOf gives -1, and left(-1) returns the whole string.
                             const QString token = payload.left(payload.indexOf(QLatin1Char('\n')));
                             // at() throws on an unknown token, where operator[] would insert a
                             // null label and call through it.
                             m_labels.at(token)->set_image(image);
                         });
        // Queued calls to one receiver keep their order, so done turns true after the pictures
        // emitted before it have reached their labels.
        QObject::connect(&worker, &QThread::finished, &context, [&] { done = true; });
        worker.start();
        ASSERT_TRUE(qv::test::wait_until([&] { return done; }, 120000));
        QApplication::processEvents();
    }

    // Declared before m_media because the database path is built from it; on destruction the
    // database object then goes first.
    qv::test::TempDataRoot m_root;
    storage::media::MediaDb m_media{m_root / storage::media::kMediaDbFileName};
    ImageLoadWorker::Sources m_sources;
    QHash<QString, QSize> m_targets;
    std::map<QString, CroppedImageLabel*> m_labels;
};

TEST_F(InspectorWidgetsGui, TheGalleryShowsEveryWidgetFilledInBothThemes)
{
    // Set before the first widget exists, so that a widget reading scale or theme while it is
    // built starts from the light theme at 1.0.
    qApp->setProperty(ui::kScaleProperty, 1.0);
    qApp->setProperty(ui::kDarkModeProperty, false);
    QWidget gallery;
    gallery.setObjectName(QStringLiteral("mediaHierarchyInspector"));
    gallery.setWindowTitle(QStringLiteral("Ispeziona Libreria"));
    auto* outer = new QVBoxLayout(&gallery);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The body row holds three columns, sidebar, centre and right, and takes the spare height
    // through its stretch of 1; the status bar is added below it last.
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 12, 12);
    body->setSpacing(14);
    outer->addLayout(body, 1);

    auto* sidebar = new SidebarLibraries;
    // The trailing 2 is the id of the library to select, not a row index; it is checked further
    // down through selected_library_id().
    sidebar->set_libraries({{{"id", 1},
                             {"name", "Film"},
                             {"type", "movie"},
                             {"item_count", 12005},
                             {"root_path", "/media/film"}},
                            {{"id", 2},
                             {"name", "Serie TV"},
                             {"type", "series"},
                             {"item_count", 842},
                             {"root_path", "/media/serie"}},
                            {{"id", 3},
                             {"name", "Musica"},
                             {"type", "music"},
                             {"item_count", 3150},
                             {"root_path", "/media/musica"}}},
                           2);
    body->addWidget(sidebar);

    auto* centre = new QVBoxLayout;
    centre->setContentsMargins(0, 12, 0, 0);
    centre->setSpacing(12);
    auto* posters = new QHBoxLayout;
    posters->setSpacing(10);
    // The cards stay reachable through raw pointers for the checks below. They have no parent
    // until the centre column joins the body; from then on the gallery owns them.
    std::vector<MediaPosterCard*> cards;
    for (std::size_t i = 0; i < kPosters.size(); ++i) {
        auto* card = new MediaPosterCard(kPosters[i]);
        card->set_card_width(i == 0 ? 230 : 200); // the first card carries four badges
        posters->addWidget(card);
        cards.push_back(card);
        if (i > 0) // the first title has no picture: its placeholder shows
            picture(QStringLiteral("catalog-%1").arg(i),
                    card->poster(),
                    QSize(400, 600),
                    static_cast<int>(i) * 55);
    }
    cards[1]->set_selected(true);
    posters->addStretch(1);
    centre->addLayout(posters);

    auto* seasons = new QHBoxLayout;
    // Two contrasting seasons: a complete one with air dates, and season 0 with no dates, a file
    // error and 2 of 6 episodes described, hence 33 percent.
    const Records season_rows{{{"season_number", 1},
                               {"episode_count", 10},
                               {"metadata_count", 10},
                               {"metadata_percent", 100},
                               {"artwork_percent", 90},
                               {"first_air_date", "2017-12-01"},
                               {"last_air_date", "2017-12-01"}},
                              {{"season_number", 0},
                               {"episode_count", 6},
                               {"metadata_count", 2},
                               {"metadata_percent", 33},
                               {"artwork_percent", 89},
                               {"file_errors", 1}}};
    for (std::size_t i = 0; i < season_rows.size(); ++i) {
        auto* card = new SeasonCard(season_rows[i]);
        seasons->addWidget(card, 1);
        picture(QStringLiteral("season-%1").arg(i),
                card->poster(),
                QSize(300, 450),
                200 + static_cast<int>(i) * 70);
    }
    centre->addLayout(seasons);

    auto* lower = new QHBoxLayout;
    lower->setSpacing(12);
    auto* form = new MetadataEditor;
    form->set_row(kEpisode);
    lower->addWidget(form, 1);
    auto* episode = new EpisodeInspector;
    episode->set_episode(kEpisode, kSeries);
    picture(QStringLiteral("episode-thumb"), episode->thumb, QSize(640, 360), 160);
    lower->addWidget(episode);
    centre->addLayout(lower, 1);
    body->addLayout(centre, 1);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 12, 0, 0);
    right->setSpacing(12);
    auto* detail = new DetailInspector;
    detail->set_row(kSeries);
    // Hue 55 at 400x600 repeats the picture of card 1, so the series has the same poster in its
    // card and in the panel.
    picture(QStringLiteral("detail"), detail->poster, QSize(400, 600), 55);
    right->addWidget(detail, 1);
    body->addLayout(right);

    auto* status = new BottomStatusBar;
    status->page->setText(QStringLiteral("Catalogo"));
    outer->addWidget(status);

    // Has to follow the last picture() call, since the worker is given the list as it stands now:
    // five posters, two seasons, the episode and the detail poster.
    load_pictures();
    for (const auto& [token, label] : m_labels)
        EXPECT_TRUE(label->has_image()) << token.toStdString();
    // The first card was not listed, so the loop above does not cover it and it is checked by
    // itself.
    EXPECT_FALSE(cards[0]->poster()->has_image());
    EXPECT_EQ(sidebar->library_list()->count(), 3);
    EXPECT_EQ(sidebar->selected_library_id(), 2);
    // Sets merge repeats across cards. Texts are checked for presence, so further ones may exist,
    // while the states must match exactly and a fourth state fails.
    std::set<QString> badges;
    std::set<QString> states;
    for (auto* card : cards)
        for (const auto& badge : card->badges()) {
            badges.insert(badge.text);
            states.insert(badge.state);
        }
    for (const char* expected :
         {"TMDB", "Metadata", "File", "Art", "Film", "Serie", "Album", "Collection", "Media"})
        EXPECT_TRUE(badges.count(QString::fromUtf8(expected))) << expected;
    EXPECT_EQ(
        states,
        (std::set<QString>{QStringLiteral("info"), QStringLiteral("warning"), QStringLiteral("error")}));

    // qgetenv gives an empty array for an unset variable, so the isEmpty() test below covers both
    // unset and empty.
    const QByteArray shots = qgetenv("QV_SHOT_DIR");
    std::vector<Shot> taken;
    // Light comes first: the comparisons after the loop rely on taken[0] being light and taken[1]
    // dark.
    for (const bool dark : {false, true}) {
        ui::apply_quiverly_theme(qApp, 1.0, dark); // the window's own theme under the inspector's sheet
        apply_style(&gallery);
        gallery.setFixedSize(1960, 1420); // one size for both themes, above either minimum
        gallery.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
        // On the second pass the window is already exposed and the wait above has nothing to wait
        // for; this pause gives the new style time to be painted.
        QTest::qWait(200);
        taken.push_back(measure(gallery.grab().toImage()));
        const Shot& shot = taken.back();
        EXPECT_GT(shot.colours, 16u) << dark;
        EXPECT_LT(shot.white, 0.9) << dark;
        if (!shots.isEmpty()) {
            const QString file =
                QString::fromLocal8Bit(shots) + (dark ? QStringLiteral("/inspector_widgets_dark.png")
                                                      : QStringLiteral("/inspector_widgets_light.png"));
            EXPECT_TRUE(shot.image.save(file)) << file.toStdString();
        }
    }
    // Stops here if the sizes differ, because the loop reads both pictures at the same
    // coordinates.
    ASSERT_EQ(taken[0].image.size(), taken[1].image.size());
    std::size_t differing = 0;
    for (int y = 0; y < taken[0].image.height(); ++y)
        for (int x = 0; x < taken[0].image.width(); ++x)
            differing += taken[0].image.pixel(x, y) != taken[1].image.pixel(x, y) ? 1 : 0;
    // More than half of the pixels must change, which a theme that recoloured just the text would
    // not reach.
    EXPECT_GT(static_cast<double>(differing) / (taken[0].image.width() * taken[0].image.height()), 0.5);
    // The dark theme paints the page dark: the sidebar's surface is no longer the light one.
    EXPECT_LT(
        taken[1].image.pixelColor(sidebar->mapTo(&gallery, QPoint(4, sidebar->height() - 4))).lightness(),
        80);
}

} // namespace
} // namespace qv::pages::inspector
