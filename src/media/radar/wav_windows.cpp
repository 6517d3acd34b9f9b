/*
 * Turns a WAV file into loudness values: the path overload reads the whole file into memory and
 * hands it to the byte overload, which walks the chunks and then averages the samples block by
 * block. The format chunk has to come before the data chunk, because the walk stops at the data.
 * Rejected input gives an empty list, so a caller can't tell a missing file from a malformed one.
 */
#include "media/radar/wav_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qv::media::radar {

namespace {

// There is no bounds check here: the caller makes sure that four bytes exist from `at`. Going
// through uint8_t keeps a negative char from spreading its sign into the higher bytes.
std::uint32_t le32(std::string_view bytes, std::size_t at)
{
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
}

std::uint16_t le16(std::string_view bytes, std::size_t at)
{
    return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
}

struct Format
{
    std::uint16_t channels = 1;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

} // namespace

std::vector<double> wav_rms_windows_of(std::string_view bytes, double window_seconds)
{
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE" ||
        !(window_seconds > 0))
        return {};
    std::optional<Format> format;
    std::optional<std::string_view> data;
    std::size_t at = 12;
    // A chunk header takes eight bytes; with fewer left the walk ends, so the size read and the
    // subtractions below can't run past the end.
    while (at + 8 <= bytes.size() && !data) {
        const auto id = bytes.substr(at, 4);
        std::size_t size = le32(bytes, at + 4);
        const std::size_t body = at + 8;
        if (id == "data") {
            // A writer that could not seek back leaves 0 or the largest size: the data run to the end.
            if (size == 0 || size == 0xFFFFFFFFu)
                size = bytes.size() - body;
            if (size > bytes.size() - body)
                return {}; // truncated
            data = bytes.substr(body, size);
            break;
        }
        if (size > bytes.size() - body)
            return {};
        if (id == "fmt ") {
            // The fields read below reach up to byte 15 of the chunk body.
            if (size < 16)
                return {};
            Format f;
            f.channels = std::max<std::uint16_t>(1, le16(bytes, body + 2));
            f.rate = le32(bytes, body + 4);
            f.bits = le16(bytes, body + 14);
            format = f;
        }
        at = body + size + (size & 1); // chunks are padded to an even length
    }
    if (!format || !data || format->bits != 16)
        return {};
    const double rate = format->rate == 0 ? 16000.0 : double(format->rate);
    // 48000 Hz stereo with 2 s windows gives 96000 frames, or 384000 bytes a block. The minimum of
    // one frame keeps the loop advancing when the window is shorter than a sample.
    const std::size_t frames = std::max<std::size_t>(1, std::size_t(rate * window_seconds));
    const std::size_t block_bytes = frames * format->channels * 2;
    std::vector<double> out;
    for (std::size_t start = 0; start < data->size(); start += block_bytes) {
        const auto block = data->substr(start, block_bytes);
        const std::size_t samples = block.size() / 2;
        // A single leftover byte holds no sample and would lead to a division by zero.
        if (samples == 0)
            continue;
        double sum = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            // The channels share one sum: samples 3 and 4 give sqrt((9 + 16) / 2), about 3.54.
            const double v = double(std::int16_t(le16(block, 2 * i)));
            sum += v * v;
        }
        out.push_back(std::sqrt(sum / double(samples)));
    }
    return out;
}

std::vector<double> wav_rms_windows(const std::filesystem::path& file, double window_seconds)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return {};
    return wav_rms_windows_of(bytes, window_seconds);
}

} // namespace qv::media::radar
