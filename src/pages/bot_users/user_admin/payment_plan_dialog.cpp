#include "pages/bot_users/user_admin/payment_plan_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "bot/admin/stars_format.h"
#include "bot/delivery/stars/prices.h"
#include "ui/prompter.h"

namespace qv::pages::bot_users::user_admin {

namespace ba = bot::admin;

namespace {

QDoubleSpinBox* euro_box()
{
    auto* box = new QDoubleSpinBox;
    box->setDecimals(2);
    box->setRange(0, 1000000);
    box->setSingleStep(1);
    box->setSuffix(QStringLiteral(" EUR"));
    return box;
}

QSpinBox* stars_spin()
{
    auto* box = new QSpinBox;
    box->setRange(0, 10000000);
    box->setSuffix(QStringLiteral(" XTR"));
    return box;
}

int clamp_int(std::int64_t value, int low, int high)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

} // namespace

PaymentPlanDialog::PaymentPlanDialog(ui::Prompter* prompter,
                                     double eur_per_star,
                                     const nlohmann::ordered_json& plan,
                                     QWidget* parent)
    : QDialog(parent)
    , m_prompter(prompter)
    , m_rate(eur_per_star > 0 ? eur_per_star : ba::kDefaultEurPerStar)
{
    setObjectName(QStringLiteral("paymentPlanDialog"));
    setWindowTitle(QStringLiteral("Piano Stars"));
    resize(640, 520);
    const auto f = ba::plan_form_of(plan.is_object() ? plan : nlohmann::ordered_json::object());

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(12);
    auto* intro = new QLabel(QStringLiteral("Configura un piano Premium acquistabile con Telegram Stars."));
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color:#5f6f8a;font-weight:500;"));
    root->addWidget(intro);
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("botUsersPanel"));
    auto* form_layout = new QFormLayout(panel);
    form_layout->setContentsMargins(12, 12, 12, 12);
    form_layout->setSpacing(10);

    m_code = new QLineEdit(QString::fromStdString(f.code));
    m_code->setPlaceholderText(QStringLiteral("premium_custom"));
    m_code->setReadOnly(!f.code.empty());
    m_code->setEnabled(f.code.empty());
    m_label = new QLineEdit(QString::fromStdString(f.label));
    m_label->setPlaceholderText(QStringLiteral("Premium speciale"));
    m_duration = new QSpinBox;
    m_duration->setRange(0, 36500);
    m_duration->setSuffix(QStringLiteral(" giorni"));
    m_duration->setValue(clamp_int(f.duration_days, 0, 36500));
    m_lifetime = new QCheckBox(QStringLiteral("Lifetime"));
    m_lifetime->setChecked(f.lifetime);
    m_duration->setEnabled(!f.lifetime);
    m_stars = stars_spin();
    m_stars->setValue(clamp_int(f.stars, 0, 10000000));
    m_eur = euro_box();
    m_eur->setValue(ba::stars_to_eur(m_stars->value(), m_rate));
    m_original_stars = stars_spin();
    m_original_stars->setValue(clamp_int(f.original_stars, 0, 10000000));
    m_original_eur = euro_box();
    m_original_eur->setValue(ba::stars_to_eur(m_original_stars->value(), m_rate));
    m_offer = new QLineEdit(QString::fromStdString(f.offer_label));
    m_offer->setPlaceholderText(QStringLiteral("es. -20%, Promo estate, Prezzo lancio"));
    m_order = new QSpinBox;
    m_order->setRange(0, 100000);
    m_order->setValue(clamp_int(f.sort_order, 0, 100000));
    m_enabled = new QCheckBox(QStringLiteral("Visibile nel comando /premium"));
    m_enabled->setChecked(f.enabled);
    auto* rate =
        new QLabel(QStringLiteral("1 XTR = ") + QString::fromStdString(ba::format_eur_amount(m_rate)));
    rate->setObjectName(QStringLiteral("planRateLabel"));
    rate->setStyleSheet(QStringLiteral("color:#5f6f8a;font-weight:500;"));

