// Files into the chat from cards, lists, links and "💬 Invia tutti", the favourites' and history's buttons,
// and buttons and links that are stale or forged: none of them reaches the delivery or another user's rows.

#include <thread>

#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/ports/bot_services.h"
#include "mtproto/sim/admin.h"
#include "unit/bot/conversation/library_world.h"

namespace {

using namespace qv::test::library_world;
using namespace std::chrono_literals;
namespace bot = qv::bot;

/// Catalogue tokens: "cat" names Stagione 1, "moved" Privata; "tok" names episode 12, "secret" Privata's
/// file.
class FakeCatalogues final : public bot::TelegraphServices
{
public:
    boost::asio::awaitable<bool> schedule_catalog_recovery() override { co_return false; }

    boost::asio::awaitable<void> cancel_catalog_tasks() override { co_return; }

    // Folder tokens map to the index's folder ids. "moved" resolves without an error, so the reply
    // that Privata is unavailable must come from the bot's own check after this call. An unlisted
    // token, such as "abc" in qvc_abc, takes the not_found path and gets the reply about an
    // invalid catalogue link.
    qv::Result<std::string> resolve_catalog_folder_token(const std::string& token) override
    {
        if (token == "cat")
            return std::string("s1");
        if (token == "moved")
            return std::string("private");
        return qv::Error(qv::ErrorCode::not_found, "token sconosciuto");
    }

    // The pair holds the message id first and the channel id second: "tok" gives "12" and "-1001",
    // and the delivery tests expect exactly these in call.message and call.channel. "secret"
    // resolves as well, so its refusal has to be decided after the lookup.
    qv::Result<std::pair<std::string, std::string>>
    resolve_catalog_file_token(const std::string& token) override
    {
        if (token == "tok")
            return std::pair<std::string, std::string>("12", "-1001");
        if (token == "secret")
            return std::pair<std::string, std::string>("31", "-1001");
        return qv::Error(qv::ErrorCode::not_found, "token sconosciuto");
    }
};

// The mode is read back from the inline keyboard alone, not from the text. An empty optional means
// that the keyboard carries no card mode.
std::optional<bool> content_card_mode_of(const mtproto::Message& m)
{
    return bot::content_card_mode(inline_of(m));
}

class LibraryDeliveries : public LibraryWorld
{
protected:
    // The world keeps only the address of the member below, so this must happen before a test
    // calls world.start().
    LibraryDeliveries() { world.telegraph = &catalogues; }

    // The run ends before the catalogues it calls are gone.
    ~LibraryDeliveries() override { world.stop(); }

    /// The bot's messages showing `part` once there are `n` of them.
    void wait_count(const std::string& as, const std::string& part, std::size_t n)
    {
        // Tests that expect the same sentence several times pass a running total, because a
        // message from an earlier step would satisfy a plain search. The condition is "at least
        // n", so a surplus message does not fail here.
        world.wait_bot_until(
            as,
            [&](const auto& messages) {
                return static_cast<std::size_t>(
                           std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
                               return contains(m.text.text, part);
                           })) >= n;
            },
            kBound);
        // The wait's result is dropped, so running out of time is not an error in itself. This
        // second count is what fails the test, and it adds the transcript.
        EXPECT_GE(count_showing(as, part), n) << part << "\n" << world.transcript(as);
    }

    /// Waits (real time) until the fake has started `n` deliveries or batches.
    void wait_started(int n)
    {
        // The steady clock is used because the simulated clock moves only when a test advances it.
        // The count is cumulative for the whole test: a third delivery is awaited with 3, not with
        // 1.
        const auto bound = std::chrono::steady_clock::now() + kBound;
        while (delivery.started() < n && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(5ms);
        // A fatal assertion inside a helper leaves only the helper. The calling test goes on, so
        // it needs its own check of the calls afterwards.
        ASSERT_GE(delivery.started(), n);
    }

    // As a member of the derived class this object is destroyed before the base's world, which
    // still points to it. That is why the destructor has to stop the world first.
    FakeCatalogues catalogues;
};

/// The same world; the delivery copies for real.
class LibraryDeliveriesCopy : public LibraryDeliveries
{
};

