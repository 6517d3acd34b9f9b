/*
 * Checks what a double click on a file asks for, and how the page changes inside a phone's backup.
 * Two fakes stand behind the page: one records the requests to open a file, the other finds the
 * phone a folder belongs to and stores its cache switch. A test puts its fake into the fixture
 * before loading the page and keeps a shared pointer to it, so it can read what arrived or make
 * later calls fail.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QHeaderView>
#include <QTableView>

#include "gui/file_manager/page_fixture.h"

namespace qv::pages::file_manager::test {

namespace {

const std::string kRoot = "0000000000";

// Keeps the requests in the order they came and answers with success, or with an error once refuse
// is set.
class RecordingOpener final : public FileOpener
{
public:
    Result<void> open_file(const OpenRequest& request) override
    {
        // Recorded before the refusal, so a request that fails is still counted.
        opened.push_back(request);
        if (refuse)
            return Error(ErrorCode::unavailable, "lettore non trovato");
        return {};
    }

    std::vector<OpenRequest> opened;
    bool refuse = false;
};

/// One phone whose backup root is `root`; a folder's device is found through the parents it was told.
class FakeDevices final : public SmartphoneDevices
{
public:
    FakeDevices(SmartphoneDevice device, std::map<std::string, std::string> parents)
        : m_device(std::move(device))
        , m_parents(std::move(parents))
    {}

    Result<std::vector<SmartphoneDevice>> list_devices() override
    {
        const std::lock_guard lock(m_mutex);
        return std::vector{m_device};
    }

    // Climbs from the folder through the known parents until it meets the backup root. From
    // a000000003 it passes a000000002 and a000000001 and matches at rrrrrrrrrr. From pppppppppp it
    // reaches the root folder, which has no parent in the map, so the id becomes empty and the
    // answer is no device. The level limit ends the climb even if the parents form a loop.
    Result<std::optional<SmartphoneDevice>> device_for_folder(const std::string& folder) override
    {
        const std::lock_guard lock(m_mutex);
        std::string at = folder;
        for (int level = 0; level <= 200 && !at.empty(); ++level) {
            if (at == m_device.root_folder_id)
                return std::optional{m_device};
            const auto it = m_parents.find(at);
            at = it == m_parents.end() ? std::string() : it->second;
        }
        return std::optional<SmartphoneDevice>{};
    }

    Result<SmartphoneDevice> set_cache_enabled(const std::string& device_id, bool enabled) override
    {
        const std::lock_guard lock(m_mutex);
        // Refused before anything is changed, so the stored value is still the old one that the
        // box must return to.
        if (refuse_saves)
            return Error(ErrorCode::unavailable, "database is locked");
        // EXPECT and not ASSERT, because the fatal form can be used only in functions that return
        // void.
        EXPECT_EQ(device_id, m_device.device_id);
        m_device.cache_enabled = enabled;
        return m_device;
    }

    // Atomic because the test sets it without taking the mutex, which is private to the fake.
    std::atomic<bool> refuse_saves{false};

private:
    std::mutex m_mutex;
    SmartphoneDevice m_device;
    const std::map<std::string, std::string> m_parents;
};

class FmOpenItems : public PageFixture
{
protected:
    // Returns -1 when no row has that name; otherwise the position in the shown names serves as
    // the row number.
    static int row_named(const FileManagerTab& page, const std::string& name)
    {
        const auto names = shown_names(page.content_model());
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }

    // visualRect gives viewport coordinates, so the events go to the viewport and not to the table
    // around it. Column 1 is the one clicked.
    static void double_click_row(FileManagerTab& page, int row)
    {
        QTableView* table = page.widgets().table_view;
        const QRect cell = table->visualRect(page.content_model().index(row, 1));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    }
};

} // namespace

TEST_F(FmOpenItems, ADoubleClickedFileGoesToTheFileHandlerASetAsItsVirtualItem)
{
    file("11", kRoot, "movie.mkv.001", 10);
    file("12", kRoot, "movie.mkv.002", 10);
    file("13", kRoot, "notes.txt", 1);
    auto opener = std::make_shared<RecordingOpener>();
    m_opener = opener;
    auto page = loaded_page(true);
    // The two numbered parts appear as one row under their common name, without the .001 and .002.
    const int set = row_named(*page, "movie.mkv");
    ASSERT_GE(set, 0);
    double_click_row(*page, set);
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_TRUE(opener->opened[0].message_id.starts_with("qvmulti:")) << opener->opened[0].message_id;
    EXPECT_EQ(opener->opened[0].channel_id, "qvmulti");
    EXPECT_EQ(opener->opened[0].file_name, "movie.mkv");
    EXPECT_TRUE(m_prompter.boxes.empty());

    // The page's opener is this same object, so the switch affects the very next request.
    opener->refuse = true;
    double_click_row(*page, row_named(*page, "notes.txt"));
    ASSERT_EQ(opener->opened.size(), 2u);
    // A single file is passed on with its own message and channel ids, unlike the set above, and
    // the opener's error text reaches the user unchanged.
    EXPECT_EQ(opener->opened[1], (OpenRequest{"13", "-1001", "notes.txt"}));
    EXPECT_EQ(m_prompter.boxes, std::vector<std::string>{"Errore | lettore non trovato"});
}

// m_opener is left as the fixture provides it, so the page has to report the missing module
// itself.
TEST_F(FmOpenItems, WithoutTheFileHandlerAFileSaysItsModuleIsMissing)
{
    file("13", kRoot, "notes.txt", 1);
    auto page = loaded_page(true);
    double_click_row(*page, row_named(*page, "notes.txt"));
    EXPECT_EQ(m_prompter.boxes,
              std::vector<std::string>{"Errore | modulo 'transfers' non disponibile in questa build"});
}

TEST_F(FmOpenItems, AFolderDeepInAPhoneBackupGetsItsContextAndTheParentOutsideDoesNot)
{
    folder("pppppppppp", kRoot, std::string("Phones"));
    folder("rrrrrrrrrr", "pppppppppp", std::string("Pixel"));
    folder("a000000001", "rrrrrrrrrr", std::string("DCIM"));
    folder("a000000002", "a000000001", std::string("Camera"));
    folder("a000000003", "a000000002", std::string("2024"));
    settle();
    // The map repeats the folder rows above, child to parent, as the fake does not read the
    // database. The phone's backup starts at Pixel, so Phones lies just outside it.
    auto devices =
        std::make_shared<FakeDevices>(SmartphoneDevice{"dev1", "", "rrrrrrrrrr", true},
                                      std::map<std::string, std::string>{{"a000000003", "a000000002"},
                                                                         {"a000000002", "a000000001"},
                                                                         {"a000000001", "rrrrrrrrrr"},
                                                                         {"rrrrrrrrrr", "pppppppppp"},
                                                                         {"pppppppppp", kRoot}});
    m_smartphone = devices;
    auto page = loaded_page(true);
    QTableView* table = page->widgets().table_view;
    // Taken before the phone's folder is entered, to be compared after leaving it; the usual
    // height is not a fixed number here.
    const int normal_height = table->verticalHeader()->defaultSectionSize();
    EXPECT_GE(normal_height, 26);
    EXPECT_FALSE(page->smartphone_context().has_value());

    // Three levels below the backup root, so the context can come only from climbing the parents,
    // not from a direct match.
    page->navigate_to(QStringLiteral("a000000003"));
    ASSERT_TRUE(settled(*page));
    ASSERT_TRUE(page->smartphone_context().has_value());
    EXPECT_EQ(page->smartphone_context()->device_id, "dev1");
    EXPECT_TRUE(page->widgets().chk_smartphone_cache->isVisible());
    EXPECT_TRUE(page->widgets().chk_smartphone_cache->isChecked());
    EXPECT_TRUE(page->widgets().chk_smartphone_cache->toolTip().contains(QStringLiteral("Smartphone")));
    EXPECT_EQ(table->iconSize(), QSize(36, 36));
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), 44);

    // The device's switch is stored; a refused save is said and the box shows the stored value again.
    QCheckBox* box = page->widgets().chk_smartphone_cache;
    box->click();
    ASSERT_TRUE(settled(*page));
    // The switch began on, so the first click turns it off, and the page's own context must follow
    // what was stored.
    EXPECT_FALSE(page->smartphone_context()->cache_enabled);
    devices->refuse_saves = true;
    box->click();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(m_prompter.boxes,
              std::vector<std::string>{"Cache immagini | Impostazione non salvata:\ndatabase is locked"});
    // The second click asked for on, the save failed, and the box is back to the stored off.
    EXPECT_FALSE(box->isChecked());

    // The folder directly above the backup root: the context must go, and with it the box, the
    // large icons and the tall rows.
    page->navigate_to(QStringLiteral("pppppppppp"));
    ASSERT_TRUE(settled(*page));
    EXPECT_FALSE(page->smartphone_context().has_value());
    EXPECT_FALSE(page->widgets().chk_smartphone_cache->isVisible());
    EXPECT_EQ(table->iconSize(), QSize(16, 16));
    EXPECT_EQ(table->verticalHeader()->defaultSectionSize(), normal_height);
}

} // namespace qv::pages::file_manager::test
