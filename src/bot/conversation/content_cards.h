#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bot/library/descriptors.h"
#include "mtproto/types.h"

// Content cards and the descriptors behind them: the accessors a card or a label reads, the live re-check
// that every list, card and delivery passes before anything is shown, and the card mode of a pressed
// message. "Live" is strict: an active file in an active folder whose whole chain up to a monitored library
// is active, or a virtual folder of the bot tree. Trashed content keeps its index rows, so a check of the
// folder record alone would still show it.
namespace qv::bot {

struct Conversation;

/// The stored snapshot of a favourite or history row as a record; {} when empty, unparsable or no object.
[[nodiscard]] Descriptor descriptor_snapshot(std::string_view snapshot_json);
/// The metadata, tmdb and media records merged in that order, with every top-level entry that is neither
/// null nor the empty text laid over them.
[[nodiscard]] Descriptor descriptor_meta(const Descriptor& descriptor);
[[nodiscard]] std::string descriptor_title(const Descriptor& descriptor);
[[nodiscard]] std::string descriptor_icon(const Descriptor& descriptor);
/// The first non-blank poster, still, backdrop or thumbnail reference; "" without one.
[[nodiscard]] std::string descriptor_poster_ref(const Descriptor& descriptor);

/// Blocking (run through db_call): the content described anew when it is still live, else {}. Fails closed:
/// any read failure is logged and gives {}.
[[nodiscard]] Descriptor refresh_live_descriptor_now(const Descriptor& descriptor, bool enrich_media = true);
/// Blocking: the stored descriptor of a token, re-checked and remembered again; {} when unknown or gone.
[[nodiscard]] Descriptor resolve_live_content_ref_now(const std::string& ref_token, bool enrich_media = true);

boost::asio::awaitable<Descriptor>
refresh_live_descriptor(Conversation& c, Descriptor descriptor, bool enrich_media);
boost::asio::awaitable<Descriptor>
resolve_live_content_ref(Conversation& c, std::string ref_token, bool enrich_media);

/// True for a content card in continue mode, false for another card, none for a message that is no card
/// (its keyboard has no card:close).
[[nodiscard]] std::optional<bool> content_card_mode(const mtproto::InlineKeyboard& keyboard);

} // namespace qv::bot
