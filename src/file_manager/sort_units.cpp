#include "file_manager/sort_units.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>

#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "file_manager/folder_ops.h"
#include "file_manager/index_access.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "storage/formats/text_scan.h"
#include "storage/index/folder_names.h"
#include "storage/index/index_rows.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;
using storage::MultipartRow;

text::Regex compile(const char* pattern, unsigned flags)
{
    // Patterns are ours and valid; a Regex is immutable and shareable.
    return text::Regex::compile(pattern, flags).value();
}

const text::Regex& path_key()
{
    static const text::Regex pattern = compile(R"(^(?:path|parth|percorso):)", text::kRegexCaseless);
    return pattern;
}

const text::Regex& caption_key()
{
    static const text::Regex pattern = compile(
        R"(^\s*(?:file\s*name|filename|path|parth|percorso|tmdb|skip|part|quiverly[-_ ]?media|)"
        R"(quiverly[-_ ]?gallery|device[-_ ]?id|device[-_ ]?name|stable[-_ ]?id|original[-_ ]?path|)"
        R"(media[-_ ]?type|part[-_ ]?size|part[-_ ]?sha256|size|sha256|mime|multipart|qvg[-_][A-Za-z0-9_-]+))"
        R"(\s*:)",
        text::kRegexCaseless);
    return pattern;
}

const text::Regex& name_hint()
{
    static const text::Regex& pattern =
        compile(R"(\.(?:l?part[-_\s]?\d{1,6}|\d{2,6})$)", text::kRegexCaseless);
    return pattern;
}

const text::Regex& caption_hint()
{
    static const text::Regex& pattern =
        compile(R"(\b(?:part[ei]?|pt)\s*[:#-]?\s*\d+\s*(?:/|di|of)\s*\d+\b)", text::kRegexCaseless);
    return pattern;
}

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// `folders` rows below `parent` (the root also holds those whose parent is empty), bound as ?1.
constexpr const char* kFilesIn = "(parent_id = ?1 OR (?1 = '0000000000' AND COALESCE(parent_id, '') = ''))";

std::string part_text(const storage::MultipartPart& part)
{
    return part.channel_id + ":" + part.message_id;
}

} // namespace

