// qvctl mainbot stars ...: the bot's Stars as its users administration reads them (balance, transactions,
// a payer's profile), and its signed invoice payloads and prices, with the token of the bot's config.json.
// The token reaches no output.

#include <memory>

#include "base/blocking_runner.h"
#include "base/env.h"
#include "base/http/http_client.h"
#include "base/worker_pool.h"
#include "bot/delivery/premium_offer.h"
#include "bot/delivery/stars/admin_reads.h"
#include "bot/delivery/stars/payload.h"
#include "bot/delivery/stars/prices.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_config_view.h"
#include "botapi/client.h"
#include "qvctl.h"
#include "qvctl/bot_api_endpoint.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/payments.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace stars = bot::stars;

// Serves two messages: the name of the missing word when no command is given, and, behind "unknown
// ", the error for a command that matches nothing. A command added to run_mainbot_stars must be
// added to this list by hand.
constexpr const char* kStarsCommands =
    "mainbot stars command (balance, transactions, profile, payload, verify, price)";

// Loads the configuration and throws unless it is usable and holds a token, so callers can pass
// bot_token on without testing it. price does not come through here, because it signs nothing and
// calls no Bot API.
std::shared_ptr<const bot::BotConfigView> configured()
{
    auto view = bot::BotConfigSource(bot::bot_config_options(nullptr)).get();
    if (!view->usable || view->bot_token.empty())
        throw Failure("mainbot stars: the bot's config.json has no usable token");
    return view;
}

/// `read` with a Bot API client of the configured endpoint, on this thread.
template <class T> T with_client(const std::function<T(botapi::Client&)>& read)
{
    // Declaration order matters: locals are destroyed in reverse, so the client goes before the
    // runner, the runner before the pool, and the endpoint whose config the client was built from
    // goes last. Callers must name T, since it cannot be deduced from a lambda through
    // std::function.
    BotApiEndpoint endpoint;
    qv::WorkerPool pool(1);
    qv::WorkerPoolRunner runner(pool);
    botapi::Client client(std::make_shared<qv::http::HttpClient>(), runner, endpoint.config);
    // The result is kept in a local so that the pool is stopped only after the read has finished
    // and before the value is handed back.
    T out = read(client);
    pool.stop();
    return out;
}

// The text form gives whole Stars only. With amount 12 and nanostar_amount 5 the JSON carries both
// numbers while the text reads "12 Stars".
int balance(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const auto view = configured();
    const auto read = with_client<stars::ReadResult<stars::StarAmount>>(
        [&](botapi::Client& c) { return stars::get_my_star_balance_sync(c, view->bot_token); });
    if (!read.ok)
        throw Failure("mainbot stars balance: " + read.error);
    const json out{{"amount", read.value.amount}, {"nanostar_amount", read.value.nanostar_amount}};
    return ctx.print(out, std::to_string(read.value.amount) + " Stars");
}

// Offset and limit go to the read as typed, with 0 and 10 when the options are absent; no range is
// checked here.
int transactions(const Context& ctx)
{
    ctx.cl.allow_only({"offset", "limit"});
    ctx.max_words(3);
    const auto view = configured();
    const auto offset = ctx.cl.integer("offset").value_or(0);
    const auto limit = ctx.cl.integer("limit").value_or(10);
    const auto read = with_client<stars::ReadResult<std::vector<json>>>([&](botapi::Client& c) {
        return stars::get_star_transactions_sync(c, view->bot_token, offset, limit);
    });
    if (!read.ok)
        throw Failure("mainbot stars transactions: " + read.error);
    std::string text;
    // The text form is one JSON object per line. Two rows first give "A\nB\n", and the last
    // newline is then cut to leave "A\nB".
    for (const auto& t : read.value)
        text += t.dump() + "\n";
    // With no rows the text is empty, and pop_back on an empty string is undefined behaviour,
    // hence the test.
    if (!text.empty())
        text.pop_back();
    // An empty list is a success: the JSON form is an empty array and the text says "no
    // transactions".
    return ctx.print(json(read.value), text.empty() ? "no transactions" : text);
}

