#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMovie>

#include "support/temp_data_root.h"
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
