#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/catalog/library_scan.h"
#include "media/catalog/music_albums.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/media_name_parser.h"
#include "storage/sqlite/connection.h"

// The music library scan: the library's files read from the index in a stream into media items (tracks,
// images, album information files, written 750 at a time), album buckets rebuilt from those items (or, for
// a metadata refresh, taken from the stored catalogue) and handed to the album step in batches. The rules
// that decide which files make an album live here: the catalogue path (folder chain or the caption's
// `Path:` line), container and disc folders, singles, the album key and the genre hints of folder names.
// The catalogue is updated in place: items keep their ids under their keys, albums are found again by
// their identity, and only a completed scan removes what it neither wrote nor confirmed. Thread: a worker
// thread, never the GUI thread.
namespace qv::media::catalog {

inline constexpr std::size_t kMusicItemBatch = 750;

/// One of the twelve container folder names (by norm_key).
[[nodiscard]] bool is_music_container_folder(std::string_view name);
/// "CD1", "Disc 02", "disco 3": cd, disc, disk or disco, blanks, zeros, one to three digits.
[[nodiscard]] bool is_music_disc_folder(std::string_view name);
/// The folder names (trimmed) that are genre hints.
[[nodiscard]] std::vector<std::string> music_folder_genres(const std::vector<std::string>& parts);
/// The folder names of the caption's first "Path:" (or "Percorso:") line, as the tree restore reads them.
[[nodiscard]] std::vector<std::string> music_caption_path_parts(std::string_view caption);

struct MusicCatalogPath
{
    std::string catalog_path;
    std::string source_path;
    std::string source_container;
    bool caption_used = false;
};

[[nodiscard]] MusicCatalogPath music_catalog_path_for_row(storage::sqlite::Database& index,
                                                          const storage::media::MediaLibrary& library,
                                                          const std::string& folder_id,
                                                          FolderMemo& memo,
                                                          std::string_view caption);

struct MusicAlbumIdentity
{
    std::string album_key;
    std::string artist_name;
    std::string album_title;
    std::string tidal_album_id;
    std::optional<int> year;
    std::vector<std::string> quality_flags;
    std::string album_folder;
    std::string album_folder_id;
    storage::media::TrackFile track;
    std::vector<std::string> relative_parts;
    std::string source_container;
    std::vector<std::string> folder_genres;
};

/// The album a file belongs to, from its known catalogue path (a media item's `path`) or else its folder.
[[nodiscard]] MusicAlbumIdentity music_album_identity(storage::sqlite::Database& index,
                                                      const storage::media::MediaLibrary& library,
                                                      const std::string& folder_id,
                                                      std::string_view file_name,
                                                      FolderMemo& memo,
                                                      std::string_view known_path = {});

/// The music branch of the library scan: a full scan, or with `refresh_metadata` a refresh from the
/// catalogue or from the scanned tracks. Its texts end the job; the counts go under `music`.
[[nodiscard]] ScanResult run_music_scan(const storage::media::MediaDb& media,
                                        const std::filesystem::path& index,
                                        const storage::media::MediaLibrary& library,
                                        std::int64_t job,
                                        const ScanOptions& options,
                                        const ScanControl& control);

} // namespace qv::media::catalog
