#pragma once

#include <QDate>
#include <QDialog>

#include "bot/admin/user_decisions.h"

class QComboBox;
class QDateEdit;

// "Durata Premium": months, lifetime or a day of the owner's choice. Thread: GUI.
namespace qv::pages::bot_users::user_admin {

class PremiumDurationDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `plan` presets the entry: the Premium toolbar's 1m, 3m, 6m, annual, lifetime or custom.
    explicit PremiumDurationDialog(QWidget* parent = nullptr,
                                   const QString& plan = {},
                                   QDate today = QDate::currentDate());
    /// The chosen term: months from today, lifetime, or the chosen day.
    [[nodiscard]] bot::admin::PremiumTerm get_subscription() const;

    [[nodiscard]] QComboBox* combo() const { return m_combo; }

    [[nodiscard]] QDateEdit* date_edit() const { return m_date; }

private:
    void sync_custom_visibility();

    QComboBox* m_combo = nullptr;
    QDateEdit* m_date = nullptr;
};

} // namespace qv::pages::bot_users::user_admin
