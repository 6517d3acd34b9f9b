#pragma once

// Internal to the simulator: a message's keyboard as the messages.reply_markup column keeps it.

#include <optional>
#include <string>
#include <string_view>

#include "mtproto/sim/detail/server_impl.h"

namespace mtproto::sim {

/// The column's text for the keyboard `from` sends, after Telegram's checks (BUTTON_DATA_INVALID,
/// BUTTON_URL_INVALID, BUTTON_TEXT_INVALID); nullopt for no keyboard. Only bots send keyboards: a user's is
/// dropped, as Telegram drops it. Layer 198 has no button styles, so none is kept. An edit takes inline
/// keyboards only (`edit`: REPLY_MARKUP_INVALID otherwise).
[[nodiscard]] std::optional<std::string>
stored_markup(Tx& tx, const AccountRow& from, const ReplyMarkup& markup, bool edit = false);

/// The keyboard of a stored column (a text it cannot read gives none).
[[nodiscard]] ReplyMarkup markup_of_stored(std::string_view text);

/// Whether `url` may open from a button: http, https or tg, with something after the scheme.
[[nodiscard]] bool valid_button_url(std::string_view url);

} // namespace mtproto::sim
