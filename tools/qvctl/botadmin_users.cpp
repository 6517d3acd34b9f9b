// qvctl botadmin users ..., stats: the desktop's administration of the bot's users: the three pages with
// the texts the window shows, the decisions with the row as seen, and the counters.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/ids.h"
#include "base/worker_pool.h"
#include "bot/admin/broadcast.h"
#include "bot/admin/outbox_sender.h"
#include "bot/admin/user_decisions.h"
#include "bot/admin/user_lists.h"
#include "bot/admin/user_stats.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_runtime.h"
#include "bot/runtime/bot_state.h"
#include "identities/bot_registry_records.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"
#include "storage/bot/users.h"
#include "storage/data_root.h"

namespace qv::qvctl {

namespace {

namespace ba = bot::admin;
using ojson = nlohmann::ordered_json;

std::string scope_of(const Context& ctx)
{
    return ctx.cl.option("scope").value_or("");
}

std::int64_t user_word(const Context& ctx, std::size_t n)
{
    const auto& text = ctx.cl.word(n, "user id");
    const auto parsed = qv::parse_int64(text);
    if (!parsed)
        throw UsageError("user id must be a whole number, not \"" + text + "\"");
    return *parsed;
}

/// --seen STATUS,BANNED,ROLE.
std::optional<ba::SeenRow> seen_of(const Context& ctx)
{
    const auto text = ctx.cl.option("seen");
    if (!text)
        return std::nullopt;
    int values[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto comma = text->find(',', at);
        const auto part = text->substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto parsed = qv::parse_int_text(part);
        if (!parsed || (i < 2) == (comma == std::string::npos))
            throw UsageError("--seen takes STATUS,BANNED,ROLE");
        values[i] = static_cast<int>(*parsed);
        at = comma == std::string::npos ? text->size() : comma + 1;
    }
    return ba::SeenRow{values[0], values[1], values[2]};
}

int list(const Context& ctx)
{
    ctx.cl.allow_only({"scope", "search", "filter", "view", "page"});
    ctx.max_words(4);
    const auto& which = ctx.cl.word(3, "list (requests, registered, premium)");
    ba::UserListQuery q;
    if (which == "requests")
        q.list = ba::UserList::requests;
    else if (which == "registered")
        q.list = ba::UserList::registered;
    else if (which == "premium")
        q.list = ba::UserList::premium;
    else
        throw UsageError("users list takes requests, registered or premium");
    q.scope_bot_key = scope_of(ctx);
    q.search = ctx.cl.option("search").value_or("");
    q.filter = ctx.cl.option("filter").value_or("all");
    q.premium_view = ctx.cl.option("view").value_or("expiring1");
    q.page = static_cast<int>(ctx.cl.integer("page").value_or(0));
    const auto now = std::chrono::system_clock::now();
    const auto page = checked(ba::read_user_list(q, now), "users list");
    ojson rows = ojson::array();
    std::string text = fmt::format("{} utenti, pagina {} di {}", page.total, page.page + 1, page.pages);
    for (const auto& r : page.rows) {
        const bool premium = q.list == ba::UserList::premium;
        ojson row{
            {"telegram_id", r.telegram_id},
            {"name", ba::user_display_name(r)},
            {"username", r.username},
            {"subtitle", ba::user_row_subtitle(q.list, r, now)},
            {"note", ba::user_row_note(q.list, r)},
            {"status_label", premium ? ba::premium_status_label(r.premium_expires_at, r.lifetime, now) : ""},
            {"expiry", premium ? ba::format_premium_expiry(r.premium_expires_at, r.lifetime) : ""}};
        text += "\n" + std::to_string(r.telegram_id) + "  " + row["name"].get<std::string>() +
                (r.username.empty() ? "" : " (@" + r.username + ")") + "  " +
                row["subtitle"].get<std::string>();
        if (!row["note"].get<std::string>().empty())
            text += "  " + row["note"].get<std::string>();
        rows.push_back(std::move(row));
    }
    ojson out{{"total", page.total}, {"pages", page.pages}, {"page", page.page}, {"rows", rows}};
    return ctx.print(nlohmann::json::parse(out.dump()), text);
}

/// Delivers the outbox batches with the bot started in this process, as mainbot run starts it, waiting
/// at most `bound` for them; the entries of `batch` as they then stand (none when the bot did not start).
std::pair<bool, std::string> deliver_in_process(const std::vector<std::int64_t>& batches,
                                                std::chrono::seconds bound,
                                                const std::function<void()>& tick = {})
{
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        return {false, factory.error().message};
    qv::WorkerPool pool(4);
    qv::WorkerPoolRunner runner(pool);
    qv::BoundedRunner db(runner, 2);
    bot::BotState state(bot::bot_config_options(&db), db);
    bot::RuntimeDeps deps;
    deps.telegram = *factory;
    deps.state = &state;
    deps.clock = &qv::system_clock();
    deps.files = &db;
    deps.data_root = std::filesystem::absolute(storage::data_root());
    deps.services = bot::bot_services();
    deps.prepare_database = [] {
        checked(storage::bot::create_tables(), "bot database");
    };
    auto runtime = std::make_unique<bot::BotRuntime>(std::move(deps));
    std::pair<bool, std::string> out{false, "Bot non avviato: i messaggi restano in coda"};
    const auto until = std::chrono::steady_clock::now() + bound;
    if (const auto started = runtime->start_bot(); !started.ok) {
        out.second = started.message + ": i messaggi restano in coda";
    } else if (!runtime->wait_for_state(bot::RuntimeState::ready, bound)) {
        out.second =
            "Bot non pronto entro " + std::to_string(bound.count()) + "s: i messaggi restano in coda";
    } else {
        ba::nudge_outbox();
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto entries = ba::wait_outbox_batch(
                batches[i],
                tick ? std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(200))
                     : std::max(left, std::chrono::milliseconds(0)));
            // With a tick the wait goes in short slices, each followed by the tick, until the batch ends.
            while (tick && entries.ok() && std::chrono::steady_clock::now() < until &&
                   std::any_of(entries.value().begin(), entries.value().end(), [](const auto& e) {
                       return !storage::bot::outbox_status_final(e.status);
                   })) {
                tick();
                entries = ba::wait_outbox_batch(batches[i], std::chrono::milliseconds(200));
            }
            if (i == 0)
                out = entries.ok() ? ba::outbox_delivery(entries.value())
                                   : std::pair<bool, std::string>{false, entries.error().message};
        }
    }
    (void)runtime->stop_bot();
    runtime.reset();
    pool.stop();
    return out;
}

