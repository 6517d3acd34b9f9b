// The information dialogs as the page opens them: read on the pool, then shown with the fields in two
// columns and "Copia info" putting the copy text on the clipboard.

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/dialogs/info_dialog.h"

namespace qv::pages::file_manager::test {

namespace {

// The dialog is created after a read on the pool, so the tests look for it among the page's
// children until it appears and do not expect it when show_item_info() returns.
class FmInfoDialogWindow : public PageFixture
{
protected:
    /// The texts of the dialog's value labels, in order.
    static QStringList values(const InfoDialog& dialog)
    {
        // The labels are found by object name, so captions and other labels of the dialog stay out
        // of the list.
        QStringList out;
        for (const auto* label : dialog.findChildren<QLabel*>(QStringLiteral("qvInfoValue")))
            out << label->text();
        return out;
    }
};

TEST_F(FmInfoDialogWindow, AFilesInfoOpensAfterItsReadAndCopiesItsText)
{
    // 2048 bytes is 2 × 1024, which the dialog shows as "2.00 KB" followed by the plain byte
    // count.
    qv::file_manager::test::FileSpec spec{"5", kRootId, std::string("movie.mkv"), 2048};
    spec.caption = std::string("a caption");
    file(spec);
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    page->show_item_info(file_item("5", "-1001", "movie.mkv"));
    InfoDialog* dialog = nullptr;
    // The predicate also stores the pointer it finds, so dialog is set once the wait succeeds. A
    // timeout leaves it null, and the assertion stops the test before it is used.
    ASSERT_TRUE(qv::test::wait_until([&] { return (dialog = page->findChild<InfoDialog*>()) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Info file"));
    EXPECT_TRUE(dialog->isModal());
    const QStringList shown = values(*dialog);
    EXPECT_TRUE(shown.contains(QStringLiteral("movie.mkv")));
    EXPECT_TRUE(shown.contains(QStringLiteral("2.00 KB (2048 byte)")));
    EXPECT_TRUE(shown.contains(QStringLiteral("-"))); // empty values read as a dash
    const auto texts = dialog->findChildren<QPlainTextEdit*>(QStringLiteral("qvInfoText"));
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.front()->toPlainText(), QStringLiteral("a caption"));
    EXPECT_GE(texts.front()->minimumHeight(), 120);

    dialog->findChild<QPushButton*>(QStringLiteral("copyInfoButton"))->click();
    // The clipboard is compared with the dialog's own copy text, and the next check pins how that
    // text begins.
    EXPECT_EQ(QApplication::clipboard()->text(), dialog->copy_text());
    EXPECT_TRUE(dialog->copy_text().startsWith(QStringLiteral("Nome file: movie.mkv\n")));
    dialog->findChild<QPushButton*>(QStringLiteral("closeInfoButton"))->click();
    // Closing deletes the dialog, but not necessarily within click(), so its disappearance is
    // waited for. The pointer must not be used after this.
    EXPECT_TRUE(qv::test::wait_until([&] { return page->findChild<InfoDialog*>() == nullptr; }));
}

TEST_F(FmInfoDialogWindow, AFoldersPropertiesUseTheirOwnSize)
{
    folder("f1f1f1f1f1", kRootId, "Film");
    file("1", "f1f1f1f1f1", "a.mkv", 100);
    // The size shown below comes from the one file in the folder, so the index has to be settled
    // before the page reads it.
    settle();
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    page->show_item_info(folder_item("f1f1f1f1f1", "Film"));
    InfoDialog* dialog = nullptr;
    ASSERT_TRUE(qv::test::wait_until([&] { return (dialog = page->findChild<InfoDialog*>()) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Proprietà cartella"));
    EXPECT_EQ(dialog->minimumSize(), QSize(620, 420));
    // Below 1024 bytes the readable size stays in bytes, without decimals: 100 gives "100 B".
    EXPECT_TRUE(values(*dialog).contains(QStringLiteral("100 B (100 byte)")));
    dialog->close();
}

} // namespace

} // namespace qv::pages::file_manager::test
