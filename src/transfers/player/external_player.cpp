/*
 * Finds an external video player, builds its argument vector and starts it detached with a cleaned
 * environment. A configured command is split into words and its program expanded and looked up;
 * failing that, known players are tried in order. The resolved command then gets options chosen by
 * the program's bare name, with the link last. Environment and lookup are parameters of the
 * resolving functions, so they can run without touching the real system.
 */
#include "transfers/player/external_player.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "base/logging.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ; // NOLINT: POSIX

namespace qv::transfers {

namespace {

auto logger()
{
    return log::get("download_manager");
}

// Reduces a program to the name the option tables compare with: "/usr/bin/MPV.exe" becomes "mpv".
// The directory has to go because a resolved command may start with a full path. The size test
// keeps a file named just ".exe" from becoming empty.
std::string program_key(const std::string& program)
{
    auto name = text::to_lower_ascii(std::filesystem::path(program).filename().string());
    if (name.size() > 4 && name.ends_with(".exe"))
        name.resize(name.size() - 4);
    return name;
}

std::string seconds_text(double seconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

// Expands $NAME and ${NAME} in one pass; inserted values are not scanned again, so a value
// containing "$" cannot loop.
std::string expand_vars(const std::string& text, const EnvMap& env)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        std::size_t start = i + 1;
        std::size_t end = start;
        const bool braced = text[start] == '{';
        if (braced) {
            end = text.find('}', start);
            // Without a closing brace the rest of the text is copied unchanged.
            if (end == std::string::npos) {
                out += text.substr(i);
                break;
            }
            ++start;
        } else {
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
        }
        const auto name = text.substr(start, end - start);
        // A "$" with no name after it, as in "$/", is an ordinary character.
        if (name.empty()) {
            out += text[i];
            continue;
        }
        const auto it = env.find(name);
        // An unknown variable stays as written, as a shell's expansion of the path would.
        out += it != env.end() ? it->second : text.substr(i, (braced ? end + 1 : end) - i);
        // Stops on the last character consumed, because the loop adds one. For "$HOME/bin" the
        // name ends at 5, i becomes 4 and the scan goes on at the slash; for "${HOME}/bin" i lands
        // on the brace at 6.
        i = braced ? end : end - 1;
    }
    return out;
}

} // namespace

std::vector<std::string> split_command(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    // Tracks whether a word has begun, separately from its text, so that a quoted empty argument
    // counts: mpv "a b" '' gives three words, the last one empty.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (quote == '"') {
            // Inside double quotes a backslash disappears only before one of these four
            // characters; before any other it stays in the word.
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < text.size() && std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)
                word += text[++i];
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'' || c == '"')
            quote = c;
        else if (c == '\\' && i + 1 < text.size())
            word += text[++i];
        else
            word += c;
    }
    if (quote != 0)
        return {text};
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

// Only the program word is expanded; the arguments pass through as they are. The tilde is handled
// after the variables, so one that comes out of a variable's value counts too.
std::optional<std::vector<std::string>>
resolve_player_command(std::vector<std::string> command, const EnvMap& env, const ProgramLookup& lookup)
{
    if (command.empty() || command.front().empty())
        return std::nullopt;
    auto program = expand_vars(command.front(), env);
    if (program == "~" || program.rfind("~/", 0) == 0) {
        // With HOME=/h, "~/bin/mpv" becomes "/h/bin/mpv". Without HOME the tilde stays and the
        // lookup decides; "~name" is not expanded.
        const auto home = env.find("HOME");
        if (home != env.end())
            program = home->second + program.substr(1);
    }
    const auto found = lookup(program);
    if (!found)
        return std::nullopt;
    command.front() = *found;
    return command;
}

const std::vector<std::string>& default_player_candidates()
{
    static const std::vector<std::string> kCandidates{"mpv", "vlc", "celluloid", "smplayer", "ffplay"};
    return kCandidates;
}

std::optional<std::vector<std::string>> find_video_player_command(const EnvMap& env, const ProgramLookup& lookup)
{
    // A configured player that does not resolve is not an error: the search goes on with the
    // candidates.
    if (const auto configured = env.find("QUIVERLY_PLAYER"); configured != env.end()) {
        if (auto command = resolve_player_command(split_command(configured->second), env, lookup))
            return command;
    }
    // List order is the order of preference, as the first candidate that resolves wins.
    for (const auto& candidate : default_player_candidates())
        if (auto command = resolve_player_command({candidate}, env, lookup))
            return command;
    return std::nullopt;
}

