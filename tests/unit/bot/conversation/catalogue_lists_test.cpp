// The libraries' Telegraph lists as a user reaches them over the simulated Telegram: /lista inside a
// library and outside one, the picker over the bot's folder tree, each state of a list, the refresh
// registry's limits, and buttons that are stale or forged.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot/conversation/catalogue_lists.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/library/descriptors.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "support/bot/bot_world.h"
#include "support/bot/fake_telegraph.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qv::test::BotWorld;
namespace storage = qv::storage;
using storage::bot::BotFolderRecord;

// Flattens a button to one string so that a whole keyboard can be compared with plain pairs. A
// link button gets the prefix "url ", which keeps a link from passing for callback data; for other
// kinds the data bytes are taken as they are.
std::string data_of(const mtproto::InlineButton& b)
{
    return b.kind == mtproto::InlineButton::Kind::url ? "url " + b.value
                                                      : std::string(b.data.begin(), b.data.end());
}

// Returns a reference into the message, so the message has to outlive it. A message whose buttons
// hold another kind of markup yields the static empty keyboard, which callers read as "no inline
// buttons".
const mtproto::InlineKeyboard& inline_of(const mtproto::Message& m)
{
    static const mtproto::InlineKeyboard none;
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    return keyboard != nullptr ? *keyboard : none;
}

using Buttons = std::vector<std::pair<std::string, std::string>>;

// Reads row by row, left to right, and drops the row boundaries. The expectations below therefore
// fix labels, data and order, but not how the buttons are split into rows.
Buttons buttons_of(const mtproto::InlineKeyboard& keyboard)
{
    Buttons out;
    for (const auto& row : keyboard.rows)
        for (const auto& b : row)
            out.emplace_back(b.text, data_of(b));
    return out;
}

Buttons buttons_of(const mtproto::Message& m)
{
    return buttons_of(inline_of(m));
}

std::vector<std::string> labels_of(const Buttons& buttons)
{
    std::vector<std::string> out;
    for (const auto& [label, data] : buttons)
        out.push_back(label);
    return out;
}

