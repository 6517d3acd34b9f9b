/*
 * Sends form-encoded calls to the Telegraph HTTP API and builds on them an account token and pages
 * that are edited in place or skipped when unchanged. Calls go down from page or token code
 * through api_call, which retries, to locked_exchange, which takes a lock, waits for its turn and
 * posts. A non-empty config path selects coordinated mode, where pacing and back-off live in the
 * store behind a process lock; an empty one selects standalone mode, paced by the process-wide
 * variables below. Internal functions throw TelegraphError, and the exported wrappers turn
 * exceptions into Result errors through guarded. Stop token and heartbeat belong to a thread, so
 * they must be set on the thread that publishes.
 */
#include "bot/delivery/telegraph/telegraph_api.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/env.h"
#include "base/http/http_client.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_lock.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/settings/bot_plugin_document.h"
#include "storage/telegraph/telegraph_store.h"

namespace qv::bot::telegraph {

namespace fs = std::filesystem;
namespace store = storage::telegraph;
using nlohmann::ordered_json;

namespace {

// Seconds added to a flood sleep in standalone mode: a wait of 3 sleeps 3.35 s.
constexpr double kStandaloneFloodPad = 0.35;
// Bounds store_token's loop; each try lost to a concurrent change or a busy file uses one up.
constexpr int kConfigWriteAttempts = 8;

std::shared_ptr<qv::log::Logger> logger()
{
    static const auto logger = qv::log::get("bot.telegraph");
    return logger;
}

// ---- process state ----

std::atomic<const Clock*> g_clock{nullptr};
// Guards g_sleeper and g_api_base_override. It is held just long enough to copy or set them, not
// during a sleep.
std::mutex g_hooks_mutex;
std::function<void(double)> g_sleeper;
std::optional<std::string> g_api_base_override;

// Wall-clock seconds at which the last known flood ends, 0 before the first. Floods raise it in
// both modes, but wait_turn consults it in standalone mode alone.
std::atomic<double> g_blocked_until{0};
// Held for a whole standalone exchange, waits included; it also guards g_last_standalone_call.
std::recursive_mutex g_standalone_mutex;
std::optional<std::chrono::steady_clock::time_point> g_last_standalone_call;
// Guards g_memory_tokens and stays held across createAccount, so a second thread finds the first
// one's token instead of opening another account.
std::recursive_mutex g_account_mutex;
std::map<std::string, std::string> g_memory_tokens; // config path -> token kept for the run
// Called by locked_exchange right before each request, on the thread that set it.
thread_local std::function<void()> t_heartbeat;
thread_local StopToken t_stop;

double wall_now()
{
    return store::now_seconds();
}

// Monotonic time for the spacing of standalone calls, so a change of the wall clock does not
// distort it; an injected clock takes precedence.
std::chrono::steady_clock::time_point steady_now()
{
    const Clock* clock = g_clock.load();
    return clock != nullptr ? clock->steady_now() : std::chrono::steady_clock::now();
}

/// Ends the call when the thread's publication was asked to stop.
void stop_point()
{
    if (t_stop.stop_requested())
        throw TelegraphError(std::string(kStoppedText));
}

// A zero or negative pause returns at once without looking at the stop token, so callers may pass
// a computed remainder such as interval minus elapsed time. Any longer pause ends in stop_point
// and can therefore throw.
void sleep_seconds(double seconds)
{
    if (seconds <= 0)
        return;
    std::function<void(double)> sleeper;
    {
        // Copied under the lock and called outside it, so a long pause does not hold up set_clock
        // or api_base.
        const std::lock_guard lock(g_hooks_mutex);
        sleeper = g_sleeper;
    }
    if (sleeper) {
        sleeper(seconds);
    } else if (!t_stop.stop_possible()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else {
        // In slices, so that a stop does not wait out a long pause.
        using Duration = std::chrono::steady_clock::duration;
        // The deadline is fixed once, so the overshoot of single slices does not add up.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
        while (!t_stop.stop_requested()) {
            const Duration left = until - std::chrono::steady_clock::now();
            if (left <= Duration::zero())
                break;
            // A stop is noticed after about 100 ms at most; a pause of 0.25 s becomes slices of
            // 100, 100 and 50 ms.
            std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(100)));
        }
    }
    stop_point();
}

double uniform(double a, double b)
{
    // One engine per thread, which spares a lock around its state.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(a, b)(engine);
}

// Moves the block forward, never back. A failed exchange reloads current, so the loop also ends
// when another thread has set a later time: raising 100 to 130 and to 110 at once leaves 130 in
// either order.
void raise_block(double until)
{
    double current = g_blocked_until.load();
    while (until > current && !g_blocked_until.compare_exchange_weak(current, until)) {
    }
}

std::string trimmed(std::string_view text)
{
    return text::trimmed_unicode(text);
}

// Strips the given characters from both ends and leaves inner ones: "/a/b/" with "/" gives "a/b".
// Text made up of them alone gives an empty string.
std::string trim_chars(std::string_view text, std::string_view chars)
{
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(chars) - first + 1));
}

