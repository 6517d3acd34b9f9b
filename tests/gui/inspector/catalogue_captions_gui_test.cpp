// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// "Caption TMDB" on the inspector's catalogue over the simulated Telegram: the confirmation, the queue, the
// run that writes "tmdb: <id>" into the captions of the library's identified films (in Telegram and in the
// index), both control sets showing one state, the skip page's pause acting on the catalogue's queue, and
// the tasks left from an earlier run starting the worker.

#include <atomic>
#include <mutex>

#include <QPushButton>

#include "media/inspector/inspector_repository.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/skip_intro/caption_console.h"
#include "pages/skip_intro/skip_intro_console.h"
#include "pages/skip_intro/workers/caption_backfill_worker.h"
#include "storage/media/caption_tasks.h"
#include "storage/media/skip_intro_store.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::pages::skip_intro {
namespace {

using inspector::MediaLibraryHierarchyInspectorTab;
using namespace std::chrono_literals;

class CatalogueCaptionsGui : public media::writeback::test::WritebackFixture
{
protected:
    void TearDown() override
    {
        hold = false;
        if (m_tab) {
            m_tab->close();
            m_tab.reset();
        }
        WritebackFixture::TearDown();
    }

    MediaLibraryHierarchyInspectorTab& open_tab()
    {
        inspector::InspectorTabServices services;
        services.repository = std::make_shared<media::inspector::InspectorRepository>(
            media, index_path, storage::index::IdentifierKeys::off());
        services.prompter = &prompter;
        services.skip_intro_page = [this](ui::InspectorPageHost& host) -> QWidget* {
            SkipIntroServices skip;
            skip.media = media;
            skip.load_snapshot = [this](std::int64_t library_id) {
                return storage::media::skip_intro_library_snapshot(media, library_id);
            };
            skip.make_caption_worker = [this](const QString& type,
                                              std::int64_t library_id,
                                              const std::optional<ui::CurrentAccount>&,
                                              int rate) {
                media::writeback::CaptionBackfillSetup setup(media, index(), client, loop);
                setup.clock = &sim->clock;
                // The run's waits move the simulator's time; while `hold` is set they also wait for the test.
                setup.sleep = [this](std::chrono::milliseconds step) {
                    for (int i = 0; i < 4000 && hold.load(); ++i)
                        std::this_thread::sleep_for(5ms);
                    const std::lock_guard lock(m_clock_mutex);
                    sim->clock.advance(step);
                };
                return new CaptionBackfillWorker(type, library_id, std::move(setup), nullptr, QVariant(rate));
            };
            m_page = new SkipIntroConsole(host, std::move(skip));
            return m_page;
        };
        m_tab = std::make_unique<MediaLibraryHierarchyInspectorTab>(std::move(services));
        m_tab->resize(1400, 900);
        m_tab->show();
        EXPECT_TRUE(idle());
        m_tab->on_library_selected(library);
        EXPECT_TRUE(idle());
        return *m_tab;
    }

    bool idle()
    {
        return qv::test::wait_until([&] { return !m_tab->has_busy_work(); });
    }

    bool has_box(const std::string& text) const
    {
        return std::any_of(prompter.boxes.begin(), prompter.boxes.end(), [&](const std::string& b) {
            return b.find(text) != std::string::npos;
        });
    }

    /// An identified film: its message posted, indexed, and catalogued with its TMDB id.
    std::int64_t identified_film(const std::string& title, const std::string& tmdb_id)
    {
        const auto message_id = post("Film " + title, title + ".mkv");
        index_file(message_id, "Film " + title, title + ".mkv");
        tmdb(item("movie", channel, std::to_string(message_id), title), tmdb_id);
        return message_id;
    }

