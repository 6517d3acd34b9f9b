#include "transfers/download/download_plan.h"

#include <algorithm>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "base/crypto/digest.h"
#include "base/file_name_fit.h"
#include "base/logging.h"
#include "storage/data_root.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/channel_id_lookup.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/connection.h"

namespace qv::transfers {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("download_manager");
}

constexpr double kBotAccessWait = 2.0;

std::string last_component(std::string_view name)
{
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::unique_ptr<storage::sqlite::Database> open_read(const fs::path& file, std::optional<double> wait = std::nullopt)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.lock_wait_seconds = wait;
    return storage::sqlite::open_or_throw(file, options);
}

/// "-100<digits>" without its prefix, or with it when it had none.
std::string other_channel_form(const std::string& channel)
{
    if (channel.rfind("-100", 0) == 0)
        return channel.substr(4);
    if (!channel.empty() && std::all_of(channel.begin(), channel.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "-100" + channel;
    return {};
}

void plan_folder(const fs::path& index_db,
                 const std::string& folder_id,
                 const fs::path& dest_parent,
                 std::vector<PlanEntry>& plan,
                 int depth)
{
    // The index's own depth limit bounds a tree that a broken parent chain would make endless.
    constexpr int kMaxDepth = 500;
    if (depth > kMaxDepth)
        return;
    const fs::path folder = storage::absolute_path(dest_parent / safe_folder_name(get_folder_name_from_db(index_db, folder_id)));
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (auto& item : get_files_in_folder_from_db(index_db, folder_id))
        plan.push_back({std::move(item), folder});
    for (const auto& child : get_subfolders_from_db(index_db, folder_id))
        plan_folder(index_db, child, folder, plan, depth + 1);
}

} // namespace

std::string safe_local_filename(std::string_view name)
{
    auto last = last_component(name);
    if (last.empty() || last == "." || last == "..")
        return "download";
    return fit_file_name(last);
}

std::string safe_folder_name(std::string_view name)
{
    auto last = last_component(name);
    if (last.empty() || last == "." || last == "..")
        return "CartellaSconosciuta";
    return cut_utf8_bytes(last, kNameMaxBytes);
}

fs::path first_free_destination(const fs::path& path, const std::set<fs::path>& taken)
{
    auto is_free = [&](const fs::path& candidate) {
        std::error_code ec;
        return !taken.contains(candidate) && !fs::exists(fs::symlink_status(candidate, ec));
    };
    if (is_free(path))
        return path;
    const auto stem = path.stem().string();
    const auto ext = path.extension().string();
    for (int n = 2;; ++n) {
        // A name already at the length limit gives up the end of its stem for the counter.
        const auto counter = " (" + std::to_string(n) + ")";
        const auto room =
            kNameMaxBytes > counter.size() + ext.size() ? kNameMaxBytes - counter.size() - ext.size() : 0;
        auto candidate = path.parent_path() / (cut_utf8_bytes(stem, room) + counter + ext);
        if (is_free(candidate))
            return candidate;
    }
}

void strip_execute_bits(const fs::path& path)
{
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::remove, ec);
}

std::string folder_batch_id(std::string_view folder_id)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    const auto bytes = crypto::random_bytes(5);
    for (const unsigned char b : bytes.ok() ? *bytes : std::string(5, '\0')) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return "folder-" + std::string(folder_id) + "-" + hex;
}

std::string get_folder_name_from_db(const fs::path& index_db, const std::string& folder_id)
{
    try {
        auto db = open_read(index_db);
        SQLite::Statement query(*db, "SELECT name FROM folders WHERE id = ? AND status = 'active'");
        query.bind(1, folder_id);
        if (query.executeStep()) {
            auto name = storage::sqlite::column_text(query.getColumn(0));
            if (!name.empty())
                return name;
        }
    } catch (const std::exception& e) {
        logger()->error("Errore nel leggere il nome della cartella {}: {}", folder_id, e.what());
    }
    return "CartellaSconosciuta";
}