int profile(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    // The id is parsed before the configuration is loaded, so a mistyped CHAT ends as a usage
    // error without any request.
    const auto chat = qv::parse_int_text(ctx.cl.word(3, "CHAT"));
    if (!chat)
        throw UsageError("CHAT is a chat id");
    const auto view = configured();
    const auto read = with_client<stars::ReadResult<stars::ChatProfile>>(
        [&](botapi::Client& c) { return stars::get_chat_profile_sync(c, view->bot_token, *chat); });
    if (!read.ok)
        throw Failure("mainbot stars profile: " + read.error);
    const json out{{"id", read.value.id},
                   {"first_name", read.value.first_name},
                   {"last_name", read.value.last_name},
                   {"username", read.value.username}};
    return ctx.print(out, out.dump());
}

// Signs with the same configured token that verify checks against, so a payload made here verifies
// only while that token stays in place.
int payload(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(5);
    const auto user = qv::parse_int_text(ctx.cl.word(3, "USER"));
    if (!user)
        throw UsageError("USER is a Telegram user id");
    // A code such as "A|B" is refused before the token is read; "AB" goes on to be signed.
    const auto& code = ctx.cl.word(4, "CODE");
    if (code.find('|') != std::string::npos)
        throw UsageError("CODE may not hold \"|\"");
    // The view returned by configured() is a temporary that lives until the end of this statement,
    // so its token stays valid during the call.
    const auto made = stars::build_payload(configured()->bot_token, *user, code);
    return ctx.print(json{{"payload", made}}, made);
}

// An invalid payload is an answer, not a Failure: it is printed as "invalid" and the verdict
// travels in the return value, 0 for valid and 1 for invalid. That is why the result of print is
// dropped.
int verify(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto check = stars::verify_payload(configured()->bot_token, ctx.cl.word(3, "PAYLOAD"));
    const json out{{"valid", check.valid}, {"user_id", check.user_id}, {"product_code", check.product_code}};
    (void)ctx.print(out,
                    check.valid ? "valid: user " + std::to_string(check.user_id) + " " + check.product_code
                                : "invalid");
    return check.valid ? 0 : 1;
}

int price(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto& code = ctx.cl.word(3, "CODE");
    // Read directly and not through configured(), so a price can be shown without a bot token;
    // only the Stars to euro rate is taken from this view.
    const auto view = bot::BotConfigSource(bot::bot_config_options(nullptr)).get();
    // The tables are created before the plan is looked up, so the query does not depend on an
    // earlier run having made them.
    checked(storage::bot::create_tables(), "bot database");
    // Two outcomes stay apart: a storage error leaves through checked(), while an empty product
    // means that the code names no plan.
    const auto product = checked(storage::bot::get_payment_product(code), "payment plan");
    if (!product)
        throw Failure("mainbot stars price: no plan " + code);
    // One rate feeds both labels, so the long and the compact form cannot disagree about the
    // conversion.
    const double rate = bot::stars_eur_rate(view->stars_eur_per_star);
    const json out{{"code", code},
                   {"stars", stars::effective_product_stars(*product)},
                   {"label", bot::premium_price_label(*product, rate, false)},
                   {"compact", bot::premium_price_label(*product, rate, true)},
                   {"period", bot::premium_period_label(*product)}};
    // The text is built from the JSON values already computed, as "LABEL | COMPACT".
    return ctx.print(out, out["label"].get<std::string>() + " | " + out["compact"].get<std::string>());
}

} // namespace

// Words 0 and 1 are "mainbot" and "stars", so the command is word 2 and operands start at word 3.
// Each handler sets its own word limit, which counts these first three: balance allows 3, profile
// 4 and payload 5.
int run_mainbot_stars(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, kStarsCommands);
    if (command == "balance")
        return balance(ctx);
    if (command == "transactions")
        return transactions(ctx);
    if (command == "profile")
        return profile(ctx);
    if (command == "payload")
        return payload(ctx);
    if (command == "verify")
        return verify(ctx);
    if (command == "price")
        return price(ctx);
    throw UsageError(std::string("unknown ") + kStarsCommands);
}

} // namespace qv::qvctl
