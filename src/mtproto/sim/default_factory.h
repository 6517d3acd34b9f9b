#pragma once

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "mtproto/client.h"

namespace mtproto {

/// QUIVERLY_TELEGRAM_SIM_DIR when set, else <data_root>/telegram-sim.
[[nodiscard]] std::filesystem::path simulator_store_dir(const std::filesystem::path& data_root);
/// The application's store: simulator_store_dir(qv::storage::data_root()).
[[nodiscard]] std::filesystem::path simulator_store_dir();

/// The simulated backend as the product runs it (QUIVERLY_TELEGRAM_BACKEND=sim): the simulated Telegram on
/// simulator_store_dir() (created when missing), with offline latency and flood windows on.
[[nodiscard]] qv::Result<std::shared_ptr<ClientFactory>> make_default_factory(qv::Clock& clock);

} // namespace mtproto
