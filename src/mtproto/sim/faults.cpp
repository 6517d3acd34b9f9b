/*
 * Builds fault actions and decides which rule, if any, hits a call. `take` walks the rules in the
 * order they were added, under the mutex, and the first one that applies ends the search even if
 * its skip count or its chance lets the call pass. Only when none applies is the fallback called,
 * with the mutex released. The matching itself is static and touches no shared state, so rules
 * kept elsewhere can use it too.
 */
#include "mtproto/sim/faults.h"

#include <algorithm>

namespace mtproto::sim {

Action Action::rpc(int code, std::string raw_name)
{
    Action a;
    a.kind = Kind::rpc;
    a.code = code;
    a.raw_name = std::move(raw_name);
    return a;
}

// Has no kind of its own: it is an rpc error, so whoever handles rpc actions handles it as well.
Action Action::flood(int seconds)
{
    return rpc(420, "FLOOD_WAIT_" + std::to_string(seconds));
}

Action Action::file_migrate(int dc)
{
    return rpc(303, "FILE_MIGRATE_" + std::to_string(dc));
}

Action Action::delay(std::chrono::milliseconds extra)
{
    Action a;
    a.kind = Kind::delay;
    a.duration = extra;
    return a;
}

Action Action::stall()
{
    Action a;
    a.kind = Kind::stall;
    return a;
}

Action Action::disconnect()
{
    Action a;
    a.kind = Kind::disconnect;
    return a;
}

Action Action::landed_then(Action after)
{
    Action a;
    a.kind = Kind::landed_then;
    // Held by pointer because an Action cannot contain itself by value. It is const, so copies of
    // the action can share it.
    a.then = std::make_shared<const Action>(std::move(after));
    return a;
}

Action Action::transport(int code)
{
    Action a;
    a.kind = Kind::transport;
    a.code = code;
    return a;
}

Action Action::no_message()
{
    Action a;
    a.kind = Kind::no_message;
    return a;
}

Action Action::short_read(int bytes)
{
    Action a;
    a.kind = Kind::short_read;
    // `code` is used for the byte count here, as it is for the part index in lose_part; its
    // meaning depends on the kind.
    a.code = bytes;
    return a;
}

Action Action::cdn_redirect()
{
    Action a;
    a.kind = Kind::cdn_redirect;
    return a;
}

Action Action::lose_part(int part)
{
    Action a;
    a.kind = Kind::lose_part;
    a.code = part;
    return a;
}

Action Action::session_locked(std::chrono::milliseconds hold)
{
    Action a;
    a.kind = Kind::session_locked;
    a.duration = hold;
    return a;
}

Faults::Id Faults::add(Match match, Action action)
{
    std::lock_guard lock(m_mutex);
    // Ids start at 1 and are not reused after a removal, so an old id cannot reach a newer rule.
    const Id id = m_next++;
    m_rules.push_back(Rule{id, std::move(match), std::move(action)});
    return id;
}

void Faults::remove(Id id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_rules, [id](const Rule& rule) { return rule.id == id; });
}

void Faults::clear()
{
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

int Faults::hits(Id id) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& rule : m_rules)
        if (rule.id == id)
            return rule.hits;
    // An unknown or removed id gives 0, the same as a rule that has not hit yet.
    return 0;
}

bool Faults::matches(const Match& match, const CallContext& call)
{
    if (!match.method.empty()) {
        if (match.method.size() > 1 && match.method.ends_with(".*")) {
            // Drops only the star and keeps the dot: "messages.*" becomes "messages.", which does
            // not match a method that merely starts with "messages".
            const auto prefix = std::string_view(match.method).substr(0, match.method.size() - 1);
            if (!call.method.starts_with(prefix))
                return false;
        } else if (match.method != call.method) {
            return false;
        }
    }
    if (match.peer && call.peer != match.peer)
        return false;
    // A call that carries a part is compared by its index, any other by its offset. A value of 3
    // hits the save of part 3, and 524288 hits a read from that offset.
    if (match.part && (call.part ? std::optional<std::int64_t>(*call.part) : call.offset) != match.part)
        return false;
    const auto& who = match.account;
    if (who.empty())
        return true;
    // A call without an account id belongs to neither "bots" nor "users".
    if (who == "bots")
        return call.account_id && call.is_bot;
    if (who == "users")
        return call.account_id && !call.is_bot;
    if (who.starts_with("user:"))
        return call.account_id && who.substr(5) == std::to_string(*call.account_id);
    if (who.starts_with("@"))
        return !call.username.empty() && who.substr(1) == call.username;
    if (who.starts_with("+"))
        return who == call.phone;
    return false;
}

bool Faults::applies(const Match& match, const Action& action, const CallContext& call)
{
    // A call with no part compares unequal to any code, so it is never hit by lose_part.
    if (action.kind == Action::Kind::lose_part && call.part != action.code)
        return false;
    return matches(match, call);
}

void Faults::set_fallback(Fallback fallback)
{
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(fallback);
}

std::optional<Action> Faults::take(const CallContext& call)
{
    std::unique_lock lock(m_mutex);
    for (auto& rule : m_rules) {
        if (rule.match.times >= 0 && rule.hits >= rule.match.times)
            continue; // used up
        if (!applies(rule.match, rule.action, call))
            continue;
        // With skip = 2 the first two matching calls see 0 and 1 and pass, and the third can hit.
        // Passing returns at once, so later rules and the fallback are not asked.
        if (rule.seen++ < rule.match.skip)
            return std::nullopt;
        // No number is drawn at probability 1, so such rules do not shift the random sequence of
        // the others.
        if (rule.match.probability < 1.0) {
            std::uniform_real_distribution<double> coin(0.0, 1.0);
            if (coin(m_random) >= rule.match.probability)
                return std::nullopt;
        }
        // Reached only by a real hit; calls that were skipped or spared by chance do not use up
        // `times`.
        ++rule.hits;
        return rule.action;
    }
    // Copied under the lock, so that a set_fallback from another thread cannot replace it during
    // the call.
    const Fallback fallback = m_fallback;
    lock.unlock(); // the fallback reads the store under the server's own lock
    return fallback ? fallback(call) : std::nullopt;
}

} // namespace mtproto::sim
