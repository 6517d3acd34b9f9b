#pragma once

#include <optional>
#include <string>

#include "mtproto/types.h"

namespace qv::identities {

/// Where Telegram says the last login code went, for the code dialog.
struct CodeDelivery
{
    std::string type;      // "SentCodeTypeApp", ...; empty before the first request
    std::string next_type; // fallback type; empty when none
    std::optional<int> timeout;
    std::string hint; // the Italian sentence shown to the user
};

/// The user's sentence for a sent-code type and its fallback (the resend timeout is not told: nothing offers
/// a resend).
[[nodiscard]] std::string
code_delivery_hint(const std::string& type, const std::string& next_type, std::optional<int> timeout);

/// The delivery details of a code request's answer (logged, never the code hash).
[[nodiscard]] CodeDelivery code_delivery_from(const mtproto::SentCode& sent);

} // namespace qv::identities
