// qvctl upload ...: the upload tunables as read, the watched folders of an index, the source probe and the
// folder walk.

#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text/ascii.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/upload_schema.h"
#include "transfers/upload/source_probe.h"
#include "transfers/upload/upload_paths.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace up = transfers::upload;
namespace idx = storage::index;

std::filesystem::path db_path(const Context& ctx)
{
    return index_db_path(ctx);
}

int tunables(const Context& ctx)
{
    ctx.max_words(2);
    const auto& t = up::UploadTunables::current();
    json out = json::object();
    std::string text;
    for (const auto& v : t.values()) {
        out[v.name] = v.is_switch ? json(v.value != 0) : json(v.value);
        text += v.name + "=" + (v.is_switch ? (v.value ? "on" : "off") : std::to_string(v.value)) + "\n";
    }
    out["BOT_FILE_MAX"] = t.bot_file_max();
    text += "BOT_FILE_MAX=" + std::to_string(t.bot_file_max());
    return ctx.print(out, text);
}

std::int64_t channel_id_of(const std::string& text)
{
    const auto id = up::parse_tunable_int(text);
    if (!id)
        throw UsageError("--channel must be a channel id");
    return *id;
}

/// "mkv, .MP4,," -> "mkv,mp4": the extensions of a list option, lower-case, without dots or blanks.
std::string extension_list(const std::string& text)
{
    std::string out;
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        std::string e = text::to_lower_ascii(text::trim_ascii(item));
        while (!e.empty() && e.front() == '.')
            e.erase(e.begin());
        if (!e.empty())
            out += (out.empty() ? "" : ",") + e;
    }
    return out;
}

json record_json(const idx::UploadPathRecord& r)
{
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"id", r.id},
                {"folder_path", r.folder_path},
                {"channel_name", r.channel_name},
                {"channel_id", r.channel_id},
                {"streamable", r.streamable},
                {"insert_path", r.insert_path},
                {"skip_extensions", text_or_null(r.skip_extensions)},
                {"include_extensions", text_or_null(r.include_extensions)},
                {"exclude_mode", r.exclude_mode},
                {"forward_ids", text_or_null(r.forward_ids)},
                {"tmdb_radar", r.tmdb_radar},
                {"delete_after_upload", r.delete_after_upload},
                {"tmdb_sanitize_filename", r.tmdb_sanitize_filename},
                {"fast_scan", r.fast_scan},
                {"bot_multi_upload", r.bot_multi_upload},
                {"bot_parallel_limit", r.bot_parallel_limit},
                {"save_on_db_files", r.save_on_db_files},
                {"save_on_db_extensions", r.save_on_db_extensions}};
}

int folder_add(const Context& ctx)
{
    ctx.max_words(3);
    const auto path = db_path(ctx);
    idx::UploadPathRecord r;
    // One spelling per folder, so the same folder given twice names one row.
    auto folder = std::filesystem::absolute(typed_path(ctx.cl.required("folder"))).lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    r.folder_path = folder.string();
    const std::string channel = ctx.cl.required("channel");
    r.channel_id = channel_id_of(channel);
    r.channel_name = ctx.cl.option("channel-name").value_or(channel);
    const auto include = ctx.cl.option("include");
    const auto skip = ctx.cl.option("skip");
    if (include && skip)
        throw UsageError("--include and --skip exclude each other");
    if (include) {
        r.exclude_mode = 0;
        r.include_extensions = extension_list(*include);
    } else if (skip) {
        r.skip_extensions = extension_list(*skip);
    }
    if (const auto forward = ctx.cl.option("forward")) {
        std::string ids;
        std::stringstream items(*forward);
        for (std::string item; std::getline(items, item, ',');)
            if (const auto trimmed = std::string(text::trim_ascii(item)); !trimmed.empty()) {
                if (!ids.empty())
                    ids += ',';
                ids += std::to_string(channel_id_of(trimmed));
            }
        r.forward_ids = ids;
    }
    r.streamable = ctx.cl.flag("no-streamable") ? 0 : 1;
    r.insert_path = ctx.cl.flag("no-path") ? 0 : 1;
    r.tmdb_radar = ctx.cl.flag("tmdb-radar") ? 1 : 0;
    r.tmdb_sanitize_filename = ctx.cl.flag("tmdb-sanitize") ? 1 : 0;
    r.delete_after_upload = ctx.cl.flag("delete-after") ? 1 : 0;
    r.bot_multi_upload = ctx.cl.flag("no-bots") ? 0 : 1;
    if (const auto parallel = ctx.cl.integer("bot-parallel")) {
        if (*parallel < 1 || *parallel > 10)
            throw UsageError("--bot-parallel must be between 1 and 10");
        r.bot_parallel_limit = static_cast<int>(*parallel);
    }
    if (const auto saved = ctx.cl.option("save-on-db")) {
        r.save_on_db_extensions = extension_list(*saved);
        r.save_on_db_files = r.save_on_db_extensions.empty() ? 0 : 1;
    }
    checked(idx::ensure_upload_schema(path), "upload folder add");
    const auto id = checked(idx::insert_upload_path_record(path, r), "upload folder add");
    return ctx.print(json{{"id", id}}, std::to_string(id));
}

