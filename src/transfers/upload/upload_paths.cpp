#include "transfers/upload/upload_paths.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "base/file_name_fit.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "storage/formats/multipart_group.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTmdbIdPattern =
    R"((?i)(?:^|[^a-z0-9])tmdb(?:[\s_.:-]*id)?[\s_.:=#-]*(\d{2,10})(?=$|[^0-9]))";
constexpr std::string_view kTmdbTokenPattern = R"((?i)\s*[\[{(]?\s*tmdb(?:[\s_.:-]*id)?[\s_.:=#-]*\d{2,10}\s*[\]})]?)";
constexpr std::string_view kNameEdges = " -_.";

fs::path absolute_lexical(const fs::path& path)
{
    std::error_code ec;
    const auto absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

} // namespace

bool is_upload_junk_name(std::string_view name)
{
    const std::string lower = text::to_lower_ascii(text::trim_ascii(name));
    return lower == ".nomedia" || lower == ".ds_store" || lower == "thumbs.db" || lower == "desktop.ini";
}

UploadTreeWalk::UploadTreeWalk(const fs::path& folder, StopToken stop, bool reconcile)
    : m_root(absolute_lexical(folder))
    , m_stop(std::move(stop))
    , m_sweeps_left(reconcile ? 3 : 1)
{
    m_done = !begin_sweep();
}

bool UploadTreeWalk::begin_sweep()
{
    if (m_sweeps_left <= 0)
        return false;
    --m_sweeps_left;
    m_found_in_sweep = false;
    m_stack.assign(1, m_root);
    return true;
}

bool UploadTreeWalk::list_next_directory()
{
    if (m_stop.stop_requested())
        return false;
    const fs::path directory = m_stack.back();
    m_stack.pop_back();
    std::vector<fs::path> subdirectories;
    std::vector<std::string> files;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        return true; // unreadable: skipped
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (m_stop.stop_requested())
            return false;
        if (ec)
            break;
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec)
            continue;
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            if (!name.starts_with(kAliasDirPrefix))
                subdirectories.push_back(it->path());
        } else if (fs::is_regular_file(status) && !is_upload_junk_name(name)) {
            files.push_back(name);
        }
    }
    for (auto sub = subdirectories.rbegin(); sub != subdirectories.rend(); ++sub)
        m_stack.push_back(*sub);
    std::vector<std::string> fresh;
    for (auto& name : files)
        if (m_seen.insert((directory / name).lexically_normal().string()).second)
            fresh.push_back(std::move(name));
    if (fresh.empty())
        return true;
    m_found_in_sweep = true;
    m_ready.push_back({directory, std::nullopt});
    for (auto& name : fresh)
        m_ready.push_back({directory, std::move(name)});
    return true;
}

std::optional<UploadWalkEntry> UploadTreeWalk::next()
{
    while (!m_done) {
        if (m_stop.stop_requested()) {
            m_done = true;
            break;
        }
        if (!m_ready.empty()) {
            auto entry = std::move(m_ready.front());
            m_ready.pop_front();
            return entry;
        }
        if (!m_stack.empty()) {
            if (!list_next_directory())
                m_done = true;
            continue;
        }
        // A sweep ended: another only when reconciling and this one still found something.
        if (!m_found_in_sweep || !begin_sweep())
            m_done = true;
    }
    m_ready.clear();
    return std::nullopt;
}

std::string upload_display_name(std::string_view local_name)
{
    std::string name = text::valid_utf8(local_name);
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127)
            c = ' ';
    }
    return fit_file_name(name);
}

std::string caption_path_line(const fs::path& folder, const fs::path& path)
{
    const fs::path base = absolute_lexical(folder);
    const fs::path parent = absolute_lexical(path).parent_path();
    const fs::path relative = parent.lexically_relative(base);
    std::string rel = relative.generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    rel = std::string(text::strip_chars(rel, "/"));
    if (rel.empty() || rel == ".")
        return "Path:";
    // A folder's line feed or ill-formed byte would break the caption as a name's would.
    std::string line = "Path:";
    std::size_t begin = 0;
    while (begin <= rel.size()) {
        const auto end = std::min(rel.find('/', begin), rel.size());
        line +=
            (begin == 0 ? " " : "/") + upload_display_name(std::string_view(rel).substr(begin, end - begin));
        begin = end + 1;
    }
    return line;
}

std::optional<std::string> extract_tmdb_id_from_name(std::string_view name)
{
    const auto match = text::cached_regex(kTmdbIdPattern).search(name);
    if (!match)
        return std::nullopt;
    std::string digits(match->group(1));
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : digits.substr(first);
}

