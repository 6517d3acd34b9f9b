#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

// The prompts of registration and of the admin panel: each armed by one message or button and spent by
// the user's next message. Thread: the bot loop only; forgotten with the user's other state.
namespace qv::bot {

struct AccessPrompts
{
    /// Users whose next private text (not a command) is their registration request.
    std::set<std::int64_t> registration;
    /// Admins whose next message is a search of the panel.
    std::set<std::int64_t> admin_search;
    /// Admin → the panel's current search (absent: the full list).
    std::map<std::int64_t, std::string> admin_query;
    /// Admin → the user whose Premium expiry the admin's next message sets.
    std::map<std::int64_t, std::int64_t> premium_date;

    void forget(std::int64_t user)
    {
        registration.erase(user);
        admin_search.erase(user);
        admin_query.erase(user);
        premium_date.erase(user);
    }
};

/// The support desk's prompts, each spent by the person's next text that is not a command (or replaced by a
/// new press of its kind).
struct HelpPrompts
{
    /// Users whose next text opens a ticket.
    std::set<std::int64_t> ticket;
    /// User → the ticket his next text answers.
    std::map<std::int64_t, std::int64_t> user_reply;
    /// Staff member → the ticket his next text answers.
    std::map<std::int64_t, std::int64_t> staff_reply;

    void forget(std::int64_t user)
    {
        ticket.erase(user);
        user_reply.erase(user);
        staff_reply.erase(user);
    }
};

} // namespace qv::bot