/// The bytes as UTF-8 with every undecodable byte dropped.
std::string decoded(std::string_view bytes)
{
    if (text::is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t at = pos;
        const char32_t cp = text::decode_utf8(bytes, pos);
        // U+FFFD stands for a decoding failure unless the input really spells that character, as
        // the bytes EF BF BD; a genuine one is kept.
        if (cp == 0xFFFD && bytes.substr(at, 3) != "\xEF\xBF\xBD")
            continue;
        out.append(bytes.substr(at, pos - at));
    }
    return out;
}

// retry_after is in seconds. A positive value makes to_error report flood_wait, while 0 means
// there is no wait to announce.
[[noreturn]] void fail(const std::string& message, int retry_after = 0)
{
    throw TelegraphError(message, retry_after);
}

// Brings a Result into the throwing style used here. The message alone survives, so a store error
// leaves the exported wrappers with the code telegram and no retry time.
template <class T> T checked(Result<T> result)
{
    if (!result.ok())
        fail(result.error().message);
    // Result<void> has nothing to return, so the move must not be compiled for it.
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// The border between throwing code and Result. TelegraphError is caught first because the general
// handler would lose its retry time; other standard exceptions become ErrorCode::unknown with a
// "Telegraph: " prefix.
template <class F> auto guarded(F&& body) -> Result<decltype(body())>
{
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const TelegraphError& e) {
        return e.to_error();
    } catch (const std::exception& e) {
        return Error(ErrorCode::unknown, std::string("Telegraph: ") + e.what());
    }
}

// The suffix is appended to the full name of the store's state file, so "x.db" with ".api.lock"
// gives "x.db.api.lock". Each suffix is a separate lock.
fs::path lock_path_for(const fs::path& config_path, std::string_view suffix)
{
    return fs::path(checked(store::state_path(config_path)).string() + std::string(suffix));
}

// ---- one exchange ----

struct Exchange
{
    // Set for error statuses too; stays 0 when network_error or too_large tells the outcome.
    long status = 0;
    std::string body;
    // The header as text; _flood_wait_from_http turns it into seconds.
    std::string retry_after;
    std::optional<std::string> network_error;
    bool too_large = false;
};

// One request, without retry. An HTTP error status is an ordinary outcome here, because api_call
// reads the error text and the flood wait from that reply's body and headers.
Exchange post(const std::string& method, const http::Params& form)
{
    http::ClientOptions options;
    options.total_timeout = kRequestTimeout;
    options.connect_timeout = kRequestTimeout;
    options.max_body_bytes = kMaxReplyBytes;
    options.user_agent = std::string(kUserAgent);
    http::HttpClient client(options);
    auto reply = client.post_form(api_base() + "/" + method, form);
    Exchange ex;
    if (reply.ok()) {
        ex.status = reply.value().status;
        ex.body = decoded(reply.value().body);
        ex.retry_after = reply.value().header("retry-after");
        return ex;
    }
    const auto& error = reply.error();
    switch (error.kind) {
    case http::ErrorKind::status:
        ex.status = error.status;
        ex.body = decoded(error.body);
        for (const auto& [name, value] : error.headers)
            if (name == "retry-after") {
                ex.retry_after = value;
                break;
            }
        return ex;
    case http::ErrorKind::too_large:
        ex.too_large = true;
        return ex;
    // Any other kind counts as a network error, which api_call retries.
    default:
        ex.network_error = error.message;
        return ex;
    }
}

/// Coordinated: the store's back-off, not slept here. Standalone: slept when asked.
int transient_retry_wait(const fs::path& config_path, const std::string& error, int attempt, bool sleep_local)
{
    if (!config_path.empty())
        return checked(store::record_transient_failure(config_path, error));
    // Exponential back-off with jitter, capped at 8 s after the jitter is added: attempt 0 waits
    // 1.8 to 2.2 s, attempt 1 about 3.0 to 3.4 s, and attempt 3 hits the cap, since 1.7^4 is
    // already 8.35.
    const double delay = std::min(8.0, std::pow(1.7, attempt + 1) + uniform(0.1, 0.5));
    if (sleep_local)
        sleep_seconds(delay);
    // Rounded up to whole seconds and at least 1: a delay of 2.1 s is reported as 3.
    return std::max(1, static_cast<int>(std::ceil(delay)));
}