// The first button with the label wins. A missing label gives an empty string, which the tests use
// as their check for presence, so a button whose data is empty would count as absent.
std::string data_for(const Buttons& buttons, const std::string& label)
{
    for (const auto& [text, data] : buttons)
        if (text == label)
            return data;
    return {};
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The longest wait for a message or a callback answer; the waits that test a condition end as soon
// as it holds, so this only costs time when a test is about to fail.
constexpr auto kBound = std::chrono::seconds(90);

// ---- The picker page alone ----

BotFolderRecord
node(std::string id, std::string name, bool is_virtual, std::string parent = {}, std::int64_t order = 0)
{
    // An empty parent puts the node at the top level. The name is copied into one field before it
    // is moved into the other, so these two assignments can't change places.
    BotFolderRecord r;
    r.id = std::move(id);
    r.name = name;
    r.display_name = std::move(name);
    r.bot_parent_id = std::move(parent);
    r.bot_node_type = is_virtual ? storage::bot::BOT_NODE_VIRTUAL : storage::bot::BOT_NODE_MONITORED;
    r.bot_sort_order = order;
    return r;
}

TEST(CatalogueListsPicker, ThirtyChildrenPageByTwelveAndTheLastPageStays)
{
    // One virtual folder with thirty monitored children. All share the same sort order, so the
    // names decide the sequence.
    std::vector<BotFolderRecord> records{node("v", "Grande", true)};
    for (int n = 1; n <= 30; ++n) {
        // The leading zero makes the order by name equal to the order by number; without it "Root
        // 10" would sort before "Root 2" and the ranges below would name other folders.
        const auto number = (n < 10 ? "0" : "") + std::to_string(n);
        records.push_back(node("r" + number, "Root " + number, false, "v"));
    }

    struct Case
    {
        std::int64_t offset;
        std::string range, first;
        bool back, next;
    };

    // An offset is brought to the start of a page of twelve. 29 lies in the page that starts at
    // 24, hence 25-30; 100 is past the end and stops at that same last page; -5 falls back to the
    // first. The last two columns say which of the paging buttons must exist: no way back on the
    // first page, no way on from the last.
    for (const Case& c : {Case{0, "1-12 di 30", "📄 Root 01", false, true},
                          Case{12, "13-24 di 30", "📄 Root 13", true, true},
                          Case{29, "25-30 di 30", "📄 Root 25", true, false},
                          Case{100, "25-30 di 30", "📄 Root 25", true, false},
                          Case{-5, "1-12 di 30", "📄 Root 01", false, true}}) {
        SCOPED_TRACE(c.offset);
        const auto page = qv::bot::build_catalog_picker(records, "v", c.offset, {});
        ASSERT_FALSE(page.missing);
        EXPECT_TRUE(contains(page.text, "Posizione: Grande · " + c.range)) << page.text;
        const auto buttons = buttons_of(page.keyboard);
        // The children come before the paging and navigation buttons, so the first button is the
        // first folder of the page.
        EXPECT_EQ(buttons.front().first, c.first);
        EXPECT_EQ(!data_for(buttons, "⬅️ Indietro").empty(), c.back);
        EXPECT_EQ(!data_for(buttons, "Avanti ➡️").empty(), c.next);
    }
    // The middle page is the one that has both paging buttons: from offset 12 back is 12 - 12 = 0
    // and on is 12 + 12 = 24. The parent of "v" is empty, so going up leads to the scope named
    // "root".
    const auto second = buttons_of(qv::bot::build_catalog_picker(records, "v", 12, {}).keyboard);
    EXPECT_EQ(data_for(second, "⬅️ Indietro"), "listscope:v:0");
    EXPECT_EQ(data_for(second, "Avanti ➡️"), "listscope:v:24");
    EXPECT_EQ(data_for(second, "↩️ Livello precedente"), "listscope:root:0");
    // The last argument maps folder ids to tokens. With no entry for the folder the button carries
    // "catalog:" and the id itself; with one it carries "listcat:" and the token, as the next test
    // shows.
    EXPECT_EQ(data_for(second, "📄 Root 13"), "catalog:r13") << "without a token the folder id goes";
}

TEST(CatalogueListsPicker, OrderLabelsTokensAndTheEmptyTop)
{
    // The empty scope is the top level and exists even with no records at all: it isn't reported
    // as missing, the count "0 cartelle" takes the place of the range, and only the close button
    // is left.
    const auto empty = qv::bot::build_catalog_picker({}, "", 0, {});
    EXPECT_EQ(
        empty.text,
        "📋 Scegli una lista\n\nSeleziona la cartella di cui vuoi aprire la lista Telegraph.\nPosizione: "
        "Cartelle monitorate · 0 cartelle");
    EXPECT_EQ(buttons_of(empty.keyboard), (Buttons{{"✖️ Chiudi", "close"}}));
    EXPECT_EQ(empty.keyboard.rows[0][0].style, mtproto::ButtonStyle::danger);

    // The run of spaces is there on purpose: the label must show it as one space. After that the
    // name is cut to 49 characters plus three dots, 52 in all, not counting the icon.
    const std::string long_name = "Una   cartella dal nome molto lungo che non entra in un pulsante intero";
    // The records are out of order so that each sorting rule shows. The sort order comes first, so
    // -1 puts "Ultima per nome" at the head; then virtual folders before monitored ones; then
    // names without regard to case, or "Zulu" would come before "beta". "Dentro" belongs to "vb"
    // and the last record has no id, so six of the eight are listed.
    std::vector<BotFolderRecord> records{node("zeta", "zeta", false),
                                         node("vb", "beta", true),
                                         node("alfa", "Alfa", false),
                                         node("va", "Zulu", true),
                                         node("first", "Ultima per nome", false, "", -1),
                                         node("long", long_name, false),
                                         node("inner", "Dentro", false, "vb"),
                                         node("", "senza id", false)};
    // The scope "root" means the same level as the empty one used above. Only "alfa" has a token,
    // so only its button may take the "listcat:" form.
    const auto page = qv::bot::build_catalog_picker(records, "root", 0, {{"alfa", "TOKENALFA"}});
    const auto buttons = buttons_of(page.keyboard);
    const std::string cut = "📄 Una cartella dal nome molto lungo che non entra i...";
    EXPECT_EQ(labels_of(buttons),
              (std::vector<std::string>{
                  "📄 Ultima per nome", "📁 beta", "📁 Zulu", "📄 Alfa", cut, "📄 zeta", "✖️ Chiudi"}));
    EXPECT_EQ(data_for(buttons, "📄 Alfa"), "listcat:TOKENALFA");
    EXPECT_EQ(data_for(buttons, "📁 beta"), "listscope:vb:0");
    EXPECT_TRUE(contains(page.text, "Posizione: Cartelle monitorate · 1-6 di 6")) << page.text;
    EXPECT_TRUE(data_for(buttons, "↩️ Livello precedente").empty()) << "the top level has no way up";

    // A child level goes up to its parent; a monitored node or an unknown one is no level.
    records.push_back(node("vc", "Gamma", true, "vb"));
    EXPECT_EQ(data_for(buttons_of(qv::bot::build_catalog_picker(records, "vc", 0, {}).keyboard),
                       "↩️ Livello precedente"),
              "listscope:vb:0");
    // A missing page is how the builder refuses a scope. A monitored folder is a leaf here that
    // opens a list, so it is refused just like an id that no record has.
    EXPECT_TRUE(qv::bot::build_catalog_picker(records, "alfa", 0, {}).missing);
    EXPECT_TRUE(qv::bot::build_catalog_picker(records, "nessuno", 0, {}).missing);
}

// Feeds hand-made states straight to the function that words the answer, with no bot running. Keys
// left out of a state stand for what the publisher didn't report, so each row names only what
// matters to it.
TEST(CatalogueListsState, EachStateItsMessage)
{
    using nlohmann::json;

    struct Case
    {
        const char* name;
        json state;
        // Parts that must occur somewhere in the text; wording around them is free to change.
        std::vector<std::string> lines;
        std::string button;
        // Whether the answer asks the caller to start a refresh. The function itself only reports
        // this and starts nothing.
        bool refresh;
    };

    const std::string url = "https://telegra.ph/Film-01";
    // What the rows pin down: "ready" with a link gives the current list, a link without "ready"
    // gives the previous one, and neither gives the waiting text. A refresh is wanted for a list
    // that is dirty, due or not ready, but any "retry_after" holds it back, even when the state is
    // dirty too. The pause is told in minutes: 30 s reads as 1, never 0, and 150 s reads as 2, not
    // 3. Mode "cartelle" changes the noun and adds a line on how to continue.
    const std::vector<Case> cases = {
        {"ready, one page",
         {{"root_name", "Film"}, {"ready", true}, {"url", url}, {"item_count", 12}, {"page_count", 1}},
         {"📄 Lista pronta", "Lista principale: Film", "12 elementi in 1 pagina Telegraph."},
         "📄 Apri lista Telegraph",
         false},
        {"ready, three pages of folders",
         {{"root_name", "Film"},
          {"ready", true},
          {"url", url},
          {"item_count", 40},
          {"page_count", 3},
          {"mode", "cartelle"}},
         {"40 cartelle in 3 pagine Telegraph.",
          "Ogni cartella contiene Apri nel bot per continuare da Telegram."},
         "📄 Apri lista Telegraph",
         false},
        {"ready and dirty",
         {{"root_name", "Film"}, {"ready", true}, {"url", url}, {"dirty", true}},
         {"Sto verificando gli aggiornamenti in background; questa lista resta subito utilizzabile."},
         "📄 Apri lista Telegraph",
         true},
        {"ready and due, paused",
         {{"root_name", "Film"}, {"ready", true}, {"url", url}, {"refresh_due", true}, {"retry_after", 40}},
         {"📄 Lista pronta"},
         "📄 Apri lista Telegraph",
         false},
        {"no list yet",
         {{"root_name", "Film"}},
         {"⏳ Lista in aggiornamento",
          "La lista principale di Film viene preparata da Quiverly in background, così il bot resta veloce "
          "anche con cataloghi enormi.",
          "Riprova tra poco: appena pronta la riceverai subito."},
         "",
         true},
        {"dirty, no list",
         {{"root_name", "Film"}, {"dirty", true}},
         {"Ho rilevato modifiche al contenuto: sto aggiornando la lista."},
         "",
         true},
        {"pause of 30 s",
         {{"root_name", "Film"}, {"retry_after", 30}},
         {"Telegraph ha chiesto una pausa: riprova tra circa 1 min."},
         "",
         false},
        {"pause of 150 s",
         {{"root_name", "Film"}, {"retry_after", 150}, {"dirty", true}},
         {"Telegraph ha chiesto una pausa: riprova tra circa 2 min."},
         "",
         false},
        {"an older list",
         {{"root_name", "Film"}, {"url", url}},
         {"Nel frattempo puoi aprire la lista precedente."},
         "📄 Apri lista precedente",
         true},
        {"no name", json::object(), {"La lista principale di Catalogo Quiverly viene"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = qv::bot::catalog_list_message(c.state);
        for (const auto& line : c.lines)
            EXPECT_TRUE(contains(message.text, line)) << message.text;
        EXPECT_EQ(message.refresh, c.refresh);
        // The comparison covers the whole keyboard, so a second button beside the expected one
        // would fail as well.
        if (c.button.empty())
            EXPECT_TRUE(message.buttons.rows.empty());
        else
            EXPECT_EQ(buttons_of(message.buttons), (Buttons{{c.button, "url " + url}}));
    }
    // Index 3 is the row "ready and due, paused". A row inserted before it moves the index, and
    // this check would then look at another state.
    EXPECT_FALSE(contains(qv::bot::catalog_list_message(cases[3].state).text, "Sto verificando"))
        << "a pending pause promises no check";
}

// ---- Over the simulated Telegram ----

class CatalogueLists : public ::testing::Test
{
protected:
    // Builds the databases before the bot starts. The storage state kept from an earlier test is
    // reset and the settings are pointed at this world's root first, so that the path lookups and
    // table creation that follow work for this world. A folder takes part in the bot's tree only
    // if it has both an index row and an add_folder() call.
    CatalogueLists()
    {
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(world.root.path()));
        m_index_path = storage::index::get_db_name();
        EXPECT_TRUE(storage::index::create_tables(m_index_path).ok());
        EXPECT_TRUE(storage::bot::create_tables().ok());
        // Film/Matrix (1999), Serie/Dark (2017)/Stagione 1, Big, and Privata outside the tree; the bot
        // tree: Catalogo (Film, Serie) and Archivio (empty) beside Big.
        folder("film", "", "Film");
        folder("matrix", "film", "Matrix (1999)");
        file("21", "matrix", "Matrix.1999.mkv");
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark (2017)");
        folder("s1", "dark", "Stagione 1");
        for (int n = 1; n <= 3; ++n)
            file(std::to_string(10 + n), "s1", "Dark.S01E0" + std::to_string(n) + ".mkv");
        folder("big", "", "Big");
        file("101", "big", "file1.mkv");
        folder("private", "", "Privata");
        // The id is made by the store, so it is kept for the tests that build button data from it.
        auto catalogo = storage::bot::create_virtual_folder("Catalogo");
        EXPECT_TRUE(catalogo.ok());
        m_catalogo = catalogo.value().id;
        EXPECT_TRUE(storage::bot::create_virtual_folder("Archivio").ok());
        EXPECT_TRUE(storage::bot::add_folder("film", "Film", "", "movie", m_catalogo).ok());
        EXPECT_TRUE(storage::bot::add_folder("serie", "Serie", "", "series", m_catalogo).ok());
        // No parent is given, so Big sits at the top level beside the two virtual folders.
        EXPECT_TRUE(storage::bot::add_folder("big", "Big").ok());
        // Set here and not in start(), so that a test can replace it or fill the fake with states
        // before the bot runs.
        world.telegraph = &telegraph;
    }

    // The members are destroyed in reverse order, the fake publisher before the world that points
    // to it. Stopping the world here ends its use of the fake while both are still alive. One test
    // has already stopped the world by then, so stop() has to bear a second call.
    ~CatalogueLists() override
    {
        world.stop();
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    // The configuration is written before the bot starts. In "public" mode the users need no row
    // in the users table; "private" is for the test of the registration and ban answers.
    void start(const std::string& mode = "public")
    {
        // The walkthroughs press faster than a person; the flood gate has its own tests.
        world.write_config({{"mode", mode}, {"anti_spam", {{"user_max_hits", 1000}}}});
        world.start();
    }

    // Opens a connection of its own for the one statement and closes it on return, so it can also
    // change the index while the bot is running. A failed assertion leaves only this helper; the
    // calling test goes on with the failure recorded.
    void index_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    void bot_sql(const std::string& sql)
    {
        auto db = storage::sqlite::open(storage::bot::get_db_path());
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // An empty parent makes a top-level folder. The status must be 'active' for the folder to be
    // described; one test below sets it to 'deleted' to take a library out.
    void folder(const std::string& id, const std::string& parent, const std::string& name)
    {
        auto db = storage::sqlite::open(m_index_path);
        ASSERT_TRUE(db.ok());
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, "
            "?, '', ?, 'folder', 'active')");
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.exec();
    }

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

    // With OR REPLACE a second call for the same user overwrites the row, which is how a test bans
    // someone halfway through.
    void user_row(std::int64_t id, int status, int banned)
    {
        bot_sql("INSERT OR REPLACE INTO users (telegram_id, status, banned, request_date) VALUES (" +
                std::to_string(id) + ", " + std::to_string(status) + ", " + std::to_string(banned) +
                ", 't')");
    }

    /// The bot's last message that shows `part`, once there is one.
    mtproto::Message last_showing(const std::string& as, const std::string& part)
    {
        // Waits for any match and then searches the same snapshot from its end. An older message
        // that already shows the text satisfies the wait at once, so a test that expects a repeat
        // of a text uses count_showing() instead.
        const auto bot = world.wait_bot_until(
            as,
            [&](const auto& messages) {
                return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
                    return contains(m.text.text, part);
                });
            },
            kBound);
        for (auto it = bot.rbegin(); it != bot.rend(); ++it)
            if (contains(it->text.text, part))
                return *it;
        ADD_FAILURE() << "no message with " << part << "\n" << world.transcript(as);
        // The empty message lets the test run on after the recorded failure; its missing buttons
        // then fail the later checks too.
        return {};
    }

    /// How many of the bot's messages show `part`, once at least `count` do.
    std::size_t count_showing(const std::string& as, const std::string& part, std::size_t count)
    {
        // Written anew at each poll, so when the wait runs out it still holds the last count and
        // the caller's comparison reports how many there were.
        std::size_t seen = 0;
        world.wait_bot_until(
            as,
            [&](const auto& messages) {
                seen = static_cast<std::size_t>(
                    std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
                        return contains(m.text.text, part);
                    }));
                return seen >= count;
            },
            kBound);
        return seen;
    }

    // For steps that edit a message in place: the id stays the same while the text changes, so
    // both must match. With last_showing() a new message with the same text would pass unnoticed.
    mtproto::Message message_showing(const std::string& as, mtproto::MessageId id, const std::string& part)
    {
        mtproto::Message found;
        world.wait_bot_until(
            as,
            [&](const auto& messages) {
                for (const auto& m : messages)
                    if (m.id == id && contains(m.text.text, part)) {
                        found = m;
                        return true;
                    }
                return false;
            },
            kBound);
        // Nothing is copied into the result unless the wait succeeds, so comparing ids is enough
        // to tell a match from a timeout.
        EXPECT_EQ(found.id, id) << "message " << id << " never showed " << part << "\n"
                                << world.transcript(as);
        return found;
    }

    // Presses what the user would see, looked up in the copy of the message that is passed in.
    // After an edit the caller needs a fresh copy, or it presses a button of the earlier keyboard.
    // The answer is optional, so the tests assert that it is there before reading its text.
    std::optional<mtproto::sim::CallbackAnswer>
    press_label(const std::string& as, const mtproto::Message& m, const std::string& label)
    {
        const auto data = data_for(buttons_of(m), label);
        EXPECT_FALSE(data.empty()) << label << " missing\n" << world.transcript(as);
        return world.answer(world.press_data(as, m.id, data), kBound);
    }

    // Sends any data on the message, whether or not one of its buttons carries it. This is how the
    // tests reach the "catalog:" form and data that no current keyboard offers.
    std::optional<mtproto::sim::CallbackAnswer>
    press(const std::string& as, const mtproto::Message& m, const std::string& data)
    {
        return world.answer(world.press_data(as, m.id, data), kBound);
    }

    /// The top-level picker of /lista with no browse position.
    mtproto::Message open_picker(const std::string& as)
    {
        world.send(as, "/lista");
        return last_showing(as, "Scegli una lista");
    }

    /// Moves the refresh debounce past its 3 s.
    void later() { world.telegram->clock.advance(5s); }

    BotWorld world;
    qv::test::FakeTelegraph telegraph;
    std::filesystem::path m_index_path;
    std::string m_catalogo;
};

