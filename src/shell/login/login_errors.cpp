/*
 * Sorts the error text of the account worker into the few cases the login can react to, and
 * supplies the Italian box text for them. Matching is by substring, so a class name or server code
 * is recognised anywhere inside a longer message. An expired code is tested apart from the
 * classification, because the login answers it with a new code and not with a new form. The
 * functions keep no state between calls.
 */
#include "shell/login/login_errors.h"

#include <initializer_list>
#include <string>

#include <QUrl>

#include "base/text/ascii.h"
#include "shell/login/login_dialog.h"

namespace qv::shell {

namespace {

// Stops at the first part found; an empty list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts)
{
    for (const std::string_view part : parts)
        if (text.find(part) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

LoginErrorKind classify_login_error(std::string_view text)
{
    // The lowered copy serves the prose phrases of the phone and session cases: "The phone number
    // is invalid" holds no identifier, yet it still gives phone_number.
    const std::string lower = text::to_lower_ascii(text);
    if (contains_any(text,
                     {"ApiIdInvalidError",
                      "API_ID_INVALID",
                      "API_HASH_INVALID",
                      "api_id/api_hash combination is invalid"}))
        return LoginErrorKind::api_credentials;
    if (contains_any(text, {"PHONE_NUMBER_INVALID", "PhoneNumberInvalidError"}) ||
        contains_any(lower, {"phone number is invalid"}))
        return LoginErrorKind::phone_number;
    if (contains_any(text, {"AuthKeyDuplicatedError", "AUTH_KEY_DUPLICATED"}) ||
        contains_any(lower, {"authorization key", "same session exclusively"}))
        return LoginErrorKind::duplicated_key;
    return LoginErrorKind::other;
}

bool is_expired_code_error(std::string_view text)
{
    return text.find("PhoneCodeExpiredError") != std::string_view::npos ||
           text::to_lower_ascii(text).find("confirmation code has expired") != std::string::npos;
}

QString login_error_text(LoginErrorKind kind, bool simulated_telegram)
{
    switch (kind) {
    case LoginErrorKind::api_credentials: {
        if (simulated_telegram)
            return QStringLiteral(
                "❌ <b>API ID / API HASH non validi</b>"
                "<p>Telegram simulato: usa l'api_id e l'api_hash che <code>qv-tgsim init</code> "
                "stampa per l'archivio che usa questa finestra.</p>"
                "<p>Ora riapro la schermata di login per correggere.</p>");
        const QString url = QString::fromLatin1(kApiCredentialsUrl);
        // The link target is the whole address, while its visible text is only the host.
        const QString host = QUrl(url).host();
        return QStringLiteral("❌ <b>API ID / API HASH non validi</b>"
                              "<p>Vai su <a href=\"%1\">%2</a>, genera/recupera i dati corretti e "
                              "reinseriscili.</p>"
                              "<p>Ora riapro la schermata di login per correggere.</p>")
            .arg(url, host);
    }
    case LoginErrorKind::phone_number:
        return QStringLiteral(
            "❌ Numero di telefono non valido.\n\nRicontrolla il prefisso (es: +39) e inserisci "
            "solo cifre (gli spazi vengono ignorati).\n\nOra riapro la schermata di login per "
            "correggere.");
    case LoginErrorKind::duplicated_key:
        return QStringLiteral(
            "Telegram ha invalidato la sessione corrente perché è stata usata in parallelo.\n\nQuiverly ha "
            "rimosso la sessione locale non più valida. Ora rifai l'accesso: verrà creata una sessione nuova "
            "e "
            "pulita.\n\nSe avevi un'altra copia di Quiverly aperta, chiudila prima di confermare.");
    case LoginErrorKind::other:
        break;
    }
    // Reached for `other`, which has no text of its own: LoginFlow::on_error shows the raw message
    // for that kind and never asks for one here.
    return {};
}

} // namespace qv::shell