// register_users() is not called here, so dario is a visitor. Six personal buttons are tried on
// one menu message, then a catalogue button that he may use.
TEST_F(LibraryDeliveries, AVisitorOfAPublicBotMustRegisterForPersonalButtons)
{
    world.start();
    const auto start = menu("dario");
    const auto ref = file_ref("12");
    // The six refusals share one text, so each press must raise the total: the third press passes
    // only when three such messages are in the chat.
    std::size_t refusals = 0;
    for (const auto& data : {"lib:c:" + ref,
                             "lib:f:1:" + ref,
                             std::string("fav:root"),
                             std::string("cw:l:0"),
                             "lib:a:" + ref,
                             std::string("fav:l:s:0")}) {
        const auto answered = press("dario", start.id, data);
        ASSERT_TRUE(answered) << data;
        // The callback answer is empty because the refusal is sent as a chat message, not as a
        // popup.
        EXPECT_EQ(answered->text, "") << data;
        wait_count("dario", "Registrati con /login per usare questa funzione.", ++refusals);
    }
    // The catalogue itself is open to him.
    ASSERT_TRUE(press("dario", start.id, "lib:o:" + ref));
    last_showing("dario", "Dark");
    // Opening the card must not start a delivery either, so the list of calls is still empty after
    // all seven presses.
    EXPECT_TRUE(delivery.calls().empty());
}

TEST_F(LibraryDeliveries, StarOnAListChangesTheFavouriteAndLeavesTheListAlone)
{
    register_users();
    world.start();
    world.send("anna", "/file");
    // From here on the bot edits this one message as the user walks down Serie, Dark and S01. Each
    // step therefore waits on root.id for a label or text of the next level, since looking for a
    // new message would find nothing.
    const auto root = last_showing("anna", "Cartelle monitorate");
    ASSERT_TRUE(press("anna", root.id, data_for(root, "📁 Serie")));
    const auto serie =
        message_when("anna", root.id, [](const auto& m) { return has_label(m, "📁 Dark (2017)"); });
    ASSERT_TRUE(press("anna", root.id, data_for(serie, "📁 Dark (2017)")));
    const auto dark = message_when("anna", root.id, [](const auto& m) { return has_label(m, "📁 S01"); });
    ASSERT_TRUE(press("anna", root.id, data_for(dark, "📁 S01")));
    const auto season =
        message_when("anna", root.id, [](const auto& m) { return contains(m.text.text, "Episodi"); });
    const auto star = data_for(season, "⭐ Aggiungi ai preferiti");
    // The 1 in "lib:f:1:" asks to add the favourite, and a 0 asks to remove it. The prefix shows
    // that the season is not a favourite yet.
    ASSERT_TRUE(star.starts_with("lib:f:1:")) << world.transcript("anna");
    const auto answered = press("anna", season.id, star);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->text, "Aggiunto ai preferiti ⭐");
    EXPECT_FALSE(answered->alert);
    // An unwanted edit of the list could arrive after the callback answer. Settling first lets it
    // land, so that the comparison below would see it.
    world.settle();
    const auto after = world.messages("anna");
    const auto it =
        std::find_if(after.begin(), after.end(), [&](const auto& m) { return m.id == season.id; });
    ASSERT_NE(it, after.end());
    EXPECT_EQ(buttons_of(*it), buttons_of(season)) << "a list is no card: its keyboard stays";

    world.send("anna", "/preferiti");
    const auto favourites = last_showing("anna", "I tuoi preferiti");
    EXPECT_TRUE(contains(favourites.text.text, "Totale: 1")) << favourites.text.text;
    // The index alone gives a season folder no library category (the media library would say series).
    ASSERT_TRUE(has_label(favourites, "📁 Altro · 1")) << world.transcript("anna");
    // In this data "o" is the category shown as Altro and 0 is the first page.
    ASSERT_TRUE(press("anna", favourites.id, "fav:l:o:0"));
    const auto page =
        message_when("anna", favourites.id, [](const auto& m) { return has_label(m, "🗑️"); });
    EXPECT_TRUE(contains(page.text.text, "Elementi: 1-1 di 1")) << page.text.text;

    // Carla presses anna's removal: only her own rows could change, and she has none.
    const auto id = data_for(page, "🗑️");
    // The callback data carries the favourite's row id, so the same string can be sent by another
    // user. The press by carla below does just that.
    ASSERT_TRUE(id.starts_with("fav:r:"));
    const auto carla_menu = menu("carla");
    ASSERT_TRUE(press("carla", carla_menu.id, id));
    last_showing("carla", "Nessun preferito in questa categoria.");
    auto counts = storage::bot::favorite_counts(world.anna);
    ASSERT_TRUE(counts.ok());
    // The default 0 differs from the expected 1, so a missing "total" fails the test instead of
    // passing it.
    EXPECT_EQ(counts.value().value("total", 0), 1);
}

