#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "mtproto/client.h"

namespace qv::app {

enum class TelegramBackend
{
    network,
    sim,
};

/// "network" or "sim" (any case, surrounding blanks ignored); an empty text is the default, network.
[[nodiscard]] Result<TelegramBackend> parse_telegram_backend(std::string_view text);

/// The factory of the backend QUIVERLY_TELEGRAM_BACKEND names (the environment, else the settings key of
/// the same name): MTProto to the data centres of QUIVERLY_MTPROTO_DC_ADDRESSES, or the simulated Telegram
/// on QUIVERLY_TELEGRAM_SIM_DIR. Nothing above the client interface learns which one runs.
[[nodiscard]] Result<std::shared_ptr<::mtproto::ClientFactory>> make_telegram_factory(Clock& clock);

} // namespace qv::app
