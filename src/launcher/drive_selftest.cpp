/*
 * Checks whether the Drive backup path could work and reports it as one line of JSON plus an exit
 * code. run_drive_selftest loads the backend through the hooks, inspects the first credentials
 * file it finds, asks for an authorisation URL and checks it, then reads the settings page's
 * import error. A hook failure passed through unwrap becomes a SelftestFailure, which ends the
 * sequence early and leaves the later fields at their starting values.
 */
#include "launcher/drive_selftest.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include "base/json_text.h"

namespace qv::launcher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An explicit port is required, because QUrl::port gives -1 when the text has none: http with host
// localhost and port 8080 passes, the same address without a port does not.
bool is_localhost_redirect(const std::string& uri)
{
    const QUrl url(QString::fromStdString(uri));
    const QString host = url.host();
    return (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")) && url.port() > 0;
}

// Carries a failed step out of the sequence with a label, so that the record can show it as
// "<type>: <message>".
class SelftestFailure final : public std::runtime_error
{
public:
    SelftestFailure(std::string type, const std::string& message)
        : std::runtime_error(message)
        , m_type(std::move(type))
    {}

    [[nodiscard]] const std::string& type() const { return m_type; }

private:
    std::string m_type;
};

// Returns the value or throws with the given label. The result is taken by value, so its content
// can be moved out.
template <class T> T unwrap(Result<T> result, const char* type)
{
    if (!result)
        throw SelftestFailure(type, result.error().message);
    return std::move(result).value();
}

// Result<void> arguments pick this overload, since a plain function wins over an equally good
// template.
void unwrap(const Result<void>& result, const char* type)
{
    if (!result)
        throw SelftestFailure(type, result.error().message);
}

/// The client file's authorisation endpoint (Google's when it names none).
std::string auth_endpoint_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off a broken file gives a discarded value, which is not an object, so
    // the loop finds nothing and the default endpoint is returned.
    const json doc = json::parse(text.str(), nullptr, false);
    for (const char* kind : {"installed", "web"}) {
        // The contains test has to come first: operator[] on a const json object requires the key
        // to exist.
        if (doc.is_object() && doc.contains(kind) && doc[kind].is_object()) {
            const auto uri = doc[kind].find("auth_uri");
            if (uri != doc[kind].end() && uri->is_string() && !uri->get<std::string>().empty())
                return uri->get<std::string>();
        }
    }
    return "https://accounts.google.com/o/oauth2/auth";
}

/// The URL goes to that endpoint and names a redirect to `localhost`.
bool auth_url_checks_out(const std::string& text, const std::string& endpoint)
{
    // rfind from position 0 is a prefix test. The added "?" makes the endpoint match to its end,
    // so an endpoint ending in "auth" does not accept a URL that goes on with "auth2?".
    if (text.rfind(endpoint + "?", 0) != 0)
        return false;
    const QUrlQuery query(QUrl(QString::fromStdString(text)).query());
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    return redirect.scheme() == QLatin1String("http") && redirect.host() == QLatin1String("localhost");
}

} // namespace

CredentialsInspection inspect_credentials(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec(errno, std::generic_category());
        return {false, "invalid", "credentials.json non leggibile: " + ec.message()};
    }
    std::ostringstream text;
    text << in.rdbuf();
    const json doc = json::parse(text.str(), nullptr, false);
    const char* invalid = "credentials.json non valido: serve un client OAuth Desktop.";
    if (doc.is_discarded() || !doc.is_object())
        return {false, "invalid", invalid};
    // A file with an "installed" object is accepted at once; its fields are not looked at, and a
    // "web" object beside it is ignored.
    if (auto installed = doc.find("installed"); installed != doc.end() && installed->is_object())
        return {true, "desktop", "OAuth Desktop valido."};
    auto web = doc.find("web");
    if (web == doc.end() || !web->is_object())
        return {false, "invalid", invalid};
    // One fitting redirect is enough. Entries that are not strings are skipped, and a missing or
    // non-array list falls through to the "web" refusal.
    if (auto uris = web->find("redirect_uris"); uris != web->end() && uris->is_array()) {
        for (const auto& uri : *uris) {
            if (uri.is_string() && is_localhost_redirect(uri.get<std::string>()))
                return {true, "web-localhost", "OAuth Web con redirect localhost valido."};
        }
    }
    return {false,
            "web",
            "Le credenziali incluse sono di tipo Web e non hanno una redirect URI localhost. Serve un OAuth "
            "Client di "
            "tipo Desktop app."};
}

