#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// The loudness of a decoded WAV file as one RMS value per window, read by a small reader of our own: the
// RIFF chunks are walked (a LIST or fact chunk may stand before the data), never assumed at 44 bytes.
namespace qv::media::radar {

/// One RMS energy per `window_seconds` of signed 16-bit little-endian PCM (a sample rate of 0 counts as
/// 16000); a final shorter block gives a window of its own, a block without a whole sample none. Another
/// sample width, a file that is not a WAV, or a chunk that runs past the end of the file: no windows.
[[nodiscard]] std::vector<double> wav_rms_windows(const std::filesystem::path& file,
                                                  double window_seconds = 2.0);
/// The same over the bytes of a WAV file.
[[nodiscard]] std::vector<double> wav_rms_windows_of(std::string_view bytes, double window_seconds = 2.0);

} // namespace qv::media::radar