TEST_F(CatalogueLists, ThePickersLibrariesAreDescribedAsEveryFolderIs)
{
    // Works on the stores alone, without starting the bot. The three libraries are picked out by
    // leaving aside the virtual folders.
    auto records = storage::bot::get_all_bot_folder_records();
    ASSERT_TRUE(records.ok());
    std::vector<BotFolderRecord> roots;
    for (const auto& r : records.value())
        if (!r.is_virtual())
            roots.push_back(r);
    // Big keeps its place in the bot's tree but is no longer active in the index, so three roots
    // go in and two descriptions must come out.
    index_sql("UPDATE folders SET status = 'deleted' WHERE id = 'big'");
    const auto described = qv::bot::describe_monitored_roots(roots);
    ASSERT_EQ(described.size(), 2U) << "Big left the index";
    for (const auto& d : described) {
        const auto id = storage::bot::descriptor_text(d, "folder_id");
        // The picker describes its roots in one batch; each result has to equal the one made for a
        // single folder, or the two paths would drift apart. The check below adds that a library
        // describes itself as its own root.
        EXPECT_EQ(d, qv::bot::describe_folder(id, id == "film" ? "Film" : "Serie", false)) << id;
        EXPECT_EQ(storage::bot::descriptor_text(d, "root_folder_id"), id);
    }
    EXPECT_TRUE(qv::bot::describe_folder("big", "Big", false).empty());
}