std::vector<std::string> player_args_for(const std::vector<std::string>& command)
{
    // A command that brings its own arguments gets no defaults, so the user's choice of options
    // stands.
    if (command.size() != 1)
        return {};
    const auto key = program_key(command.front());
    if (key == "mpv")
        return {"--force-window=yes"};
    if (key == "vlc")
        return {"--started-from-file", "--no-playlist-enqueue"};
    if (key == "ffplay")
        return {"-autoexit"};
    return {};
}

std::vector<std::string> player_start_args(const std::vector<std::string>& command, double start_seconds)
{
    // Written as a negated comparison so that NaN is refused along with zero and negatives.
    if (command.empty() || !(start_seconds > 0))
        return {};
    const auto key = program_key(command.front());
    const auto value = seconds_text(start_seconds);
    if (key == "mpv")
        return {"--start=" + value};
    if (key == "vlc")
        return {"--start-time=" + value};
    if (key == "ffplay")
        return {"-ss", value};
    // Any other player gets no offset option and is started without one.
    return {};
}

// Both helpers look at the original command, not the growing argv, so added options don't affect
// the single-word test. {"/usr/bin/mpv"} at 90.5 gives /usr/bin/mpv --force-window=yes
// --start=90.500 and the link.
std::vector<std::string> player_argv(const std::vector<std::string>& command, const std::string& link, double start_seconds)
{
    auto argv = command;
    for (auto& arg : player_args_for(command))
        argv.push_back(std::move(arg));
    for (auto& arg : player_start_args(command, start_seconds))
        argv.push_back(std::move(arg));
    argv.push_back(link);
    return argv;
}

std::string link_with_start(const std::string& link, double start_seconds)
{
    if (!(start_seconds > 0))
        return link;
    // The cast drops the fraction: 90.9 gives "#t=90", and 0.5 gives "#t=0".
    return link + "#t=" + std::to_string(static_cast<long long>(start_seconds));
}

EnvMap external_player_env(EnvMap env)
{
    // Erased first, so that without a saved original the player gets no LD_LIBRARY_PATH at all.
    // The saved value must be copied back before its own entry is removed.
    env.erase("LD_LIBRARY_PATH");
    if (const auto orig = env.find("LD_LIBRARY_PATH_ORIG"); orig != env.end()) {
        env["LD_LIBRARY_PATH"] = orig->second;
        env.erase("LD_LIBRARY_PATH_ORIG");
    }
    // The bundle's own locations would send the player to our Qt plugins and libraries.
    for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD", "QT_PLUGIN_PATH", "QML2_IMPORT_PATH"})
        env.erase(name);
    // Only these two values are dropped, since they would leave a Qt player without a visible
    // window; a choice such as "wayland" is kept.
    if (const auto qpa = env.find("QT_QPA_PLATFORM");
        qpa != env.end() && (qpa->second == "minimal" || qpa->second == "offscreen"))
        env.erase(qpa);
    return env;
}

EnvMap process_environment()
{
    EnvMap env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives A with "b=c".
        // For a repeated name, emplace keeps the first entry.
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            env.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return env;
}

std::optional<std::string> lookup_program(const std::string& program)
{
    if (program.find('/') != std::string::npos) {
        std::error_code ec;
        // The error_code overload makes a missing path a plain false instead of an exception.
        // Directories are refused here, although they often pass the X_OK test.
        if (std::filesystem::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0)
            return program;
        return std::nullopt;
    }
    if (const auto found = find_on_path(program))
        return found->string();
    return std::nullopt;
}

bool spawn_external_player(const std::vector<std::string>& command, const std::string& link, double start_seconds)
{
    if (command.empty())
        return false;
    const auto argv = player_argv(command, link, start_seconds);
    std::vector<std::string> env;
    for (const auto& [name, value] : external_player_env(process_environment()))
        env.push_back(name + "=" + value);
    // The log text is built from the command rather than argv, so the link and the added options
    // don't appear in it.
    std::string shown;
    for (const auto& word : command)
        shown += (shown.empty() ? "" : " ") + word;
    if (!spawn_detached(argv, env)) {
        logger()->warn("Avvio player esterno fallito ({}): avvio non riuscito", shown);
        return false;
    }
    logger()->info("Stream aperto con player esterno: {}", shown);
    return true;
}

} // namespace qv::transfers
