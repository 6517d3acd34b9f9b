#pragma once

#include <QWidget>

#include "ui/worker_holder.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QPushButton;

namespace qv::pages::settings {

class SettingsTab;

/// "Generale": image cache, language, interface scale, password at start, start at login. Saved only by
/// its "Salva" button, on a thread of its own (the login entry and config.json are files). Thread: the GUI
/// thread only.
class GeneralTab final : public QWidget
{
public:
    explicit GeneralTab(SettingsTab& page);

    void save_settings_general();

    [[nodiscard]] bool save_running() const { return m_save.running(); }
    void on_ui_preset_changed(int index);

    QCheckBox* chk_enable_cache = nullptr;
    QLineEdit* edit_cache_path = nullptr;
    QComboBox* combo_lang = nullptr;
    QComboBox* combo_ui_preset = nullptr;
    QDoubleSpinBox* spin_ui_scale = nullptr;
    QCheckBox* chk_require_pass = nullptr;
    QCheckBox* chk_autostart = nullptr;

private:
    struct SaveOutcome;
    void finish_save(const SaveOutcome& outcome);

    SettingsTab& m_page;
    QPushButton* m_save_button = nullptr;
    ui::WorkerHolder m_save;
};

} // namespace qv::pages::settings
