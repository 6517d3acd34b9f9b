#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/ports/bot_services.h"

// Telegraph catalogues as a test sets them: each root answers the state it was given (ready, dirty, due,
// paused or failing), a folder maps to its root as the bot tree says, and every refresh is recorded and
// may be held until released.
namespace qv::test {

class FakeTelegraph final : public bot::TelegraphServices
{
public:
    /// The state inspect answers for folders of `root` (root_folder_id and root_name are filled in).
    void set_state(const std::string& root, nlohmann::ordered_json state);

    /// Inspection of any folder fails.
    void fail_inspection(bool fail) { m_fail = fail; }

    /// Refreshes wait until released (false: they end at once).
    void hold_refreshes(bool hold) { m_hold = hold; }

    /// The roots refreshed so far, in order, with the user name each was asked with.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> refreshes() const;
    /// Folders inspected so far.
    [[nodiscard]] std::vector<std::string> inspected() const;

    boost::asio::awaitable<bool> schedule_catalog_recovery() override;
    boost::asio::awaitable<void> cancel_catalog_tasks() override;
    boost::asio::awaitable<void> ensure_monitored_catalog(std::string root_folder_id,
                                                          std::string bot_username) override;
    [[nodiscard]] nlohmann::ordered_json inspect_monitored_catalog(const std::string& folder_id) override;

    std::atomic<int> recoveries{0};

private:
    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::ordered_json> m_states;
    std::vector<std::pair<std::string, std::string>> m_refreshes;
    std::vector<std::string> m_inspected;
    std::atomic<bool> m_fail{false}, m_hold{false};
};

} // namespace qv::test
