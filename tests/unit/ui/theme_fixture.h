#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>

#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace qv::ui::test {

/// A fresh data root with its own settings store, and an application without theme properties: each
/// test starts from "theme never applied" and sets what it needs.
class ThemeTest : public ::testing::Test
{
protected:
    ThemeTest()
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        clear_theme_properties();
    }

    ~ThemeTest() override { clear_theme_properties(); }

    static void clear_theme_properties()
    {
        qApp->setProperty(kScaleProperty, QVariant());
        qApp->setProperty(kDarkModeProperty, QVariant());
    }

    static void save_dark_mode_setting(bool dark)
    {
        ASSERT_TRUE(storage::settings::save_config({{"DARK_MODE", dark}}));
    }

    qv::test::TempDataRoot m_root;
};

} // namespace qv::ui::test
