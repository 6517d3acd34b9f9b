// The guided TMDB identification dialog over a small media database and a loopback TMDB: a single result
// associated by itself, automatic mode running to its end, the last entry waiting, the missing key, an
// unreachable TMDB, navigation refused while an association runs and a failed write keeping the item. With
// QV_SHOT_DIR on a real display the results with their posters are saved as a picture.

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>

#include "pages/inspector/dialogs/manual_identify_dialog.h"
#include "storage/media/media_settings.h"
#include "support/fake_prompter.h"
#include "support/fixture_http_server.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/test_data.h"
#include "ui/page_hooks.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::pages::inspector {
namespace {

namespace mt = media::inspector::test;
using nlohmann::json;

// Makes the PNG bytes of a poster in memory for the loopback server to send. The gradient covers
// the whole rectangle, which matters because a new QImage starts with undefined pixels.
std::string poster_png(int hue)
{
    QImage image(QSize(90, 135), QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, 135);
    gradient.setColorAt(0, QColor::fromHsv(hue % 360, 170, 230));
    gradient.setColorAt(1, QColor::fromHsv((hue + 80) % 360, 220, 70));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor::fromHsv((hue + 180) % 360, 140, 250));
    painter.drawEllipse(QPoint(45, 50), 25, 25);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix to tell it from.
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

/// A TMDB search answer with `n` films named after the query.
std::string search_answer(const std::string& name, int n)
{
    json results = json::array();
    // Result i gets id 603 + i, so the first result is the one details_route can answer. For
    // "Beta" with n = 2 the titles are "Beta" (603) and "Beta 2" (604), with the posters p0 and p1
    // that SetUp serves.
    for (int i = 0; i < n; ++i)
        results.push_back({{"id", 603 + i},
                           {"title", name + (i == 0 ? "" : " " + std::to_string(i + 1))},
                           {"original_title", name},
                           {"release_date", "1999-03-3" + std::to_string(i)},
                           {"poster_path", "/p" + std::to_string(i) + ".png"},
                           {"vote_average", 8.0 - i},
                           {"vote_count", 100},
                           {"overview", "Trama di " + name}});
    return json{{"page", 1}, {"results", results}, {"total_results", n}}.dump();
}

// Records the backups the dialog asks for and ignores the other hooks.
class SpyHooks final : public ui::MediaLibraryHooks
{
public:
    void add_library() override {}

    void start_scan(std::int64_t, bool) override {}

    void schedule_auto_backup(const QString& reason, bool force) override
    {
        // The flag is folded into the text, so one comparison checks both the reason and whether
        // the backup was forced.
        backups.push_back(reason.toStdString() + (force ? " (force)" : ""));
    }

    void on_catalogue_changed(std::function<void()>) override {}

