#include "file_manager/organiser/media_rename_tech_tags.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "file_manager/index_access.h"
#include "file_manager/organiser/media_rename_parse.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "file_manager/sort_units.h"
#include "storage/data_root.h"
#include "storage/formats/multipart_group.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::file_manager::organiser {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kProbeUserAgent = "Quiverly-Probe/1.0 ffprobe";
constexpr std::string_view kProbeHeader = "X-Quiverly-Probe: 1\r\n";
constexpr std::string_view kShowEntries =
    "stream=index,codec_type,codec_name,width,height,channels,channel_layout,profile,pix_fmt,color_transfer,"
    "color_primaries,color_space";
constexpr std::size_t kErrorTailChars = 180;

struct Rule
{
    std::string_view pattern;
    std::string_view label;
};

const text::Regex& caseless_rx(std::string_view pattern)
{
    return text::cached_regex(pattern, text::kRegexCaseless);
}

std::string first_rule(std::string_view text, const auto& rules)
{
    for (const Rule& rule : rules)
        if (caseless_rx(rule.pattern).search(text))
            return std::string(rule.label);
    return {};
}

std::string spaced(std::string_view value)
{
    return text::replace_all_literal(text::cached_regex("[._]+"), value, " ");
}

constexpr std::array<Rule, 5> kVideoCodecRules = {{
    {R"(\bh[\s-]?265\b|\bx265\b|\bhevc\b)", "h265"},
    {R"(\bh[\s-]?264\b|\bx264\b|\bavc\b)", "h264"},
    {R"(\bav1\b)", "AV1"},
    {R"(\bvp9\b)", "VP9"},
    {R"(\bmpeg[\s-]?2\b)", "MPEG2"},
}};

constexpr std::array<Rule, 6> kHdrRules = {{
    {R"(\bdolby\s*vision\b)", "Dolby Vision"},
    {R"(\bdv\b)", "Dolby Vision"},
    {R"(\bhdr10\+)", "HDR10+"},
    {R"(\bhdr10\b)", "HDR10"},
    {R"(\bhdr\b)", "HDR"},
    {R"(\bhlg\b)", "HLG"},
}};

constexpr std::array<Rule, 11> kAudioRules = {{
    {R"(\bdts[\s._-]*hd[\s._-]*ma\b)", "DTSHD-MA"},
    {R"(\bdts[\s._-]*hd\b)", "DTSHD"},
    {R"(\btruehd\b)", "TrueHD"},
    {R"(\batmos\b)", "Atmos"},
    {R"(\be[\s-]?ac3\b|\bddp\b|\bdolby\s+digital\s+plus\b)", "EAC3"},
    {R"(\bac3\b|\bdolby\s+digital\b)", "AC3"},
    {R"(\bdts\b)", "DTS"},
    {R"(\baac\b)", "AAC"},
    {R"(\bflac\b)", "FLAC"},
    {R"(\bopus\b)", "Opus"},
    {R"(\bmp3\b)", "MP3"},
}};

constexpr std::array<Rule, 10> kEditionRules = {{
    {R"(\bdirector'?s\s+cut\b)", "Directors Cut"},
    {R"(\bextended(?:\s+(?:cut|edition))?\b)", "Extended"},
    {R"(\btheatrical(?:\s+cut)?\b)", "Theatrical"},
    {R"(\bspecial\s+edition\b)", "Special Edition"},
    {R"(\bcollector'?s\s+edition\b)", "Collectors Edition"},
    {R"(\bultimate\s+edition\b)", "Ultimate Edition"},
    {R"(\bfinal\s+cut\b)", "Final Cut"},
    {R"(\bunrated\b)", "Unrated"},
    {R"(\bremaster(?:ed)?\b)", "Remastered"},
    {R"(\bimax\b)", "IMAX"},
}};

/// The last two non-empty lines of ffprobe's error output, trimmed, joined by a blank, at most 180
/// characters.
std::string error_tail(std::string_view err)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= err.size()) {
        const auto end = std::min(err.find('\n', start), err.size());
        const auto line = text::trim_ascii(err.substr(start, end - start));
        if (!line.empty())
            lines.emplace_back(line);
        start = end + 1;
    }
    if (lines.size() > 2)
        lines.erase(lines.begin(), lines.end() - 2);
    std::string joined;
    for (const auto& line : lines)
        joined += (joined.empty() ? "" : " ") + line;
    joined = text::valid_utf8(joined);
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < joined.size() && chars < kErrorTailChars) {
        (void)text::decode_utf8(joined, pos);
        ++chars;
    }
    return joined.substr(0, pos);
}

