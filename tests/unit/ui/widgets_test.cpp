/*
 * Checks the shared widget helpers: start paths for file dialogs, scaled lengths, dialog sizes,
 * table columns, icons, the console panel and the busy dialog. Most tests use the theme fixture
 * and so begin with no scale property, which ui_scale() reads as 1.0. Tests that touch the disk
 * point an environment variable, HOME or QUIVERLY_RES_DIR, at a temporary folder before they call
 * the helper, so results do not depend on the user's own files.
 */
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>

#include "support/temp_data_root.h"
#include "ui/console_style.h"
#include "ui/dialog_utils.h"
#include "ui/icon_helpers.h"
#include "ui/operation_dialog.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "unit/ui/theme_fixture.h"

namespace qv::ui {
namespace {

using ThemeWidgets = test::ThemeTest;

TEST(FileDialogs, ANameOpensUnderHomeNeverInTheWorkingFolder)
{
    qv::test::TempDataRoot home;
    const qv::test::ScopedEnv home_env("HOME", home.path().c_str());
    const QString at_home = QString::fromStdString(home.path().string());

    const struct
    {
        QString proposed;
        QString opens;
    } cases[] = {
        {QString(), at_home},
        {QStringLiteral("database.db"), at_home + QStringLiteral("/database.db")},
        {QStringLiteral("Reports/list.json"), at_home + QStringLiteral("/Reports/list.json")},
        {QStringLiteral("/srv/media/film.mkv"), QStringLiteral("/srv/media/film.mkv")},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed.toStdString());
        EXPECT_EQ(dialog_path(c.proposed), c.opens);
    }
}

TEST_F(ThemeWidgets, ScaleAndPixelLengths)
{
    struct Case
    {
        QVariant property;
        double scale;
        double value;
        int minimum;
        int px;
    };

    // The scale is normalised first, then the product is rounded and raised to the minimum. 42 *
    // 0.85 = 35.7 rounds to 36, a property of 5 counts as 2.0 and gives 20, and 0.2 would round to
    // 0 but the minimum makes it 1. A property of 0 means scale 1.0, not the lower limit of 0.85.
    const Case cases[] = {
        {1.25, 1.25, 10, 1, 12}, // near(12.5) goes to the even 12
        {0.85, 0.85, 42, 36, 36},
        {2.0, 2.0, 132, 92, 264},
        {1.3, 1.3, 10, 1, 13},
        {5, 2.0, 10, 1, 20},
        {0, 1.0, 10, 1, 10},
        {QStringLiteral(""), 1.0, 10, 1, 10},
        {QVariant(), 1.0, 0.2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property.toString().toStdString());
        qApp->setProperty(kScaleProperty, c.property);
        EXPECT_DOUBLE_EQ(ui_scale(), c.scale);
        EXPECT_EQ(px(c.value, c.minimum), c.px);
    }
}

TEST_F(ThemeWidgets, DialogSizeWithinTheScreen)
{
    struct Case
    {
        QSize hint;
        std::optional<QRect> screen;
        QSize size;
        QSize minimum;
    };

    // The hint is raised to 920x620 and then capped at 86% of the screen's width and 84% of its
    // height, fractions dropped: 1920 * 0.86 = 1651.2 gives 1651 and 1040 * 0.84 = 873.6 gives
    // 873. On 1024x700 the cap of 880x588 pulls the minimum down as well. On 400x300 the cap would
    // be 344x252, but the size stops at 480x360, larger than the screen. Without a screen there is
    // no cap.
    const Case cases[] = {
        {{600, 400}, QRect(0, 0, 1920, 1040), {920, 620}, {920, 620}},
        {{1900, 1000}, QRect(0, 0, 1920, 1040), {1651, 873}, {920, 620}},
        {{600, 400}, QRect(0, 0, 1024, 700), {880, 588}, {880, 588}},
        {{300, 200}, QRect(0, 0, 400, 300), {480, 360}, {480, 360}},
        {{1000, 700}, std::nullopt, {1000, 700}, {920, 620}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hint.width() << "x" << c.hint.height());
        const DialogFit fit = dialog_fit(c.hint, c.screen, 920, 620, 0.86, 0.84);
        EXPECT_EQ(fit.size, c.size);
        EXPECT_EQ(fit.minimum, c.minimum);
    }
    QDialog dialog;
    fit_dialog_to_screen(&dialog);
    EXPECT_TRUE(dialog.isSizeGripEnabled());
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    // Called without sizes, fit_dialog_to_screen must give what dialog_fit gives for these numbers
    // on the primary screen, whatever its size.
    EXPECT_EQ(
        dialog.size(),
        dialog_fit(
            dialog.sizeHint(), QGuiApplication::primaryScreen()->availableGeometry(), 920, 620, 0.86, 0.84)
            .size);
}

// The table has no parent, so the caller owns it; the tests put it in a unique_ptr.
QTableWidget* table_with(const QStringList& titles)
{
    auto* table = new QTableWidget(2, int(titles.size()));
    table->setHorizontalHeaderLabels(titles);
    return table;
}

TEST_F(ThemeWidgets, ResponsiveColumns)
{
    const QStringList eight = {"#", "Nome", "Stato", "Data", "Dimensione", "Percorso", "ID", "Azioni"};
    std::unique_ptr<QTableWidget> table(table_with(eight));
    // Turned on first, so that the later check for false shows the call switched it off.
    table->setWordWrap(true);
    configure_responsive_table(table.get());
    for (int column = 0; column < 8; ++column) {
        SCOPED_TRACE(eight[column].toStdString());
        // With eight columns the title decides: these two share the spare width and the rest fit
        // their contents.
        const bool stretched = eight[column] == "Nome" || eight[column] == "Percorso";
        EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(column),
                  stretched ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    EXPECT_TRUE(table->alternatingRowColors());
    EXPECT_EQ(table->textElideMode(), Qt::ElideMiddle);
    EXPECT_FALSE(table->wordWrap());
    EXPECT_EQ(table->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_FALSE(table->horizontalHeader()->highlightSections());
    EXPECT_TRUE(table->horizontalHeader()->stretchLastSection());
    EXPECT_EQ(table->horizontalHeader()->minimumSectionSize(), 42);
    EXPECT_EQ(table->horizontalHeader()->defaultSectionSize(), 132);

    // With ten columns the titles no longer matter and every column stretches, including "#" and
    // "ID", which fitted their contents above.
    std::unique_ptr<QTableWidget> ten(table_with(eight + QStringList{"Tipo", "Ban"}));
    configure_responsive_table(ten.get());
    for (int column = 0; column < 10; ++column)
        EXPECT_EQ(ten->horizontalHeader()->sectionResizeMode(column), QHeaderView::Stretch) << column;

    std::unique_ptr<QTableWidget> fixed(table_with(eight));
    // Must be set before the call, which reads it. The two values checked afterwards are Qt's
    // defaults, showing that the table was left as it was.
    fixed->setProperty("qv_table_fixed_width", true);
    configure_responsive_table(fixed.get());
    EXPECT_FALSE(fixed->alternatingRowColors());
    EXPECT_EQ(fixed->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);

    // A view that is no table gets the settings common to item views, without any column handling.
    QListView list;
    configure_responsive_table(&list);
    EXPECT_TRUE(list.alternatingRowColors());
    EXPECT_EQ(list.textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(list.verticalScrollMode(), QAbstractItemView::ScrollPerPixel);

    QHeaderView header(Qt::Horizontal);
    configure_responsive_table(&header);
    EXPECT_TRUE(header.alternatingRowColors());
    EXPECT_EQ(header.textElideMode(), Qt::ElideMiddle);
    EXPECT_NE(header.horizontalScrollMode(), QAbstractItemView::ScrollPerPixel)
        << "header views take two only";
}

TEST_F(ThemeWidgets, FileIcons)
{
    struct Case
    {
        std::string name;
        std::string icon;
    };

    // The text after the last dot decides, whatever its case: "notes.v1.TXT" counts as txt and
    // "a.tar.gz" as gz, which has no icon of its own. In ".mp3" the dot starts the name, so there
    // is no extension and the generic icon is used.
    const Case cases[] = {
        {"Film.MKV", "video-x-generic.svg"},
        {"README", "application-octet-stream.svg"},
        {"dump.zip", "application-octet-stream.svg"},
        {".mp3", "application-octet-stream.svg"},
        {"a.tar.gz", "application-octet-stream.svg"},
        {"song.flac", "audio-x-generic.svg"},
        {"notes.v1.TXT", "text-x-readme.svg"},
        {"page.js", "application-javascript.svg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(icon_file_for_name(c.name), c.icon) << c.name;

    // The folder starts without icons, so the lookups for a missing file have to run before the
    // SVG files are written below.
    qv::test::TempDataRoot res;
    qv::test::ScopedEnv res_env("QUIVERLY_RES_DIR", res.path().c_str());
    EXPECT_TRUE(get_icon_for_file("Film.mkv").isNull()) << "a missing file gives an empty icon";
    EXPECT_TRUE(get_icon_for_folder().isNull());
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32'>"
                            "<rect width='32' height='32' fill='#1769e8'/></svg>";
    for (const auto* rel : {"img/icons/mimes/32/video-x-generic.svg", "img/icons/places/32/folder.svg"}) {
        std::filesystem::create_directories((res / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // an icon is loaded from it.
        std::ofstream(res / rel) << svg;
    }
    // Asking for a pixmap proves that the image can be drawn; a QIcon made from a path can be
    // non-null even when nothing can be read from it.
    EXPECT_FALSE(get_icon_for_file("Film.mkv", QSize(16, 16)).pixmap(32, 32).isNull());
    EXPECT_FALSE(get_icon_for_folder().pixmap(32, 32).isNull());
}

TEST_F(ThemeWidgets, CommandIconsByKeyAtTheScaledSize)
{
    EXPECT_EQ(icon_map().size(), 32U);
    qv::test::TempDataRoot res;
    qv::test::ScopedEnv res_env("QUIVERLY_RES_DIR", res.path().c_str());
    EXPECT_EQ(icon_path("start"), res / "img/icons/status/32/process-completed.svg");
    EXPECT_EQ(icon_path("backup"), res / "img/icons/backup.svg");
    // An unknown key gives an empty path rather than a path to a file that does not exist.
    EXPECT_TRUE(icon_path("nessuna").empty());
    // Several keys may share one picture, so a changed file shows up under each of them.
    EXPECT_EQ(icon_path("blacklist"), icon_path("security"));
    EXPECT_EQ(icon_path("master"), icon_path("security"));
    EXPECT_EQ(icon_path("image"), icon_path("library"));
    QPushButton missing(QStringLiteral("x"));
    // An unusual size, so that a call which reset the icon size would be noticed.
    missing.setIconSize(QSize(7, 7));
    set_button_icon(&missing, "start");
    EXPECT_TRUE(missing.icon().isNull()) << "a missing file leaves the button as it was";
    EXPECT_EQ(missing.iconSize(), QSize(7, 7));
    // The folders come first, because std::ofstream creates a file but not its directories.
    std::filesystem::create_directories(icon_path("start").parent_path());
    std::ofstream(icon_path("start")) << "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32'>"
                                         "<rect width='32' height='32' fill='#22a06b'/></svg>";
    EXPECT_FALSE(make_icon("start").isNull());
    EXPECT_TRUE(make_icon("nessuna").isNull());

    struct Case
    {
        double scale;
        int size;
        int side;
    };

    // The side is the size times the scale, rounded, but at least 14: 18 * 0.85 = 15.3 gives 15,
    // while 14 * 0.85 = 11.9 would give 12 and is raised to 14.
    for (const Case c : {Case{2.0, 18, 36}, Case{0.85, 18, 15}, Case{0.85, 14, 14}}) {
        qApp->setProperty("quiverly_ui_scale", c.scale);
        QPushButton button(QStringLiteral("x"));
        set_button_icon(&button, "start", c.size);
        EXPECT_EQ(button.iconSize(), QSize(c.side, c.side)) << c.scale << " " << c.size;
        EXPECT_FALSE(button.icon().isNull());
    }
    // Clears the last scale of the loop, so the unknown key is tried without one.
    qApp->setProperty("quiverly_ui_scale", QVariant());
    QPushButton unknown(QStringLiteral("x"));
    const QSize before = unknown.iconSize();
    set_button_icon(&unknown, "nessuna");
    EXPECT_TRUE(unknown.icon().isNull());
    EXPECT_EQ(unknown.iconSize(), before);
}

TEST_F(ThemeWidgets, ConsoleKeepsItsLastLines)
{
    ConsolePanel panel(QStringLiteral("Registro"));
    // The cast gives null if the console is another kind of widget, and the ASSERT then stops the
    // test before view is used.
    auto* view = qobject_cast<QPlainTextEdit*>(panel.console);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), "quiverlyConsole");
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::NoWrap);
    for (int i = 0; i < 3500; ++i)
        view->appendPlainText(QStringLiteral("riga %1").arg(i));
    EXPECT_EQ(view->document()->blockCount(), 3000);
    EXPECT_EQ(view->document()->firstBlock().text(), "riga 500");
    EXPECT_EQ(view->document()->lastBlock().text(), "riga 3499");

    EXPECT_EQ(panel.objectName(), "quiverlyConsolePanel");
    EXPECT_EQ(panel.auto_scroll->text(), "Auto-scroll");
    EXPECT_TRUE(panel.auto_scroll->isChecked());
    EXPECT_EQ(panel.clear_btn->text(), "Pulisci");
    const auto* prompt = panel.findChild<QLabel*>(QStringLiteral("quiverlyConsolePrompt"));
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), ">_");
    ASSERT_NE(panel.findChild<QLabel*>(QStringLiteral("quiverlyConsoleTitle")), nullptr);
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("quiverlyConsoleTitle"))->text(), "Registro");

    panel.resize(400, 200);
    // Shown at a small size so that the 3000 lines overflow the view; with nothing to scroll, the
    // top and the bottom would be the same position and the checks below would prove nothing.
    panel.show();
    panel.auto_scroll->setChecked(false);
    view->verticalScrollBar()->setValue(0);
    panel.scroll_to_bottom();
    EXPECT_EQ(view->verticalScrollBar()->value(), 0) << "Auto-scroll off leaves the view alone";
    panel.auto_scroll->setChecked(true);
    panel.scroll_to_bottom();
    EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    QTest::mouseClick(panel.clear_btn, Qt::LeftButton);
    EXPECT_TRUE(view->toPlainText().isEmpty());
}

TEST_F(ThemeWidgets, BusyDialog)
{
    // The animation file does not exist, so the label falls back to the text checked below.
    OperationDialog dialog(QStringLiteral("Operazione in corso..."), QStringLiteral("/no/such/loading.gif"));
    EXPECT_EQ(dialog.windowTitle(), "Attendere...");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.message_label()->text(), "Operazione in corso...");
    EXPECT_EQ(dialog.animation_label()->text(), "Loading...");
    EXPECT_EQ(dialog.size(), QSize(300, 200));
    dialog.setMessage(QStringLiteral("Copia dei file..."));
    EXPECT_EQ(dialog.message_label()->text(), "Copia dei file...");
    dialog.show();
    // The key press is handled before keyClick returns, so the result can be read at once.
    // Accepted matters here because a rejected dialog would be hidden too.
    QTest::keyClick(&dialog, Qt::Key_A);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
}

} // namespace
} // namespace qv::ui
