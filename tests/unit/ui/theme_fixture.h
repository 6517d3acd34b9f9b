#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>

#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace qv::ui::test {

/// A fresh data root with its own settings store, and an application without theme properties: each
/// test starts from "theme never applied" and sets what it needs. What it cleared (the properties, the
/// remembered mode) is put back afterwards, so the next test in the process meets the theme as it was.
class ThemeTest : public ::testing::Test
{
protected:
    ThemeTest()
        : m_scale(qApp->property(kScaleProperty))
        , m_dark(qApp->property(kDarkModeProperty))
        , m_remembered(remembered_dark_mode())
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        clear_theme_properties();
        remember_dark_mode(false);
    }

    ~ThemeTest() override
    {
        qApp->setProperty(kScaleProperty, m_scale);
        qApp->setProperty(kDarkModeProperty, m_dark);
        remember_dark_mode(m_remembered);
    }

    static void clear_theme_properties()
    {
        qApp->setProperty(kScaleProperty, QVariant());
        qApp->setProperty(kDarkModeProperty, QVariant());
    }

    static void save_dark_mode_setting(bool dark)
    {
        ASSERT_TRUE(storage::settings::save_config({{"DARK_MODE", dark}}));
    }

    const QVariant m_scale;
    const QVariant m_dark;
    const bool m_remembered;
    qv::test::TempDataRoot m_root;
};

} // namespace qv::ui::test
