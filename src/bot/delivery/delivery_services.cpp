/*
 * Joins the delivery service interface to the free functions that do the work. The quota send, the
 * batch copy and the app message call first build a Deps through deps_for, which adds the
 * process's delivery state, a task registry and the copy hooks to the caller's DeliveryCall; the
 * other calls need less and pass their arguments on directly. The stream side is guarded by a
 * mutex, and a call that needs it takes its own copy at the start, so a later set_stream_side does
 * not change a call already running.
 */
#include "bot/delivery/delivery_services.h"

#include "bot/conversation/background_tasks.h"
#include "bot/delivery/app_package_sends.h"
#include "bot/delivery/delivery_scope.h"
#include "bot/delivery/delivery_state.h"
#include "bot/delivery/file_delivery.h"
#include "bot/delivery/source_access.h"
#include "bot/delivery/tvapp_requests.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "mtproto/types.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

/// The batch's references for the live check.
std::vector<std::string> scope_of(const std::vector<DeliveryRef>& refs)
{
    // Keeps the order of the references. The third field of each ScopeRef stays empty, as a
    // DeliveryRef brings only its ids to this check.
    std::vector<ScopeRef> scope;
    scope.reserve(refs.size());
    for (const auto& ref : refs)
        scope.push_back(ScopeRef{ref.message_id, ref.channel_id, {}});
    return check_delivery_scope_now(scope);
}

} // namespace

// Completes the type the header only declares, so the header does not need DeliveryDeps or its
// includes.
struct BotDeliveryServices::Deps
{
    DeliveryDeps deps;
};

BotDeliveryServices::BotDeliveryServices(LibraryBotsSource* library_bots)
    : m_library_bots(library_bots)
    , m_tasks(std::make_unique<BackgroundTasks>())
{}

// Defaulted here and not in the header: destroying m_tasks needs the full BackgroundTasks type,
// which the header only declares.
BotDeliveryServices::~BotDeliveryServices() = default;

void BotDeliveryServices::set_stream_side(DeliveryStreamSideSource side)
{
    const std::lock_guard lock(m_mutex);
    m_side = std::move(side);
}

DeliveryStreamSideSource BotDeliveryServices::stream_side() const
{
    // The copy is made under the lock and handed out, so no caller holds the mutex across a
    // co_await.
    const std::lock_guard lock(m_mutex);
    return m_side;
}

std::unique_ptr<BotDeliveryServices::Deps> BotDeliveryServices::deps_for(DeliveryCall call)
{
    auto out = std::make_unique<Deps>();
    auto& d = out->deps;
    // The environment and the registry are read from the call before it is moved into the bundle
    // below; after that move the parameter must not be used.
    BotEnv* env = call.env;
    // A registry brought by the caller wins; without one the work goes to this object's own, which
    // cancel_run_tasks empties.
    d.tasks = call.tasks != nullptr ? call.tasks : m_tasks.get();
    d.call = std::move(call);
    d.state = &env->state->delivery();
    auto side = stream_side();
    d.hooks.scope = scope_of;
    // Both source hooks capture the environment pointer and a copy of the stream side, and nothing
    // of the Deps itself. The environment must therefore outlive the hooks, while the bundle may
    // go first.
    d.hooks.ensure_access = [env, side](std::string channel) -> asio::awaitable<bool> {
        return qv::bot::ensure_delivery_source_access(
            *env, env->state->delivery().access, std::move(channel), side);
    };
    d.hooks.read_source = [env, side](std::string message,
                                      std::string channel) -> asio::awaitable<SourcePayload> {
        return source_message_payload(*env, std::move(message), std::move(channel), side);
    };
    return out;
}

asio::awaitable<std::vector<std::int32_t>>
BotDeliveryServices::send_file_ref_with_quota(DeliveryCall call, FileDeliveryRequest request)
{
    // The bundle is owned by this coroutine's frame. The function below takes it by reference, so
    // it has to be awaited here: handing back its bare awaitable would destroy the bundle before
    // the work had run.
    auto deps = deps_for(std::move(call));
    co_return co_await qv::bot::send_file_ref_with_quota(deps->deps, std::move(request));
}

asio::awaitable<std::vector<std::int32_t>>
BotDeliveryServices::copy_source_messages_batch(DeliveryCall call,
                                                std::int64_t chat_id,
                                                std::vector<DeliveryRef> refs,
                                                std::optional<std::vector<std::string>> caption_overrides)
{
    auto deps = deps_for(std::move(call));
    co_return co_await qv::bot::copy_source_messages_batch(*deps->deps.call.env,
                                                           deps->deps.call.update,
                                                           chat_id,
                                                           std::move(refs),
                                                           std::move(caption_overrides),
                                                           deps->deps.hooks);
}

std::vector<DeliveryRef> BotDeliveryServices::expand_file_source_refs(const std::string& message_id,
                                                                      const std::string& channel_id,
                                                                      const std::string& file_name)
{
    return expand_file_source_refs_now(message_id, channel_id, file_name);
}

asio::awaitable<void> BotDeliveryServices::post_delivery_accounting(DeliveryCall call,
                                                                    DeliveryAccounting what)
{
    co_await qv::bot::post_delivery_accounting(*call.env, std::move(what));
}

asio::awaitable<bool> BotDeliveryServices::ensure_delivery_source_access(DeliveryCall call,
                                                                         std::string channel_id)
{
    BotEnv& env = *call.env;
    auto side = stream_side();
    co_return co_await qv::bot::ensure_delivery_source_access(
        env, env.state->delivery().access, std::move(channel_id), side);
}

asio::awaitable<bool> BotDeliveryServices::on_app_message(DeliveryCall call,
                                                          const mtproto::NewMessage& message)
{
    // Everything needed from the message is copied out before the first suspension, so the
    // caller's reference is not read after it.
    const std::int64_t chat = message.message.chat;
    const std::int64_t user = message.sender.id;
    std::string text = message.message.text.text;
    auto deps = deps_for(std::move(call));
    co_return co_await qv::bot::on_app_message(deps->deps, m_library_bots, chat, user, std::move(text));
}

asio::awaitable<void> BotDeliveryServices::send_app_package_for_folder(DeliveryCall call,
                                                                       AppPackageOrder order)
{
    auto task = qv::bot::send_app_package_for_folder(std::move(call), std::move(order));
    co_await std::move(task);
}

asio::awaitable<void> BotDeliveryServices::send_app_package_for_file(DeliveryCall call, AppPackageOrder order)
{
    auto task = qv::bot::send_app_package_for_file(std::move(call), std::move(order));
    co_await std::move(task);
}

asio::awaitable<void> BotDeliveryServices::cancel_run_tasks(Clock& clock)
{
    // Reaches only the work in this object's registry. Tasks scheduled on a registry that came
    // with a call are left to its owner.
    co_await m_tasks->cancel_all(clock);
}

} // namespace qv::bot
