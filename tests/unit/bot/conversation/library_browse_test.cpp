// The catalogue as a user walks it over the simulated Telegram: /file and its folders page by page, season
// pages, the search inside a library, and buttons that are stale or forged.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <fstream>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QImage>

#include "bot/conversation/dispatch_context.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/local_media.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "support/bot/bot_world.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qv::test::BotWorld;
namespace storage = qv::storage;

// Drives a running bot through a simulated Telegram chat and checks what the user sees while
// browsing and searching a small catalogue. The fixture writes folders and files straight into the
// index database and registers some of the top folders as libraries. A test then starts the bot,
// sends text or presses a button found by its label, and waits for a message to show an expected
// piece of text. Folder views are edited in place, so tests hold on to a message id and wait for
// its text to change. A later fixture adds a fake source of season cards and posters.
std::string data_of(const mtproto::InlineButton& b)
{
    return std::string(b.data.begin(), b.data.end());
}

// The reference points into `m` when it has an inline keyboard, so it must not outlive the
// message.
const mtproto::InlineKeyboard& inline_of(const mtproto::Message& m)
{
    // Static, so a message without an inline keyboard can still give a reference that stays valid,
    // to a keyboard with no rows.
    static const mtproto::InlineKeyboard none;
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    return keyboard != nullptr ? *keyboard : none;
}

/// Every button of a message as (label, data), row after row.
std::vector<std::pair<std::string, std::string>> buttons_of(const mtproto::Message& m)
{
    // Holds copies, so the result stays usable after the message is gone.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : inline_of(m).rows)
        for (const auto& b : row)
            out.emplace_back(b.text, data_of(b));
    return out;
}

/// The data of the button with that label; "" when there is none.
std::string data_for(const mtproto::Message& m, const std::string& label)
{
    // The label must match as a whole, icon included. If two buttons share a label, the first in
    // reading order is taken.
    for (const auto& [text, data] : buttons_of(m))
        if (text == label)
            return data;
    return {};
}