std::string extract_path_from_caption(std::string_view caption)
{
    if (caption.empty())
        return {};
    std::string text(caption);
    for (std::size_t at = 0; (at = text.find('\r', at)) != std::string::npos;)
        text.replace(at, at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1, "\n");
    std::vector<std::string_view> lines;
    for (std::size_t begin = 0;;) {
        const auto end = text.find('\n', begin);
        lines.push_back(std::string_view(text).substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    std::size_t at = 0;
    while (at < lines.size() && !path_key().search(text::trim_unicode(lines[at])))
        ++at;
    if (at == lines.size())
        return {};
    const auto line = text::trim_unicode(lines[at]);
    std::string value(text::trim_unicode(line.substr(line.find(':') + 1)));
    if (value.empty()) {
        for (std::size_t next = at + 1; next < lines.size(); ++next) {
            const auto candidate = text::trim_unicode(lines[next]);
            if (candidate.empty())
                continue;
            if (!caption_key().search(lines[next]))
                value = std::string(candidate);
            break;
        }
    }
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    for (std::size_t pos = 0; (pos = value.find("\\\\", pos)) != std::string::npos; ++pos)
        value.replace(pos, 2, "\\");
    // Blanks and separators off both ends, until neither end has any.
    for (;;) {
        std::string trimmed(text::trim_unicode(value));
        const auto first = trimmed.find_first_not_of("/\\");
        if (first == std::string::npos)
            return {};
        trimmed = trimmed.substr(first, trimmed.find_last_not_of("/\\") - first + 1);
        if (trimmed == value)
            return value;
        value = std::move(trimmed);
    }
}

std::string find_or_create_folder_in_conn(sq::Database& db,
                                          std::string_view parent,
                                          std::string_view name,
                                          const Clock& clock)
{
    const std::string parent_id(parent.empty() ? ROOT_FOLDER_ID : parent);
    if (auto found = storage::index::find_active_folder_by_name(db, parent_id, name))
        return *found;
    std::string id = new_folder_id();
    insert_folder_row(db, id, name, parent_id, clock);
    return id;
}

std::int64_t move_file_db_in_conn(sq::Database& db,
                                  const storage::index::IdentifierKeys& keys,
                                  std::string_view message_id,
                                  std::string_view channel_id,
                                  std::string_view new_parent)
{
    SQLite::Statement move(db, "UPDATE files SET parent_id = ? WHERE rowid = ? AND status = 'active'");
    std::int64_t changed = 0;
    for (const auto rowid : storage::index::find_file_rowids(db, keys, channel_id, message_id)) {
        move.reset();
        move.bind(1, std::string(new_parent));
        move.bind(2, rowid);
        changed += move.exec();
    }
    return changed;
}

bool sort_rows_may_contain_multipart(const std::vector<MultipartRow>& rows)
{
    for (const auto& row : rows) {
        const auto name = text::trim_unicode(storage::formats::last_path_component(row.file_name));
        if (name_hint().search(name))
            return true;
        std::string_view ext = text::trim_unicode(row.ext);
        while (!ext.empty() && ext.front() == '.')
            ext.remove_prefix(1);
        const std::string own = storage::index::file_extension_of(row.file_name);
        if (ext.size() <= 6 && all_digits(ext) && own.size() > 1 && std::string_view(own).substr(1) == ext)
            return true;
        if (caption_hint().search(row.caption))
            return true;
    }
    return false;
}

std::vector<SortUnit>
load_sort_units(sq::Database& db, const storage::index::IdentifierKeys& keys, const FolderId& folder)
{
    const auto columns = FileColumns::probe(db);
    const std::string folder_id = folder_or_root(folder).value;
    SQLite::Statement query(db,
                            "SELECT " + grouping_select_list(columns) + ", " +
                                (columns.additional_info ? "COALESCE(additional_info, '')" : "''") +
                                " FROM files WHERE " + kFilesIn +
                                " AND status = 'active' ORDER BY LOWER(COALESCE(file_name, '')), message_id,"
                                " channel_id");
    query.bind(1, folder_id);
    std::vector<MultipartRow> rows;
    std::vector<std::string> infos;
    while (query.executeStep()) {
        rows.push_back(read_grouping_row(query, keys));
        infos.push_back(query.getColumn(8).getString());
    }
    std::vector<storage::MultipartGroup> groups;
    if (sort_rows_may_contain_multipart(rows))
        groups = storage::group_rows(rows, folder_id).groups;
    std::map<std::pair<std::string, std::string>, std::size_t> group_of;
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const auto& part : groups[g].hidden_parts.empty() ? groups[g].parts : groups[g].hidden_parts)
            group_of.emplace(std::pair{part.message_id, part.channel_id}, g);
    std::vector<SortUnit> out;
    std::set<std::size_t> emitted;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (const auto it = group_of.find({row.message_id, row.channel_id}); it != group_of.end()) {
            if (!emitted.insert(it->second).second)
                continue;
            const auto& group = groups[it->second];
            SortUnit unit;
            unit.multipart = true;
            unit.message_id = group.virtual_message_id();
            unit.channel_id = std::string(storage::VIRTUAL_CHANNEL_ID);
            unit.file_name = group.base_name;
            for (const auto& part : group.parts)
                if (!part.caption.empty()) {
                    unit.caption = part.caption;
                    break;
                }
            unit.ext = group.ext();
            unit.parent_id = group.parent_id;
            unit.size = group.total_size();
            unit.parts = group.parts;
            unit.move_parts = group.hidden_parts.empty() ? group.parts : group.hidden_parts;
            unit.unit_key = sort_unit_key(unit);
            out.push_back(std::move(unit));
            continue;
        }
        SortUnit unit;
        unit.message_id = row.message_id;
        unit.channel_id = row.channel_id;
        unit.file_name = row.file_name;
        unit.caption = row.caption;
        unit.ext = row.ext;
        unit.parent_id = row.parent_id && !row.parent_id->empty() ? *row.parent_id : folder_id;
        unit.size = storage::sql_value_to_size(row.peso);
        unit.additional_info = infos[i];
        unit.unit_key = sort_unit_key(unit);
        out.push_back(std::move(unit));
    }
    return out;
}

