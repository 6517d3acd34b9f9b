/*
 * Drives the bot folder tree editor through its buttons and methods against a real store, and
 * checks the file manager menu entry that leads to it. Each editor test queues the answers a user
 * would give, triggers an action, waits for the editor to go idle, then compares the tree rows,
 * the stored records or the recorded message boxes. Answers have to be queued before the action
 * that consumes them. The last test needs neither store nor editor and only inspects the menu
 * entries built for a selection.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "pages/bot_users/bot_tree_editor.h"
#include "pages/file_manager/context_menu.h"
#include "pages/file_manager/status_texts.h"
#include "storage/bot/bot_tree.h"
#include "support/fake_prompter.h"
#include "support/must.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::pages::bot_users {
namespace {

using qv::test::must;
using qv::test::wait_until;
namespace store = storage::bot;

constexpr const char* kRoot = "0000000000";

// The index starts with three folders while the bot tree itself is empty, so a test sees only the
// nodes it adds.
class BotTreeEditorGui : public storage::bot::test_support::BotIndexTest
{
protected:
    BotTreeEditorGui()
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_TRUE(store::create_tables().ok());
        folder("100", kRoot, "Film");
        folder("200", kRoot, "Serie");
        folder("300", kRoot, "Documentari");
    }

    /// An editor whose picker answers the queued folder ids.
    std::unique_ptr<BotTreeEditor> make_editor()
    {
        // The picker captures the fixture, so the editor must not outlive it; as a local of the
        // test body it is destroyed first.
        auto editor = std::make_unique<BotTreeEditor>(
            m_prompter, [this](QWidget*) -> std::optional<std::pair<std::string, std::string>> {
                // An empty queue acts like a picker closed without a choice.
                if (m_picks.empty())
                    return std::nullopt;
                auto id = m_picks.front();
                m_picks.pop_front();
                return std::pair<std::string, std::string>{id, {}};
            });
        settle(*editor);
        return editor;
    }

    // A timeout is a fatal failure, but it returns only from this helper, so the calling test
    // still runs on.
    static void settle(BotTreeEditor& editor)
    {
        ASSERT_TRUE(wait_until([&] { return editor.idle(); }));
    }

    // Column 0 holds the shown name, 1 the kind of node and 2 the media type. A missing row gives
    // a null string, which compares equal to an empty cell, so wait for the row first.
    static QString row_text(BotTreeEditor& editor, const std::string& id, int column = 0)
    {
        auto* item = editor.item_of(id);
        return item ? item->text(column) : QString();
    }

    // The result is empty both for a top-level row and for an id with no row.
    static std::string parent_id(BotTreeEditor& editor, const std::string& id)
    {
        auto* item = editor.item_of(id);
        if (!item || !item->parent())
            return {};
        return item->parent()->data(0, BotTreeEditor::kIdRole).toString().toStdString();
    }

    // A new virtual folder gets its id from the store, so a test that creates one through the
    // editor has to look it up by name. The first match wins, and no match gives an empty id.
    static std::string virtual_named(const std::string& name)
    {
        for (const auto& record : must(store::get_all_bot_folder_records()))
            if (record.is_virtual() && record.name == name)
                return record.id;
        return {};
    }

    // Holds the queued answers in texts, choices and yes_no, and records what was shown in boxes
    // as "title | text".
    qv::test::FakePrompter m_prompter;
    std::deque<std::string> m_picks;
};

TEST_F(BotTreeEditorGui, AddCreateAndMoveAMonitoredFolderUnderAVirtualOne)
{
    auto editor = make_editor();
    EXPECT_EQ(editor->tree()->topLevelItemCount(), 0);

    m_picks.push_back("100");
    editor->findChild<QPushButton*>(QStringLiteral("addMonitoredButton"))->click();
    settle(*editor);
    ASSERT_TRUE(wait_until([&] { return editor->item_of("100") != nullptr; }));
    EXPECT_EQ(row_text(*editor, "100"), QStringLiteral("Film")) << "the index name is the node's name";
    EXPECT_EQ(row_text(*editor, "100", 2), QStringLiteral("Nessuno"));

    // The padding must be gone by the time the name is stored, since the lookup below searches for
    // exactly "Catalogo".
    m_prompter.texts.push_back(QStringLiteral("  Catalogo  "));
    editor->tree()->clearSelection();
    editor->findChild<QPushButton*>(QStringLiteral("newVirtualButton"))->click();
    settle(*editor);
    const std::string catalogo = virtual_named("Catalogo");
    ASSERT_FALSE(catalogo.empty());
    ASSERT_TRUE(wait_until([&] { return editor->item_of(catalogo) != nullptr; }));
    EXPECT_EQ(row_text(*editor, catalogo, 1), QStringLiteral("Cartella virtuale"));

    editor->select("100");
    // The target is chosen by its label, not by its id.
    m_prompter.choices.push_back(QStringLiteral("Catalogo"));
    editor->findChild<QPushButton*>(QStringLiteral("moveButton"))->click();
    settle(*editor);
    ASSERT_TRUE(wait_until([&] { return parent_id(*editor, "100") == catalogo; }));
    EXPECT_EQ(must(store::get_bot_folder_record("100")).bot_parent_id, catalogo);

    editor->select("100");
    // The stored value and the label differ: "movie" is saved, and column 2 goes from "Nessuno" to
    // "Film".
    editor->set_selected_type("movie");
    settle(*editor);
    ASSERT_TRUE(wait_until([&] { return row_text(*editor, "100", 2) == QStringLiteral("Film"); }));
    EXPECT_EQ(must(store::get_bot_folder_record("100")).media_type, "movie");

    // A move into its own subfolder is refused with the store's text, and nothing moves.
    const auto below = must(store::create_virtual_folder("Sotto", catalogo));
    // "Sotto" was written straight to the store, so the editor must reload before it can be a move
    // target.
    editor->reload();
    settle(*editor);
    editor->select(catalogo);
    m_prompter.choices.push_back(QStringLiteral("Sotto"));
    editor->move_selected();
    settle(*editor);
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_EQ(m_prompter.boxes.back(),
              "Cartelle del bot | Una cartella non puo' essere spostata dentro una propria sottocartella");
    // An empty parent id marks a top-level node, so the refused move left "Catalogo" where it was.
    EXPECT_EQ(must(store::get_bot_folder_record(catalogo)).bot_parent_id, "");
    EXPECT_EQ(parent_id(*editor, below.id), catalogo);
}

TEST_F(BotTreeEditorGui, ADeleteAsksWithItsImpactAndARefusalChangesNothing)
{
    const auto box = must(store::create_virtual_folder("Catalogo"));
    must(store::add_folder("100", "Film", "", "movie", box.id));
    must(store::add_folder("200", "Serie", "Le serie", "series", box.id));
    auto editor = make_editor();
    ASSERT_TRUE(wait_until([&] { return editor->item_of(box.id) != nullptr; }));
    EXPECT_EQ(parent_id(*editor, "200"), box.id);
    // With both a name and an alias set, the row shows the alias: "Le serie", not "Serie".
    EXPECT_EQ(row_text(*editor, "200"), QStringLiteral("Le serie"));

    editor->select(box.id);
    m_prompter.yes_no.push_back(false);
    editor->findChild<QPushButton*>(QStringLiteral("deleteButton"))->click();
    ASSERT_TRUE(wait_until([&] { return !m_prompter.boxes.empty(); }));
    settle(*editor);
    const std::string& question = m_prompter.boxes.back();
    // A match at position 0 makes this a prefix test. The 3 nodes are the virtual folder plus the
    // 2 monitored folders in it.
    EXPECT_EQ(question.rfind("Elimina | Verranno rimossi 3 nodi, di cui 2 cartelle monitorate: ", 0), 0U)
        << question;
    for (const char* name : {"Catalogo", "Film", "Le serie"})
        EXPECT_NE(question.find(name), std::string::npos) << question;
    EXPECT_EQ(must(store::get_all_bot_folder_records()).size(), 3U) << "a refused delete removed nodes";
    EXPECT_NE(editor->item_of("100"), nullptr);

    editor->select(box.id);
    m_prompter.yes_no.push_back(true);
    editor->delete_selected();
    // Idle alone could already be true before the delete has begun, so the wait also requires the
    // single top-level row to be gone.
    ASSERT_TRUE(wait_until([&] { return editor->idle() && editor->tree()->topLevelItemCount() == 0; }));
    EXPECT_TRUE(must(store::get_all_bot_folder_records()).empty());
}

TEST_F(BotTreeEditorGui, AnEditTheStoreRefusesShowsItsText)
{
    must(store::add_folder("100", "Film"));
    auto editor = make_editor();
    ASSERT_TRUE(wait_until([&] { return editor->item_of("100") != nullptr; }));
    editor->select("100");
    // A name of blanks only is refused as missing.
    m_prompter.texts.push_back(QStringLiteral("   "));
    editor->rename_selected();
    settle(*editor);
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_EQ(m_prompter.boxes.back(), "Cartelle del bot | Nodo o nome mancante");
    m_prompter.texts.push_back(QStringLiteral("Pellicole"));
    editor->alias_selected();
    settle(*editor);
    ASSERT_TRUE(wait_until([&] { return row_text(*editor, "100") == QStringLiteral("Pellicole"); }));
}

TEST_F(BotTreeEditorGui, TheFolderOfTheMenuIsOfferedToAdd)
{
    BotTreeDialog dialog(m_prompter);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Cartelle del bot"));
    auto* editor = dialog.editor();
    editor->offer_folder("300");
    settle(*editor);
    auto* offered = editor->findChild<QPushButton*>(QStringLiteral("addOfferedButton"));
    // Only the id was offered, so the name on the button has to come from the index.
    ASSERT_TRUE(wait_until([&] { return offered->text() == QStringLiteral("Aggiungi «Documentari»"); }));
    // The dialog is not shown here, so isVisible() would be false either way; isHidden() reports
    // the button's own state.
    EXPECT_FALSE(offered->isHidden());
    offered->click();
    settle(*editor);
    ASSERT_TRUE(wait_until([&] { return editor->item_of("300") != nullptr; }));
    EXPECT_TRUE(offered->isHidden()) << "a folder already in the tree is offered again";
}

TEST_F(BotTreeEditorGui, TheDialogWithTwoVirtualAndThreeMonitoredNodes)
{
    const auto catalogo = must(store::create_virtual_folder("Catalogo"));
    const auto archivio = must(store::create_virtual_folder("Archivio", catalogo.id));
    must(store::add_folder("100", "Film", "Film in sala", "movie", catalogo.id));
    must(store::add_folder("200", "Serie", "", "series", catalogo.id));
    must(store::add_folder("300", "Documentari", "", "", archivio.id));
    BotTreeDialog dialog(m_prompter);
    // The fixture adds no folder "400" to the index, so the name is passed along with the id.
    dialog.editor()->offer_folder("400", "Concerti");
    settle(*dialog.editor());
    ASSERT_TRUE(wait_until([&] { return dialog.editor()->item_of("300") != nullptr; }));
    int rows = 0;
    // The iterator also visits nested rows: 2 virtual and 3 monitored give 5, whereas only
    // "Catalogo" is at the top level.
    for (QTreeWidgetItemIterator it(dialog.editor()->tree()); *it; ++it)
        ++rows;
    EXPECT_EQ(rows, 5);
    dialog.editor()->select("100");
    qv::test::save_page_shot(dialog, QStringLiteral("bot_tree_editor.png"), QSize(820, 480));
}

TEST(BotTreeMenuEntry, OneFolderOfTheFileManagerOffersTheBotFolders)
{
    const file_manager::PageTexts texts(nlohmann::json::object());
    const auto has_entry = [&](std::vector<QStringList> selection, bool with_flow) {
        file_manager::MenuState state;
        state.selection = std::move(selection);
        if (with_flow)
            state.flows.insert("bot_folders");
        // An entry with the right key but another label counts as absent, so the positive case
        // checks the label too.
        for (const auto& entry : file_manager::context_menu_entries(state, texts))
            if (entry.key == QStringLiteral("bot_folders"))
                return entry.label == QStringLiteral("Cartelle del bot…");
        return false;
    };
    const QStringList folder{QStringLiteral("folder"), QStringLiteral("100"), QStringLiteral("Film")};
    const QStringList file{
        QStringLiteral("file"), QStringLiteral("-1001"), QStringLiteral("7"), QStringLiteral("a.mkv")};
    EXPECT_TRUE(has_entry({folder}, true));
    EXPECT_FALSE(has_entry({folder}, false)) << "offered without the editor in the build";
    // Two selected rows remove the entry even though both are folders.
    EXPECT_FALSE(has_entry({folder, folder}, true));
    EXPECT_FALSE(has_entry({file}, true));
}

} // namespace
} // namespace qv::pages::bot_users
