#include "shell/startup_staging.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include <QTcpSocket>

#include "base/env.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "storage/settings/settings_rules.h"

namespace qv::shell {

namespace {

constexpr int kConnectTimeoutMs = 1500;
constexpr auto kRetryPause = std::chrono::seconds(1);

bool switch_on(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && storage::settings::switch_value(*it, false);
}

std::string text_of(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return std::string(text::trim_ascii(it->get<std::string>()));
}

std::optional<int> port_of(const nlohmann::json& settings, const char* key)
{
    const auto it = settings.find(key);
    if (it == settings.end())
        return std::nullopt;
    const auto port = qv::json::whole_number(*it);
    if (!port || *port <= 0 || *port > 65535)
        return std::nullopt;
    return static_cast<int>(*port);
}

} // namespace

int startup_maintenance_delay_ms()
{
    return static_cast<int>(env_int("QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", 15000, 0, 180000));
}

int session_flow_delay_ms()
{
    return static_cast<int>(env_int("QUIVERLY_SESSION_LOAD_DELAY_MS", 700, 0, 30000));
}

int server_auto_start_delay_ms(const nlohmann::json& settings)
{
    constexpr int kDefault = 1000;
    const auto it = settings.find("SERVER_AUTO_START_DELAY_MS");
    if (it == settings.end() || it->is_null())
        return kDefault;
    const auto value = qv::json::whole_number(*it);
    if (!value || *value == 0)
        return kDefault;
    return static_cast<int>(std::clamp<std::int64_t>(*value, 0, 120000));
}

MountChoice mount_autostart_choice(const nlohmann::json& settings, bool on_linux)
{
    if (on_linux && switch_on(settings, "FUSE_AUTO_START"))
        return MountChoice::fuse;
    if (switch_on(settings, "WEBDAV_AUTO_START"))
        return MountChoice::rclone;
    return MountChoice::none;
}

LocalServerEndpoint local_server_endpoint(const nlohmann::json& settings)
{
    LocalServerEndpoint endpoint;
    const std::string host = text_of(settings, "SERVER_BIND_ADDRESS");
    if (!host.empty() && host != "::" && host != "0.0.0.0")
        endpoint.host = host;
    endpoint.port =
        port_of(settings, "SERVER_BIND_PORT").value_or(port_of(settings, "SERVER_PORT").value_or(8083));
    return endpoint;
}

bool wait_for_local_server_port(const LocalServerEndpoint& endpoint,
                                double timeout_seconds,
                                const std::function<bool()>& stop)
{
    const double bound = std::max(1.0, timeout_seconds);
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bound));
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop && stop())
            return false;
        QTcpSocket socket;
        socket.connectToHost(QString::fromStdString(endpoint.host), static_cast<quint16>(endpoint.port));
        if (socket.waitForConnected(kConnectTimeoutMs)) {
            socket.disconnectFromHost();
            return true;
        }
        // Short slices so a stop request ends the wait promptly.
        for (auto slept = std::chrono::milliseconds(0); slept < kRetryPause;
             slept += std::chrono::milliseconds(100)) {
            if (stop && stop())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

BotAutostartPlan bot_autostart_plan(const nlohmann::json& settings, const nlohmann::json& plugin)
{
    BotAutostartPlan plan;
    const bool autostart = switch_on(settings, "BOT_AUTO_START") || switch_on(plugin, "auto_start");
    std::string token = text_of(settings, "BOT_TOKEN");
    if (token.empty())
        token = text_of(plugin, "bot_token");
    if (!token.empty() && autostart) {
        plan.start_bot = true;
        plan.bot_line = "Auto-start bot programmato dopo startup idle.";
    } else if (!token.empty()) {
        plan.bot_line = "Auto-start bot disabilitato: bot principale non avviato all'apertura.";
    } else {
        plan.bot_line = "Nessun BOT_TOKEN nel config: auto-start bot saltato.";
    }
    if (autostart) {
        plan.start_library_bots = true;
        plan.library_line = "Auto-start Bot Librerie programmato insieme al bot principale.";
    }
    return plan;
}

QRect percentage_geometry(const QRect& screen, double width_fraction, double height_fraction, double scale)
{
    const double s = std::clamp(scale, 0.8, 2.0);
    const double wf = std::min(0.92, std::max(width_fraction, 0.6) * s);
    const double hf = std::min(0.9, std::max(height_fraction, 0.58) * s);
    // Truncated to whole pixels; the epsilon keeps 0.58 × 1000 at 580 despite binary fractions.
    constexpr double kEpsilon = 1e-9;
    const int width = static_cast<int>(screen.width() * wf + kEpsilon);
    const int height = static_cast<int>(screen.height() * hf + kEpsilon);
    const int x = screen.x() + (screen.width() - width) / 2;
    const int y = screen.y() + (screen.height() - height) / 2;
    return {x, y, width, height};
}

} // namespace qv::shell
