#pragma once

#include <QDialog>

class QComboBox;

// "Cambia ruolo": the four roles, the current one preselected. Thread: GUI.
namespace qv::pages::bot_users::user_admin {

class RoleDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit RoleDialog(QWidget* parent = nullptr, int current_role = 1);
    [[nodiscard]] int get_role() const;

    [[nodiscard]] QComboBox* combo() const { return m_combo; }

private:
    QComboBox* m_combo = nullptr;
};

} // namespace qv::pages::bot_users::user_admin