bool has_label(const mtproto::Message& m, const std::string& label)
{
    const auto all = buttons_of(m);
    return std::any_of(all.begin(), all.end(), [&](const auto& b) { return b.first == label; });
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// Real time a view may take on a loaded machine.
constexpr auto kBound = std::chrono::seconds(90);

class LibraryBrowse : public ::testing::Test
{
protected:
    LibraryBrowse()
    {
        // The path and schema marks are cleared and the settings are pointed at this world's root
        // first. The index path is asked for after that, and the tables are created last.
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(world.root.path()));
        m_index_path = storage::index::get_db_name();
        EXPECT_TRUE(storage::index::create_tables(m_index_path).ok());
        EXPECT_TRUE(storage::bot::create_tables().ok());
        // Film/Matrix (1999), Serie/Dark (2017)/Stagione 1 with three episodes, Big with 40 folders and 5
        // files, and Privata outside the bot tree.
        folder("film", "", "Film");
        // The second argument is the parent's id; an empty one makes a top folder.
        folder("matrix", "film", "Matrix (1999)");
        file("21", "matrix", "Matrix.1999.mkv");
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark (2017)");
        folder("s1", "dark", "Stagione 1");
        // The message ids are 11, 12 and 13 for episodes 1 to 3. A later test trashes episode 3 by
        // its id 13.
        for (int n = 1; n <= 3; ++n)
            file(std::to_string(10 + n), "s1", "Dark.S01E0" + std::to_string(n) + ".mkv");
        folder("big", "", "Big");
        for (int n = 1; n <= 40; ++n) {
            // Two digits make the names sort as the numbers do; otherwise `Cartella 10` would come
            // before `Cartella 2`.
            const auto number = (n < 10 ? "0" : "") + std::to_string(n);
            folder("big" + number, "big", "Cartella " + number);
        }
        // `file1` gets message id 101, which shows up again in the button data of the test without
        // references.
        for (int n = 1; n <= 5; ++n)
            file(std::to_string(100 + n), "big", "file" + std::to_string(n) + ".mkv");
        // Privata is in the index but is not registered below. Tests move folders under it to take
        // them out of what the bot may show.
        folder("private", "", "Privata");
        file("31", "private", "secret.mkv");
        // The last argument gives the kind of library; Big is registered without one.
        EXPECT_TRUE(storage::bot::add_folder("film", "Film", "", "movie").ok());
        EXPECT_TRUE(storage::bot::add_folder("serie", "Serie", "", "series").ok());
        EXPECT_TRUE(storage::bot::add_folder("big", "Big").ok());
    }

    // Stops the bot before the shared path and schema state is cleared, so it is not running while
    // that happens.
    ~LibraryBrowse() override
    {
        world.stop();
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    // Changes the index behind the bot's back through a connection of its own, as another program
    // would. A failed ASSERT leaves just this helper.
    void index_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Same as `index_sql`, but for the bot's own database, which holds users and content
    // references.
    void bot_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(storage::bot::get_db_path());
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Writes the row directly, with no check that the parent exists, so parents are added before
    // their children by convention.
    void folder(const std::string& id, const std::string& parent, const std::string& name)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, "
            "'', ?, 'folder', 'active')");
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    // The id is the Telegram message id, and the channel is `-1001` for each file. Both parts are
    // needed to name a file in button data.
    void file(const std::string& message_id, const std::string& parent, const std::string& name)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
            "parent_id, type, ext, status) VALUES (?, '-1001', 1, ?, '2024-01-01', '', ?, "
            "'file', '', 'active')");
        insert.bind(1, message_id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

    // Replaces the row of the same user, so a second call changes the status or bans a user the
    // bot already knows.
    void user_row(std::int64_t id, int status, int banned)
    {
        bot_sql("INSERT OR REPLACE INTO users (telegram_id, status, banned, request_date) VALUES (" +
                std::to_string(id) + ", " + std::to_string(status) + ", " + std::to_string(banned) +
                ", 't')");
    }

    /// The bot's last message once it shows `part` (bounded by real time).
    mtproto::Message last_showing(const std::string& as, const std::string& part)
    {
        // The wait also ends at once on an older message that already shows `part`, so callers
        // need a text that is not still in the chat.
        const auto bot = world.wait_bot_until(
            as,
            [&](const auto& messages) {
                return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                    return contains(m.text.text, part);
                });
            },
            kBound);
        // Searches from the newest message back, so the latest of several matches is returned.
        for (auto it = bot.rbegin(); it != bot.rend(); ++it)
            if (contains(it->text.text, part))
                return *it;
        // Records the failure with the chat's transcript and returns an empty message; the test
        // goes on.
        ADD_FAILURE() << "no message with " << part << "\n" << world.transcript(as);
        return {};
    }

    /// The message `id` once its text shows `part`.
    mtproto::Message message_showing(const std::string& as, mtproto::MessageId id, const std::string& part)
    {
        // Filled in from inside the wait, so the copy is the very state that met the condition,
        // not one read later.
        mtproto::Message found;
        world.wait_bot_until(
            as,
            [&](const auto& messages) {
                // Looks at one id, so the wait succeeds on an edit of that message and not on a
                // new one with the same text.
                for (const auto& m : messages)
                    if (m.id == id && contains(m.text.text, part)) {
                        found = m;
                        return true;
                    }
                return false;
            },
            kBound);
        // On a timeout `found` still has its default id, and this check reports it.
        EXPECT_EQ(found.id, id) << "message " << id << " never showed " << part << "\n"
                                << world.transcript(as);
        return found;
    }

    /// The root list of /file.
    mtproto::Message open_root(const std::string& as)
    {
        world.send(as, "/file");
        return last_showing(as, "Cartelle monitorate");
    }

    /// Presses the button labelled `label` and waits for the answer.
    std::optional<mtproto::sim::CallbackAnswer>
    press_label(const std::string& as, const mtproto::Message& m, const std::string& label)
    {
        // Takes the data from the copy `m`, which may be older than the chat. That is how the
        // tests press buttons of a view that has since changed.
        const auto data = data_for(m, label);
        EXPECT_FALSE(data.empty()) << label << " missing\n" << world.transcript(as);
        const auto query = world.press_data(as, m.id, data);
        // Empty when no answer came in time; callers assert on it.
        return world.answer(query, kBound);
    }

    BotWorld world;
    std::filesystem::path m_index_path;
};

TEST_F(LibraryBrowse, FileListsTheMonitoredLibrariesAndNothingElse)
{
    world.start();
    const auto root = open_root("anna");
    EXPECT_TRUE(contains(root.text.text, "🗂️ Cartelle monitorate")) << root.text.text;
    EXPECT_TRUE(contains(root.text.text, "1-3 di 3")) << root.text.text;
    const auto buttons = buttons_of(root);
    // Three libraries and the close button. Privata, which is in the index but not registered, is
    // missing.
    ASSERT_EQ(buttons.size(), 4U) << world.transcript("anna");
    // Ordered by name, though they were added as Film, Serie, Big.
    EXPECT_EQ(buttons[0].first, "📁 Big");
    EXPECT_EQ(buttons[1].first, "📁 Film");
    EXPECT_EQ(buttons[2].first, "📁 Serie");
    // `lib:b:` is followed by a stored reference and not by the folder id. When references cannot
    // be saved the data starts with `browse:` instead.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(buttons[static_cast<std::size_t>(i)].second.starts_with("lib:b:")) << buttons[i].second;
    EXPECT_EQ(buttons[3], (std::pair<std::string, std::string>{"✖️ Chiudi", "close"}));
}

