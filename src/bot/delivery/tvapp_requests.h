#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/delivery/file_delivery.h"

// The TV app's side of the bot chat: its login probe, its file requests by media item or by stable source
// references, and the marked copies it matches to its requests ("QVREQ:<tag>:<i>:<n>", else
// "QVLIB:<item>:<i>:<n>" at the end of each caption).
namespace qv::bot {

class LibraryBotsSource;

/// (channel id, message id) as decimal texts.
using SourcePairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kAppRequestNotFound =
    "Errore invio file: richiesta App non trovata nel catalogo media. Aggiorna il catalogo bot nell'App.";
inline constexpr std::string_view kStableRefGone =
    "Errore invio file: riferimento Telegram non più presente nel catalogo Quiverly.";

/// The positive media item id of a login probe ("/login ... qvapk ... media=<n>"), else none.
[[nodiscard]] std::optional<std::int64_t> qvapk_login_media_id(std::string_view text);
/// Whether the text is a file request of the TV app (/file, /get or /start with an item or source
/// payload, or digits alone).
[[nodiscard]] bool looks_like_app_file_request(std::string_view text);
/// The command word and the payload's first word of a request, for the item resolver.
[[nodiscard]] std::string app_item_request_text(std::string_view text);

/// The references of a media item's delivery package: its parts with both ids, in order; without parts,
/// the item's own message unless it is a virtual multi-part one.
[[nodiscard]] std::vector<DeliveryRef> app_delivery_refs(const nlohmann::json& package);
/// "Parte {i}/{n} - {name}" (n > 1) or the name, with the marker appended (at most 1000 characters).
[[nodiscard]] std::string
app_item_caption(const std::string& name, int index, int total, std::int64_t item_id, std::string_view tag);

/// The descriptors of stored files for the TV app: every pair must be an active stored file inside a
/// monitored library, else none at all (duplicates once). Blocking.
[[nodiscard]] std::vector<nlohmann::json> describe_source_refs_now(const SourcePairs& pairs);

/// The dispatch of a private text: the probe, then the requests; true when it answered.
boost::asio::awaitable<bool> on_app_message(DeliveryDeps& deps,
                                            LibraryBotsSource* library_bots,
                                            std::int64_t chat_id,
                                            std::int64_t user_id,
                                            std::string text);

} // namespace qv::bot
