#include "pages/bot_users/user_admin/premium_duration_dialog.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace qv::pages::bot_users::user_admin {
namespace {

struct Entry
{
    const char* text;
    const char* plan;
    int months; // 0: lifetime, -1: custom
};

constexpr Entry kEntries[] = {
    {"1 mese", "1m", 1},
    {"3 mesi", "3m", 3},
    {"6 mesi", "6m", 6},
    {"Annuale", "annual", 12},
    {"Life time", "lifetime", 0},
    {"Custom: scegli data", "custom", -1},
};

} // namespace

PremiumDurationDialog::PremiumDurationDialog(QWidget* parent, const QString& plan, QDate today)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Durata Premium"));
    setModal(true);
    resize(360, 150);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Per quanto tempo attivare Premium?")));
    m_combo = new QComboBox;
    for (const auto& e : kEntries)
        m_combo->addItem(QString::fromUtf8(e.text), e.months);
    m_date = new QDateEdit;
    m_date->setCalendarPopup(true);
    m_date->setMinimumDate(today);
    m_date->setDate(today.addMonths(1));
    m_date->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    layout->addWidget(m_combo);
    layout->addWidget(m_date);
    for (int i = 0; i < static_cast<int>(std::size(kEntries)); ++i)
        if (plan == QLatin1String(kEntries[i].plan))
            m_combo->setCurrentIndex(i);
    connect(
        m_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { sync_custom_visibility(); });
    sync_custom_visibility();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void PremiumDurationDialog::sync_custom_visibility()
{
    m_date->setVisible(m_combo->currentData().toInt() == -1);
}

bot::admin::PremiumTerm PremiumDurationDialog::get_subscription() const
{
    bot::admin::PremiumTerm term;
    const int months = m_combo->currentData().toInt();
    if (months == 0) {
        term.kind = bot::admin::PremiumTerm::Kind::lifetime;
    } else if (months < 0) {
        const QDate d = m_date->date();
        term.kind = bot::admin::PremiumTerm::Kind::date;
        term.day = std::chrono::year_month_day{std::chrono::year(d.year()),
                                               std::chrono::month(static_cast<unsigned>(d.month())),
                                               std::chrono::day(static_cast<unsigned>(d.day()))};
    } else {
        term.months = months;
    }
    return term;
}

} // namespace qv::pages::bot_users::user_admin
