#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

/// The prompts of a running login: the code Telegram sent and the two-step password.
/// Thread: the GUI thread only.
namespace qv::shell {

/// "Inserisci codice": the code field, the send button and, when allowed, "Cambia numero", which closes
/// the dialog unconfirmed and marks the request.
class CodeDialog final : public QDialog
{
    Q_OBJECT

public:
    CodeDialog(QWidget* parent,
               const nlohmann::json& translations,
               bool allow_change_phone = true,
               const QString& delivery_hint = {});

    [[nodiscard]] QString get_code() const;

    [[nodiscard]] bool change_phone_requested() const { return m_change_phone; }

    [[nodiscard]] QLineEdit* code_field() const { return m_code; }

    [[nodiscard]] QPushButton* change_phone_button() const { return m_change; }

private:
    QLineEdit* m_code;
    QPushButton* m_change = nullptr;
    bool m_change_phone = false;
};

/// "Password richiesta": the two-step password, masked.
class PasswordDialog final : public QDialog
{
    Q_OBJECT

public:
    PasswordDialog(QWidget* parent, const nlohmann::json& translations, const QString& prompt = {});

    [[nodiscard]] QString get_password() const;

    [[nodiscard]] QLineEdit* password_field() const { return m_password; }

private:
    QLineEdit* m_password;
};

} // namespace qv::shell
