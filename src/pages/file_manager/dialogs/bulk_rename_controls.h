/*
 * Gathers raw pointers to the widgets of the bulk rename dialog, so that the code that builds,
 * connects, reads and fills them can reach them by name. The pointers own nothing, because the
 * widgets are created with a Qt parent that deletes them. They stay null until the dialog's build
 * step has run, so code that dereferences them has to come after it.
 */
#pragma once

#include <vector>

#include "pages/file_manager/dialogs/bulk_rename_dialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace qv::pages::file_manager {

/// The bulk rename dialog's widgets, shared by its two source files.
struct BulkRenameDialog::Controls
{
    QLabel* subtitle = nullptr;
    QComboBox* action = nullptr;
    QComboBox* target = nullptr;
    QComboBox* conflict = nullptr;
    // The pages stand in the same order as the entries of action, because the combo's index is
    // used directly as the page index.
    QStackedWidget* stack = nullptr;
    // replace
    QLineEdit* search = nullptr;
    QLineEdit* replacement = nullptr;
    QCheckBox* case_sensitive = nullptr;
    QCheckBox* regex = nullptr;
    // insert
    QLineEdit* insert_text = nullptr;
    QSpinBox* insert_position = nullptr;
    QCheckBox* insert_from_right = nullptr;
    QCheckBox* insert_overwrite = nullptr;
    // number
    QSpinBox* number_start = nullptr;
    QSpinBox* number_step = nullptr;
    QSpinBox* number_digits = nullptr;
    QComboBox* number_mode = nullptr;
    QLineEdit* number_separator = nullptr;
    // remove
    QSpinBox* remove_position = nullptr;
    QSpinBox* remove_count = nullptr;
    QCheckBox* remove_from_right = nullptr;
    // case, date
    QComboBox* case_mode = nullptr;
    QLineEdit* date_format = nullptr;
    QComboBox* date_mode = nullptr;
    // template
    QPlainTextEdit* template_edit = nullptr;
    QPushButton* technical = nullptr;
    QLabel* probe_notice = nullptr;
    // Each button's qv_tag property holds the text that a click inserts into template_edit.
    std::vector<QPushButton*> tag_buttons;
    // presets
    QLineEdit* preset_name = nullptr;
    QPushButton* save = nullptr;
    QWidget* preset_list = nullptr;
    QVBoxLayout* preset_layout = nullptr;
    // preview and bottom row
    QPushButton* all = nullptr;
    QPushButton* none = nullptr;
    QPushButton* refresh = nullptr;
    QProgressBar* progress = nullptr;
    QTableWidget* table = nullptr;
    QLabel* status = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* apply = nullptr;
};

} // namespace qv::pages::file_manager
