/*
 * Checks the helpers that turn device data into the dashboard's texts, colours and sizes, mostly
 * from tables of input and expected result. Sizes follow a scale kept as a property of the
 * application object, so the tests that depend on it set it through ScaleScope and need a
 * QApplication to exist. Palette choices are remembered in settings, for which the test supplies a
 * file in a temporary folder.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include "pages/smartphone/dashboard_format.h"
#include "pages/smartphone/device_card.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::smartphone {
namespace {

using nlohmann::json;

/// The interface scale for one test; 1.0 again afterwards.
class ScaleScope
{
public:
    explicit ScaleScope(double scale) { qApp->setProperty(ui::kScaleProperty, scale); }

    // Puts back 1.0, not the value found before, so an inner scope would end an outer one early.
    ~ScaleScope() { qApp->setProperty(ui::kScaleProperty, 1.0); }
};

TEST(DashboardFormat, TheDashboardGrowsAtLessThanHalfTheInterfaceScale)
{
    // The first three rows fit 1 + 0.46 * (scale - 1): 1.5 gives 1.23 and 0.85 gives 0.931. At 2.0
    // that would be 1.46, yet 1.45 is expected, so growth is held back at the top.
    const std::pair<double, double> cases[] = {{0.85, 0.931}, {1.0, 1.0}, {1.5, 1.23}, {2.0, 1.45}};
    for (const auto& [ui_scale, expected] : cases) {
        const ScaleScope scope(ui_scale);
        EXPECT_NEAR(dashboard_scale(), expected, 1e-9) << ui_scale;
    }
    const ScaleScope smallest(0.85);
    EXPECT_EQ(sp(1), 1);
    EXPECT_EQ(sp(0, 0), 0);
    EXPECT_EQ(sp(100), 93);
}

TEST(DashboardFormat, SpRoundsHalvesToTheEvenNeighbour)
{
    const ScaleScope scope(1.0);
    // Rounding halves up would give 13 for 12.5; going to the even neighbour gives 12, while 13.5
    // goes up to 14.
    EXPECT_EQ(sp(12.5), 12);
    EXPECT_EQ(sp(13.5), 14);
}

TEST(DashboardFormat, IntervalLabelsNameTheTableOrTheHours)
{
    // 3600 has a wording of its own. Zero, negative and non-numeric values mean manual only.
    // Others are divided by 3600, with a decimal where needed: 5400 gives 1.5, 7200 gives 2.
    const std::pair<json, const char*> cases[] = {
        {3600, "Ogni ora"},
        {86400, "Ogni 24 ore"},
        {0, "Solo manuale"},
        {-5, "Solo manuale"},
        {"abc", "Solo manuale"},
        {1800, "Ogni 0.5 ore"},
        {5400, "Ogni 1.5 ore"},
        {7200, "Ogni 2 ore"},
    };
    for (const auto& [seconds, label] : cases)
        EXPECT_EQ(interval_label(seconds).toStdString(), label) << seconds.dump();
}

TEST(DashboardFormat, TimestampsReadSecondsAndMillisecondsAsOneInstant)
{
    const std::int64_t seconds = 1700000000;
    const QString shown = readable_timestamp(seconds);
    // The larger number is taken as milliseconds and its trailing 999 dropped, so both name the
    // same minute.
    EXPECT_EQ(shown, readable_timestamp(seconds * 1000 + 999));
    // The expected text is worked out in local time too, so the test holds in whichever time zone
    // it runs.
    EXPECT_EQ(shown, QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("dd/MM/yyyy HH:mm")));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d$")).match(shown).hasMatch());
    for (const json& never : {json(), json(0), json("0"), json(""), json("   ")})
        EXPECT_EQ(readable_timestamp(never).toStdString(), "Mai") << never.dump();
    EXPECT_EQ(readable_timestamp("non una data").toStdString(), "non una data");
    const QDateTime utc = QDateTime::fromString(QStringLiteral("2024-03-01T10:15:00Z"), Qt::ISODate);
    EXPECT_EQ(readable_timestamp("2024-03-01T10:15:00Z"),
              utc.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")));
}

TEST(DashboardFormat, DeviceNamesAndTitles)
{
    // The name is trimmed and the id cut to its first 12 characters; with no name, the id stands
    // alone without the separator.
    EXPECT_EQ(device_title({{"device_name", " Pixel 8 "}, {"device_id", "abcdef0123456789"}}).toStdString(),
              "Pixel 8 · abcdef012345");
    EXPECT_EQ(device_title({{"device_id", "only-id"}}).toStdString(), "only-id");
    EXPECT_EQ(device_title(json::object()).toStdString(), "Smartphone");
    // The maker's name stands twice, differing in case; one is dropped and the spelling of the
    // second stays.
    EXPECT_EQ(friendly_device_name("samsung Samsung Galaxy S23").toStdString(), "Samsung Galaxy S23");
    EXPECT_EQ(friendly_device_name("Google Pixel  8").toStdString(), "Google Pixel 8");
    EXPECT_EQ(friendly_device_name("   ").toStdString(), "Smartphone");
}

TEST(DashboardFormat, CountsSizesAndStatusLabels)
{
    EXPECT_EQ(readable_count(1234567).toStdString(), "1.234.567");
    EXPECT_EQ(readable_count(-4).toStdString(), "0");
    EXPECT_EQ(readable_count("x").toStdString(), "0");
    EXPECT_EQ(readable_size(1536).toStdString(), "1.5 KB");
    EXPECT_EQ(readable_size(1023).toStdString(), "1023 B");
    // TB is the largest unit, so the figure grows past 1024: 3 TB times 2048 is 6144 TB. Starting
    // from 3.0 keeps the product out of int, which it would overflow.
    EXPECT_EQ(readable_size(3.0 * 1024 * 1024 * 1024 * 1024 * 2048).toStdString(), "6144.0 TB");
    EXPECT_EQ(import_status_label(" Completed ").toStdString(), "Importato");
    EXPECT_EQ(import_status_label("failed").toStdString(), "Errore");
    EXPECT_EQ(import_status_label("skipped").toStdString(), "Ignorato");
    EXPECT_EQ(import_status_label(json()).toStdString(), "Nuovo");
}

TEST(DashboardFormat, TheMessageFigureIsTheCatalogueCountElseTheIds)
{
    // A catalogue count wins as soon as it is present, even at 0, and a negative one reads as 0.
    // The ids are used when it is absent.
    EXPECT_EQ(message_range({{"catalog_count", 0}, {"last_message_id", 40}}).toStdString(), "0");
    EXPECT_EQ(message_range({{"catalog_count", -3}}).toStdString(), "0");
    EXPECT_EQ(message_range({{"last_message_id", 40}, {"latest_message_id", 90}}).toStdString(), "40 / 90");
    EXPECT_EQ(message_range({{"last_message_id", 40}}).toStdString(), "40");
    EXPECT_EQ(message_range({{"last_message_id", ""}, {"latest_message_id", 90}}).toStdString(), "0 / 90");
    EXPECT_EQ(message_range(json::object()).toStdString(), "—");
}

TEST(DashboardFormat, TheStatusBadgeTriesItsRulesInOrder)
{
    // The first row contains both the word for an error and the one for imported items; the error
    // rule is tried first, so it wins.
    const std::pair<json, const char*> cases[] = {
        {"Errore: importati 3 elementi", "!  Errore"},
        {"Importati 12 elementi", "✓  Backup completato"},
        {"Connessione interrotta", "!  Errore"},
        {"Import avviato", "↻  Backup in corso"},
        {"", "!  Da controllare"},
        {json(), "!  Da controllare"},
    };
    for (const auto& [result, text] : cases)
        EXPECT_EQ(device_status(result).text.toStdString(), text) << result.dump();
    const DeviceStatus active = device_status("Errore: rete", true);
    EXPECT_EQ(active.text.toStdString(), "↻  Backup in corso");
    EXPECT_EQ(active.foreground.toStdString(), "#075bd8");
    EXPECT_EQ(device_status("Errore: x").background.toStdString(), "#fee4e2");
}

TEST(DashboardFormat, NewDevicesTakeTheFreePalettesThenTheirCodeSum)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("palettes.ini")), QSettings::IniFormat);
    const std::vector<json> devices = {
        {{"device_id", "a"}}, {{"device_id", "b"}}, {{"device_name", "c"}}, {{"device_id", "dd"}}};
    const std::vector<int> first = choose_palettes(devices, settings);
    // The first three devices take the three palettes. None is free for dd, so its character codes
    // decide: 100 + 100 is 200, and 200 % 3 is 2.
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, ('d' + 'd') % 3}));
    EXPECT_EQ(settings.value(QStringLiteral("desktop/smartphone_device_palette/c")).toInt(), 2);

    // Stored choices stay, even repeated; a stored 7 is replaced by the first free index.
    settings.setValue(QStringLiteral("desktop/smartphone_device_palette/b"), 0);
    settings.setValue(QStringLiteral("desktop/smartphone_device_palette/x"), 7);
    // Device a still holds 0 from the first call and b was just set to 0, so 1 is the lowest index
    // free for x.
    const std::vector<json> again = {{{"device_id", "b"}}, {{"device_id", "a"}}, {{"device_id", "x"}}};
    EXPECT_EQ(choose_palettes(again, settings), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(settings.value(QStringLiteral("desktop/smartphone_device_palette/x")).toInt(), 1);
}

TEST(DashboardFormat, CardColumnsFollowTheNarrowerWidth)
{
    const ScaleScope scope(1.0);
    EXPECT_EQ(desired_card_columns(1100, 1200), 3);
    EXPECT_EQ(desired_card_columns(1100, 1100), 2) << "the page minus sp(60) is narrower";
    EXPECT_EQ(desired_card_columns(700, 2000), 2);
    EXPECT_EQ(desired_card_columns(679, 2000), 1);
    EXPECT_EQ(desired_card_columns(-10, -10), 1);
}

TEST(DashboardFormat, OneCardAtTheThreeColumnWidthTakesTheFirstOfThreeEqualColumns)
{
    // The arrangement is the page's; a card alone in a grid at three columns shows the rule's outcome.
    const ScaleScope scope(1.0);
    QWidget area;
    auto* grid = new QGridLayout(&area);
    auto* card = new SmartphoneDeviceCard({{"device_id", "p1"}, {"device_name", "Pixel"}}, 0, &area);
    const int columns = desired_card_columns(1200, 1300);
    ASSERT_EQ(columns, 3);
    grid->addWidget(card, 0, 0);
    // Empty columns need a stretch too, or the lone card's column would take the whole width.
    for (int c = 0; c < columns; ++c)
        grid->setColumnStretch(c, 1);
    int row = -1, column = -1, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(card), &row, &column, &rs, &cs);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(grid->columnStretch(2), 1);
}

TEST(DashboardFormat, ThePhonePictureIsAtLeast32PixelsInThePaletteModuloThree)
{
    const QImage picture = smartphone_card_pixmap(5, 10).toImage();
    ASSERT_EQ(picture.size(), QSize(32, 32));
    // The disc's colour of palette 2 (amber) fills the corner of its circle, outside the phone body.
    EXPECT_EQ(picture.pixelColor(4, 16).rgb() & 0xffffff, QColor(QStringLiteral("#ffebc8")).rgb() & 0xffffff);
    EXPECT_EQ(picture.pixelColor(0, 0).alpha(), 0) << "transparent outside the disc";
    const QImage big = smartphone_card_pixmap(0, 200).toImage();
    EXPECT_EQ(big.size(), QSize(200, 200));
    EXPECT_EQ(big.pixelColor(100, 3).rgb() & 0xffffff, QColor(QStringLiteral("#e7ddff")).rgb() & 0xffffff);
}

TEST(DashboardFormat, ActivityKeysIgnoreNumbersAndPunctuation)
{
    // Case is ignored as well, so two steps of the same progress count as one activity.
    EXPECT_EQ(activity_key(QStringLiteral("Importati 3/10 (30%) · 12:01")),
              activity_key(QStringLiteral("importati 7/10 (70%) · 12:05")));
    EXPECT_NE(activity_key(QStringLiteral("Importati 3")), activity_key(QStringLiteral("Scansione 3")));
}

} // namespace
} // namespace qv::pages::smartphone