    std::vector<std::string> backups;
};

// Joins a temporary media database, a loopback TMDB and one film library. A test adds its routes
// and films, sets skip_ms if it needs a short timer, and only then calls open(), which passes
// these on to the dialog.
class IdentifyDialogGui : public mt::InspectorFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because the settings below need its database and root
        // folder.
        mt::InspectorFixture::SetUp();
        ASSERT_TRUE(storage::media::set_setting(m_media, "tmdb_api_key", "test-key").ok());
        // The image cache lives under the test's own root, so posters are fetched from the server
        // and not found from another run.
        ASSERT_TRUE(
            storage::media::set_setting(m_media, "image_cache_dir", (m_root / "cache").string()).ok());
        lib = library("Film");
        // Three posters are enough for the largest search answer used here; their paths match the
        // poster_path values of search_answer.
        for (int i = 0; i < 3; ++i) {
            qv::test::FixtureRoute poster;
            poster.path = "/t/p/w342/p" + std::to_string(i) + ".png";
            poster.answer.headers = {{"Content-Type", "image/png"}};
            poster.answer.body = poster_png(40 + 90 * i);
            server.add(poster);
        }
    }

    void TearDown() override { m_dialog.reset(); }

    // Answers a film search for exactly this query. With times = 1 the route serves one request
    // and leaves the next to a later route for the same query, which lets a repeated search give
    // another result.
    void search_route(const std::string& query, int results, int times = 0)
    {
        qv::test::FixtureRoute route;
        route.path = "/3/search/movie";
        route.query = {{"query", query}};
        route.answer.body = search_answer(query, results);
        route.times = times;
        server.add(route);
    }

    // Serves the details of film 603 alone, so an association succeeds only with the first search
    // result. The delay keeps an association running long enough to be observed.
    void details_route(std::chrono::milliseconds delay = {})
    {
        qv::test::FixtureRoute route;
        route.path = "/3/movie/603";
        route.answer.body = qv::test::read_text_file(qv::test::test_data_path("media/tmdb/movie_603.json"));
        route.answer.delay = delay;
        server.add(route);
    }

    // Adds a film together with its queued identification task. The tests follow that task's
    // status to see whether the film was associated.
    std::int64_t film(const std::string& title)
    {
        const auto id = item(lib, "movie", title);
        sql("INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, payload_json, "
            "created_at, "
            "updated_at) VALUES (" +
            std::to_string(lib) + ", " + std::to_string(id) +
            ", 'manual_identify', 'queued', '{}', 't', 't')");
        return id;
    }

    // A queue entry carries only the id, so the dialog has to get the title it searches for from
    // the database.
    json row(std::int64_t id) { return json{{"id", id}}; }

    // Builds and shows the dialog over the given queue. A second call replaces the first dialog,
    // so a reference returned earlier must not be used afterwards.
    ManualIdentifyDialog& open(std::vector<json> queue, bool automatic = false, std::string base = {})
    {
        IdentifyDialogServices services(m_media);
        services.prompter = &prompter;
        services.media_library = [this]() -> ui::MediaLibraryHooks* {
            return &hooks;
        };
        // A test may pass another base address to reach a server that does not answer; otherwise
        // the fixture's own server is used.
        if (base.empty())
            base = server.base_url();
        services.tmdb_endpoints =
            media::scrapers::TmdbEndpoints{base + "/3", base + "/t/p", std::chrono::seconds(5)};
        // Read once, here: changing skip_ms after open() has no effect on a dialog already built.
        services.skip_interval_ms = skip_ms;
        m_dialog = std::make_unique<ManualIdentifyDialog>(
            std::move(services), lib, std::nullopt, nullptr, std::move(queue), automatic);
        m_dialog->show();
        return *m_dialog;
    }

    // The task's status can change in the database while the dialog is still finishing, so tests
    // wait for this before they read its text, queue or backups.
    bool settled()
    {
        return qv::test::wait_until(
            [&] { return !m_dialog->associating() && m_dialog->running_workers() == 0; });
    }

    std::string status_of(std::int64_t id)
    {
        return scalar(
            "SELECT status FROM media_pending_tasks WHERE task_type = 'manual_identify' AND item_id = " +
            std::to_string(id));
    }

    // Counts the searches the server really received, which shows repeated searches that the
    // dialog's text would not reveal.
    int searches() const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path == "/3/search/movie" ? 1 : 0;
        return n;
    }

    std::int64_t lib = 0;
    // The long default keeps the skip timer out of the way in tests that are not about it.
    int skip_ms = 15000;
    qv::test::FixtureHttpServer server;
    qv::test::FakePrompter prompter;
    SpyHooks hooks;
    std::unique_ptr<ManualIdentifyDialog> m_dialog;
};