std::string sanitize_tmdb_from_filename(std::string_view name)
{
    const std::string base = fs::path(std::string(name)).filename().string();
    std::string stem = base, ext;
    if (const auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = base.substr(0, dot);
        ext = base.substr(dot);
    }
    // The token leaves a blank behind, so the words on either side stay apart.
    std::string cleaned = text::cached_regex(kTmdbTokenPattern).replace_with(stem, [](const text::Match&) {
        return std::string(" ");
    });
    cleaned = text::cached_regex(R"(\s+)").replace_with(cleaned, [](const text::Match&) { return std::string(" "); });
    cleaned = std::string(text::strip_chars(cleaned, kNameEdges));
    cleaned = text::cached_regex(R"(\s+(?=[\)\]]))").replace_with(cleaned, [](const text::Match&) {
        return std::string();
    });
    if (cleaned.empty())
        cleaned = std::string(text::strip_chars(stem, kNameEdges));
    if (cleaned.empty())
        cleaned = "file";
    return cleaned + ext;
}

Result<UploadAlias> make_upload_alias(const fs::path& source, const std::string& upload_name)
{
    if (upload_name.empty() || upload_name == "." || upload_name == ".." ||
        upload_name.find('/') != std::string::npos || upload_name.find('\0') != std::string::npos)
        return Error(ErrorCode::invalid_argument, "nome di upload non valido: " + upload_name);
    const fs::path from = absolute_lexical(strip_windows_long_prefix(source.string()));
    std::string pattern = (from.parent_path() / (std::string(kAliasDirPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) // 0700, a unique name
        return Error(ErrorCode::io, "cannot create an alias folder beside " + from.string());
    UploadAlias alias{fs::path(pattern) / upload_name, fs::path(pattern)};
    std::error_code ec;
    fs::create_hard_link(from, alias.path, ec);
    if (!ec)
        return alias;
    ec.clear();
    fs::create_symlink(from, alias.path, ec);
    if (!ec)
        return alias;
    ec.clear();
    fs::copy_file(from, alias.path, ec);
    if (!ec) {
        struct stat st{};
        if (::stat(from.c_str(), &st) == 0) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)::utimensat(AT_FDCWD, alias.path.c_str(), times, 0);
            (void)::chmod(alias.path.c_str(), st.st_mode & 07777);
        }
        return alias;
    }
    cleanup_upload_alias(alias.directory);
    return Error(ErrorCode::io, "cannot make an alias of " + from.string() + ": " + ec.message());
}

void cleanup_upload_alias(const fs::path& directory)
{
    if (directory.empty())
        return;
    std::error_code ignored;
    fs::remove_all(directory, ignored); // a link inside goes, never what it points to
}

MultipartCompletion multipart_db_completion(const std::vector<IndexedPartRow>& rows)
{
    struct Group
    {
        std::set<std::int64_t> indexes;
        std::optional<std::int64_t> total;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> order;
    for (const auto& row : rows) {
        const auto part = storage::parse_part_name(row.file_name, row.caption, row.ext);
        if (!part)
            return {true, false, ""}; // a plain copy of the file is indexed
        const std::string base = part->base_name.empty() ? row.file_name : part->base_name;
        auto [it, added] = groups.try_emplace(base);
        if (added)
            order.push_back(base);
        it->second.indexes.insert(part->index);
        if (part->total)
            it->second.total = std::max(it->second.total.value_or(0), *part->total);
    }
    if (groups.empty())
        return {false, false, ""};
    std::vector<std::string> notes;
    for (const auto& base : order) {
        const Group& g = groups.at(base);
        const std::int64_t start = g.indexes.count(0) ? 0 : 1;
        const std::int64_t highest = *g.indexes.rbegin();
        const std::int64_t expected = g.total ? *g.total : (start == 0 ? highest + 1 : highest);
        std::vector<std::int64_t> missing;
        for (std::int64_t i = start; i < start + expected; ++i)
            if (!g.indexes.count(i))
                missing.push_back(i);
        const auto present = static_cast<std::int64_t>(g.indexes.size());
        if (missing.empty())
            return {true, true, fmt::format("{}: {}/{}", base, present, expected)};
        if (missing.size() > 8)
            missing.resize(8);
        notes.push_back(fmt::format("{}: {}/{}, mancanti [{}]", base, present, expected, fmt::join(missing, ", ")));
    }
    std::string joined;
    for (const auto& note : notes)
        joined += (joined.empty() ? "" : "; ") + note;
    return {false, true, joined};
}

std::string strip_windows_long_prefix(const std::string& path)
{
    return path;
}

std::string get_long_path(const std::string& path)
{
    return path;
}

} // namespace qv::transfers::upload
