#pragma once

#include <exception>
#include <string>

// Send failures that trying again cannot mend (the user blocked the bot or is gone, the media reference is
// dead), and the short reason texts shown to administrators.
namespace qv::bot {

[[nodiscard]] bool is_terminal_send_error(const std::exception& error);
/// "Utente ha bloccato il bot", "Account Telegram disattivato", …; else "<kind>: <message>", at most 180
/// code points.
[[nodiscard]] std::string send_failure_reason(const std::exception& error);
/// A transient connection failure (its kind and text name a broken or slow connection).
[[nodiscard]] bool is_transient_connection_error(const std::exception& error);

/// A failure that a fresh session file mends (a duplicated authorisation key, a locked session store).
[[nodiscard]] bool is_recoverable_session_error(const std::exception& error);

} // namespace qv::bot