TEST_F(IdentifyDialogGui, ASingleResultIsAssociatedByItselfWhileCercaTmdbAssociatesNothing)
{
    search_route("Solo", 1);
    details_route();
    const auto solo = film("Solo");
    auto& dialog = open({row(solo)});
    ASSERT_TRUE(qv::test::wait_until([&] { return status_of(solo) == "completed"; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(dialog.status_text(), QStringLiteral("Nessun media in coda per associazione manuale."));
    // The title now comes from the served details of film 603, which shows that the association
    // wrote the item and not just the task.
    EXPECT_EQ(scalar("SELECT title FROM media_items WHERE id = " + std::to_string(solo)), "The Matrix");
    EXPECT_EQ(hooks.backups, (std::vector<std::string>{"associazione guidata completata (force)"}));

    // Two results at first: nothing happens; "Cerca TMDb" then finds one and still waits for the person.
    search_route("Doppio", 2, 1);
    search_route("Doppio", 1);
    const auto twice = film("Doppio");
    auto& again = open({row(twice)});
    ASSERT_TRUE(qv::test::wait_until([&] { return again.result_count() == 2; }));
    again.search_btn->click();
    ASSERT_TRUE(
        qv::test::wait_until([&] { return again.result_count() == 1 && again.running_workers() == 0; }));
    // Nothing is expected to happen, so there is no condition to wait for; a fixed pause gives an
    // unwanted association time to show itself.
    QTest::qWait(400);
    EXPECT_EQ(status_of(twice), "queued");
    EXPECT_FALSE(again.associating());
    EXPECT_EQ(again.queue().size(), 1u);
    EXPECT_FALSE(again.skip_timer_active()) << "Cerca TMDb stops the skip timer";
}

TEST_F(IdentifyDialogGui, AutomaticModeRunsToTheEndOfItsQueueAndAsksForOneBackup)
{
    // The three films cover one result, several results and none. "Beta" must take its first
    // result, since only film 603 has details to serve.
    search_route("Alfa", 1);
    search_route("Beta", 2);
    search_route("Gamma", 0);
    details_route();
    // A short interval lets the timer move the queue along within the test.
    skip_ms = 300;
    const auto a = film("Alfa");
    const auto b = film("Beta");
    const auto c = film("Gamma");
    auto& dialog = open({row(a), row(b), row(c)}, true);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return dialog.status_text().startsWith(QStringLiteral("Associazione automatica conclusa")); }));
    EXPECT_EQ(dialog.status_text(),
              QStringLiteral("Associazione automatica conclusa: 2 associati, 1 senza risultato."));
    ASSERT_TRUE(settled());
    EXPECT_EQ(status_of(a), "completed");
    EXPECT_EQ(status_of(b), "completed");
    // A film without results keeps its task, so it can still be identified by hand later.
    EXPECT_EQ(status_of(c), "queued");
    const int searched = searches();
    QTest::qWait(900); // three skip intervals: nothing repeats
    EXPECT_EQ(searches(), searched);
    // Two films were associated, but the backup is asked for once, at the end of the run.
    EXPECT_EQ(hooks.backups.size(), 1u);
}

TEST_F(IdentifyDialogGui, TheLastEntryWaitsForThePersonAndItsPostersShow)
{
    search_route("Ultimo", 3);
    skip_ms = 200;
    const auto last = film("Ultimo");
    auto& dialog = open({row(last)});
    ASSERT_TRUE(qv::test::wait_until([&] {
        // The count is checked first because item(i) gives null for a row that does not exist yet.
        if (dialog.result_count() != 3)
            return false;
        for (int i = 0; i < 3; ++i)
            if (dialog.results_list->item(i)->icon().isNull())
                return false;
        return true;
    }));
    EXPECT_TRUE(dialog.details_text().startsWith(
        QStringLiteral("Titolo: Ultimo\nTitolo originale: Ultimo\nAnno: 1999")));
    // Four skip intervals of 200 ms, in which a timer still running would have searched again or
    // moved on.
    QTest::qWait(800);
    EXPECT_EQ(searches(), 1) << "the timer does not search the last entry again";
    EXPECT_FALSE(dialog.skip_timer_active());
    EXPECT_EQ(status_of(last), "queued");
    qv::test::save_page_shot(dialog, QStringLiteral("identify_dialog.png"), QSize(980, 680));
}

TEST_F(IdentifyDialogGui, AMissingKeyIsWarnedAboutOnce)
{
    // Overwrites the key that SetUp stored, before the dialog reads it.
    ASSERT_TRUE(storage::media::set_setting(m_media, "tmdb_api_key", "").ok());
    skip_ms = 200;
    auto& dialog = open({row(film("Uno")), row(film("Due"))});
    ASSERT_TRUE(qv::test::wait_until([&] { return !prompter.boxes.empty(); }));
    // Going forward and back visits entries again, and none of these visits may bring up a second
    // box.
    dialog.next_btn->click();
    dialog.prev_btn->click();
    QTest::qWait(600);
    EXPECT_EQ(
        prompter.boxes,
        (std::vector<std::string>{"TMDb | Inserisci prima una TMDb API key nelle impostazioni media."}));
    EXPECT_FALSE(dialog.skip_timer_active());
    EXPECT_EQ(searches(), 0);
}