TEST_F(LibraryDeliveries, StarOnACardRebuildsItsKeyboardInItsResumeMode)
{
    register_users();
    // The history row is written before the world starts, and its id is what the "cw:o:" button
    // needs to open the card.
    const auto history = watched(world.anna, "12");
    world.start();
    const auto start = menu("anna");
    ASSERT_TRUE(press("anna", start.id, "cw:o:" + std::to_string(history)));
    const auto card = last_showing("anna", "Dark");
    // The card of the history is in continue mode; the index alone calls the episode a file, so its
    // delivery button keeps the file's name.
    ASSERT_TRUE(content_card_mode_of(card).has_value()) << world.transcript("anna");
    const auto star = data_for(card, "⭐ Aggiungi ai preferiti");
    ASSERT_FALSE(star.empty()) << world.transcript("anna");
    const auto answered = press("anna", card.id, star);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->text, "Aggiunto ai preferiti ⭐");
    // The answer to the press does not prove that the keyboard has changed. The test waits until
    // the same message shows the label for removal before it reads the buttons again.
    const auto rebuilt =
        message_when("anna", card.id, [](const auto& m) { return has_label(m, "☆ Rimuovi dai preferiti"); });
    // Only the star changed: the delivery row, the episode navigation and the close button are as they were.
    const auto before = buttons_of(card), after = buttons_of(rebuilt);
    // This check must be fatal, because the loop below uses the indices of the old keyboard to
    // read the new one.
    ASSERT_EQ(before.size(), after.size()) << world.transcript("anna");
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The star's own entry is skipped, since its label has to change. The other entries are
        // compared whole, not by label only, and at the same position.
        if (before[i].first != "⭐ Aggiungi ai preferiti") {
            EXPECT_EQ(before[i], after[i]);
        }
    }
    EXPECT_EQ(rebuilt.text.text, card.text.text);
}

// The order matters: the reference and the favourite are made while the file is live, and only
// then is its row trashed. The favourite therefore outlives its content.
TEST_F(LibraryDeliveries, AFavouriteOfDeletedContentCanBeRemovedButNotAddedAgain)
{
    register_users();
    const auto ref = file_ref("21");
    const auto id = favourite(world.anna, ref);
    index_sql("UPDATE files SET status = 'trashed' WHERE message_id = '21'");
    world.start();
    const auto start = menu("anna");
    ASSERT_TRUE(press("anna", start.id, "fav:o:" + std::to_string(id)));
    last_showing("anna", "Preferito non disponibile");
    // The same reference is used for both directions. Removing works without live content, while
    // adding checks the content first and answers with an alert.
    const auto removed = press("anna", start.id, "lib:f:0:" + ref);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "Rimosso dai preferiti.");
    const auto added = press("anna", start.id, "lib:f:1:" + ref);
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->alert);
    EXPECT_EQ(added->text, "Contenuto non più disponibile.");
    auto counts = storage::bot::favorite_counts(world.anna);
    ASSERT_TRUE(counts.ok());
    // The default is -1 because 0 is the expected value: a result without "total" would otherwise
    // look like an empty list of favourites.
    EXPECT_EQ(counts.value().value("total", -1), 0);
}