int folder_list(const Context& ctx)
{
    ctx.max_words(3);
    const auto records = checked(idx::list_upload_path_records(db_path(ctx)), "upload folder list");
    json out = json::array();
    std::string text;
    for (const auto& r : records) {
        out.push_back(record_json(r));
        text += fmt::format("{}\t{}\t{}\t{}\tforward {}\n", r.id, r.channel_id, r.channel_name, r.folder_path,
                            r.forward_ids.value_or(""));
    }
    if (!text.empty())
        text.pop_back();
    return ctx.print(out, records.empty() ? "no watched folders" : text);
}

int folder_rm(const Context& ctx)
{
    ctx.max_words(4);
    const auto id = up::parse_tunable_int(ctx.cl.word(3, "watched folder id"));
    if (!id)
        throw UsageError("the watched folder id must be a number");
    const bool removed = checked(idx::delete_upload_path_record(db_path(ctx), *id), "upload folder rm");
    if (!removed)
        throw Failure("upload folder rm: no watched folder " + std::to_string(*id));
    return ctx.print(json{{"removed", *id}}, "removed " + std::to_string(*id));
}

int folder(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "folder command (add, list, rm)");
    if (command == "add")
        return folder_add(ctx);
    if (command == "list")
        return folder_list(ctx);
    if (command == "rm")
        return folder_rm(ctx);
    throw UsageError("unknown upload folder command (add, list, rm)");
}

int probe(const Context& ctx)
{
    ctx.max_words(2);
    const auto folder = typed_path(ctx.cl.required("folder"));
    if (!std::filesystem::is_directory(folder))
        throw Failure("upload probe: not a folder: " + folder.string());
    const auto p = up::probe_upload_source(folder, {}, {}, up::UploadTunables::current());
    const auto optional = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    const json out{{"profile", p.profile},
                   {"mountpoint", p.mountpoint},
                   {"fstype", p.fstype},
                   {"source", p.source},
                   {"sample", p.sample},
                   {"read_bps", optional(p.read_bps)},
                   {"read_mibs", optional(p.read_mibs)},
                   {"io_pressure_avg10", optional(p.io_pressure_avg10)},
                   {"mem_available_ratio", p.mem_available_ratio},
                   {"swap_used_ratio", p.swap_used_ratio},
                   {"swap_io_pages_per_sec", p.swap_io_pages_per_sec},
                   {"remote_fs", p.remote_fs},
                   {"reasons", p.reasons},
                   {"max_bot_parallel", p.max_bot_parallel},
                   {"start_bot_parallel", p.start_bot_parallel},
                   {"bot_part_blocks", p.bot_part_blocks},
                   {"client_part_blocks", p.client_part_blocks},
                   {"upload_workers", p.upload_workers}};
    std::string text;
    for (const auto& [key, value] : out.items())
        text += key + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
    text.pop_back();
    return ctx.print(out, text);
}

int walk(const Context& ctx)
{
    ctx.max_words(2);
    const auto folder = typed_path(ctx.cl.required("folder"));
    if (!std::filesystem::is_directory(folder))
        throw Failure("upload walk: not a folder: " + folder.string());
    up::UploadTreeWalk tree(folder, {}, ctx.cl.flag("reconcile"));
    json out = json::array();
    while (auto entry = tree.next()) {
        const bool is_file = entry->file.has_value();
        const std::string path = (is_file ? entry->directory / *entry->file : entry->directory).string();
        if (ctx.json)
            out.push_back(json{{"kind", is_file ? "file" : "dir"}, {"path", path}});
        else
            ctx.out << (is_file ? "file " : "dir ") << path << '\n';
    }
    if (ctx.json)
        ctx.out << out.dump() << '\n';
    ctx.out.flush();
    return 0;
}

} // namespace

int run_upload(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "upload command (tunables, folder, probe, walk, send, bots, run)");
    if (command == "tunables")
        return tunables(ctx);
    if (command == "folder")
        return folder(ctx);
    if (command == "probe")
        return probe(ctx);
    if (command == "walk")
        return walk(ctx);
    if (command == "send")
        return run_upload_send(ctx);
    if (command == "bots")
        return run_upload_bots(ctx);
    if (command == "run")
        return run_upload_run(ctx);
    throw UsageError("unknown upload command (tunables, folder, probe, walk, send, bots, run)");
}

} // namespace qv::qvctl
