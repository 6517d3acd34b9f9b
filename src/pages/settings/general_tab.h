#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;

namespace qv::pages::settings {

class SettingsTab;

/// "Generale": image cache, language, interface scale, password at start, start at login. Saved only by
/// its "Salva" button. Thread: the GUI thread only.
class GeneralTab final : public QWidget
{
public:
    explicit GeneralTab(SettingsTab& page);

    void save_settings_general();
    void on_ui_preset_changed(int index);

    QCheckBox* chk_enable_cache = nullptr;
    QLineEdit* edit_cache_path = nullptr;
    QComboBox* combo_lang = nullptr;
    QComboBox* combo_ui_preset = nullptr;
    QDoubleSpinBox* spin_ui_scale = nullptr;
    QCheckBox* chk_require_pass = nullptr;
    QCheckBox* chk_autostart = nullptr;

private:
    SettingsTab& m_page;
};

} // namespace qv::pages::settings