// Four routes lead to the same file: a card button, a direct button, a catalogue token link and a
// direct link. Each route is used twice while its first delivery is held open.
TEST_F(LibraryDeliveries, ASecondPressWhileTheFileIsSentIsRefused)
{
    register_users();
    const auto ref = file_ref("12");
    world.start();

    struct Way
    {
        // The name labels failures. The function receives the id of the menu message, which the
        // two button routes press on and the two link routes ignore.
        std::string name;
        std::function<void(mtproto::MessageId)> go;
    };

    const std::vector<Way> ways{
        {"lib:c",
         [&](mtproto::MessageId on) {
             (void)world.press_data("anna", on, "lib:c:" + ref);
         }},
        {"sendfile",
         [&](mtproto::MessageId on) {
             (void)world.press_data("anna", on, "sendfile:12:-1001");
         }},
        {"qvf_",
         [&](mtproto::MessageId) {
             world.send("anna", "/start qvf_tok");
         }},
        {"f_",
         [&](mtproto::MessageId) {
             world.send("anna", "/start f_12_-1001");
         }},
    };
    // Both totals run across all four routes. In the second round the test waits for the second
    // start and for the second refusal, because the first round's are still recorded.
    int started = 0;
    std::size_t refused = 0;
    for (const auto& way : ways) {
        const auto start = menu("anna");
        // Holding must be switched on before the first press. Otherwise the delivery could end
        // before the second press, and the refusal for a running delivery would not be tested.
        delivery.hold = true;
        way.go(start.id);
        wait_started(++started);
        way.go(start.id);
        wait_count("anna", "Questo file è già in invio o è stato appena inviato.", ++refused);
        delivery.release();
        world.settle();
        // The number of file calls equals the number of rounds, though each round asked twice.
        // After the second route it is 2, not 4, so the refused request never reached the
        // delivery.
        ASSERT_EQ(delivery.calls_of("file").size(), static_cast<std::size_t>(started)) << way.name;
        const auto call = delivery.calls_of("file").back();
        EXPECT_EQ(call.message, "12") << way.name;
        EXPECT_EQ(call.channel, "-1001") << way.name;
        EXPECT_EQ(call.user, world.anna) << way.name;
        // The claim's 5 s debounce ends before the next way presses the same file.
        world.telegram->clock.advance(std::chrono::seconds(6));
    }
    // The first call belongs to "lib:c", the first route in the list, so this checks the source
    // reference that a card button hands over.
    EXPECT_EQ(delivery.calls_of("file").front().refs,
              (std::vector<bot::DeliverySourceRef>{{"12", "Dark.S01E02.mkv", "-1001"}}))
        << "a card's plain file is handed with its own message";
}

