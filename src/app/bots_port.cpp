#include "app/bots_port.h"

#include "storage/bot/admin_records.h"

namespace qv::app {

namespace {

using shell::StartOutcome;

class StoreBots final : public shell::BotsPort
{
public:
    Result<StartOutcome> start_bot() override { return shell::module_unavailable_error("bot"); }

    // No bot of this build ever runs, so stopping one has nothing to do (not an error at shut-down).
    Result<bool> stop_bot() override { return false; }

    Result<StartOutcome> start_library_bots_if_enabled() override
    {
        return shell::module_unavailable_error("bot");
    }

    Result<bool> stop_library_bots() override { return false; }

    Result<int> count_unread_admin_notifications(std::optional<std::string> kind) override
    {
        QV_TRY(const auto count,
               storage::bot::count_unread_admin_notifications(kind.value_or(std::string())));
        return static_cast<int>(count);
    }
};

} // namespace

std::shared_ptr<shell::BotsPort> bots_port()
{
    return std::make_shared<StoreBots>();
}

} // namespace qv::app