TEST_F(LibraryBrowse, FolderPagesEditTheSameMessage)
{
    world.start();
    const auto root = open_root("anna");
    // Big has 40 folders and 5 files, 45 entries, which makes three pages of 15.
    const auto answered = press_label("anna", root, "📁 Big");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->text, "Apro la cartella...");
    // Waiting on the id of the root list shows that the page replaced it and was not sent as a new
    // message.
    const auto page1 = message_showing("anna", root.id, "1-15 di 45");
    std::size_t folders = 0;
    for (const auto& [label, data] : buttons_of(page1))
        folders += label.starts_with("📁 Cartella") ? 1 : 0;
    EXPECT_EQ(folders, 15U);
    EXPECT_TRUE(has_label(page1, "Avanti ➡️"));
    EXPECT_TRUE(has_label(page1, "📄 Lista completa"));
    EXPECT_TRUE(has_label(page1, "⭐ Aggiungi ai preferiti"));
    // This page holds folders alone, so there is nothing to send. The button appears on page 3,
    // where the files are.
    EXPECT_FALSE(has_label(page1, "💬 Invia tutti"));
    EXPECT_FALSE(has_label(page1, "⬅️ Indietro")) << "a library's own list has no way back";
    EXPECT_TRUE(data_for(page1, "Avanti ➡️").starts_with("br:"));

    ASSERT_TRUE(press_label("anna", page1, "Avanti ➡️"));
    const auto page2 = message_showing("anna", root.id, "16-30 di 45");
    ASSERT_TRUE(press_label("anna", page2, "Avanti ➡️"));
    const auto page3 = message_showing("anna", root.id, "31-45 di 45");
    folders = 0;
    std::size_t files = 0;
    // Entries 31 to 45 are the last ten folders and then the five files, since folders come before
    // files.
    for (const auto& [label, data] : buttons_of(page3)) {
        folders += label.starts_with("📁 Cartella") ? 1 : 0;
        files += data.starts_with("lib:c:") ? 1 : 0;
    }
    EXPECT_EQ(folders, 10U);
    EXPECT_EQ(files, 5U);
    // Ends with the bounds of this page, 30 and 45, so sending covers what is on screen and not
    // the whole folder.
    const auto send_all = data_for(page3, "💬 Invia tutti");
    EXPECT_TRUE(send_all.starts_with("sa:") && send_all.ends_with(":30:45")) << send_all;
    // On a later page the way back exists, unlike on the first page of the library.
    EXPECT_TRUE(has_label(page3, "⬅️ Indietro"));
    EXPECT_FALSE(has_label(page3, "Avanti ➡️"));
    // Every page replaced the first message: the chat holds /file and the one list.
    EXPECT_EQ(world.wait_bot_messages("anna", 1, kBound).size(), 1U) << world.transcript("anna");
}

TEST_F(LibraryBrowse, SeasonsShowAsSeasonButtonsAndEpisodesAsTheirList)
{
    world.start();
    const auto root = open_root("anna");
    ASSERT_TRUE(press_label("anna", root, "📁 Serie"));
    const auto serie = message_showing("anna", root.id, "Serie");
    ASSERT_TRUE(press_label("anna", serie, "📁 Dark (2017)"));
    const auto dark = message_showing("anna", root.id, "Stagioni");
    // The folder is called `Stagione 1`; the button shows the number read from it, with two
    // digits.
    EXPECT_TRUE(has_label(dark, "📁 S01")) << world.transcript("anna");
    ASSERT_TRUE(press_label("anna", dark, "📁 S01"));
    const auto season = message_showing("anna", root.id, "Episodi");
    EXPECT_TRUE(has_label(season, "💬 Dark.S01E02.mkv")) << world.transcript("anna");
    EXPECT_TRUE(has_label(season, "⬅️ Indietro"));
    // Goes to the first page of the parent folder, in the form with the plain folder id.
    EXPECT_EQ(data_for(season, "⬅️ Indietro"), "browse:dark:0");
}

TEST_F(LibraryBrowse, SearchInsideTheFolderTheUserIsIn)
{
    world.start();
    // /search at the root asks for the library first.
    world.send("anna", "/search");
    const auto scope = last_showing("anna", "Dove vuoi cercare?");
    ASSERT_TRUE(has_label(scope, "📂 Serie")) << world.transcript("anna");
    // Picks the library for the search. The button for all libraries instead opens the root list,
    // as the next check shows.
    EXPECT_TRUE(data_for(scope, "📂 Serie").starts_with("sr:"));
    EXPECT_EQ(data_for(scope, "📂 Tutte le librerie"), "browse:monitored:0");

    ASSERT_TRUE(press_label("anna", scope, "📂 Serie"));
    // Kept for its id: the prompt must be deleted once the words have arrived.
    const auto prompt = last_showing("anna", "Cerca nella cartella corrente");
    world.send("anna", "Dark");
    const auto results = last_showing("anna", "Risultati ricerca");
    // One result, the series folder. The three episode files also have `Dark` in their names but
    // are not listed.
    EXPECT_TRUE(contains(results.text.text, "1-1 di 1")) << results.text.text;
    ASSERT_TRUE(has_label(results, "📺 Dark (2017)")) << world.transcript("anna");
    // Lets pending work finish first, because the check below is about a message that must be
    // absent.
    world.settle();
    for (const auto& m : world.messages("anna"))
        EXPECT_NE(m.id, prompt.id) << "the prompt is gone";
    EXPECT_TRUE(data_for(results, "📺 Dark (2017)").starts_with("lib:b:"));
    ASSERT_TRUE(press_label("anna", results, "📺 Dark (2017)"));
    // The folder opens in the message that held the results.
    message_showing("anna", results.id, "Stagioni");

    // The reply keyboard's /search starts from the folder last browsed; no result offers the way back.
    world.send("anna", "🔎 Cerca");
    // No question about the library this time: Dark was just opened from the results, so the
    // search starts there.
    last_showing("anna", "Cerca nella cartella corrente");
    world.send("anna", "zzzz");
    const auto none = last_showing("anna", "Nessun contenuto trovato con questi criteri.");
    EXPECT_TRUE(has_label(none, "↩️ Torna alla cartella")) << world.transcript("anna");
    // Closing a search has its own data, unlike the plain `close` of the folder lists.
    EXPECT_EQ(data_for(none, "✖️ Chiudi"), "searchclose");
}

