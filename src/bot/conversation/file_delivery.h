#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/ports/conversation_delivery.h"

// One file into the user's chat, however the press or link arrived (sendfile:, sendvfile:, lib:c:, qvf_,
// f_): the file checked against the live catalogue, the user's `send` action claimed for it (a second
// press within 5 s is refused), the delivery, the path's own failure texts, and the claim released on
// every path. The caller has tested the user's approval with its own text.
namespace qv::bot {

struct Conversation;

inline constexpr std::string_view kFileAlreadySending =
    "Questo file è già in invio o è stato appena inviato.";

/// What differs between the paths to a delivery.
struct FileDeliveryTexts
{
    /// The file is no longer active inside a monitored library.
    std::string gone = "File non più disponibile.";
    /// Telegram refused the bot the source channel.
    std::string source_channel = "⚠️ Canale non disponibile\n\nIl bot non gestisce il canale sorgente. "
                                 "Aggiungilo come amministratore e riprova.";
    /// The error log's format ("sendfile error: {}").
    std::string error_log = "sendfile error: {}";
};

struct FileToDeliver
{
    std::int64_t chat_id = 0, user_id = 0;
    nlohmann::json user = nlohmann::json::object();
    std::string message_id, channel_id;
    /// The name the caller knows (lib:c: the stored one); the live descriptor's otherwise.
    std::string file_name;
    /// A plain file's own message, so that the delivery makes no second lookup.
    std::optional<std::vector<DeliverySourceRef>> source_refs;
};

/// What became of the press, for the caller's log line.
struct FileDeliveryOutcome
{
    bool live = false, claimed = false;
    std::size_t sent = 0;
};

/// Blocking-free: the user's `send` target for a file, the channel in its canonical form.
[[nodiscard]] std::string file_action_target(const std::string& message_id, const std::string& channel_id);

boost::asio::awaitable<FileDeliveryOutcome>
deliver_live_file(Conversation& c, FileToDeliver file, FileDeliveryTexts texts);

} // namespace qv::bot
