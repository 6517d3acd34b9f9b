// qvctl bot edit | delete | names | autostart | rules | priorities: the Bot Tokens tab's operations on the
// configured bots, through the same rules (identities/bot_fleet.h). Tokens come on standard input and are
// printed only masked.

#include <iostream>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_fleet.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/runtime_config.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/settings/settings_store.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace fleet = qv::identities::fleet;

constexpr auto kNamesBound = std::chrono::seconds(180);
constexpr int kBotsAtOnce = 4;

/// A 1-based position in BOT_TOKENS, as `bot names` prints the rows.
int index_word(const Context& ctx)
{
    const std::string& word = ctx.cl.word(2, "INDEX (1 for the first row of bot names)");
    const auto value = qv::parse_int_text(word);
    const auto count =
        static_cast<std::int64_t>(fleet::listed_tokens(storage::settings::get_config()).size());
    if (!value || *value < 1 || *value > count)
        throw UsageError("INDEX must be a row of bot names, from 1 to " + std::to_string(count));
    return static_cast<int>(*value - 1);
}

std::string rows_text(const std::vector<fleet::TokenListRow>& rows)
{
    std::string text;
    for (const auto& row : rows) {
        if (!text.empty())
            text += '\n';
        text += row.masked + "  " + row.status + (row.status.rfind("error", 0) == 0 ? "" : "  " + row.name);
    }
    return text;
}

json rows_json(const std::vector<fleet::TokenListRow>& rows)
{
    json out = json::array();
    for (const auto& row : rows)
        out.push_back(json{{"masked", row.masked}, {"name", row.name}, {"status", row.status}});
    return out;
}

int print_rows(const Context& ctx)
{
    const auto rows = fleet::token_list_rows(storage::settings::get_config());
    return ctx.print(rows_json(rows), rows_text(rows));
}

void save(const fleet::TokenChange& change, const char* what)
{
    if (!change.refusal.empty())
        throw Failure(std::string(what) + ": " + change.refusal);
    checked(fleet::save_token_change(change), what);
}

int edit(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const int index = index_word(ctx);
    const std::string token = read_token_from_stdin();
    const json settings = storage::settings::get_config();
    const auto change = fleet::edit_token_change(settings, index, token);
    save(change, "bot edit");
    if (!change.removed.empty())
        (void)fleet::remove_token_sessions(change.removed,
                                           change.changes["BOT_TOKENS"].get<std::vector<std::string>>(),
                                           fleet::bot_session_folders(settings));
    return print_rows(ctx);
}

int remove(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const int index = index_word(ctx);
    const json settings = storage::settings::get_config();
    const auto change = fleet::delete_token_change(settings, index);
    save(change, "bot delete");
    const int removed =
        fleet::remove_token_sessions(change.removed,
                                     change.changes["BOT_TOKENS"].get<std::vector<std::string>>(),
                                     fleet::bot_session_folders(settings));
    std::cerr << "sessioni eliminate: " << removed << std::endl;
    return print_rows(ctx);
}

/// The account's loop and the services the bot starts run with.
class NamesWork
{
    qv::Loop m_loop;
    qv::WorkerPool m_pool;
    qv::WorkerPoolRunner m_runner;

public:
    explicit NamesWork(const std::string& phone)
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
        main = open_account_client(m_loop, *services.factory, phone);
    }

    ~NamesWork()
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

    NamesWork(const NamesWork&) = delete;
    NamesWork& operator=(const NamesWork&) = delete;

    std::vector<json> read(std::vector<std::string> tokens)
    {
        const std::vector<std::string> secrets = tokens;
        auto done = m_loop.submit(
            identities::resolve_bot_metadata(services, std::move(tokens), main.get(), kBotsAtOnce),
            kNamesBound);
        if (!done.ok()) {
            std::string reason = done.error().message;
            for (const auto& token : secrets)
                reason = identities::redact_token(reason, token);
            throw Failure("bot names: " + reason);
        }
        return std::move(*done);
    }

    identities::BotChannelServices services;
    std::shared_ptr<mtproto::Client> main;
};

