/*
 * Builds a complete record of the server's addresses from saved settings, writes it back, copies
 * it into the live Config and tests the public URL it yields. Reading falls back field by field
 * from the document to the live values and then to fixed defaults. Saving overlays its keys on a
 * freshly read document, so unrelated settings survive, while applying changes the running
 * process; neither step triggers the other. The connection test takes videos from the index
 * database, builds a link for each and stops at the first that delivers bytes.
 */
#include "streaming/http/server_settings.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "base/env.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "storage/index/index_db.h"
#include "streaming/http/server_config.h"

namespace qv::streaming::http {

namespace {

std::string_view strip_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// Text made of blanks counts as missing and yields the fallback, which is returned as given,
// without trimming.
std::string trimmed_or(std::string_view text, std::string_view fallback)
{
    const auto trimmed = text::trim_ascii(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

/// A stored integer: a number (a real truncated) or integer text; none when missing, zero or unreadable.
std::optional<std::int64_t> stored_int(const nlohmann::json& settings, const char* key)
{
    const auto it = settings.find(key);
    if (it == settings.end())
        return std::nullopt;
    // Stays empty for a boolean, null, array or object, so such a value falls through to the
    // caller's default. A real such as 8083.9 becomes 8083.
    std::optional<std::int64_t> value;
    if (it->is_number_integer())
        value = it->get<std::int64_t>();
    else if (it->is_number_float())
        value = static_cast<std::int64_t>(it->get<double>());
    else if (it->is_string())
        value = parse_int_text(text::trim_ascii(it->get_ref<const std::string&>()));
    // Zero means "not set" for the ports read here, whether stored as a number or as the text "0";
    // the caller's value_or chain then picks the next source.
    if (!value || *value == 0)
        return std::nullopt;
    return value;
}

// A missing key, a value that is not a string and a blank string all give an empty result, so
// callers need one empty() test to choose a fallback.
std::string stored_text(const nlohmann::json& settings, const char* key)
{
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string())
        return {};
    return std::string(text::trim_ascii(it->get_ref<const std::string&>()));
}

auto logger()
{
    return qv::log::get("server_tab");
}

} // namespace

nlohmann::json ServerSettings::to_json() const
{
    return nlohmann::json{{"SERVER_ADDRESS", address},
                          {"SERVER_PORT", port},
                          {"SERVER_BIND_ADDRESS", bind_address},
                          {"SERVER_BIND_PORT", bind_port},
                          {"SERVER_PUBLIC_STREAM_BASE_URL", public_base_url},
                          {"STREAM_SINGLE_BOT_PART_THRESHOLD", threshold}};
}

bool netloc_has_port(std::string_view netloc)
{
    // Drops the user part first, since its colon would look like a port: "user:x@host" is cut to
    // "host" and has none.
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos)
        netloc.remove_prefix(at + 1);
    // An IPv6 literal has colons of its own, so a port counts only after the closing bracket:
    // "[::1]" has none, "[::1]:8083" has one.
    if (!netloc.empty() && netloc.front() == '[')
        return netloc.find("]:") != std::string_view::npos;
    return netloc.find(':') != std::string_view::npos;
}

std::string compose_stream_base_url(std::string_view address, std::int64_t port)
{
    // The empty third argument makes stream_base_url build the prefix from address and port
    // instead of returning a configured one.
    return stream_base_url(address, port, {});
}

// Unlike the stored ports, zero is a valid value here and booleans are accepted. Examples: 250
// gives 100, -3 gives 0, 2.9 gives 2, true gives 1, and null or unreadable text gives
// kDefaultPartThreshold.
std::int64_t normalize_single_bot_part_threshold(const nlohmann::json& value)
{
    std::optional<std::int64_t> number;
    if (value.is_number_integer())
        number = value.get<std::int64_t>();
    else if (value.is_number_float())
        number = static_cast<std::int64_t>(value.get<double>());
    else if (value.is_boolean())
        number = value.get<bool>() ? 1 : 0;
    else if (value.is_string())
        number = parse_int_text(text::trim_ascii(value.get_ref<const std::string&>()));
    if (!number)
        return kDefaultPartThreshold;
    return std::clamp<std::int64_t>(*number, 0, 100);
}

ServerSettings saved_server_settings(const nlohmann::json& given, const Config* runtime)
{
    // A document that is not an object is replaced by an empty one, so the key lookups below work
    // and each field takes its fallback.
    const nlohmann::json settings = given.is_object() ? given : nlohmann::json::object();
    // One snapshot serves the whole function, so the live fields used below belong together even
    // if another thread replaces the values meanwhile.
    const ConfigValues live = runtime ? runtime->values() : ConfigValues{};
    // Without a runtime, `live` holds the defaults of ConfigValues, which must not pass for live
    // values; this returns nothing then, and also for a zero port, so that the next fallback
    // applies.
    const auto live_int = [runtime](std::int64_t value) -> std::optional<std::int64_t> {
        if (runtime == nullptr || value == 0)
            return std::nullopt;
        return value;
    };
    ServerSettings out;
    out.address = stored_text(settings, "SERVER_ADDRESS");
    if (out.address.empty())
        out.address = trimmed_or(runtime ? live.ADDRESS : "", "localhost");
    out.port = stored_int(settings, "SERVER_PORT").value_or(live_int(live.PORT).value_or(kDefaultServerPort));
    out.bind_address = stored_text(settings, "SERVER_BIND_ADDRESS");
    if (out.bind_address.empty())
        out.bind_address = trimmed_or(runtime ? live.BIND_ADDRESS : "", "127.0.0.1");
    // The live bind port comes before the public port. With SERVER_PORT 9000 stored and no bind
    // port, a live BIND_PORT of 8083 gives 8083; without a runtime the result is 9000.
    out.bind_port =
        stored_int(settings, "SERVER_BIND_PORT").value_or(live_int(live.BIND_PORT).value_or(out.port));
    // stored_text returns a temporary and the stripped view points into it, so the std::string
    // copy has to be made in this same statement.
    out.public_base_url =
        std::string(strip_trailing_slashes(stored_text(settings, "SERVER_PUBLIC_STREAM_BASE_URL")));
    // Has to come after address and port are settled, because the composed prefix is derived from
    // both.
    if (out.public_base_url.empty())
        out.public_base_url = compose_stream_base_url(out.address, out.port);
    // The threshold has no live fallback: a missing key gives the default even when a runtime is
    // passed. A stored 0 is kept.
    const auto threshold = settings.find("STREAM_SINGLE_BOT_PART_THRESHOLD");
    out.threshold =
        threshold == settings.end() ? kDefaultPartThreshold : normalize_single_bot_part_threshold(*threshold);
    return out;
}

ServerSettings saved_server_settings(const storage::settings::SettingsSource& source, const Config* runtime)
{
    auto read = storage::settings::read_settings(source);
    // A failed read is not reported; it counts as an empty document, so the caller still gets a
    // full record from the live values or defaults.
    return saved_server_settings(read.ok() ? *read : nlohmann::json::object(), runtime);
}

ServerSettings normalize_server_settings(std::string_view address,
                                         std::int64_t port,
                                         std::string_view bind_address,
                                         std::int64_t bind_port,
                                         std::int64_t threshold)
{
    ServerSettings out;
    out.address = trimmed_or(address, "localhost");
    out.port = port != 0 ? port : kDefaultServerPort;
    out.bind_address = trimmed_or(bind_address, "127.0.0.1");
    // Falls back to the public port just chosen, not to the fixed default: port 9000 with bind
    // port 0 listens on 9000.
    out.bind_port = bind_port != 0 ? bind_port : out.port;
    out.public_base_url = compose_stream_base_url(out.address, out.port);
    out.threshold = normalize_single_bot_part_threshold(threshold);
    return out;
}

Result<void> save_server_settings(const ServerSettings& settings, const SettingsIo& io)
{
    try {
        auto current = storage::settings::read_settings(io.read);
        // A failed read stops the save. Going on with an empty document would replace the stored
        // settings with these few keys alone. The throw leads to the shared logging and error
        // return below.
        if (!current.ok())
            throw std::runtime_error(current.error().message);
        nlohmann::json document = current->is_object() ? std::move(*current) : nlohmann::json::object();
        const nlohmann::json keys = settings.to_json();
        // Assigns key by key, so other entries of the document keep their values and existing
        // server keys are overwritten.
        for (const auto& [key, value] : keys.items())
            document[key] = value;
        auto saved = io.save ? io.save(document) : storage::settings::save_config(document);
        if (!saved.ok())
            throw std::runtime_error(saved.error().message);
        return ok_result();
    } catch (const std::exception& e) {
        logger()->error("Salvataggio impostazioni server fallito: {}", e.what());
        return Error(ErrorCode::io, e.what());
    }
}

// Applies the trimming and defaults again, so a record that did not pass through
// normalize_server_settings still gives usable values. The public base is taken from the record as
// it stands and may be empty; it is not composed here.
void apply_server_settings_to_runtime(const ServerSettings& settings, Config& runtime)
{
    ConfigValues values;
    values.ADDRESS = trimmed_or(settings.address, "localhost");
    values.PORT = settings.port != 0 ? settings.port : kDefaultServerPort;
    values.BIND_ADDRESS = trimmed_or(settings.bind_address, "127.0.0.1");
    values.BIND_PORT = settings.bind_port != 0 ? settings.bind_port : values.PORT;
    values.PUBLIC_STREAM_BASE_URL =
        std::string(strip_trailing_slashes(text::trim_ascii(settings.public_base_url)));
    values.SINGLE_BOT_PART_THRESHOLD = normalize_single_bot_part_threshold(settings.threshold);
    // Copied before `values` is moved into the runtime, because the moved-from string could no
    // longer be relied on for the export.
    const std::string exported = values.PUBLIC_STREAM_BASE_URL;
    runtime.set_values(std::move(values));
    ::setenv(kPublicBaseEnv, exported.c_str(), 1);
}

bool binds_beyond_loopback(std::string_view bind_address)
{
    const std::string address = text::to_lower_ascii(text::trim_ascii(bind_address));
    if (address.empty() || address == "localhost" || address == "::1" || address == "[::1]")
        return false;
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) != 127;
    // Whatever is not IPv4 text ends here, such as "::" or a host name. Names are not resolved, so
    // one that points to loopback still counts as reaching beyond.
    return true;
}