std::vector<std::string>
ffprobe_argv(const fs::path& bin, const std::string& input, bool stream, std::int64_t timeout)
{
    std::vector<std::string> argv{
        bin.string(), "-v", "error", "-protocol_whitelist", stream ? "http,tcp" : "file"};
    if (stream) {
        argv.insert(argv.end(),
                    {"-rw_timeout",
                     std::to_string(timeout * 1000000),
                     "-user_agent",
                     std::string(kProbeUserAgent),
                     "-headers",
                     std::string(kProbeHeader),
                     "-probesize",
                     "67108864",
                     "-analyzeduration",
                     "60000000"});
    }
    argv.insert(argv.end(), {"-show_entries", std::string(kShowEntries), "-of", "json", input});
    return argv;
}

const json* first_stream(const json& streams, std::string_view type)
{
    for (const auto& stream : streams)
        if (text::to_lower_ascii(media_rename_value_text(stream, "codec_type")) == type)
            return &stream;
    return nullptr;
}

void keep_if_known(std::string& target, std::string value)
{
    if (!value.empty())
        target = std::move(value);
}

void apply_streams(TechSpecs& specs, const json& streams)
{
    if (const auto* video = first_stream(streams, "video")) {
        keep_if_known(
            specs.video_format,
            media_rename_resolution_from_dims(video->value("width", json()), video->value("height", json())));
        keep_if_known(specs.video_codec,
                      media_rename_codec_label(media_rename_value_text(*video, "codec_name"), "video"));
        keep_if_known(specs.hdr, media_rename_hdr_from_video_stream(*video, specs.hdr));
    }
    if (const auto* audio = first_stream(streams, "audio")) {
        keep_if_known(specs.audio_codec,
                      media_rename_codec_label(media_rename_value_text(*audio, "codec_name"), "audio"));
        keep_if_known(specs.audio_channels,
                      media_rename_channels_label(audio->value("channels", json()),
                                                  media_rename_value_text(*audio, "channel_layout")));
    }
}

std::optional<std::string> member_text(const std::string& additional_info)
{
    if (text::trim_ascii(additional_info).empty())
        return std::nullopt;
    return additional_info;
}

} // namespace

TechSpecs media_rename_specs_from_name(std::string_view logical_name, std::int64_t size)
{
    TechSpecs specs;
    const auto normalized = text::to_lower_ascii(spaced(logical_name));
    if (const auto m = caseless_rx(R"(\b(4320p|2160p|1080p|720p|576p|480p|4k|uhd)\b)").search(normalized)) {
        const auto token = std::string(m->group(1));
        specs.video_format = token == "4k" || token == "uhd" ? "2160p" : token;
    }
    specs.video_codec = first_rule(normalized, kVideoCodecRules);
    specs.hdr = first_rule(normalized, kHdrRules);
    specs.audio_codec = first_rule(normalized, kAudioRules);
    auto dotted = text::to_lower_ascii(logical_name);
    std::replace(dotted.begin(), dotted.end(), '_', ' ');
    if (const auto m = caseless_rx(R"(\b(?:7\.1|5\.1|2\.0|1\.0|[1-9](?:\.\d)?\s*ch)\b)").search(dotted)) {
        std::string channels(m->group(0));
        std::erase_if(channels, [](char c) { return text::is_ascii_blank(c); });
        specs.audio_channels = channels;
    }
    specs.edition = media_rename_detect_edition(logical_name);
    specs.filesize = media_rename_format_filesize(static_cast<double>(size));
    return specs;
}

std::string media_rename_detect_edition(std::string_view value)
{
    return first_rule(spaced(value), kEditionRules);
}

std::string media_rename_resolution_from_dims(const json& width_value, const json& height_value)
{
    const auto width = qv::json::whole_number(width_value);
    const auto height = qv::json::whole_number(height_value);
    if (!width || !height || *width <= 0 || *height <= 0)
        return {};
    const auto shorter = std::min(*width, *height);
    const auto longer = std::max(*width, *height);
    if (longer >= 7000 || shorter >= 4000)
        return "4320p";
    if (longer >= 3000 || shorter >= 1600)
        return "2160p";
    if (longer >= 1800 || shorter >= 900)
        return "1080p";
    if (longer >= 1100 || shorter >= 600)
        return "720p";
    return std::to_string(shorter) + "p";
}