TEST_F(IdentifyDialogGui, AnUnreachableTmdbIsSaidAndTheItemStays)
{
    std::string gone;
    {
        // The server lives only inside this block. Its address is kept, but nothing listens there
        // once the block ends, so connections fail.
        qv::test::FixtureHttpServer ended;
        gone = ended.base_url();
    }
    skip_ms = 200;
    const auto id = film("Irraggiungibile");
    // Automatic mode with a second entry is the hard case: an error taken for "no results" would
    // make the dialog move on to "Altro".
    auto& dialog = open({row(id), row(film("Altro"))}, true, gone);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return dialog.status_text().startsWith(QStringLiteral("TMDb non raggiungibile: ")); }));
    // Three skip intervals, so a timer left running would have changed the index by now.
    QTest::qWait(600);
    EXPECT_TRUE(dialog.details_text().startsWith(QStringLiteral("TMDb non raggiungibile: ")));
    EXPECT_EQ(dialog.index(), 0u) << "not skipped";
    EXPECT_EQ(status_of(id), "queued") << "not associated";
}

TEST_F(IdentifyDialogGui, NavigationIsRefusedWhileAnAssociationRuns)
{
    // Two results keep the dialog from associating by itself, so the association starts at the
    // click below.
    search_route("Lento", 2);
    // The details take 1.5 seconds, which leaves the association running during all the attempts
    // that follow.
    details_route(std::chrono::milliseconds(1500));
    const auto slow = film("Lento");
    const auto other = film("Dopo");
    search_route("Dopo", 2);
    auto& dialog = open({row(slow), row(other)});
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.result_count() == 2; }));
    dialog.associate_btn->click();
    ASSERT_TRUE(dialog.associating());
    for (QPushButton* b : {dialog.next_btn, dialog.skip_btn, dialog.prev_btn, dialog.associate_btn}) {
        EXPECT_FALSE(b->isEnabled());
        b->click();
    }
    // A disabled button ignores click(), so the methods are also called directly to check that
    // they refuse by themselves.
    dialog.next_item();
    dialog.skip_item();
    dialog.associate();
    EXPECT_EQ(dialog.index(), 0u);
    ASSERT_TRUE(qv::test::wait_until([&] { return status_of(slow) == "completed"; }));
    ASSERT_TRUE(settled());
    ASSERT_EQ(dialog.queue().size(), 1u);
    // The queue lost the entry whose association was running, and the waiting one moved up
    // untouched.
    EXPECT_EQ(dialog.queue()[0]["id"], other) << "the associated entry is the one that left";
    EXPECT_EQ(status_of(other), "queued");
}

TEST_F(IdentifyDialogGui, AFailedWriteKeepsTheItemAndItsTasks)
{
    search_route("Rotto", 2);
    details_route();
    const auto broken = film("Rotto");
    // The trigger makes each insert into media_metadata fail, so the association breaks at the
    // database after TMDB has answered normally.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON media_metadata BEGIN SELECT RAISE(ABORT, 'disco pieno'); "
        "END");
    auto& dialog = open({row(broken)});
    ASSERT_TRUE(qv::test::wait_until([&] { return dialog.result_count() == 2; }));
    dialog.associate_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !prompter.boxes.empty(); }));
    ASSERT_TRUE(settled());
    // Only the start of the box is compared, because the rest is the database's own error text.
    EXPECT_EQ(prompter.boxes.back().rfind("Associazione | Associazione non salvata: ", 0), 0u)
        << prompter.boxes.back();
    EXPECT_EQ(dialog.queue().size(), 1u);
    // The task must not be completed when the metadata was not saved, and the film stays in the
    // queue for another attempt.
    EXPECT_EQ(status_of(broken), "queued");
    EXPECT_TRUE(hooks.backups.empty());
}

} // namespace
} // namespace qv::pages::inspector
