/*
 * Builds the Italian sentence that tells the user where a login code went. code_delivery_from
 * turns the answer's types into names, gets the sentence from code_delivery_hint and logs the
 * details. The hint looks the type up in a fixed table and falls back to a general sentence for a
 * type the table lacks.
 */
#include "identities/code_delivery.h"

#include <array>
#include <string_view>

#include "base/logging.h"

namespace qv::identities {

namespace {

struct HintRow
{
    // A row with fewer than three names leaves its other slots as empty views.
    std::array<std::string_view, 3> types;
    std::string_view hint;
};

constexpr std::array<HintRow, 5> kHints = {{
    {{"SentCodeTypeApp"},
     "Telegram ha indicato che il codice e' stato inviato come notifica dentro le altre sessioni Telegram "
     "gia' aperte per questo numero. Controlla Telegram Desktop/mobile dello stesso account, non gli SMS."},
    {{"SentCodeTypeSms", "SentCodeTypeSmsWord", "SentCodeTypeSmsPhrase"},
     "Telegram ha indicato che il codice e' stato inviato via SMS."},
    {{"SentCodeTypeCall", "SentCodeTypeFlashCall", "SentCodeTypeMissedCall"},
     "Telegram ha indicato che il codice arrivera' tramite chiamata."},
    {{"SentCodeTypeEmailCode"},
     "Telegram ha indicato che il codice e' stato inviato all'email configurata per il login."},
    {{"SentCodeTypeFragmentSms"}, "Telegram ha indicato che il codice e' disponibile tramite Fragment."},
}};

std::string dash_if_empty(const std::string& text)
{
    return text.empty() ? "-" : text;
}

} // namespace

std::string
code_delivery_hint(const std::string& type, const std::string& next_type, std::optional<int> /*timeout*/)
{
    // No sentence about a resend: the login offers none (an expired code is replaced when it is typed).
    for (const auto& row : kHints) {
        for (const auto name : row.types) {
            // Without the empty test, an empty type would equal the unused second slot of the
            // first row and give the sentence about open sessions.
            if (!name.empty() && name == type)
                return std::string(row.hint);
        }
    }
    // An unlisted type is named just when a fallback exists: type "X" with next "Y" gives "di tipo
    // X; eventuale fallback: Y.", while "X" alone gets the general sentence below.
    if (!next_type.empty()) {
        return "Telegram ha richiesto un codice di tipo " +
               (type.empty() ? std::string("sconosciuto") : type) + "; eventuale fallback: " + next_type +
               ".";
    }
    return "Telegram ha accettato la richiesta del codice, ma non ha specificato un canale riconosciuto.";
}

CodeDelivery code_delivery_from(const mtproto::SentCode& sent)
{
    CodeDelivery out;
    out.type = std::string(mtproto::type_name(sent.type));
    if (sent.next_type)
        out.next_type = std::string(mtproto::type_name(*sent.next_type));
    out.timeout = sent.timeout;
    out.hint = code_delivery_hint(out.type, out.next_type, out.timeout);
    qv::log::get("telegram_auth")
        ->info("[AUTH] codice richiesto: type={} next_type={} timeout={}",
               dash_if_empty(out.type),
               dash_if_empty(out.next_type),
               out.timeout ? std::to_string(*out.timeout) : std::string("-"));
    return out;
}

} // namespace qv::identities
