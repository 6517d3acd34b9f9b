// qvctl bot detect | promote | ensure-admin | matrix | set-primary | remove-access | decorations: what the
// configured bots may do in the user's channels, learned and changed through the user account of a saved
// login, and the library side of the registry.

#include <iostream>
#include <limits>
#include <optional>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/loop.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "channel_work.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_matrix_report.h"
#include "identities/bot_promotion.h"
#include "identities/library_bot_registry.h"
#include "identities/primary_bot_assignment.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace identities = qv::identities;

constexpr auto kDetectionBound = std::chrono::hours(2);
constexpr auto kPromotionBound = std::chrono::hours(24);
constexpr auto kEnsureBound = std::chrono::minutes(2);
constexpr auto kMatrixBound = std::chrono::hours(2);
constexpr auto kPrimaryBound = std::chrono::hours(2);

std::vector<identities::ChannelRecord> channels_of(const Context& ctx)
{
    std::vector<identities::ChannelRecord> out;
    for (const auto& channel : ctx.cl.option_values("channel"))
        out.push_back(identities::ChannelRecord{channel, "", "", ""});
    if (identities::normalize_channel_records(out).empty())
        throw UsageError("--channel is required (repeat it for more channels)");
    return out;
}

int delay_of(const Context& ctx, int fallback)
{
    const auto text = ctx.cl.option("delay-ms");
    if (!text)
        return fallback;
    const auto value = parse_int_text(*text);
    if (!value || *value < 0 || *value > 600000)
        throw UsageError("--delay-ms must be a whole number from 0 to 600000");
    return static_cast<int>(*value);
}

/// Status texts on stderr, as they come.
identities::RunCallbacks stderr_status()
{
    identities::RunCallbacks callbacks;
    callbacks.status = [](const std::string& text) {
        std::cerr << text << std::endl;
    };
    return callbacks;
}

std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int print_rows(const Context& ctx, const std::vector<json>& rows, const json& summary)
{
    std::string text;
    for (const auto& row : rows) {
        if (!text.empty())
            text += '\n';
        text += text_of(row, "channel_id") + "  " + text_of(row, "bot_label") + "  " +
                text_of(row, "status") + "  " + text_of(row, "detail");
    }
    return ctx.print(json{{"rows", rows}, {"summary", summary}}, text);
}

void check_options(const Context& ctx, const std::set<std::string>& allowed)
{
    ctx.cl.allow_only(allowed);
    ctx.max_words(2);
    (void)ctx.cl.required("phone");
}

/// Every bot of the settings against the channels of the command line; the rows printed.
template <class Options, class Run>
int run_over_bots(
    const Context& ctx, Options options, std::chrono::milliseconds bound, const char* what, Run run)
{
    check_options(ctx, {"phone", "channel", "delay-ms"});
    const auto channels = channels_of(ctx);
    options.request_delay_ms = delay_of(ctx, options.request_delay_ms);
    options.callbacks = stderr_status();
    const auto tokens = identities::app_tokens(true, false);
    ChannelWork work(ctx.cl.required("phone"));
    const auto result = work.run(run(work, tokens, channels, std::move(options)), bound, what);
    return print_rows(ctx, result.rows, result.summary);
}

int detect(const Context& ctx)
{
    return run_over_bots(ctx,
                         identities::DetectionOptions{},
                         kDetectionBound,
                         "bot detect",
                         [](ChannelWork& work, const auto& tokens, const auto& channels, auto options) {
                             return identities::detect_registered_bots_in_channels(
                                 work.services, tokens, channels, work.main.get(), std::move(options));
                         });
}

int promote(const Context& ctx)
{
    return run_over_bots(ctx,
                         identities::PromotionOptions{},
                         kPromotionBound,
                         "bot promote",
                         [](ChannelWork& work, const auto& tokens, const auto& channels, auto options) {
                             return identities::promote_bots_to_channel_admins(
                                 work.services, tokens, channels, work.main.get(), std::move(options));
                         });
}

int ensure_admin(const Context& ctx)
{
    check_options(ctx, {"phone", "channel", "bot"});
    const std::string channel = ctx.cl.required("channel");
    const std::string bot = ctx.cl.required("bot");
    ChannelWork work(ctx.cl.required("phone"));
    const auto answer =
        work.run(identities::ensure_bot_channel_admin(work.services, work.main.get(), channel, bot, false),
                 kEnsureBound,
                 "bot ensure-admin");
    (void)ctx.print(json{{"ok", answer.ok}, {"message", answer.message}}, answer.message);
    return answer.ok ? 0 : 1;
}