TEST_F(CatalogueLists, WithoutAPublisherTheListIsBeingPrepared)
{
    world.telegraph = nullptr; // the stand-in of a build without Telegraph catalogues
    start();
    const auto picker = open_picker("anna");
    ASSERT_TRUE(press_label("anna", picker, "📄 Big"));
    const auto list = message_showing("anna", picker.id, "⏳ Lista in aggiornamento");
    EXPECT_TRUE(contains(list.text.text, "La lista principale di Big viene preparata")) << list.text.text;
    EXPECT_TRUE(contains(list.text.text, "Riprova tra poco: appena pronta la riceverai subito."));
}

// Each step edits the one picker message, so every wait below goes by the id of the first message.
// The copy it returns is the one to press next, since the keyboard changes with the text.
TEST_F(CatalogueLists, PickerWalksTheTreeAndOpensALibraryInItsPlace)
{
    start();
    const auto picker = open_picker("anna");
    EXPECT_EQ(picker.text.text.substr(0, picker.text.text.find("\n\n")), "📋 Scegli una lista");
    EXPECT_TRUE(contains(picker.text.text, "Posizione: Cartelle monitorate · 1-3 di 3")) << picker.text.text;
    const auto top = buttons_of(picker);
    EXPECT_EQ(labels_of(top),
              (std::vector<std::string>{"📁 Archivio", "📁 Catalogo", "📄 Big", "✖️ Chiudi"}));
    EXPECT_EQ(data_for(top, "📁 Catalogo"), "listscope:" + m_catalogo + ":0");
    // Only the prefix is checked, because the token behind it is made at run time.
    EXPECT_TRUE(data_for(top, "📄 Big").starts_with("listcat:")) << data_for(top, "📄 Big");

    const auto toast = press_label("anna", picker, "📁 Catalogo");
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->text, "Scelgo la cartella...");
    const auto catalogo = message_showing("anna", picker.id, "Posizione: Catalogo · 1-2 di 2");
    const auto level = buttons_of(catalogo);
    EXPECT_EQ(labels_of(level),
              (std::vector<std::string>{"📄 Film", "📄 Serie", "↩️ Livello precedente", "✖️ Chiudi"}));
    EXPECT_EQ(data_for(level, "↩️ Livello precedente"), "listscope:root:0");

    // The empty level, and back up.
    ASSERT_TRUE(press_label("anna", catalogo, "↩️ Livello precedente"));
    const auto again = message_showing("anna", picker.id, "Cartelle monitorate · 1-3 di 3");
    ASSERT_TRUE(press_label("anna", again, "📁 Archivio"));
    const auto archivio = message_showing("anna", picker.id, "Posizione: Archivio · 0 cartelle");
    EXPECT_EQ(labels_of(buttons_of(archivio)),
              (std::vector<std::string>{"↩️ Livello precedente", "✖️ Chiudi"}));
    ASSERT_TRUE(press_label("anna", archivio, "↩️ Livello precedente"));
    const auto top2 = message_showing("anna", picker.id, "Cartelle monitorate · 1-3 di 3");
    ASSERT_TRUE(press_label("anna", top2, "📁 Catalogo"));
    const auto catalogo2 = message_showing("anna", picker.id, "Posizione: Catalogo");

    const auto opening = press_label("anna", catalogo2, "📄 Film");
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->text, "Apro la lista...");
    const auto list = message_showing("anna", picker.id, "⏳ Lista in aggiornamento");
    EXPECT_TRUE(contains(list.text.text, "La lista principale di Film viene preparata")) << list.text.text;
    EXPECT_TRUE(contains(list.text.text, "Riprova tra poco: appena pronta la riceverai subito."));
    EXPECT_TRUE(buttons_of(list).empty());
    // The count covers the whole conversation: had any step sent a message in place of an edit,
    // there would be more than one.
    EXPECT_EQ(world.wait_bot_messages("anna", 1, kBound).size(), 1U) << "every step replaced the picker\n"
                                                                     << world.transcript("anna");
    // The answer goes out without waiting for the refresh, so the background work has to finish
    // before the refreshes are counted.
    world.settle();
    EXPECT_EQ(telegraph.refreshes(),
              (std::vector<std::pair<std::string, std::string>>{{"film", "qv_main_bot"}}));
}