/// Waits for this call's turn under the held API lock.
void wait_turn(const fs::path& config_path)
{
    if (!config_path.empty()) {
        // A flood cooldown above the inline limit is raised with its wait, so the caller can
        // reschedule instead of sleeping with the API lock held. A wait that is not a cooldown is
        // slept whatever its length.
        const auto [wait, cooldown] = checked(store::publisher_wait(config_path));
        if (cooldown && wait > INLINE_FLOOD_WAIT_LIMIT_SEC)
            fail("Telegraph in attesa", std::max(1, static_cast<int>(std::ceil(wait))));
        sleep_seconds(wait);
        // The slot is reserved after the wait and under the same lock; the store may ask for a
        // further pause, slept before the request goes out.
        sleep_seconds(checked(store::reserve_publisher_slot(config_path)));
        return;
    }
    // Whole seconds still blocked, rounded down; negative once the block is over or when none was
    // set.
    const int blocked = static_cast<int>(std::floor(g_blocked_until.load() - wall_now()));
    if (blocked > INLINE_FLOOD_WAIT_LIMIT_SEC)
        fail("Telegraph in attesa", blocked);
    if (blocked > 0)
        sleep_seconds(blocked + kStandaloneFloodPad);
    // The first call has no predecessor and goes out at once. Later ones sleep what is left of the
    // minimum interval, and a negative remainder means no sleep.
    if (g_last_standalone_call) {
        const double since = std::chrono::duration<double>(steady_now() - *g_last_standalone_call).count();
        sleep_seconds(MIN_API_INTERVAL_SEC - since);
    }
    // Taken before the request, so the interval runs from start to start and a failed request
    // counts as well.
    g_last_standalone_call = steady_now();
}

// Holds the lock from the wait for a turn until the reply, so no other holder can slip a request
// in between. It is released on return, which keeps api_call's own back-off sleeps outside the
// lock.
Exchange locked_exchange(const std::string& method, const http::Params& form, const fs::path& config_path)
{
    std::unique_ptr<ProcessLock> api_lock;
    std::unique_lock<std::recursive_mutex> standalone;
    if (!config_path.empty())
        api_lock = process_lock(lock_path_for(config_path, ".api.lock"));
    else
        standalone = std::unique_lock(g_standalone_mutex);
    wait_turn(config_path);
    // The pauses check for a stop only when they really sleep, so this check covers a turn that
    // came without waiting.
    stop_point();
    // After the waits and before the blocking request, so retried attempts beat as well.
    if (t_heartbeat)
        t_heartbeat();
    return post(method, form);
}

// Returns the reply's "result" object. Network errors, short floods and server errors are retried,
// each attempt taking the lock and a turn afresh; other failures are raised at once. The last
// attempt raises where earlier ones would wait.
nlohmann::json api_call(const std::string& method, const Payload& payload, const fs::path& config_path)
{
    const bool coordinated = !config_path.empty();
    const http::Params form(payload.begin(), payload.end());
    for (int attempt = 0; attempt < kApiAttempts; ++attempt) {
        const bool last = attempt == kApiAttempts - 1;
        const Exchange ex = locked_exchange(method, form, config_path);
        if (ex.too_large)
            fail("Risposta Telegraph troppo grande");
        if (ex.network_error) {
            const std::string text = "Telegraph non raggiungibile: " + *ex.network_error;
            // On the last attempt nothing is slept, as no further try would profit from it.
            const int seconds = transient_retry_wait(config_path, text, attempt, !last);
            if (!last)
                continue;
            // In coordinated mode the store's back-off goes along as the retry time; standalone
            // reports 0.
            fail(text, coordinated ? seconds : 0);
        }

        // A flood: true to retry, else raised.
        const auto flood = [&](int wait, const std::string& text, bool json_reply) {
            // Raised before the store is told, so telegraph_blocked_until shows the flood in both
            // modes, even when recording it fails.
            raise_block(wall_now() + wait);
            // The store may answer with another wait than the one passed in; the choice between
            // retrying and raising follows its answer.
            const int guarded_wait =
                coordinated ? checked(store::record_flood(config_path, wait, text)) : wait;
            if (guarded_wait <= INLINE_FLOOD_WAIT_LIMIT_SEC && !last) {
                if (json_reply)
                    logger()->info("Telegraph FLOOD_WAIT_{}: pausa breve e retry {}/{}",
                                   guarded_wait,
                                   attempt + 1,
                                   kApiAttempts);
                // Coordinated mode does not sleep here, because wait_turn asks the store for the
                // pause on the next attempt.
                if (!coordinated)
                    sleep_seconds(guarded_wait + kStandaloneFloodPad);
                return;
            }
            fail("Telegraph in attesa", guarded_wait);
        };
        // Returning means retry; on the last attempt it throws instead.
        const auto server_error = [&](const std::string& text) {
            if (!last) {
                transient_retry_wait(config_path, text, attempt, true);
                return;
            }
            const int seconds = transient_retry_wait(config_path, text, attempt, false);
            fail("Telegraph temporaneamente non disponibile", coordinated ? seconds : 0);
        };

        // The body is looked at before the status, because a Telegraph error arrives as JSON. The
        // status decides when the body is no JSON or names no wait.
        const auto parsed = json::parse(ex.body);
        if (!parsed) {
            if (ex.status == 429) {
                // A 429 without JSON takes its wait from a FLOOD_WAIT text in the body, then from
                // the Retry-After header, then from the default.
                int wait = _flood_wait_from_http(ex.body, ex.retry_after);
                flood(wait > 0 ? wait : kDefault429Wait, ex.body, false);
                continue;
            }
            if (ex.status >= 500) {
                server_error("Telegraph HTTP " + std::to_string(ex.status) + ": risposta non valida");
                continue;
            }
            fail("Risposta Telegraph non valida");
        }
        if (!parsed->is_object())
            fail("Risposta Telegraph non valida");
        const auto ok = parsed->find("ok");
        // Only a boolean true is success; "ok": 1 or "ok": "true" goes on to the error handling
        // below.
        if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) {
            const auto result = parsed->find("result");
            if (result == parsed->end() || !result->is_object())
                fail("Risultato Telegraph non valido");
            // Reported after the result object has been checked, so a malformed success is not
            // recorded as one.
            if (coordinated)
                checked(store::record_api_success(config_path));
            return *result;
        }
        std::string error = "errore Telegraph";
        if (const auto it = parsed->find("error"); it != parsed->end() && !json::plain_text(*it).empty())
            error = json::plain_text(*it);
        // Any status can carry a flood, and the wait is tested before the server errors: a JSON
        // reply with status 503 and Retry-After 10 is a flood of 10 s, not a transient failure.
        int wait = _flood_wait_from_http(error, ex.retry_after);
        if (ex.status == 429 && wait <= 0)
            wait = kDefault429Wait;
        if (wait > 0) {
            flood(wait, error, true);
            continue;
        }
        if (ex.status >= 500) {
            server_error(error);
            continue;
        }
        fail(error);
    }
    fail("Telegraph non raggiungibile"); // not reached: the last attempt always raises or returns
}