int print_decision(const Context& ctx, const ba::DesktopDecision& d, std::int64_t user)
{
    if (d.stale)
        throw Failure(ba::kStaleText);
    const std::int64_t batch = d.batch != 0 ? d.batch : d.notice_batch;
    ojson out{{"outcome", ba::outcome_name(d.outcome)},
              {"batch", batch != 0 ? ojson(batch) : ojson(nullptr)}};
    std::string text = ba::outcome_name(d.outcome);
    if (batch != 0) {
        text += "\nbatch " + std::to_string(batch);
        if (ctx.cl.flag("no-deliver")) {
            ba::nudge_outbox();
            text += "\nmessaggio in coda (--no-deliver)";
        } else {
            const auto [sent, reason] = deliver_in_process({batch}, std::chrono::seconds(60));
            out["delivered"] = sent;
            if (!sent)
                out["reason"] = reason;
            if (d.batch != 0)
                text += sent ? "\nMessaggio consegnato a " + std::to_string(user)
                             : "\nMessaggio non consegnato a " + std::to_string(user) + ": " + reason;
        }
    }
    if (!d.admin_notice.empty())
        out["admin_notice"] = d.admin_notice;
    return ctx.print(nlohmann::json::parse(out.dump()), text);
}

/// botadmin outbox [--batch ID]: the entries and their states.
int outbox(const Context& ctx)
{
    ctx.cl.allow_only({"batch"});
    ctx.max_words(2);
    const auto batch = ctx.cl.integer("batch");
    const auto entries = checked(storage::bot::list_outbox(batch), "outbox");
    ojson rows = ojson::array();
    std::string text;
    for (const auto& e : entries) {
        rows.push_back({{"batch", e.batch},
                        {"position", e.position},
                        {"user_id", e.user_id},
                        {"status", e.status},
                        {"reason", e.reason}});
        text += fmt::format("{}#{}  {}  {}{}\n",
                            e.batch,
                            e.position,
                            e.user_id,
                            e.status,
                            e.reason.empty() ? "" : "  " + e.reason);
    }
    if (text.empty())
        text = "nessun messaggio in coda\n";
    text.pop_back();
    return ctx.print(nlohmann::json::parse(ojson{{"entries", rows}}.dump()), text);
}