DriveSelftestHooks default_drive_selftest_hooks()
{
    DriveSelftestHooks hooks;
    hooks.load_backend = [] {
        return Result<void>(Error(ErrorCode::unsupported, "Drive backend not built in"));
    };
    hooks.capture_auth_url = [](const fs::path&) {
        return Result<std::string>(Error(ErrorCode::unsupported, "Drive backend not built in"));
    };
    hooks.settings_drive_import_error = [] {
        return Result<std::string>(std::string("Drive backend not built in"));
    };
    return hooks;
}

DriveSelftestResult run_drive_selftest(const LauncherDirs& dirs, const DriveSelftestHooks& hooks)
{
    // Filled with failing values first, so these keys are in the output however early a step
    // throws.
    json record = {
        {"res_dir", dirs.res_dir.string()},
        {"root_dir", dirs.root_dir.string()},
        {"sys_path_head", json::array({dirs.res_dir.string(), dirs.app_dir.string()})},
        {"backend_drive_import", false},
        {"settings_drive_import", false},
        {"credentials_path", ""},
        {"credentials_ok", false},
        {"credentials_kind", ""},
        {"oauth_url_callback_ok", false},
        {"error", ""},
    };
    try {
        // With the default hooks the run ends here: error becomes "ImportError: Drive backend not
        // built in" and the exit code is 2.
        unwrap(hooks.load_backend(), "ImportError");
        record["backend_drive_import"] = true;
        // The order is the precedence: files under the resource folder come before the one in the
        // data folder.
        const fs::path candidates[] = {
            dirs.res_dir / "resources" / "google_drive_credentials.json",
            dirs.res_dir / "resources" / "credentials.json",
            dirs.res_dir / "google_drive_credentials.json",
            dirs.res_dir / "credentials.json",
            dirs.root_dir / "credentials.json",
        };
        for (const auto& candidate : candidates) {
            std::error_code ec;
            if (!fs::is_regular_file(candidate, ec))
                continue;
            const auto inspection = inspect_credentials(candidate);
            record["credentials_path"] = candidate.string();
            record["credentials_ok"] = inspection.usable;
            record["credentials_kind"] = inspection.kind;
            record["credentials_message"] = inspection.message;
            if (inspection.usable) {
                // Only the URL is wanted; the flow's own failure does not count.
                if (auto url = hooks.capture_auth_url(candidate)) {
                    const std::string& text = url.value();
                    // When the hook gives no URL this field stays false and nothing is written to
                    // "error", yet the exit code is still 2.
                    record["oauth_url_callback_ok"] = auth_url_checks_out(text, auth_endpoint_of(candidate));
                }
            }
            // The first file that exists settles the matter, even an unusable one; later
            // candidates are not tried as a fallback.
            break;
        }
        // Two kinds of failure: an error from the hook throws, while a text that is not empty is
        // recorded as the reason the import failed.
        const std::string import_error = unwrap(hooks.settings_drive_import_error(), "ImportError");
        record["settings_drive_import"] = import_error.empty();
        record["settings_drive_import_error"] = import_error;
    } catch (const SelftestFailure& failure) {
        record["error"] = failure.type() + ": " + failure.what();
        record["traceback"] = failure.type() + ": " + failure.what();
    }
    DriveSelftestResult result;
    qv::json::Style style;
    style.separators = qv::json::Style::Separators::spaced;
    style.sort_keys = true;
    style.ensure_ascii = false;
    result.line = "QUIVERLY_DRIVE_SELFTEST=" + qv::json::write(record, style);
    // All four checks must hold, so a run without a credentials file ends with 2 even when the
    // backend loads.
    const bool all = record["backend_drive_import"].get<bool>() &&
                     record["settings_drive_import"].get<bool>() && record["credentials_ok"].get<bool>() &&
                     record["oauth_url_callback_ok"].get<bool>();
    result.exit_code = all ? 0 : 2;
    return result;
}

} // namespace qv::launcher