TEST_F(LibraryDeliveries, FailuresOfTheDeliverySayWhatHappened)
{
    register_users();
    const auto ref = file_ref("12");
    world.start();
    const auto start = menu("anna");
    delivery.failure = bot::DeliveryFailure::source_channel;
    ASSERT_TRUE(press("anna", start.id, "lib:c:" + ref));
    last_showing("anna", "Il bot non ha accesso al canale sorgente.");
    world.telegram->clock.advance(std::chrono::seconds(6));
    // The failure is still source_channel, but the direct button words it differently from the
    // card button above, so both texts are checked.
    ASSERT_TRUE(press("anna", start.id, "sendfile:11:-1001"));
    last_showing("anna", "Il bot non gestisce il canale sorgente. Aggiungilo come amministratore e riprova.");
    delivery.failure = bot::DeliveryFailure::other;
    world.telegram->clock.advance(std::chrono::seconds(6));
    ASSERT_TRUE(press("anna", start.id, "sendfile:13:-1001"));
    last_showing("anna", bot::bot_text("errors.orig_not_found"));
    // Every claim was released: the same file goes again after its debounce.
    delivery.failure = bot::DeliveryFailure::none;
    world.telegram->clock.advance(std::chrono::seconds(6));
    ASSERT_TRUE(press("anna", start.id, "lib:c:" + ref));
    // The fake records failed attempts too. Files 12, 11 and 13 give three calls, and the repeated
    // press for 12 makes the fourth. That one sends no text the test could wait for, so the calls
    // are polled.
    const auto bound = std::chrono::steady_clock::now() + kBound;
    while (delivery.calls_of("file").size() < 4 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(delivery.calls_of("file").size(), 4U);
}

TEST_F(LibraryDeliveries, DeepLinksOpenCardsAndListsAndAskVisitorsToRegisterForFiles)
{
    register_users();
    const auto ref = folder_ref("s1");
    world.start();
    std::size_t cards = 0;
    // The payload's prefix is accepted with an underscore, with a colon and in capitals. Each link
    // adds one more message with "Stagione 1", so the expected count goes 1, 2, 3.
    for (const auto& payload : {"lib_" + ref, "lib:" + ref, "LIB_" + ref}) {
        world.send("dario", "/start " + payload);
        wait_count("dario", "Stagione 1", ++cards);
    }
    world.send("dario", "/start qvc_cat");
    last_showing("dario", "Episodi");
    // This token resolves to a folder, but the folder is not available in a monitored library, so
    // the link is refused at that later step.
    world.send("dario", "/start qvc_moved");
    last_showing("dario", "Questa cartella non è più disponibile in una libreria monitorata.");
    world.send("dario", "/start qvf_tok");
    last_showing("dario", "Devi essere registrato per scaricare il file. Usa /login");
    world.send("dario", "/start f_12_-1001");
    last_showing("dario", "Devi essere registrato per farlo. Usa /login");
    EXPECT_TRUE(delivery.calls().empty());

    // In a private bot the visitor is asked before anything opens.
    world.write_config({{"mode", "private"}, {"anti_spam", {{"user_max_hits", 500}}}});
    // The configuration is rewritten while the world runs, with no restart. The same link that
    // opened a card for dario above must now be refused.
    world.send("dario", "/start lib_" + ref);
    last_showing("dario", "Devi essere registrato per aprire questo contenuto. Usa /login");
    world.send("dario", "/start qvc_cat");
    last_showing("dario", "Devi essere registrato per accedere al catalogo. Usa /login");

    // A channel with its minus sign is a valid direct link.
    world.send("anna", "/start f_12_-1001");
    // Waiting for 1 is enough, as none of dario's links started a delivery in this test.
    wait_started(1);
    world.settle();
    ASSERT_EQ(delivery.calls_of("file").size(), 1U);
}

TEST_F(LibraryDeliveries, ForgedAndStaleButtonsAndLinksReachNoDeliveryAndNoOtherUsersRows)
{
    register_users(2); // anna Premium, so that the folder checks of send-all are reached
    // The references are taken before the updates below, so they are well formed and known to the
    // bot. Only the content behind them has gone or moved, which makes these buttons stale, not
    // malformed.
    const auto trashed = file_ref("13");
    const auto moved = file_ref("101");
    const auto gone_folder = folder_ref("big02");
    const auto carla_favourite = favourite(world.carla, folder_ref("s1"));
    const auto carla_history = watched(world.carla, "11");
    index_sql("UPDATE files SET status = 'trashed' WHERE message_id = '13'");
    index_sql("UPDATE files SET parent_id = 'private' WHERE message_id = '101'");
    index_sql("UPDATE folders SET status = 'trashed' WHERE id = 'big02'");
    world.start();
    const auto invalid = bot::bot_text("errors.data_invalid");

    // An alert is the popup that answers a press, a notice is a message in the chat, and nothing
    // means the bot must stay silent.
    enum class Says
    {
        alert,
        notice,
        nothing
    };

    // For an alert the text has to match exactly. For a notice it is enough that a message
    // contains it.
    struct Case
    {
        std::string as, data; // data: a press, or a text when it begins with "/"
        Says says;
        std::string text;
    };

    // Some rows break the format: "sendfile:12" lacks the channel, and "lib:f:2:" has a flag that
    // is neither 0 nor 1. Others are well formed but name the wrong thing: file 21 is asked for in
    // folder big, though the package test finds it in matrix. The rows with carla_favourite and
    // carla_history let anna press ids that belong to carla.
    const std::vector<Case> cases{
        {"anna", "lib:c:" + trashed, Says::notice, "File non più disponibile."},
        {"anna", "lib:c:" + moved, Says::notice, "File non più disponibile."},
        {"anna", "sendfile:31:-1001", Says::notice, "File non più disponibile."},
        {"anna", "sendfile:12", Says::alert, invalid},
        {"anna",
         "sendvfile:0123456789abcdef",
         Says::alert,
         "Pulsante scaduto: riapri la cartella e riprova."},
        {"anna", "apppkgfile:big:21:-1001", Says::notice, "File non più disponibile."},
        {"anna", "apppkg:private", Says::notice, "Cartella non più disponibile nel catalogo."},
        {"anna",
         "apppkgkey:0123456789abcdef",
         Says::notice,
         "Pulsante scaduto: riapri la cartella e riprova."},
        {"anna", "sa:" + folder_ref("big") + ":x:y", Says::alert, invalid},
        {"anna", "sendall:big:1", Says::alert, invalid},
        {"anna", "sendall:private", Says::notice, "La cartella non è più disponibile nel catalogo."},
        {"carla", "forwardall:big", Says::notice, "Premium richiesto"},
        {"anna", "fav:o:" + std::to_string(carla_favourite), Says::notice, "Preferito non trovato."},
        {"anna",
         "fav:r:" + std::to_string(carla_favourite) + ":s:0",
         Says::notice,
         "Nessun preferito in questa categoria."},
        {"anna",
         "cw:o:" + std::to_string(carla_history),
         Says::notice,
         "Elemento non trovato nello storico."},
        {"anna", "fav:l:x:0", Says::alert, invalid},
        {"anna", "profile:recent:2", Says::alert, invalid},
        {"anna", "lib:f:2:" + trashed, Says::alert, invalid},
        {"anna", "lib:f:1:" + gone_folder, Says::alert, "Contenuto non più disponibile."},
        {"anna", "/start f_12_abc", Says::notice, invalid},
        {"anna", "/start f_31_-1001", Says::notice, "Questo file non è più disponibile nel catalogo."},
        {"anna",
         "/start qvf_unknown",
         Says::notice,
         "Questo link file non e' piu' valido. Apri /file e rigenera la lista."},
        {"anna", "/start qvf_secret", Says::notice, "Questo file non è più disponibile nel catalogo."},
        {"anna",
         "/start qvc_abc",
         Says::notice,
         "Questo link catalogo non e' piu' valido. Apri /file e rigenera la lista."},
        {"anna", "/start lib_" + trashed, Says::notice, "Link non disponibile"},
        {"anna", "/start xyz", Says::nothing, ""},
        {"dario", "/start f_12_-1001", Says::notice, "Devi essere registrato per farlo. Usa /login"},
        {"dario", "/start qvf_tok", Says::notice, "Devi essere registrato per scaricare il file. Usa /login"},
    };
    const auto anna_menu = menu("anna");
    const auto carla_menu = menu("carla");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // Dario also gets carla's menu id here, which does no harm because his cases are texts and
        // never use it. A press case for him would need a menu of his own.
        const auto on = c.as == "anna" ? anna_menu.id : carla_menu.id;
        const auto before = world.wait_bot_messages(c.as, 0).size();
        // Several cases expect the same sentence, so the count before the action is the baseline.
        // The first "File non più disponibile." is awaited from 0 to 1, the second from 1 to 2.
        const auto shown = c.says == Says::notice ? count_showing(c.as, c.text) : 0;
        if (c.data.starts_with("/")) {
            world.send(c.as, c.data);
        } else {
            const auto answered = press(c.as, on, c.data);
            ASSERT_TRUE(answered);
            if (c.says == Says::alert) {
                EXPECT_TRUE(answered->alert);
                EXPECT_EQ(answered->text, c.text);
            }
        }
        if (c.says == Says::notice)
            wait_count(c.as, c.text, shown + 1);
        if (c.says == Says::nothing) {
            // Silence gives no event to wait for, so the test allows some time and then compares
            // the number of messages with the one taken before.
            world.settle(600ms);
            EXPECT_EQ(world.wait_bot_messages(c.as, 0).size(), before) << world.transcript(c.as);
        }
    }
    world.settle();
    // The streamed part runs only when the check fails, that is when there is at least one call,
    // so front() is not reached on an empty list.
    EXPECT_TRUE(delivery.calls().empty())
        << delivery.calls().front().kind << " " << delivery.calls().front().message;
    // The replies alone do not prove that carla's rows were left alone, so her favourite and her
    // history item are read back from storage.
    auto counts = storage::bot::favorite_counts(world.carla);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts.value().value("total", 0), 1) << "carla's favourite stays";
    auto history = storage::bot::get_watch_history_item(world.carla, carla_history);
    ASSERT_TRUE(history.ok());
    EXPECT_FALSE(history.value().empty()) << "carla's history stays";
}