// ---- config.json ----

struct ConfigRead
{
    FileStamp stamp;
    std::optional<ordered_json> document; // none: present but not a JSON object
};

// A missing file yields an empty object, which lets store_token write the first key. A failed
// read, invalid JSON or a value that is no object leaves document empty, which store_token answers
// with unreadable.
ConfigRead read_config_stamped(const fs::path& config_path)
{
    ConfigRead read;
    const auto bytes = qv::read_file_stamped(config_path);
    if (!bytes.ok())
        return read;
    read.stamp = bytes->stamp;
    if (!read.stamp.exists) {
        read.document = ordered_json::object();
        return read;
    }
    auto parsed = json::parse_ordered(bytes->bytes);
    if (parsed && parsed->is_object())
        read.document = std::move(*parsed);
    return read;
}

json::Style file_style()
{
    json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    style.final_newline = true;
    return style;
}

// The private modes matter because config.json holds the account's access token.
Result<void> write_json_file(const fs::path& target, const ordered_json& data)
{
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    return write_file_atomic(target, json::write(data, file_style()), options);
}

enum class TokenStore
{
    stored,
    kept_other, // another writer stored a token meanwhile
    // There is no JSON object to add the key to; token_impl then keeps the token in memory.
    unreadable,
};

/// Sets only the token key, each try on a fresh read, while the file is as that read found it.
TokenStore store_token(const fs::path& config_path, const std::string& token, std::string& winner)
{
    // A conflicting write or a busy file leads to another try at once; other write errors are
    // raised. Reading again each time lets a token saved in between win.
    for (int attempt = 0; attempt < kConfigWriteAttempts; ++attempt) {
        ConfigRead read = read_config_stamped(config_path);
        if (!read.document)
            return TokenStore::unreadable;
        // A blank stored value counts as no token and is replaced.
        if (const auto it = read.document->find(kTokenKey); it != read.document->end()) {
            const std::string stored = trimmed(json::plain_text(*it));
            if (!stored.empty()) {
                winner = stored;
                return TokenStore::kept_other;
            }
        }
        // The one writer of config.json's keys: guarded, so no other writer's change is lost.
        const auto written = storage::settings::update_key(config_path, kTokenKey, token);
        if (written.ok())
            return TokenStore::stored;
        if (written.error().code == ErrorCode::corrupt)
            return TokenStore::unreadable;
        if (!is_write_conflict(written.error()) && written.error().code != ErrorCode::busy)
            fail("Telegraph: impossibile salvare config: " + written.error().message);
    }
    fail("Telegraph: config.json modificato di continuo, token non salvato");
}

// An unreadable config, a missing key and a blank value all give an empty string.
std::string stored_token(const ConfigRead& read)
{
    if (!read.document)
        return {};
    const auto it = read.document->find(kTokenKey);
    return it == read.document->end() ? std::string() : trimmed(json::plain_text(*it));
}

// Trims, then removes a single leading "@": " @bot " gives "bot", while "@@bot" gives "@bot".
std::string author_name_of(std::string_view bot_username)
{
    std::string name = trimmed(bot_username);
    if (!name.empty() && name.front() == '@')
        name.erase(0, 1);
    return name;
}

std::string bot_link(const std::string& name)
{
    return name.empty() ? std::string() : "https://t.me/" + name;
}

