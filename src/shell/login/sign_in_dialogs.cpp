#include "shell/login/sign_in_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/sp.h"
#include "shell/translations.h"

namespace qv::shell {

CodeDialog::CodeDialog(QWidget* parent,
                       const nlohmann::json& translations,
                       bool allow_change_phone,
                       const QString& delivery_hint)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("CodeDialog"));
    setWindowTitle(ui_text(translations, "code_title", QStringLiteral("Inserisci codice")));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        ui_text(translations, "code_label", QStringLiteral("Inserisci il codice ricevuto:")), this));
    if (!delivery_hint.isEmpty()) {
        auto* hint = new QLabel(delivery_hint, this);
        hint->setObjectName(QStringLiteral("hintText"));
        hint->setWordWrap(true);
        layout->addWidget(hint);
    }
    m_code = new QLineEdit(this);
    m_code->setObjectName(QStringLiteral("codeLineEdit"));
    m_code->setPlaceholderText(ui_text(translations, "code_placeholder", QStringLiteral("Codice")));
    layout->addWidget(m_code);
    auto* row = new QHBoxLayout;
    auto* send = new QPushButton(ui_text(translations, "send_code", QStringLiteral("Invia")), this);
    send->setObjectName(QStringLiteral("sendCodeButton"));
    send->setDefault(true);
    connect(send, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(send);
    if (allow_change_phone) {
        m_change =
            new QPushButton(ui_text(translations, "change_phone", QStringLiteral("Cambia numero")), this);
        m_change->setObjectName(QStringLiteral("changePhoneButton"));
        m_change->setAutoDefault(false);
        connect(m_change, &QPushButton::clicked, this, [this] {
            m_change_phone = true;
            reject();
        });
        row->addWidget(m_change);
    }
    layout->addLayout(row);
    m_code->setFocus();
    setMinimumWidth(sp(360, 300));
}

QString CodeDialog::get_code() const
{
    return m_code->text().trimmed();
}

PasswordDialog::PasswordDialog(QWidget* parent, const nlohmann::json& translations, const QString& prompt)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("PasswordDialog"));
    setWindowTitle(ui_text(translations, "password_title", QStringLiteral("Password richiesta")));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(
        prompt.isEmpty() ? ui_text(translations,
                                   "password_prompt",
                                   QStringLiteral("Inserisci la password per l'autenticazione a 2 fattori"))
                         : prompt,
        this);
    label->setWordWrap(true);
    layout->addWidget(label);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("passwordLineEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(
        ui_text(translations, "password_placeholder", QStringLiteral("Inserisci la password")));
    layout->addWidget(m_password);
    auto* send = new QPushButton(ui_text(translations, "send_password", QStringLiteral("Invia")), this);
    send->setObjectName(QStringLiteral("sendPasswordButton"));
    send->setDefault(true);
    connect(send, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(send);
    m_password->setFocus();
    setMinimumWidth(sp(360, 300));
}

QString PasswordDialog::get_password() const
{
    return m_password->text().trimmed();
}

} // namespace qv::shell
