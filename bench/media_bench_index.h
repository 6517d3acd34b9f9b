/*
 * Fills an index database with rows whose ids, names, sizes and years are all computed from loop
 * counters, so every run gets the same data. build_index creates the tables, opens one connection
 * and inserts the films, then hands that connection to build_music for the tracks. Both work
 * inside one transaction, so a throw before the commit rolls all the rows back. Rows are added
 * without looking for existing ones, so the path should lead to an index that does not hold them
 * yet.
 */
#pragma once

// The large index the media benchmarks share: one library root holding 100 000 active files in 1 000
// folders, films named "Title NNNNN (YYYY).mkv", one film in a hundred split in three parts, and a music
// root of 100 000 tracks, 12 per album folder, under 100 artist folders. Written once per run.

#include <filesystem>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "storage/index/index_db.h"

namespace qv::bench::media_index {

namespace fs = std::filesystem;
namespace idx = qv::storage::index;

constexpr int kFiles = 100'000;
constexpr int kFolders = 1'000;
constexpr const char* kRoot = "films";
constexpr int kTracks = 100'000;
constexpr int kTracksPerAlbum = 12;
constexpr int kArtists = 100;
constexpr const char* kMusicRoot = "music";

// Opens no transaction of its own: outside the caller's, every insert would commit by itself.
inline void build_music(SQLite::Database& db)
{
    db.exec(fmt::format(
        "INSERT INTO folders (id, name, path, parent_folders, status) VALUES ('{}', 'Musica', '', "
        "'0000000000', 'active')",
        kMusicRoot));
    SQLite::Statement folder(
        db,
        "INSERT INTO folders (id, name, path, parent_folders, status) VALUES (?, ?, '', ?, "
        "'active')");
    for (int a = 0; a < kArtists; ++a) {
        // SQLite refuses new binds on a stepped statement until it is reset.
        folder.reset();
        folder.bind(1, fmt::format("ar{:03d}", a));
        folder.bind(2, fmt::format("Artista {:03d}", a));
        folder.bind(3, kMusicRoot);
        folder.exec();
    }
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_id, file_name, date, caption, "
        "parent_id, type, ext, status) VALUES (?, '-1002', ?, '', ?, '2024-01-01', '', ?, "
        "'file', '.flac', 'active')");
    // Rounded up: 100 011 / 12 gives 8 334 albums. Rounding down would leave the last four tracks
    // without a folder.
    const int albums = (kTracks + kTracksPerAlbum - 1) / kTracksPerAlbum;
    int track = 0;
    for (int album = 0; album < albums; ++album) {
        const std::string id = fmt::format("al{:05d}", album);
        folder.reset();
        folder.bind(1, id);
        folder.bind(2, fmt::format("Album {:05d} ({})", album, 1960 + album % 60));
        folder.bind(3, fmt::format("ar{:03d}", album % kArtists));
        folder.exec();
        // The second condition cuts the last album short: al08333 gets only tracks 99 997 to 100
        // 000.
        for (int n = 1; n <= kTracksPerAlbum && track < kTracks; ++n) {
            file.reset();
            // The increment must come first, since the binds below use the new number. Message ids
            // repeat those of the films; the channel tells them apart.
            file.bind(1, std::to_string(++track));
            file.bind(2, 30'000'000 + track);
            file.bind(3, fmt::format("{:02d} - Brano {:06d}.flac", n, track));
            file.bind(4, id);
            file.exec();
        }
    }
}

inline void build_index(const fs::path& path)
{
    if (!idx::create_tables(path).ok())
        throw std::runtime_error("index");
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    // Set before the transaction begins, because SQLite does not change this setting inside one.
    db.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction tx(db);
    db.exec(
        fmt::format("INSERT INTO folders (id, name, path, parent_folders, status) VALUES ('{}', 'Film', '', "
                    "'0000000000', 'active')",
                    kRoot));
    SQLite::Statement folder(
        db,
        "INSERT INTO folders (id, name, path, parent_folders, status) VALUES (?, ?, '', ?, "
        "'active')");
    for (int f = 0; f < kFolders; ++f) {
        folder.reset();
        folder.bind(1, fmt::format("f{:04d}", f));
        folder.bind(2, fmt::format("Cartella {:04d}", f));
        folder.bind(3, kRoot);
        folder.exec();
    }
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_id, file_name, date, caption, "
        "parent_id, type, ext, status) VALUES (?, '-1001', ?, '', ?, '2024-01-01', '', ?, "
        "'file', ?, 'active')");
    int message = 0;
    // Counts films but stops on files: every 100 films give 102 files, so 98 038 films make up the
    // 100 000.
    for (int film = 0; message < kFiles; ++film) {
        const std::string base = fmt::format("Title {:05d} ({}).mkv", film, 1950 + film % 70);
        const std::string parent = fmt::format("f{:04d}", film % kFolders);
        // The second test keeps a split film from overshooting kFiles.
        const bool split = film % 100 == 0 && message + 3 <= kFiles;
        for (int part = 1; part <= (split ? 3 : 1); ++part) {
            file.reset();
            file.bind(1, std::to_string(++message));
            file.bind(2, 1'000'000 + film);
            // Film 100 becomes "Title 00100 (1980).mkv.001" to ".003", with the part suffix as its
            // ext too.
            file.bind(3, split ? fmt::format("{}.{:03d}", base, part) : base);
            file.bind(4, parent);
            file.bind(5, split ? fmt::format(".{:03d}", part) : std::string(".mkv"));
            file.exec();
        }
    }
    build_music(db);
    tx.commit();
}

} // namespace qv::bench::media_index