// Looks in the config, then in this run's memory, and only then creates an account. The mutex
// covers threads and the lock file covers processes; the lookup happens under both, so whoever
// waited finds the token just stored. The account lock is taken before the API lock that api_call
// needs, and that order must stay.
std::string token_impl(const fs::path& config_path, std::string_view bot_username)
{
    const std::lock_guard account(g_account_mutex);
    std::unique_ptr<ProcessLock> account_lock;
    if (!config_path.empty())
        account_lock = process_lock(lock_path_for(config_path, ".account.lock"));
    const std::string key = config_path.string();
    const ConfigRead first = read_config_stamped(config_path);
    // The file comes before the memory copy, so a token written to the config later in the run
    // takes over.
    if (std::string token = stored_token(first); !token.empty())
        return token;
    if (const auto it = g_memory_tokens.find(key); it != g_memory_tokens.end())
        return it->second;

    std::string author = author_name_of(bot_username);
    if (author.empty())
        author = "Quiverly";
    const auto result = api_call("createAccount",
                                 {{"short_name", "Quiverly"},
                                  {"author_name", text::first_code_points(author, 128)},
                                  {"author_url", bot_link(author)}},
                                 config_path);
    std::string token;
    if (const auto it = result.find("access_token"); it != result.end())
        token = trimmed(json::plain_text(*it));
    if (token.empty())
        fail("Telegraph non ha restituito access_token");

    std::string winner;
    switch (store_token(config_path, token, winner)) {
    case TokenStore::stored:
        return token;
    // The account just created is given up, so that all writers publish under the token in the
    // config.
    case TokenStore::kept_other:
        return winner;
    case TokenStore::unreadable:
        break;
    }
    // The config is left as it is. The token lives in memory under this path, so later calls in
    // the run reuse the account.
    logger()->warn("config.json non leggibile: token Telegraph non salvato");
    g_memory_tokens[key] = token;
    return token;
}

// ---- pages ----

Payload page_fields(std::string_view token,
                    std::string_view title,
                    const std::string& content,
                    std::string_view bot_username)
{
    // Blank titles get a default; publish_impl applies the same rule before hashing.
    std::string clean = clean_title(title, 250);
    if (clean.empty())
        clean = "Catalogo Quiverly";
    std::string author = text::first_code_points(author_name_of(bot_username), 128);
    // Built before the author fallback, so without a bot user name the link stays empty instead of
    // pointing to the fallback name.
    const std::string link = bot_link(author);
    if (author.empty())
        author = "Quiverly";
    // edit_page inserts "path" at position 1, right after the token. The content is not asked
    // back, since callers need just the URL and path of the page.
    return {{"access_token", std::string(token)},
            {"title", clean},
            {"author_name", author},
            {"author_url", link},
            {"content", content},
            {"return_content", "false"}};
}

std::string page_url(const nlohmann::json& page)
{
    const auto it = page.find("url");
    return it == page.end() ? std::string() : trimmed(json::plain_text(*it));
}

std::string page_path(const nlohmann::json& page)
{
    if (const auto it = page.find("path"); it != page.end()) {
        std::string path = trim_chars(json::plain_text(*it), " \t\r\n/");
        if (!path.empty())
            return path;
    }
    std::string url = page_url(page);
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    // Starts behind "://", whose own slashes would match otherwise.
    const auto slash = url.find('/', scheme + 3);
    if (slash == std::string::npos)
        return {};
    std::string path = url.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    return trim_chars(path, "/");
}

nlohmann::json
page_call(const std::string& method, Payload fields, const std::string& content, const fs::path& config_path)
{
    // Counted in bytes and checked before api_call, so an oversized page costs no turn and no
    // request.
    if (content.size() > kPageContentLimit)
        fail("Pagina Telegraph oltre il limite consentito");
    auto page = api_call(method, fields, config_path);
    if (page_url(page).empty())
        fail("Telegraph non ha restituito la URL");
    return page;
}

nlohmann::json create_page(std::string_view token,
                           std::string_view title,
                           const std::string& content,
                           std::string_view bot_username,
                           const fs::path& config_path)
{
    return page_call("createPage", page_fields(token, title, content, bot_username), content, config_path);
}

nlohmann::json edit_page(std::string_view token,
                         std::string_view path,
                         std::string_view title,
                         const std::string& content,
                         std::string_view bot_username,
                         const fs::path& config_path)
{
    Payload fields = page_fields(token, title, content, bot_username);
    // Stored paths carry no slashes at the ends; trimming here keeps that true for paths passed in
    // by callers.
    fields.insert(fields.begin() + 1, {"path", trim_chars(path, " \t\r\n/")});
    return page_call("editPage", std::move(fields), content, config_path);
}

// Decides by the error text whether an edit failed because the page cannot be edited any more. An
// error with a retry time is a wait and does not qualify. A true answer makes publish_impl create
// a page with a new URL, so a broader marker costs links that already point to the old one.
bool page_is_gone(const TelegraphError& error)
{
    if (error.retry_after() != 0)
        return false;
    std::string upper = error.what();
    std::transform(
        upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const char* marker : {"PAGE_NOT_FOUND", "PAGE_ACCESS", "ACCESS_DENIED", "PATH", "NOT FOUND"})
        if (upper.find(marker) != std::string::npos)
            return true;
    return false;
}