std::string media_rename_codec_label(std::string_view codec, std::string_view kind)
{
    auto name = text::to_lower_ascii(text::trim_ascii(codec));
    std::replace(name.begin(), name.end(), '-', '_');
    if (name.empty())
        return {};
    using Entry = std::pair<std::string_view, std::string_view>;
    static constexpr std::array<Entry, 12> kVideo = {{{"hevc", "h265"},
                                                      {"h265", "h265"},
                                                      {"h_265", "h265"},
                                                      {"x265", "h265"},
                                                      {"h264", "h264"},
                                                      {"h_264", "h264"},
                                                      {"x264", "h264"},
                                                      {"avc", "h264"},
                                                      {"mpeg4", "MPEG4"},
                                                      {"mpeg2video", "MPEG2"},
                                                      {"av1", "AV1"},
                                                      {"vp9", "VP9"}}};
    static constexpr std::array<Entry, 9> kAudio = {{{"aac", "AAC"},
                                                     {"ac3", "AC3"},
                                                     {"eac3", "EAC3"},
                                                     {"dts", "DTS"},
                                                     {"truehd", "TrueHD"},
                                                     {"mlp", "TrueHD"},
                                                     {"flac", "FLAC"},
                                                     {"opus", "Opus"},
                                                     {"mp3", "MP3"}}};
    const auto find = [&](const auto& table) -> std::optional<std::string> {
        for (const auto& [from, to] : table)
            if (from == name)
                return std::string(to);
        return std::nullopt;
    };
    const auto found = kind == "video" ? find(kVideo) : kind == "audio" ? find(kAudio) : std::nullopt;
    return found ? *found : text::to_upper_ascii(name);
}

std::string media_rename_channels_label(const json& channels, std::string_view layout_text)
{
    if (const auto count = qv::json::whole_number(channels); count && *count > 0)
        return std::to_string(*count) + "ch";
    const auto layout = text::to_lower_ascii(layout_text);
    if (layout.find("7.1") != std::string::npos)
        return "8ch";
    if (layout.find("5.1") != std::string::npos)
        return "6ch";
    if (layout.find("stereo") != std::string::npos)
        return "2ch";
    if (layout.find("mono") != std::string::npos)
        return "1ch";
    return {};
}

std::string media_rename_hdr_from_video_stream(const json& stream, std::string_view fallback)
{
    std::string joined;
    for (const char* key : {"color_transfer", "color_primaries", "color_space", "pix_fmt", "profile"})
        joined += media_rename_value_text(stream, key) + " ";
    joined = text::to_lower_ascii(joined);
    const auto has = [&](std::string_view needle) {
        return joined.find(needle) != std::string::npos;
    };
    if (has("dvhe") || has("dovi") || has("dolby"))
        return "Dolby Vision";
    if (has("arib-std-b67") || has("hlg"))
        return "HLG";
    if (has("smpte2084") || has("bt2020") || has("pq"))
        return fallback.empty() ? "HDR" : std::string(fallback);
    return std::string(fallback);
}

