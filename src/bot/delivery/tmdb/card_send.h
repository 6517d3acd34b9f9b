#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "mtproto/types.h"

namespace qv {
class BlockingRunner;
}

// A TMDB card into a user's chat: the poster (downloaded and normalised on the bot's HTTP share) as a
// photo with the card's HTML caption, else the caption as an HTML text. On the bot loop.
namespace qv::bot {

struct BotEnv;
struct UpdateContext;
class TmdbCardServices;

namespace tmdb {

struct SentCard
{
    enum class Mode
    {
        poster, // the photo with its caption
        text,   // no poster, or its send failed
    } mode = Mode::text;
    std::optional<mtproto::Message> message;
};

/// The card of `enrichment` (its `poster_path`, else `poster_url`) with `caption` (its own `caption` when
/// empty) and `buttons`. A poster goes only as a file of the poster cache; a poster that cannot be had or
/// sent leaves a warning and the text card. Throws what the text send throws.
boost::asio::awaitable<SentCard> send_tmdb_card(BotEnv& env,
                                                TmdbCardServices& cards,
                                                BlockingRunner& http,
                                                std::int64_t chat_id,
                                                const nlohmann::json& enrichment,
                                                std::string caption,
                                                mtproto::ReplyMarkup buttons,
                                                UpdateContext* context);

} // namespace tmdb
} // namespace qv::bot
