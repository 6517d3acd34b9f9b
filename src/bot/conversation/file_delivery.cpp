/*
 * Sends one catalogue file to a user and reports how far it got. deliver_live_file checks the
 * catalogue first, then claims the user's "send" action, then calls the delivery service, and each
 * step that fails ends with a notice in the chat. The claim is tied to a local object, so it is
 * given back when the coroutine ends, by return or by exception.
 */
#include "bot/conversation/file_delivery.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/library/descriptors.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_guards.h"
#include "storage/bot/content_refs.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

// Separates a cancellation, which must reach the caller, from a delivery error, which becomes a
// notice.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

/// Releases the claim however the delivery ends (a cancelled task included).
struct ClaimRelease
{
    BotState& state;
    Clock& clock;
    std::optional<ActionKey> key;

    // Runs when the coroutine's frame is left, so the references must still be valid then; both
    // point into the env, not to locals.
    ~ClaimRelease() { finish_user_action(state, clock, key); }
};

} // namespace

std::string file_action_target(const std::string& message_id, const std::string& channel_id)
{
    // The channel is wrapped in a JSON string because normalize_channel_id takes a JSON value.
    // Presses that write the same channel in different forms are thus meant to claim one target.
    return delivery_action_target(message_id, channel_id, [](std::string_view channel) {
        return std::optional<std::string>(normalize_channel_id(nlohmann::json(std::string(channel))));
    });
}

asio::awaitable<FileDeliveryOutcome>
deliver_live_file(Conversation& c, FileToDeliver file, FileDeliveryTexts texts)
{
    FileDeliveryOutcome outcome;
    // The live catalogue decides, whatever the button or link claims: an active file whose folders up to a
    // monitored library are active.
    std::function<std::optional<LiveFile>()> check = [message = file.message_id, channel = file.channel_id] {
        return live_file_now(message, channel);
    };
    const auto live = co_await db_call<std::optional<LiveFile>>(*c.env.state, std::move(check));
    if (!live) {
        co_await send_notice(c.env, file.chat_id, std::move(texts.gone), c.context());
        co_return outcome;
    }
    outcome.live = true;
    // Taken only after the live check, so a file that is gone does not use up the user's claim. It
    // stays held until the function returns, the failure notices included.
    ClaimRelease claim{*c.env.state,
                       *c.env.clock,
                       claim_user_action(*c.env.state,
                                         *c.env.clock,
                                         file.user_id,
                                         "send",
                                         file_action_target(file.message_id, file.channel_id))};
    // No key means the same file is already claimed for this user. The outcome then reads live
    // true, claimed false, sent 0.
    if (!claim.key) {
        auto already = std::string(kFileAlreadySending);
        co_await send_notice(c.env, file.chat_id, std::move(already), c.context());
        co_return outcome;
    }
    outcome.claimed = true;
    DeliveryRequest request;
    request.chat_id = file.chat_id;
    request.user_id = file.user_id;
    request.user = std::move(file.user);
    request.message_id = file.message_id;
    request.channel_id = file.channel_id;
    // The caller's name wins; the catalogue's name fills in only when the caller gave none.
    request.file_name = file.file_name.empty() ? live->file_name : file.file_name;
    request.with_deleter = true;
    request.source_refs = std::move(file.source_refs);
    DeliveryResult result;
    // A missing service is recorded as an ordinary failure, so it shares the log line and the
    // notice below.
    if (c.services.conversation_delivery == nullptr) {
        result.failure = DeliveryFailure::other;
        result.error = "consegna non disponibile";
    } else {
        try {
            // Made before the await: GCC 12 may destroy a temporary of an awaited expression twice.
            auto task = c.services.conversation_delivery->send_file_ref_with_quota(
                c.env, c.update, std::move(request));
            result = co_await std::move(task);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            // The error is only stored here: C++ allows no co_await inside a catch handler, so the
            // notice has to wait until after the block.
            result.failure = DeliveryFailure::other;
            result.error = e.what();
        }
    }
    // Taken before the failure is looked at, so files that went out ahead of an error are still
    // counted.
    outcome.sent = result.sent.size();
    if (result.failure == DeliveryFailure::source_channel) {
        co_await send_notice(c.env, file.chat_id, std::move(texts.source_channel), c.context());
    } else if (result.failure != DeliveryFailure::none) {
        // The format is chosen by the caller at run time and gets one argument, the error text.
        // The user sees a general text instead of that detail.
        log::get("bot")->error(fmt::runtime(texts.error_log), result.error);
        auto text = bot_text("errors.orig_not_found");
        co_await send_notice(c.env, file.chat_id, std::move(text), c.context());
    }
    co_return outcome;
}

} // namespace qv::bot
