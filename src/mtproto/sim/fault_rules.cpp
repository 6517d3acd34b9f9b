/*
 * Converts fault rules between typed text, JSON and the in-memory Action and Match, keeps them as
 * table rows, and picks the one that hits a call. The text and JSON forms share one list of kind
 * names, and matching is left to Faults::applies, so stored and in-process rules agree on what a
 * call is. On the server's side a small watch state remembers whether any row can still hit, so
 * most of the work is skipped while none can. That state has its own mutex, which is taken inside
 * the server's mutex and never held while waiting for it.
 */
#include "mtproto/sim/fault_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "mtproto/sim/detail/server_impl.h"
#include "mtproto/sim/detail/stored_fault_watch.h"

namespace mtproto::sim {

namespace {

using nlohmann::json;
using Kind = Action::Kind;

// How often a server looks whether another process changed the table.
constexpr auto kPollInterval = std::chrono::milliseconds(200);

/// One kind of the fault model: its name in the text and JSON forms, and how its arguments read.
struct KindForm
{
    Kind kind;
    std::string_view name;
    std::string_view usage; // the arguments after "name:", empty for none
};

// The names are also what action_json stores, so renaming one makes existing rows of that kind
// unreadable. An empty usage is what tells parse_action to refuse an argument.
constexpr std::array kKinds{
    KindForm{Kind::rpc, "rpc", "CODE:NAME"},
    KindForm{Kind::delay, "delay", "MS"},
    KindForm{Kind::stall, "stall", ""},
    KindForm{Kind::disconnect, "disconnect", ""},
    KindForm{Kind::landed_then, "landed_then", "ACTION"},
    KindForm{Kind::transport, "transport", "CODE"},
    KindForm{Kind::no_message, "no_message", ""},
    KindForm{Kind::short_read, "short_read", "BYTES"},
    KindForm{Kind::cdn_redirect, "cdn_redirect", ""},
    KindForm{Kind::lose_part, "lose_part", "PART"},
    KindForm{Kind::session_locked, "session_locked", "MS"},
};

const KindForm* form_named(std::string_view name)
{
    const auto* it =
        std::find_if(kKinds.begin(), kKinds.end(), [&](const KindForm& f) { return f.name == name; });
    return it == kKinds.end() ? nullptr : it;
}

// Dereferences the search result unchecked, which holds only while every Action::Kind has an entry
// in kKinds. A new kind must be added there too.
const KindForm& form_of(Kind kind)
{
    return *std::find_if(kKinds.begin(), kKinds.end(), [&](const KindForm& f) { return f.kind == kind; });
}

qv::Error bad_action(std::string_view text, std::string_view why)
{
    // These two are listed by hand because they are short names for rpc errors, not kinds with an
    // entry in the list.
    std::string forms = "flood:SECONDS, file_migrate:DC";
    for (const auto& f : kKinds) {
        forms += ", ";
        forms += f.name;
        if (!f.usage.empty()) {
            forms += ':';
            forms += f.usage;
        }
    }
    return {qv::ErrorCode::invalid_argument,
            "bad fault action \"" + std::string(text) + "\": " + std::string(why) + " (" + forms + ")"};
}

// Parses wide and then checks the range, so 3000000000 is refused and does not wrap to a negative
// number.
std::optional<int> small_int(std::string_view text)
{
    const auto value = qv::parse_int64(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(*value);
}

// Refusing ':' and lower case keeps the name unambiguous in the text form. The unsigned char
// matters: the cctype functions are undefined for negative values.
bool error_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isupper(c) || std::isdigit(c) || c == '_';
    });
}

/// The number a raw error name ends with after `prefix` ("FLOOD_WAIT_30" -> 30).
std::optional<int> suffix_number(const std::string& raw, std::string_view prefix)
{
    if (!raw.starts_with(prefix))
        return std::nullopt;
    return small_int(std::string_view(raw).substr(prefix.size()));
}

// A missing key and a value of another type both read as empty, so the JSON readers need no error
// path per field.
std::string text_of(const json& value, const char* key)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Like text_of, but the caller picks the value that stands for a missing or non-integer field.
std::int64_t int_of(const json& value, const char* key, std::int64_t fallback)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

} // namespace