// An unchanged page returns its recorded URL without a request, a known path is edited so the page
// stays in place, and anything else is created. Without a config path, root id or logical key
// there is no record to consult or save, so each call creates a page.
std::string publish_impl(std::string_view token,
                         const fs::path& config_path,
                         std::string_view root_folder_id,
                         std::string_view logical_key,
                         std::string_view title,
                         const std::string& content,
                         std::string_view bot_username)
{
    std::string clean = clean_title(title, 250);
    if (clean.empty())
        clean = "Catalogo Quiverly";
    // Title and bot name are hashed along with the content because both are sent with the page; a
    // change in either triggers an edit.
    const std::string hash = page_content_hash(clean, bot_username, content);
    if (config_path.empty() || root_folder_id.empty() || logical_key.empty())
        return page_url(create_page(token, clean, content, bot_username, config_path));

    const auto record = checked(store::page_record(config_path, root_folder_id, logical_key));
    // A matching hash is not enough: a record whose URL does not start with "http" is published
    // again.
    if (record && record->content_hash == hash && record->url.rfind("http", 0) == 0)
        return record->url;
    nlohmann::json page;
    if (record && !record->path.empty()) {
        try {
            page = edit_page(token, record->path, clean, content, bot_username, config_path);
        } catch (const TelegraphError& e) {
            // Floods, network failures and other errors pass through, since creating a page then
            // would leave a duplicate beside one that still exists.
            if (!page_is_gone(e))
                throw;
            logger()->info("Telegraph: pagina {} non piu' modificabile, ne creo una nuova", record->path);
            page = create_page(token, clean, content, bot_username, config_path);
        }
    } else {
        page = create_page(token, clean, content, bot_username, config_path);
    }
    const std::string url = page_url(page);
    std::string path = page_path(page);
    // An edit reply without a path keeps the recorded one.
    if (path.empty() && record)
        path = record->path;
    if (url.empty() || path.empty())
        fail("Telegraph non ha restituito path e URL della pagina");
    // Saved after Telegraph has accepted the page, so a failed call leaves the old hash and the
    // next run tries again.
    checked(store::save_page_record(config_path, root_folder_id, logical_key, hash, path, url, clean));
    return url;
}

// Does not report failure to the caller: each problem ends in an empty object. Read errors and
// invalid JSON are logged, whereas a missing file and JSON that is no object pass silently.
ordered_json read_json_object(const fs::path& file, bool is_config)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return ordered_json::object();
    const auto bytes = qv::read_file(file);
    std::string problem;
    if (!bytes.ok()) {
        problem = bytes.error().message;
    } else {
        auto parsed = json::parse_ordered(bytes.value());
        if (parsed)
            return parsed->is_object() ? std::move(*parsed) : ordered_json::object();
        problem = "JSON non valido";
    }
    if (is_config)
        logger()->warn("Telegraph: impossibile leggere config {}: {}", file.string(), problem);
    else
        logger()->warn("Telegraph: impossibile leggere cache catalogo: {}", problem);
    return ordered_json::object();
}

fs::path cache_lock_path(const fs::path& config_path)
{
    return fs::path(cache_path(config_path).string() + ".lock");
}

} // namespace

// A positive wait selects flood_wait, anything else telegram. The seconds are attached in both
// cases, so retry_after_of gives back the same number.
Error TelegraphError::to_error() const
{
    return Error(m_retry_after > 0 ? ErrorCode::flood_wait : ErrorCode::telegram,
                 what(),
                 std::chrono::seconds(m_retry_after));
}

int retry_after_of(const Error& error)
{
    return error.retry_after ? static_cast<int>(error.retry_after->count()) : 0;
}

std::string api_base()
{
    {
        const std::lock_guard lock(g_hooks_mutex);
        if (g_api_base_override)
            return *g_api_base_override;
    }
    // The environment is read once, on the first call without an override, so later changes to the
    // variable have no effect. An override is looked up on each call and used as given.
    static const std::string base = [] {
        std::string value = trimmed(env_text("QUIVERLY_TELEGRAPH_API_URL").value_or(""));
        if (value.empty())
            value = std::string(kDefaultApiBase);
        // post adds its own "/" before the method name.
        while (!value.empty() && value.back() == '/')
            value.pop_back();
        return value;
    }();
    return base;
}

Result<nlohmann::json> _api(const std::string& method, const Payload& payload, const fs::path& config_path)
{
    return guarded([&] { return api_call(method, payload, config_path); });
}

// May block for long: the account locks stay held while createAccount waits, retries and posts.
Result<std::string> _telegraph_token(const fs::path& config_path, std::string_view bot_username)
{
    return guarded([&] { return token_impl(config_path, bot_username); });
}

