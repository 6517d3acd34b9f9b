#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mtproto/types.h"

namespace mtproto::sim {

/// Which remote calls a fault hits.
struct Match
{
    std::string account;        // "" any; "+phone", "@username", "user:<id>", "bots", "users"
    std::string method;         // "" any; "upload.getFile"; prefix "messages.*"
    std::optional<PeerId> peer; // restrict to one chat
    int skip = 0, times = 1;    // let `skip` calls pass, then hit `times` calls (-1: unlimited)
    double probability = 1.0;   // reproducible with ServerOptions::seed
    std::optional<std::int64_t> part = std::nullopt; // restrict to one file part: a save's index, a read's offset
};

/// What a matching call gets instead of (or after) its normal answer.
struct Action
{
    enum class Kind
    {
        rpc,
        delay,
        stall,
        disconnect,
        landed_then,
        transport,
        no_message,
        short_read,
        cdn_redirect,
        lose_part,
        session_locked,
    };
    Kind kind = Kind::rpc;
    int code = 0;                          // rpc code; transport code; bytes; part
    std::string raw_name;                  // rpc
    std::chrono::milliseconds duration{0}; // delay, session_locked hold
    std::shared_ptr<const Action> then;    // landed_then

    static Action rpc(int code, std::string raw_name); // any error, e.g. rpc(500, "RPC_CALL_FAIL")
    static Action flood(int seconds);                  // FLOOD_WAIT_<seconds>
    static Action file_migrate(int dc);
    static Action delay(std::chrono::milliseconds extra);
    static Action stall();                   // no answer until the request times out
    static Action disconnect();              // the connection drops, no answer
    static Action landed_then(Action after); // apply the effect, then fail the answer with `after`
    static Action transport(int code);       // invalid_buffer, or connection_reset for -1
    static Action no_message(); // a getMessages answered with none of its messages
    static Action short_read(int bytes);
    static Action cdn_redirect();
    static Action lose_part(int part); // the save of that part is answered but its bytes are dropped
    static Action session_locked(std::chrono::milliseconds hold); // opening a session file fails while held
};

/// What the server knows about a call when it checks faults.
struct CallContext
{
    std::string method;
    std::optional<PeerId> peer;
    std::optional<std::int64_t> account_id;
    std::string phone, username;
    bool is_bot = false;
    std::optional<int> part; // the file part a save carries (lose_part hits only its own part)
    std::optional<std::int64_t> offset = std::nullopt; // where an upload.getFile reads from
};

/// Injected faults, checked in the order they were added; the first rule that matches decides.
/// A rule still in its `skip` phase lets the call pass. When no rule here matches, the fallback (the
/// store's fault_rules) is asked. Thread-safe.
class Faults
{
public:
    using Id = std::uint64_t;

    explicit Faults(std::uint64_t seed = 0)
        : m_random(seed)
    {}

    Id add(Match match, Action action);
    void remove(Id id);
    void clear();
    [[nodiscard]] int hits(Id id) const;
    /// The action for this call, counting it against its rule.
    [[nodiscard]] std::optional<Action> take(const CallContext& call);

    using Fallback = std::function<std::optional<Action>(const CallContext&)>;
    void set_fallback(Fallback fallback);

    [[nodiscard]] static bool matches(const Match& match, const CallContext& call);
    /// matches, and for lose_part the call carries that part.
    [[nodiscard]] static bool applies(const Match& match, const Action& action, const CallContext& call);

private:
    struct Rule
    {
        Id id;
        Match match;
        Action action;
        int seen = 0, hits = 0;
    };

    mutable std::mutex m_mutex;
    std::vector<Rule> m_rules;
    Id m_next = 1;
    std::mt19937_64 m_random;
    Fallback m_fallback;
};

} // namespace mtproto::sim