// Splits at the first colon only, so the rest may hold colons of its own:
// "landed_then:rpc:500:RPC_CALL_FAIL" leaves "rpc:500:RPC_CALL_FAIL", which is parsed by a nested
// call. Arguments are checked in two steps, first whether one is present as the kind demands, then
// its value.
qv::Result<Action> parse_action(std::string_view text)
{
    const auto colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the name.
    const auto name = text.substr(0, colon);
    const auto rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    const bool has_rest = colon != std::string_view::npos;
    if (name == "flood" || name == "file_migrate") {
        const auto n = small_int(rest);
        // A flood wait of 0 seconds is accepted, while a data centre number starts at 1.
        if (!n || *n < (name == "flood" ? 0 : 1))
            return bad_action(text, "needs a whole number");
        return name == "flood" ? Action::flood(*n) : Action::file_migrate(*n);
    }
    const KindForm* form = form_named(name);
    if (form == nullptr)
        return bad_action(text, "unknown kind");
    // Presence is judged by the colon, not by the text after it, so "stall:" is refused as well as
    // "stall:5".
    if (form->usage.empty()) {
        if (has_rest)
            return bad_action(text, "takes no argument");
    } else if (!has_rest || rest.empty()) {
        return bad_action(text, "needs " + std::string(form->usage));
    }
    switch (form->kind) {
    case Kind::rpc: {
        const auto cut = rest.find(':');
        const auto code = small_int(rest.substr(0, cut));
        const auto raw = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        // The code may be negative but not zero. A missing second colon leaves the name empty,
        // which error_name refuses.
        if (!code || *code == 0 || !error_name(raw))
            return bad_action(text, "needs a non-zero code and an upper-case error name");
        return Action::rpc(*code, std::string(raw));
    }
    case Kind::landed_then: {
        // Any action may follow, even another landed_then. An error from the nested call quotes
        // only the inner text.
        auto after = parse_action(rest);
        if (!after.ok())
            return after.error();
        return Action::landed_then(std::move(*after));
    }
    case Kind::stall:
        return Action::stall();
    case Kind::disconnect:
        return Action::disconnect();
    case Kind::no_message:
        return Action::no_message();
    case Kind::cdn_redirect:
        return Action::cdn_redirect();
    default:
        break;
    }
    // The kinds that get this far all take a single number. Only transport may have a negative
    // one, as in "transport:-1".
    const auto n = small_int(rest);
    if (!n || (form->kind != Kind::transport && *n < 0))
        return bad_action(text, "needs a whole number");
    switch (form->kind) {
    case Kind::delay:
        return Action::delay(std::chrono::milliseconds(*n));
    case Kind::transport:
        return Action::transport(*n);
    case Kind::short_read:
        return Action::short_read(*n);
    case Kind::lose_part:
        return Action::lose_part(*n);
    // session_locked is the one kind left here; a new kind with a number needs its own case above,
    // or it would end up as a session lock.
    default:
        return Action::session_locked(std::chrono::milliseconds(*n));
    }
}

std::string action_text(const Action& action)
{
    const auto& form = form_of(action.kind);
    switch (action.kind) {
    case Kind::rpc:
        // The short form is used only if both the code and the name fit: 420 with FLOOD_WAIT_30
        // gives "flood:30", but 500 with the same name stays "rpc:500:FLOOD_WAIT_30". Otherwise
        // the code would be lost on the way back.
        if (const auto s = suffix_number(action.raw_name, "FLOOD_WAIT_"); s && action.code == 420)
            return "flood:" + std::to_string(*s);
        if (const auto dc = suffix_number(action.raw_name, "FILE_MIGRATE_"); dc && action.code == 303)
            return "file_migrate:" + std::to_string(*dc);
        return "rpc:" + std::to_string(action.code) + ":" + action.raw_name;
    case Kind::landed_then:
        // The "?" is for display only; parse_action does not accept it.
        return "landed_then:" + (action.then ? action_text(*action.then) : std::string("?"));
    case Kind::delay:
    case Kind::session_locked:
        return std::string(form.name) + ":" + std::to_string(action.duration.count());
    case Kind::transport:
    case Kind::short_read:
    case Kind::lose_part:
        return std::string(form.name) + ":" + std::to_string(action.code);
    default:
        return std::string(form.name);
    }
}

