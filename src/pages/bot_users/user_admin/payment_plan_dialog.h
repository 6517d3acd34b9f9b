#pragma once

#include <nlohmann/json.hpp>

#include <QDialog>

#include "bot/admin/cash_register.h"

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace qv::ui {
class Prompter;
}

// The plan editor of the cash register: a copy of one plan (none: a new one), its Stars and euro prices
// linked at the euro value it was opened with, and the offer's discount applied to the list price.
// Thread: GUI.
namespace qv::pages::bot_users::user_admin {

class PaymentPlanDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `eur_per_star` is read by the caller on its worker; it holds for the dialog's life.
    PaymentPlanDialog(ui::Prompter* prompter,
                      double eur_per_star,
                      const nlohmann::ordered_json& plan = nullptr,
                      QWidget* parent = nullptr);

    [[nodiscard]] storage::bot::PaymentProduct get_plan() const;
    void accept() override;

    // For the tests.
    [[nodiscard]] QSpinBox* stars_box() const { return m_stars; }

    [[nodiscard]] QDoubleSpinBox* eur_box() const { return m_eur; }

    [[nodiscard]] QSpinBox* original_stars_box() const { return m_original_stars; }

    [[nodiscard]] QDoubleSpinBox* original_eur_box() const { return m_original_eur; }

    [[nodiscard]] QLineEdit* code_edit() const { return m_code; }

    [[nodiscard]] QLineEdit* offer_edit() const { return m_offer; }

    [[nodiscard]] QSpinBox* duration_box() const { return m_duration; }

    [[nodiscard]] QSpinBox* order_box() const { return m_order; }

    [[nodiscard]] QCheckBox* lifetime_box() const { return m_lifetime; }

    [[nodiscard]] QCheckBox* enabled_box() const { return m_enabled; }

private:
    [[nodiscard]] bot::admin::PlanForm form() const;
    void sync_price_eur_from_stars();
    void sync_price_stars_from_eur();
    void sync_original_eur_from_stars();
    void sync_original_stars_from_eur();
    void apply_discount_from_offer();

    ui::Prompter* m_prompter;
    double m_rate;
    bool m_linking = false;
    bool m_discounting = false;
    QLineEdit* m_code = nullptr;
    QLineEdit* m_label = nullptr;
    QSpinBox* m_duration = nullptr;
    QCheckBox* m_lifetime = nullptr;
    QSpinBox* m_stars = nullptr;
    QDoubleSpinBox* m_eur = nullptr;
    QSpinBox* m_original_stars = nullptr;
    QDoubleSpinBox* m_original_eur = nullptr;
    QLineEdit* m_offer = nullptr;
    QSpinBox* m_order = nullptr;
    QCheckBox* m_enabled = nullptr;
};

} // namespace qv::pages::bot_users::user_admin
