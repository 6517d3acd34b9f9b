#include "support/bot/fake_telegraph.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "storage/bot/bot_tree.h"

namespace qv::test {

void FakeTelegraph::set_state(const std::string& root, nlohmann::ordered_json state)
{
    const std::lock_guard lock(m_mutex);
    m_states[root] = std::move(state);
}

std::vector<std::pair<std::string, std::string>> FakeTelegraph::refreshes() const
{
    const std::lock_guard lock(m_mutex);
    return m_refreshes;
}

std::vector<std::string> FakeTelegraph::inspected() const
{
    const std::lock_guard lock(m_mutex);
    return m_inspected;
}

boost::asio::awaitable<bool> FakeTelegraph::schedule_catalog_recovery()
{
    ++recoveries;
    co_return false;
}

boost::asio::awaitable<void> FakeTelegraph::cancel_catalog_tasks()
{
    co_return;
}

boost::asio::awaitable<void> FakeTelegraph::ensure_monitored_catalog(std::string root, std::string username)
{
    {
        const std::lock_guard lock(m_mutex);
        m_refreshes.emplace_back(std::move(root), std::move(username));
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (m_hold) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

nlohmann::ordered_json FakeTelegraph::inspect_monitored_catalog(const std::string& folder_id)
{
    {
        const std::lock_guard lock(m_mutex);
        m_inspected.push_back(folder_id);
    }
    if (m_fail)
        throw std::runtime_error("store Telegraph illeggibile");
    auto context = storage::bot::get_monitored_folder_context(folder_id);
    if (!context.ok())
        throw std::runtime_error(context.error().message);
    nlohmann::ordered_json state{
        {"root_folder_id", ""}, {"ready", false}, {"dirty", false}, {"retry_after", 0}};
    const auto& root = context.value();
    if (root.empty())
        return state;
    state["root_folder_id"] = root.id;
    state["root_name"] = !root.display_name.empty() ? root.display_name : root.name;
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_states.find(root.id); it != m_states.end())
        for (const auto& [key, value] : it->second.items())
            state[key] = value;
    return state;
}

} // namespace qv::test