TEST_F(CatalogueLists, ListaInsideALibraryOpensItsListAtOnce)
{
    // Neither dirty nor due, so this state must not lead to a refresh.
    telegraph.set_state(
        "serie",
        {{"ready", true}, {"url", "https://telegra.ph/Serie-01"}, {"item_count", 1}, {"page_count", 1}});
    start();
    world.send("anna", "/file");
    const auto root = last_showing("anna", "🗂️ Cartelle monitorate");
    // Browsing sets the position that /lista reads later: first a virtual folder, where it opens
    // the picker at that level, then a folder inside a library, where it opens the list directly.
    ASSERT_TRUE(press_label("anna", root, "📁 Catalogo"));
    const auto catalogo = message_showing("anna", root.id, "Catalogo");
    // /lista in a virtual folder: the picker at that level.
    world.send("anna", "📋 Lista");
    const auto level = last_showing("anna", "Posizione: Catalogo · 1-2 di 2");
    // Pressed on the browse message, not on the picker that has just arrived, so that the browse
    // position goes on from Catalogo.
    ASSERT_TRUE(press_label("anna", catalogo, "📁 Serie"));
    const auto serie = message_showing("anna", root.id, "Serie");
    ASSERT_TRUE(press_label("anna", serie, "📁 Dark (2017)"));
    const auto dark = message_showing("anna", root.id, "Stagioni");
    world.send("anna", "/lista");
    const auto list = last_showing("anna", "📄 Lista pronta");
    EXPECT_TRUE(contains(list.text.text, "Lista principale: Serie\n1 elementi in 1 pagina Telegraph."))
        << list.text.text;
    EXPECT_EQ(buttons_of(list), (Buttons{{"📄 Apri lista Telegraph", "url https://telegra.ph/Serie-01"}}));
    // The publisher is asked about the folder the user stands in, Dark, while the list shown is
    // that of its library, Serie.
    EXPECT_EQ(telegraph.inspected().back(), "dark");
    EXPECT_TRUE(telegraph.refreshes().empty()) << "a current list needs no refresh";

    // The browse list's "📄 Lista completa" opens the list as a new message, the page staying.
    ASSERT_TRUE(press_label("anna", dark, "📄 Lista completa"));
    // The list from /lista is still in the chat with the same text, so only a count of two proves
    // that the button sent another.
    EXPECT_EQ(count_showing("anna", "📄 Lista pronta", 2), 2U) << world.transcript("anna");
    message_showing("anna", root.id, "Stagioni");
}

