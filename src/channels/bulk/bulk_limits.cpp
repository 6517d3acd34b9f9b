#include "channels/bulk/bulk_limits.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "storage/formats/identifier_crypto.h"


namespace qv::channels::bulk {

namespace {

using Seconds = std::chrono::duration<double>;

std::chrono::steady_clock::duration to_duration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<Seconds>(to - from).count();
}

std::string lower_text(const std::exception& error)
{
    std::string kind;
    if (const auto* typed = dynamic_cast<const mtproto::Error*>(&error))
        kind = std::string(typed->kind_name());
    return text::to_lower_ascii(kind + ": " + error.what());
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> markers)
{
    for (const auto marker : markers)
        if (text.find(marker) != std::string::npos)
            return true;
    return false;
}

const mtproto::RpcError* named(const std::exception& error)
{
    const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error);
    return rpc && !rpc->name().empty() ? rpc : nullptr;
}

} // namespace

std::optional<int> positive_int(std::string_view text)
{
    const auto trimmed = text::trim_ascii(text);
    if (trimmed.empty() || trimmed.find('.') != std::string_view::npos)
        return std::nullopt;
    const auto value = parse_int_text(trimmed);
    if (!value || *value <= 0 || *value > 1'000'000'000)
        return std::nullopt;
    return static_cast<int>(*value);
}

BulkSettings BulkSettings::from_env(const std::map<std::string, std::string>& env)
{
    BulkSettings out;
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (const auto v = text("QUIVERLY_MAIN_ACCOUNT_WRITE_LIMIT_PER_MIN"))
        out.write_limit = positive_int(*v).value_or(MAIN_ACCOUNT_WRITE_LIMIT_PER_WINDOW);
    if (const auto v = text("QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC"); v && !text::trim_ascii(*v).empty())
        out.write_window_seconds = std::max(1.0, parse_double_text(*v).value_or(MAIN_ACCOUNT_WRITE_WINDOW_SEC));
    if (const auto v = text("QUIVERLY_DELETE_MTPROTO_BATCH_SIZE"))
        out.delete_batch_size = positive_int(*v).value_or(DELETE_MTPROTO_BATCH_SIZE);
    if (const auto v = text("QUIVERLY_CAPTION_BOT_ACTOR_LIMIT"))
        out.caption_bot_actor_limit = positive_int(*v);
    if (const auto v = text("QUIVERLY_DELETE_BOT_ACTOR_LIMIT"))
        out.delete_bot_actor_limit = positive_int(*v);
    return out;
}

const BulkSettings& BulkSettings::current()
{
    static const BulkSettings settings = [] {
        std::map<std::string, std::string> env;
        for (const char* name : {"QUIVERLY_MAIN_ACCOUNT_WRITE_LIMIT_PER_MIN",
                                 "QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC",
                                 "QUIVERLY_DELETE_MTPROTO_BATCH_SIZE",
                                 "QUIVERLY_CAPTION_BOT_ACTOR_LIMIT",
                                 "QUIVERLY_DELETE_BOT_ACTOR_LIMIT"})
            if (auto value = env_text(name))
                env[name] = std::move(*value);
        return from_env(env);
    }();
    return settings;
}

std::optional<int>
actor_limit_for_permission(std::string_view permission, const BulkSettings& settings, int active_streams)
{
    const std::string p = text::to_lower_ascii(text::trim_ascii(permission));
    if (p == "delete")
        return settings.delete_bot_actor_limit;
    if (p == "edit")
        return settings.caption_bot_actor_limit;
    return active_streams > 0 ? CAPTION_MAX_BOT_ACTORS_STREAMING : CAPTION_MAX_BOT_ACTORS_IDLE;
}

Result<storage::index::IdentifierKeys> checked_identifier_keys(bool enabled, std::string_view key)
{
    if (!enabled)
        return storage::index::IdentifierKeys::off();
    auto keys = storage::index::IdentifierKeys::from_key(key);
    if (!keys.ok())
        return Error(ErrorCode::crypto, "Errore nella creazione dell'istanza Fernet: " + keys.error().message);
    return std::move(keys).value();
}

Result<storage::index::IdentifierKeys> checked_identifier_keys()
{
    const auto settings = storage::encryption_settings();
    return checked_identifier_keys(settings.enabled, settings.key);
}

Awaitable<bool> wait_while_paused(Clock& clock, const WaitHooks& hooks)
{
    while (hooks.paused && hooks.paused()) {
        if (hooks.stopped && hooks.stopped())
            co_return false;
        if (hooks.pause_progress)
            hooks.pause_progress(0, "Operazione in pausa.");
        co_await clock.sleep_for(to_duration(0.2));
    }
    co_return !(hooks.stopped && hooks.stopped());
}

Awaitable<bool> wait_with_pause_progress(Clock& clock, double seconds, std::string label, const WaitHooks& hooks)
{
    const double total = std::max(0.1, seconds);
    const auto deadline = clock.steady_now() + to_duration(total);
    for (;;) {
        if (hooks.stopped && hooks.stopped())
            co_return false;
        const bool going = co_await wait_while_paused(clock, hooks);
        if (!going)
            co_return false;
        const double remaining = std::max(0.0, seconds_between(clock.steady_now(), deadline));
        if (remaining <= 0)
            break;
        if (hooks.pause_progress) {
            const int percent = static_cast<int>(std::clamp(100.0 - remaining / total * 100.0, 0.0, 100.0));
            hooks.pause_progress(percent, fmt::format("{}: attendo {}s.", label, static_cast<int>(remaining) + 1));
        }
        co_await clock.sleep_for(to_duration(std::min(0.25, remaining)));
    }
    if (hooks.pause_progress)
        hooks.pause_progress(100, label);
    co_return true;
}

RollingWindowWriteLimiter::RollingWindowWriteLimiter(int limit, double window_seconds, std::string label, Clock& clock)
    : m_limit(std::max(1, limit))
    , m_window(window_seconds == 0 ? 60.0 : std::max(1.0, window_seconds))
    , m_label(label.empty() ? std::string("main account") : std::move(label))
    , m_clock(clock)
{
}

double RollingWindowWriteLimiter::try_take()
{
    const std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    while (!m_granted.empty() && seconds_between(m_granted.front(), now) >= m_window)
        m_granted.pop_front();
    if (static_cast<int>(m_granted.size()) < m_limit) {
        m_granted.push_back(now);
        return 0;
    }
    return std::max(0.05, m_window - seconds_between(m_granted.front(), now) + 0.05);
}

Awaitable<bool> RollingWindowWriteLimiter::wait_for_slot(const WaitHooks& hooks)
{
    while (!(hooks.stopped && hooks.stopped())) {
        const bool going = co_await wait_while_paused(m_clock, hooks);
        if (!going)
            break;
        const double wait_for = try_take();
        if (wait_for <= 0)
            co_return true;
        const auto now = m_clock.steady_now();
        const int shown = static_cast<int>(wait_for + 1);
        {
            const std::lock_guard lock(m_mutex);
            // The first line comes at once; later ones at most every 8 s.
            if (!m_last_log || seconds_between(*m_last_log, now) >= 8.0) {
                m_last_log = now;
                if (hooks.log)
                    hooks.log(fmt::format("[rate] {}: limite {}/{}s raggiunto, pausa {}s.",
                                          m_label,
                                          m_limit,
                                          static_cast<int>(m_window),
                                          shown));
            }
        }
        if (hooks.pause_progress)
            hooks.pause_progress(0, fmt::format("Rate limit {}: attendo {}s.", m_label, shown));
        const auto deadline = now + to_duration(wait_for);
        while (!(hooks.stopped && hooks.stopped())) {
            const bool still = co_await wait_while_paused(m_clock, hooks);
            if (!still)
                break;
            const double remaining = std::max(0.0, seconds_between(m_clock.steady_now(), deadline));
            if (remaining <= 0)
                break;
            if (hooks.pause_progress) {
                const int percent =
                    static_cast<int>(std::clamp(100.0 - remaining / std::max(wait_for, 0.1) * 100.0, 0.0, 100.0));
                hooks.pause_progress(
                    percent, fmt::format("Rate limit {}: attendo {}s.", m_label, static_cast<int>(remaining) + 1));
            }
            co_await m_clock.sleep_for(to_duration(std::min(0.25, remaining)));
        }
    }
    co_return false;
}

PressureProbe::PressureProbe(std::filesystem::path meminfo, std::filesystem::path vmstat, Clock& clock)
    : m_meminfo(std::move(meminfo))
    , m_vmstat(std::move(vmstat))
    , m_clock(clock)
{
}

PressureProbe& PressureProbe::system()
{
    static PressureProbe probe("/proc/meminfo", "/proc/vmstat", system_clock());
    return probe;
}

std::optional<PressureSnapshot> PressureProbe::snapshot()
{
    const auto now = m_clock.steady_now();
    {
        const std::lock_guard lock(m_mutex);
        if (m_last && m_snapshot_at && seconds_between(*m_snapshot_at, now) < 2.0)
            return m_last;
    }
    std::ifstream mem(m_meminfo);
    if (!mem)
        return std::nullopt;
    std::map<std::string, std::int64_t> table;
    std::string line;
    while (std::getline(mem, line)) {
        std::istringstream fields(line);
        std::string name, value;
        if (!(fields >> name >> value) || name.size() < 2 || name.back() != ':')
            continue;
        if (const auto number = parse_int_text(value))
            table[name.substr(0, name.size() - 1)] = *number;
    }
    const auto field = [&](const char* name) -> std::optional<std::int64_t> {
        const auto it = table.find(name);
        return it == table.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    };
    // A table without the total (an empty file) says nothing about memory: no pressure, as when unreadable.
    if (!field("MemTotal"))
        return std::nullopt;
    const double total = static_cast<double>(std::max<std::int64_t>(1, field("MemTotal").value_or(0)));
    // Kernels before 3.14 have no MemAvailable: free memory plus the caches it could reclaim.
    const std::int64_t available = field("MemAvailable").value_or(
        field("MemFree").value_or(0) + field("Buffers").value_or(0) + field("Cached").value_or(0));
    const std::int64_t swap_total = field("SwapTotal").value_or(0);
    const std::int64_t swap_free = field("SwapFree").value_or(0);
    PressureSnapshot snap;
    snap.mem_available_ratio = static_cast<double>(available) / total;
    snap.swap_used_ratio = swap_total > 0
                               ? static_cast<double>(std::max<std::int64_t>(0, swap_total - swap_free)) /
                                     static_cast<double>(swap_total)
                               : 0.0;
    std::int64_t pswpin = 0, pswpout = 0;
    if (std::ifstream vm(m_vmstat); vm) {
        while (std::getline(vm, line)) {
            if (line.starts_with("pswpin "))
                pswpin = parse_int_text(line.substr(7)).value_or(0);
            else if (line.starts_with("pswpout "))
                pswpout = parse_int_text(line.substr(8)).value_or(0);
        }
    }
    const std::lock_guard lock(m_mutex);
    if (m_counters_at) {
        const double elapsed = std::max(0.001, seconds_between(*m_counters_at, now));
        snap.swap_io_pages_per_sec =
            static_cast<double>(std::max<std::int64_t>(0, (pswpin - m_pswpin) + (pswpout - m_pswpout))) / elapsed;
    }
    m_last = snap;
    m_snapshot_at = now;
    m_counters_at = now;
    m_pswpin = pswpin;
    m_pswpout = pswpout;
    return snap;
}

std::string pressure_reason(const std::optional<PressureSnapshot>& snapshot)
{
    if (!snapshot)
        return {};
    const auto percent = [](double ratio) {
        return static_cast<int>(std::lround(ratio * 100.0));
    };
    if (snapshot->mem_available_ratio < CAPTION_MIN_MEM_AVAILABLE_RATIO)
        return fmt::format("memoria disponibile bassa ({}%)", percent(snapshot->mem_available_ratio));
    if (snapshot->swap_used_ratio > CAPTION_SWAP_HARD_USED_RATIO)
        return fmt::format("swap critica ({}%)", percent(snapshot->swap_used_ratio));
    if (snapshot->swap_used_ratio > CAPTION_SWAP_SOFT_USED_RATIO &&
        snapshot->mem_available_ratio < CAPTION_RESUME_MEM_AVAILABLE_RATIO &&
        snapshot->swap_io_pages_per_sec > CAPTION_SWAP_ACTIVE_PAGES_PER_SEC)
        return fmt::format("swap attiva ({}%, {:.0f} pagine/s)",
                           percent(snapshot->swap_used_ratio),
                           snapshot->swap_io_pages_per_sec);
    return {};
}

std::string PressureProbe::reason()
{
    return pressure_reason(snapshot());
}

double PressureProbe::resource_delay()
{
    const auto snap = snapshot();
    if (!snap)
        return 0.0;
    return snap->swap_used_ratio > CAPTION_SWAP_SOFT_USED_RATIO ||
                   snap->mem_available_ratio < CAPTION_RESUME_MEM_AVAILABLE_RATIO
               ? CAPTION_SWAP_RECOVERY_CHANNEL_DELAY_SEC
               : 0.0;
}

int flood_wait_seconds(const std::exception& error)
{
    if (const auto* rpc = named(error)) {
        if (rpc->name() == "FLOOD_WAIT" || rpc->name() == "FLOOD_PREMIUM_WAIT" || rpc->name() == "SLOWMODE_WAIT")
            return std::max(0, rpc->seconds().value_or(0));
        return 0;
    }
    // ASCII digits on the line of the first "flood" that has any, as the library's texts write them.
    const auto found = text::cached_regex("flood[^\\n\\r]*?([0-9]+)", text::kRegexCaseless).search(error.what());
    if (!found)
        return 0;
    const std::string digits(found->group(1));
    return static_cast<int>(std::min<long>(std::strtol(digits.c_str(), nullptr, 10), 1'000'000'000L));
}

std::string exc_label(const std::exception* error)
{
    if (!error)
        return "errore sconosciuto";
    std::string kind = "Errore";
    if (const auto* typed = dynamic_cast<const mtproto::Error*>(error))
        kind = std::string(typed->kind_name());
    const std::string text(text::trim_ascii(error->what()));
    if (text.empty() || text == kind)
        return kind + "()";
    if (text.find(kind) != std::string::npos)
        return text;
    return kind + ": " + text;
}

std::string exc_label(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return exc_label(&e);
    } catch (...) {
    }
    return exc_label(nullptr);
}

bool delete_message_forbidden_error(const std::exception& error)
{
    if (const auto* rpc = named(error))
        return rpc->name() == "MESSAGE_DELETE_FORBIDDEN";
    const auto text = lower_text(error);
    return text.find("messagedeleteforbidden") != std::string::npos &&
           contains_any(text, {"one of the messages", "service message", "message you tried to delete"});
}

bool delete_already_missing_error(const std::exception& error)
{
    if (const auto* rpc = named(error))
        return rpc->name() == "MESSAGE_ID_INVALID" || rpc->name() == "MSG_ID_INVALID" ||
               rpc->name() == "MESSAGE_IDS_EMPTY";
    return contains_any(lower_text(error),
                        {"messageidinvalid",
                         "message id invalid",
                         "message_id_invalid",
                         "msg_id_invalid",
                         "message not found",
                         "messages not found",
                         "not found",
                         "no message",
                         "message to delete not found"});
}

bool caption_edit_permission_error(const std::exception& error)
{
    if (const auto* rpc = named(error))
        return rpc->name() == "MESSAGE_AUTHOR_REQUIRED" || rpc->name() == "CHAT_ADMIN_REQUIRED" ||
               rpc->name() == "CHAT_WRITE_FORBIDDEN" || rpc->name() == "RIGHT_FORBIDDEN" ||
               rpc->name() == "MESSAGE_EDIT_TIME_EXPIRED";
    return contains_any(lower_text(error),
                        {"messageauthorrequired", "message author required", "message_author_required",
                         "chatadminrequired", "chat admin required", "chat_admin_required",
                         "chatwriteforbidden", "chat write forbidden", "chat_write_forbidden",
                         "right_forbidden", "not enough rights", "not enough permission", "forbidden",
                         "can't edit", "cannot edit", "message can't be edited",
                         "message can't be modified"});
}

namespace {

std::string refusal_text(const std::exception& error)
{
    if (dynamic_cast<const identities::scheduler::BotRuntimeUnavailable*>(&error) == nullptr)
        return {};
    return text::to_lower_ascii(error.what());
}

/// A whole number from a stored flag (number, boolean or text); nothing when it does not read as one.
std::optional<std::int64_t> whole_number(const nlohmann::json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return static_cast<std::int64_t>(value.get<double>());
    if (value.is_string()) {
        const auto trimmed = text::trim_ascii(value.get_ref<const std::string&>());
        if (trimmed.empty())
            return std::nullopt;
        return parse_int_text(trimmed);
    }
    return std::nullopt;
}

} // namespace

bool bot_runtime_unavailable_is_transient(const std::exception& error)
{
    return contains_any(refusal_text(error),
                        {"limite bot", "limite canale", "limite plugin", "limite globale", "cooldown",
                         "operazioni attive", "allocazione dinamica"});
}

bool bot_runtime_unavailable_is_permission(const std::exception& error)
{
    return contains_any(refusal_text(error), {"manca permesso", "identita bot non valida"});
}

bool stored_record_allows_permission(const nlohmann::json& record, std::string_view permission)
{
    std::string p = text::to_lower_ascii(text::trim_ascii(permission));
    if (p != "edit" && p != "send" && p != "delete")
        return false;
    if (!record.is_object())
        return false;
    if (const auto active = record.find("active"); active != record.end() && !active->is_null()) {
        const bool blank = active->is_string() && text::trim_ascii(active->get_ref<const std::string&>()).empty();
        if (!blank) {
            const auto value = whole_number(*active);
            if (value && *value <= 0)
                return false;
        }
    }
    const auto flag = record.find("can_" + p);
    if (flag == record.end())
        return false;
    const auto value = whole_number(*flag);
    return value && *value > 0;
}

Awaitable<void> wait_for_bot_resource_change(Clock& clock, double seconds, const WaitHooks& hooks)
{
    // A change of the scheduler's resources would end only the current slice: the wait always runs to
    // its deadline (or a stop), so slices on the clock keep the loop free and stop within 0.25 s.
    const auto deadline = clock.steady_now() + to_duration(std::max(0.05, seconds));
    while (clock.steady_now() < deadline) {
        const bool going = co_await wait_while_paused(clock, hooks);
        if (!going)
            co_return;
        const double remaining = seconds_between(clock.steady_now(), deadline);
        if (remaining <= 0)
            break;
        co_await clock.sleep_for(to_duration(std::min(0.25, remaining)));
    }
}

} // namespace qv::channels::bulk
