#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/library/descriptors.h"
#include "bot/runtime/local_media.h"
#include "bot/runtime/telegram_features.h"
#include "mtproto/types.h"

// Content cards and the descriptors behind them: the accessors a card or a label reads, the live re-check
// that every list, card and delivery passes before anything is shown, and the card mode of a pressed
// message. "Live" is strict: an active file in an active folder whose whole chain up to a monitored library
// is active, or a virtual folder of the bot tree. Trashed content keeps its index rows, so a check of the
// folder record alone would still show it.
namespace qv::bot {

struct Conversation;
struct BotConfigView;
class TmdbCardServices;

/// The bot message a new view takes the place of: its id and whether it carries media (a photo card, a
/// rich card), which is replaced and never edited into text.
struct ViewMessage
{
    std::int32_t id = 0;
    bool media = false;
};

/// Card text limits before the signature: photo caption, text card.
inline constexpr std::size_t kCardCaptionLimit = 840;
inline constexpr std::size_t kCardTextLimit = 3600;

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
/// Blocking: the folder a token names when it is live now, as resolve_live_content_ref_now decides it; ""
/// for a file's token or content gone. Nothing is described or remembered: for a view that describes and
/// remembers the folder itself.
[[nodiscard]] std::string live_ref_folder_now(const std::string& ref_token);

/// A file as the live catalogue has it now.
struct LiveFile
{
    std::string folder_id, file_name;
};

/// Blocking: the file's folder and name when it is an active row in a folder whose chain up to a monitored
/// library is active (a multi-part group: described from its active parts); none otherwise. Fails closed.
/// The delivery's re-check: no description, one index connection.
[[nodiscard]] std::optional<LiveFile> live_file_now(const std::string& message_id,
                                                    const std::string& channel_id);

/// Blocking: whether an index folder lies in a monitored library now, through a chain of active folders.
/// Fails closed (false, logged).
[[nodiscard]] bool folder_in_live_library(const std::string& folder_id);

boost::asio::awaitable<Descriptor>
refresh_live_descriptor(Conversation& c, Descriptor descriptor, bool enrich_media);
boost::asio::awaitable<Descriptor>
resolve_live_content_ref(Conversation& c, std::string ref_token, bool enrich_media);

/// True for a content card in continue mode, false for another card, none for a message that is no card
/// (its keyboard has no card:close).
[[nodiscard]] std::optional<bool> content_card_mode(const mtproto::InlineKeyboard& keyboard);

/// The pressed message as a view: its id, and whether it carries media (read from the chat; a failed read
/// counts as text, whose edit then fails over to a new message).
boost::asio::awaitable<ViewMessage>
pressed_view(Conversation& c, std::int64_t chat_id, std::int32_t message_id);

/// The pressed message's inline keyboard (empty when it has none or cannot be read).
boost::asio::awaitable<mtproto::InlineKeyboard>
pressed_keyboard(Conversation& c, std::int64_t chat_id, std::int32_t message_id);

/// Blocking: the records with a target key stored as content references, in order, each with its
/// ref_token; [] when none has a key or the write failed (logged).
[[nodiscard]] std::vector<Descriptor> remember_descriptors_now(const std::vector<Descriptor>& descriptors);
/// The same through db_call: one batched call per view.
boost::asio::awaitable<std::vector<Descriptor>> remember_descriptors(Conversation& c,
                                                                     std::vector<Descriptor> descriptors);

/// The folder the reply keyboard's /lista and /search start from ("monitored" when none).
void remember_reply_navigation(Conversation& c, std::int64_t user_id, const std::string& folder_id);
[[nodiscard]] std::string reply_navigation_folder(Conversation& c, std::int64_t user_id);

/// The previous view's deletion in the background, when it is another message than the one shown.
void cleanup_replaced_view(Conversation& c,
                           std::int64_t chat_id,
                           const std::optional<ViewMessage>& previous,
                           std::int64_t sent_id);
/// A text view: the previous text message edited in place; a media message, a failed edit or none: a new
/// message, and the previous one deleted. Failures of the new message reach the caller.
boost::asio::awaitable<std::optional<mtproto::Message>>
send_or_replace_text(Conversation& c,
                     std::int64_t chat_id,
                     std::optional<ViewMessage> previous,
                     std::string text,
                     mtproto::InlineKeyboard buttons,
                     mtproto::ParseMode parse_mode);
/// The message edited; on failure (or without an id) a new one, the old one deleted.
boost::asio::awaitable<std::optional<mtproto::Message>>
edit_or_send_library_view(Conversation& c,
                          std::int64_t chat_id,
                          std::int32_t message_id,
                          std::string text,
                          mtproto::InlineKeyboard buttons,
                          mtproto::ParseMode parse_mode);

/// Blocking: the film, series, season or episode with the TMDB metadata of its folder laid under its own,
/// when it lacks a poster or a plot.
[[nodiscard]] Descriptor descriptor_with_visual_metadata_now(const Descriptor& descriptor,
                                                             const BotConfigView& cfg,
                                                             TmdbCardServices* cards);
/// Blocking: the folder described and remembered; {} for no id or when it cannot be described.
[[nodiscard]] Descriptor folder_reference_now(const std::string& folder_id, const std::string& fallback_name);
/// Blocking: the card's keyboard for the user; `descriptor` gains its ref when it had none.
[[nodiscard]] mtproto::InlineKeyboard content_card_buttons_now(std::int64_t user_id,
                                                               Descriptor& descriptor,
                                                               bool continue_mode,
                                                               const BotConfigView& cfg,
                                                               TmdbCardServices* cards);

/// A Bot API rich card of a film or series; none for anything else, a stopped bot or a refused card.
boost::asio::awaitable<std::optional<RichMessageResult>>
send_rich_content_card(Conversation& c,
                       std::int64_t chat_id,
                       Descriptor descriptor,
                       mtproto::InlineKeyboard buttons,
                       std::string poster_url,
                       std::string availability_label,
                       std::string availability_value,
                       std::optional<ViewMessage> replace);

/// Blocking (the HTTP share): a local poster the bot may send, normalised to the poster frame; none (logged
/// at debug level) when it cannot be had.
[[nodiscard]] std::optional<LocalMediaPath>
card_poster_now(const std::string& reference, const LocalMediaRoots& roots, TmdbCardServices* cards);

/// The card of one item: rich, else a poster photo with the card as caption, else the card as text.
boost::asio::awaitable<void> send_content_card(Conversation& c,
                                               std::int64_t chat_id,
                                               std::int64_t user_id,
                                               Descriptor descriptor,
                                               bool continue_mode,
                                               std::optional<ViewMessage> replace);

} // namespace qv::bot
