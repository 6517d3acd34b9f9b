#include "transfers/upload/upload_text.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "storage/formats/channel_id_forms.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

std::string cut_characters(std::string_view text, std::size_t limit)
{
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < limit; ++count)
        (void)text::decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

std::string fmt_eta(std::optional<double> seconds)
{
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0)
        return "--:--";
    const auto whole = static_cast<std::int64_t>(*seconds);
    const auto hours = whole / 3600;
    const auto minutes = (whole % 3600) / 60;
    const auto secs = whole % 60;
    if (hours > 0)
        return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
    return fmt::format("{:02}:{:02}", minutes, secs);
}

double fmt_mib(std::optional<std::int64_t> bytes)
{
    return bytes ? static_cast<double>(*bytes) / static_cast<double>(kMiB) : 0.0;
}

double fmt_mbps(std::optional<double> bits_per_second)
{
    return bits_per_second ? *bits_per_second / 1000000.0 : 0.0;
}

std::optional<std::string> media_kind_for(const std::filesystem::path& path)
{
    const std::string ext = text::to_lower_ascii(path.extension().string());
    if (ext == ".bmp" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp")
        return "image";
    if (ext == ".gif")
        return "gif";
    if (ext == ".mkv" || ext == ".mov" || ext == ".mp4" || ext == ".webm")
        return "video";
    if (ext == ".aac" || ext == ".m4a" || ext == ".mp3" || ext == ".ogg" || ext == ".wav" || ext == ".flac")
        return "audio";
    return std::nullopt;
}

std::string channel_rate_key(std::string_view channel_id)
{
    std::string bare = storage::bare_channel_id(channel_id);
    return bare.empty() ? std::string(channel_id) : bare;
}

std::int64_t estimate_channel_messages(std::int64_t total_size, bool use_bot_backend, const UploadTunables& tunables)
{
    const std::int64_t size = std::max<std::int64_t>(0, total_size);
    const std::int64_t limit = use_bot_backend ? tunables.bot_file_max() : kFreeFileLimit;
    return std::max<std::int64_t>(1, (size + limit - 1) / limit);
}

std::optional<std::string> upload_console_line(std::string_view line)
{
    const auto has = [&](std::string_view what) { return line.find(what) != std::string_view::npos; };
    if ((has("Got difference for channel") && has("updates")) || has("Fatal error handling updates") ||
        has("Should not be applying the difference"))
        return std::nullopt;
    if (text::code_point_count(line) > LOG_TRUNCATE)
        return cut_characters(line, LOG_TRUNCATE - 3) + "...";
    return std::string(line);
}

std::string html_escape(std::string_view text)
{
    return text::escape_html(text);
}

std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();)
        units += text::decode_utf8(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

} // namespace qv::transfers::upload
