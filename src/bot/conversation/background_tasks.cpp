/*
 * Wraps each piece of background work in a coroutine that ends quietly on cancellation and logs
 * other std exceptions, then spawns it in one of four task groups. A group is created on first use
 * from the executor of the run's client, and cancel_all destroys it, so the next schedule call
 * builds a new one from the client current by then. Catalogue refreshes also pass two gates, the
 * time of the user's last press and a per-root end flag shared with the running coroutine.
 */
#include "bot/conversation/background_tasks.h"

#include <chrono>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "bot/conversation/chat_messages.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/run_context.h"
#include "mtproto/client.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

double monotonic(Clock& clock)
{
    return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
}

bool is_cancel(const std::exception& e)
{
    // Asio reports a cancelled wait as a system_error carrying operation_aborted; for other
    // exception types the cast gives null and the failure gets logged.
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

asio::awaitable<void> cleanup_task(BotEnv& env, std::int64_t chat_id, std::vector<std::int32_t> ids)
{
    try {
        co_await delete_chat_messages(env, chat_id, std::move(ids));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            co_return;
        log::get("bot")->debug("Pulizia anteprime UI fallita: {}", e.what());
    }
}

asio::awaitable<void> delivery_task(asio::awaitable<void> work, std::string name)
{
    try {
        co_await std::move(work);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            co_return;
        log::get("bot")->warn("Task post-consegna fallito name={}: {}", name, e.what());
    }
}

asio::awaitable<void> source_access_task(BotEnv& env, DeliveryServices* delivery, std::string channel)
{
    try {
        DeliveryCall call{&env, nullptr, nullptr};
        (void)co_await delivery->ensure_delivery_source_access(std::move(call), std::move(channel));
    } catch (const std::exception& e) {
        if (!is_cancel(e))
            log::get("bot")->debug("Preparazione accesso sorgente fallita: {}", e.what());
    }
}

asio::awaitable<void>
refresh_task(TelegraphServices* telegraph, std::string root, std::string username, std::shared_ptr<bool> done)
{
    // Neither path returns early, so the flag is set after success, failure and cancellation
    // alike. Left false, it would keep the root refused until cancel_all clears the map.
    try {
        co_await telegraph->ensure_monitored_catalog(root, std::move(username));
    } catch (const std::exception& e) {
        if (!is_cancel(e))
            log::get("bot")->warn("Telegraph: refresh background fallito root={}: {}", root, e.what());
    }
    *done = true;
}

} // namespace

// Defined here because the header only forward-declares TaskGroup, and unique_ptr needs the
// complete type to destroy it.
BackgroundTasks::BackgroundTasks() = default;
BackgroundTasks::~BackgroundTasks() = default;

bool BackgroundTasks::schedule_ui_message_cleanup(BotEnv& env,
                                                  std::int64_t chat_id,
                                                  std::vector<std::int64_t> message_ids)
{
    // Ids that do not fit 32 bits are dropped, since a narrowing cast could name another message:
    // 4294967301 would become 5.
    std::vector<std::int32_t> ids;
    for (const auto id : message_ids)
        if (id > 0 && id <= std::numeric_limits<std::int32_t>::max())
            ids.push_back(static_cast<std::int32_t>(id));
    if (ids.empty() || !env.run || !env.run->client || !env.run->sendq)
        return false;
    if (!m_ui_cleanup)
        m_ui_cleanup = std::make_unique<TaskGroup>(env.run->client->executor(), "ui-preview-cleanup");
    m_ui_cleanup->spawn(cleanup_task(env, chat_id, std::move(ids)));
    return true;
}

void BackgroundTasks::schedule_delivery_background(BotEnv& env, asio::awaitable<void> work, std::string name)
{
    // The client is needed only to create the group; an existing one takes work without looking at
    // the run. On the early return `work` is destroyed and not run.
    if (!m_delivery) {
        if (!env.run || !env.run->client)
            return;
        m_delivery = std::make_unique<TaskGroup>(env.run->client->executor(), "delivery-background");
    }
    m_delivery->spawn(delivery_task(std::move(work), std::move(name)));
}

bool BackgroundTasks::schedule_source_access(BotEnv& env, DeliveryServices* delivery, std::string channel_id)
{
    if (delivery == nullptr || channel_id.empty() || !env.run || !env.run->client)
        return false;
    if (!m_source_access)
        m_source_access = std::make_unique<TaskGroup>(env.run->client->executor(), "source-access-warmup");
    m_source_access->spawn(source_access_task(env, delivery, std::move(channel_id)));
    return true;
}

bool BackgroundTasks::schedule_catalog_refresh(BotEnv& env,
                                               TelegraphServices* telegraph,
                                               const std::string& root_folder_id,
                                               std::int64_t user_id)
{
    if (root_folder_id.empty() || telegraph == nullptr || !env.run || !env.run->client)
        return false;
    const double now = monotonic(*env.clock);
    prune(now);
    const auto click = std::make_pair(user_id, root_folder_id);
    if (const auto it = m_refresh_clicks.find(click);
        it != m_refresh_clicks.end() && now - it->second < kCatalogRefreshDebounceSec)
        return false;
    // Stamped before the running check, so a press refused because a refresh is under way still
    // opens a new debounce window. A press refused by the debounce leaves the old stamp: after one
    // at 10.0 s, 12.0 is refused and 13.0 passes.
    m_refresh_clicks[click] = now;
    if (const auto it = m_refreshes.find(root_folder_id); it != m_refreshes.end() && !*it->second)
        return false;
    if (!m_catalog)
        m_catalog = std::make_unique<TaskGroup>(env.run->client->executor(), "telegraph-refresh");
    // Shared by the map and the coroutine, so the flag outlives whichever lets go first.
    auto done = std::make_shared<bool>(false);
    m_refreshes[root_folder_id] = done;
    m_catalog->spawn(refresh_task(telegraph, root_folder_id, env.run->username, done));
    return true;
}

void BackgroundTasks::prune(double monotonic_now)
{
    std::erase_if(m_refresh_clicks, [monotonic_now](const auto& item) {
        return monotonic_now - item.second > kCatalogClickLifetimeSec;
    });
    std::erase_if(m_refreshes, [](const auto& item) { return *item.second; });
}

asio::awaitable<void> BackgroundTasks::cancel_all(Clock& clock)
{
    // The groups are shut down one after another, and each slot is emptied once its shutdown
    // returns. The press stamps are kept, so the debounce carries over into a following run.
    for (auto* slot : {&m_catalog, &m_delivery, &m_ui_cleanup, &m_source_access}) {
        if (*slot) {
            co_await (*slot)->shutdown(clock, std::chrono::seconds(2));
            slot->reset();
        }
    }
    m_refreshes.clear();
}

std::size_t BackgroundTasks::running() const
{
    std::size_t n = 0;
    for (const auto* slot : {&m_catalog, &m_delivery, &m_ui_cleanup, &m_source_access})
        if (*slot)
            n += (*slot)->size();
    return n;
}

bool BackgroundTasks::refresh_running(const std::string& root_folder_id) const
{
    const auto it = m_refreshes.find(root_folder_id);
    // False both for an unknown root and for a finished refresh that prune has not yet removed.
    return it != m_refreshes.end() && !*it->second;
}

} // namespace qv::bot
