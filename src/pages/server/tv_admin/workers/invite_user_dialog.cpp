#include "pages/server/tv_admin/workers/invite_user_dialog.h"

#include <set>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::pages::server::tv_admin {

InviteUserDialog::InviteUserDialog(const std::vector<InviteChannel>& channels,
                                   const QString& username,
                                   QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Invita utente Master"));
    setMinimumWidth(640);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_user = new QLineEdit(username, this);
    m_user->setPlaceholderText(QStringLiteral("@nickname Telegram"));
    form->addRow(QStringLiteral("Utente Telegram"), m_user);
    layout->addLayout(form);

    auto* group = new QGroupBox(QStringLiteral("Canali da includere nell'invito"), this);
    auto* group_layout = new QVBoxLayout(group);
    auto* scroll = new QScrollArea(group);
    scroll->setWidgetResizable(true);
    auto* column = new QWidget(scroll);
    auto* column_layout = new QVBoxLayout(column);
    std::set<std::string> seen;
    for (const auto& channel : channels) {
        if (channel.channel_id.empty() || !seen.insert(channel.channel_id).second)
            continue;
        const std::string& text = channel.label.empty() ? channel.channel_id : channel.label;
        auto* box = new QCheckBox(QString::fromStdString(text), column);
        box->setChecked(channel.checked);
        column_layout->addWidget(box);
        m_boxes.push_back(box);
        m_shown.push_back(channel);
    }
    column_layout->addStretch(1);
    scroll->setWidget(column);
    group_layout->addWidget(scroll);
    layout->addWidget(group, 1);

    auto* buttons = new QDialogButtonBox(this);
    m_send = buttons->addButton(QStringLiteral("Invia invito"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::vector<InviteChannel> InviteUserDialog::selected_channels() const
{
    std::vector<InviteChannel> out;
    for (std::size_t i = 0; i < m_boxes.size(); ++i)
        if (m_boxes[i]->isChecked())
            out.push_back({m_shown[i].channel_id, m_shown[i].label, true});
    return out;
}

} // namespace qv::pages::server::tv_admin
