#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/awaitable_fwd.h"
#include "identities/bot_channel_access.h"
#include "identities/scheduler/candidate.h"
#include "identities/scheduler/lease_handle.h"

namespace mtproto {
class Client;
} // namespace mtproto

// The Telegram identities one bulk message operation may use on its channels: the user's own account
// first, then the configured bots whose stored channel permissions allow the operation. Every bot use is
// bracketed by a scheduler lease and a success or error record. The pool never promotes a bot: making
// bots channel admins is the bot settings' confirmed nomination, not a side effect of a bulk run.
// Thread: every coroutine runs on the user account's loop (the executor of its client); registry and
// scheduler work goes to their blocking runner. Not shared across loops.
namespace qv::channels::bulk {

inline constexpr const char* kMainActorName = "account principale";

/// One identity of the pool. The scheduler reads a candidate's identity from these names.
struct TelegramActor
{
    std::string name;
    std::string bot_label;
    std::string bot_username; // "@name", else empty
    std::string bot_key;
    std::string bot_sig; // also the token signature
    std::string token_id;
    std::string permission; // the pool's: the bot holds can_<permission>
    std::shared_ptr<mtproto::Client> client;
    std::optional<identities::BotRuntime> runtime;
    std::set<std::string> channels; // bare ids it may work on; it only ever loses members
    std::optional<std::chrono::steady_clock::time_point> last_at; // its last request, set by the workers
    bool main = false;

    /// The actor's keys as a scheduler candidate (never its token).
    [[nodiscard]] identities::scheduler::Candidate candidate() const;
    /// What counts the same bot once: its signature, else its key, else its name.
    [[nodiscard]] std::string identity() const;
};

using ActorRef = std::shared_ptr<TelegramActor>;

struct ActorPoolServices
{
    std::shared_ptr<mtproto::Client> main_client;
    identities::BotChannelServices bots; // clock, runner, registry (null: no bots), scheduler (null: none)
    /// The configured tokens as key/value records with their token, read for permission `read` when the
    /// registry lists no bot; blocking (called on the runner). Empty: the settings' tokens.
    std::function<std::vector<nlohmann::json>()> configured_tokens;
    /// Streams running now (the load rule of the default bot limit); empty: none.
    std::function<int()> active_streams;
    std::function<void(const std::string&)> log;
    std::function<bool()> should_stop; // empty: never
    std::function<bool()> paused;      // empty: never
};

struct ActorPoolOptions
{
    std::string required_permission = "edit";
    std::optional<std::int64_t> max_bot_actors; // none: the permission's default; 0: no limit
    bool allow_main_fallback = true;
};

/// The scheduler's plug-in and operation for a permission: delete -> telegram_delete/delete_messages,
/// any other -> telegram_edit/edit_caption.
struct RuntimeScope
{
    std::string plugin;
    std::string operation;
};
[[nodiscard]] RuntimeScope runtime_scope(std::string_view permission);

/// The bound of every registry query for a bot limit: none for 0, else max(limit, min(96, 6 x limit)).
[[nodiscard]] std::optional<std::int64_t> candidate_limit(std::int64_t max_bot_actors);

class TelegramActorPool
{
public:
    TelegramActorPool(ActorPoolServices services, std::vector<std::string> channels, ActorPoolOptions options = {});
    TelegramActorPool(const TelegramActorPool&) = delete;
    TelegramActorPool& operator=(const TelegramActorPool&) = delete;

    /// Fills the actors: the main one, then every bot started and allowed on at least one channel.
    Awaitable<void> start();
    /// The owner's own actors instead of start() (the first must be the main actor).
    void set_actors(std::vector<ActorRef> actors);

    /// The actors to try now for one job on the channel, in order; may be empty.
    Awaitable<std::vector<ActorRef>> candidates_for(std::string channel_id);
    /// Not empty when the scheduler holds the channel's bots back for capacity or a cooldown.
    Awaitable<std::string> priority_pressure_reason(std::string channel_id);
    [[nodiscard]] bool has_bot_for_channel(std::string_view channel_id) const;

    /// A lease for a bot (none for the main actor or without scheduler); throws BotRuntimeUnavailable
    /// when the scheduler refuses.
    Awaitable<identities::scheduler::LeaseHandle> acquire_actor(ActorRef actor, std::string channel_id, std::int64_t attempts);
    Awaitable<void> release_actor(identities::scheduler::LeaseHandle lease, std::string status, std::string error);
    Awaitable<void> record_actor_success(ActorRef actor, std::string channel_id);
    /// Records the bot's failure with the scheduler (never for the main actor or a scheduler refusal).
    Awaitable<void> record_actor_exception(ActorRef actor,
                                           std::string channel_id,
                                           std::exception_ptr error,
                                           std::int64_t attempts,
                                           std::string rotation,
                                           bool requeued);
    void mark_actor_unusable_for_channel(const ActorRef& actor, std::string_view channel_id, std::string_view reason);
    /// Disconnects every started bot (the main client stays connected).
    Awaitable<void> close();

    [[nodiscard]] const std::vector<ActorRef>& actors() const { return m_actors; }
    [[nodiscard]] const std::vector<std::string>& channels() const { return m_channels; }
    [[nodiscard]] const std::string& permission() const { return m_permission; }
    [[nodiscard]] std::optional<std::int64_t> bot_limit() const { return m_max_bots; }
    /// True once start() ran or the owner set the actors.
    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] bool has_scheduler() const { return m_services.bots.scheduler != nullptr; }
    [[nodiscard]] ActorRef main_actor() const;

private:
    void log(const std::string& line) const;
    [[nodiscard]] bool stop_requested() const;
    Awaitable<bool> wait_if_paused();
    [[nodiscard]] bool trusted() const;
    [[nodiscard]] std::vector<ActorRef> bots_of(const std::string& bare) const;
    [[nodiscard]] bool limit_reached() const;

    Awaitable<void> start_bot(nlohmann::json record);
    Awaitable<std::optional<std::string>> channel_refusal(const nlohmann::json& record,
                                                          const identities::BotRuntime& runtime,
                                                          std::string channel);
    Awaitable<void> disconnect(std::shared_ptr<mtproto::Client> client);

    ActorPoolServices m_services;
    std::vector<std::string> m_channels; // bare, sorted, distinct
    std::string m_permission;
    std::optional<std::int64_t> m_max_bots; // none or 0: no limit
    bool m_allow_main_fallback;
    std::vector<ActorRef> m_actors;
    std::vector<identities::BotRuntime> m_runtimes;
    std::map<std::string, std::size_t> m_rotation;
    std::set<std::string> m_configured; // channels whose registry lists a bot with read access
    bool m_started = false;
};

} // namespace qv::channels::bulk
