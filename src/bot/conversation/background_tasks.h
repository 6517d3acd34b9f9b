#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv {
class Clock;
class TaskGroup;
} // namespace qv

// Work that must not delay an answer: deleting replaced messages, the accounting after a delivery, the
// Telegraph refresh and recovery. Each runs as a named task in a registry on the bot's loop, never fails
// loudly, and the run's end cancels and awaits it.
namespace qv::bot {

struct BotEnv;
class TelegraphServices;
class DeliveryServices;

inline constexpr double kCatalogRefreshDebounceSec = 3.0;
inline constexpr double kCatalogClickLifetimeSec = 60.0;

/// Thread: the bot loop only.
class BackgroundTasks
{
public:
    BackgroundTasks();
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    /// Deletes the ids above 0 in the background; false when none is left or the bot has no client.
    bool
    schedule_ui_message_cleanup(BotEnv& env, std::int64_t chat_id, std::vector<std::int64_t> message_ids);
    /// Runs `work` named `name`; a failure is only logged ("Task post-consegna fallito name=%s").
    void schedule_delivery_background(BotEnv& env, boost::asio::awaitable<void> work, std::string name);
    /// Makes sure the bot can read a source channel before anyone asks for its files, so that the first
    /// delivery does not pay for the access set-up; false when the bot is not running.
    bool schedule_source_access(BotEnv& env, DeliveryServices* delivery, std::string channel_id);
    /// One refresh per root at a time, a second request of one user for one root within 3 s refused.
    bool schedule_catalog_refresh(BotEnv& env,
                                  TelegraphServices* telegraph,
                                  const std::string& root_folder_id,
                                  std::int64_t user_id);
    /// Forgets refresh presses older than 60 s.
    void prune(double monotonic_now);

    /// Cancels and awaits every task of the run, then forgets them.
    boost::asio::awaitable<void> cancel_all(Clock& clock);

    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] bool refresh_running(const std::string& root_folder_id) const;

    /// The (user, root) refresh presses remembered.
    [[nodiscard]] std::size_t refresh_stamps() const { return m_refresh_clicks.size(); }

private:
    std::unique_ptr<TaskGroup> m_ui_cleanup;
    std::unique_ptr<TaskGroup> m_delivery;
    std::unique_ptr<TaskGroup> m_catalog;
    std::unique_ptr<TaskGroup> m_source_access;
    /// Root → the running refresh's end flag.
    std::map<std::string, std::shared_ptr<bool>> m_refreshes;
    std::map<std::pair<std::int64_t, std::string>, double> m_refresh_clicks;
};

} // namespace qv::bot