std::atomic<bool> g_terminated{false};

extern "C" void on_terminate(int)
{
    g_terminated.store(true);
}

/// Delivers a broadcast batch in process, a line per entry as it ends (JSON with --json); SIGTERM cancels
/// what is left (the entry in flight finishes), as the page's "Annulla invio" does.
int deliver_broadcast(const Context& ctx, std::int64_t batch)
{
    g_terminated.store(false);
    auto previous = std::signal(SIGTERM, on_terminate);
    std::mutex out_mutex;
    std::map<std::int64_t, int> positions;
    for (const auto& e : checked(storage::bot::list_outbox(batch), "outbox"))
        positions[e.id] = e.position;
    auto listening = ba::listen_outbox([&](const ba::OutboxEntryEnd& end) {
        if (end.batch != batch || end.status == "pending")
            return;
        const std::lock_guard lock(out_mutex);
        if (ctx.json)
            std::cout << ojson{{"position", positions[end.entry]},
                               {"user_id", end.user_id},
                               {"outcome", end.status == "sent" && end.reason.empty() ? "sent" : end.status},
                               {"reason", end.reason}}
                             .dump()
                      << std::endl;
        else
            std::cout << fmt::format("#{}  {}  {}{}",
                                     positions[end.entry],
                                     end.user_id,
                                     end.status,
                                     end.reason.empty() ? "" : "  " + end.reason)
                      << std::endl;
    });
    bool cancelled = false;
    const auto [ended, reason] = deliver_in_process({batch}, std::chrono::hours(24), [&] {
        if (g_terminated.load() && !cancelled) {
            cancelled = true;
            (void)ba::cancel_batch(batch);
        }
    });
    listening.reset();
    std::signal(SIGTERM, previous);
    const auto p = checked(ba::broadcast_progress(batch), "broadcast");
    if (ctx.json)
        std::cout
            << ojson{{"sent", p.sent}, {"failed", p.failed}, {"cancelled", p.state == "cancelled"}}.dump()
            << std::endl;
    else
        std::cout << fmt::format("Broadcast {}: inviati {}, errori {}",
                                 p.state == "cancelled" ? "annullato" : "completato",
                                 p.sent,
                                 p.failed)
                  << std::endl;
    if (!ended && p.done < p.total && p.state == "running")
        throw Failure(reason);
    return 0;
}

std::vector<int> roles_of(const std::string& text)
{
    std::vector<int> roles;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = std::min(text.find(',', at), text.size());
        const std::string word = text.substr(at, comma - at);
        if (word != "1" && word != "2" && word != "3" && word != "4")
            throw UsageError("--roles: role numbers 1 to 4, separated by commas");
        roles.push_back(std::stoi(word));
        at = comma + 1;
    }
    return roles;
}

