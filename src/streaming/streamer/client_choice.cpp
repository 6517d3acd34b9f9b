/*
 * Orders stream candidates from measured first-chunk times, slow marks and remembered choices. The
 * timing recorders feed a smoothed latency table and a table of slow deadlines; ranking reads
 * both, while the affinity and hint steps take a list and at most move one candidate to its front.
 * Because those two steps keep the incoming order otherwise, they make sense after ranking, and
 * whichever runs last has the final say on the front place. Affinity entries live in a list, with
 * a map of iterators into it for lookup, so the two must change together.
 */
#include "streaming/streamer/client_choice.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "mtproto/client.h"

namespace qv::streaming {

namespace {

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

// Fractions survive down to the clock's tick, so 1.5 becomes one and a half seconds instead of
// being cut to 1.
std::chrono::steady_clock::duration seconds(double value)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

// The others keep their relative order: [A, B, C] with index 2 gives [C, A, B]. The index must be
// below the list's size. The element is copied out first because the erase would destroy it.
std::vector<StreamCandidate> move_first(std::vector<StreamCandidate> list, std::size_t index)
{
    auto chosen = list[index];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    list.insert(list.begin(), std::move(chosen));
    return list;
}

} // namespace

// The clock is kept by reference and must outlive this object; the tunables are copied, so later
// changes to them have no effect here.
ClientChoice::ClientChoice(qv::Clock& clock, const StreamTunables& tunables, bool with_pool)
    : m_clock(clock)
    , m_affinity_ttl(tunables.client_affinity_ttl)
    , m_affinity_max(tunables.client_affinity_max)
    , m_slow_first_chunk(tunables.slow_first_chunk_seconds)
    , m_slow_cooldown(tunables.slow_client_cooldown_seconds)
    , m_with_pool(with_pool)
{}

ClientChoice::TimePoint ClientChoice::now() const
{
    return m_clock.steady_now();
}

ClientChoice::AffinityKey
ClientChoice::affinity_key(std::string_view scope, std::string_view channel_id, std::string_view message_id)
{
    return {std::string(scope), std::string(channel_id), std::string(message_id)};
}

std::vector<ClientChoice::AffinityKey>
ClientChoice::affinity_keys(std::string_view scope, std::string_view channel_id, std::string_view message_id)
{
    // The exact key comes first so that a lookup prefers the message's own client over the
    // channel's. A message id of "*" already is the channel key and yields one key, not a
    // duplicate.
    std::vector<AffinityKey> keys{affinity_key(scope, channel_id, message_id)};
    auto channel = affinity_key(scope, channel_id, "*");
    if (channel != keys.front())
        keys.push_back(std::move(channel));
    return keys;
}

bool ClientChoice::marked_slow(mtproto::ClientId client)
{
    const auto it = m_slow_until.find(client);
    if (it == m_slow_until.end())
        return false;
    // A mark ends at its deadline exactly, and is dropped here on lookup; no timer clears it.
    if (it->second <= now()) {
        m_slow_until.erase(it);
        return false;
    }
    return true;
}

void ClientChoice::mark_slow(mtproto::ClientId client)
{
    auto& until = m_slow_until[client];
    // Taking the later deadline means a repeated mark can extend the cooldown but never shorten
    // it. A new entry starts at the clock's epoch, so the computed deadline wins.
    until = std::max(until, now() + seconds(m_slow_cooldown));
}

std::string ClientChoice::slow_reason(const mtproto::Client& client)
{
    if (!marked_slow(client.id()))
        return {};
    // The check above proved the entry exists, so the subscript adds none. Whole seconds are
    // truncated: 12.9 s left reads "12s", and the last moments read "0s", still a non-empty reason
    // for busy_or_slow.
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(m_slow_until[client.id()] - now()).count();
    return "slow first chunk " + std::to_string(left) + "s";
}

std::optional<double> ClientChoice::latency(const mtproto::Client& client) const
{
    const auto it = m_perf.find(client.id());
    return it == m_perf.end() ? std::nullopt : std::optional<double>(it->second.latency);
}

std::vector<StreamCandidate> ClientChoice::rank(std::vector<StreamCandidate> candidates)
{
    if (candidates.empty())
        return candidates;
    std::vector<std::tuple<int, double, std::size_t>> keys;
    keys.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const auto id = c.client ? c.client->id() : 0;
        // Slow marks are looked up for bots only, so a mark never demotes the user account.
        const int group = !c.is_bot ? 1 : (marked_slow(id) ? 2 : 0);
        const auto perf = m_perf.find(id);
        // Unmeasured clients get an assumed latency so they can be compared. A new bot at 0.75
        // goes ahead of a bot measured at 0.9 and behind one at 0.4.
        const double latency = perf != m_perf.end() ? perf->second.latency : (c.is_bot ? 0.75 : 0.5);
        // The position as last element breaks ties, so equal candidates keep their incoming order
        // even though std::sort is not stable.
        keys.emplace_back(group, latency, i);
    }
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Indices are sorted, not candidates, because the keys are addressed by original position.
    std::sort(
        order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<StreamCandidate> out;
    out.reserve(candidates.size());
    for (const auto i : order)
        out.push_back(candidates[i]);
    return out;
}

bool ClientChoice::busy_or_slow(const StreamCandidate& candidate, const BusyReason& busy)
{
    // The user account, and a candidate without a client, never count as busy or slow here.
    if (!candidate.is_bot || !candidate.client)
        return false;
    if (busy && !busy(*candidate.client).empty())
        return true;
    return !slow_reason(*candidate.client).empty();
}

void ClientChoice::erase_affinity(const AffinityKey& key)
{
    const auto it = m_affinity.find(key);
    if (it == m_affinity.end())
        return;
    // The list node goes first, while the map entry still holds the iterator to it.
    m_affinity_order.erase(it->second);
    m_affinity.erase(it);
}

std::vector<StreamCandidate> ClientChoice::apply_affinity(std::vector<StreamCandidate> candidates,
                                                          std::string_view scope,
                                                          std::string_view channel_id,
                                                          std::string_view message_id,
                                                          const BusyReason& busy)
{
    if (candidates.empty() || scope.empty() || m_affinity_ttl <= 0)
        return candidates;
    for (const auto& key : affinity_keys(scope, channel_id, message_id)) {
        const auto found = m_affinity.find(key);
        if (found == m_affinity.end())
            continue;
        const Affinity entry = *found->second;
        if (entry.expires <= now()) {
            erase_affinity(key);
            continue;
        }
        const auto it =
            std::find_if(candidates.begin(), candidates.end(), [&entry](const StreamCandidate& c) {
                return c.client && c.client->id() == entry.client;
            });
        if (it == candidates.end()) {
            erase_affinity(key);
            continue;
        }
        // A busy or slow match ends the search: the channel key is not tried, the incoming order
        // stands and the entry stays for a later range.
        if (busy_or_slow(*it, busy) || it == candidates.begin())
            return candidates;
        logger()->debug("Stream affinity: riuso {} per scope={} channel={} message={}",
                        entry.label.empty() ? it->label : entry.label,
                        scope,
                        channel_id,
                        message_id);
        // The index is taken before the list is moved away, since the iterators belong to it.
        const auto index = static_cast<std::size_t>(it - candidates.begin());
        return move_first(std::move(candidates), index);
    }
    return candidates;
}

std::vector<StreamCandidate> ClientChoice::apply_client_id_hint(std::vector<StreamCandidate> candidates,
                                                                std::optional<std::string> hint,
                                                                const BusyReason& busy)
{
    if (candidates.empty() || !hint || hint->empty())
        return candidates;
    // A hint that does not parse as a number leaves the order alone.
    const auto wanted = parse_int_text(*hint);
    if (!wanted)
        return candidates;
    const auto it = std::find_if(candidates.begin(), candidates.end(), [&wanted](const StreamCandidate& c) {
        return c.client && static_cast<std::int64_t>(c.client->id()) == *wanted;
    });
    if (it == candidates.end() || it == candidates.begin() || busy_or_slow(*it, busy))
        return candidates;
    const auto index = static_cast<std::size_t>(it - candidates.begin());
    return move_first(std::move(candidates), index);
}

void ClientChoice::remember(std::string_view scope,
                            std::string_view channel_id,
                            std::string_view message_id,
                            const StreamCandidate& candidate)
{
    // With a pool, remembering the user account would pull later ranges away from the bots.
    if (scope.empty() || !candidate.client || m_affinity_ttl <= 0 || (m_with_pool && !candidate.is_bot))
        return;
    const auto expires = now() + seconds(m_affinity_ttl);
    for (const auto& key : affinity_keys(scope, channel_id, message_id)) {
        Affinity value{
            key, expires, candidate.client->id(), candidate.label.empty() ? "client" : candidate.label};
        // A refresh renews client and expiry in place but keeps the entry's position, so eviction
        // goes by first insertion, not by last use.
        if (const auto it = m_affinity.find(key); it != m_affinity.end()) {
            *it->second = std::move(value);
        } else {
            m_affinity_order.push_back(std::move(value));
            // List iterators stay valid while other entries come and go, which lets the map store
            // them.
            m_affinity.emplace(key, std::prev(m_affinity_order.end()));
        }
    }
    // A negative maximum counts as 0, which keeps nothing.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, m_affinity_max));
    if (m_affinity_order.size() <= limit)
        return;
    const auto at = now();
    // Expired entries anywhere in the list go first; live ones are given up, oldest insertion
    // first, only if that was not enough.
    for (auto it = m_affinity_order.begin();
         it != m_affinity_order.end() && m_affinity_order.size() > limit;) {
        if (it->expires <= at) {
            // The key lives in the list node, so the map entry must be erased before the node.
            m_affinity.erase(it->key);
            it = m_affinity_order.erase(it);
        } else {
            ++it;
        }
    }
    while (m_affinity_order.size() > limit) {
        m_affinity.erase(m_affinity_order.front().key);
        m_affinity_order.pop_front();
    }
}

void ClientChoice::record_first_chunk(const StreamCandidate& candidate, double elapsed_seconds)
{
    // A NaN latency would break the ordering that rank's sort relies on.
    if (!candidate.client || !std::isfinite(elapsed_seconds))
        return;
    const double elapsed = std::max(0.001, elapsed_seconds);
    const auto id = candidate.client->id();
    auto& perf = m_perf[id];
    if (perf.samples > 0) {
        // A quarter of the new time is blended in: 1.0 s followed by 2.0 s gives 1.25 s. The first
        // sample is taken whole.
        perf.latency = perf.latency * 0.75 + elapsed * 0.25;
        perf.samples = std::min(1000, perf.samples + 1);
    } else {
        perf.latency = elapsed;
        perf.samples = 1;
    }
    perf.sampled = now();
    perf.label = candidate.label.empty() ? "client" : candidate.label;
    perf.is_bot = candidate.is_bot;
    if (!candidate.is_bot)
        return;
    if (elapsed >= m_slow_first_chunk) {
        mark_slow(id);
        logger()->info("Stream bot lento: {} primo_chunk={:.3f}s, priorita bassa per {:.0f}s",
                       perf.label,
                       elapsed,
                       m_slow_cooldown);
    } else if (elapsed <= 0.6 * m_slow_first_chunk) {
        // Between the two limits the mark stays as it is, so a bot near the threshold does not
        // flip back and forth. With a threshold of 2 s, 2.0 marks, 1.2 clears and 1.5 changes
        // nothing.
        m_slow_until.erase(id);
    }
}

void ClientChoice::record_slow_chunk(mtproto::ClientId client,
                                     std::string_view label,
                                     double elapsed_seconds,
                                     std::int64_t offset,
                                     std::int64_t limit)
{
    if (!std::isfinite(elapsed_seconds))
        return;
    const double elapsed = std::max(0.001, elapsed_seconds);
    const auto id = client;
    // Read before marking, so the log line appears once per slow period and not for each slow
    // chunk in it.
    const bool was_slow = marked_slow(id);
    mark_slow(id);
    const double capped = std::min(elapsed, 30.0);
    if (auto it = m_perf.find(id); it != m_perf.end()) {
        // A slow chunk raises the latency at once instead of being averaged in, and never lowers
        // it. The 30 s cap limits how long recovery takes: 45 s is stored as 30, and a first chunk
        // of 0.4 s then brings it to 22.6.
        it->second.latency = std::max(it->second.latency, capped);
        it->second.sampled = now();
        it->second.samples = std::min(1000, it->second.samples + 1);
    } else {
        m_perf[id] = Perf{capped, now(), label.empty() ? "client" : std::string(label), true, 1};
    }
    if (!was_slow)
        logger()->info("Stream bot lento: {} chunk={:.3f}s offset={} limit={}, priorita bassa per {:.0f}s",
                       label,
                       elapsed,
                       offset,
                       limit,
                       m_slow_cooldown);
}

} // namespace qv::streaming
