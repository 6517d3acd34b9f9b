#include "bot/delivery/telegraph/telegraph_services.h"

#include <mutex>
#include <set>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "bot/delivery/telegraph/catalog_generation.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot::telegraph {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<qv::log::Logger> logger()
{
    static const auto logger = qv::log::get("bot.telegraph");
    return logger;
}

Error stale(const std::exception& e)
{
    return Error(ErrorCode::not_found, e.what());
}

} // namespace

/// What the posted jobs share with the service: they may outlive a run, never the process.
struct TelegraphCatalogServices::Shared
{
    Deps deps;
    std::mutex mutex;
    bool recovering = false;
    std::set<std::string> generating;

    fs::path config() const
    {
        return deps.config_path ? deps.config_path() : storage::settings::get_config_path();
    }

    std::string username() const { return deps.username ? deps.username() : std::string(); }
};

TelegraphCatalogServices::TelegraphCatalogServices(Deps deps)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->deps = std::move(deps);
}

TelegraphCatalogServices::~TelegraphCatalogServices() = default;

boost::asio::awaitable<bool> TelegraphCatalogServices::schedule_catalog_recovery()
{
    const auto shared = m_shared;
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->recovering || shared->deps.jobs == nullptr)
            co_return false;
        shared->recovering = true;
    }
    shared->deps.jobs->post([shared] {
        try {
            const auto states = recover_due_catalogs(shared->config(), shared->username(), 1);
            for (const auto& state : states)
                logger()->debug("Telegraph: recovery catalogo {} -> {}",
                                state.value("root_folder_id", ""),
                                state.value("status", ""));
        } catch (const std::exception& e) {
            logger()->warn("Telegraph: recovery cataloghi fallita: {}", e.what());
        }
        const std::lock_guard lock(shared->mutex);
        shared->recovering = false;
    });
    co_return true;
}

boost::asio::awaitable<void> TelegraphCatalogServices::cancel_catalog_tasks()
{
    // The jobs are never awaited: a publication already sent finishes and records its outcome, and the
    // root's lease keeps a later run from starting a second one meanwhile.
    co_return;
}

boost::asio::awaitable<bool> TelegraphCatalogServices::start_catalog_generation(std::string root_folder_id)
{
    const auto shared = m_shared;
    if (root_folder_id.empty())
        co_return false;
    {
        const std::lock_guard lock(shared->mutex);
        if (shared->deps.jobs == nullptr || !shared->generating.insert(root_folder_id).second)
            co_return false;
    }
    shared->deps.jobs->post([shared, root = std::move(root_folder_id)] {
        try {
            const auto state = telegraph::ensure_monitored_catalog(shared->config(), root, shared->username(), false);
            logger()->debug("Telegraph: catalogo {} -> {}", root, state.value("status", ""));
        } catch (const std::exception& e) {
            logger()->warn("Telegraph: aggiornamento catalogo {} fallito: {}", root, e.what());
        }
        const std::lock_guard lock(shared->mutex);
        shared->generating.erase(root);
    });
    co_return true;
}

boost::asio::awaitable<void> TelegraphCatalogServices::ensure_monitored_catalog(std::string root_folder_id,
                                                                                std::string)
{
    (void)co_await start_catalog_generation(std::move(root_folder_id));
}

nlohmann::ordered_json TelegraphCatalogServices::inspect_monitored_catalog(const std::string& folder_id)
{
    return telegraph::inspect_monitored_catalog(m_shared->config(), folder_id, m_shared->username());
}

Result<std::string> TelegraphCatalogServices::resolve_catalog_folder_token(const std::string& token)
{
    try {
        return telegraph::resolve_catalog_folder_token(m_shared->config(), token);
    } catch (const std::exception& e) {
        return stale(e);
    }
}

Result<std::pair<std::string, std::string>>
TelegraphCatalogServices::resolve_catalog_file_token(const std::string& token)
{
    try {
        return telegraph::resolve_catalog_file_token(m_shared->config(), token);
    } catch (const std::exception& e) {
        return stale(e);
    }
}

} // namespace qv::bot::telegraph
