/*
 * Captures what a folder's catalogue shows, together with totals for its whole subtree and a hash
 * that tells whether the shown content has changed. The folder's public name is read first, then
 * its direct children and counters from the index, and the signature is computed last from the
 * finished name and lists. A folder with subfolders is described by those, any other by its
 * logical files.
 */
#include "bot/library/catalog_snapshot.h"

#include "base/blocking_check.h"
#include "base/crypto/digest.h"
#include "base/text/unicode.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/bot_index_reads.h"
#include "storage/sqlite/failure.h"

namespace qv::bot::library {

namespace idx = storage::index;

// Hashes the label, the root id, the title and one tagged line per entry, D for folders and F for
// files. The order of the lists counts, so callers must supply them in a repeatable order. The
// recursive totals are not part of it: a change deep in the tree that leaves these lists and the
// title alone keeps the signature.
std::string catalog_signature(const std::string& root_id,
                              const std::string& title,
                              const std::vector<FolderPair>& subfolders,
                              const std::vector<FileRow>& files)
{
    std::string data(kCatalogSignatureLabel);
    data += root_id + "\n" + title + "\n";
    for (const auto& [id, name] : subfolders)
        data += "D\t" + id + "\t" + name + "\n";
    for (const auto& file : files)
        data += "F\t" + file.channel_id + ":" + file.message_id + "\t" + file.file_name + "\n";
    return crypto::to_hex(crypto::sha256(data));
}

Result<CatalogSnapshot> get_folder_catalog_snapshot(const std::string& folder_id)
{
    assert_may_block("the catalogue snapshot");
    const std::string id = text::trimmed_unicode(folder_id);
    if (id.empty())
        return CatalogSnapshot{};
    CatalogSnapshot snapshot;
    snapshot.root_folder_id = id;
    QV_TRY(snapshot.root_name, storage::bot::get_folder_public_name(id, id));
    try {
        QV_TRY(auto db, storage::bot::kept_main_db());
        snapshot.subfolders = idx::active_child_folders(*db, id);
        // Files directly beside subfolders are left out of the list.
        if (snapshot.subfolders.empty()) {
            for (const auto& row : storage::collapse_file_rows(idx::active_file_rows(*db, id), id))
                snapshot.files.push_back({row.message_id, row.file_name, row.channel_id});
        }
        const auto counters = idx::folder_counters(*db, id);
        snapshot.recursive_file_count = counters.files;
        snapshot.recursive_folder_count = counters.folders;
        snapshot.recursive_total_bytes = counters.bytes;
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    // With 3 subfolders and 10 direct files, item_count is 3 and the mode is "cartelle"; without
    // subfolders it counts logical files.
    const bool folders = !snapshot.subfolders.empty();
    snapshot.item_count =
        static_cast<std::int64_t>(folders ? snapshot.subfolders.size() : snapshot.files.size());
    snapshot.mode = folders ? "cartelle" : "file";
    snapshot.signature = catalog_signature(id, snapshot.root_name, snapshot.subfolders, snapshot.files);
    return snapshot;
}

nlohmann::ordered_json to_json(const CatalogSnapshot& snapshot)
{
    // An empty snapshot becomes {} instead of an object full of blank fields.
    if (snapshot.empty())
        return nlohmann::ordered_json::object();
    auto subfolders = nlohmann::ordered_json::array();
    for (const auto& [id, name] : snapshot.subfolders)
        subfolders.push_back(nlohmann::ordered_json::array({id, name}));
    auto files = nlohmann::ordered_json::array();
    for (const auto& file : snapshot.files)
        files.push_back(to_json(file));
    return {{"root_folder_id", snapshot.root_folder_id},
            {"root_name", snapshot.root_name},
            {"subfolders", subfolders},
            {"files", files},
            {"signature", snapshot.signature},
            {"item_count", snapshot.item_count},
            {"recursive_file_count", snapshot.recursive_file_count},
            {"recursive_folder_count", snapshot.recursive_folder_count},
            {"recursive_total_bytes", snapshot.recursive_total_bytes},
            {"mode", snapshot.mode}};
}

} // namespace qv::bot::library
