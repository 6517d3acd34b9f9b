#pragma once

// A message's keyboard as the layer's ReplyMarkup: one mapping for the network backend and the simulator's
// wire front end.

#include <optional>

#include "mtproto/tl/value.h"
#include "mtproto/types.h"

namespace qv::mtproto::net {

/// replyInlineMarkup (keyboardButtonCallback, keyboardButtonUrl, keyboardButtonCopy), replyKeyboardMarkup
/// or replyKeyboardHide; nullopt for no keyboard. The layer has no button styles: they are not sent.
[[nodiscard]] std::optional<tl::Object> reply_markup_tl(const ::mtproto::ReplyMarkup& markup);

/// The keyboard of a ReplyMarkup object; buttons of kinds the interface does not have are left out.
[[nodiscard]] ::mtproto::ReplyMarkup reply_markup_of(const tl::Object& markup);

} // namespace qv::mtproto::net
