/*
 * Turns one indexed file into a small text file holding its stream link. The two-argument core is
 * a path, from build_strm_filepath or an override, and a content, from generate_link through
 * strm_content; generate_strm_file_single compares that content with what read_strm_text finds on
 * disk and then skips or writes. Reading is lenient and writing is strict, so the comparison works
 * on trimmed text. Nothing is kept between calls, and failures of folder creation or writing
 * travel back as a Result.
 */
#include "streaming/strm/strm_file.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "streaming/strm/strm_names.h"

namespace qv::streaming::strm {

namespace fs = std::filesystem;

namespace {

std::string join_bars(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '|';
        out += parts[i];
    }
    return out;
}

/// UTF-8 with every ill-formed byte dropped (a stored U+FFFD stays).
std::string drop_ill_formed(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(bytes, pos);
        const std::string_view taken = bytes.substr(start, pos - start);
        // The decoder returns U+FFFD both for broken input and for a genuine one, so the consumed
        // bytes tell them apart: EF BF BD is kept, a lone FF is dropped.
        if (cp == U'\uFFFD' && taken != "\xEF\xBF\xBD")
            continue;
        out.append(taken);
    }
    return out;
}

} // namespace

std::string_view status_name(StrmStatus status)
{
    switch (status) {
    case StrmStatus::created:
        return "created";
    case StrmStatus::updated:
        return "updated";
    case StrmStatus::skipped:
        break;
    }
    return "skipped";
}

fs::path build_strm_filepath(const FileItem& item,
                             const fs::path& destination_folder,
                             const std::vector<std::string>& rel_parts)
{
    // Channel "7", message "42", no folders and "f.mkv" give "7|42||f.mkv"; different rel_parts
    // change the seed, so callers must pass the same ones to find the same file again.
    const std::string seed =
        item.channel_id + "|" + item.message_id + "|" + join_bars(rel_parts) + "|" + item.file_name;
    return fs::absolute(destination_folder) /
           (make_safe_filename_without_ext(item.file_name, seed) + ".strm");
}

std::optional<std::string> read_strm_text(const fs::path& file)
{
    auto bytes = read_file(fs_path(file));
    if (!bytes.ok())
        return std::nullopt;
    return std::string(text::trim_unicode(drop_ill_formed(*bytes)));
}

std::string strm_content(std::string_view link)
{
    return std::string(text::trim_unicode(link)) + "\n";
}

Result<void> ensure_dir(const fs::path& dir)
{
    return ensure_directory(fs_path(dir));
}

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs_path(path), ec) && !ec;
}

Result<StrmWrite> generate_strm_file_single(const FileItem& item,
                                            const fs::path& destination_folder,
                                            const LinkBases& bases,
                                            const StrmFileOptions& options)
{
    const fs::path destination = fs::absolute(destination_folder);
    // Only this folder is created here, not the parent of an override that lies elsewhere.
    QV_TRY_VOID(ensure_dir(destination));
    const fs::path target = options.filepath_override
                                ? fs::absolute(*options.filepath_override)
                                : build_strm_filepath(item, destination, options.rel_parts);
    const std::string content = strm_content(generate_link(item, bases));
    const bool existed = path_exists(target);
    if (existed && options.skip_existing) {
        const auto current = read_strm_text(target);
        // The text read back is trimmed, so its line feed is added again before comparing. A
        // changed link fails the test and is rewritten even with skip_existing.
        if (current && *current + "\n" == content)
            return StrmWrite{target, false, StrmStatus::skipped};
    }
    // Players may read the file at any moment: it is replaced whole, never seen half-written.
    QV_TRY_VOID(write_file_atomic(fs_path(target), content));
    return StrmWrite{target, true, existed ? StrmStatus::updated : StrmStatus::created};
}

Result<StrmWrite>
generate_strm_file_single(const FileItem& item, const fs::path& destination_folder, const LinkBases& bases)
{
    return generate_strm_file_single(item, destination_folder, bases, StrmFileOptions{});
}

} // namespace qv::streaming::strm
