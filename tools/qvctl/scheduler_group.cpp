// qvctl lease ... and qvctl scheduler ...: the bot scheduler's leases, snapshot, housekeeping and
// configuration in bot_access.db.

#include <chrono>
#include <iostream>
#include <thread>

#include "base/json_text.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "qvctl.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace scheduler = qv::identities::scheduler;

/// A refused lease: the scheduler's message is the last line on stderr.
constexpr int kRefused = 3;

// Builds a new manager over a default-constructed BotAccessDb at each call. A command that makes
// several calls on one manager keeps it in a local, as acquire and config do; the others use the
// temporary for a single call.
scheduler::BotRuntimeManager open_scheduler()
{
    return scheduler::BotRuntimeManager(storage::bot_access::BotAccessDb());
}

// Milliseconds since the Unix epoch, taken from the system clock so that spans printed by separate
// processes can be compared. A clock adjustment between two readings shows up in their difference.
std::int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes a lease, sleeps while holding it, releases it and prints the id with the held span. A
// refusal returns kRefused, which lets a script tell it from other failures.
int acquire(const Context& ctx)
{
    ctx.cl.allow_only({"bot-sig", "plugin", "operation", "channel", "permission", "ttl", "hold-ms"});
    ctx.max_words(2);
    scheduler::LeaseRequest request;
    request.candidate = scheduler::Candidate(json{{"bot_sig", ctx.cl.required("bot-sig")}});
    request.plugin = ctx.cl.required("plugin");
    request.operation = ctx.cl.required("operation");
    // An absent channel or permission is passed on as an empty string, whereas the three options
    // read with required() have no fallback.
    request.channel_id = ctx.cl.option("channel").value_or("");
    request.permission = ctx.cl.option("permission").value_or("");
    // Without --ttl the field stays unset; no default is chosen here.
    request.ttl_seconds = ctx.cl.integer("ttl");
    const long long hold_ms = ctx.cl.integer("hold-ms").value_or(0);
    // Checked before the scheduler is opened, so a usage error takes no lease.
    if (hold_ms < 0)
        throw UsageError("--hold-ms must not be negative");
    const auto manager = open_scheduler();
    // Only BotRuntimeUnavailable becomes exit code kRefused; other exceptions pass through to the
    // caller.
    try {
        auto lease = checked(manager.acquire_operation(request), "lease acquire");
        // Measured inside the hold, so the printed span never claims more than the lease covered.
        const std::int64_t acquired_ms = wall_ms();
        // With --hold-ms 250 the two printed times lie at least 250 ms apart unless the clock is
        // adjusted meanwhile; without the option the wait is zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        const std::int64_t held_until_ms = wall_ms();
        // Released explicitly and checked, so the result is printed only after the release has
        // succeeded.
        checked(lease.release(), "lease release");
        const json out{
            {"lease_id", lease.lease_id()}, {"acquired_ms", acquired_ms}, {"held_until_ms", held_until_ms}};
        return ctx.print(out, out.dump());
    } catch (const scheduler::BotRuntimeUnavailable& e) {
        std::cerr << e.what() << std::endl;
        return kRefused;
    }
}

int recover(const Context& ctx)
{
    ctx.cl.allow_only({"plugin", "operation", "channel"});
    ctx.max_words(2);
    // Without a scope every lease of a process that is gone is closed, whatever its plug-in.
    const scheduler::LeaseScope scope{ctx.cl.option("plugin").value_or(""),
                                      ctx.cl.option("operation").value_or(""),
                                      ctx.cl.option("channel").value_or("")};
    const auto recovered = checked(open_scheduler().recover_active_leases(scope), "lease recover");
    // Zero recovered leases is an ordinary result and is printed like any other count.
    return ctx.print(json{{"recovered_leases", recovered.recovered_leases}},
                     "recovered_leases: " + std::to_string(recovered.recovered_leases));
}

int snapshot(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    // The JSON is also the text form, indented by two spaces.
    const json taken = checked(open_scheduler().runtime_snapshot(200, false, {}), "scheduler snapshot");
    return ctx.print(taken, taken.dump(2));
}

int cleanup(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    const json counts = scheduler::to_json(checked(open_scheduler().cleanup_expired(), "scheduler cleanup"));
    std::string text;
    // The newline goes before each entry but the first, so the text has no trailing one: counts
    // {"a":1,"b":2} give "a: 1", a newline, then "b: 2".
    for (const auto& [name, value] : counts.items())
        text += (text.empty() ? "" : "\n") + name + ": " + value.dump();
    return ctx.print(counts, text);
}

// Reads the configuration, or saves a partial one when --set is given. Both paths print the object
// the manager returns, not the text that was typed.
int config(const Context& ctx)
{
    ctx.cl.allow_only({"set"});
    ctx.max_words(2);
    const auto manager = open_scheduler();
    json effective;
    if (const auto given = ctx.cl.option("set")) {
        const auto partial = qv::json::parse(*given);
        // Valid JSON is not enough: an array or a bare number parses but is refused here, before
        // anything is saved.
        if (!partial || !partial->is_object())
            throw UsageError("--set needs a JSON object");
        effective = checked(manager.save_runtime_config(*partial), "scheduler config");
    } else {
        effective = checked(manager.get_runtime_config(), "scheduler config");
    }
    return ctx.print(effective, effective.dump(2));
}

} // namespace

// Word 1 selects the command. Each command checks its own options and word count, since the
// allowed sets differ.
int run_lease(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "lease command (acquire, recover)");
    if (command == "acquire")
        return acquire(ctx);
    if (command == "recover")
        return recover(ctx);
    throw UsageError("unknown lease command (acquire, recover)");
}

// Dispatches like run_lease; an unknown word is a usage error and opens no scheduler.
int run_scheduler(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "scheduler command (snapshot, cleanup, config)");
    if (command == "snapshot")
        return snapshot(ctx);
    if (command == "cleanup")
        return cleanup(ctx);
    if (command == "config")
        return config(ctx);
    throw UsageError("unknown scheduler command (snapshot, cleanup, config)");
}

} // namespace qv::qvctl