std::string
stream_test_url(std::string_view base_url, std::string_view message_id, std::string_view channel_id)
{
    const std::string base(strip_trailing_slashes(text::trim_ascii(base_url)));
    constexpr std::string_view kMulti = "qvmulti:";
    // "qvmulti:abc" becomes "<base>/multi/abc": the prefix is cut off before encoding and the
    // channel id is not used.
    if (message_id.starts_with(kMulti))
        return base + "/multi/" + qv::http::percent_encode(message_id.substr(kMulti.size()));
    return base + "/" + qv::http::percent_encode(message_id) +
           "?chid=" + qv::http::percent_encode(channel_id);
}

std::string guess_reachable_address()
{
    for (const char* target : {"8.8.8.8", "1.1.1.1"}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            continue;
        timeval timeout{0, 250000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(80);
        ::inet_pton(AF_INET, target, &remote.sin_addr);
        std::string found;
        // Connecting a UDP socket only picks the route: no packet leaves.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            char text[INET_ADDRSTRLEN] = {};
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
                found = text;
        }
        ::close(fd);
        // A loopback or unspecified address is no use to other machines, so the next target is
        // tried. The socket is already closed here, which keeps this early return free of leaks.
        if (!found.empty() && !found.starts_with("127.") && found != "0.0.0.0")
            return found;
    }
    // The buffer is zeroed and gethostname is given one byte less, so the name stays terminated
    // even if it is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return {};
    addrinfo hints{};
    // Limits the results to IPv4, which the cast to sockaddr_in in the loop below depends on.
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0)
        return {};
    std::string found;
    for (const addrinfo* at = list; at != nullptr && found.empty(); at = at->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
            !std::string_view(text).starts_with("127."))
            found = text;
    }
    ::freeaddrinfo(list);
    return found;
}

