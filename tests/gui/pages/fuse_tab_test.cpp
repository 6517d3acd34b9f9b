#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QThread>

#include "exports/fuse/mount_status.h"
#include "pages/exports/fuse_tab.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "support/qt_wheel.h"
#include "support/temp_data_root.h"

namespace qv::pages::exports {
namespace {

using nlohmann::json;

class FuseTabGui : public ::testing::Test
{
protected:
    FuseTabGui()
    {
        config = storage::settings::DEFAULTS();
        config["FUSE_STATUS_PATH"] = (root.path() / "fuse" / "status.json").string();
        config["FUSE_PID_PATH"] = (root.path() / "fuse" / "fuse.pid").string();
        config["FUSE_LOG_PATH"] = (root.path() / "fuse" / "fuse.log").string();
    }

    /// The page's own status reads (the settings' files), with the settings in memory.
    FuseTabServices services()
    {
        FuseTabServices s;
        s.get_config = [this] {
            const std::lock_guard lock(mutex);
            return config;
        };
        s.save_config = [this](const json& changes) -> Result<void> {
            const std::lock_guard lock(mutex);
            saves.push_back(changes);
            config.update(changes);
            return {};
        };
        s.index_path = [this] { return root.path() / "database.db"; };
        return s;
    }

    static void settle(const FuseTab& tab)
    {
        ASSERT_TRUE(QTest::qWaitFor([&tab] { return tab.idle(); }, 20000));
        QApplication::processEvents();
    }

    template <class W> static W* child(const QWidget& tab, const char* name)
    {
        auto* found = tab.findChild<W*>(QString::fromLatin1(name));
        if (found == nullptr)
            throw std::runtime_error(std::string("no widget ") + name);
        return found;
    }

    qv::test::TempDataRoot root;
    std::mutex mutex;
    json config;
    std::vector<json> saves;
};

TEST_F(FuseTabGui, AllowOtherWarnsAndSavesOnlyThatKeyAsABoolean)
{
    FuseTab tab(nullptr, services());
    settle(tab);
    auto* allow = child<QCheckBox>(tab, "fuseAllowOtherCheckBox");
    auto* warning = child<QLabel>(tab, "fuseAllowOtherWarningLabel");
    EXPECT_FALSE(allow->isChecked()) << "allow_other is off by default";
    EXPECT_TRUE(warning->isHidden());
    allow->setChecked(true);
    EXPECT_FALSE(warning->isHidden());
    EXPECT_TRUE(warning->text().contains(QStringLiteral("altri utenti")));

    tab.save();
    settle(tab);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (json{{"FUSE_ALLOW_OTHER", true}})) << "every other key reads back as it was stored";
    allow->setChecked(false);
    EXPECT_TRUE(warning->isHidden());

    // With the share's exports the editor is off.
    auto* shared = child<QCheckBox>(tab, "fuseUseWebdavExportsCheckBox");
    shared->setChecked(true);
    EXPECT_FALSE(child<QWidget>(tab, "fuseExportsTableWidget")->isEnabled());
    shared->setChecked(false);
    EXPECT_TRUE(child<QWidget>(tab, "fuseExportsTableWidget")->isEnabled());
}

TEST_F(FuseTabGui, TheWheelOverAFieldWithoutFocusLeavesItsValue)
{
    FuseTab tab(nullptr, services());
    settle(tab);
    const auto spins = tab.findChildren<QDoubleSpinBox*>();
    ASSERT_FALSE(spins.isEmpty());
    for (QDoubleSpinBox* spin : spins) {
        SCOPED_TRACE(spin->objectName().toStdString());
        spin->setValue((spin->minimum() + spin->maximum()) / 2); // room both ways
        const double before = spin->value();
        qv::test::turn_wheel(*spin, -1);
        EXPECT_EQ(spin->value(), before);
        EXPECT_EQ(spin->focusPolicy(), Qt::StrongFocus);
    }
}

TEST_F(FuseTabGui, ShowsTheStatusFileAndTheLastFiftyLogLines)
{
    const auto dir = root.path() / "fuse";
    std::filesystem::create_directories(dir);
    qv::exports::fuse::MountStatus status;
    status.state = "error";
    status.pid = 999999; // gone: no pid is shown for it
    status.mount_point = "/tmp/qv-fuse-mnt";
    status.last_error = "Mount FUSE non riuscito su /tmp/qv-fuse-mnt";
    qv::exports::fuse::write_mount_status(dir / "status.json", status);
    {
        std::ofstream log(dir / "fuse.log");
        for (int i = 1; i <= 60; ++i)
            log << "riga " << i << "\n";
    }
    FuseTab tab(nullptr, services());
    settle(tab);
    EXPECT_EQ(child<QLabel>(tab, "fuseStateLabel")->text(), QStringLiteral("errore"));
    EXPECT_EQ(child<QLabel>(tab, "fusePidLabel")->text(), QStringLiteral("-"));
    EXPECT_EQ(child<QLabel>(tab, "fuseLastErrorLabel")->text(),
              QStringLiteral("Mount FUSE non riuscito su /tmp/qv-fuse-mnt"));
    const QStringList lines = child<QPlainTextEdit>(tab, "fuseLogPlainTextEdit")->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 50);
    EXPECT_EQ(lines.front(), QStringLiteral("riga 11"));
    EXPECT_EQ(lines.back(), QStringLiteral("riga 60"));

