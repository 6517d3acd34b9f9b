#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/bot/users.h"

// The conversation of the support tickets: every message after a ticket's first (help_messages; the first
// is the ticket's own text), the staff's overview of the owners and their counts, the people who answer.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::storage::bot {

/// Creates help_messages when missing, then the tickets' activity columns.
[[nodiscard]] Result<void> ensure_help_tables();

struct HelpMessage
{
    std::int64_t id = 0;
    std::int64_t ticket_id = 0;
    std::string sender;
    std::int64_t sender_id = 0;
    std::string text;
    std::string timestamp;
};

/// Stores one message (the text trimmed, the time UTC now) and records it as the ticket's latest, in one
/// transaction; the ticket's status is not looked at, and a ticket that no longer exists still gets the
/// message. Its id.
[[nodiscard]] Result<std::int64_t> store_help_message(std::int64_t ticket_id,
                                                      const std::string& sender,
                                                      std::int64_t sender_id,
                                                      const std::string& text);

struct HelpTicketSummary
{
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string status;
    std::string text;
    std::string created_at;
    std::string owner_username; // the owner's users row, trimmed, without "@"; empty without one
};

struct HelpConversation
{
    std::optional<HelpTicketSummary> ticket; // none: the ticket no longer exists
    std::vector<HelpMessage> messages;       // in id order
};

[[nodiscard]] Result<HelpConversation> read_help_conversation(std::int64_t ticket_id);

/// A user's tickets, in id order.
[[nodiscard]] Result<std::vector<HelpTicketSummary>> list_user_help_tickets(std::int64_t user_id);

struct HelpTicketOwner
{
    std::int64_t user_id = 0;
    std::string username; // as HelpTicketSummary::owner_username
    std::int64_t open = 0;
    std::int64_t closed = 0;
};

struct HelpOwnersPage
{
    std::int64_t total = 0; // every owner
    std::vector<HelpTicketOwner> owners;
};

/// The distinct owners of tickets, those with an open ticket first, otherwise by their first ticket; a
/// page of them from `offset` (clamped to 0).
[[nodiscard]] Result<HelpOwnersPage> help_ticket_owners(std::int64_t offset, int limit);

/// Staff: users of role 3 or more who are not banned, whatever their status.
[[nodiscard]] Result<std::vector<std::int64_t>> list_help_staff_ids();

} // namespace qv::storage::bot