TEST_F(CatalogueLists, EachStateOfAListAnswersItsText)
{
    start();
    const auto picker = open_picker("anna");

    struct Case
    {
        const char* name;
        nlohmann::ordered_json state;
        std::string text, button;
        bool refresh;
    };

    const std::string url = "https://telegra.ph/Big-01";
    const std::vector<Case> cases = {
        {"one page",
         {{"ready", true}, {"url", url}, {"item_count", 1}, {"page_count", 1}},
         "1 elementi in 1 pagina Telegraph.",
         "📄 Apri lista Telegraph",
         false},
        {"three pages",
         {{"ready", true}, {"url", url}, {"item_count", 90}, {"page_count", 3}, {"mode", "file"}},
         "90 file in 3 pagine Telegraph.",
         "📄 Apri lista Telegraph",
         false},
        {"refreshing",
         {{"ready", true}, {"url", url}, {"refresh_due", true}},
         "Sto verificando gli aggiornamenti in background",
         "📄 Apri lista Telegraph",
         true},
        {"dirty",
         {{"dirty", true}},
         "Ho rilevato modifiche al contenuto: sto aggiornando la lista.",
         "",
         true},
        {"pause of 30 s",
         {{"dirty", true}, {"retry_after", 30}},
         "Telegraph ha chiesto una pausa: riprova tra circa 1 min.",
         "",
         false},
        {"pause of 150 s",
         {{"retry_after", 150}},
         "Telegraph ha chiesto una pausa: riprova tra circa 2 min.",
         "",
         false},
        {"older list",
         {{"url", url}, {"status", "error"}},
         "Nel frattempo puoi aprire la lista precedente.",
         "📄 Apri lista precedente",
         true},
    };
    // A running total over all rows, since the fake keeps every refresh it was asked for. The rows
    // bring it to 0, 0, 1, 2, 2, 2 and 3.
    std::size_t refreshes = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        telegraph.set_state("big", c.state);
        // Without this step the refresh of one row would fall within the debounce of the row
        // before it, and the total would lag behind.
        later();
        // This form leaves the picker in place, so the same message can be pressed for every row.
        ASSERT_TRUE(press("anna", picker, "catalog:big"));
        const auto shown = count_showing("anna", c.text, 1);
        ASSERT_GE(shown, 1U) << world.transcript("anna");
        const auto list = last_showing("anna", c.text);
        EXPECT_TRUE(contains(list.text.text, "Big")) << list.text.text;
        if (c.button.empty())
            EXPECT_TRUE(buttons_of(list).empty());
        else
            EXPECT_EQ(buttons_of(list), (Buttons{{c.button, "url " + url}}));
        world.settle();
        refreshes += c.refresh ? 1 : 0;
        EXPECT_EQ(telegraph.refreshes().size(), refreshes);
    }
    // The picker stays: catalog: opens the list as a new message.
    message_showing("anna", picker.id, "Scegli una lista");

    // The capture has to exist before the press that fails, or the log line would be gone by the
    // time it is looked for.
    qv::test::LogCapture log("bot");
    telegraph.fail_inspection(true);
    ASSERT_TRUE(press("anna", picker, "catalog:big"));
    const auto failed = last_showing("anna", "Non riesco a leggere lo stato della lista. Riprova tra poco.");
    EXPECT_TRUE(failed.text.text.starts_with("⚠️ Lista non disponibile\n\n")) << failed.text.text;
    EXPECT_TRUE(log.contains("Telegraph: ispezione catalogo fallita folder=big"));
}

