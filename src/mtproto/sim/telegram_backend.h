#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "mtproto/client.h"

namespace mtproto {

enum class TelegramBackend
{
    network,
    sim,
};

/// "network" or "sim" (any case, surrounding blanks ignored); an empty text is the default, network.
[[nodiscard]] qv::Result<TelegramBackend> parse_telegram_backend(std::string_view text);

/// The backend QUIVERLY_TELEGRAM_BACKEND names (the environment, else the settings key of the same name).
[[nodiscard]] qv::Result<TelegramBackend> configured_telegram_backend();

/// The factory of the backend QUIVERLY_TELEGRAM_BACKEND names (the environment, else the settings key of
/// the same name): MTProto to the data centres of QUIVERLY_MTPROTO_DC_ADDRESSES, or the simulated Telegram
/// on QUIVERLY_TELEGRAM_SIM_DIR. Every entry point that makes clients (the application, qvctl) asks this;
/// above the client interface only the composition root learns which backend runs (the window says when
/// it is the simulator).
[[nodiscard]] qv::Result<std::shared_ptr<ClientFactory>> make_telegram_factory(qv::Clock& clock);

} // namespace mtproto
