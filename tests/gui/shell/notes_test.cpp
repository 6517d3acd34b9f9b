/*
 * Checks the notes window from its JSON file to its editor: loading and repairing the file, the
 * first write, paste conversion, links, and the order of notes after a save. The fixture points
 * each NotesStore at one file in the test's folder and at a clock the tests move by hand. A
 * typical test writes the file, opens a NotesDialog over it, acts through the dialog and then
 * reads the JSON back from disk. Answers to the dialog's questions are queued in prompter
 * beforehand, and the message boxes it raised are read from there afterwards.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QTest>
#include <QTimer>

#include "base/atomic_file.h"
#include "gui/shell/shell_fixture.h"
#include "shell/notes/notes_dialog.h"
#include "shell/notes/notes_store.h"
#include "shell/notes/paste_rules.h"
#include "support/test_data.h"

namespace qv::shell::notes {
namespace {

namespace fs = std::filesystem;

class NotesWindow : public test::ShellTest
{
protected:
    [[nodiscard]] fs::path file() const { return m_root / "notes.json"; }

    // Each call builds a new store over the same file, so two loads share nothing but the disk.
    // The store receives the fixture's clock by address, which is why advancing the clock also
    // affects a dialog that is already open.
    [[nodiscard]] NotesStore store() const { return NotesStore(file(), &clock); }

    // Reads the file without going through NotesStore, so the checks see what was really written
    // and not what loading would repair. Parsing throws if the content is not valid JSON.
    [[nodiscard]] nlohmann::json stored() const
    {
        return nlohmann::json::parse(qv::test::read_text_file(file()));
    }
};

TEST_F(NotesWindow, LoadReadsObjectsOnlyAndFillsWhatIsMissing)
{
    struct Case
    {
        const char* name;
        const char* text;
        std::vector<std::string> titles; // newest first
    };

    // Both a document with "notes" and a bare array are accepted. "Old" comes first in the text
    // but is dated 2024, so "New" from 2025 leads. The entries 1, "x" and null are skipped, while
    // an empty object still becomes a note with the default title.
    const Case cases[] = {
        {"document",
         R"({"version":1,"notes":[{"id":"a","title":"Old","updated_at":"2024-01-01T00:00:00"},
                      {"id":"b","title":"New","updated_at":"2025-01-01T00:00:00"}]})",
         {"New", "Old"}},
        {"bare array with non-objects", R"([1, "x", null, {"id":"c","title":"  Kept  "}])", {"Kept"}},
        {"missing fields", R"([{}])", {kUntitledNote}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::write_text_file(file(), c.text);
        const NotesLoad loaded = store().load();
        std::vector<std::string> titles;
        for (const Note& note : loaded.notes)
            titles.push_back(note.title);
        EXPECT_EQ(titles, c.titles);
        // Skipped entries do not make a file broken: it stays in place.
        EXPECT_FALSE(loaded.set_aside);
    }
    qv::test::write_text_file(file(), R"([{"created_at":"2024-05-05T10:00:00"}])");
    // Two separate loads of the same entry. The missing updated_at is taken from created_at, and
    // the missing html becomes an empty string.
    const Note first = store().load().notes.at(0);
    const Note second = store().load().notes.at(0);
    EXPECT_EQ(first.id.size(), 32u);
    EXPECT_NE(first.id, second.id) << "an entry without id gets a new one at every load";
    EXPECT_EQ(first.updated_at, "2024-05-05T10:00:00");
    EXPECT_EQ(first.html, "");
}

// Constructing the dialog is enough to create the file; nothing is typed or saved by the test.
TEST_F(NotesWindow, FirstOpenWritesOneNewNotePrivately)
{
    NotesDialog dialog(nullptr, prompter, store());
    const nlohmann::json doc = stored();
    ASSERT_EQ(doc["notes"].size(), 1u);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["notes"][0]["title"], "Nuova nota");
    EXPECT_EQ(doc["notes"][0]["html"], "<p></p>");
    std::vector<std::string> keys;
    // The plain json type sorts its keys, so the order in the file is visible only through
    // ordered_json.
    const auto ordered = nlohmann::ordered_json::parse(qv::test::read_text_file(file()));
    for (const auto& [key, value] : ordered["notes"][0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "html", "created_at", "updated_at"}));
    // The mask leaves just the owner, group and other bits, which must equal mode 0600.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dialog.title_edit()->selectedText(), "Nuova nota") << "typing replaces the title";
}

// The unreadable text must survive under another name before a new note takes over the original
// path, or the user's only copy would be overwritten.
TEST_F(NotesWindow, ABrokenFileIsSetAsideBeforeTheFirstWrite)
{
    qv::test::write_text_file(file(), "{ not json");
    NotesDialog dialog(nullptr, prompter, store());
    // The name carries a suffix after the fixed prefix, so the folder is searched instead of
    // testing one path.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(m_root.path()))
        if (entry.path().filename().string().starts_with("notes.json.broken-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(qv::test::read_text_file(aside[0]), "{ not json");
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_NE(prompter.boxes[0].find("notes.json.broken-"), std::string::npos);
    EXPECT_EQ(stored()["notes"][0]["title"], "Nuova nota");
}

TEST_F(NotesWindow, PasteRules)
{
    struct Case
    {
        const char* name;
        const char* text;
        int rows; // 0: plain text
        int columns;
    };

    // A tab makes a table even on a single line; the single line with a comma stays text. In the
    // last row the empty line and " , " are dropped, leaving three rows. The widest has three
    // cells, so "1,2" and the quoted line are padded to three, giving 9 cells; the comma inside
    // "q,1" does not split it.
    const Case cases[] = {
        {"one TSV line", "a\tb\n", 1, 2},
        {"one CSV line", "a,b", 0, 0},
        {"two lines without delimiter", "a\nb", 0, 0},
        {"short rows padded, blank rows dropped", "x,y,z\n\n1,2\n , \n\"q,1\",\"say \"\"hi\"\"\"\n", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString html = table_html_from_delimited_text(QString::fromUtf8(c.text));
        EXPECT_EQ(html.count(QStringLiteral("<tr>")), c.rows);
        if (c.rows > 0) {
            EXPECT_EQ(html.count(QStringLiteral("<td ")), c.rows * c.columns);
        }
    }
    // Pasted text is data, not markup: <b> has to arrive escaped, or it would format the cell
    // instead of being shown.
    EXPECT_NE(table_html_from_delimited_text(QStringLiteral("x,y\n\"q,1\",<b>\n"))
                  .indexOf(QStringLiteral("<td style=\"border:1px solid #cbd5e1; padding:4px 8px; "
                                          "vertical-align:top;\">&lt;b&gt;</td>")),
              -1);

    // A table without a style gets one, with its tag's spelling and its other attributes kept,
    // while a table that has a style is left alone. Blank input gives an empty result and not a
    // lone style block.
    const QString prepared =
        prepare_clipboard_html(QStringLiteral("<TABLE border=1><tr></tr></TABLE><table style=\"x\">"));
    EXPECT_TRUE(prepared.contains(QStringLiteral("<TABLE style=\"border-collapse:collapse;\" border=1>")));
    EXPECT_TRUE(prepared.contains(QStringLiteral("<table style=\"x\">")));
    EXPECT_TRUE(prepared.startsWith(QStringLiteral("<style>")));
    EXPECT_TRUE(prepare_clipboard_html(QStringLiteral("  ")).isEmpty());

    // Wide images are limited and small ones are not enlarged: 1600 pixels are shown at 900, and
    // 640 stay 640.
    for (const auto& [width, attribute] : {std::pair{1600, 900}, std::pair{640, 640}}) {
        QImage image(width, 10, QImage::Format_RGB32);
        image.fill(Qt::red);
        const QString html = image_html(image);
        EXPECT_TRUE(html.startsWith(QStringLiteral("<img src=\"data:image/png;base64,")));
        EXPECT_TRUE(html.endsWith(QStringLiteral("width=\"%1\">").arg(attribute)));
    }

    // Through the editor: a TSV paste becomes a table, a CSV line stays text.
    NotesDialog dialog(nullptr, prompter, store());
    QMimeData tsv;
    tsv.setText(QStringLiteral("a\tb"));
    dialog.editor()->insertFromMimeData(&tsv);
    EXPECT_TRUE(dialog.editor()->toHtml().contains(QStringLiteral("<table")));
    // Removes the table from the first paste, which would otherwise still be in the HTML and fail
    // the next check.
    dialog.editor()->clear();
    QMimeData csv;
    csv.setText(QStringLiteral("a,b"));
    dialog.editor()->insertFromMimeData(&csv);
    EXPECT_FALSE(dialog.editor()->toHtml().contains(QStringLiteral("<table")));
    EXPECT_EQ(dialog.editor()->toPlainText(), "a,b");
}

TEST_F(NotesWindow, LinksMustBeWebAddresses)
{
    NotesDialog dialog(nullptr, prompter, store());
    // Each insert_link call takes two answers, the text and then the address. The first call gets
    // the ftp address and inserts nothing; the second gets the https one, whose outer spaces are
    // trimmed and whose & and quotes are escaped for the attribute.
    prompter.texts = {QStringLiteral("Docs"),
                      QStringLiteral("ftp://example.org"),
                      QStringLiteral("Docs"),
                      QStringLiteral(" https://example.org/?a=1&b=\"2\" ")};
    dialog.insert_link();
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(prompter.boxes.back(), "URL non valido | Il link deve iniziare con http:// o https://");
    EXPECT_FALSE(dialog.editor()->toHtml().contains(QStringLiteral("href")));
    dialog.insert_link();
    EXPECT_TRUE(dialog.editor()->toHtml().contains(
        QStringLiteral("href=\"https://example.org/?a=1&amp;b=&quot;2&quot;\"")));
    EXPECT_EQ(prompter.asked.front(), "Testo link = Link");
}

// The file and the visible list are ordered separately: an autosave moves the edited note to the
// front of the file but leaves its row where it is, so the list does not jump while the user
// types.
TEST_F(NotesWindow, AnAutosavedNoteKeepsItsPlaceUntilSalva)
{
    qv::test::write_text_file(file(), R"([{"id":"aaaa","title":"First","updated_at":"2020-01-02T00:00:00"},
                                          {"id":"bbbb","title":"Second","updated_at":"2020-01-01T00:00:00"}])");
    NotesDialog dialog(nullptr, prompter, store());
    ASSERT_EQ(dialog.list()->count(), 2);
    dialog.select_note("bbbb"); // saves "First" on the way
    // Selecting "bbbb" has just saved "First" at the current time. Without this step both notes
    // could carry the same updated_at, and the order in the file would not show which was edited
    // last.
    clock.advance(std::chrono::seconds(5));
    dialog.title_edit()->setText(QStringLiteral("Second, edited"));
    EXPECT_TRUE(dialog.autosave_timer()->isActive());
    // The autosave runs on a real QTimer that the test clock does not drive, so its end has to be
    // awaited in real time.
    ASSERT_TRUE(test::wait_until([&] { return !dialog.autosave_timer()->isActive(); }));
    EXPECT_EQ(stored()["notes"][0]["title"], "Second, edited") << "saved and first in the file";
    EXPECT_TRUE(dialog.list()->item(1)->text().startsWith(QStringLiteral("Second, edited\n")))
        << "still second in the list";
    clock.advance(std::chrono::seconds(5));
    dialog.title_edit()->setText(QStringLiteral("   "));
    // This save does reorder the list: the note moves from row 1 to row 0 and remains the current
    // one. Its title of spaces is shown as the untitled text.
    dialog.save_current_note(true, false);
    EXPECT_TRUE(dialog.list()->item(0)->text().startsWith(QStringLiteral("Nota senza titolo\n")));
    EXPECT_EQ(*dialog.current_id(), "bbbb");
}

} // namespace
} // namespace qv::shell::notes
