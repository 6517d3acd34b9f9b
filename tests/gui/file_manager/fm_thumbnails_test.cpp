// The page's thumbnails: read from the cache by the decoded identifiers, redrawn from a replaced file,
// never looked up or fetched with the cache off, and one background fetch at a time.

#include <atomic>
#include <fstream>

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListView>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/models/folder_grid_model.h"
#include "pages/file_manager/thumbnails.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fs = std::filesystem;

/// The fetches the page starts; each stays running until finished by the test.
struct Fetches
{
    std::atomic<int> started{0};
    std::function<void(FetchOutcome)> finish;
};

class FmThumbnails : public PageFixture
{
protected:
    std::unique_ptr<FileManagerTab> make_thumbnail_page()
    {
        PageServices services;
        services.index = CountingIndex::source_of(m_counting);
        services.pool = m_pool;
        services.current_account = [] {
            return std::optional<ui::CurrentAccount>(ui::CurrentAccount{});
        };
        services.thumbnail_settings = [this] {
            return settings;
        };
        services.thumbnail_fetcher = [this](const ui::CurrentAccount&) -> ThumbnailFetchStarter {
            return [this](FetchProgress, std::function<void(FetchOutcome)> finished) {
                ++fetches.started;
                fetches.finish = std::move(finished);
                return std::function<void()>([] {});
            };
        };
        auto page = std::make_unique<FileManagerTab>(std::move(services));
        page->resize(1280, 800);
        return page;
    }

    /// Writes a square of one colour as the cached thumbnail file `name`, dated `age` seconds back.
    void write_thumb(const std::string& name, QColor colour, int age)
    {
        QImage image(200, 200, QImage::Format_RGB32);
        image.fill(colour);
        const fs::path path = cache / name;
        ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }

    /// The colour in the middle of the grid's icon of row `row`.
    static QColor grid_colour(FileManagerTab& page, int row)
    {
        const QModelIndex index = page.grid_model().index(row, 0);
        const auto icon = page.grid_model().data(index, Qt::DecorationRole).value<QIcon>();
        const QImage image = icon.pixmap(128, 128).toImage();
        return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
    }

    /// Shows the grid and waits until the settings reached the page (and any fetch was asked for).
    static bool show_grid(FileManagerTab& page)
    {
        const int before = page.thumbnails().settings_applied();
        page.toggle_view();
        return page.grid_mode() &&
               qv::test::wait_until([&] { return page.thumbnails().settings_applied() > before; });
    }

    fs::path cache = m_root / "images";
    ThumbnailSettings settings;
    Fetches fetches;
};

TEST_F(FmThumbnails, AThumbnailReplacedOnDiskShowsAtTheNextRedraw)
{
    fs::create_directories(cache);
    file("77", kRootId, "clip.mkv", 10);
    write_thumb("thumb_77chid-1001.png", Qt::red, 20); // no .jpg: the PNG is found
    settings = ThumbnailSettings{true, cache, {}};
    auto page = make_thumbnail_page();
    ASSERT_TRUE(staged_load(*page));
    ASSERT_TRUE(show_grid(*page));
    ASSERT_TRUE(qv::test::wait_until([&] { return grid_colour(*page, 0) == QColor(Qt::red); }));
    EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("gridThumbnailsOffLabel"))->isHidden());

    write_thumb("thumb_77chid-1001.png", Qt::blue, 5);
    EXPECT_EQ(grid_colour(*page, 0), QColor(Qt::blue));
    EXPECT_EQ(fetches.started.load(), 1);
}

TEST_F(FmThumbnails, WithTheGlobalCacheOffNothingIsLookedUpOrFetched)
{
    fs::create_directories(cache);
    file("77", kRootId, "clip.mkv", 10);
    write_thumb("thumb_77chid-1001.jpg", Qt::red, 20);
    settings = ThumbnailSettings{false, cache, {}};
    auto page = make_thumbnail_page();
    ASSERT_TRUE(staged_load(*page));
    ASSERT_TRUE(show_grid(*page));
    EXPECT_NE(grid_colour(*page, 0), QColor(Qt::red)); // the type icon
    EXPECT_EQ(page->thumbnails().icon_cache_size(), 0u);
    EXPECT_EQ(fetches.started.load(), 0);
    // The grid says so, and where the switch is; the list does not.
    auto* line = page->findChild<QLabel*>(QStringLiteral("gridThumbnailsOffLabel"));
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->isHidden());
    EXPECT_TRUE(line->text().contains(QStringLiteral("Impostazioni ▸ Generale")));
    page->toggle_view();
    EXPECT_TRUE(line->isHidden());
}

TEST_F(FmThumbnails, UnderEncryptionTheListedTokensFindTheFileNamedByThePlainIds)
{
    const auto keys = qv::file_manager::test::fresh_keys();
    fs::create_directories(cache);
    qv::file_manager::test::FileSpec row;
    row.message_id = keys.cipher->encrypt("77").value();
    row.channel_id = keys.cipher->encrypt("-1001").value();
    row.parent = kRootId;
    row.file_name = std::string("clip.mp4");
    row.peso = 10;
    file(row);
    write_thumb("thumb_77chid-1001.png", Qt::green, 20);
    settings = ThumbnailSettings{true, cache, keys};
    auto page = make_thumbnail_page();
    ASSERT_TRUE(staged_load(*page));
    ASSERT_TRUE(show_grid(*page));
    EXPECT_TRUE(qv::test::wait_until([&] { return grid_colour(*page, 0) == QColor(Qt::green); }));
    EXPECT_TRUE(find_cached_thumbnail(cache, row.message_id, row.channel_id, keys) ==
                cache / "thumb_77chid-1001.png");
}

TEST_F(FmThumbnails, OneFetchAtATimeAndTheTableNeverTouchesTheCache)
{
    fs::create_directories(cache);
    file("77", kRootId, "clip.mkv", 10);
    write_thumb("thumb_77chid-1001.jpg", Qt::red, 20);
    settings = ThumbnailSettings{true, cache, {}};
    auto page = make_thumbnail_page();
    ASSERT_TRUE(staged_load(*page));
    ASSERT_TRUE(show_grid(*page));
    page->toggle_view();
    ASSERT_TRUE(show_grid(*page)); // the grid again while the first fetch runs
    EXPECT_EQ(fetches.started.load(), 1);
    // Table rows (16 px) get the type icon without a lookup.
    EXPECT_TRUE(page->thumbnails().thumbnail_icon("clip.mkv", 16, "77", "-1001").cacheKey() ==
                page->thumbnails().file_icon("clip.mkv", 16).cacheKey());

    ASSERT_TRUE(fetches.finish);
    fetches.finish(FetchOutcome{FetchOutcome::Kind::done, 1, {}});
    ASSERT_TRUE(qv::test::wait_until([&] { return !page->thumbnails().fetch_running(); }));
    page->toggle_view();
    ASSERT_TRUE(show_grid(*page));
    EXPECT_EQ(fetches.started.load(), 2);
    EXPECT_TRUE(page->widgets().thumbnail_progress_frame->isHidden()); // never shown for the global fetch
}

} // namespace

} // namespace qv::pages::file_manager::test