std::vector<FileItem> get_files_in_folder_from_db(const fs::path& index_db, const std::string& folder_id)
{
    std::vector<storage::MultipartRow> rows;
    try {
        auto db = open_read(index_db);
        auto column = [&](const char* name) {
            return storage::sqlite::has_column(*db, "files", name) ? std::string(name) : std::string("''");
        };
        SQLite::Statement query(*db,
                                "SELECT message_id, file_name, peso, " + column("date") + ", channel_id, " +
                                    column("ext") + ", parent_id, " + column("caption") +
                                    " FROM files WHERE parent_id = ? AND status = 'active'"
                                    " ORDER BY file_name COLLATE NOCASE, message_id");
        query.bind(1, folder_id);
        while (query.executeStep()) {
            storage::MultipartRow row;
            row.message_id = storage::sqlite::column_text(query.getColumn(0));
            row.file_name = storage::sqlite::column_text(query.getColumn(1));
            row.peso = query.getColumn(2).isNull() ? storage::SqlValue{} : storage::SqlValue{query.getColumn(2).getInt64()};
            row.date = storage::sqlite::column_text(query.getColumn(3));
            row.channel_id = storage::sqlite::column_text(query.getColumn(4));
            row.ext = storage::sqlite::column_text(query.getColumn(5));
            row.parent_id = storage::sqlite::column_text(query.getColumn(6));
            row.caption = storage::sqlite::column_text(query.getColumn(7));
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        logger()->error("Errore nel leggere i file della cartella {}: {}", folder_id, e.what());
        return {};
    }
    std::vector<FileItem> items;
    try {
        for (const auto& row : storage::collapse_file_rows(rows, folder_id))
            items.push_back({row.message_id, row.channel_id, row.file_name});
    } catch (const std::exception& e) {
        logger()->warn("Raggruppamento multipart fallito per la cartella {}: {}", folder_id, e.what());
        items.clear();
        for (const auto& row : rows)
            items.push_back({row.message_id, row.channel_id, row.file_name});
    }
    return items;
}

std::vector<std::string> get_subfolders_from_db(const fs::path& index_db, const std::string& folder_id)
{
    std::vector<std::string> ids;
    try {
        auto db = open_read(index_db);
        SQLite::Statement query(*db, "SELECT id FROM folders WHERE parent_folders = ? AND status = 'active'");
        query.bind(1, folder_id);
        while (query.executeStep())
            ids.push_back(storage::sqlite::column_text(query.getColumn(0)));
    } catch (const std::exception& e) {
        logger()->error("Errore nel leggere le sottocartelle di {}: {}", folder_id, e.what());
    }
    return ids;
}

std::vector<PlanEntry> build_download_plan(const fs::path& index_db, const std::string& folder_id, const fs::path& dest_parent)
{
    std::vector<PlanEntry> plan;
    plan_folder(index_db, folder_id, dest_parent, plan, 0);
    return plan;
}

std::vector<std::pair<std::string, std::string>>
physical_download_refs(const fs::path& index_db, const std::vector<std::pair<std::string, std::string>>& refs)
{
    std::vector<std::pair<std::string, std::string>> out;
    auto keep = [&](std::pair<std::string, std::string> ref) {
        if (!ref.first.empty() && std::find(out.begin(), out.end(), ref) == out.end())
            out.push_back(std::move(ref));
    };
    for (const auto& [channel, message] : refs) {
        if (message.empty() || (channel != storage::VIRTUAL_CHANNEL_ID && !storage::is_virtual_message_id(message))) {
            keep({channel, message});
            continue;
        }
        try {
            auto db = open_read(index_db);
            auto group = storage::index::fetch_group_from_db(*db, storage::virtual_token_from_message_id(message));
            if (!group.ok())
                throw std::runtime_error(group.error().message);
            for (const auto& part : group->parts)
                keep({part.channel_id, part.message_id});
        } catch (const std::exception& e) {
            logger()->warn("Risoluzione riferimento download fallita per {}/{}: {}", channel, message, e.what());
            keep({channel, message});
        }
    }
    return out;
}

std::set<std::string> available_download_bot_sigs_for_channel(const fs::path& bot_access_db, const std::string& channel_id)
{
    std::set<std::string> sigs;
    std::error_code ec;
    if (!fs::exists(bot_access_db, ec))
        return sigs;
    try {
        auto db = open_read(bot_access_db, kBotAccessWait);
        SQLite::Statement query(*db,
                                "SELECT DISTINCT bot_sig FROM bot_channel_access WHERE channel_id IN (?, ?)"
                                " AND active = 1 AND can_read = 1");
        query.bind(1, channel_id);
        query.bind(2, other_channel_form(channel_id));
        while (query.executeStep())
            sigs.insert(storage::sqlite::column_text(query.getColumn(0)));
    } catch (const std::exception& e) {
        logger()->warn("Impossibile leggere i bot disponibili per il canale {}: {}", channel_id, e.what());
        sigs.clear();
    }
    return sigs;
}

BotOffer download_bot_offer(const fs::path& index_db,
                            const fs::path& bot_access_db,
                            const std::vector<std::pair<std::string, std::string>>& refs)
{
    BotOffer offer;
    const auto physical = physical_download_refs(index_db, refs);
    std::vector<storage::index::FilePair> pairs;
    for (const auto& [channel, message] : physical)
        pairs.push_back({ChannelRef{channel}, MessageRef{message}});
    offer.saved_messages = storage::index::references_include_saved_messages(pairs);
    if (offer.saved_messages)
        return offer;
    // A reference that stays virtual names no channel whose bots could read it.
    offer.unresolved = std::any_of(physical.begin(), physical.end(), [](const auto& ref) {
        return ref.first == storage::VIRTUAL_CHANNEL_ID;
    });
    if (offer.unresolved)
        return offer;
    std::set<std::string> channels;
    for (const auto& ref : physical)
        if (!ref.first.empty())
            channels.insert(ref.first);
    offer.channels.assign(channels.begin(), channels.end());
    if (offer.channels.empty())
        return offer;
    std::optional<std::set<std::string>> common;
    for (const auto& channel : offer.channels) {
        const auto sigs = available_download_bot_sigs_for_channel(bot_access_db, channel);
        if (!common) {
            common = sigs;
            continue;
        }
        std::set<std::string> both;
        std::set_intersection(common->begin(), common->end(), sigs.begin(), sigs.end(), std::inserter(both, both.end()));
        common = std::move(both);
    }
    offer.common_bots = static_cast<int>(common ? common->size() : 0);
    return offer;
}

} // namespace qv::transfers
