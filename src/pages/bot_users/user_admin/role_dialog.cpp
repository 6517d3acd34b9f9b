#include "pages/bot_users/user_admin/role_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace qv::pages::bot_users::user_admin {

RoleDialog::RoleDialog(QWidget* parent, int current_role)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Cambia ruolo"));
    setModal(true);
    resize(300, 120);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Seleziona il nuovo ruolo:")));
    m_combo = new QComboBox;
    m_combo->addItem(QStringLiteral("1 – Utente normale"), 1);
    m_combo->addItem(QStringLiteral("2 – Utente premium"), 2);
    m_combo->addItem(QStringLiteral("3 – Moderatore"), 3);
    m_combo->addItem(QStringLiteral("4 – Admin"), 4);
    const int index = m_combo->findData(current_role);
    m_combo->setCurrentIndex(index >= 0 ? index : 0);
    layout->addWidget(m_combo);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

int RoleDialog::get_role() const
{
    return m_combo->currentData().toInt();
}

} // namespace qv::pages::bot_users::user_admin