Result<nlohmann::json> _create_page_result(std::string_view token,
                                           std::string_view title,
                                           const nlohmann::json& nodes,
                                           std::string_view bot_username,
                                           const fs::path& config_path)
{
    return guarded(
        [&] { return create_page(token, title, serialise_nodes(nodes), bot_username, config_path); });
}

Result<nlohmann::json> _edit_page_result(std::string_view token,
                                         std::string_view path,
                                         std::string_view title,
                                         const nlohmann::json& nodes,
                                         std::string_view bot_username,
                                         const fs::path& config_path)
{
    return guarded(
        [&] { return edit_page(token, path, title, serialise_nodes(nodes), bot_username, config_path); });
}

// Creates a page on each call and records nothing; _publish_page is the way to keep one page per
// logical key.
Result<std::string> _create_page(std::string_view token,
                                 std::string_view title,
                                 const nlohmann::json& nodes,
                                 std::string_view bot_username,
                                 const fs::path& config_path)
{
    return guarded([&] {
        return page_url(create_page(token, title, serialise_nodes(nodes), bot_username, config_path));
    });
}

Result<std::string> _publish_page(std::string_view token,
                                  const fs::path& config_path,
                                  std::string_view root_folder_id,
                                  std::string_view logical_key,
                                  std::string_view title,
                                  const nlohmann::json& nodes,
                                  std::string_view bot_username)
{
    return guarded([&] {
        return publish_impl(
            token, config_path, root_folder_id, logical_key, title, serialise_nodes(nodes), bot_username);
    });
}

// Ordered nodes keep their key order, while the plain json overload writes keys sorted. The same
// page can thus serialise and hash differently, so switching overloads for a key may cause one
// extra edit.
Result<std::string> _publish_page(std::string_view token,
                                  const fs::path& config_path,
                                  std::string_view root_folder_id,
                                  std::string_view logical_key,
                                  std::string_view title,
                                  const nlohmann::ordered_json& nodes,
                                  std::string_view bot_username)
{
    return guarded([&] {
        return publish_impl(
            token, config_path, root_folder_id, logical_key, title, serialise_nodes(nodes), bot_username);
    });
}

// Takes nodes that are already serialised; these exact bytes are hashed, measured and sent.
Result<std::string> _publish_page_content(std::string_view token,
                                          const fs::path& config_path,
                                          std::string_view root_folder_id,
                                          std::string_view logical_key,
                                          std::string_view title,
                                          const std::string& content,
                                          std::string_view bot_username)
{
    return guarded([&] {
        return publish_impl(token, config_path, root_folder_id, logical_key, title, content, bot_username);
    });
}

// The prefix and the newline-separated layout are part of the stored hashes. Changing either makes
// each recorded page look changed, and it is sent again at its next publication.
std::string page_content_hash(std::string_view title, std::string_view bot_username, std::string_view content)
{
    std::string text = "quiverly-telegraph-page-v1\n";
    text.append(title).append("\n").append(bot_username).append("\n").append(content);
    return crypto::to_hex(crypto::sha256(text));
}

// Compact, with text left as UTF-8, because the page limit counts these bytes: "è" takes 2 of
// them, where an escape would take 6.
std::string serialise_nodes(const nlohmann::json& nodes)
{
    json::Style style = json::compact();
    style.ensure_ascii = false;
    return json::write(nodes, style);
}

std::string serialise_nodes(const nlohmann::ordered_json& nodes)
{
    json::Style style = json::compact();
    style.ensure_ascii = false;
    return json::write(nodes, style);
}

