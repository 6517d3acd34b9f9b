#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QHeaderView>
#include <QLabel>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include "base/worker_pool.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/open_items.h"
#include "pages/file_manager/workers/counter_rebuild_worker.h"
#include "support/fake_prompter.h"
#include "support/log_capture.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::pages::file_manager::test {

/// The page's way to its index, counting every time the page asks for it (each read asks once, on a pool
/// thread) and able to hold those reads until let go.
class CountingIndex final
{
public:
    explicit CountingIndex(qv::file_manager::IndexRef index)
        : m_index(std::move(index))
    {}

    [[nodiscard]] static IndexSource source_of(const std::shared_ptr<CountingIndex>& counting)
    {
        return [counting] {
            return counting->get();
        };
    }

    [[nodiscard]] int calls() const { return m_calls.load(); }

    [[nodiscard]] int waiting() const
    {
        const std::lock_guard lock(m_mutex);
        return m_waiting;
    }

    void hold()
    {
        const std::lock_guard lock(m_mutex);
        m_held = true;
    }

    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }

    void point_at(const std::filesystem::path& db)
    {
        const std::lock_guard lock(m_mutex);
        m_index.db_path = db;
    }

    void use_keys(storage::index::IdentifierKeys keys)
    {
        const std::lock_guard lock(m_mutex);
        m_index.keys = std::move(keys);
    }

private:
    qv::file_manager::IndexRef get()
    {
        ++m_calls;
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.wait(lock, [this] { return !m_held; });
        --m_waiting;
        return m_index;
    }

    qv::file_manager::IndexRef m_index;
    std::atomic<int> m_calls{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_held = false;
};

/// An index fixture (FmDb) and File Manager pages over it, each with its own pool; the page's own timer is
/// pushed out of the way, so a test starts the staged load itself.
class PageFixture : public qv::file_manager::test::FmDb
{
public:
    void TearDown() override
    {
        m_counting->release(); // no read may stay parked when the pool joins
        FmDb::TearDown();
    }

    [[nodiscard]] std::unique_ptr<FileManagerTab> make_page()
    {
        PageServices services;
        services.index = CountingIndex::source_of(m_counting);
        services.pool = m_pool;
        services.prompter = &m_prompter;
        services.opener = m_opener;
        services.smartphone = m_smartphone;
        services.counter_repair = m_counter_repair;
        if (m_services_hook)
            m_services_hook(services);
        auto page = std::make_unique<FileManagerTab>(std::move(services));
        page->resize(1280, 800);
        return page;
    }

    /// A page, shown when `shown`, past its staged load.
    [[nodiscard]] std::unique_ptr<FileManagerTab> loaded_page(bool shown = false)
    {
        auto page = make_page();
        if (shown)
            page->show();
        EXPECT_TRUE(staged_load(*page));
        return page;
    }

    /// A loaded page as the whole of `window`, whose own minimum lets it be narrower than the page's widest
    /// toolbar, as the main window's does (the toolbar then shows some buttons by their icon alone).
    [[nodiscard]] std::unique_ptr<FileManagerTab> page_in(QWidget& window)
    {
        window.setMinimumSize(400, 300);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto page = loaded_page();
        column->addWidget(page.get());
        return page;
    }

    /// Starts the staged load and waits for the first content result (applied or not).
    [[nodiscard]] static bool staged_load(FileManagerTab& page)
    {
        QSignalSpy done(&page.content(), &ContentLoader::first_page_done);
        page.start_initial_load();
        return qv::test::wait_until([&] { return done.count() > 0 && !page.has_running_work(); });
    }

    /// A click on the header section, as the user makes it; returns once the folder was read again.
    [[nodiscard]] static bool click_header(FileManagerTab& page, int column)
    {
        QSignalSpy done(&page.content(), &ContentLoader::first_page_done);
        QHeaderView* header = page.widgets().table_view->horizontalHeader();
        QTest::mouseClick(header->viewport(),
                          Qt::LeftButton,
                          {},
                          QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                                 header->height() / 2));
        return qv::test::wait_until([&] { return done.count() > 0 && !page.has_running_work(); });
    }

    /// Waits until the page has no read running.
    [[nodiscard]] static bool settled(FileManagerTab& page)
    {
        return qv::test::wait_until([&] { return !page.has_running_work(); });
    }

    /// The file names the model shows, in its order (folder rows give their names too).
    [[nodiscard]] static std::vector<std::string> shown_names(const FolderContentModel& model)
    {
        std::vector<std::string> names;
        for (int row = 0; row < model.rowCount(); ++row)
            names.push_back(model.data(model.index(row, 1)).toString().toStdString());
        return names;
    }

    [[nodiscard]] static QString status(const FileManagerTab& page)
    {
        return page.widgets().search_status->text();
    }

    /// Icons for the toolbar's buttons in a resource folder of the test's own, so the toolbar folds labels
    /// as it does in the application (it folds only buttons that have an icon to show instead).
    void give_toolbar_icons()
    {
        const std::filesystem::path res = m_root / "res";
        for (const char* icon : {"actions/32/folder-new.svg",
                                 "actions/32/go-previous.svg",
                                 "actions/32/go-next.svg",
                                 "hide-gerarchia.svg",
                                 "view-refresh.svg",
                                 "ordina.svg",
                                 "catalog/01_file_manager/04_rinomina_colore.svg",
                                 "actions/32/open-menu.svg",
                                 "status/32/sync.svg",
                                 "places/32/user-trash.svg",
                                 "view-grid.svg"}) {
            const std::filesystem::path svg = res / "img" / "icons" / icon;
            std::filesystem::create_directories(svg.parent_path());
            std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32'>"
                                  "<rect width='32' height='32' fill='#1769e8'/></svg>";
        }
        m_res_env.emplace("QUIVERLY_RES_DIR", res.c_str());
    }

protected:
    qv::test::ScopedEnv m_no_timer{LOAD_DELAY_ENV, "10000"};
    qv::test::LogCapture m_log{"quiverly.startup"};
    std::shared_ptr<WorkerPool> m_pool = std::make_shared<WorkerPool>(2);
    std::shared_ptr<CountingIndex> m_counting = std::make_shared<CountingIndex>(qv::file_manager::IndexRef{});
    // What make_page hands the page besides the index (none: the page's defaults).
    qv::test::FakePrompter m_prompter;
    std::shared_ptr<FileOpener> m_opener;
    std::shared_ptr<SmartphoneDevices> m_smartphone;
    std::shared_ptr<const CounterRepairSteps> m_counter_repair;
    /// The rest of a test's services, set on each page's before it is built.
    std::function<void(PageServices&)> m_services_hook;
    std::optional<qv::test::ScopedEnv> m_res_env;

    void SetUp() override
    {
        FmDb::SetUp();
        m_counting->point_at(index().db_path);
    }
};

} // namespace qv::pages::file_manager::test
