#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include <QRect>

/// The decisions of the main window's staged start, apart from the widgets: delays, the mount and bot
/// autostart choices, the local server's address and the window's first geometry. Pure functions of their
/// inputs (the environment readers read it at each call). Thread: any.
namespace qv::shell {

/// QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS: default 15000, clamped 0..180000.
[[nodiscard]] int startup_maintenance_delay_ms();
/// QUIVERLY_SESSION_LOAD_DELAY_MS: default 700, clamped 0..30000.
[[nodiscard]] int session_flow_delay_ms();
/// SERVER_AUTO_START_DELAY_MS of the settings: missing, zero, empty or not a whole number gives 1000;
/// then clamped 0..120000.
[[nodiscard]] int server_auto_start_delay_ms(const nlohmann::json& settings);
/// The mount autostart follows the server start by this much.
inline constexpr int kMountAutostartAfterServerMs = 7000;

enum class MountChoice
{
    none,
    fuse,   // FUSE_AUTO_START on Linux; wins when both are on
    rclone, // WEBDAV_AUTO_START
};
[[nodiscard]] MountChoice mount_autostart_choice(const nlohmann::json& settings, bool on_linux);

struct LocalServerEndpoint
{
    std::string host = "127.0.0.1";
    int port = 8083;
};

/// SERVER_BIND_ADDRESS (trimmed; "::" and "0.0.0.0" become 127.0.0.1), SERVER_BIND_PORT, else SERVER_PORT.
[[nodiscard]] LocalServerEndpoint local_server_endpoint(const nlohmann::json& settings);

/// Polls the endpoint with 1.5 s connects, 1 s apart, until one is accepted (true) or max(1 s, timeout)
/// has passed (false); `stop` returning true ends the wait early (false).
[[nodiscard]] bool wait_for_local_server_port(const LocalServerEndpoint& endpoint,
                                              double timeout_seconds,
                                              const std::function<bool()>& stop);

/// What the connected start-up does about the bots, and the line it logs at once.
struct BotAutostartPlan
{
    bool start_bot = false;          // after 15 s
    bool start_library_bots = false; // after 18 s
    std::string bot_line;            // logged at once
    std::optional<std::string> library_line;
};

/// Autostart: BOT_AUTO_START or the plug-in's `auto_start`; token: BOT_TOKEN, else the plug-in's
/// `bot_token`, trimmed. `plugin` is the plug-in's config.json (an empty object when unreadable).
[[nodiscard]] BotAutostartPlan bot_autostart_plan(const nlohmann::json& settings,
                                                  const nlohmann::json& plugin);

/// The window's first geometry on `screen` for the requested fractions at `scale` (clamped 0.8..2.0):
/// width min(0.92, max(w, 0.6) × scale), height min(0.9, max(h, 0.58) × scale), centred.
[[nodiscard]] QRect
percentage_geometry(const QRect& screen, double width_fraction, double height_fraction, double scale);

} // namespace qv::shell
