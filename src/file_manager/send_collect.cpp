#include "file_manager/send_collect.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/row_lookup.h"
#include "storage/index/save_on_db_files.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

namespace idx = storage::index;

auto logger()
{
    return log::get("file_manager.send_collect");
}

constexpr std::string_view kRoot = "0000000000";
constexpr int kMaxFolderDepth = 500;
constexpr std::string_view kRootName = "Cartella Radice";

/// Canceled midway: the caller drops everything collected so far.
struct Canceled
{};

struct Folder
{
    std::string name;
    std::string parent;
};

class FolderMap
{
public:
    explicit FolderMap(storage::sqlite::Database& db)
    {
        SQLite::Statement query(db,
                                "SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '')"
                                " FROM folders WHERE status = 'active'");
        while (query.executeStep()) {
            std::string parent = query.getColumn(2).getString();
            if (parent.empty())
                parent = std::string(kRoot);
            const std::string id = query.getColumn(0).getString();
            m_children[parent].push_back(id);
            m_folders[id] = Folder{query.getColumn(1).getString(), std::move(parent)};
        }
    }

    /// Names from the top down to `folder`; stops at a folder that is not active.
    [[nodiscard]] std::vector<std::string> names(const std::string& folder) const
    {
        std::vector<std::string> out;
        std::string at = folder;
        for (int depth = 0; depth < kMaxFolderDepth && !at.empty() && at != kRoot; ++depth) {
            const auto it = m_folders.find(at);
            if (it == m_folders.end())
                break;
            out.push_back(it->second.name);
            at = it->second.parent;
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    /// The folder itself (whatever its status) and its active subtree, parents before children.
    [[nodiscard]] std::vector<std::string> subtree(const std::string& folder) const
    {
        std::vector<std::string> out{folder};
        std::set<std::string> seen{folder};
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto it = m_children.find(out[i]);
            if (it == m_children.end())
                continue;
            for (const auto& child : it->second)
                if (seen.insert(child).second)
                    out.push_back(child);
        }
        return out;
    }

private:
    std::map<std::string, Folder> m_folders;
    std::map<std::string, std::vector<std::string>> m_children;
};

std::string display_of(const std::vector<std::string>& names)
{
    std::string out(kRootName);
    for (const auto& name : names)
        out += " / " + name;
    return out;
}

bool truth_of(const SQLite::Column& column)
{
    if (column.isNull())
        return false;
    if (column.isInteger() || column.isFloat())
        return column.getDouble() != 0;
    const std::string text = column.getString();
    const auto trimmed = text::trim_ascii(text);
    if (!trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string_view::npos)
        return trimmed.find_first_not_of('0') != std::string_view::npos; // a number other than 0
    return !text.empty();
}

class Collector
{
public:
    Collector(const IndexRef& index, storage::sqlite::Database& db, StopToken stop, const SendCollectSink& sink)
        : m_index(index)
        , m_db(db)
        , m_stop(std::move(stop))
        , m_sink(sink)
        , m_folders(db)
    {
        std::set<std::string, std::less<>> columns;
        SQLite::Statement info(db, "PRAGMA table_info(files)");
        while (info.executeStep())
            columns.insert(info.getColumn(1).getString());
        m_file_columns = FileColumns::probe(db);
        const auto column = [&](const char* name, const char* missing) {
            return columns.contains(name) ? std::string("f.") + name : std::string(missing);
        };
        m_select = "SELECT f.message_id, f.channel_id, COALESCE(f.file_name, ''), " + column("parent_id", "''") + ", " +
                   column("caption", "''") + ", " + column("peso", "0") + ", " + column("file_id", "''") + ", " +
                   column("original_filename", "''") + ", " + column("date", "''") + ", " + column("type", "''") +
                   ", " + column("ext", "''") + ", " + column("additional_info", "''") + ", " +
                   column("save_on_db", "0") + " FROM files f";
    }

    void progress(int percent, const std::string& text) const
    {
        if (m_sink.progress)
            m_sink.progress(percent, text);
    }

    void check_stop() const
    {
        if (m_stop.stop_requested())
            throw Canceled{};
    }

    void file_item(const SendItem& item)
    {
        const bool virtual_item = item.channel_id == storage::VIRTUAL_CHANNEL_ID || storage::is_virtual_message_id(item.id);
        if (!virtual_item) {
            if (!add_message(item.id, item.channel_id, ""))
                m_out.uncollected.push_back(item.name.empty() ? item.id : item.name);
            return;
        }
        const auto parts = expand_multipart(item);
        if (!parts) {
            logger()->warn("Impossibile espandere file multipart virtuale {}", item.id);
            m_out.uncollected.push_back(item.name.empty() ? item.id : item.name);
            return;
        }
        for (const auto& [message, channel] : *parts)
            (void)add_message(message, channel, "");
    }