TEST_F(CatalogueLists, ARefusedUrlButtonSendsTheLinkAsText)
{
    // The simulated Telegram refuses a button link that is not http, https or tg.
    telegraph.set_state("big", {{"ready", true}, {"url", "ftp://telegra.ph/Big-01"}, {"item_count", 1}});
    start();
    qv::test::LogCapture log("bot");
    const auto picker = open_picker("anna");
    ASSERT_TRUE(press_label("anna", picker, "📄 Big"));
    const auto text = last_showing("anna", "Apri la lista principale da qui:");
    // Compares the part up to the first blank line: the title stays that of a ready list, only the
    // button is replaced by the link in the text.
    EXPECT_EQ(text.text.text.substr(0, text.text.text.find("\n\n")), "📄 Lista pronta");
    EXPECT_TRUE(contains(text.text.text, "Apri la lista principale da qui:\nftp://telegra.ph/Big-01"))
        << text.text.text;
    EXPECT_TRUE(buttons_of(text).empty());
    EXPECT_TRUE(log.contains("telegraph catalogo: bottone URL rifiutato")) << world.transcript("anna");
}

TEST_F(CatalogueLists, OneRefreshPerLibraryAndOnePerUserEveryThreeSeconds)
{
    // While refreshes are held they don't end, so the film library stays occupied and the presses
    // below meet a refresh that is still running.
    telegraph.hold_refreshes(true);
    start();
    const auto picker = open_picker("anna");
    ASSERT_TRUE(press("anna", picker, "catalog:film"));
    ASSERT_TRUE(press("anna", picker, "catalog:film"));
    EXPECT_EQ(count_showing("anna", "Lista in aggiornamento", 2), 2U);
    const auto carla = open_picker("carla");
    // The debounce counts per user and can't stop carla's first press; here it is the running
    // refresh of the library that does.
    ASSERT_TRUE(press("carla", carla, "catalog:film"));
    last_showing("carla", "Lista in aggiornamento");
    world.settle();
    EXPECT_EQ(telegraph.refreshes().size(), 1U) << "one refresh for the two presses and the other user's";

    // Another library has its own slot; once the first refresh ended, a later press starts one again.
    ASSERT_TRUE(press("carla", carla, "catalog:serie"));
    EXPECT_EQ(count_showing("carla", "Lista in aggiornamento", 2), 2U);
    // Releasing ends both refreshes and frees their libraries. The clock must then move as well,
    // because anna's first press still holds her back until the debounce is over.
    telegraph.hold_refreshes(false);
    world.settle();
    later();
    ASSERT_TRUE(press("anna", picker, "catalog:film"));
    EXPECT_EQ(count_showing("anna", "Lista in aggiornamento", 3), 3U);
    world.settle();
    const auto all = telegraph.refreshes();
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0].first, "film");
    EXPECT_EQ(all[1].first, "serie");
    EXPECT_EQ(all[2].first, "film");
}

TEST_F(CatalogueLists, TheHousekeepingForgetsRefreshPresses)
{
    start();
    const auto picker = open_picker("anna");
    ASSERT_TRUE(press_label("anna", picker, "📄 Big"));
    last_showing("anna", "Lista in aggiornamento");
    // Two housekeeping passes later the press is forgotten, with no other press to prune it.
    world.telegram->clock.advance(130s);
    world.settle(std::chrono::milliseconds(2000));
    // The bot is stopped before its task registry is read, so the count can't change meanwhile.
    world.stop();
    // Shows that the press did start a refresh. Without this the zero below could also mean that
    // no press was ever recorded.
    EXPECT_EQ(telegraph.refreshes().size(), 1U);
    EXPECT_EQ(world.conversation->tasks().refresh_stamps(), 0U);
}