TEST_F(LibraryBrowse, APendingSearchTakesCommandsAndLabelsAsItsWords)
{
    world.start();
    const auto root = open_root("anna");
    // Entering a library first gives the search a folder to start from, so the question about
    // where to search is skipped.
    ASSERT_TRUE(press_label("anna", root, "📁 Serie"));
    message_showing("anna", root.id, "Serie");
    world.send("anna", "/search");
    last_showing("anna", "Cerca nella cartella corrente");
    // This is a label of the reply keyboard. While a search waits for its words, the label is
    // taken as the words.
    world.send("anna", "🏠 Home");
    last_showing("anna", "Nessun contenuto trovato con questi criteri.");
    world.settle();
    const auto chat = world.messages("anna");
    EXPECT_TRUE(std::any_of(chat.begin(), chat.end(), [](const auto& m) { return m.text.text == "🏠 Home"; }))
        << "the label is searched for, and stays in the chat";
    world.send("anna", "/search");
    last_showing("anna", "Cerca nella cartella corrente");
    world.send("anna", "/file");
    // Waits for results and for the prompt to be no longer the last message; looking for results
    // alone could stop too early.
    const auto bot = world.wait_bot_until(
        "anna",
        [](const auto& messages) {
            return std::count_if(messages.begin(),
                                 messages.end(),
                                 [](const auto& m) { return contains(m.text.text, "Risultati ricerca"); }) >=
                       1 &&
                   !contains(messages.back().text.text, "Cerca nella cartella corrente");
        },
        kBound);
    EXPECT_TRUE(contains(bot.back().text.text, "Risultati ricerca")) << world.transcript("anna");
    // The search has been used up, so the same `/file` works as a command again. The first root
    // list was edited into Serie, so the text waited for must come from a new message.
    world.send("anna", "/file");
    last_showing("anna", "Cartelle monitorate");
}

TEST_F(LibraryBrowse, ThirtyResultsPageInPlace)
{
    // 35 folders match `Show`, but the results stop at 30, five short of what exists.
    for (int n = 1; n <= 35; ++n)
        folder("show" + std::to_string(n), "serie", "Show " + std::to_string(n));
    world.start();
    const auto root = open_root("anna");
    ASSERT_TRUE(press_label("anna", root, "📁 Serie"));
    message_showing("anna", root.id, "Serie");
    world.send("anna", "/search");
    last_showing("anna", "Cerca nella cartella corrente");
    world.send("anna", "Show");
    const auto first = last_showing("anna", "1-10 di 30");
    // The number is the offset of the page to open: 10 for the second page of ten.
    EXPECT_EQ(data_for(first, "➡️"), "searchnav:10");
    EXPECT_FALSE(has_label(first, "⬅️"));
    ASSERT_TRUE(press_label("anna", first, "➡️"));
    // Waits for page 2 before pressing, because its next button is the one that leads to offset
    // 20.
    ASSERT_TRUE(press_label("anna", message_showing("anna", first.id, "11-20 di 30"), "➡️"));
    const auto third = message_showing("anna", first.id, "21-30 di 30");
    EXPECT_FALSE(has_label(third, "➡️"));
    // From offset 20 the way back is one page, to offset 10 and not to the start.
    EXPECT_EQ(data_for(third, "⬅️"), "searchnav:10");
}

TEST_F(LibraryBrowse, StaleButtonsAnswerAndLeaveTheListAlone)
{
    world.start();
    const auto root = open_root("anna");
    ASSERT_TRUE(press_label("anna", root, "📁 Film"));
    const auto film = message_showing("anna", root.id, "Film");
    ASSERT_TRUE(has_label(film, "📁 Matrix (1999)"));
    // Matrix leaves the tree: its old button says so and the list stays.
    index_sql("UPDATE folders SET parent_folders = 'private' WHERE id = 'matrix'");
    // Pressed from the copy taken before the move, so the data is the one the user would still see
    // on screen.
    ASSERT_TRUE(press_label("anna", film, "📁 Matrix (1999)"));
    // The notice is a message of its own; the list it came from is not replaced.
    last_showing("anna", "Cartella non più disponibile.");
    world.settle();
    const auto after = world.messages("anna");
    const auto list =
        std::find_if(after.begin(), after.end(), [&](const auto& m) { return m.id == root.id; });
    ASSERT_NE(list, after.end());
    // Both text and buttons must equal the earlier view, so even an edit that just removed the
    // dead button would fail.
    EXPECT_EQ(list->text.text, film.text.text);
    EXPECT_EQ(buttons_of(*list), buttons_of(film));
}