// Writes every field whatever the kind, and nests `then` by recursion, so a new kind needs no code
// here as long as it uses the existing fields.
json action_json(const Action& action)
{
    return json{{"kind", form_of(action.kind).name},
                {"code", action.code},
                {"raw_name", action.raw_name},
                {"duration_ms", action.duration.count()},
                {"then", action.then ? action_json(*action.then) : json(nullptr)}};
}

qv::Result<Action> action_from_json(const json& value)
{
    if (!value.is_object())
        return qv::Error{qv::ErrorCode::invalid_argument, "a stored fault action is not an object"};
    // The kind is the only field that must be present and known; the others fall back to the
    // defaults of an empty Action.
    const KindForm* form = form_named(text_of(value, "kind"));
    if (form == nullptr)
        return qv::Error{qv::ErrorCode::invalid_argument,
                         "unknown stored fault kind \"" + text_of(value, "kind") + "\""};
    Action action;
    action.kind = form->kind;
    action.code = static_cast<int>(int_of(value, "code", 0));
    action.raw_name = text_of(value, "raw_name");
    action.duration = std::chrono::milliseconds(int_of(value, "duration_ms", 0));
    if (const auto then = value.find("then"); then != value.end() && !then->is_null()) {
        auto after = action_from_json(*then);
        if (!after.ok())
            return after.error();
        action.then = std::make_shared<const Action>(std::move(*after));
    }
    return action;
}

json match_json(const Match& match)
{
    return json{{"account", match.account},
                {"method", match.method},
                {"peer", match.peer ? json(*match.peer) : json(nullptr)},
                {"times", match.times}};
}

qv::Result<Match> match_from_json(const json& value)
{
    if (!value.is_object())
        return qv::Error{qv::ErrorCode::invalid_argument, "a stored fault match is not an object"};
    Match match;
    match.account = text_of(value, "account");
    match.method = text_of(value, "method");
    // The null that match_json writes for "no peer" is not an integer, so it leaves the peer unset
    // and the rule open to any chat.
    if (const auto peer = value.find("peer"); peer != value.end() && peer->is_number_integer())
        match.peer = peer->get<PeerId>();
    match.times = static_cast<int>(int_of(value, "times", 1));
    return match;
}

// Checks the form only, not whether such an account exists. The forms must stay in step with those
// Faults::matches understands, because a rule with any other account never hits.
bool valid_match_account(std::string_view account)
{
    if (account.empty() || account == "bots" || account == "users")
        return true;
    if (account.starts_with("user:"))
        return qv::parse_int64(account.substr(5)).has_value();
    if (account.starts_with('@') || account.starts_with('+'))
        return account.size() > 1;
    return false;
}

std::int64_t insert_stored_fault(Db& db, const Match& match, const Action& action)
{
    // The column name is quoted because MATCH is a keyword in SQLite.
    SQLite::Statement q(db, R"(INSERT INTO fault_rules("match", action, hits) VALUES(?, ?, 0))");
    q.bind(1, qv::json::write(match_json(match), qv::json::compact()));
    q.bind(2, qv::json::write(action_json(action), qv::json::compact()));
    q.exec();
    return db.getLastInsertRowid();
}

std::vector<StoredFault> read_stored_faults(Db& db)
{
    std::vector<StoredFault> out;
    SQLite::Statement q(db, R"(SELECT id, "match", action, hits FROM fault_rules ORDER BY id)");
    while (q.executeStep()) {
        const auto match_value = qv::json::parse(q.getColumn(1).getString());
        const auto action_value = qv::json::parse(q.getColumn(2).getString());
        // Broken JSON is caught here, and valid JSON that makes no rule is caught below. Either
        // way the row stays in the table and the rows after it are still read.
        if (!match_value || !action_value)
            continue;
        auto match = match_from_json(*match_value);
        auto action = action_from_json(*action_value);
        if (!match.ok() || !action.ok())
            continue;
        out.push_back(StoredFault{
            q.getColumn(0).getInt64(), std::move(*match), std::move(*action), q.getColumn(3).getInt()});
    }
    return out;
}

