/*
 * Builds and edits the rclone configuration for the WebDAV share. The URL comes from the server
 * settings and the password from `rclone obscure`; both reach the file in a RemoteSection, which
 * section_text renders and with_section merges into the existing text. write_remote_section does
 * the read, merge and write, and has_remote_section later looks for the "type = webdav" entry that
 * section_text puts there.
 */
#include "exports/rclone/rclone_conf.h"

#include <chrono>

#include "base/atomic_file.h"
#include "base/process_runner.h"

#include <nlohmann/json.hpp>

namespace qv::exports::rclone {

namespace {

namespace fs = std::filesystem;

// A bound for a hung rclone, not a measure of a slow one: a starved machine takes well over 15 s to start it.
constexpr std::chrono::seconds kObscureBound{60};

// Carriage returns go too, so lines of a CRLF file compare like those of an LF file.
std::string trimmed(std::string_view text)
{
    const auto start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(start, end - start + 1));
}

/// The section name of a "[name]" line, or none.
std::optional<std::string> header_name(std::string_view line)
{
    const std::string text = trimmed(line);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return std::nullopt;
    return text.substr(1, text.size() - 2);
}

// The views point into `text`, which must outlive them. "a\n\nb" gives "a", "" and "b"; a final
// newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

} // namespace

RcloneFiles RcloneFiles::under(const fs::path& data_root)
{
    const fs::path dir = data_root / "plugin" / "server" / "rclone";
    return RcloneFiles{
        dir, dir / "rclone.conf", dir / "mount.json", dir / "rclone.log", dir / "cache", dir / "rc.htpasswd"};
}

std::string local_host_for(std::string_view bind_host)
{
    const std::string host = trimmed(bind_host);
    if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]")
        return "127.0.0.1";
    // An IPv6 host needs brackets before a port can follow: "::1" becomes "[::1]". The empty host
    // has returned above, so front() has a character to read.
    if (host.find(':') != std::string::npos && host.front() != '[')
        return "[" + host + "]";
    return host;
}

std::string share_url(std::string_view bind_host, std::int64_t port)
{
    return "http://" + local_host_for(bind_host) + ":" + std::to_string(port) + "/webdav/";
}

std::string local_share_url(const nlohmann::json& settings)
{
    std::int64_t port = 8083;
    // The first usable key wins and an unusable value moves on to the next: an empty
    // SERVER_BIND_PORT with SERVER_PORT 9000 gives 9000. Text must be one to five digits, which
    // also keeps stoll from throwing.
    for (const char* key : {"SERVER_BIND_PORT", "SERVER_PORT"}) {
        const auto it = settings.find(key);
        if (it == settings.end())
            continue;
        if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
            port = it->get<std::int64_t>();
            break;
        }
        if (it->is_string()) {
            const auto text = it->get<std::string>();
            if (!text.empty() && text.size() < 6 && text.find_first_not_of("0123456789") == std::string::npos) {
                port = std::stoll(text);
                break;
            }
        }
    }
    const auto host = settings.find("SERVER_BIND_ADDRESS");
    return share_url(host != settings.end() && host->is_string() ? host->get<std::string>() : std::string(), port);
}

Result<std::string> obscure_password(const std::string& password)
{
    ChildSetup setup;
    setup.input = password;
    QV_TRY(auto run, run_program_capture({"rclone", "obscure", "-"}, setup, kObscureBound, 4096));
    std::string out = trimmed(run.out);
    // Exit code 0 without output is a failure too, or the section would get an empty password.
    if (run.exit_code != 0 || out.empty())
        return Error(ErrorCode::unavailable,
                     "rclone obscure: " + (run.err.empty() ? "exit " + std::to_string(run.exit_code) : trimmed(run.err)));
    return out;
}

std::string section_text(const RemoteSection& section)
{
    return "[" + section.name + "]\n" + "type = webdav\n" + "url = " + section.url + "\n" + "vendor = other\n" +
           "user = " + section.user + "\n" + "pass = " + section.obscured_pass + "\n";
}

std::string with_section(std::string_view conf, const RemoteSection& section)
{
    // `skipping` is true inside a section with our name, whose old lines are dropped; `placed`
    // makes a second section of that name vanish instead of being written twice. With "[a]",
    // "[q]", "[b]" and section q, a is copied, q is rendered anew where it stood, and b follows
    // after a blank line. Lines before the first header are copied as well.
    std::string out;
    bool skipping = false;
    bool placed = false;
    for (const auto line : lines_of(conf)) {
        if (const auto name = header_name(line)) {
            // Our section's blank lines went with it; the next section keeps its separation.
            if (skipping && *name != section.name && !out.ends_with("\n\n"))
                out.push_back('\n');
            skipping = *name == section.name;
            if (skipping && !placed) {
                out += section_text(section);
                placed = true;
            }
        }
        if (!skipping)
            out.append(line).push_back('\n');
    }
    if (!placed) {
        if (!out.empty() && !out.ends_with("\n\n"))
            out.push_back('\n');
        out += section_text(section);
    }
    return out;
}

Result<void> write_remote_section(const fs::path& conf, const RemoteSection& section)
{
    auto current = read_file(conf);
    // Only a missing file counts as empty. On another read error, going on would replace the
    // existing file with one that holds our section alone.
    if (!current.ok() && current.error().code != ErrorCode::not_found)
        return current.error();
    return write_private_file_atomic(conf, with_section(current.ok() ? *current : std::string(), section));
}

bool has_remote_section(const fs::path& conf, std::string_view name)
{
    const auto conf_text = read_file(conf);
    if (!conf_text.ok())
        return false;
    bool inside = false;
    for (const auto line : lines_of(*conf_text)) {
        if (const auto header = header_name(line)) {
            // Each header decides anew, so a "type" entry of another section cannot match.
            inside = *header == name;
            continue;
        }
        if (!inside)
            continue;
        const std::string entry = trimmed(line);
        const auto equals = entry.find('=');
        if (equals != std::string::npos && trimmed(entry.substr(0, equals)) == "type" &&
            trimmed(entry.substr(equals + 1)) == "webdav")
            return true;
    }
    return false;
}

} // namespace qv::exports::rclone