TEST_F(CatalogueLists, ForgedAndStaleDataAnswerTheirTextAndOpenNoList)
{
    start();
    const auto picker = open_picker("anna");
    // A token for Matrix's own list button, before Matrix leaves its library.
    world.send("anna", "/file");
    const auto root = last_showing("anna", "🗂️ Cartelle monitorate");
    ASSERT_TRUE(press_label("anna", root, "📁 Catalogo"));
    const auto catalogo = message_showing("anna", root.id, "Catalogo");
    ASSERT_TRUE(press_label("anna", catalogo, "📁 Film"));
    const auto film = message_showing("anna", root.id, "Film");
    ASSERT_TRUE(press_label("anna", film, "📁 Matrix (1999)"));
    mtproto::Message matrix;
    // Waits for the browse page of Matrix with a token in its list button. The Film page can carry
    // the same label, so the text must name Matrix as well. The message is stored before the
    // condition is tested, so that the last state seen is at hand if the wait fails.
    world.wait_bot_until(
        "anna",
        [&](const auto& messages) {
            for (const auto& m : messages)
                if (!data_for(buttons_of(m), "📄 Lista completa").empty()) {
                    matrix = m;
                    return data_for(buttons_of(m), "📄 Lista completa").starts_with("cat:") &&
                           contains(m.text.text, "Matrix");
                }
            return false;
        },
        kBound);
    const auto matrix_list = data_for(buttons_of(matrix), "📄 Lista completa");
    ASSERT_TRUE(matrix_list.starts_with("cat:")) << world.transcript("anna");
    // Taken before any of the presses below, as the baseline for the check at the end.
    const auto inspected = telegraph.inspected().size();
    // Moves Matrix under a folder that is in the index but not in the bot's tree. The token was
    // issued earlier and now leads to a folder outside every library.
    index_sql("UPDATE folders SET parent_folders = 'private' WHERE id = 'matrix'");

    const std::string data_invalid = qv::bot::bot_text("errors.data_invalid");
    const std::string gone =
        "⚠️ Lista non disponibile\n\nLa cartella non esiste più o il pulsante è scaduto.";
    const std::string outside =
        "⚠️ Lista non disponibile\n\nLa cartella non appartiene più a una libreria monitorata.";

    struct Case
    {
        std::string data, text;
        bool alert;
    };

    // Film is a monitored folder and so no level of the picker; "x" is no offset. Privata exists
    // in the index only, and Catalogo is a virtual folder, so neither belongs to a library. The
    // token made for Matrix gets the text for an expired button, not the one for a folder outside.
    const std::vector<Case> cases = {
        {"listscope:film:0", "Questa sezione non è più disponibile.", false},
        {"listscope:root:x", data_invalid, true},
        {"catalog:private", outside, false},
        {"fulllist:private", outside, false},
        {"catalog:" + m_catalogo, outside, false},
        {"listcat:0000000000000000", gone, false},
        {matrix_list, gone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const auto before = world.wait_bot_messages("anna", 1, kBound).size();
        const auto answer = press("anna", picker, c.data);
        ASSERT_TRUE(answer);
        // Malformed data is answered in the callback alone. The wait before the count gives a
        // stray message time to arrive, so an unchanged count means that none was sent.
        if (c.alert) {
            EXPECT_TRUE(answer->alert);
            EXPECT_EQ(answer->text, c.text);
            world.settle();
            EXPECT_EQ(world.wait_bot_messages("anna", 1, kBound).size(), before);
            continue;
        }
        // The other rows answer with a new message at the end of the chat and leave the picker as
        // it was, which is checked after the loop.
        const auto bot = world.wait_bot_messages("anna", before + 1, kBound);
        ASSERT_GT(bot.size(), before) << world.transcript("anna");
        EXPECT_TRUE(bot.back().text.text.starts_with(c.text)) << bot.back().text.text;
    }
    message_showing("anna", picker.id, "Scegli una lista");
    EXPECT_EQ(telegraph.inspected().size(), inspected) << "no forged press reached a list";
    EXPECT_TRUE(telegraph.refreshes().empty());
}

TEST_F(CatalogueLists, TheGatesAnswerBeforeAnyList)
{
    start("private");
    // In this mode anna needs a row to get in: registered and not banned, so that she can open the
    // picker and obtain a token.
    user_row(world.anna, 1, 0);
    const auto picker = open_picker("anna");
    const auto token = data_for(buttons_of(picker), "📄 Big");
    ASSERT_TRUE(token.starts_with("listcat:")) << world.transcript("anna");
    // The token was issued while she was still admitted. The ban must be looked up again at each
    // press and each command, before the token is considered.
    user_row(world.anna, 1, 1);
    ASSERT_TRUE(press("anna", picker, token));
    last_showing("anna", qv::bot::bot_text("errors.banned"));
    world.send("anna", "/lista");
    EXPECT_EQ(count_showing("anna", qv::bot::bot_text("errors.banned"), 2), 2U);

    // carla is not registered: /lista and the same buttons ask her to.
    world.send("carla", "/lista");
    const auto refused = last_showing("carla", "Per aprire il catalogo devi prima registrarti con /login.");
    EXPECT_TRUE(refused.text.text.starts_with(
        "🔐 Accesso richiesto\n\nPer aprire il catalogo devi prima registrarti con /login."))
        << refused.text.text;
    // The refusal leaves no keyboard to work with, so the menu serves as a message to press on.
    world.send("carla", "/start");
    const auto menu = last_showing("carla", "Scegli una sezione o usa il menu rapido");
    // The token comes from anna's picker. The request to register must come first, whoever the
    // token was made for. The same text has been sent before, so each step waits for one more of
    // it.
    ASSERT_TRUE(press("carla", menu, token));
    EXPECT_EQ(count_showing("carla", "Per aprire il catalogo devi prima registrarti con /login.", 2), 2U);
    ASSERT_TRUE(press("carla", menu, "listscope:root:0"));
    EXPECT_EQ(count_showing("carla", "Per aprire il catalogo devi prima registrarti con /login.", 3), 3U);
    // Neither the ban nor the missing registration let a request through to the publisher, and
    // opening the picker alone doesn't ask it anything either.
    EXPECT_TRUE(telegraph.inspected().empty());
}

} // namespace
