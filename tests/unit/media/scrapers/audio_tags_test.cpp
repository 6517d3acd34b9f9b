/*
 * Makes short tagged audio files with ffmpeg, reads them back with read_audio_tags and compares
 * the record. The record has two layers that the tests check together: normalised fields such as
 * track_number, and the tags as found, under "raw". Files that hold no audio must give an empty
 * object instead of an error.
 */
#include "media/scrapers/audio_tags.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process_runner.h"
#include "unit/media/scrapers/tone_file.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::media::scrapers {
namespace {

using nlohmann::json;

using fakes::make_tone;

class AudioTags : public ::testing::Test
{
protected:
    // Skipping here skips the body of every test in the fixture, the one that generates no tone
    // included.
    void SetUp() override
    {
        if (!find_on_path("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)";
    }
    test::TempDataRoot m_root;
};

TEST_F(AudioTags, AFlacTaggedThreeOfTwelveWithoutADiscIsTrackThreeOfDiscOne)
{
    const auto file = m_root.path() / "gen.flac";
    ASSERT_TRUE(make_tone(file,
                          {"track=3/12", "title=Alba", "artist=Marta Fittizia", "album=Luci", "date=2019",
                           "genre=Pop", "ORGANIZATION=Etichetta", "TIDAL_AUDIO_QUALITY=LOSSLESS"},
                          {"-c:a", "flac", "-sample_fmt", "s16"}));
    // The record is const, and operator[] on a const object requires the key to exist. Reading a
    // field here therefore relies on its being present even when the file has no such tag, like
    // isrc, which is an empty string.
    const auto tags = read_audio_tags(file);
    // "3/12" gives 3, the part before the slash; with no disc tag the disc number falls back to 1.
    EXPECT_EQ(tags["track_number"], 3);
    EXPECT_EQ(tags["disc_number"], 1);
    EXPECT_EQ(tags["title"], "Alba");
    EXPECT_EQ(tags["artist"], "Marta Fittizia");
    EXPECT_EQ(tags["albumartist"], "Marta Fittizia"); // no album artist: the artist
    EXPECT_EQ(tags["album"], "Luci");
    EXPECT_EQ(tags["date"], "2019");
    EXPECT_EQ(tags["genre"], "Pop");
    EXPECT_EQ(tags["label"], "Etichetta");
    EXPECT_EQ(tags["audio_quality"], "LOSSLESS");
    EXPECT_EQ(tags["codec"], "flac");
    EXPECT_EQ(tags["sample_rate"], 44100);
    EXPECT_EQ(tags["bit_depth"], 16);
    // An ASSERT, because get<double>() on a value that is not a number would throw.
    ASSERT_TRUE(tags["duration"].is_number());
    EXPECT_NEAR(tags["duration"].get<double>(), 1.0, 0.05);
    EXPECT_TRUE(tags["bitrate"].is_number());
    EXPECT_EQ(tags["isrc"], "");
    // "easy" holds a list of values under a lower-case name; "full" keeps the file's own tag name
    // and the unsplit "3/12".
    EXPECT_EQ(tags["raw"]["easy"]["title"], json({"Alba"}));
    EXPECT_EQ(tags["raw"]["full"]["TRACKNUMBER"], "3/12");
}

TEST_F(AudioTags, AnMp3KeepsTheTidalIdsATaggerLeft)
{
    const auto file = m_root.path() / "tagged.mp3";
    ASSERT_TRUE(make_tone(file, {"TIDAL_ALBUM_ID=111776063", "TIDAL_TRACK_ID=111776064", "track=7", "disc=2/2",
                                 "album_artist=Vari", "artist=Marta Fittizia"},
                          {"-c:a", "libmp3lame", "-b:a", "128k"}));
    // The ids come back as strings, while track and disc are numbers: "2/2" gives 2. An album
    // artist is present this time, so it wins over the artist.
    const auto tags = read_audio_tags(file);
    EXPECT_EQ(tags["tidal_album_id"], "111776063");
    EXPECT_EQ(tags["tidal_track_id"], "111776064");
    EXPECT_EQ(tags["track_number"], 7);
    EXPECT_EQ(tags["disc_number"], 2);
    EXPECT_EQ(tags["albumartist"], "Vari");
    EXPECT_EQ(tags["codec"], "mp3");
    EXPECT_TRUE(tags["bit_depth"].is_null()); // MPEG has none
    // In an MP3 a tag without a frame of its own is stored as a TXXX frame, and its description
    // becomes part of the raw key.
    EXPECT_EQ(tags["raw"]["full"]["TXXX:TIDAL_ALBUM_ID"], "111776063");
    EXPECT_EQ(tags["raw"]["full"]["TRCK"], "7");
}

TEST_F(AudioTags, WhatIsNotAudioGivesTheEmptyRecord)
{
    test::write_text_file(m_root.path() / "notes.txt", "not audio at all\n");
    // Starts with the real FLAC signature, so a reader that trusts the first four bytes gets past
    // them and must still cope with what follows.
    test::write_text_file(m_root.path() / "fake.flac", "fLaC but nothing after\n");
    std::filesystem::create_directories(m_root.path() / "folder.mp3");
    // Covers plain text, a broken file, a folder with an audio extension, a missing file and an
    // empty path.
    for (const auto& path : {m_root.path() / "notes.txt", m_root.path() / "fake.flac", m_root.path() / "folder.mp3",
                             m_root.path() / "missing.ogg", std::filesystem::path()}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(read_audio_tags(path), json::object());
    }
}

} // namespace
} // namespace qv::media::scrapers