TEST_F(LibraryDeliveries, SendAllCopiesOneBatchAndAccountsPerFile)
{
    register_users(2);
    folder("many", "big", "Molti");
    for (int n = 0; n < 55; ++n) {
        // The zero padding makes the order by name equal to the order by number: without it "f10"
        // would sort before "f2", and the check of the first and last names would not hold.
        const auto number = (n < 10 ? "0" : "") + std::to_string(n);
        file(std::to_string(1000 + n), "many", "f" + number + ".mkv");
    }
    delivery.pretend_sent = true;
    // File 104 becomes three source messages. It counts as three in the batch's total but stays
    // one file for the accounting.
    delivery.set_parts(
        "104",
        {{"104", "file4.part1", "-1001"}, {"204", "file4.part2", "-1001"}, {"304", "file4.part3", "-1001"}});
    const auto big = folder_ref("big");
    world.start();
    const auto start = menu("anna");

    // A whole folder: the first 40 by the folder's order.
    ASSERT_TRUE(press("anna", start.id, "forwardall:many"));
    // The folder holds 55 files, so 15 are left out. The order by name makes f00 the first and f39
    // the last of the 40.
    last_showing("anna", "Messaggi inviati: 40 della cartella, massimo 40.");
    ASSERT_EQ(delivery.calls_of("batch").size(), 1U);
    const auto batch = delivery.calls_of("batch").front();
    ASSERT_EQ(batch.refs.size(), 40U);
    EXPECT_EQ(batch.refs.front().file_name, "f00.mkv");
    EXPECT_EQ(batch.refs.back().file_name, "f39.mkv");
    last_showing("anna", "Opzioni");

    // A page of folders only.
    ASSERT_TRUE(press("anna", start.id, "sa:" + big + ":0:15"));
    last_showing("anna", bot::bot_text("messages.no_files"));

    // The page of files, one of them in three parts: three messages and one download of three.
    ASSERT_TRUE(press("anna", start.id, "sa:" + big + ":41:46"));
    // Five files are on this page. Four of them give one message each and file 104 gives three, so
    // 4 + 3 = 7.
    last_showing("anna", "Messaggi inviati: 7 della pagina visualizzata.");
    const auto bound = std::chrono::steady_clock::now() + kBound;
    // The accounting is awaited on its own, because the summary in the chat does not prove that
    // every record has been written.
    while (delivery.calls_of("accounting").size() < 45U && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(5ms);
    std::int64_t parts = 0;
    for (const auto& call : delivery.calls_of("accounting"))
        if (call.message == "104")
            parts = call.count;
    // The starting value 0 also makes the test fail when file 104 has no record at all.
    EXPECT_EQ(parts, 3);
    EXPECT_EQ(delivery.calls_of("accounting").size(), 45U) << "40 + 5 files, one record each";

    // Role 1 and unregistered users are refused.
    const auto carla = menu("carla");
    ASSERT_TRUE(press("carla", carla.id, "sa:" + big + ":40:45"));
    last_showing("carla", "Devi essere utente Premium per usare Scarica tutti.");
    const auto dario = menu("dario");
    ASSERT_TRUE(press("dario", dario.id, "sendall:big"));
    last_showing("dario", "Per inoltrare devi prima registrarti con /login.");

    // Two quick presses: one batch.
    delivery.hold = true;
    (void)world.press_data("anna", start.id, "sendall:big:40:45");
    // This is the third batch to start: the whole folder was the first and the page of files the
    // second. The page of folders and the two refused users started none.
    wait_started(3);
    ASSERT_TRUE(press("anna", start.id, "sendall:big:40:45"));
    last_showing("anna", "Questo inoltro è già in corso o è stato appena completato.");
    delivery.release();
    last_showing("anna", "Messaggi inviati: 7 della pagina visualizzata.");
    world.settle();
    // The total stays at 3 after everything has settled, so the second press did not queue a batch
    // to run later.
    EXPECT_EQ(delivery.calls_of("batch").size(), 3U);
}

TEST_F(LibraryDeliveries, AppPackageButtonsOfLiveContentReachTheDelivery)
{
    register_users();
    world.start();
    const auto start = menu("anna");
    ASSERT_TRUE(press("anna", start.id, "apppkgfile:matrix:21:-1001"));
    ASSERT_TRUE(press("anna", start.id, "apppkg:dark"));
    const auto bound = std::chrono::steady_clock::now() + kBound;
    // Both presses return before the deliveries are sure to be recorded, so the test polls the
    // total over all kinds and then checks each kind separately.
    while (delivery.calls().size() < 2U && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(delivery.calls_of("app_file").size(), 1U);
    EXPECT_EQ(delivery.calls_of("app_file").front().folder, "matrix");
    EXPECT_EQ(delivery.calls_of("app_file").front().file_name, "Matrix.1999.mkv");
    ASSERT_EQ(delivery.calls_of("app_folder").size(), 1U);
    EXPECT_EQ(delivery.calls_of("app_folder").front().folder, "dark");
    // A second press within the debounce is told the preparation runs.
    const auto again = press("anna", start.id, "apppkg:dark");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "Preparazione App già in corso o appena completata.");
}

} // namespace