namespace {

struct Candidate
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
};

bool has_column(SQLite::Database& db, const char* table, const char* column)
{
    SQLite::Statement query(db, std::string("PRAGMA table_info(") + table + ")");
    while (query.executeStep())
        if (query.getColumn(1).getString() == column)
            return true;
    return false;
}

// Throws when the index cannot be opened or a query fails; run_connection_test turns that into a
// failed outcome.
std::vector<Candidate> test_candidates(const ConnectionTestInputs& inputs)
{
    auto opened = storage::index::open_index_connection(inputs.index_db);
    if (!opened.ok())
        throw std::runtime_error(opened.error().message);
    auto& db = **opened;
    // The query is assembled from the columns that exist, since naming an absent one would make
    // the statement fail. Without `status`, rows are not filtered by state.
    const bool with_status = has_column(db, "files", "status");
    const bool with_ext = has_column(db, "files", "ext");
    std::string sql = "SELECT CAST(message_id AS TEXT), CAST(channel_id AS TEXT), COALESCE(file_name, '') "
                      "FROM files WHERE ";
    if (with_status)
        sql += "status = 'active' AND ";
    // The parenthesis keeps the OR list together; without it the status condition would bind to
    // the first alternative alone.
    sql += "(";
    if (with_ext && !inputs.extensions.empty()) {
        // The stored extension is lowered and loses its outer dots, so ".MP4" matches the input
        // "mp4".
        sql += "lower(trim(COALESCE(ext, ''), '.')) IN (";
        for (std::size_t i = 0; i < inputs.extensions.size(); ++i)
            sql += i == 0 ? "?" : ", ?";
        sql += ") OR ";
    }
    sql += "lower(file_name) GLOB '*.mp4' OR lower(file_name) GLOB '*.mkv' OR lower(file_name) GLOB '*.avi' "
           "OR lower(file_name) GLOB '*.mov' OR lower(file_name) GLOB '*.webm') "
           // Ids that are not positive integers (encrypted ones too) sort last.
           "ORDER BY CASE WHEN CAST(message_id AS TEXT) GLOB '[0-9]*' AND CAST(message_id AS TEXT) NOT GLOB "
           "'*[^0-9]*' AND CAST(message_id AS INTEGER) > 0 THEN 0 ELSE 1 END, CAST(message_id AS INTEGER), "
           "file_name LIMIT 12";
    SQLite::Statement query(db, sql);
    // SQLite numbers parameters from 1. The bindings follow the set's order and match the
    // placeholders one for one; an empty set adds neither.
    int at = 1;
    if (with_ext)
        for (const auto& extension : inputs.extensions)
            query.bind(at++, extension);
    std::vector<Candidate> out;
    while (query.executeStep())
        out.push_back(
            {query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    return out;
}

/// One probe: the bytes received, or the failure's text.
std::variant<std::uint64_t, std::string> probe(qv::http::HttpClient& client, const std::string& url)
{
    qv::http::Request request;
    request.url = url;
    request.headers = {{"Range", "bytes=0-65535"}, {"User-Agent", kTestUserAgent}};
    // The range asks for 65536 bytes, but a server may ignore it and send the whole file, so the
    // download itself is capped as well.
    request.max_download_bytes = kTestBytes;
    auto answer = client.send(request);
    if (!answer.ok()) {
        const auto& error = answer.error();
        // The cap is the test's own limit: past it the server sent at least the bytes it asks for.
        if (error.kind == qv::http::ErrorKind::too_large)
            return static_cast<std::uint64_t>(kTestBytes);
        if (error.kind == qv::http::ErrorKind::status) {
            // The body is cut to 500 bytes before the UTF-8 repair, because the cut can fall
            // inside a character.
            const std::string detail(text::trim_ascii(text::valid_utf8(error.body.substr(0, 500))));
            const std::string head = "HTTP " + std::to_string(error.status);
            return detail.empty() ? head : head + ": " + detail;
        }
        return error.message;
    }
    const auto& response = answer.value();
    if (response.status != 200 && response.status != 206)
        return "HTTP " + std::to_string(response.status);
    const auto received = std::min<std::size_t>(response.body.size(), kTestBytes);
    // A good status with an empty body is still a failure: the test has to see data arrive.
    if (received == 0)
        return std::string("nessun byte ricevuto dal server");
    return static_cast<std::uint64_t>(received);
}

} // namespace

ConnectionTestOutcome run_connection_test(const ConnectionTestInputs& inputs)
{
    const std::string base(strip_trailing_slashes(text::trim_ascii(inputs.base_url)));
    try {
        const auto candidates = test_candidates(inputs);
        if (candidates.empty())
            return {false, "Nessun file video attivo trovato nel file manager per effettuare il test.", 0};
        // Owns the test's own client until the function returns; a client passed in is used but
        // not owned.
        std::unique_ptr<qv::http::HttpClient> own;
        qv::http::HttpClient* client = inputs.client;
        if (client == nullptr) {
            qv::http::ClientOptions options;
            options.connect_timeout = std::chrono::seconds(18);
            options.total_timeout = std::chrono::seconds(36);
            options.max_body_bytes = kTestBytes;
            options.user_agent = kTestUserAgent;
            own = std::make_unique<qv::http::HttpClient>(options);
            client = own.get();
        }
        std::vector<std::string> failures;
        // Tries at most three candidates, one after the other, and returns at the first success.
        // Earlier failures are then dropped; they are reported only when no probe succeeds.
        for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
            const auto& candidate = candidates[i];
            const auto outcome =
                probe(*client, stream_test_url(base, candidate.message_id, candidate.channel_id));
            if (const auto* bytes = std::get_if<std::uint64_t>(&outcome))
                return {true,
                        "Connessione effettuata.\nFile test " + std::to_string(i + 1) + ": " +
                            candidate.file_name + "\nEndpoint: " + base +
                            "\nDati ricevuti: " + std::to_string(*bytes) + " byte",
                        *bytes};
            failures.push_back(std::to_string(i + 1) + ". " + candidate.file_name + ": " +
                               std::get<std::string>(outcome));
        }
        std::string message = "Test stream non riuscito sui primi tre video trovati.\n";
        for (const auto& line : failures)
            message += "\n" + line;
        // Reached after each probe has failed; the message lists one numbered line per tried file
        // with its reason.
        return {false, message, 0};
    } catch (const std::exception& e) {
        return {false, std::string("Test connessione non completato: ") + e.what(), 0};
    }
}

} // namespace qv::streaming::http
