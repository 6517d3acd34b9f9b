#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mtproto/types.h"
#include "streaming/streamer/stream_candidate.h"
#include "streaming/streamer/stream_tunables.h"

namespace qv {
class Clock;
}

namespace qv::streaming {

/// The small memories that steer which client reads next: a ranking that prefers healthy bots, then the
/// user account, then bots that were recently slow (inside each group the lower smoothed first-chunk
/// time first); a per-scope affinity that sends a player's next range back to the client that served the
/// last one; a client hint; slow marks. Clients are keyed by their identity number (Client::id()).
/// Thread: the streamer's loop only; nothing here waits.
class ClientChoice final
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    /// The pool's busy reason of a client (empty: usable, or not a pool bot).
    using BusyReason = std::function<std::string(const mtproto::Client&)>;

    ClientChoice(qv::Clock& clock, const StreamTunables& tunables, bool with_pool);

    /// Sorted by (group, latency, position): healthy bots, the user account, bots marked slow.
    [[nodiscard]] std::vector<StreamCandidate> rank(std::vector<StreamCandidate> candidates);

    /// The scope's remembered client first (exact message, then the whole channel), unless it is busy or
    /// slow; a remembered client no longer among the candidates loses its entry.
    [[nodiscard]] std::vector<StreamCandidate> apply_affinity(std::vector<StreamCandidate> candidates,
                                                              std::string_view scope,
                                                              std::string_view channel_id,
                                                              std::string_view message_id,
                                                              const BusyReason& busy);
    /// The client whose identity number the hint names first, unless it is a busy or slow bot.
    [[nodiscard]] std::vector<StreamCandidate> apply_client_id_hint(std::vector<StreamCandidate> candidates,
                                                                    std::optional<std::string> hint,
                                                                    const BusyReason& busy);
    /// Remembers the client that served a scope (with a pool, only bots).
    void remember(std::string_view scope,
                  std::string_view channel_id,
                  std::string_view message_id,
                  const StreamCandidate& candidate);

    void record_first_chunk(const StreamCandidate& candidate, double elapsed_seconds);
    void record_slow_chunk(mtproto::ClientId client,
                           std::string_view label,
                           double elapsed_seconds,
                           std::int64_t offset,
                           std::int64_t limit);
    /// "slow first chunk <n>s" while the mark lasts; an expired mark is removed.
    [[nodiscard]] std::string slow_reason(const mtproto::Client& client);

    /// The smoothed latency of a client's record, if it has one (tests and logs).
    [[nodiscard]] std::optional<double> latency(const mtproto::Client& client) const;

    [[nodiscard]] std::size_t affinity_entries() const { return m_affinity_order.size(); }

    using AffinityKey = std::tuple<std::string, std::string, std::string>;
    [[nodiscard]] static AffinityKey
    affinity_key(std::string_view scope, std::string_view channel_id, std::string_view message_id);
    /// The exact key, then the channel key ("*" for the message) when it differs.
    [[nodiscard]] static std::vector<AffinityKey>
    affinity_keys(std::string_view scope, std::string_view channel_id, std::string_view message_id);

private:
    struct Affinity
    {
        AffinityKey key;
        TimePoint expires;
        mtproto::ClientId client = 0;
        std::string label;
    };

    struct Perf
    {
        double latency = 0;
        TimePoint sampled{};
        std::string label;
        bool is_bot = false;
        int samples = 0;
    };

    [[nodiscard]] TimePoint now() const;
    [[nodiscard]] bool marked_slow(mtproto::ClientId client);
    void mark_slow(mtproto::ClientId client);
    void erase_affinity(const AffinityKey& key);
    [[nodiscard]] bool busy_or_slow(const StreamCandidate& candidate, const BusyReason& busy);

    qv::Clock& m_clock;
    double m_affinity_ttl;
    std::int64_t m_affinity_max;
    double m_slow_first_chunk;
    double m_slow_cooldown;
    bool m_with_pool;
    std::list<Affinity> m_affinity_order; // insertion order
    std::map<AffinityKey, std::list<Affinity>::iterator> m_affinity;
    std::map<mtproto::ClientId, Perf> m_perf;
    std::map<mtproto::ClientId, TimePoint> m_slow_until;
};

} // namespace qv::streaming
