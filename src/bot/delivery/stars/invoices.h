#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "storage/bot/payments.h"

namespace qv {
class BlockingRunner;
}

// A Stars invoice for one plan: priced, signed, stored as a pending payment, then sent.
namespace qv::bot::stars {

class StarsBotApi;

inline constexpr const char* kProductUnavailable = "Prodotto non disponibile o prezzo Stars non configurato.";
inline constexpr const char* kPayerNotAllowed = "utente non abilitato.";

struct InvoiceRequest
{
    std::int64_t chat_id = 0;
    std::int64_t user_id = 0;
    std::string product_code;
    std::string bot_name;
    storage::bot::PayerNames user_profile;
};

/// (sent, reason): the reason is shown after "Pagamento non disponibile: ". A refused payer (banned, or
/// not approved on a private bot) gets no invoice and no payment row; a failed send leaves the pending row.
/// `payer_allowed` is blocking and runs on `db`, as do the database steps.
boost::asio::awaitable<std::pair<bool, std::string>>
send_premium_invoice(StarsBotApi& api,
                     BlockingRunner& db,
                     std::string bot_token,
                     InvoiceRequest request,
                     std::function<bool(std::int64_t)> payer_allowed);

} // namespace qv::bot::stars
