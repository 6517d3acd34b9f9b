#include "identities/account_profile.h"

#include <exception>
#include <memory>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_primitives.h"
#include "base/clock.h"

namespace qv::identities {

namespace {

struct Counted
{
    bool counted = false;
    bool group = false;
    bool admin = false;
};

Counted classify(const mtproto::Entity& entity)
{
    return std::visit(
        [](const auto& e) -> Counted {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, mtproto::Channel>) {
                if (e.left)
                    return {};
                return {true, e.megagroup, e.creator || e.admin_rights.has_value()};
            } else if constexpr (std::is_same_v<T, mtproto::Chat>) {
                if (e.left || e.deactivated)
                    return {};
                return {true, true, e.creator || e.admin_rights.has_value()};
            } else {
                return {};
            }
        },
        entity);
}

/// What the bounded wait and the collection share: the collection may outlive the wait.
struct PendingProfile
{
    std::optional<ProfilePayload> result;
    AsyncEvent finished;
};

} // namespace

ProfileStats count_profile_dialogs(const std::vector<mtproto::Dialog>& dialogs)
{
    ProfileStats stats;
    for (const auto& dialog : dialogs) {
        const Counted c = classify(dialog.entity);
        if (!c.counted)
            continue;
        if (c.group)
            ++(c.admin ? stats.groups_admin : stats.groups_member);
        else
            ++(c.admin ? stats.channels_admin : stats.channels_member);
    }
    return stats;
}

mtproto::Task<ProfilePayload>
collect_account_profile(WorkerPool& pool, mtproto::Client& client, std::filesystem::path image_path)
{
    ProfilePayload payload;
    payload.user =
        co_await get_user_info(pool, client, std::optional<std::filesystem::path>(std::move(image_path)));
    payload.stats = count_profile_dialogs(co_await client.get_dialogs(0));
    co_return payload;
}

mtproto::Task<ProfilePayload>
bounded_profile_collection(Clock& clock, std::chrono::steady_clock::duration bound, ProfileCollection collect)
{
    auto pending = std::make_shared<PendingProfile>();
    const auto executor = co_await boost::asio::this_coro::executor;
    // Detached on purpose: a wait that runs out does not cancel the collection, which then ends by itself
    // and holds only its own client reference and this shared state.
    boost::asio::co_spawn(
        executor,
        [pending, collect = std::move(collect)]() -> boost::asio::awaitable<void> {
            ProfilePayload payload;
            try {
                payload = co_await collect();
            } catch (const std::exception& e) {
                payload = ProfilePayload{};
                payload.error = e.what();
            } catch (...) {
                payload = ProfilePayload{};
                payload.error = "errore sconosciuto";
            }
            pending->result = std::move(payload);
            pending->finished.set();
        },
        boost::asio::detached);
    const bool in_time = co_await pending->finished.wait_for(clock, bound);
    if (!in_time || !pending->result) {
        ProfilePayload timed_out;
        timed_out.error = "tempo scaduto dopo " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                          " s";
        co_return timed_out;
    }
    co_return std::move(*pending->result);
}

} // namespace qv::identities
