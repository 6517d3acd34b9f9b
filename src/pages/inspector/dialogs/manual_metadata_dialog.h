#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include <QDialog>

#include "media/inspector/manual_edit.h"

class QLineEdit;
class QPushButton;
class QTextEdit;

namespace qv::ui {
class Prompter;
}

namespace qv::pages::inspector {

/// "✏️ Modifica metadata media": one item's titles, year, description, genres, rating, TMDB id, extra
/// JSON and a local poster and backdrop. It only edits and checks; the opener saves the values after
/// acceptance (media::inspector::save_manual_values, on a worker). Thread: the GUI thread; it reads no file.
class ManualMetadataDialog final : public QDialog
{
    Q_OBJECT

public:
    ManualMetadataDialog(const nlohmann::json& row,
                         const std::optional<nlohmann::json>& meta,
                         QWidget* parent = nullptr,
                         ui::Prompter* prompter = nullptr);

    /// The fields as typed.
    [[nodiscard]] media::inspector::ManualFields fields() const;
    /// The values of the fields; read after acceptance, when they are known to be valid.
    [[nodiscard]] media::inspector::ManualValues values() const;

    QLineEdit* title_edit = nullptr;
    QLineEdit* year_edit = nullptr;
    QTextEdit* overview_edit = nullptr;
    QLineEdit* genres_edit = nullptr;
    QLineEdit* rating_edit = nullptr;
    QLineEdit* provider_edit = nullptr;
    QLineEdit* poster_edit = nullptr;
    QLineEdit* backdrop_edit = nullptr;
    QTextEdit* extra_edit = nullptr;
    QPushButton* ok_button = nullptr;

private:
    void accept_values();
    void pick_image(QLineEdit* target);

    ui::Prompter* m_prompter;
};

} // namespace qv::pages::inspector
