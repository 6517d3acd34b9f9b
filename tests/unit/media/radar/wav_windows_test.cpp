/*
 * Builds small WAV files in memory, byte by byte, and checks the list of loudness values that
 * comes back for them. A spec holds the header values and samples, wav_bytes turns it into a RIFF
 * file, and each test changes just the part it is about. The samples alternate between +A and -A,
 * so the RMS of a block is exactly A and the expected numbers can be read off the test.
 */
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/radar/wav_windows.h"
#include "support/temp_data_root.h"

namespace qv::media::radar::test {
namespace {

// Lowest byte first, as RIFF wants, whatever the byte order of the host: 16000 (0x3E80) becomes 80
// 3E 00 00.
void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

void put16(std::string& out, std::uint16_t v)
{
    out += char(v & 0xFF);
    out += char(v >> 8);
}

struct WavSpec
{
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    std::vector<std::int16_t> samples;
    std::string before_data;         // whole chunks placed between fmt and data
    std::int64_t declared_data = -1; // -1: the real size
};

std::string wav_bytes(const WavSpec& spec)
{
    std::string data;
    for (const auto s : spec.samples) {
        if (spec.bits == 8)
            data += char(std::uint8_t(128 + s / 256));
        else
            put16(data, std::uint16_t(s));
    }
    std::string body = "WAVE";
    body += "fmt ";
    put32(body, 16);
    put16(body, 1); // PCM
    put16(body, 1); // mono
    put32(body, spec.rate);
    put32(body, spec.rate * spec.bits / 8);
    put16(body, spec.bits / 8);
    put16(body, spec.bits);
    body += spec.before_data;
    body += "data";
    put32(body, spec.declared_data < 0 ? std::uint32_t(data.size()) : std::uint32_t(spec.declared_data));
    body += data;
    std::string out = "RIFF";
    // The RIFF size counts what follows its own 8 bytes, "WAVE" included, so it can be taken only
    // once the body is complete.
    put32(out, std::uint32_t(body.size()));
    return out + body;
}

std::vector<std::int16_t> tone(std::size_t count, std::int16_t amplitude)
{
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = i % 2 == 0 ? amplitude : std::int16_t(-amplitude);
    return out;
}

TEST(WavWindows, TwoSecondBlocksAndAShortLastOne)
{
    WavSpec spec;
    auto loud = tone(32000, 1000); // 2 s at 1000
    auto quiet = tone(32000, 100); // 2 s at 100
    auto tail = tone(8000, 500);   // 0.5 s at 500
    spec.samples = loud;
    spec.samples.insert(spec.samples.end(), quiet.begin(), quiet.end());
    spec.samples.insert(spec.samples.end(), tail.begin(), tail.end());
    // 72000 samples at 16000 a second make blocks of 32000, 32000 and 8000. The last is averaged
    // over its own 8000 samples; over a full 32000 it would come out as 250, not 500.
    const auto windows = wav_rms_windows_of(wav_bytes(spec));
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_DOUBLE_EQ(windows[0], 1000.0);
    EXPECT_DOUBLE_EQ(windows[1], 100.0);
    EXPECT_DOUBLE_EQ(windows[2], 500.0);
}

TEST(WavWindows, ChunksBeforeTheDataAreWalked)
{
    WavSpec spec;
    spec.samples = tone(32000, 300);
    std::string list = "LIST";
    put32(list, 5); // odd: padded to 6
    list += "INFOx";
    // The padding byte is not counted in the size of 5. A reader that ignored it would look for
    // "fact" one byte too early and lose its place before the data.
    list += '\0';
    std::string fact = "fact";
    put32(fact, 4);
    put32(fact, 32000);
    spec.before_data = list + fact;
    const auto windows = wav_rms_windows_of(wav_bytes(spec));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_DOUBLE_EQ(windows[0], 300.0);
}

TEST(WavWindows, ARateOfZeroCountsAsSixteenKilohertz)
{
    WavSpec spec;
    spec.rate = 0;
    // 48000 samples are 3 s at 16000 a second: one full block and one of 1 s.
    spec.samples = tone(48000, 200);
    EXPECT_EQ(wav_rms_windows_of(wav_bytes(spec)).size(), 2u);
}

TEST(WavWindows, OtherWidthsAndBrokenFilesGiveNoWindows)
{
    WavSpec eight;
    eight.bits = 8;
    eight.samples = tone(32000, 1000);
    EXPECT_TRUE(wav_rms_windows_of(wav_bytes(eight)).empty());

    WavSpec truncated;
    truncated.samples = tone(32000, 1000);
    // The header promises 64010 bytes while 64000 follow, and the result is no windows at all, not
    // the one that could still be read.
    truncated.declared_data = 64000 + 10;
    EXPECT_TRUE(wav_rms_windows_of(wav_bytes(truncated)).empty());

    WavSpec whole;
    whole.samples = tone(32000, 1000);
    const auto bytes = wav_bytes(whole);
    EXPECT_TRUE(wav_rms_windows_of(bytes.substr(0, 30)).empty()); // inside the fmt chunk
    EXPECT_TRUE(wav_rms_windows_of("RIFF\x04\x00\x00\x00WAVE").empty());
    EXPECT_TRUE(wav_rms_windows_of("not a wav file at all").empty());
}

TEST(WavWindows, ReadsAFileAndNothingForAMissingOne)
{
    qv::test::TempDataRoot root;
    WavSpec spec;
    spec.samples = tone(64000, 700);
    const auto file = root / "probe.wav";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(file, std::ios::binary) << wav_bytes(spec);
    const auto windows = wav_rms_windows(file);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_DOUBLE_EQ(windows[1], 700.0);
    EXPECT_TRUE(wav_rms_windows(root / "missing.wav").empty());
}

} // namespace
} // namespace qv::media::radar::test