/// botadmin broadcast start|resume|list|show ID|cancel ID
int broadcast(const Context& ctx)
{
    const auto& sub = ctx.cl.word(2, "broadcast command (start, resume, list, show, cancel)");
    if (sub == "start") {
        ctx.cl.allow_only({"roles", "text", "scope"});
        ctx.max_words(3);
        const auto started = checked(
            ba::start_broadcast(roles_of(ctx.cl.required("roles")), ctx.cl.required("text"), scope_of(ctx)),
            "broadcast");
        if (ctx.json)
            std::cout << ojson{{"batch", started.batch}, {"total", started.total}}.dump() << std::endl;
        else
            std::cout << fmt::format("broadcast {}: {} destinatari", started.batch, started.total)
                      << std::endl;
        return deliver_broadcast(ctx, started.batch);
    }
    if (sub == "resume") {
        ctx.max_words(3);
        const auto batch = checked(ba::running_broadcast(), "broadcast");
        if (batch == 0)
            throw Failure("Nessun invio massivo in corso.");
        return deliver_broadcast(ctx, batch);
    }
    if (sub == "list") {
        ctx.max_words(3);
        ojson rows = ojson::array();
        std::string text;
        for (const auto& p : checked(ba::list_broadcasts(), "broadcast")) {
            rows.push_back({{"batch", p.batch},
                            {"state", p.state},
                            {"total", p.total},
                            {"sent", p.sent},
                            {"failed", p.failed},
                            {"cancelled", p.cancelled}});
            text += fmt::format("{}  {}  {}/{}  inviati {}  errori {}\n",
                                p.batch,
                                p.state,
                                p.done,
                                p.total,
                                p.sent,
                                p.failed);
        }
        if (!text.empty())
            text.pop_back();
        return ctx.print(nlohmann::json::parse(ojson{{"batches", rows}}.dump()), text);
    }
    if (sub == "show" || sub == "cancel") {
        ctx.max_words(4);
        const auto batch = std::stoll(ctx.cl.word(3, "batch id"));
        if (sub == "cancel")
            (void)checked(ba::cancel_batch(batch), "broadcast");
        const auto p = checked(ba::broadcast_progress(batch), "broadcast");
        ojson entries = ojson::array();
        std::string text = fmt::format("{}  {}", batch, p.state);
        for (const auto& e : checked(storage::bot::list_outbox(batch), "outbox")) {
            entries.push_back({{"position", e.position},
                               {"user_id", e.user_id},
                               {"status", e.status},
                               {"reason", e.reason}});
            text += fmt::format(
                "\n{}  {}  {}{}", e.position, e.user_id, e.status, e.reason.empty() ? "" : "  " + e.reason);
        }
        return ctx.print(
            nlohmann::json::parse(ojson{{"batch", batch}, {"state", p.state}, {"entries", entries}}.dump()),
            text);
    }
    throw UsageError("unknown broadcast command (start, resume, list, show, cancel)");
}

/// botadmin write ID TEXT: one message, delivered in process; exits 1 with the reason it did not arrive.
int write(const Context& ctx)
{
    ctx.max_words(4);
    const auto user = user_word(ctx, 2);
    const std::string text = ctx.cl.word(3, "text");
    // Labelled as the page names the user, so the outbox and its log read alike.
    const auto direct = checked(ba::write_direct(user, text), "outbox");
    const auto [sent, reason] = deliver_in_process({direct.batch}, std::chrono::seconds(60));
    if (!sent)
        throw Failure(reason);
    return ctx.print(nlohmann::json::parse(ojson{{"batch", direct.batch}, {"delivered", true}}.dump()),
                     "Messaggio inviato a " + direct.label + ".");
}

int decide(const Context& ctx, ba::DesktopAction action)
{
    ctx.cl.allow_only({"scope", "seen", "no-deliver"});
    ctx.max_words(4);
    const auto user = user_word(ctx, 3);
    const auto d = checked(ba::decide_from_desktop(action, user, scope_of(ctx), seen_of(ctx)), "users");
    return print_decision(ctx, d, user);
}

int normal(const Context& ctx)
{
    ctx.cl.allow_only({"scope", "seen", "no-deliver"});
    ctx.max_words(4);
    const auto user = user_word(ctx, 3);
    return print_decision(
        ctx, checked(ba::make_normal_from_desktop(user, scope_of(ctx), seen_of(ctx)), "users normal"), user);
}

