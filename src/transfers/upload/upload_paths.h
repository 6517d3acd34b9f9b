#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stop_token.h"

// What the upload engine does with source files: names it never sends, the streaming walk of a watched
// folder, caption paths, TMDB ids in names, hidden aliases, and the completeness of a split upload.
namespace qv::transfers::upload {

/// Prefix of the hidden alias folders made beside source files; the walk never enters them.
inline constexpr std::string_view kAliasDirPrefix = ".quiverly_upload_";

/// .nomedia, .DS_Store, Thumbs.db, desktop.ini (trimmed, any case).
[[nodiscard]] bool is_upload_junk_name(std::string_view name);

/// One step of the walk: a directory's marker (`file` empty) before the directory's new files.
struct UploadWalkEntry
{
    std::filesystem::path directory;
    std::optional<std::string> file;
};

/// The depth-first walk of a watched folder, produced one entry at a time. Each directory is listed whole
/// before any of its files is handed out (so a file may be deleted once sent); symbolic links are neither
/// followed nor taken as files; alias folders and junk names are left out; what cannot be read is skipped.
/// With `reconcile` up to three sweeps run, each handing out only files not seen before, while a sweep
/// still finds some. The stop token is read before every entry, directory and file.
class UploadTreeWalk
{
public:
    UploadTreeWalk(const std::filesystem::path& folder, StopToken stop, bool reconcile = false);

    /// The next entry, or none once the walk has ended.
    [[nodiscard]] std::optional<UploadWalkEntry> next();

private:
    bool begin_sweep();
    bool list_next_directory();

    std::filesystem::path m_root;
    StopToken m_stop;
    int m_sweeps_left;
    bool m_found_in_sweep = false;
    bool m_done = false;
    std::vector<std::filesystem::path> m_stack;
    std::set<std::string> m_seen;
    std::deque<UploadWalkEntry> m_ready;
};

/// A local name as Telegram and the caption get it: ill-formed UTF-8 replaced by U+FFFD (Telegram refuses
/// such text), control characters as blanks (a line feed would end the caption's line), and cut, its
/// extension kept, where the replacement made it longer than a file name may be.
[[nodiscard]] std::string upload_display_name(std::string_view local_name);

/// "Path: <directory of path relative to folder>", or "Path:" for a file directly in the folder or when no
/// relative path can be formed; its folder names in upload_display_name's form.
[[nodiscard]] std::string caption_path_line(const std::filesystem::path& folder, const std::filesystem::path& path);

/// The TMDB id written in a name ("tmdb-550", "tmdbid=00042"), leading zeros removed; none without one.
[[nodiscard]] std::optional<std::string> extract_tmdb_id_from_name(std::string_view name);
/// The base name without its TMDB token (and the brackets around it), extension kept; never empty.
[[nodiscard]] std::string sanitize_tmdb_from_filename(std::string_view name);

struct UploadAlias
{
    std::filesystem::path path;      // the second name of the source's data
    std::filesystem::path directory; // the hidden folder holding it
};

/// A hidden folder (0700, unique name) beside the source holding `upload_name` as a hard link to it, else
/// a symbolic link, else a copy keeping times and mode. `upload_name` must be a plain file name.
[[nodiscard]] Result<UploadAlias> make_upload_alias(const std::filesystem::path& source, const std::string& upload_name);
/// Removes an alias folder and what it holds, ignoring every error; nothing for an empty path.
void cleanup_upload_alias(const std::filesystem::path& directory);

/// One index row that matches a local source file.
struct IndexedPartRow
{
    std::string file_name, ext, caption;
};

struct MultipartCompletion
{
    bool complete = false;
    bool is_multipart = false;
    std::string note;
};

/// Whether the rows hold the whole file: a plain copy at once, or every part of one split group.
[[nodiscard]] MultipartCompletion multipart_db_completion(const std::vector<IndexedPartRow>& rows);

/// Windows long-path forms; this build targets Linux, where paths are returned unchanged.
[[nodiscard]] std::string strip_windows_long_prefix(const std::string& path);
[[nodiscard]] std::string get_long_path(const std::string& path);

} // namespace qv::transfers::upload