std::optional<fs::path> media_rename_ffprobe_bin()
{
    std::error_code ec;
    if (const auto configured = env_text("QUIVERLY_FFPROBE_BIN")) {
        const fs::path path = storage::expand_user(text::trim_ascii(*configured));
        if (!path.empty() && fs::is_regular_file(path, ec))
            return path;
    }
    if (auto found = find_on_path("ffprobe"))
        return found;
    const auto res = env_text("QUIVERLY_RES_DIR");
    const fs::path app_dir = res && !res->empty() ? fs::path(*res) : storage::executable_dir();
    for (const char* name : {"ffprobe.exe", "ffprobe"}) {
        const auto candidate = app_dir / "plugin" / "upload" / "bin" / name;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

bool media_rename_is_stream_url(std::string_view value)
{
    const auto lower = text::to_lower_ascii(text::trim_ascii(value));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string media_rename_probe_url(std::string_view url)
{
    return std::string(url) + (url.find('?') != std::string_view::npos ? "&" : "?") + "qv_probe=1";
}

std::optional<std::string> media_rename_stream_probe_url(const SortUnit& unit,
                                                         std::string_view logical_name,
                                                         const StreamLinkPort& links)
{
    std::string message_id = unit.message_id;
    std::string channel_id = unit.channel_id;
    if (text::trim_ascii(message_id).empty())
        return std::nullopt;
    if (unit.multipart && !storage::is_virtual_message_id(message_id)) {
        const std::string parent = unit.parent_id.empty() ? std::string(ROOT_FOLDER_ID) : unit.parent_id;
        const std::string base = !logical_name.empty() ? std::string(logical_name) : unit.file_name;
        message_id = std::string(storage::VIRTUAL_PREFIX) + storage::encode_token(parent, base);
        channel_id = std::string(storage::VIRTUAL_CHANNEL_ID);
    }
    if (text::trim_ascii(channel_id).empty())
        return std::nullopt;
    try {
        return media_rename_probe_url(links.local_link(message_id, channel_id));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> media_rename_caption_source_candidates(std::string_view caption)
{
    static constexpr std::array<std::string_view, 7> kKeys = {
        "copy from", "copiato da", "source path", "percorso reale", "source", "origine", "copyfrom"};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= caption.size()) {
        const auto end = std::min(caption.find('\n', start), caption.size());
        const auto line = caption.substr(start, end - start);
        start = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto key = text::replace_all_literal(
            text::cached_regex(R"(\s+)"), text::to_lower_ascii(text::trim_ascii(line.substr(0, colon))), " ");
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
            continue;
        const auto value = text::trim_ascii(line.substr(colon + 1));
        if (!value.empty())
            out.emplace_back(value);
    }
    return out;
}

std::optional<fs::path> media_rename_existing_media_path(std::string_view candidate,
                                                         std::string_view logical_name)
{
    auto value = text::trim_ascii(candidate);
    while (!value.empty() && value.front() == '"')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '"')
        value.remove_suffix(1);
    if (value.empty())
        return std::nullopt;
    const fs::path path = storage::absolute_path(storage::expand_user(value));
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
        return path;
    if (!logical_name.empty() && fs::is_directory(path, ec)) {
        const auto inside = path / fs::path(std::string(logical_name)).filename();
        if (fs::is_regular_file(inside, ec))
            return inside;
    }
    return std::nullopt;
}

std::optional<fs::path> media_rename_upload_table_path(storage::sqlite::Database& db,
                                                       std::string_view logical_name,
                                                       const SortUnit& unit)
{
    try {
        const auto columns = table_columns(db, "upload");
        if (!columns.contains("original_path"))
            return std::nullopt;
        std::vector<std::string> conditions;
        std::vector<std::string> binds;
        if (columns.contains("file_name")) {
            std::vector<std::string> names;
            for (const std::string_view name : {logical_name, std::string_view(unit.file_name)})
                if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                    names.emplace_back(name);
            if (!names.empty()) {
                conditions.push_back("file_name IN (" + storage::sqlite::placeholders(names.size()) + ")");
                binds.insert(binds.end(), names.begin(), names.end());
            }
        }
        const auto dot = logical_name.rfind('.');
        const auto stem =
            dot == std::string_view::npos || dot == 0 ? logical_name : logical_name.substr(0, dot);
        if (!stem.empty()) {
            conditions.push_back("original_path LIKE ? ESCAPE '\\'");
            binds.push_back("%" + storage::sqlite::escape_like(stem) + "%");
        }
        if (conditions.empty())
            return std::nullopt;
        std::string sql = "SELECT original_path FROM upload WHERE ";
        for (std::size_t i = 0; i < conditions.size(); ++i)
            sql += (i ? " OR " : "") + conditions[i];
        sql += columns.contains("id") ? " ORDER BY id DESC" : " ORDER BY rowid DESC";
        sql += " LIMIT 12";
        SQLite::Statement query(db, sql);
        for (std::size_t i = 0; i < binds.size(); ++i)
            query.bind(static_cast<int>(i + 1), binds[i]);
        while (query.executeStep()) {
            if (query.getColumn(0).isNull())
                continue;
            if (auto path = media_rename_existing_media_path(query.getColumn(0).getString(), logical_name))
                return path;
        }
    } catch (const std::exception& e) {
        log::get("file_manager")->debug("Rinomina media: lettura upload non riuscita: {}", e.what());
    }
    return std::nullopt;
}

std::optional<fs::path> media_rename_local_probe_path(storage::sqlite::Database& db,
                                                      const SortUnit& unit,
                                                      std::string_view logical_name)
{
    std::vector<std::string> candidates;
    if (auto info = member_text(unit.additional_info))
        candidates.push_back(*info);
    for (auto& candidate : media_rename_caption_source_candidates(unit.caption))
        candidates.push_back(std::move(candidate));
    for (const auto& candidate : candidates)
        if (auto path = media_rename_existing_media_path(candidate, logical_name))
            return path;
    return media_rename_upload_table_path(db, logical_name, unit);
}

TechSpecs media_rename_probe_specs(std::string_view source,
                                   std::string_view logical_name,
                                   std::int64_t size,
                                   const StreamLinkPort& links)
{
    auto specs = media_rename_specs_from_name(logical_name, size);
    const bool stream = media_rename_is_stream_url(source);
    std::string input;
    if (stream) {
        const auto url = std::string(text::trim_ascii(source));
        if (!links.is_own_local_link(url)) {
            specs.probe_status = "file reale non disponibile";
            return specs;
        }
        input = url;
    } else {
        const auto path = storage::local_media_file(source);
        if (!path) {
            specs.probe_status = "file reale non disponibile";
            return specs;
        }
        input = "file:" + path->string();
    }
    const auto bin = media_rename_ffprobe_bin();
    if (!bin) {
        specs.probe_status = "ffprobe non disponibile";
        return specs;
    }
    const std::string_view prefix = stream ? "ffprobe stream" : "ffprobe";
    const auto timeout = stream ? env_int("QUIVERLY_MEDIA_RENAME_STREAM_FFPROBE_TIMEOUT", 30, 3, 3600)
                                : env_int("QUIVERLY_MEDIA_RENAME_FFPROBE_TIMEOUT", 12, 3, 3600);
    const auto run =
        run_program_capture(ffprobe_argv(*bin, input, stream, timeout), std::chrono::seconds(timeout));
    if (!run.ok()) {
        specs.probe_status = run.error().code == ErrorCode::timeout
                                 ? fmt::format("{} timeout {}s", prefix, timeout)
                                 : fmt::format("{} errore: {}", prefix, run.error().message);
        return specs;
    }
    if (run->exit_code != 0) {
        const auto tail = error_tail(run->err);
        specs.probe_status = fmt::format("{} non riuscito{}", prefix, tail.empty() ? "" : ": " + tail);
        return specs;
    }
    const auto parsed = qv::json::parse(run->out);
    if (!parsed || !parsed->is_object()) {
        specs.probe_status = fmt::format("{} errore: risposta non JSON", prefix);
        return specs;
    }
    const auto streams = parsed->value("streams", json::array());
    if (streams.is_array())
        apply_streams(specs, streams);
    specs.probe_source = "ffprobe";
    specs.probe_status = stream ? "ffprobe stream" : "ffprobe locale";
    specs.probe_path = stream ? input : input.substr(5);
    specs.probe_transport = stream ? "stream" : "local";
    return specs;
}

json media_rename_add_specs_to_values(storage::sqlite::Database& db,
                                      const SortUnit& unit,
                                      std::string_view logical_name,
                                      const json& values,
                                      bool needs_probe,
                                      const StreamLinkPort& links)
{
    const std::int64_t size = unit.size;
    TechSpecs specs;
    if (!needs_probe) {
        specs = media_rename_specs_from_name(logical_name, size);
    } else {
        std::optional<std::string> source;
        if (const auto local = media_rename_local_probe_path(db, unit, logical_name))
            source = local->string();
        else
            source = media_rename_stream_probe_url(unit, logical_name, links);
        if (source) {
            specs = media_rename_probe_specs(*source, logical_name, size, links);
        } else {
            specs = media_rename_specs_from_name(logical_name, size);
            specs.probe_status = "nessuna sorgente probe disponibile";
        }
    }
    json out = values.is_object() ? values : json::object();
    const auto filesize =
        !specs.filesize.empty() ? specs.filesize : media_rename_format_filesize(static_cast<double>(size));
    out["edition"] = specs.edition;
    out["video_format"] = out["videoFormat"] = specs.video_format;
    out["video_codec"] = out["videoCodec"] = specs.video_codec;
    out["hdr"] = specs.hdr;
    out["audio_codec"] = out["audioCodec"] = specs.audio_codec;
    out["audio_channels"] = out["audioChannels"] = specs.audio_channels;
    out["filesize"] = out["fileSize"] = filesize;
    out["probe_source"] = specs.probe_source;
    out["probe_status"] = specs.probe_status;
    out["probe_path"] = specs.probe_path;
    return out;
}

} // namespace qv::file_manager::organiser
