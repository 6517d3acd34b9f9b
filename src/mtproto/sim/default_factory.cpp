/*
 * Builds the simulated backend: picks the store's directory, opens the store there and gives it to
 * a server, whose client factory is returned.
 */
#include "mtproto/sim/default_factory.h"

#include "base/env.h"
#include "mtproto/sim/server.h"
#include "storage/data_root.h"

namespace mtproto {

std::filesystem::path simulator_store_dir(const std::filesystem::path& data_root)
{
    // An empty variable counts as unset. A set one replaces the whole path, and data_root is then
    // ignored.
    if (const auto dir = qv::env_text("QUIVERLY_TELEGRAM_SIM_DIR"); dir && !dir->empty())
        return qv::storage::expand_user(*dir);
    return data_root / "telegram-sim";
}

std::filesystem::path simulator_store_dir()
{
    return simulator_store_dir(qv::storage::data_root());
}

qv::Result<std::shared_ptr<ClientFactory>> make_default_factory(qv::Clock& clock)
{
    auto store = sim::Store::open(simulator_store_dir(), true);
    if (!store.ok())
        return store.error();
    sim::ServerOptions options;
    options.clock = &clock;
    options.latency.per_call = std::chrono::milliseconds(15);
    // At this rate 1 MiB takes 25 ms on a connection, on top of the 15 ms per call.
    options.latency.bytes_per_second = 40.0 * 1024 * 1024;
    auto server = std::make_shared<sim::Server>(std::move(store).value(), options);
    return server->factory();
}

} // namespace mtproto