int names(const Context& ctx)
{
    ctx.cl.allow_only({"phone"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    std::vector<std::string> tokens = fleet::listed_tokens(storage::settings::get_config());
    std::erase_if(tokens,
                  [](const std::string& t) { return t.find_first_not_of(" \t\r\n") == std::string::npos; });
    if (tokens.empty())
        throw Failure("bot names: Nessun token configurato.");
    std::vector<json> records;
    {
        NamesWork work(phone);
        records = work.read(tokens);
    }
    // Only the records' keys go back: the document is read again just before it is saved.
    json meta = fleet::meta_map(storage::settings::get_config());
    for (const auto& record : records)
        if (record.is_object())
            if (const auto it = record.find("token_sig");
                it != record.end() && it->is_string() && !it->get<std::string>().empty())
                meta[it->get<std::string>()] = record;
    checked(storage::settings::save_config(json{{"BOT_TOKEN_META", meta}}), "bot names");
    return print_rows(ctx);
}

int autostart(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const std::string& word = ctx.cl.word(2, "on or off");
    if (word != "on" && word != "off")
        throw UsageError("bot autostart takes on or off");
    const bool enabled = word == "on";
    checked(storage::settings::save_config(json{{"BOT_AUTO_START", enabled}}), "bot autostart");
    const auto mirrored = fleet::mirror_auto_start(enabled);
    if (!mirrored.ok())
        std::cerr << "Non posso sincronizzare auto_start nel config plugin bot. " << mirrored.error().message
                  << std::endl;
    const json out{{"BOT_AUTO_START", enabled}, {"plugin_synced", mirrored.ok()}};
    return ctx.print(out,
                     std::string("Impostazione avvio bot salvata.") +
                         (mirrored.ok() ? "" : " (config plugin invariato)"));
}

std::optional<int> number_option(const Context& ctx, const char* name, int min, int max)
{
    const auto text = ctx.cl.option(name);
    if (!text)
        return std::nullopt;
    const auto value = qv::parse_int_text(*text);
    if (!value || *value < min || *value > max)
        throw UsageError("--" + std::string(name) + " must be a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max));
    return static_cast<int>(*value);
}

identities::scheduler::BotRuntimeManager scheduler()
{
    return identities::scheduler::BotRuntimeManager{storage::bot_access::BotAccessDb()};
}

int rules(const Context& ctx)
{
    ctx.cl.allow_only({"bots", "channels", "parallel", "pause-ms"});
    ctx.max_words(2);
    // The boxes' ranges; what is not given keeps the value the tab would show.
    fleet::BatchRules boxes = fleet::batch_rules_shown(storage::settings::get_config());
    boxes.bots = number_option(ctx, "bots", 1, 200).value_or(boxes.bots);
    boxes.channels = number_option(ctx, "channels", 1, 500).value_or(boxes.channels);
    boxes.parallel = number_option(ctx, "parallel", 1, 6).value_or(boxes.parallel);
    boxes.pause_ms = number_option(ctx, "pause-ms", 1000, 120000).value_or(boxes.pause_ms);
    checked(storage::settings::save_config(fleet::batch_rules_changes(boxes)), "bot rules");
    if (const auto merged =
            scheduler().save_runtime_config(fleet::batch_rules_scheduler_change(boxes.pause_ms));
        !merged.ok())
        std::cerr << "Runtime settings config non aggiornata: " << merged.error().message << std::endl;
    const std::string message = fleet::batch_rules_message(boxes);
    return ctx.print(json{{"message", message}}, message);
}

int priorities(const Context& ctx)
{
    ctx.cl.allow_only(
        {"reset", "streaming", "upload", "caption", "delete", "download", "aging", "scheduler"});
    ctx.max_words(2);
    const auto manager = scheduler();
    const fleet::PriorityValues recommended =
        fleet::recommended_priority_values(identities::scheduler::DEFAULT_RUNTIME_CONFIG());
    fleet::PriorityValues values = fleet::priority_values_from_config(
        checked(manager.get_runtime_config(), "bot priorities"), recommended);
    bool change = false;
    if (ctx.cl.flag("reset")) {
        values = recommended;
        change = true;
    }
    const std::pair<const char*, std::int64_t*> boxes[] = {{"streaming", &values.streaming},
                                                           {"upload", &values.upload},
                                                           {"caption", &values.caption},
                                                           {"delete", &values.deletion},
                                                           {"download", &values.download}};
    for (const auto& [name, field] : boxes)
        if (const auto value = number_option(ctx, name, 1, 999)) {
            *field = *value;
            change = true;
        }
    if (const auto aging = number_option(ctx, "aging", 0, 200)) {
        values.aging = *aging;
        change = true;
    }
    if (const auto word = ctx.cl.option("scheduler")) {
        if (*word != "on" && *word != "off")
            throw UsageError("--scheduler takes on or off");
        values.enabled = *word == "on";
        change = true;
    }
    if (change)
        (void)checked(manager.save_runtime_config(fleet::priority_change(values)), "bot priorities");
    const std::string order = fleet::priority_order_line(values);
    const std::string status = fleet::priority_status_line(values);
    return ctx.print(json{{"order", order}, {"status", status}, {"saved", change}}, order + "\n" + status);
}

} // namespace

std::optional<int> run_bot_fleet_command(const Context& ctx, const std::string& command)
{
    if (command == "edit")
        return edit(ctx);
    if (command == "delete")
        return remove(ctx);
    if (command == "names")
        return names(ctx);
    if (command == "autostart")
        return autostart(ctx);
    if (command == "rules")
        return rules(ctx);
    if (command == "priorities")
        return priorities(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