TEST_F(LibraryBrowse, ForgedAndStaleDataAnswerTheirTextAndShowNothing)
{
    // Sixteen presses: the flood gate is not what this test is about.
    world.write_config({{"mode", "public"}, {"anti_spam", {{"user_max_hits", 50}}}});
    world.start();
    const auto root = open_root("anna");
    ASSERT_TRUE(press_label("anna", root, "📁 Serie"));
    const auto serie = message_showing("anna", root.id, "Serie");
    // Cuts off `lib:b:`, six characters, and keeps the bare reference to put behind other actions
    // later.
    const auto dark_ref = data_for(serie, "📁 Dark (2017)").substr(6);
    ASSERT_FALSE(dark_ref.empty());
    ASSERT_TRUE(press_label("anna", serie, "📁 Dark (2017)"));
    const auto dark = message_showing("anna", root.id, "Stagioni");
    ASSERT_TRUE(press_label("anna", dark, "📁 S01"));
    const auto season = message_showing("anna", root.id, "Episodi");
    // `lib:c:` also has six characters. This is episode 3, message 13, which is trashed below.
    const auto episode_ref = data_for(season, "💬 Dark.S01E03.mkv").substr(6);
    ASSERT_FALSE(episode_ref.empty());
    // The messages so far, the base for counting the notices that follow.
    const auto shown = world.wait_bot_messages("anna", 1, kBound);

    // Gone content: a trashed episode, Dark moved out of its library.
    index_sql("UPDATE files SET status = 'deleted' WHERE message_id = '13'");
    index_sql("UPDATE folders SET parent_folders = 'private' WHERE id = 'dark'");
    const std::string data_invalid = qv::bot::bot_text("errors.data_invalid");

    struct Case
    {
        // `text` is the popup when `alert` is set, otherwise part of a new message.
        std::string data, text;
        bool alert;
    };

    // Two kinds of refusal. Data that cannot be read in this place gets a popup: a bad offset, a
    // results page when no search has run, a folder reference where a page is expected. Data that
    // reads well but points at something gone or not shown gets a notice in the chat, including a
    // file reference behind the folder action.
    const std::vector<Case> cases = {
        {"browse:private:0", "Cartella non più disponibile nel catalogo.", false},
        {"browse:monitored:x", data_invalid, true},
        {"search:private", "Cartella non più disponibile nel catalogo.", false},
        {"searchopen:private", "Cartella non più disponibile nel catalogo.", false},
        {"searchnav:10", data_invalid, true},
        {"lib:o:never-remembered", "Contenuto non disponibile", false},
        {"lib:o:" + episode_ref, "Contenuto non disponibile", false},
        {"lib:b:" + episode_ref, "Cartella non più disponibile.", false},
        {"lib:b:" + dark_ref, "Cartella non più disponibile.", false},
        {"br:" + dark_ref, data_invalid, true},
        {"scope:abc", data_invalid, true},
    };
    // The number of bot messages expected; it grows by one with each case that sends a notice.
    std::size_t notices = shown.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // The data is sent as if it were a button of the season message, though the message holds
        // no such button.
        const auto answer = world.answer(world.press_data("anna", season.id, c.data), kBound);
        ASSERT_TRUE(answer);
        if (c.alert) {
            EXPECT_TRUE(answer->alert);
            EXPECT_EQ(answer->text, c.text);
            // An alert sends no message, so the count stays. A stray message here would show up in
            // the next case that counts.
            continue;
        }
        ++notices;
        const auto bot = world.wait_bot_messages("anna", notices, kBound);
        ASSERT_EQ(bot.size(), notices) << world.transcript("anna");
        EXPECT_TRUE(contains(bot.back().text.text, c.text)) << bot.back().text.text;
        // A notice with buttons would mean that part of a folder was shown after all.
        EXPECT_TRUE(inline_of(bot.back()).rows.empty()) << "a notice, no list";
    }
    // sr: of a virtual folder answers its toast and sends nothing.
    auto kids = storage::bot::create_virtual_folder("Bambini");
    ASSERT_TRUE(kids.ok());
    // Stores a valid reference by hand, since the virtual folder was made while the bot runs and
    // no list has offered it.
    auto remembered = storage::bot::remember_content_ref(
        storage::bot::Descriptor{{"target_key", "folder:" + kids.value().id},
                                 {"content_type", "folder"},
                                 {"folder_id", kids.value().id}});
    ASSERT_TRUE(remembered.ok());
    const auto answer = world.answer(
        world.press_data(
            "anna", season.id, "sr:" + storage::bot::descriptor_text(remembered.value(), "ref_token")),
        kBound);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "Apro la ricerca...");
    world.settle();
    // After `settle` nothing is pending, so no wait is needed: the count must be the same as after
    // the last case.
    EXPECT_EQ(world.wait_bot_messages("anna", 0, 0ms).size(), notices) << world.transcript("anna");
    // The list itself never changed.
    for (const auto& m : world.messages("anna")) {
        if (m.id == season.id) {
            EXPECT_EQ(m.text.text, season.text.text);
        }
    }
}