    void folder_item(const SendItem& item)
    {
        const std::string selected = item.id.empty() ? std::string(kRoot) : item.id;
        const auto folders = m_folders.subtree(selected);
        const auto selected_names = m_folders.names(selected);
        const std::size_t batches = (folders.size() + kSendFolderBatch - 1) / kSendFolderBatch;
        for (std::size_t b = 0; b < batches; ++b) {
            check_stop();
            progress(10 + static_cast<int>(80 * (b + 1) / batches),
                     "Lettura file cartella " + std::to_string(b + 1) + "/" + std::to_string(batches) + "…");
            const auto begin = folders.begin() + static_cast<std::ptrdiff_t>(b * kSendFolderBatch);
            const auto end = folders.begin() + static_cast<std::ptrdiff_t>(std::min(folders.size(), (b + 1) * kSendFolderBatch));
            std::string sql = m_select + " WHERE f.status = 'active' AND (f.parent_id IN (";
            bool root = false;
            for (auto it = begin; it != end; ++it) {
                sql += it == begin ? "?" : ", ?";
                root = root || *it == kRoot;
            }
            sql += ")";
            if (root)
                sql += " OR f.parent_id IS NULL OR f.parent_id = ''";
            sql += ") ORDER BY COALESCE(f.parent_id, ''), lower(f.file_name), f.message_id, f.channel_id";
            SQLite::Statement query(m_db, sql);
            int at = 1;
            for (auto it = begin; it != end; ++it)
                query.bind(at++, *it);
            while (query.executeStep()) {
                std::string parent = query.getColumn(3).getString();
                if (parent.empty())
                    parent = std::string(kRoot);
                take(query, relative_path(m_folders.names(parent), selected_names, selected == kRoot));
            }
        }
    }

    SendCollection& result() { return m_out; }

private:
    static std::string relative_path(const std::vector<std::string>& parent,
                                     const std::vector<std::string>& selected,
                                     bool selected_is_root)
    {
        std::vector<std::string> names;
        if (selected_is_root) {
            names = parent;
        } else if (!selected.empty()) {
            names.push_back(selected.back());
            if (parent.size() >= selected.size() && std::equal(selected.begin(), selected.end(), parent.begin()))
                names.insert(names.end(), parent.begin() + static_cast<std::ptrdiff_t>(selected.size()), parent.end());
        }
        return storage::normalize_virtual_path(text::join(names, "/"));
    }

    /// The parts (plain message id, channel id) of a virtual multi-part file in part order; none on failure.
    std::optional<std::vector<std::pair<std::string, std::string>>> expand_multipart(const SendItem& item)
    {
        const std::string token = storage::virtual_token_from_message_id(item.id);
        const auto decoded = storage::decode_token(token);
        if (!decoded.ok())
            return std::nullopt;
        const auto& [parent, base_name] = decoded.value();
        const std::string folder = parent.empty() ? std::string(kRoot) : parent;
        SQLite::Statement query(m_db, "SELECT " + grouping_select_list(m_file_columns) +
                                          " FROM files WHERE status = 'active' AND (parent_id = ?" +
                                          (folder == kRoot ? std::string(" OR parent_id IS NULL OR parent_id = ''") : "") +
                                          ") ORDER BY rowid");
        query.bind(1, folder);
        std::vector<storage::MultipartRow> rows;
        while (query.executeStep())
            rows.push_back(read_grouping_row(query, m_index.keys));
        const auto grouped = storage::group_rows(rows, folder);
        for (const auto& group : grouped.groups) {
            if (group.token() != token && group.base_name != base_name && group.base_name != item.name)
                continue;
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto& part : group.parts)
                out.emplace_back(part.message_id, part.channel_id);
            return out;
        }
        return std::nullopt;
    }

    /// The active row of (message, channel): the channel's lookup variants in turn, then the texts as given
    /// (a listing may hand the stored tokens). False when there is none.
    bool add_message(const std::string& message, const std::string& channel, const std::string& relative)
    {
        const std::string plain_message = idx::plain_identifier(m_index.keys, message);
        const std::string plain_channel = idx::plain_identifier(m_index.keys, channel);
        std::vector<std::int64_t> found;
        for (const auto& variant : storage::channel_id_variants(plain_channel)) {
            found = idx::find_file_rowids(m_db, m_index.keys, variant, plain_message);
            if (!found.empty())
                break;
        }
        if (found.empty() && (plain_message != message || plain_channel != channel))
            found = idx::find_file_rowids(m_db, idx::IdentifierKeys::off(), channel, message);
        SQLite::Statement query(m_db, m_select + " WHERE f.rowid = ? AND f.status = 'active'");
        for (const auto rowid : found) {
            query.reset();
            query.bind(1, rowid);
            if (query.executeStep()) {
                take(query, relative);
                return true;
            }
        }
        return false;
    }

