#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// External video players: finding one (QUIVERLY_PLAYER, else the usual candidates), its default
// arguments, the start offset, and the environment it gets, free of this application's packaged runtime.
// Players start detached, in a session of their own, from an argument vector.
namespace qv::transfers {

using EnvMap = std::map<std::string, std::string>;
/// Whether a program name or path resolves (a path must exist, a bare name is looked up on PATH).
using ProgramLookup = std::function<std::optional<std::string>(const std::string& program)>;

/// POSIX shell words; an unbalanced quote gives the whole text as one word.
[[nodiscard]] std::vector<std::string> split_command(const std::string& text);
/// `~` and $VAR / ${VAR} in the program expanded; a program with a "/" must exist, any other is looked up;
/// the arguments after it are kept. None when it does not resolve.
[[nodiscard]] std::optional<std::vector<std::string>>
resolve_player_command(std::vector<std::string> command, const EnvMap& env, const ProgramLookup& lookup);
[[nodiscard]] const std::vector<std::string>& default_player_candidates();
/// QUIVERLY_PLAYER when it is set and resolves, else the first candidate that resolves.
[[nodiscard]] std::optional<std::vector<std::string>> find_video_player_command(const EnvMap& env,
                                                                               const ProgramLookup& lookup);
/// mpv: --force-window=yes; vlc: --started-from-file --no-playlist-enqueue; ffplay: -autoexit; only for a
/// bare program without arguments.
[[nodiscard]] std::vector<std::string> player_args_for(const std::vector<std::string>& command);
/// mpv --start=<s>, vlc --start-time=<s>, ffplay -ss <s>, three decimals, only above 0.
[[nodiscard]] std::vector<std::string> player_start_args(const std::vector<std::string>& command, double start_seconds);
/// The command, its default arguments, the start offset and the link last.
[[nodiscard]] std::vector<std::string>
player_argv(const std::vector<std::string>& command, const std::string& link, double start_seconds);
/// The link with "#t=<whole seconds>" above 0.
[[nodiscard]] std::string link_with_start(const std::string& link, double start_seconds);
/// The application's environment without the packaged runtime's variables: LD_LIBRARY_PATH back to
/// LD_LIBRARY_PATH_ORIG, the AppImage and Qt plugin variables gone, a headless QT_QPA_PLATFORM gone.
[[nodiscard]] EnvMap external_player_env(EnvMap env);

[[nodiscard]] EnvMap process_environment();
/// find_on_path for bare names; an existing file for paths.
[[nodiscard]] std::optional<std::string> lookup_program(const std::string& program);
/// Starts the player with the player's environment; false (logged) when it did not start.
bool spawn_external_player(const std::vector<std::string>& command, const std::string& link, double start_seconds);

} // namespace qv::transfers