TEST_F(LibraryBrowse, GatesOfBannedUnapprovedAndVisitors)
{
    // A public bot: carla, who never registered, may browse; anna, once banned, may not.
    user_row(world.anna, 1, 0);
    world.start();
    const auto anna_root = open_root("anna");
    // Replaces the row while the bot runs; the ban must hold from the next message on, without a
    // restart.
    user_row(world.anna, 1, 1);
    const auto banned = qv::bot::bot_text("errors.banned");
    world.send("anna", "/file");
    last_showing("anna", banned);
    ASSERT_TRUE(world.answer(world.press_data("anna", anna_root.id, data_for(anna_root, "📁 Film")), kBound));
    // Three bot messages: the root list, the refusal of `/file` and the refusal of the button.
    const auto after = world.wait_bot_messages("anna", 3, kBound);
    ASSERT_EQ(after.size(), 3U) << world.transcript("anna");
    EXPECT_TRUE(contains(after.back().text.text, banned));
    // Index 0 is anna's own `/file`, index 1 the list. It still shows the root, so the banned
    // press did not open Film.
    EXPECT_TRUE(contains(world.messages("anna")[1].text.text, "Cartelle monitorate")) << "the list stays";
    const auto carla_root = open_root("carla");
    ASSERT_TRUE(press_label("carla", carla_root, "📁 Big"));
    message_showing("carla", carla_root.id, "1-15 di 45");
    // The new mode is written while the bot is stopped and takes effect with the next start.
    world.stop();

    // A private bot: carla gets the registration text for /file and for a folder button.
    world.write_config({{"mode", "private"}});
    world.start();
    world.send("carla", "/file");
    last_showing("carla", "Bot Privato");
    // Presses a button of the list sent while the bot was public. An old list must not be a way
    // round the new mode.
    ASSERT_TRUE(
        world.answer(world.press_data("carla", carla_root.id, data_for(carla_root, "📁 Film")), kBound));
    const auto gate = last_showing("carla", "Accesso richiesto");
    EXPECT_TRUE(contains(gate.text.text, "Registrati con /login per aprire il catalogo.")) << gate.text.text;
    world.send("carla", "/search");
    last_showing("carla", "Devi essere registrato per cercare nel catalogo. Usa /login");
}

TEST_F(LibraryBrowse, OldButtonsStillOpenAfterARestart)
{
    world.start();
    const auto root = open_root("anna");
    // The references behind the buttons have to be stored, not just held in memory, for the press
    // below to work.
    world.stop();
    world.start();
    ASSERT_TRUE(press_label("anna", root, "📁 Serie"));
    const auto serie = message_showing("anna", root.id, "📂 Serie");
    EXPECT_TRUE(has_label(serie, "📁 Dark (2017)")) << world.transcript("anna");
}

/// TMDB as a fixed answer: a season card for any season, a poster (or none) for any reference.
class FakeCards final : public qv::bot::TmdbCardServices
{
public:
    void configure_poster_cache(std::int64_t) override {}

    qv::Result<std::optional<std::int64_t>> parse_season_number(std::string_view) override
    {
        // An error, not an empty result: an empty result would mean that the name holds no season.
        return qv::Error(qv::ErrorCode::unavailable, "no parser"); // the bundled patterns decide
    }

    std::shared_ptr<const nlohmann::json> enrich_season(std::string_view series,
                                                        std::string_view season,
                                                        const qv::bot::TmdbLookup& lookup) override
    {
        // Guards `asked`, since the call may come from another thread than the test's. The test
        // reads the list without the lock, after the card has arrived.
        std::lock_guard lock(m_mutex);
        asked.push_back(std::string(series) + "|" + std::string(season) + "|" + lookup.api_key);
        // The plot of 3000 characters is there to reach the length limits that the card tests
        // check.
        return std::make_shared<const nlohmann::json>(nlohmann::json{{"title", "Dark"},
                                                                     {"media_type", "season"},
                                                                     {"overview", std::string(3000, 'x')},
                                                                     {"poster_path", "/dark-s1.jpg"}});
    }

    // Empty by default, which stands for no poster found.
    std::string download_best_poster(std::string_view) override { return poster; }

    std::string normalize_poster_image(std::string_view path) override { return std::string(path); }

    std::optional<qv::bot::LocalMediaPath> poster_media(std::string_view path) override
    {
        // Resolves against `roots`, so a poster must lie inside the world's data root, which the
        // fixture sets.
        return qv::bot::resolve_local_media(std::filesystem::path(path), roots);
    }

    std::string poster;
    qv::bot::LocalMediaRoots roots;
    // One entry per request: series, season and API key, joined by `|`.
    std::vector<std::string> asked;

private:
    std::mutex m_mutex;
};

class BrowseViews : public LibraryBrowse
{
protected:
    BrowseViews()
    {
        // Set before a test calls `world.start()`, so the bot starts with the fake cards in place.
        world.tmdb_cards = &cards;
        cards.roots.data_root = world.root.path();
    }

    /// Serie → Dark (2017) → Stagione 1 from /file, the list message.
    mtproto::Message open_season()
    {
        const auto root = open_root("anna");
        EXPECT_TRUE(press_label("anna", root, "📁 Serie"));
        const auto serie = message_showing("anna", root.id, "Serie");
        EXPECT_TRUE(press_label("anna", serie, "📁 Dark (2017)"));
        // Stops at Dark's own page, which lists the seasons; the tests press `📁 S01` themselves.
        return message_showing("anna", root.id, "Stagioni");
    }

