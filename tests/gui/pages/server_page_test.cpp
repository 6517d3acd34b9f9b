/*
 * Drives the server page's ServerTab through scripted services and checks what it shows and what
 * it asks for. The fixture's make() ties a tab to a fake server, an in-memory settings document, a
 * fake prompter and a stream registry. A test calls a tab method or clicks a button, the call
 * reaches the fake server or the document, and the fake's signals bring the new state back to the
 * pill, the buttons, the cards and the console. The fixture's own fields then tell what the page
 * did. Settings are loaded and saved with a delay, so those tests wait for a visible sign before
 * they compare.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>

#include "pages/server/server_tab.h"
#include "pages/server/stream_cards/stream_card.h"
#include "streaming/http/server_config.h"
#include "streaming/streamer/active_streamers.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::pages::server {
namespace {

/// The window's server as a script: it records the starts and stops the page asks for.
class FakeServer final : public ServerControl
{
public:
    bool running() const override { return is_running; }

    // The request is counted and the log callback run before the state is looked at. A start on a
    // running server therefore still counts and logs "guard ran", but changes nothing and emits no
    // signal.
    StartAnswer start(QWidget*, const std::function<void(const QString&)>& log) override
    {
        ++starts;
        if (log)
            log(QStringLiteral("guard ran"));
        if (is_running)
            return {Start::already_running, {}};
        // Set before the emission, so a slot that calls running() while the signal is delivered
        // already sees the new state.
        is_running = true;
        Q_EMIT running_changed(true);
        return {Start::started, {}};
    }

    // Has no check of the state: stopping twice counts 2 and emits twice. The counter thus tells
    // how often the page asked, not how often the server went down.
    void stop() override
    {
        ++stops;
        is_running = false;
        Q_EMIT running_changed(false);
    }

    /// The thread's set-up failed: its end is the stopped state.
    void fail_set_up()
    {
        // Neither counter moves here, which separates a server that ended by itself from one the
        // page stopped. The error line goes out before the state change, so it is reported while
        // the page still shows the server as active.
        is_running = false;
        Q_EMIT log_line(QStringLiteral("Setup server error: address in use"));
        Q_EMIT running_changed(false);
    }

    bool is_running = false;
    int starts = 0;
    int stops = 0;
};

// Cancelling has no effect, so a card that disappears in a test was removed by the page and not by
// a stream reacting to the cancel.
struct NoCancel final : streaming::StreamCanceller
{
    void cancel_stream(std::optional<double>) override {}
};

// Holds what the tab's callbacks reach through the captured this pointer. The tab must be gone
// before the fixture is, which the tests ensure by keeping it in a local unique_ptr.
class ServerPage : public ::testing::Test
{
protected:
    // The default delay of one hour is far longer than a test lasts, so the automatic start stays
    // out of the way and the starts counter shows explicit requests alone.
    std::unique_ptr<ServerTab> make(std::chrono::milliseconds delay = std::chrono::hours(1))
    {
        ServerTabServices services;
        services.server = server;
        services.config = config;
        // Answers with the document as it stands at the call, so a test that wants stored values
        // loaded has to fill it before make().
        services.settings.read = [this]() -> Result<nlohmann::json> {
            return document;
        };
        // Replaces the whole document instead of merging. A key that the page did not carry over
        // from its last read would be lost, and the threshold test uses this to prove that OTHER
        // survives.
        services.settings.save = [this](const nlohmann::json& next) -> Result<void> {
            document = next;
            return ok_result();
        };
        services.index_path = [this] {
            return root / "database.db";
        };
        // The prompter and the registry are handed over by address, so both have to outlive the
        // tab.
        services.prompter = &prompter;
        services.auto_start_delay = delay;
        services.streams.registry = &registry;
        // Does not set the scroll property, so the tab is expected to put this page inside a
        // scroll area. The object name lets a test find it through that wrapper.
        services.sub_pages[QStringLiteral("media_library_tab")] = [](QWidget*) -> QWidget* {
            auto* page = new QLabel(QStringLiteral("libraries"));
            page->setObjectName(QStringLiteral("fakeLibraries"));
            return page;
        };
        // The property says that the page scrolls by itself, and the tab must then insert it
        // directly.
        services.sub_pages[QStringLiteral("media_inspector_tab")] = [](QWidget*) -> QWidget* {
            auto* page = new QLabel(QStringLiteral("inspector"));
            page->setProperty("quiverly_no_outer_scroll", true);
            return page;
        };
        // A factory that throws: the tab has to catch this and show the exception's text in place
        // of the page.
        services.sub_pages[QStringLiteral("webdav_tab")] = [](QWidget*) -> QWidget* {
            throw std::runtime_error("rotto");
        };
        // Reached by showing the inspector sub-page, not by a tool key of its own; homes counts
        // the calls.
        services.tools[QStringLiteral("show:media_inspector_tab")] = {QStringLiteral("Ispeziona Libreria"),
                                                                      [this](QWidget*) {
                                                                          ++homes;
                                                                      }};
        services.tools[QStringLiteral("tmdb_duplicates")] = {QStringLiteral("Doppioni TMDB"),
                                                             [this](QWidget*) {
                                                                 tools.push_back("dup");
                                                             }};
        // Throws to take the failure path. The label given here turns up twice in the resulting
        // box, as its title and inside its message.
        services.tools[QStringLiteral("missing_episodes")] = {QStringLiteral("Episodi mancanti"),
                                                              [](QWidget*) {
                                                                  throw std::runtime_error("nessun dato");
                                                              }};
        services.tools[QStringLiteral("skip_intro")] = {QStringLiteral("Skip Intro"), [this](QWidget*) {
                                                            tools.push_back("skip");
                                                        }};
        return std::make_unique<ServerTab>(std::move(services));
    }

    // Lines come back joined by a newline, so one search string can span two of them and prove
    // their order.
    static std::string console_text(const ServerTab& tab)
    {
        return tab.console()->toPlainText().toStdString();
    }

    test::TempDataRoot root;
    // Shared, so the same fake outlives a tab. The restart test builds two tabs one after the
    // other on it, and the state and the counters carry over.
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<streaming::http::Config> config = std::make_shared<streaming::http::Config>();
    nlohmann::json document = nlohmann::json::object();
    test::FakePrompter prompter;
    streaming::ActiveStreamers registry;
    std::shared_ptr<NoCancel> canceller = std::make_shared<NoCancel>();
    int homes = 0;
    std::vector<std::string> tools;
};

TEST_F(ServerPage, ItAdoptsTheWindowsRunningServerWithoutAStart)
{
    // Set directly, with no signal and before make(), so the page can learn of the running server
    // only by asking for its state.
    server->is_running = true;
    auto tab = make();
    EXPECT_EQ(server->starts, 0);
    EXPECT_EQ(tab->status_pill()->text(), QStringLiteral("Server attivo"));
    EXPECT_FALSE(tab->start_button()->isEnabled());
    EXPECT_TRUE(tab->stop_button()->isEnabled());
    EXPECT_NE(console_text(*tab).find("Server già attivo sulla porta 8083."), std::string::npos);
    // The tab carries the same property its sub-pages use to say that they need no scroll area
    // around them.
    EXPECT_TRUE(tab->property("quiverly_no_outer_scroll").toBool());
}

TEST_F(ServerPage, WithoutAServerItStartsOnceTheDelayHasPassedThroughThePortGuard)
{
    auto tab = make(std::chrono::milliseconds(150));
    // A count of zero right after make() shows that the start is put off and not done during
    // construction.
    EXPECT_EQ(server->starts, 0);
    EXPECT_NE(console_text(*tab).find("Avvio server programmato dopo startup idle."), std::string::npos);
    ASSERT_TRUE(test::wait_until([&] { return server->starts == 1; }));
    EXPECT_EQ(tab->status_pill()->text(), QStringLiteral("Server attivo"));
    // The callback's line stands directly before the tab's own, so the tab gave start() its
    // console to log into and reported the outcome afterwards.
    EXPECT_NE(console_text(*tab).find("guard ran\nServer avviato."), std::string::npos);
    tab->start_server_now(); // the window's thread already runs: only the notice
    EXPECT_NE(console_text(*tab).find("Server già attivo sulla porta 8083."), std::string::npos);
}

TEST_F(ServerPage, AFailedStartIsShownStoppedWithItsErrorInTheConsole)
{
    auto tab = make();
    tab->start_server_now();
    ASSERT_EQ(tab->status_pill()->text(), QStringLiteral("Server attivo"));
    // The page gets no return value for this failure, because its start was already answered with
    // success. Only the signals can take it back to the stopped look.
    server->fail_set_up();
    EXPECT_EQ(tab->status_pill()->text(), QStringLiteral("Server in attesa"));
    EXPECT_TRUE(tab->start_button()->isEnabled());
    EXPECT_FALSE(tab->stop_button()->isEnabled());
    EXPECT_NE(console_text(*tab).find("Setup server error: address in use"), std::string::npos);
    // The thread handle must be empty again, or the page would go on offering a server that has
    // ended.
    EXPECT_FALSE(tab->server_thread());
}

TEST_F(ServerPage, StoppingTheServerRemovesEveryCard)
{
    auto tab = make();
    tab->start_server_now();
    // add() returns the id that ties a stream to its card. These three and the FUSE stream below
    // get different ids, hence four cards although the address is the same.
    for (int i = 0; i < 3; ++i)
        tab->on_stream_started(QStringLiteral("Film%1.mkv").arg(i),
                               QStringLiteral("10.0.0.5"),
                               QStringLiteral("VLC"),
                               {},
                               registry.add(10 + i, canceller));
    tab->on_stream_started(QStringLiteral("Film.mkv"),
                           QStringLiteral("10.0.0.5"),
                           QStringLiteral("x [Quiverly-FUSE]"),
                           {},
                           registry.add(20, canceller));
    EXPECT_EQ(tab->board()->card_count(), 4);
    // Goes through the button's signal and the page's own stop handling. The fake emits its state
    // change inside stop(), so the checks below need no wait.
    tab->stop_button()->click();
    EXPECT_EQ(server->stops, 1);
    EXPECT_EQ(tab->board()->card_count(), 0);
    // The counters must fall with the cards, or they would report streams that no longer have one.
    EXPECT_EQ(tab->board()->metric_card(QStringLiteral("strm"))->value(), QStringLiteral("0"));
    EXPECT_EQ(tab->status_pill()->text(), QStringLiteral("Server in attesa"));
    EXPECT_NE(console_text(*tab).find("Server fermato."), std::string::npos);
}

TEST_F(ServerPage, SubPagesAreBuiltOnFirstAccessAndUnknownKeysDoNothing)
{
    auto tab = make();
    ASSERT_EQ(tab->tabs()->count(), 7);
    // The tab bar is hidden, so switching pages goes through select_subtab().
    EXPECT_TRUE(tab->tabs()->tabBar()->isHidden());
    tab->select_subtab(1);
    EXPECT_EQ(tab->current_subtab(), 1);
    ASSERT_NE(tab->sub_page(QStringLiteral("media_library_tab")), nullptr);
    // findChild looks at descendants and not at the widget itself, so a hit proves that something
    // stands between the tab widget and the page.
    EXPECT_NE(tab->tabs()->widget(1)->findChild<QLabel*>(QStringLiteral("fakeLibraries")), nullptr)
        << "wrapped in a scroll area";
    EXPECT_NE(console_text(*tab).find("Scheda Gestione Librerie caricata."), std::string::npos);
    // A number given as text is accepted like the number itself.
    tab->select_subtab(QStringLiteral("2"));
    EXPECT_EQ(tab->current_subtab(), 2);
    EXPECT_EQ(tab->tabs()->widget(2), tab->sub_page(QStringLiteral("media_inspector_tab")))
        << "it scrolls by itself";
    EXPECT_EQ(homes, 1) << "showing the inspector returns it to its catalogue";
    // make() registers no factory for these two, so a label with the notice takes their place.
    for (const QVariant& key : {QVariant(3), QVariant(4)}) {
        tab->select_subtab(key);
        auto* label = qobject_cast<QLabel*>(tab->tabs()->currentWidget());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QStringLiteral("Scheda non disponibile: modulo non in questa build"));
    }
    tab->select_subtab(5);
    EXPECT_EQ(qobject_cast<QLabel*>(tab->tabs()->currentWidget())->text(),
              QStringLiteral("Scheda non disponibile: rotto"));
#ifdef __linux__
    // Selecting index 6 is checked on Linux alone, while the count of seven above is expected on
    // each platform.
    tab->select_subtab(6);
    EXPECT_EQ(tab->current_subtab(), 6);
#endif
    tab->select_subtab(0);
    EXPECT_EQ(tab->current_subtab(), 0);
    // One past the last index, a negative number and a word: none may move the page away from the
    // current tab.
    for (const QVariant& key : {QVariant(7), QVariant(-1), QVariant(QStringLiteral("x"))}) {
        tab->select_subtab(key);
        EXPECT_EQ(tab->current_subtab(), 0);
    }
}

TEST_F(ServerPage, TheDirectToolsOpenTheInspectorAndSayWhenTheyFail)
{
    auto tab = make();
    // These keys are not tab numbers but names of registered tools, so the tool runs, and the
    // inspector at index 2 becomes the current tab.
    tab->select_subtab(QStringLiteral("tmdb_duplicates"));
    tab->select_subtab(QStringLiteral("skip_intro"));
    EXPECT_EQ(tools, (std::vector<std::string>{"dup", "skip"}));
    EXPECT_EQ(tab->current_subtab(), 2);
    tab->select_subtab(QStringLiteral("missing_episodes"));
    // Stops the test here if no box was shown, because back() on an empty list is undefined.
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(prompter.boxes.back(), "Episodi mancanti | Impossibile aprire Episodi mancanti:\nnessun dato");
}

TEST_F(ServerPage, TheEndpointCardMasksOnAClick)
{
    // The rule behind the cases: the host is hidden while scheme, port and path stay. Without a
    // port a fixed text replaces the host, and without a scheme, or with an empty string, that
    // text stands alone with a space in it.
    const struct
    {
        const char* endpoint;
        const char* masked;
    } cases[] = {
        {"http://192.168.1.10:8083", "http://xxx.xxx.xxx.xxx:8083"},
        {"https://host.example:8443/media/x", "https://xxx.xxx.xxx.xxx:8443/media/x"},
        {"https://host.example", "https://endpoint-nascosto"},
        {"host.example", "endpoint nascosto"},
        {"", "endpoint nascosto"},
    };

    for (const auto& c : cases)
        EXPECT_EQ(mask_endpoint(QString::fromUtf8(c.endpoint)).toStdString(), c.masked) << c.endpoint;
    auto tab = make();
    EXPECT_EQ(tab->endpoint_card()->value(), QStringLiteral("http://localhost:8083"));
    // The masked text cannot be turned back into the address, so the second toggle succeeds only
    // if the real endpoint is kept apart from what the card shows.
    tab->toggle_endpoint_hidden();
    EXPECT_EQ(tab->endpoint_card()->value(), QStringLiteral("http://xxx.xxx.xxx.xxx:8083"));
    tab->toggle_endpoint_hidden();
    EXPECT_EQ(tab->endpoint_card()->value(), QStringLiteral("http://localhost:8083"));
}

TEST_F(ServerPage, TheThresholdBoxSavesAndAppliesAtOnce)
{
    document = {{"STREAM_SINGLE_BOT_PART_THRESHOLD", 5}, {"OTHER", 1}};
    auto tab = make();
    // The box stays disabled until the stored settings have been read; before that its value need
    // not be the stored 5.
    ASSERT_TRUE(test::wait_until([&] { return tab->threshold_box()->isEnabled(); }));
    EXPECT_EQ(tab->threshold_box()->value(), 5);
    // Changing the value from code emits the spin box's change signal as typing would, and that
    // alone starts the save.
    tab->threshold_box()->setValue(7);
    ASSERT_TRUE(test::wait_until([&] {
        return console_text(*tab).find("Multi stream part salvato: 7 (probe sempre a 1 bot).") !=
               std::string::npos;
    }));
    EXPECT_EQ(document["STREAM_SINGLE_BOT_PART_THRESHOLD"], 7);
    // The save also writes the public address, which the document did not contain at the start.
    EXPECT_EQ(document["SERVER_PUBLIC_STREAM_BASE_URL"], "http://localhost:8083");
    EXPECT_EQ(document["OTHER"], 1);
    EXPECT_EQ(config->values().SINGLE_BOT_PART_THRESHOLD, 7);
}

TEST_F(ServerPage, SavedSettingsRestartARunningServer)
{
    auto tab = make();
    tab->start_server_now();
    bool edited = false;
    // The dialog is replaced by a fixed answer: the page's own flow is under test here.
    ServerTabServices services;
    (void)services;
    // Destroying the first tab does not stop the shared server. The second tab therefore finds it
    // running, with starts already at 1.
    tab.reset();
    {
        ServerTabServices with_dialog;
        with_dialog.server = server;
        with_dialog.config = config;
        with_dialog.settings.read = [this]() -> Result<nlohmann::json> {
            return document;
        };
        with_dialog.settings.save = [this](const nlohmann::json& next) -> Result<void> {
            document = next;
            return ok_result();
        };
        with_dialog.prompter = &prompter;
        with_dialog.auto_start_delay = std::chrono::hours(1);
        // Stands for a user who confirms the dialog with a public address on port 8090, a loopback
        // bind on 8091 and a threshold of 3.
        with_dialog.edit_settings = [&edited](QWidget*, const streaming::http::ServerSettings&) {
            edited = true;
            return std::optional(
                streaming::http::normalize_server_settings("192.168.1.10", 8090, "127.0.0.1", 8091, 3));
        };
        auto page = std::make_unique<ServerTab>(std::move(with_dialog));
        ASSERT_TRUE(server->is_running);
        page->modify_server_settings();
        // The save ends after modify_server_settings() has returned, so the box is awaited before
        // anything is compared.
        ASSERT_TRUE(test::wait_until([&] { return !prompter.boxes.empty(); }));
        EXPECT_TRUE(edited);
        EXPECT_EQ(
            prompter.boxes.back(),
            "Impostazioni aggiornate | Le impostazioni server sono state salvate per questo dispositivo.");
        EXPECT_EQ(server->stops, 1);
        // One start came from the first tab and one from the restart; the single stop lies between
        // them.
        EXPECT_EQ(server->starts, 2);
        EXPECT_EQ(config->stream_base_url(), "http://192.168.1.10:8090");
        EXPECT_EQ(page->endpoint_card()->value(), QStringLiteral("http://192.168.1.10:8090"));
        const std::string text = console_text(*page);
        EXPECT_NE(text.find("Impostazioni server salvate: STRM=http://192.168.1.10:8090 bind=127.0.0.1:8091 "
                            "multi_stream_part=3"),
                  std::string::npos);
        EXPECT_NE(text.find("Server fermato per applicare le nuove impostazioni."), std::string::npos);
        EXPECT_EQ(page->threshold_box()->value(), 3);
    }
    ::unsetenv(streaming::http::kPublicBaseEnv);
}

TEST_F(ServerPage, TheLivePageWithFourKindsOfCardsOnARealDisplay)
{
    auto tab = make();
    tab->start_server_now();
    const char* agents[] = {
        "VLC/3.0.18", "Quiverly-Probe/1.0 ffprobe", "rclone/v1.60 [Quiverly-WebDAV]", "Quiverly-FUSE/1.0"};
    for (int i = 0; i < 4; ++i) {
        const double id = registry.add(100 + i, canceller);
        tab->on_stream_started(QStringLiteral("The_Film-2020.mkv"),
                               QStringLiteral("192.168.1.%1").arg(20 + i),
                               QString::fromUtf8(agents[i]),
                               {},
                               id);
        // File name and address are left empty: the id alone has to find the card. The four cards
        // get 12.5, 25, 37.5 and 50 percent.
        tab->on_stream_progress({}, {}, QVariant(12.5 * (i + 1)), id);
        tab->on_stream_metadata(id,
                                QVariantMap{{"bot_labels", QVariantList{"@film_bot1", "@film_bot2"}},
                                            {"stream_mode", "multi"},
                                            {"target_bot_count", 3},
                                            {"throughput_15s_mib_s", 4.2},
                                            {"first_byte_ms", 240}});
    }
    // Brings the cards up to date before the picture is taken. The count does not depend on it,
    // since the stop test reads it without a flush.
    tab->board()->flush_cards();
    EXPECT_EQ(tab->board()->card_count(), 4);
    tab->append_log(
        QStringLiteral("[2026-01-01 10:00:00,000][server][INFO] Server started on 127.0.0.1:8083"));
    test::save_page_shot(*tab, QStringLiteral("server_page.png"), QSize(1120, 760));
}

} // namespace
} // namespace qv::pages::server
