#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMovie>

#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "ui/icon_helpers.h"
#include "ui/operation_dialog.h"

namespace qv::shell {
namespace {

/// The pictures the window and its busy dialogs ask for by path are in the resource directory.
TEST(WindowResources, WhatTheWindowAsksForIsThere)
{
    for (const char* relative : {"img/loading.gif",
                                 "img/icons/actions/32/preferences-system-power-management.svg",
                                 "img/icons/places/32/folder-open.svg",
                                 "img/icons/mimes/32/office-database.svg",
                                 "img/icons/status/32/sync-synchronizing.svg",
                                 "img/icons/status/32/sync.svg",
                                 "img/icons/status/32/dialog-error.svg"}) {
        SCOPED_TRACE(relative);
        const QString file = QString::fromStdString((ui::resource_dir() / relative).string());
        ASSERT_TRUE(QFileInfo::exists(file));
        if (file.endsWith(QStringLiteral(".gif")))
            EXPECT_TRUE(QMovie(file).isValid());
        else
            EXPECT_FALSE(QIcon(file).pixmap(16, 16).isNull());
    }
}

/// Every icon a source file names by its themed path ("places/32/folder.svg", "catalog/01_file_manager/03_file.svg",
/// "img/icons/find.svg") is
/// laid out beside the executable: a new menu entry or button never shows an empty icon.
TEST(WindowResources, EveryIconTheSourcesNameIsLaidOut)
{
    const auto sources = qv::test::test_data_path("").parent_path().parent_path().parent_path() / "src";
    ASSERT_TRUE(std::filesystem::is_directory(sources));
    const std::regex icon(R"re("((?:img/icons/)?(?:(?:actions|apps|categories|devices|emblems|mimes|places|status)/[0-9]+/|catalog/[A-Za-z0-9_]+/)?[A-Za-z0-9_.-]+\.(?:svg|png))")re");
    std::set<std::string> named;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        for (auto it = std::sregex_iterator(body.begin(), body.end(), icon); it != std::sregex_iterator(); ++it) {
            std::string rel = (*it)[1].str();
            if (rel.find('/') == std::string::npos && rel.rfind("img/", 0) != 0)
                continue; // a bare file name is a file-type table entry, checked through icon_for_name
            if (rel.rfind("img/", 0) != 0)
                rel = "img/icons/" + rel;
            named.insert(rel);
        }
    }
    EXPECT_GT(named.size(), 20U);
    for (const auto& rel : named) {
        SCOPED_TRACE(rel);
        const QString file = QString::fromStdString((ui::resource_dir() / rel).string());
        EXPECT_TRUE(QFileInfo::exists(file));
    }
}

TEST(WindowResources, TheBusyDialogAnimatesFromAnyWorkingDirectory)
{
    // The program runs inside its data root, where no img/ folder lies.
    qv::test::TempDataRoot root;
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(root.path().string())));
    ui::OperationDialog dialog;
    QDir::setCurrent(before);
    EXPECT_TRUE(dialog.animation()->isValid());
    EXPECT_NE(dialog.animation_label()->text(), QStringLiteral("Loading..."));
}

} // namespace
} // namespace qv::shell