    FakeCards cards;
};

TEST_F(BrowseViews, RootListHasNoFolderActionsAndPagesInTheDirectForm)
{
    // 17 libraries and the three of the base fixture make 20, so there is a second page with five.
    for (int n = 1; n <= 17; ++n) {
        const auto id = "lib" + std::to_string(n);
        folder(id, "", "Libreria " + std::to_string(n));
        ASSERT_TRUE(storage::bot::add_folder(id, "Libreria " + std::to_string(n)).ok());
    }
    world.start();
    const auto root = open_root("anna");
    EXPECT_TRUE(contains(root.text.text, "1-15 di 20")) << root.text.text;
    // The root list is no stored folder, so its pages carry the word `monitored` and an offset,
    // not a `br:` reference.
    EXPECT_EQ(data_for(root, "Avanti ➡️"), "browse:monitored:15");
    for (const auto* label :
         {"💬 Invia tutti", "📄 Lista completa", "⭐ Aggiungi ai preferiti", "⬅️ Indietro"})
        EXPECT_FALSE(has_label(root, label)) << label;
    ASSERT_TRUE(press_label("anna", root, "Avanti ➡️"));
    const auto last = message_showing("anna", root.id, "16-20 di 20");
    EXPECT_EQ(data_for(last, "⬅️ Indietro"), "browse:monitored:0");
    EXPECT_FALSE(has_label(last, "Avanti ➡️"));
}

TEST_F(BrowseViews, SeasonCardWithoutAPosterGoesAsText)
{
    // The card needs both the API key and the enrichment switch. `cards.poster` stays empty here.
    world.write_config({{"mode", "public"}, {"tmdb_api_key", "k"}, {"browse_tmdb_enrichment", true}});
    world.start();
    const auto dark = open_season();
    ASSERT_TRUE(press_label("anna", dark, "📁 S01"));
    const auto card = message_showing("anna", dark.id, "CONTENUTO");
    // Without a scanned library the folder is a plain folder: its availability counts files.
    EXPECT_TRUE(contains(card.text.text, "File: 1-3 di 3")) << card.text.text;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(card.media));
    EXPECT_TRUE(has_label(card, "💬 Dark.S01E01.mkv")) << world.transcript("anna");
    // The card text stays within 3200 characters (the plot is 3000 long), plus the availability block.
    EXPECT_LT(card.text.text.size(), 3400U);
    // Stops the test when nothing was asked; `back()` on an empty vector is undefined.
    ASSERT_FALSE(cards.asked.empty());
    // The names go out as they stand in the index, year included, with the key from the
    // configuration.
    EXPECT_EQ(cards.asked.back(), "Dark (2017)|Stagione 1|k");
}

TEST_F(BrowseViews, SeasonCardWithAPosterGoesAsAPhotoInPlaceOfTheList)
{
    // Written inside the world's root, where `poster_media` can resolve it. It is a real JPEG, so
    // it can be handled as a picture.
    const auto poster = world.root / "poster.jpg";
    QImage picture(320, 480, QImage::Format_RGB32);
    picture.fill(QColor(30, 60, 120));
    ASSERT_TRUE(picture.save(QString::fromStdString(poster.string()), "JPEG"));
    cards.poster = poster.string();
    world.write_config({{"mode", "public"}, {"tmdb_api_key", "k"}, {"browse_tmdb_enrichment", true}});
    world.start();
    const auto dark = open_season();
    ASSERT_TRUE(press_label("anna", dark, "📁 S01"));
    // The photo arrives as a new message, so the wait looks for a message with media and not for
    // an edit of the list.
    const auto bot = world.wait_bot_until(
        "anna",
        [&](const auto& messages) {
            return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                return !std::holds_alternative<std::monostate>(m.media);
            });
        },
        kBound);
    const auto photo = std::find_if(bot.begin(), bot.end(), [](const auto& m) {
        return !std::holds_alternative<std::monostate>(m.media);
    });
    ASSERT_NE(photo, bot.end()) << world.transcript("anna");
    EXPECT_NE(photo->photo(), nullptr) << "a photo, not a file to download";
    EXPECT_TRUE(contains(photo->text.text, "CONTENUTO")) << photo->text.text;
    // Far below the limit of the text card: the same plot of 3000 characters has to be cut much
    // shorter for a caption.
    EXPECT_LT(photo->text.text.size(), 1000U) << "a caption of at most 800 characters of card text";
    // The list it replaced is deleted.
    const auto gone = world.wait_bot_until(
        "anna",
        [&](const auto& messages) {
            // A separate wait, because the list may still be there for a moment when the photo
            // appears.
            return std::none_of(
                messages.begin(), messages.end(), [&](const auto& m) { return m.id == dark.id; });
        },
        kBound);
    EXPECT_TRUE(std::none_of(gone.begin(), gone.end(), [&](const auto& m) { return m.id == dark.id; }));
}

