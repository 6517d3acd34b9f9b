// qvctl server and qvctl blacklist: the device's server addresses as the server page saves them, the
// connection test through the public URL, and the bans of the stream routes.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "qvctl.h"
#include "storage/index/blacklist.h"
#include "storage/index/index_db.h"
#include "streaming/http/server_config.h"
#include "streaming/http/server_settings.h"
#include "streaming/strm/stream_link.h"

namespace qv::qvctl {

namespace {

namespace sh = streaming::http;
using nlohmann::json;

// The one-line text form that showing and saving the settings share. The threshold field appears
// under the name multi_stream_part.
std::string settings_text(const sh::ServerSettings& s)
{
    return "address=" + s.address + " port=" + std::to_string(s.port) + " bind=" + s.bind_address + ":" +
           std::to_string(s.bind_port) + " public=" + s.public_base_url +
           " multi_stream_part=" + std::to_string(s.threshold);
}

// Reads a port the settings may store. Port 0 is refused here, although the url command accepts
// it.
std::int64_t port_option(const Context& ctx, const char* name)
{
    const auto value = ctx.cl.integer(name);
    if (!value || *value < 1 || *value > 65535)
        throw UsageError(std::string("--") + name + " must be a port from 1 to 65535");
    return *value;
}

// Shows the saved settings, or changes them when the operand is "set". A change starts from the
// saved record, so a field whose option is absent keeps its value.
int settings(const Context& ctx)
{
    const auto sub = ctx.cl.operand(0);
    if (!sub) {
        ctx.max_words(2);
        const auto saved = sh::saved_server_settings(storage::settings::SettingsSource(), nullptr);
        return ctx.print(saved.to_json(), settings_text(saved));
    }
    if (*sub != "set")
        throw UsageError("unknown server settings command (set)");
    ctx.max_words(3);
    // Saved as the page's dialog saves: the five fields normalised, the public base composed from them.
    auto record = sh::saved_server_settings(storage::settings::SettingsSource(), nullptr);
    // Text fields are taken as typed and left to normalize_server_settings, while numbers are
    // range-checked here. As the save comes after all options are read, one bad number leaves the
    // stored settings untouched.
    if (const auto address = ctx.cl.option("address"))
        record.address = *address;
    if (ctx.cl.option("port"))
        record.port = port_option(ctx, "port");
    if (const auto bind = ctx.cl.option("bind"))
        record.bind_address = *bind;
    if (ctx.cl.option("bind-port"))
        record.bind_port = port_option(ctx, "bind-port");
    if (const auto threshold = ctx.cl.option("threshold")) {
        const auto value = parse_int_text(*threshold);
        // Both ends are valid: 0 and 100 pass, -1 and 101 do not.
        if (!value || *value < 0 || *value > 100)
            throw UsageError("--threshold must be a whole number from 0 to 100");
        record.threshold = *value;
    }
    // From here on only the normalised copy is used, so the saved record, the warning and the
    // printed result all agree.
    const auto normal = sh::normalize_server_settings(
        record.address, record.port, record.bind_address, record.bind_port, record.threshold);
    checked(sh::save_server_settings(normal), "server settings set");
    // The warning comes after a successful save and goes to stderr, which keeps it out of the
    // command's normal output. It informs only; the exit code does not change.
    if (sh::binds_beyond_loopback(normal.bind_address))
        std::cerr << "Attenzione: il server ascolterà su " << normal.bind_address
                  << ": qualsiasi dispositivo della rete potrà raggiungere gli stream, che non chiedono "
                     "credenziali."
                  << std::endl;
    return ctx.print(normal.to_json(), settings_text(normal));
}

// Composes the public base URL for an address and a port without reading or saving any settings,
// so a combination can be tried beforehand.
int url(const Context& ctx)
{
    ctx.max_words(4);
    const auto address = ctx.cl.operand(0);
    const auto port_text = ctx.cl.operand(1);
    if (!address || !port_text)
        throw UsageError("server url ADDRESS PORT");
    const auto port = parse_int_text(*port_text);
    // The range starts at 0, one lower than port_option allows; the value goes to
    // compose_stream_base_url unchanged.
    if (!port || *port < 0 || *port > 65535)
        throw UsageError("PORT must be a port from 0 to 65535");
    const auto composed = sh::compose_stream_base_url(*address, *port);
    return ctx.print(json{{"url", composed}}, composed);
}

// Runs the connection test against --base or the saved public URL, and reports the outcome both as
// text and through the exit code.
int test(const Context& ctx)
{
    ctx.max_words(2);
    sh::ConnectionTestInputs inputs;
    // The argument of value_or is evaluated in any case, so the saved settings are read even when
    // --base is given.
    inputs.base_url = ctx.cl.option("base").value_or(
        sh::saved_server_settings(storage::settings::SettingsSource(), nullptr).public_base_url);
    inputs.index_db = storage::index::get_db_name();
    // The test inputs hold extensions without their leading dot: ".mkv" becomes "mkv", and "mkv"
    // stays as it is. Only one dot is removed.
    for (const auto& extension : streaming::strm::extension_constant("MULTIMEDIA_EXTENSIONS"))
        inputs.extensions.insert(extension.starts_with('.') ? extension.substr(1) : extension);
    const auto outcome = sh::run_connection_test(inputs);
    (void)ctx.print(json{{"ok", outcome.ok}, {"message", outcome.message}, {"bytes", outcome.bytes}},
                    outcome.message);
    // The result of print is discarded above so that the exit code depends on the test alone: 0
    // when it passed, 1 when it did not.
    return outcome.ok ? 0 : 1;
}

// Absent optional values become null instead of being left out, so every row has the same keys.
// The caller passes `expired` in, which keeps the JSON and the text line in agreement.
json row_json(const storage::index::BlacklistRow& row, bool expired)
{
    return json{{"id", row.id},
                {"ip", row.ip},
                {"user_agent", row.user_agent},
                {"ban_type", row.ban_type},
                {"duration_minutes", row.duration_minutes ? json(*row.duration_minutes) : json()},
                {"ban_start", row.ban_start},
                {"ban_end", row.ban_end ? json(*row.ban_end) : json()},
                {"expired", expired}};
}

int blacklist_list(const Context& ctx)
{
    ctx.max_words(2);
    const auto rows =
        checked(storage::index::list_blacklist(storage::index::get_db_name()), "blacklist list");
    // Read once before the loop, so all rows are judged against the same instant.
    const auto now = qv::system_clock().system_now();
    json out = json::array();
    std::string text;
    for (const auto& row : rows) {
        const bool expired = storage::index::ban_is_expired(row, now);
        out.push_back(row_json(row, expired));
        // A ban without an end shows "-" in its place, and an expired one is still listed, with a
        // note at the end of its line.
        text += std::to_string(row.id) + " " + row.ip + " \"" + row.user_agent + "\" " + row.ban_type + " " +
                row.ban_start + " -> " + row.ban_end.value_or("-") + (expired ? " (ban finished)" : "") +
                "\n";
    }
    // Drops the newline after the last row. The check is needed because pop_back on an empty
    // string is undefined.
    if (!text.empty())
        text.pop_back();
    // With no rows the JSON is an empty array, while the text form says so in words.
    return ctx.print(out, text.empty() ? "nessun ban" : text);
}

// Adds a permanent or a timed ban. The agent operand must be present but may be empty; the IP may
// not.
int blacklist_add(const Context& ctx)
{
    ctx.max_words(4);
    const auto ip = ctx.cl.operand(0);
    const auto agent = ctx.cl.operand(1);
    if (!ip || !agent || ip->empty())
        throw UsageError("blacklist add IP AGENT (--minutes N | --permanent)");
    const bool permanent = ctx.cl.flag("permanent");
    const auto minutes = ctx.cl.integer("minutes");
    // True when both options are given or neither is, the two cases to refuse. With --permanent
    // alone the sides are true and false, so the check passes.
    if (permanent == minutes.has_value())
        throw UsageError("give exactly one of --minutes N and --permanent");
    if (minutes && (*minutes < 1 || *minutes > 525600))
        throw UsageError("--minutes must be a whole number from 1");
    // For a permanent ban `minutes` is necessarily empty here, so the ban type and the duration
    // cannot contradict each other.
    checked(storage::index::insert_blacklist(storage::index::get_db_name(),
                                             *ip,
                                             *agent,
                                             permanent ? storage::index::kBanPermanent
                                                       : storage::index::kBanTemporary,
                                             minutes,
                                             qv::system_clock()),
            "blacklist add");
    return ctx.print(json{{"ip", *ip}, {"user_agent", *agent}, {"permanent", permanent}},
                     permanent ? "ban permanente aggiunto" : "ban temporaneo aggiunto");
}

int blacklist_delete(const Context& ctx)
{
    ctx.max_words(3);
    // A missing operand and text that is not an integer both end as an empty id, and share the
    // usage error below with ids under 1.
    const auto id = ctx.cl.operand(0) ? parse_int_text(*ctx.cl.operand(0)) : std::nullopt;
    if (!id || *id < 1)
        throw UsageError("blacklist delete ID");
    const bool deleted =
        checked(storage::index::delete_blacklist(storage::index::get_db_name(), *id), "blacklist delete");
    // Deleting an id that matches no row is reported as a failure, so a mistyped id does not look
    // like a success.
    if (!deleted)
        throw Failure("blacklist delete: no ban with id " + std::to_string(*id));
    return ctx.print(json{{"deleted", *id}}, "ban " + std::to_string(*id) + " eliminato");
}

// Removes the bans that have expired as of now and prints how many went; a count of zero is a
// normal result.
int blacklist_clear(const Context& ctx)
{
    ctx.max_words(2);
    const auto cleared = checked(storage::index::clear_expired_blacklist(storage::index::get_db_name(),
                                                                         qv::system_clock().system_now()),
                                 "blacklist clear-expired");
    return ctx.print(json{{"cleared", cleared}}, std::to_string(cleared) + " ban scaduti eliminati");
}

} // namespace

// Selects the server command from word 1. The commands read their own operands after it, so "set"
// in "server settings set" is operand 0 of settings.
int run_server(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "server command (settings, url, test)");
    if (command == "settings")
        return settings(ctx);
    if (command == "url")
        return url(ctx);
    if (command == "test")
        return test(ctx);
    throw UsageError("unknown server command (settings, url, test)");
}

// Selects the blacklist command in the same way. All four work on the database named by
// get_db_name(), asked for anew in each command.
int run_blacklist(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "blacklist command (list, add, delete, clear-expired)");
    if (command == "list")
        return blacklist_list(ctx);
    if (command == "add")
        return blacklist_add(ctx);
    if (command == "delete")
        return blacklist_delete(ctx);
    if (command == "clear-expired")
        return blacklist_clear(ctx);
    throw UsageError("unknown blacklist command (list, add, delete, clear-expired)");
}

} // namespace qv::qvctl