std::string sort_unit_key(const SortUnit& unit)
{
    const auto& parts = unit.move_parts.empty() ? unit.parts : unit.move_parts;
    if (!unit.multipart || parts.empty())
        return "file:" + unit.channel_id + ":" + unit.message_id;
    std::vector<std::string> texts;
    for (const auto& part : parts)
        texts.push_back(part_text(part));
    std::sort(texts.begin(), texts.end());
    std::string key = "multi:";
    for (std::size_t i = 0; i < texts.size(); ++i)
        key += (i ? "," : "") + texts[i];
    return key;
}

std::int64_t move_sort_unit_db_in_conn(sq::Database& db,
                                       const storage::index::IdentifierKeys& keys,
                                       const SortUnit& unit,
                                       std::string_view new_parent)
{
    if (!unit.multipart) {
        (void)move_file_db_in_conn(db, keys, unit.message_id, unit.channel_id, new_parent);
        return 1;
    }
    const auto& parts = unit.move_parts.empty() ? unit.parts : unit.move_parts;
    for (const auto& part : parts)
        (void)move_file_db_in_conn(db, keys, part.message_id, part.channel_id, new_parent);
    return static_cast<std::int64_t>(parts.size());
}

bool sort_unit_as_planned_in_conn(sq::Database& db,
                                  const storage::index::IdentifierKeys& keys,
                                  const SortUnit& unit)
{
    SQLite::Statement read(db,
                           "SELECT 1 FROM files WHERE rowid = ? AND status = 'active' AND"
                           " COALESCE(NULLIF(parent_id, ''), '0000000000') = ? AND file_name IS ?");
    const std::string parent = folder_or_root(FolderId{unit.parent_id}).value;
    const auto unchanged =
        [&](const std::string& message_id, const std::string& channel_id, const std::string& name) {
            for (const auto rowid : storage::index::find_file_rowids(db, keys, channel_id, message_id)) {
                read.reset();
                read.bind(1, rowid);
                read.bind(2, parent);
                read.bind(3, name);
                if (read.executeStep())
                    return true;
            }
            return false;
        };
    if (!unit.multipart)
        return unchanged(unit.message_id, unit.channel_id, unit.file_name);
    const auto& parts = unit.move_parts.empty() ? unit.parts : unit.move_parts;
    return std::all_of(parts.begin(), parts.end(), [&](const storage::MultipartPart& part) {
        return unchanged(part.message_id, part.channel_id, part.file_name);
    });
}

std::vector<std::string> walk_folders(sq::Database& db, const FolderId& root)
{
    const std::string start = folder_or_root(root).value;
    SQLite::Statement children(db,
                               "SELECT id FROM folders WHERE (parent_folders = ?1 OR (?1 = '0000000000' AND"
                               " COALESCE(parent_folders, '') = '')) AND status = 'active' AND id <> ?1"
                               " ORDER BY rowid");
    std::vector<std::string> out{start};
    std::unordered_set<std::string> seen{start};
    for (std::size_t i = 0; i < out.size(); ++i) {
        children.reset();
        children.bind(1, out[i]);
        while (children.executeStep()) {
            std::string id = children.getColumn(0).getString();
            if (seen.insert(id).second)
                out.push_back(std::move(id));
        }
    }
    return out;
}

} // namespace qv::file_manager