int role(const Context& ctx)
{
    ctx.cl.allow_only({"scope", "seen", "months", "lifetime", "until", "no-deliver"});
    ctx.max_words(5);
    const auto user = user_word(ctx, 3);
    const auto number = qv::parse_int_text(ctx.cl.word(4, "role (1-4)"));
    if (!number || *number < 1 || *number > 4)
        throw UsageError("users role takes a role from 1 to 4");
    std::optional<ba::PremiumTerm> term;
    if (*number == 2) {
        term = ba::PremiumTerm{};
        if (ctx.cl.flag("lifetime")) {
            term->kind = ba::PremiumTerm::Kind::lifetime;
        } else if (const auto until = ctx.cl.option("until")) {
            int y = 0, m = 0, d = 0;
            if (std::sscanf(until->c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
                throw UsageError("--until takes YYYY-MM-DD");
            term->kind = ba::PremiumTerm::Kind::date;
            term->day = std::chrono::year_month_day{std::chrono::year(y),
                                                    std::chrono::month(static_cast<unsigned>(m)),
                                                    std::chrono::day(static_cast<unsigned>(d))};
            if (!term->day.ok())
                throw UsageError("--until takes a real day");
        } else {
            const auto months = ctx.cl.integer("months").value_or(1);
            if (months < 1 || months > 120)
                throw UsageError("--months takes 1 to 120");
            term->months = static_cast<int>(months);
        }
    }
    const auto d =
        checked(ba::change_role_from_desktop(
                    user, scope_of(ctx), static_cast<int>(*number), term, qv::system_clock(), seen_of(ctx)),
                "users role");
    return print_decision(ctx, d, user);
}

int reset(const Context& ctx)
{
    ctx.cl.allow_only({"yes"});
    ctx.max_words(3);
    if (!ctx.cl.flag("yes"))
        throw UsageError("users reset deletes every user but the primary admin: confirm with --yes");
    const auto found = storage::bot::find_primary_admin_id();
    if (!found.ok())
        throw Failure("Impossibile individuare l'admin principale.");
    if (!found.value())
        throw Failure("Nessun utente Admin trovato. Promuovi prima l'admin principale e riprova.");
    const auto done = storage::bot::reset_users_keep_primary_admin(*found.value());
    if (!done.ok())
        throw Failure("Reset utenti non riuscito:\n" + done.error().message);
    const auto& r = done.value();
    const auto kept = r.value("kept_admin_id", std::int64_t{0});
    const auto deleted = r.value("users_deleted", std::int64_t{0});
    return ctx.print(
        nlohmann::json::parse(r.dump()),
        fmt::format("Reset completato.\nAdmin mantenuto: {}\nUtenti eliminati: {}", kept, deleted));
}

int stats(const Context& ctx)
{
    ctx.cl.allow_only({"scope"});
    ctx.max_words(2);
    const auto now = std::chrono::system_clock::now();
    const auto s = checked(ba::read_user_stats(scope_of(ctx), now, ba::local_date_text(now)), "stats");
    ojson out{{"total", s.total()},
              {"pending", s.waiting},
              {"today", s.today},
              {"premium_active", s.premium_active()},
              {"banned", s.banned},
              {"streams", s.streams},
              {"expiring_24h", s.expiring_24h},
              {"lifetime", s.lifetime},
              {"expiring_7d", s.expiring_7d},
              {"side",
               {{"users", fmt::format("Utenti totali  {}", s.total())},
                {"premium", fmt::format("Premium  {}", s.premium_active())},
                {"banned", fmt::format("Bannati  {}", s.banned)},
                {"expiry", fmt::format("Scadenze 7g  {}", s.expiring_7d)}}},
              {"stream_users", s.stream_users}};
    const std::string text = fmt::format("Utenti totali {}\nIn attesa {}\nOggi {}\nPremium attivi "
                                         "{}\nBannati {}\nStream totali {}\nScade 24h {}\n"
                                         "Lifetime {}\nScadenze 7g {}",
                                         s.total(),
                                         s.waiting,
                                         s.today,
                                         s.premium_active(),
                                         s.banned,
                                         s.streams,
                                         s.expiring_24h,
                                         s.lifetime,
                                         s.expiring_7d);
    return ctx.print(nlohmann::json::parse(out.dump()), text);
}

} // namespace

std::optional<int> run_botadmin_users(const Context& ctx, const std::string& command)
{
    if (command == "stats")
        return stats(ctx);
    if (command == "outbox")
        return outbox(ctx);
    if (command == "broadcast")
        return broadcast(ctx);
    if (command == "write")
        return write(ctx);
    if (command != "users")
        return std::nullopt;
    const auto& sub = ctx.cl.word(2,
                                  "users command (list, approve, reject, delete-request, ban, unban, remove, "
                                  "normal, role, reset)");
    if (sub == "list")
        return list(ctx);
    if (sub == "role")
        return role(ctx);
    if (sub == "normal")
        return normal(ctx);
    if (sub == "reset")
        return reset(ctx);
    if (const auto action = ba::desktop_action_from(sub))
        return decide(ctx, *action);
    throw UsageError(
        "unknown users command (list, approve, reject, delete-request, ban, unban, remove, normal, "
        "role, reset)");
}

} // namespace qv::qvctl