    void take(SQLite::Statement& row, const std::string& relative)
    {
        const auto text = [&](int i) { return row.getColumn(i).isNull() ? std::string() : row.getColumn(i).getString(); };
        SendJob job;
        job.stored_message_id = text(0);
        job.stored_channel_id = text(1);
        job.src_message_id = idx::plain_identifier(m_index.keys, job.stored_message_id);
        job.src_channel_id = idx::plain_identifier(m_index.keys, job.stored_channel_id);
        if (job.src_message_id.empty() || job.src_channel_id.empty() || job.src_channel_id == storage::VIRTUAL_CHANNEL_ID)
            return;
        if (!m_seen.insert({storage::bare_channel_id(job.src_channel_id), job.src_message_id}).second)
            return;
        job.file_name = text(2);
        job.parent_id = text(3).empty() ? std::string(kRoot) : text(3);
        job.source_caption = text(4);
        const auto names = m_folders.names(job.parent_id);
        job.folder_path = display_of(names);
        job.caption_path = text::join(names, "/");
        job.relative_folder_path = relative;
        job.display_path = job.file_name.empty() ? job.folder_path : job.folder_path + " / " + job.file_name;
        job.peso = row.getColumn(5).isNull() ? 0 : static_cast<std::int64_t>(row.getColumn(5).getDouble());
        job.file_id = idx::plain_identifier(m_index.keys, text(6));
        job.original_filename = text(7).empty() ? job.file_name : text(7);
        job.date = text(8);
        job.type = text(9).empty() ? "document" : text(9);
        job.ext = text(10);
        job.additional_info = text(11);
        job.save_on_db = truth_of(row.getColumn(12));
        m_out.jobs.push_back(std::move(job));
    }

    const IndexRef& m_index;
    storage::sqlite::Database& m_db;
    StopToken m_stop;
    const SendCollectSink& m_sink;
    FolderMap m_folders;
    FileColumns m_file_columns;
    std::string m_select;
    std::set<std::pair<std::string, std::string>> m_seen;
    SendCollection m_out;
};

std::string path_after_colon(std::string_view line)
{
    const auto colon = line.find(':');
    return std::string(text::strip_chars(text::trim_unicode(line.substr(colon + 1)), " \t/\\"));
}

/// The folder part of a display path: without "Cartella Radice" and without the file name at its end.
std::string folder_of_display(std::string text, const std::string& file_name)
{
    if (text.starts_with(kRootName))
        text.erase(0, kRootName.size());
    std::string unified;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, " / ") == 0) {
            unified.push_back('/');
            i += 2;
        } else {
            unified.push_back(text[i] == '\\' ? '/' : text[i]);
        }
    }
    std::string out(text::strip_chars(text::trim_unicode(unified), " \t/"));
    if (!file_name.empty()) {
        if (out == file_name)
            out.clear();
        else if (out.ends_with("/" + file_name))
            out.erase(out.size() - file_name.size() - 1);
    }
    return storage::normalize_virtual_path(out);
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t begin = 0;
    for (;;) {
        const auto end = text.find('\n', begin);
        out.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos)
            return out;
        begin = end + 1;
    }
}

} // namespace

nlohmann::json SendJob::to_json() const
{
    return nlohmann::json{{"src_message_id", src_message_id},
                          {"src_channel_id", src_channel_id},
                          {"stored_message_id", stored_message_id},
                          {"stored_channel_id", stored_channel_id},
                          {"file_name", file_name},
                          {"parent_id", parent_id},
                          {"source_caption", source_caption},
                          {"folder_path", folder_path},
                          {"caption_path", caption_path},
                          {"relative_folder_path", relative_folder_path},
                          {"display_path", display_path},
                          {"peso", peso},
                          {"file_id", file_id},
                          {"original_filename", original_filename},
                          {"date", date},
                          {"type", type},
                          {"ext", ext},
                          {"additional_info", additional_info},
                          {"save_on_db", save_on_db},
                          {"source_channel_title", source_channel_title},
                          {"copy_from", copy_from},
                          {"destination_display_path", destination_display_path},
                          {"final_caption", final_caption}};
}

