#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/loop.h"
#include "mtproto/client.h"

namespace qv {
class BlockingRunner;
} // namespace qv

// The user account as a publication job reaches it from its own thread: every Telegram call is a
// coroutine submitted to the loop that owns the client, under a bound, and the job's thread waits for it.
// Nothing blocking ever runs on that loop, so streams on it go on.
namespace qv::media::publishing {

struct AccountCalls
{
    std::shared_ptr<mtproto::Client> client;
    qv::Loop* loop = nullptr;
    /// Where the coroutines hand their blocking look-ups (the index query of the peer candidates).
    qv::BlockingRunner* runner = nullptr;
    /// The index database the peer candidates read; none: the one of the settings.
    std::optional<std::filesystem::path> index_db;
    std::chrono::milliseconds bound{std::chrono::seconds(60)};
    /// Makes the publication's upload lanes: the account signed in again with the client's session on a
    /// connection of its own, so that its documents never share the connection streams read through.
    std::shared_ptr<mtproto::ClientFactory> factory;

    [[nodiscard]] bool available() const { return client && loop && runner && loop->running(); }

    /// Runs `work` on the loop; a bound that runs out cancels it.
    template <class T>
    [[nodiscard]] Result<T> call(mtproto::Task<T> work, std::chrono::milliseconds limit) const
    {
        return loop->submit(std::move(work), limit, SubmitMode::cancel_on_timeout);
    }
};

} // namespace qv::media::publishing