// Collapses each run of blanks to one space and trims: "  a \n b " gives "a b". The limit counts
// code points, not bytes, so a cut does not split a character.
std::string clean_title(std::string_view title, std::size_t limit)
{
    std::string out;
    bool blank = false;
    for (std::size_t pos = 0; pos < title.size();) {
        const std::size_t at = pos;
        const char32_t cp = text::decode_utf8(title, pos);
        if (text::is_python_space(cp)) {
            // A blank is just remembered here and written when another character follows, which
            // drops trailing ones; the test on out drops leading ones.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out.append(title.substr(at, pos - at));
    }
    return text::first_code_points(out, limit);
}

// An empty object can mean a missing or an unreadable file. store_token uses read_config_stamped
// because it has to tell these apart.
ordered_json _read_config(const fs::path& config_path)
{
    return read_json_object(config_path, true);
}

// Replaces the whole document, without the conflict check of store_token's single-key update.
Result<void> _write_config(const fs::path& config_path, const ordered_json& data)
{
    return write_json_file(config_path, data);
}

// The cache lies in the config's directory. A relative path is made absolute first, so a bare file
// name gets a real parent; if that fails, the path is used as given.
fs::path cache_path(const fs::path& config_path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(config_path, ec);
    return (ec ? config_path : absolute).parent_path() / kCacheFileName;
}

// The lock ends with this call. To read, change and write back, hold the cache lock across both
// steps and use the unlocked pair.
ordered_json _read_cache(const fs::path& config_path)
{
    const auto lock = process_lock(cache_lock_path(config_path));
    return _read_cache_unlocked(config_path);
}

ordered_json _read_cache_unlocked(const fs::path& config_path)
{
    return read_json_object(cache_path(config_path), false);
}

// Works on a copy, so the two keys left out of the file stay in the caller's object.
Result<void> _write_cache_unlocked(const fs::path& config_path, const ordered_json& data)
{
    ordered_json out = data;
    out.erase("_folder_token_registry");
    out.erase("_folder_tokens_reverse");
    return write_json_file(cache_path(config_path), out);
}

// Returns how many tokens were imported, 0 when the migration was already done. A cache the caller
// has already read can be passed in, which avoids taking the cache lock here.
Result<int> _ensure_legacy_token_migration(const fs::path& config_path,
                                           const std::optional<ordered_json>& cache)
{
    return guarded([&] {
        if (checked(store::legacy_tokens_migrated(config_path)))
            return 0;
        const auto lock = process_lock(lock_path_for(config_path, ".legacy.lock"));
        // Asked again under the lock, because another process may have finished while this one
        // waited.
        if (checked(store::legacy_tokens_migrated(config_path)))
            return 0;
        const ordered_json content = cache ? *cache : _read_cache(config_path);
        std::vector<std::pair<std::string, std::string>> manifest;
        if (content.is_object())
            if (const auto it = content.find("folder_tokens"); it != content.end() && it->is_object())
                for (const auto& [token, folder] : it->items())
                    manifest.emplace_back(token, json::plain_text(folder));
        const int imported = checked(store::import_legacy_tokens(config_path, manifest));
        // Marked after the import has succeeded, so an error leaves the migration open for the
        // next call. An empty manifest is marked as done too.
        checked(store::mark_legacy_tokens_migrated(config_path));
        return imported;
    });
}

// "FLOOD_WAIT_12" and "flood wait 12" differ: the first gives 12, the second gives 0, as an
// underscore must join the two words. Case is ignored, and 0 means no wait was found.
int _flood_wait_seconds(std::string_view text)
{
    static const std::regex pattern("FLOOD_WAIT[_ ]([0-9]+)", std::regex::icase);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, pattern))
        return 0;
    try {
        // Capped at 2^30, which fits an int.
        return static_cast<int>(std::min<long long>(std::stoll(match[1].str()), 1LL << 30));
    } catch (const std::exception&) {
        return 1 << 30; // more digits than a long long: a very long wait
    }
}

// A wait named in the text takes precedence over the header. The header must be a plain number:
// "12.7" gives 12, while "-5" and an HTTP date give 0.
int _flood_wait_from_http(std::string_view error_text, std::string_view retry_after)
{
    if (const int wait = _flood_wait_seconds(error_text); wait > 0)
        return wait;
    const std::string header = trimmed(retry_after);
    if (header.empty())
        return 0;
    try {
        std::size_t used = 0;
        const double value = std::stod(header, &used);
        // Rejects trailing text, and also "inf" and "nan", which std::stod accepts.
        if (used != header.size() || !std::isfinite(value))
            return 0;
        // Limited before the cast, because converting a double beyond the range of int is
        // undefined.
        return std::max(0, static_cast<int>(std::min(value, 1e9)));
    } catch (const std::exception&) {
        return 0;
    }
}

// Wall-clock seconds; the value may lie in the past, and 0 means no flood so far.
double telegraph_blocked_until()
{
    return g_blocked_until.load();
}

// Applies to the calling thread; an empty function removes it. It runs with the API lock held, so
// it should be short.
void set_thread_heartbeat(std::function<void()> heartbeat)
{
    t_heartbeat = std::move(heartbeat);
}

// Stays in force until replaced, so a reused worker thread needs a fresh token for each job.
void set_thread_stop(StopToken stop)
{
    t_stop = std::move(stop);
}

// Refers to the calling thread's own token, and shows a new one after the next set_thread_stop.
const StopToken& thread_stop()
{
    return t_stop;
}

namespace testing {

// The clock is not owned and must outlive its use here; null restores real time. The store gets
// the same clock, since wall_now reads the time from there.
void set_clock(const Clock* clock, std::function<void(double)> sleeper)
{
    g_clock.store(clock);
    store::testing::set_clock(clock);
    const std::lock_guard lock(g_hooks_mutex);
    g_sleeper = std::move(sleeper);
}

void set_api_base(std::string base)
{
    const std::lock_guard lock(g_hooks_mutex);
    if (base.empty())
        g_api_base_override.reset();
    else
        g_api_base_override = std::move(base);
}

// The two mutexes are taken one after the other, not nested. Clock, sleeper, API base and the
// per-thread hooks keep their values.
void reset_process_state()
{
    g_blocked_until.store(0);
    {
        const std::lock_guard lock(g_standalone_mutex);
        g_last_standalone_call.reset();
    }
    const std::lock_guard lock(g_account_mutex);
    g_memory_tokens.clear();
}

} // namespace testing

} // namespace qv::bot::telegraph