/// The configured token a reference names: "@username" or a username (case ignored), or a token id.
std::string token_for_ref(const std::string& ref)
{
    std::string wanted = ref;
    if (!wanted.empty() && wanted.front() == '@')
        wanted.erase(0, 1);
    const std::string lowered = text::to_lower_ascii(wanted);
    for (const auto& record : identities::token_records(true, true)) {
        if (record.token.empty())
            continue;
        std::string user = record.username;
        if (!user.empty() && user.front() == '@')
            user.erase(0, 1);
        const std::string id = record.token_id.empty() ? identities::token_id(record.token) : record.token_id;
        if ((!user.empty() && text::to_lower_ascii(user) == lowered) || id == wanted)
            return record.token;
    }
    // A name not read into the settings yet may be known to the registry from a detection.
    const auto rows = identities::list_channel_access(storage::bot_access::BotAccessDb(), std::nullopt, true);
    if (rows.ok())
        for (const auto& row : *rows) {
            std::string user = text_of(row, "bot_username");
            if (!user.empty() && user.front() == '@')
                user.erase(0, 1);
            if (user.empty() || text::to_lower_ascii(user) != lowered)
                continue;
            for (const auto& record : identities::token_records(true, true))
                if (!record.token.empty() && identities::bot_key(record.token) == text_of(row, "bot_key"))
                    return record.token;
        }
    throw Failure("bot non trovato nella configurazione: " + ref);
}

int matrix(const Context& ctx)
{
    check_options(ctx, {"phone", "channel", "delay-ms", "action"});
    const std::string action = ctx.cl.required("action");
    if (action != "check" && action != "promote")
        throw UsageError("--action must be check or promote");
    const auto channels = channels_of(ctx);
    identities::MatrixOptions options;
    options.action = action;
    options.concurrency = 2;
    options.request_delay_ms = delay_of(ctx, 1200);
    options.callbacks = stderr_status();
    const auto tokens = identities::app_tokens(true, false);
    ChannelWork work(ctx.cl.required("phone"));
    const auto result = work.run(identities::run_bot_channel_matrix(
                                     work.services, tokens, channels, work.main.get(), std::move(options)),
                                 kMatrixBound,
                                 "bot matrix");
    // The report history as the Bot Tokens tab keeps it.
    if (const auto saved = identities::fleet::save_bot_matrix_rows(json(result.rows)); !saved.ok())
        std::cerr << "report non salvato: " << saved.error().message << std::endl;
    return print_rows(ctx, result.rows, json::object());
}

int set_primary(const Context& ctx)
{
    check_options(ctx, {"phone", "channel", "bot"});
    const auto channels = channels_of(ctx);
    const std::string token = token_for_ref(ctx.cl.required("bot"));
    ChannelWork work(ctx.cl.required("phone"));
    auto done = [&]() -> Result<json> {
        return work.run_result(
            identities::assign_primary_bot(work.services, token, channels, work.main.get(), stderr_status()),
            kPrimaryBound);
    }();
    if (!done.ok()) {
        const std::string message = identities::redact_token(done.error().message, token);
        (void)ctx.print(json{{"ok", false}, {"message", message}}, message);
        return 1;
    }
    const std::string line = "Bot principale aggiornato su " + std::to_string(done->value("channels", 0)) +
                             " canale/i (" + std::to_string(done->value("libraries", 0)) +
                             " librerie collegate).";
    (void)ctx.print(json{{"ok", true}, {"result", *done}, {"message", line}}, line);
    return 0;
}

identities::LibraryBotRegistry library_registry()
{
    return identities::LibraryBotRegistry(storage::bot_access::BotAccessDb(), storage::media::MediaDb());
}

int remove_access(const Context& ctx)
{
    ctx.cl.allow_only({"channel", "bot"});
    ctx.max_words(2);
    const std::string channel = ctx.cl.required("channel");
    const std::string token = token_for_ref(ctx.cl.required("bot"));
    const json counts = library_registry().remove_bot_channel_access(
        channel, identities::bot_key(token), identities::token_sig(token));
    const std::string line = "righe aggiornate: registro " + std::to_string(counts.value("central_rows", 0)) +
                             ", cache " + std::to_string(counts.value("legacy_rows", 0));
    return ctx.print(counts, line);
}

int decorations(const Context& ctx)
{
    ctx.cl.allow_only({"channel"});
    ctx.max_words(2);
    const auto listed = ctx.cl.option_values("channel");
    std::optional<std::vector<std::string>> ids;
    if (!listed.empty())
        ids = std::vector<std::string>(listed.begin(), listed.end());
    const auto maps = library_registry().bot_channel_decoration_maps(ids);
    if (!maps.ok())
        throw Failure("bot decorations: " + maps.error().message);
    std::cout << maps->dump(2) << std::endl;
    return 0;
}

} // namespace

std::optional<int> run_bot_channel_command(const Context& ctx, const std::string& command)
{
    if (command == "detect")
        return detect(ctx);
    if (command == "promote")
        return promote(ctx);
    if (command == "ensure-admin")
        return ensure_admin(ctx);
    if (command == "matrix")
        return matrix(ctx);
    if (command == "set-primary")
        return set_primary(ctx);
    if (command == "remove-access")
        return remove_access(ctx);
    if (command == "decorations")
        return decorations(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