int delete_stored_faults(Db& db)
{
    return db.exec("DELETE FROM fault_rules");
}

namespace {

// A negative `times` never runs out. With times = 2 the rule is live at 0 and 1 hits and used up
// at 2; times = 0 is never live.
bool live(const StoredFault& rule)
{
    return rule.match.times < 0 || rule.hits < rule.match.times;
}

} // namespace

// Reading the hits and raising them must happen in one transaction, or another process could use
// up the rule in between. The lowest id that applies wins.
std::optional<Action> take_stored_fault(Db& db, const CallContext& call)
{
    for (const auto& rule : read_stored_faults(db)) {
        if (!live(rule) || !Faults::applies(rule.match, rule.action, call))
            continue;
        SQLite::Statement hit(db, "UPDATE fault_rules SET hits = hits + 1 WHERE id = ?");
        hit.bind(1, rule.id);
        hit.exec();
        return rule.action;
    }
    return std::nullopt;
}

// Asks about any call at all, not a particular one, so true does not promise that the next call is
// hit.
bool has_live_stored_fault(Db& db)
{
    const auto rules = read_stored_faults(db);
    return std::any_of(rules.begin(), rules.end(), live);
}

// ---- the server's side: the table is read again only when it may have changed ----

void Server::stored_faults_changed()
{
    std::lock_guard lock(m_stored_faults->mutex);
    // SQLite's data_version does not move for commits made on the same connection, so changes made
    // by this server have to be announced here. The next call then looks at the table without
    // waiting for the interval.
    m_stored_faults->dirty = true;
}

std::optional<Action> Server::take_stored_fault(const CallContext& call)
{
    auto& watch = *m_stored_faults;
    const auto now = clock().steady_now();
    bool poll = false;
    {
        std::lock_guard lock(watch.mutex);
        // With a last poll at 1000 ms, a call at 1150 ms relies on the remembered state and one at
        // 1200 ms polls. A clock that has gone backwards polls too; otherwise polling would pause
        // until it caught up.
        poll = watch.dirty || now < watch.last_poll || now - watch.last_poll >= kPollInterval;
        // The cheap way out: no server lock and no database access when nothing can hit.
        if (!poll && !watch.live)
            return std::nullopt;
    }
    // The watch mutex was released above, so the order is the server's mutex first, then the
    // watch's. Taking them the other way round could deadlock with the code below.
    std::lock_guard lock(m_impl->mutex);
    try {
        auto& db = m_store->db();
        std::lock_guard state(watch.mutex);
        if (poll) {
            // data_version moves when another connection (another process) commits; reading it takes no
            // lock, so a store without stored faults costs one cheap statement per interval.
            const std::int64_t version = db.execAndGet("PRAGMA data_version").getInt64();
            if (watch.dirty || version != watch.data_version)
                watch.live = has_live_stored_fault(db);
            // These are set only after the reads have succeeded. If one throws, `dirty` and the
            // old poll time remain, and the next call tries again.
            watch.data_version = version;
            watch.last_poll = now;
            watch.dirty = false;
        }
        if (!watch.live)
            return std::nullopt;
    } catch (const std::exception& e) {
        // A table that cannot be read means no fault: the call goes on as if no rule existed.
        qv::log::get("mtproto.sim")->debug("fault_rules not read: {}", e.what());
        return std::nullopt;
    }
    std::optional<Action> action;
    auto done = m_store->transaction([&](Db& db) {
        action = sim::take_stored_fault(db, call);
        // Looks again after the hit was counted, so that using up the last rule sends later calls
        // back to the cheap way out. data_version would not reveal this change, as it is made on
        // the same connection.
        const bool live = has_live_stored_fault(db);
        // The guard of the try block is gone by now; std::mutex is not recursive, so holding it
        // across the transaction would deadlock here.
        std::lock_guard state(watch.mutex);
        watch.live = live;
    });
    // `action` may already be set when the transaction fails, but its hit was not recorded, so it
    // is not handed out.
    if (!done.ok()) {
        qv::log::get("mtproto.sim")->debug("fault_rules not read: {}", done.error().message);
        return std::nullopt;
    }
    return action;
}

} // namespace mtproto::sim