SendCollection collect_send_jobs(const IndexRef& index,
                                 const std::vector<SendItem>& items,
                                 StopToken stop,
                                 const SendCollectSink& sink)
{
    const auto started = std::chrono::steady_clock::now();
    SendCollection out;
    const auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    auto db = get_db_connection(index.db_path);
    if (!db.ok()) {
        out.error = db.error().message;
        out.ms = elapsed();
        return out;
    }
    try {
        if (sink.progress)
            sink.progress(0, "Preparo selezione…");
        Collector collector(index, **db, stop, sink);
        const std::size_t n = items.size();
        for (std::size_t i = 0; i < n; ++i) {
            collector.check_stop();
            collector.progress(static_cast<int>(90 * (i + 1) / n),
                               "Raccolta " + std::to_string(i + 1) + "/" + std::to_string(n) + "…");
            if (items[i].kind == "file")
                collector.file_item(items[i]);
            else if (items[i].kind == "folder")
                collector.folder_item(items[i]);
        }
        out = std::move(collector.result());
        if (sink.progress)
            sink.progress(100, "Selezione pronta.");
    } catch (const Canceled&) {
        out = SendCollection{};
        out.canceled = true;
    } catch (const std::exception& e) {
        out = SendCollection{};
        out.error = storage::sqlite::to_error(e).message;
    }
    out.ms = elapsed();
    return out;
}

std::string root_display_path(std::string_view virtual_path)
{
    return display_of(storage::virtual_path_segments(virtual_path));
}

std::vector<SendJob> prepare_review_items(std::vector<SendJob> jobs,
                                          const std::optional<std::string>& register_base_path,
                                          const std::function<std::string(const std::string&)>& title_of)
{
    std::optional<std::string> base;
    if (register_base_path)
        base = storage::normalize_virtual_path(*register_base_path);
    std::map<std::string, std::string> titles;
    for (auto& job : jobs) {
        const std::string bare = storage::bare_channel_id(job.src_channel_id);
        auto title = titles.find(bare);
        if (title == titles.end())
            title = titles.emplace(bare, title_of ? title_of(bare) : std::string()).first;
        job.source_channel_title = title->second;
        job.copy_from = storage::copy_from_text(job.src_channel_id, job.source_channel_title);
        if (base) {
            job.caption_path = storage::join_virtual_path({*base, job.relative_folder_path});
            job.destination_display_path = root_display_path(job.caption_path);
            if (!job.file_name.empty())
                job.destination_display_path += " / " + job.file_name;
        } else {
            job.caption_path.clear();
            job.destination_display_path = job.display_path;
        }
    }
    return jobs;
}

std::string review_path_value(const SendJob& job, std::string_view caption)
{
    if (auto path = storage::normalize_virtual_path(job.caption_path); !path.empty())
        return path;
    if (auto path = storage::normalize_virtual_path(job.relative_folder_path); !path.empty())
        return path;
    const std::string text = storage::lf_line_ends(caption);
    for (const auto line : lines_of(text)) {
        if (storage::is_caption_path_line(line)) {
            if (auto path = storage::normalize_virtual_path(path_after_colon(line)); !path.empty())
                return path;
            break; // only the first Path line counts
        }
    }
    for (const auto* shown : {&job.destination_display_path, &job.display_path, &job.folder_path})
        if (auto path = folder_of_display(*shown, job.file_name); !path.empty())
            return path;
    return {};
}

std::string final_send_caption(const SendJob& job,
                               std::string_view edited_caption,
                               bool with_path,
                               std::string_view path_value,
                               bool with_origin)
{
    std::string caption = storage::strip_caption_metadata(edited_caption, true, true);
    const bool save_on_db = job.save_on_db || idx::caption_has_save_on_db(job.source_caption);
    if (save_on_db) {
        // The marker goes last, after any line added here.
        std::vector<std::string> kept;
        for (const auto line : lines_of(caption))
            if (!idx::caption_has_save_on_db(line))
                kept.emplace_back(line);
        caption = storage::strip_caption_metadata(text::join(kept, "\n"), false, false);
    }
    std::string path;
    if (with_path) {
        path = std::string(text::trim_unicode(path_value));
        if (path.empty())
            path = review_path_value(job, edited_caption);
    }
    const std::string origin = with_origin ? job.copy_from : std::string();
    if (!path.empty() || !origin.empty())
        caption = storage::caption_with_metadata(caption, path, origin);
    if (save_on_db)
        caption = idx::ensure_save_on_db_caption(caption);
    return caption;
}

} // namespace qv::file_manager