    form_layout->addRow(QStringLiteral("Codice:"), m_code);
    form_layout->addRow(QStringLiteral("Nome piano:"), m_label);
    form_layout->addRow(QStringLiteral("Durata:"), m_duration);
    form_layout->addRow(QStringLiteral("Accesso:"), m_lifetime);
    form_layout->addRow(QStringLiteral("Prezzo Stars:"), m_stars);
    form_layout->addRow(QStringLiteral("Prezzo Euro:"), m_eur);
    form_layout->addRow(QStringLiteral("Prezzo originale Stars:"), m_original_stars);
    form_layout->addRow(QStringLiteral("Prezzo originale Euro:"), m_original_eur);
    form_layout->addRow(QStringLiteral("Offerta:"), m_offer);
    form_layout->addRow(QStringLiteral("Ordine:"), m_order);
    form_layout->addRow(QStringLiteral("Stato:"), m_enabled);
    form_layout->addRow(QStringLiteral("Cambio:"), rate);
    root->addWidget(panel, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &PaymentPlanDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PaymentPlanDialog::reject);
    root->addWidget(buttons);

    // Linked only now, so opening changes nothing.
    connect(m_lifetime, &QCheckBox::toggled, m_duration, [this](bool on) { m_duration->setEnabled(!on); });
    connect(m_stars, &QSpinBox::valueChanged, this, [this] { sync_price_eur_from_stars(); });
    connect(m_eur, &QDoubleSpinBox::valueChanged, this, [this] { sync_price_stars_from_eur(); });
    connect(m_original_stars, &QSpinBox::valueChanged, this, [this] {
        sync_original_eur_from_stars();
        apply_discount_from_offer();
    });
    connect(m_original_eur, &QDoubleSpinBox::valueChanged, this, [this] {
        sync_original_stars_from_eur();
        apply_discount_from_offer();
    });
    connect(m_offer, &QLineEdit::textChanged, this, [this] { apply_discount_from_offer(); });
}

// One mark for the four conversions: a box written by a conversion does not convert back, so what the
// user typed stays as typed.
void PaymentPlanDialog::sync_price_eur_from_stars()
{
    if (m_linking)
        return;
    m_linking = true;
    m_eur->setValue(ba::stars_to_eur(m_stars->value(), m_rate));
    m_linking = false;
}

void PaymentPlanDialog::sync_price_stars_from_eur()
{
    if (m_linking)
        return;
    m_linking = true;
    m_stars->setValue(clamp_int(ba::eur_to_stars(m_eur->value(), m_rate), 0, 10000000));
    m_linking = false;
}

void PaymentPlanDialog::sync_original_eur_from_stars()
{
    if (m_linking)
        return;
    m_linking = true;
    m_original_eur->setValue(ba::stars_to_eur(m_original_stars->value(), m_rate));
    m_linking = false;
}

void PaymentPlanDialog::sync_original_stars_from_eur()
{
    if (m_linking)
        return;
    m_linking = true;
    m_original_stars->setValue(clamp_int(ba::eur_to_stars(m_original_eur->value(), m_rate), 0, 10000000));
    m_linking = false;
}

void PaymentPlanDialog::apply_discount_from_offer()
{
    if (m_discounting)
        return;
    const std::string offer = m_offer->text().trimmed().toStdString();
    if (bot::stars::parse_offer_discount_percent(offer) <= 0 || m_original_stars->value() == 0)
        return;
    const auto discounted = bot::stars::effective_product_stars(nlohmann::json{
        {"stars", m_stars->value()}, {"original_stars", m_original_stars->value()}, {"offer_label", offer}});
    if (discounted == m_stars->value())
        return;
    m_discounting = true;
    m_linking = true;
    m_stars->setValue(clamp_int(discounted, 0, 10000000));
    m_eur->setValue(ba::stars_to_eur(m_stars->value(), m_rate));
    m_linking = false;
    m_discounting = false;
}

ba::PlanForm PaymentPlanDialog::form() const
{
    ba::PlanForm f;
    f.code = m_code->text().toStdString();
    f.label = m_label->text().toStdString();
    f.duration_days = m_duration->value();
    f.lifetime = m_lifetime->isChecked();
    f.stars = m_stars->value();
    f.original_stars = m_original_stars->value();
    f.offer_label = m_offer->text().toStdString();
    f.sort_order = m_order->value();
    f.enabled = m_enabled->isChecked();
    return f;
}

storage::bot::PaymentProduct PaymentPlanDialog::get_plan() const
{
    return ba::plan_from_form(form());
}

void PaymentPlanDialog::accept()
{
    const auto refusal = ba::plan_refusal(get_plan());
    if (!refusal.empty()) {
        if (m_prompter)
            m_prompter->show_box(
                ui::BoxKind::warning, this, QStringLiteral("Piano Stars"), QString::fromStdString(refusal));
        return;
    }
    QDialog::accept();
}

} // namespace qv::pages::bot_users::user_admin
