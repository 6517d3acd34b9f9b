#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bot/ports/bot_services.h"

namespace qv {
class BlockingRunner;
class TaskGroup;
} // namespace qv

// The bot's Telegraph catalogues: the housekeeping's recovery and the conversation's background
// generations run as jobs on the HTTPS share of the pool, at most one recovery at a time and one
// generation per root, each awaited by a task of the run on the bot loop. The run's end asks its jobs to
// stop (a paced publication ends before its next request, a job whose turn had not come never starts)
// and awaits them. Inspection and the deep-link resolvers are blocking: the bot calls them through
// db_call.
namespace qv::bot::telegraph {

class TelegraphCatalogServices final : public TelegraphServices
{
public:
    struct Deps
    {
        BlockingRunner* jobs = nullptr;                     // where generations run
        std::function<std::string()> username;              // the bot's @username, for deep links
        std::function<std::filesystem::path()> config_path; // none: the bot plug-in's config.json
    };

    explicit TelegraphCatalogServices(Deps deps);
    ~TelegraphCatalogServices() override;
    TelegraphCatalogServices(const TelegraphCatalogServices&) = delete;
    TelegraphCatalogServices& operator=(const TelegraphCatalogServices&) = delete;

    boost::asio::awaitable<bool> schedule_catalog_recovery() override;
    boost::asio::awaitable<void> cancel_catalog_tasks() override;
    boost::asio::awaitable<bool> start_catalog_generation(std::string root_folder_id) override;
    /// The conversation's refresh of a root: one background generation (none when one runs for it); the
    /// links use the bot's own username, whatever the caller names.
    boost::asio::awaitable<void> ensure_monitored_catalog(std::string root_folder_id,
                                                          std::string bot_username) override;
    [[nodiscard]] nlohmann::ordered_json inspect_monitored_catalog(const std::string& folder_id) override;
    [[nodiscard]] Result<std::string> resolve_catalog_folder_token(const std::string& token) override;
    [[nodiscard]] Result<std::pair<std::string, std::string>>
    resolve_catalog_file_token(const std::string& token) override;

private:
    struct Shared;
    boost::asio::awaitable<void> spawn_job(std::function<void()> work, std::function<void()> done);

    std::shared_ptr<Shared> m_shared;
    /// The run's jobs; touched on the bot loop only.
    std::unique_ptr<TaskGroup> m_tasks;
};

} // namespace qv::bot::telegraph
