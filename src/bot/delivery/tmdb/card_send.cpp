/*
 * Sends one TMDB card as a photo when a poster can be had, and as a text message otherwise.
 * Blocking work (download, image normalisation, cache lookup) runs as one job on the HTTP runner
 * while the coroutine waits, and its outcome comes back through locals of the coroutine. Poster
 * trouble is logged and falls through to the text send at the end.
 */
#include "bot/delivery/tmdb/card_send.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/basic_sends.h"

namespace qv::bot::tmdb {

namespace {

auto logger()
{
    return log::get("bot.tmdb");
}

// A missing key, a null or a value of another type gives an empty string, so callers test one
// condition before falling back.
std::string text_of(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

boost::asio::awaitable<SentCard> send_tmdb_card(BotEnv& env,
                                                TmdbCardServices& cards,
                                                BlockingRunner& http,
                                                std::int64_t chat_id,
                                                const nlohmann::json& enrichment,
                                                std::string caption,
                                                mtproto::ReplyMarkup buttons,
                                                UpdateContext* context)
{
    if (caption.empty())
        caption = text_of(enrichment, "caption");
    auto reference = text_of(enrichment, "poster_path");
    if (reference.empty())
        reference = text_of(enrichment, "poster_url");

    // The job is a named local: GCC 12 destroys temporaries of a co_await expression twice.
    std::optional<LocalMediaPath> poster;
    std::string failure;
    // The job captures locals by reference, which holds because the coroutine stays suspended,
    // with its frame alive, until the job has run. Exceptions end inside the job and leave as
    // `failure`.
    std::function<void()> job = [&cards, &reference, &poster, &failure] {
        try {
            const auto downloaded = cards.download_best_poster(reference);
            if (downloaded.empty())
                throw std::runtime_error("nessun poster per " + reference);
            poster = cards.poster_media(cards.normalize_poster_image(downloaded));
            if (!poster)
                throw std::runtime_error("poster non utilizzabile per " + reference);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    };
    if (!reference.empty()) {
        co_await http.run(std::move(job));
        if (!failure.empty())
            logger()->warn("TMDB: download poster fallito, uso testo: {}", failure);
    }
    if (poster) {
        try {
            SendFileOptions options;
            // Caption and buttons are copied here, not moved: the text card below still needs both
            // if this send throws.
            options.caption = caption;
            options.buttons = buttons;
            options.parse_mode = mtproto::ParseMode::html;
            auto sent = co_await send_file(env, chat_id, std::move(*poster), std::move(options), context);
            co_return SentCard{SentCard::Mode::poster, std::move(sent)};
        } catch (const BotNotReady&) {
            // A bot that is not ready ends the whole call, without trying the text card.
            throw;
        } catch (const std::exception& e) {
            logger()->warn("TMDB: invio poster fallito, uso testo: {}", e.what());
        }
    }
    // Reached without a poster or after a failed photo send. It stands outside the handler because
    // C++ does not allow co_await in a catch block.
    SendTextOptions options;
    options.buttons = std::move(buttons);
    options.parse_mode = mtproto::ParseMode::html;
    auto sent = co_await send_text(env, chat_id, std::move(caption), std::move(options), context);
    co_return SentCard{SentCard::Mode::text, std::move(sent)};
}

} // namespace qv::bot::tmdb