    // The next poll reads the file again.
    status.state = "stopped";
    status.last_error.clear();
    qv::exports::fuse::write_mount_status(dir / "status.json", status);
    ASSERT_TRUE(QTest::qWaitFor(
        [&tab] { return child<QLabel>(tab, "fuseStateLabel")->text() == QStringLiteral("fermo"); }, 10000));
    EXPECT_EQ(child<QLabel>(tab, "fuseLastErrorLabel")->text(), QStringLiteral("-"));
}

TEST_F(FuseTabGui, MountAndUnmountRunOnTheWorkerAndShowTheirOutcome)
{
    auto s = services();
    const auto gui = QThread::currentThread();
    std::atomic<bool> on_gui{false};
    s.start_mount = [&] {
        on_gui = on_gui || QThread::currentThread() == gui;
        return qv::exports::OkMessage{false, "FUSE non disponibile: /dev/fuse non esiste."};
    };
    s.stop_mount = [&] {
        on_gui = on_gui || QThread::currentThread() == gui;
        return qv::exports::OkMessage{true, "FUSE non era in esecuzione."};
    };
    FuseTab tab(nullptr, std::move(s));
    settle(tab);
    QTest::mouseClick(child<QPushButton>(tab, "fuseMountPushButton"), Qt::LeftButton);
    settle(tab);
    EXPECT_EQ(child<QLabel>(tab, "fuseOutcomeLabel")->text(),
              QStringLiteral("FUSE non disponibile: /dev/fuse non esiste."));
    QTest::mouseClick(child<QPushButton>(tab, "fuseUnmountPushButton"), Qt::LeftButton);
    settle(tab);
    EXPECT_EQ(child<QLabel>(tab, "fuseOutcomeLabel")->text(), QStringLiteral("FUSE non era in esecuzione."));
    EXPECT_FALSE(on_gui.load());
    EXPECT_TRUE(child<QPushButton>(tab, "fuseMountPushButton")->isEnabled());
}

TEST_F(FuseTabGui, AnExportShowsItsFolderPathAndSavesItsId)
{
    const auto index = root.path() / "database.db";
    ASSERT_TRUE(storage::index::create_tables(index).ok());
    {
        SQLite::Database db(index.string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO folders (id, name, path, parent_folders, type, status)"
                " VALUES ('F000000001', 'Film', '', '0000000000', 'folder', 'active')");
    }
    config["FUSE_EXPORTS"] = json::array(
        {{{"alias", "Film"}, {"folder_id", "F000000001"}, {"enabled", true}, {"channels", json::array()}}});
    FuseTab tab(nullptr, services());
    settle(tab);
    auto* exports = child<QTableWidget>(tab, "fuseExportsTableWidget");
    ASSERT_EQ(exports->rowCount(), 1);
    EXPECT_EQ(exports->item(0, 1)->text(), QStringLiteral("Cartella Radice / Film"));
    EXPECT_EQ(tab.values()["FUSE_EXPORTS"][0]["folder_id"], "F000000001");
}

} // namespace
} // namespace qv::pages::exports
