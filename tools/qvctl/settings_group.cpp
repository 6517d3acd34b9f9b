// qvctl settings ...: start at login and the identifier encryption, through the same functions as the
// Settings page.

#include <filesystem>
#include <system_error>

#include "identities/identifier_key_guard.h"
#include "launcher/autostart.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/formats/identifier_crypto.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

/// The `quiverly` installed beside this qvctl.
fs::path installed_program()
{
    std::error_code ec;
    // canonical resolves the link to the real binary, so a qvctl started through a symlink still
    // finds the folder it is installed in. The error code form lets the failure be reported with a
    // hint about --exe.
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    if (ec)
        throw Failure("settings autostart: the folder of qvctl is unknown; give --exe PATH");
    return self.parent_path() / "quiverly";
}

// The match is exact and case-sensitive, so "On" is refused; `what` names the setting in the
// error.
bool on_off(const std::string& word, const char* what)
{
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    throw UsageError(std::string(what) + ": on or off");
}

int autostart(const Context& ctx)
{
    ctx.max_words(3);
    const bool enabled = on_off(ctx.cl.word(2, "autostart on|off"), "autostart");
    // --exe takes precedence. Without it the neighbouring program is looked up only when enabling,
    // so switching off still works where the folder of qvctl cannot be determined.
    launcher::AutostartEnvironment environment;
    if (const auto exe = ctx.cl.option("exe"))
        environment.executable = fs::absolute(typed_path(*exe));
    else if (enabled)
        environment.executable = installed_program();
    const launcher::AutostartOutcome outcome =
        launcher::set_autostart(enabled, launcher::kAutostartAppName, environment);
    ctx.print(json{{"ok", outcome.ok}, {"message", outcome.message}}, outcome.message);
    // The message is printed in both cases; only the exit code separates success from failure.
    return outcome.ok ? 0 : 1;
}

int security(const Context& ctx)
{
    ctx.max_words(2);
    const storage::EncryptionSettings stored = storage::encryption_settings_now();
    // Starts from the stored values, so changing just the key or just the switch keeps the other.
    // With neither option the stored choice is saved again as it stands.
    identities::SecurityChoice choice{stored.enabled, stored.key};
    if (const auto encryption = ctx.cl.option("encryption"))
        choice.enabled = on_off(*encryption, "--encryption");
    if (const auto key = ctx.cl.option("key")) {
        // Command arguments can show up in process listings and shell history, so anything but "-"
        // is refused.
        if (*key != "-")
            throw UsageError("--key takes '-': the key is read from standard input, never from an argument");
        choice.key = read_token_from_stdin();
    }
    const identities::SecuritySaveOutcome outcome = identities::save_security_settings(
        choice, storage::data_root(), identities::IdentifierPlaces::current());
    // Only the kind `saved` counts as success; any other outcome prints its message and returns 1.
    const bool saved = outcome.kind == identities::SecuritySaveOutcome::Kind::saved;
    ctx.print(json{{"ok", saved}, {"message", outcome.message}}, outcome.message);
    return saved ? 0 : 1;
}

} // namespace

int run_settings(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "settings command (autostart, security)");
    if (command == "autostart")
        return autostart(ctx);
    if (command == "security")
        return security(ctx);
    throw UsageError("unknown settings command (autostart, security)");
}

} // namespace qv::qvctl
