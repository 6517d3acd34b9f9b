#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded_replace.h"
#include "base/result.h"

// The bot's commands.json as its editors (the Bot page, qvctl) see it: loaded into the editor's table,
// checked and saved merged with what the bot's loader or another editor wrote meanwhile, under the
// file's guarded-replace lock. A file that does not parse is never replaced without the owner's yes.
namespace qv::bot::admin {

enum class CommandsFileState
{
    missing,
    empty,
    invalid, // present, not an object with a commands array that parses
    ok,
};

[[nodiscard]] const char* commands_file_state_name(CommandsFileState state);

/// Where a media text (a command's media, a media button's argument, an image icon) leads.
enum class MediaPlace
{
    missing, // names no existing file
    inside,  // a file the bot may send
    outside, // an existing file outside the bot's folders: the bot refuses it
};

using MediaClassifier = std::function<MediaPlace(std::string_view text)>;

/// The bot's rule: resolve_media_path over the default bases, then the bot's confinement. Blocking.
[[nodiscard]] MediaPlace classify_media_text(std::string_view text);

/// The normal forms of a record's buttons and targets.
[[nodiscard]] nlohmann::ordered_json normalize_buttons(const nlohmann::ordered_json& buttons);
[[nodiscard]] nlohmann::ordered_json normalize_targets(const nlohmann::ordered_json& targets);

/// The stop message of the save's checks over a table (triggers, then each custom record's buttons in
/// order); empty when the table may be saved.
[[nodiscard]] std::string check_command_table(const nlohmann::ordered_json& table);

struct CommandSaveOptions
{
    /// The file does not parse and the owner said yes: its bytes go to commands.json.invalid-<stamp>
    /// (0600) first. Without it such a file answers corrupt and stays.
    bool replace_invalid = false;
    /// Empty: classify_media_text.
    MediaClassifier classify;
};

struct CommandSaveOutcome
{
    nlohmann::ordered_json written = nlohmann::ordered_json::array(); // the commands now in the file
    /// The editor's table after the merge: its own order, records added elsewhere appended.
    nlohmann::ordered_json table = nlohmann::ordered_json::array();
    int merged = 0; // changes from elsewhere taken in
    /// "Media fuori dalle cartelle del bot: il bot non lo invierà: <text>" lines, one per text.
    std::vector<std::string> warnings;
    std::filesystem::path invalid_copy;
};

/// The save's answer: "Comandi salvati correttamente." and its warnings, one a line.
[[nodiscard]] std::string save_message(const CommandSaveOutcome& outcome);
/// "commands.json era cambiato altrove: unite {n} modifiche"; empty when nothing was merged.
[[nodiscard]] std::string merge_status(const CommandSaveOutcome& outcome);

class CommandTableDocument
{
public:
    /// The editor's load: the file merged with the system commands and normalised, rewritten (guarded,
    /// 0600, indent 4) when missing, empty or different; an unparsable file is kept as it is and gives
    /// the system commands alone. Never fails: faults are logged. Blocking (files).
    [[nodiscard]] static CommandTableDocument load(const std::filesystem::path& path);

    /// The editor's state taken up again (qvctl's state file): `table` as a load gave it, so that its
    /// custom records are what "unchanged here" means for the next save. No file is read.
    [[nodiscard]] static CommandTableDocument resume(const std::filesystem::path& path,
                                                     const nlohmann::ordered_json& table);

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] CommandsFileState state() const { return m_state; }

    [[nodiscard]] const std::string& invalid_reason() const { return m_invalid_reason; }

    /// The editor's table: the thirteen system records, then the custom ones sorted.
    [[nodiscard]] const nlohmann::ordered_json& table() const { return m_table; }

    /// The save of `table` (the editor's, in its order). A stop of the checks answers invalid_argument
    /// with its message and writes nothing. A record the user left as loaded takes the file's current
    /// one; one changed or added here wins; one removed here goes unless changed elsewhere; one added
    /// elsewhere stays. On success the document's baseline becomes what was written. Blocking.
    [[nodiscard]] Result<CommandSaveOutcome> save(const nlohmann::ordered_json& table,
                                                  const CommandSaveOptions& options = {});

private:
    std::filesystem::path m_path;
    CommandsFileState m_state = CommandsFileState::missing;
    std::string m_invalid_reason;
    nlohmann::ordered_json m_table = nlohmann::ordered_json::array();
    /// The custom records as loaded (or last saved), in the saved form: what "unchanged here" means.
    nlohmann::ordered_json m_baseline = nlohmann::ordered_json::array();
};

/// <data root>/plugin/bot/media, the folder chosen media files are copied into.
[[nodiscard]] std::filesystem::path bot_media_dir();

/// Copies `source` into the bot's media folder (atomic, 0600; a taken name becomes "<stem> (2)<ext>",
/// then 3, ...) and gives the text a record stores: "plugin/bot/media/<name>". A file already in that
/// folder is not copied again. Blocking (files).
[[nodiscard]] Result<std::string> copy_into_bot_media(const std::filesystem::path& source);

} // namespace qv::bot::admin
