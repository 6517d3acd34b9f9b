#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/bot/users.h"

// The administrators' notices (admin_notifications: a registration, a ticket, a Premium event), read by
// the window's bot badge and the desktop's lists, and the activity of the support tickets (help_tickets):
// the last message, its sender and the user messages no administrator has read yet.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::storage::bot {

/// Inserts an unread notice (a blank kind is "info", a blank title "Notifica"); its id.
[[nodiscard]] Result<std::int64_t>
create_admin_notification(const std::string& kind,
                          const std::string& title,
                          const std::string& message,
                          const std::optional<std::string>& ref_id = std::nullopt);
/// The unread notices, newest first; the limit clamped to 1..100 (0: 20).
[[nodiscard]] Result<std::vector<Row>> fetch_unread_admin_notifications(int limit = 20);
/// Marks the notices read; blank ids are dropped, and an id that is no whole number fails before any write.
[[nodiscard]] Result<void> mark_admin_notifications_read(const std::vector<std::string>& ids);
/// The unread notices, of one kind when a non-blank kind is given: one indexed query.
[[nodiscard]] Result<std::int64_t> count_unread_admin_notifications(const std::string& kind = {});
[[nodiscard]] Result<void> mark_admin_notifications_read_by_ref(const std::string& kind,
                                                                const std::string& ref_id);
/// How many unread notices of the kind were marked read; a blank kind marks none.
[[nodiscard]] Result<std::int64_t> mark_admin_notifications_read_by_kind(const std::string& kind);

/// An open ticket with one unread user message; its id.
[[nodiscard]] Result<std::int64_t>
create_help_ticket(std::int64_t user_id, const std::string& text, const std::string& bot_key = {});
/// One new message of the ticket: a user message on an open ticket counts as unread, any other clears the
/// count. `at` defaults to now.
[[nodiscard]] Result<void> record_help_ticket_message(std::int64_t ticket_id,
                                                      std::int64_t sender_id,
                                                      const std::optional<std::string>& at = std::nullopt);
[[nodiscard]] Result<void> mark_help_ticket_admin_read(std::int64_t ticket_id);
[[nodiscard]] Result<void> close_help_ticket(std::int64_t ticket_id);
/// The ticket row, or none.
[[nodiscard]] Result<std::optional<Row>> get_help_ticket(std::int64_t ticket_id);

} // namespace qv::storage::bot