namespace {

// Here the channel, the post and the bot's rights exist in the simulated Telegram, because a real
// copy needs a source message that can be read.
TEST_F(LibraryDeliveriesCopy, TheFakeCopiesTheSourceMessageIntoTheChatThroughTheQueue)
{
    register_users();
    auto& admin = world.telegram->admin();
    mtproto::sim::ChannelSpec wanted;
    wanted.owner = qv::test::BotWorld::ref_of("owner");
    wanted.title = "Archivio";
    wanted.username = "archivio_qv";
    const auto channel = admin.add_channel(wanted);
    ASSERT_TRUE(channel.ok()) << channel.error().message;
    // The bot is made an administrator of the source channel before the delivery has to copy from
    // it.
    ASSERT_TRUE(admin.set_admin("@archivio_qv", "@qv_main_bot", mtproto::AdminRights::all()).ok());
    const auto posted = world.telegram->post_document(
        "@archivio_qv", qv::test::BotWorld::ref_of("owner"), "episodio", "Dark.S01E04.mkv");
    file(std::to_string(posted.id), "s1", "Dark.S01E04.mkv");
    // The index row must name the channel just created. Its id is known only at run time, so it is
    // written over the row that file() has added.
    index_sql("UPDATE files SET channel_id = '" + std::to_string(channel.value()) + "' WHERE message_id = '" +
              std::to_string(posted.id) + "'");
    // The reference is built from the same message and channel ids as the index row, as the card
    // button is resolved through them.
    const auto ref = remember(bot::describe_file(std::to_string(posted.id), std::to_string(channel.value())));
    delivery.copy = true;
    world.start();
    const auto start = menu("anna");
    ASSERT_TRUE(press("anna", start.id, "lib:c:" + ref));
    // The test waits for any message of the bot that carries media. The menu does not count, since
    // std::monostate stands for a message without media.
    const auto copied = world.wait_bot_until(
        "anna",
        [](const auto& messages) {
            return std::any_of(messages.begin(), messages.end(), [](const auto& m) {
                return !std::holds_alternative<std::monostate>(m.media);
            });
        },
        kBound);
    // The wait also returns when its time runs out, so the condition is checked again on the
    // messages it returned.
    EXPECT_TRUE(std::any_of(copied.begin(), copied.end(), [](const auto& m) {
        return !std::holds_alternative<std::monostate>(m.media);
    })) << world.transcript("anna");
    ASSERT_EQ(delivery.calls_of("file").size(), 1U);
    EXPECT_EQ(delivery.calls_of("file").front().channel, std::to_string(channel.value()));
}

} // namespace
