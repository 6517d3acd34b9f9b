// qvctl bot detect | promote | ensure-admin: what the configured bots may do in the user's channels,
// learned and changed through the user account of a saved login.

#include <iostream>
#include <limits>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_promotion.h"
#include "identities/index_media_catalog.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace identities = qv::identities;

constexpr auto kDetectionBound = std::chrono::hours(2);
constexpr auto kPromotionBound = std::chrono::hours(24);
constexpr auto kEnsureBound = std::chrono::minutes(2);

/// The account's loop, the worker pool and the services the commands run with.
class ChannelWork
{
    // First, so they outlive the services and the client that use them.
    qv::Loop m_loop;
    qv::WorkerPool m_pool;
    qv::WorkerPoolRunner m_runner;

public:
    explicit ChannelWork(const std::string& phone)
        : m_loop("qvctl-account")
        , m_runner(m_pool)
    {
        auto factory = mtproto::make_telegram_factory(qv::system_clock());
        if (!factory.ok())
            throw Failure(factory.error().message);
        m_loop.start();
        const storage::bot_access::BotAccessDb db;
        services.factory = *factory;
        services.clock = &qv::system_clock();
        services.runner = &m_runner;
        services.registry = std::make_shared<identities::AsyncBotAccess>(m_runner, db);
        services.catalog = std::make_shared<identities::IndexMediaCatalog>(m_runner, services.registry, "");
        services.scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(db), m_runner);
        main = open_account_client(m_loop, *services.factory, phone);
    }

    ~ChannelWork()
    {
        if (main) {
            auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
                co_await c->disconnect();
            };
            (void)m_loop.submit(disconnect(main), std::chrono::seconds(10));
        }
        m_loop.stop();
        m_pool.stop();
    }

    ChannelWork(const ChannelWork&) = delete;
    ChannelWork& operator=(const ChannelWork&) = delete;

    template <class T> T run(mtproto::Task<T> work, std::chrono::milliseconds bound, const char* what)
    {
        auto done = m_loop.submit(std::move(work), bound);
        if (!done.ok())
            throw Failure(std::string(what) + ": " + done.error().message);
        return std::move(*done);
    }

    identities::BotChannelServices services;
    std::shared_ptr<mtproto::Client> main;
};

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
        text += text_of(row, "channel_id") + "  " + text_of(row, "bot_label") + "  " + text_of(row, "status") +
                "  " + text_of(row, "detail");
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

} // namespace

std::optional<int> run_bot_channel_command(const Context& ctx, const std::string& command)
{
    if (command == "detect")
        return detect(ctx);
    if (command == "promote")
        return promote(ctx);
    if (command == "ensure-admin")
        return ensure_admin(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