    qv::test::FakePrompter prompter;
    std::unique_ptr<MediaLibraryHierarchyInspectorTab> m_tab;
    SkipIntroConsole* m_page = nullptr;
    std::atomic<bool> hold{false};
    std::mutex m_clock_mutex;
};

TEST_F(CatalogueCaptionsGui, CaptionTmdbWritesTheTmdbLineIntoBothFilmsInTelegramAndTheIndex)
{
    const auto matrix = identified_film("Matrix", "603");
    const auto reloaded = identified_film("Reloaded", "604");
    auto& tab = open_tab();
    prompter.yes_no = {true};
    tab.catalog_caption_tmdb_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return has_box("Caption completate"); }, 60000))
        << prompter.boxes.size();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(
        has_box("Caption TMDB | Quiverly aggiungera' o aggiornera' la riga tmdb: nelle caption Telegram dei "
                "file associati di questa libreria."));
    for (const auto& [message_id, line] :
         {std::pair{matrix, "tmdb: 603"}, std::pair{reloaded, "tmdb: 604"}}) {
        SCOPED_TRACE(line);
        EXPECT_NE(caption_of(message_id).find(line), std::string::npos) << caption_of(message_id);
        EXPECT_NE(index_caption(message_id).find(line), std::string::npos) << index_caption(message_id);
    }
    EXPECT_TRUE(tab.catalog_caption_tmdb_btn->isEnabled());
    EXPECT_FALSE(tab.catalog_caption_pause_btn->isEnabled());
    EXPECT_FALSE(tab.catalog_caption_stop_btn->isEnabled());
}

TEST_F(CatalogueCaptionsGui, WhileTheTmdbQueueRunsCaptionSkipWaitsAndTheSkipPagesPausePausesIt)
{
    identified_film("Matrix", "603");
    identified_film("Reloaded", "604");
    auto& tab = open_tab();
    bool started = false;
    QObject::connect(m_page->captions, &CaptionConsole::worker_started, [&] { started = true; });
    hold = true;
    prompter.yes_no = {true};
    tab.catalog_caption_tmdb_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return started; }));
    QTest::qWait(50); // the second turn of the running state
    EXPECT_FALSE(m_page->caption_start_btn->isEnabled()) << "Caption skip waits for the TMDB queue";
    EXPECT_FALSE(tab.catalog_caption_tmdb_btn->isEnabled());
    m_page->caption_pause_btn->click();
    EXPECT_EQ(tab.catalog_caption_pause_btn->text(), QStringLiteral("Riprendi cap."));
    EXPECT_EQ(m_page->caption_pause_btn->text(), QStringLiteral("Riprendi cap."));
    tab.catalog_caption_pause_btn->click();
    EXPECT_EQ(m_page->caption_pause_btn->text(), QStringLiteral("Pausa cap."));
    tab.catalog_caption_stop_btn->click();
    EXPECT_FALSE(m_page->caption_stop_btn->isEnabled());
    hold = false;
    // The end is the worker's report on the GUI thread, not the thread's own end.
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return has_box("Caption ferme") || has_box("Caption completate"); }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(m_page->caption_start_btn->isEnabled());
}

TEST_F(CatalogueCaptionsGui, TmdbTasksLeftQueuedStartTheWorkerWithoutNewCandidates)
{
    const auto message_id = identified_film("Matrix", "603");
    ASSERT_TRUE(storage::media::enqueue_caption_tmdb_tasks(media, library).ok());
    // The film leaves the catalogue; its task from the earlier run stays queued.
    media_sql("DELETE FROM media_external_ids");
    auto& tab = open_tab();
    bool started = false;
    QObject::connect(m_page->captions, &CaptionConsole::worker_started, [&] { started = true; });
    prompter.yes_no = {true};
    tab.catalog_caption_tmdb_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return started; }));
    ASSERT_TRUE(qv::test::wait_until([&] { return has_box("Caption completate"); }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_NE(caption_of(message_id).find("tmdb: 603"), std::string::npos) << caption_of(message_id);
}

} // namespace
} // namespace qv::pages::skip_intro
