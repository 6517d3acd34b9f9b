#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/handler_chain.h"

// Asking for access: /login (or the menu's "🔐 Registrati") arms a prompt, the user's next text is the
// request, and every admin gets it with buttons to approve, reject, delete it or choose a role. Every
// press goes through bot/admin/user_decisions, which tests the presser inside the decision.
namespace qv::bot {

class BackgroundTasks;
struct Conversation;

/// Slots 5-7 of the handler chain: the /login command (the whole text), the replies to the prompt
/// (every private message) and the registration presses (every press, cmd:/login included).
[[nodiscard]] std::vector<ChainEntry>
registration_handlers(BotEnv& env, BackgroundTasks& tasks, BotServices services);

/// A registration press, parsed: approve:, reject:, delete_pending:, change_role:, setrole:, premiumdur:
/// and regview: (the role menu's way back to the request).
struct RegistrationPress
{
    enum class Kind
    {
        approve,
        reject,
        delete_pending,
        change_role,
        set_role,
        premium_duration,
        view,
    };
    Kind kind = Kind::approve;
    std::int64_t user = 0;
    int role = 0;
    std::string code; // m1, m3, m6, m12, life
};

struct ParsedRegistrationPress
{
    enum class Status
    {
        ok,
        invalid, // a registration family with bad fields
        foreign, // none of these families
    };
    Status status = Status::foreign;
    RegistrationPress press;
};

[[nodiscard]] ParsedRegistrationPress parse_registration_press(std::string_view data);

/// The /login answer (also the menu's cmd:/login): registration off, banned, pending, registered, or the
/// prompt, read from config.json afresh.
boost::asio::awaitable<void> on_login_command(Conversation& c, std::int64_t chat, std::int64_t user);

/// 22.107's label of a Premium code ("1 mese", "3 mesi", "6 mesi", "annuale", "lifetime").
[[nodiscard]] std::string registration_premium_label(std::string_view code);

} // namespace qv::bot