TEST_F(BrowseViews, WithoutReferencesFilesKeepASendfileButtonThatFits)
{
    file("106", "big", "a-lungo.mkv");
    // Makes the data too long. `-100` and 50 sevens are 54 characters; with `sendfile:` (9) and
    // `106:` (4) that is 67, over the 64 bytes Telegram allows.
    index_sql("UPDATE files SET channel_id = '-100" + std::string(50, '7') + "' WHERE message_id = '106'");
    // The triggers make the database refuse each new or changed reference, so the bot has to fall
    // back to data that names folders and files directly.
    bot_sql(
        "CREATE TRIGGER refuse_refs BEFORE INSERT ON bot_content_refs BEGIN SELECT RAISE(ABORT, 'no'); END");
    bot_sql("CREATE TRIGGER refuse_ref_updates BEFORE UPDATE ON bot_content_refs BEGIN SELECT RAISE(ABORT, "
            "'no'); "
            "END");
    qv::test::LogCapture logs("bot");
    world.start();
    const auto root = open_root("anna");
    EXPECT_EQ(data_for(root, "📁 Big"), "browse:big:0");
    ASSERT_TRUE(press_label("anna", root, "📁 Big"));
    // 46 entries now, the 45 of the base catalogue and the long one.
    const auto page1 = message_showing("anna", root.id, "1-15 di 46");
    EXPECT_EQ(data_for(page1, "Avanti ➡️"), "browse:big:15");
    EXPECT_EQ(data_for(page1, "📁 Cartella 01"), "browse:big01:0");
    // Jumps to offset 30 by hand, which is what pressing next twice would lead to.
    const auto query = world.press_data("anna", root.id, "browse:big:30");
    ASSERT_TRUE(world.answer(query, kBound));
    const auto page3 = message_showing("anna", root.id, "31-45 di 46");
    // The direct form names message id and channel, 18 characters for this file.
    EXPECT_EQ(data_for(page3, "💬 file1.mkv"), "sendfile:101:-1001");
    // A file whose data does not fit loses its button; the rest of the page is shown as usual, and
    // the log names the file.
    EXPECT_FALSE(has_label(page3, "💬 a-lungo.mkv")) << "its data would not fit in 64 bytes";
    EXPECT_EQ(data_for(page3, "💬 Invia tutti"), "sendall:big:30:45");
    EXPECT_EQ(data_for(page3, "📄 Lista completa"), "catalog:big");
    EXPECT_TRUE(logs.contains("Salvataggio riferimenti libreria fallito"));
    EXPECT_TRUE(logs.contains("File senza callback sicura ref=106:"));
}

// Adds nothing to the base; the name just groups the test about the page that asks where to
// search.
class SearchScopePage : public LibraryBrowse
{
};

TEST_F(SearchScopePage, TwelveLibrariesPageByTenAndAFarOffsetShowsTheLastPage)
{
    // Nine libraries and the three of the base fixture make 12, so pages of ten leave two for the
    // second.
    for (int n = 1; n <= 9; ++n) {
        const auto id = "lib" + std::to_string(n);
        folder(id, "", "Libreria " + std::to_string(n));
        ASSERT_TRUE(storage::bot::add_folder(id, "Libreria " + std::to_string(n)).ok());
    }
    ASSERT_TRUE(storage::bot::create_virtual_folder("Bambini").ok()); // never searchable
    world.start();
    world.send("anna", "/search");
    const auto first = last_showing("anna", "Dove vuoi cercare?");
    EXPECT_TRUE(contains(first.text.text, "1-10 di 12")) << first.text.text;
    EXPECT_EQ(data_for(first, "➡️"), "scope:10");
    EXPECT_FALSE(has_label(first, "⬅️"));
    // The virtual folder is left out of the list and of the count, which would otherwise be 13.
    EXPECT_FALSE(has_label(first, "📂 Bambini"));
    ASSERT_TRUE(press_label("anna", first, "➡️"));
    const auto last = message_showing("anna", first.id, "11-12 di 12");
    std::size_t roots = 0;
    for (const auto& [label, data] : buttons_of(last))
        roots += data.starts_with("sr:") ? 1 : 0;
    // Libraries 11 and 12, counted by their `sr:` data so that the navigation and close buttons do
    // not count.
    EXPECT_EQ(roots, 2U);
    EXPECT_EQ(data_for(last, "⬅️"), "scope:0");
    EXPECT_FALSE(has_label(last, "➡️"));
    EXPECT_EQ(data_for(last, "✖️ Chiudi"), "close");
    // scope:50 is the same last page, edited in place.
    ASSERT_TRUE(world.answer(world.press_data("anna", first.id, "scope:0"), kBound));
    // Going back to the first page matters: otherwise the message would already show `11-12 di
    // 12`, and the next wait would pass without an edit.
    message_showing("anna", first.id, "1-10 di 12");
    ASSERT_TRUE(world.answer(world.press_data("anna", first.id, "scope:50"), kBound));
    // Offset 50 lies beyond the 12 libraries, so the view falls back to offset 10, the start of
    // the last page, and is not empty.
    const auto far = message_showing("anna", first.id, "11-12 di 12");
    EXPECT_EQ(buttons_of(far), buttons_of(last));
}

} // namespace
