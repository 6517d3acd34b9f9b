#pragma once

#include <QDialog>
#include <QString>

#include "file_manager/item_info.h"

// The read-only information dialog of a file, a multi-part set or a folder: a header card, the fields in
// two columns, one card per section, and "Copia info" / "Chiudi". It shows what was read before it opened
// (file_manager/item_info.h); it reads nothing itself. Thread: the GUI thread.
namespace qv::pages::file_manager {

class InfoDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit InfoDialog(const qv::file_manager::InfoDialogContent& content, QWidget* parent = nullptr);

    [[nodiscard]] const QString& copy_text() const { return m_copy_text; }

private:
    QString m_copy_text;
};

/// Opens the dialog window-modal over `parent` (deleted when closed) and returns it.
InfoDialog* show_info_dialog(const qv::file_manager::InfoDialogContent& content, QWidget* parent);

} // namespace qv::pages::file_manager
