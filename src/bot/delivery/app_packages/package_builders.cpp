/*
 * Builds a package document for a whole folder tree or for a single file, writes it through
 * write_payload_package and returns a JSON summary. Both builders first have a DeliveryScope
 * accept the request, then read folders and parts through MainLookup and media blocks through
 * MediaLookup. The library type is settled after the root block is read and before item blocks are
 * shaped, because it decides how they are shaped and whether folder records are kept. The folder
 * build is cached under a key taken from the walked tree, so the walk precedes the cache test and
 * the media work follows it. The file build has no cache, and the missing cache_key in its summary
 * is what lets remove_file_package delete its output.
 */
#include "bot/delivery/app_packages/package_builders.h"

#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "bot/delivery/app_packages/media_lookup.h"
#include "bot/delivery/app_packages/package_cache_index.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "bot/delivery/delivery_scope.h"
#include "bot/library/descriptors.h"
#include "storage/bot/bot_tree.h"

namespace qv::bot::app_packages {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::vector<std::string> kFolderTypes{"series", "movie", "season"};
// Leaves out "season": a root matched by its title alone is looked up with series and movie as the
// preferred types.
const std::vector<std::string> kRootTitleTypes{"series", "movie"};

auto logger()
{
    return log::get("bot");
}

std::string trimmed(const std::string& text)
{
    return std::string(text::trim_ascii(text));
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through untouched, so
// the length stays the same.
std::string lower(std::string text)
{
    for (auto& ch : text)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// The bounds count bytes and are both inclusive. With 1 and 3, "07" passes, while "" and "1080"
// fail on length before a digit is looked at.
bool all_digits(std::string_view text, std::size_t min, std::size_t max)
{
    if (text.size() < min || text.size() > max)
        return false;
    for (const char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    return true;
}

/// Closes both lookups on every way out of a build.
struct Lookups
{
    MainLookup main;
    // Stays null until a builder needs media data, so a folder build answered from the cache opens
    // no media connection.
    std::unique_ptr<MediaLookup> media;

    // The builders also close both lookups themselves before writing, so on a completed build
    // these calls are the second ones; close has to stay callable twice.
    ~Lookups()
    {
        main.close();
        if (media)
            media->close();
    }
};

/// The root's block: its own media item, else its "Title (Year)" match, merged with the enrichment.
json root_block(MediaLookup& media,
                const std::string& root_id,
                const std::string& root_name,
                const json& enriched)
{
    auto block = media.folder_metadata(root_id, kFolderTypes);
    if (block.empty())
        block = media.title_metadata(root_name, kRootTitleTypes);
    // The merge runs even when the enrichment is empty, so the root block has gone through the
    // same step in either case.
    return merge_media_metadata(block, enriched);
}

// Unlike root_block this accepts a season as a title match and adds no enrichment; the callers
// merge the root block in when the folder is the root.
json folder_block(MediaLookup& media, const std::string& id, const std::string& name)
{
    auto block = media.folder_metadata(id, kFolderTypes);
    if (block.empty())
        block = media.title_metadata(name, kFolderTypes);
    return block;
}

/// The monitored type, else the root block's: "tv" reads "series".
std::string known_library_type(const std::string& monitored, const json& root)
{
    auto type = clean_name(std::string_view(monitored));
    // The object check matters because value() throws on a JSON value that is not an object.
    // "media_type" wins over "type": an empty monitored type with a root of {"type": "tv"} gives
    // "series". The result can still be empty or some other word, and the builders then work the
    // type out from folder names.
    if (type.empty() && root.is_object()) {
        type = clean_value_name(root.value("media_type", json()));
        if (type.empty())
            type = clean_value_name(root.value("type", json()));
    }
    return type == "tv" ? std::string("series") : type;
}

/// A file's block shaped by the library type.
json shaped_block(json block, const std::string& type, const json& root, const std::string& name)
{
    if (type == "movie")
        return movie_item_metadata(root, block, name);
    if (type == "series")
        return series_item_metadata(root, block, name);
    // With a type other than movie or series the block goes out unshaped.
    return block;
}

/// The item gets its block (shaped, with its legacy alias) and its size.
void attach_block(ordered_json& item, const json& block)
{
    std::int64_t size = 0;
    for (const auto& part : item["refs"])
        size += positive_int(part.value("size", json()));
    // A sum of zero means no part had a usable size; the item then has no "size" unless its block
    // supplies one.
    if (size > 0)
        item["size"] = size;
    if (block.is_object() && !block.empty()) {
        // The larger of the two sizes wins. Parts of 700 and 300 sum to 1000: a block size of 1200
        // gives 1200, one of 900 leaves 1000. A block without a size leaves the sum in place.
        const auto known = metadata_int(block, {"size", "file_size"});
        item["metadata"] = block;
        if (known > 0)
            item["size"] = std::max(known, size);
    }
}

/// A file's block shaped by the library type, with its legacy alias; the item gets it and its size.
Result<void> decorate_item(
    ordered_json& item, json block, const std::string& type, const json& root, const std::string& name)
{
    // The one-item path used by the file build; the folder build runs the same steps in batch so
    // that its aliases share one transaction. The item must already hold "refs".
    auto aliased =
        with_legacy_delivery_alias(shaped_block(std::move(block), type, root, name), json(item["refs"]));
    // Returns before attach_block, so on failure the item has gained neither metadata nor size.
    if (!aliased.ok())
        return aliased.error();
    attach_block(item, aliased.value());
    return {};
}

// Hashes the "channel:message" texts in the order of the parts, so the same parts in another order
// give another signature. Both fields must be strings, as get throws on other JSON types.
std::string refs_signature_of(const ordered_json& parts)
{
    std::vector<std::string> texts;
    for (const auto& part : parts)
        texts.push_back(part["channel_id"].get<std::string>() + ":" + part["message_id"].get<std::string>());
    return sha(texts, 64);
}

std::int64_t epoch_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ordered_json document_head(std::string_view scope,
                           const std::string& package_id,
                           const std::string& generated_at,
                           const std::string& bot_username,
                           const std::string& bot_name,
                           const std::string& library_id,
                           const std::string& library_name,
                           const std::string& type,
                           const std::string& root_id,
                           const std::string& root_name)
{
    // ordered_json keeps insertion order, so these keys lead the document, and the builders append
    // metadata, stats, folders and items after them.
    ordered_json doc;
    doc["format"] = PACKAGE_FORMAT;
    doc["version"] = PACKAGE_VERSION;
    doc["scope"] = scope;
    doc["package_id"] = package_id;
    doc["generated_at"] = generated_at;
    doc["source_bot"] = ordered_json{{"username", clean_bot_username(bot_username)},
                                     {"name", clean_bot_name(bot_name, bot_username)}};
    doc["library"] = ordered_json{{"id", library_id},
                                  {"name", library_name},
                                  {"type", type},
                                  {"root_folder_id", root_id},
                                  {"path", library_id}};
    // The root's path is its own name, the same first segment that the file build puts at the
    // start of its folder and item paths.
    doc["root"] = ordered_json{{"folder_id", root_id}, {"name", root_name}, {"path", root_name}};
    return doc;
}

// Call it once "stats" has been filled in: doc is const here, and reading a missing key through
// operator[] on a const JSON object is undefined behaviour rather than null.
json base_info(const WrittenPackage& written, const ordered_json& doc)
{
    return json{{"path", written.path.string()},
                {"package_id", doc["package_id"]},
                {"library_name", doc["library"]["name"]},
                {"root_name", doc["root"]["name"]},
                {"media_type", doc["library"]["type"]},
                {"folder_count", doc["stats"]["folders"]},
                {"item_count", doc["stats"]["items"]},
                {"part_count", doc["stats"]["parts"]},
                {"bytes", written.bytes}};
}

// Takes the display name, then the stored name, then the root's name. An empty record, as the file
// build passes when no monitored folder is found, therefore names the library after the root.
std::string library_name_of(const storage::bot::BotFolderRecord& context, const std::string& root_name)
{
    auto name = clean_name(std::string_view(context.display_name));
    if (name.empty())
        name = clean_name(std::string_view(context.name));
    return clean_name(std::string_view(name.empty() ? root_name : name), root_name);
}

/// The scope's own failure to read is an error: a build never guesses the catalogue.
Result<std::unique_ptr<DeliveryScope>> open_scope()
{
    try {
        return std::make_unique<DeliveryScope>();
    } catch (const std::exception& e) {
        // Turns an exception from the DeliveryScope constructor into an io error, so the builders
        // can return it like their other failures.
        return Error(ErrorCode::io, std::string("indice non leggibile: ") + e.what());
    }
}

/// Items whose parts fail the live check are left out (logged), in place.
void drop_out_of_scope(DeliveryScope& scope, ordered_json& items)
{
    ordered_json kept = ordered_json::array();
    for (auto& item : items) {
        std::string reason;
        // One refused part drops the whole item, since a file with a part missing could not be put
        // back together. The loop stops at the first refusal, and that reason is the one logged.
        // An item without parts is kept.
        for (const auto& part : item["refs"]) {
            reason = scope.refuse_reason(ScopeRef{part["message_id"].get<std::string>(),
                                                  part["channel_id"].get<std::string>(),
                                                  item["folder_id"].get<std::string>()});
            if (!reason.empty())
                break;
        }
        // The move happens only in the branch that keeps the item, so the log call below still
        // reads intact fields. Kept items stay in their original order.
        if (reason.empty())
            kept.push_back(std::move(item));
        else
            logger()->info("app package: file escluso folder={} name={}: {}",
                           item["folder_id"].get<std::string>(),
                           item["name"].get<std::string>(),
                           reason);
    }
    items = std::move(kept);
}

} // namespace

// Accepts "Season 1", "Stagione 02" and "S03" in any letter case. The number must end the name and
// have one to three digits, so "Season 2024", "Season 1 Extras" and a bare "Season" are refused.
bool is_season_folder_name(std::string_view name)
{
    const auto text = lower(clean_name(name));
    for (const std::string_view word : {std::string_view("season"), std::string_view("stagione")}) {
        if (!text.starts_with(word))
            continue;
        auto rest = std::string_view(text).substr(word.size());
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        if (all_digits(rest, 1, 3))
            return true;
    }
    // The short form allows no space between the letter and the digits. A full word that failed
    // above also reaches this test and fails here, because "eason" is not a number.
    return text.size() > 1 && text[0] == 's' && all_digits(std::string_view(text).substr(1), 1, 3);
}

Result<json> build_app_package(const fs::path& config_path,
                               const std::string& folder_id,
                               const std::string& bot_username,
                               const std::string& bot_name,
                               const json& metadata,
                               std::int64_t max_items,
                               bool allow_missing_metadata_cache)
{
    const auto id = trimmed(folder_id);
    if (id.empty())
        return Error(ErrorCode::invalid_argument, "Cartella non valida");
    // Held for the rest of the build, as the same scope filters the items after the cache test.
    auto scope = open_scope();
    if (!scope.ok())
        return scope.error();
    if (!scope.value()->folder_in_scope(id))
        return Error(ErrorCode::not_found, std::string(kFolderOutsideCatalogue));

    Lookups lookups;
    auto& main = lookups.main;
    const auto root = resolve_package_root(main, id);
    auto walked = collect_package_tree(main, root.root_id, root.library_id, root.root_name, max_items);
    if (!walked.ok())
        return walked.error();
    auto tree = std::move(walked).value();
    const auto cache_key = package_signature("folder", root, bot_username, bot_name, tree);

    const auto enriched = metadata_from_enrichment(metadata);
    // A build that brings enrichment skips the cache read, so the supplied data reaches the
    // document, but its result is still stored under the same key at the end.
    if (enriched.empty()) {
        if (auto hit = cached_package_info(config_path, cache_key, !allow_missing_metadata_cache))
            return *hit;
    }
    // The key stays the walk's, so lookups find this package; only the document leaves out what the
    // live check refuses.
    drop_out_of_scope(*scope.value(), tree.items);

    // Opened after the cache test and after the filtering, so preload reads nothing for items that
    // were dropped. Preload has to come before the block lookups below, or they would run without
    // its batch-loaded rows.
    lookups.media = std::make_unique<MediaLookup>();
    auto& media = *lookups.media;
    std::vector<std::string> folder_ids;
    for (const auto& folder : tree.folders)
        folder_ids.push_back(folder["id"].get<std::string>());
    media.preload(folder_ids, tree.items);

    auto root_meta = root_block(media, root.root_id, root.root_name, enriched);
    auto type = known_library_type(root.library_type, root_meta);
    // Without a usable type the folder layout decides. A subfolder named like a season means
    // series, and that test wins; otherwise files directly in a root whose name has a year mean
    // movie, as with "Inception (2010)" holding one file. If neither holds, the type stays as it
    // was, possibly empty.
    if (type != "movie" && type != "series") {
        const auto& listing = main.folder_contents(root.root_id);
        bool seasons = false;
        for (const auto& sub : listing.folders)
            seasons = seasons || is_season_folder_name(sub.second);
        if (seasons)
            type = "series";
        else if (!listing.files.empty() && folder_title_year(root.root_name).second != 0)
            type = "movie";
    }
    // Must follow the type decision and precede the loops below, because the item blocks are
    // shaped from this root block.
    if (type == "movie")
        root_meta = movie_item_metadata(root_meta, json::object(), root.root_name);

    ordered_json folders = ordered_json::array();
    for (const auto& folder : tree.folders) {
        const auto fid = folder["id"].get<std::string>();
        const auto name = clean_value_name(folder["name"], fid);
        auto block = folder_block(media, fid, name);
        // Carries the enrichment and the movie shaping into the root's own folder record, which
        // folder_block alone does not see.
        if (fid == root.root_id)
            block = merge_media_metadata(block, root_meta);
        ordered_json record{
            {"id", fid}, {"parent_id", folder["parent_id"]}, {"name", name}, {"path", folder["path"]}};
        if (!block.empty())
            record["metadata"] = block;
        // A movie package has no folder records, so its "folders" array is empty and its folder
        // count is 0; the items keep their folder_id.
        if (type != "movie")
            folders.push_back(std::move(record));
    }
    std::int64_t parts = 0;
    // blocks[i] and refs[i] belong to tree.items[i]. The work is split into two loops so that the
    // aliases of all items are resolved in one call between them; adding or skipping an entry in
    // just one list would attach blocks to the wrong files.
    std::vector<json> blocks;
    std::vector<json> refs;
    blocks.reserve(tree.items.size());
    refs.reserve(tree.items.size());
    for (auto& item : tree.items) {
        const auto name = item["name"].get<std::string>();
        auto block = media.file_metadata(item["folder_id"].get<std::string>(), name, item["refs"]);
        blocks.push_back(shaped_block(std::move(block), type, root_meta, name));
        refs.emplace_back(item["refs"]);
    }
    if (auto aliased = with_legacy_delivery_aliases(blocks, refs); !aliased.ok())
        return aliased.error();
    for (std::size_t i = 0; i < tree.items.size(); ++i) {
        attach_block(tree.items[i], blocks[i]);
        parts += tree.items[i]["part_count"].get<std::int64_t>();
    }
    media.close();
    main.close();

    // Taken before tree.items is moved into the document, and after the filtering, so it counts
    // the items really packaged.
    const auto items = static_cast<std::int64_t>(tree.items.size());
    // Uses no timestamp, so the same key and counts give the same id again. The counts matter
    // because the key describes the unfiltered walk: if the live check drops one of 10 items, the
    // key stays but the id changes.
    const auto package_id =
        sha({std::string(PACKAGE_FORMAT), "1", cache_key, std::to_string(items), std::to_string(parts)}, 48);
    auto doc = document_head("folder",
                             package_id,
                             utc_stamp(std::chrono::system_clock::now()),
                             bot_username,
                             bot_name,
                             root.library_id,
                             root.library_name,
                             type,
                             root.root_id,
                             root.root_name);
    // A root block that is not an object, such as null, becomes {} so that readers find an object
    // here in every case.
    doc["metadata"] = root_meta.is_object() ? ordered_json(root_meta) : ordered_json::object();
    doc["stats"] = ordered_json{
        {"folders", static_cast<std::int64_t>(folders.size())}, {"items", items}, {"parts", parts}};
    doc["folders"] = std::move(folders);
    doc["items"] = std::move(tree.items);
    const auto seed = root.library_name + " - " + root.root_name + " - " + package_id.substr(0, 8);
    auto written = write_payload_package(config_path, doc, seed);
    if (!written.ok())
        return written.error();

    const bool present = payload_has_media_metadata(json(doc));
    auto info = base_info(written.value(), doc);
    info["cache_key"] = cache_key;
    info["cache_hit"] = false;
    info["metadata_present"] = present;
    // Set only when no metadata was found and the caller accepts such a result: the miss is dated
    // to end 86400 seconds, one day, from now.
    if (!present && allow_missing_metadata_cache)
        info["metadata_miss_until"] = epoch_now() + 86400;
    // The package is already on disk at this point, so a failed index update is logged and the
    // build still succeeds.
    if (auto stored = store_cached_package_info(config_path, cache_key, info); !stored.ok())
        logger()->debug("app package: cache index non aggiornato: {}", stored.error().message);
    return info;
}

Result<json> build_app_package_for_file(const fs::path& config_path,
                                        const std::string& parent_folder_id,
                                        const std::string& message_id,
                                        const std::string& channel_id,
                                        const std::string& file_name,
                                        const std::string& bot_username,
                                        const std::string& bot_name,
                                        const json& metadata)
{
    // Not const, because the stored record of the file can replace it further down.
    auto parent = trimmed(parent_folder_id);
    const auto message = trimmed(message_id);
    const auto channel = trimmed(channel_id);
    // The channel may be empty here; only the parent and the message are required.
    if (parent.empty() || message.empty())
        return Error(ErrorCode::invalid_argument, "File non valido");
    {
        // The braces end the scope's life before the lookups are opened, since this build needs it
        // for this one check.
        auto scope = open_scope();
        if (!scope.ok())
            return scope.error();
        if (const auto reason = scope.value()->refuse_reason(ScopeRef{message, channel, parent});
            !reason.empty()) {
            logger()->info("app package file: fuori catalogo ref={}:{}: {}", channel, message, reason);
            return Error(ErrorCode::not_found, std::string(kFileOutsideCatalogue));
        }
    }

    Lookups lookups;
    auto& main = lookups.main;
    auto parts = main.file_parts(message, channel);
    if (parts.empty())
        return Error(ErrorCode::invalid_argument, "File senza riferimenti Telegram");
    auto name = clean_name(std::string_view(file_name));
    // Without a given name, the stored record supplies it, and its folder, when present, replaces
    // the parent. If the record has no name or describe_file throws, the message id serves as the
    // name, so the item is not left nameless.
    if (name.empty()) {
        try {
            const json record = describe_file(message, channel, {}, {}, false);
            name = clean_value_name(record.value("file_name", json()), message);
            if (auto folder = clean_value_name(record.value("folder_id", json())); !folder.empty())
                parent = folder;
        } catch (const std::exception&) {
            name = message;
        }
    }

    auto context = storage::bot::get_monitored_folder_context(parent);
    // A failed lookup is not an error here: the empty record makes the parent folder its own
    // library.
    const storage::bot::BotFolderRecord monitored =
        context.ok() ? context.value() : storage::bot::BotFolderRecord{};
    const auto library_id = monitored.id.empty() ? parent : monitored.id;

    auto chain = folder_ancestor_chain(parent, library_id);
    // Drops the library folder so that the root is the first folder beneath it: [library, Show,
    // Season 1] becomes [Show, Season 1] with Show as root. A chain holding only the library is
    // kept, because a root is needed.
    if (!chain.empty() && chain.front().id == library_id && chain.size() > 1)
        chain.erase(chain.begin());
    if (chain.empty())
        chain.push_back(AncestorRecord{
            parent, clean_name(std::string_view(main.folder_record(parent).name), parent), {}});
    // A reference into chain, so chain must not be changed from here on.
    const auto& top = chain.front();
    const auto root_id = top.id.empty() ? parent : top.id;
    const auto root_name = main.public_name(root_id, top.name.empty() ? root_id : top.name);
    const auto library_name = library_name_of(monitored, root_name);

    lookups.media = std::make_unique<MediaLookup>();
    auto& media = *lookups.media;
    auto root_meta = root_block(media, root_id, root_name, metadata_from_enrichment(metadata));
    auto file_meta = media.file_metadata(parent, name, parts);
    auto type = known_library_type(monitored.media_type, root_meta);
    // Unlike the folder build, this ends with one of the two types every time. A season folder in
    // the chain or a file block of type "episode" gives series; otherwise a year in the root's
    // name gives movie, and no year gives series.
    if (type != "movie" && type != "series") {
        bool seasons = false;
        for (const auto& record : chain)
            seasons = seasons || is_season_folder_name(record.name);
        if (seasons || lower(clean_value_name(file_meta.value("type", json()))) == "episode")
            type = "series";
        else
            type = folder_title_year(root_name).second != 0 ? "movie" : "series";
    }
    if (type == "movie")
        root_meta = movie_item_metadata(root_meta, json::object(), root_name);

    ordered_json folders = ordered_json::array();
    std::vector<std::string> names;
    std::string previous;
    for (const auto& record : chain) {
        // A record without an id is left out altogether: it adds no path segment and does not
        // become the parent of the next one.
        if (record.id.empty())
            continue;
        const auto shown = main.public_name(record.id, record.name.empty() ? record.id : record.name);
        names.push_back(shown);
        auto block = folder_block(media, record.id, shown);
        if (record.id == root_id)
            block = merge_media_metadata(block, root_meta);
        // Joins the names seen so far, so the chain gives "Show" and then "Show/Season 1". The
        // first record has an empty parent_id.
        std::string path;
        for (std::size_t i = 0; i < names.size(); ++i)
            path += (i ? "/" : "") + names[i];
        ordered_json out{{"id", record.id}, {"parent_id", previous}, {"name", shown}, {"path", path}};
        if (!block.empty())
            out["metadata"] = block;
        // For a movie the record is discarded, yet names has already grown, so the item's path
        // below still shows its folders.
        if (type != "movie")
            folders.push_back(std::move(out));
        previous = record.id;
    }

    std::string path;
    for (const auto& shown : names)
        path += shown + "/";
    path += name;
    const auto signature = refs_signature_of(parts);
    const auto part_count = static_cast<std::int64_t>(parts.size());
    // The id hashes the library, folder, name and parts signature, so it stays the same between
    // builds until one of these changes.
    ordered_json item{{"id", sha({library_id, parent, name, signature}, 40)},
                      {"folder_id", parent},
                      {"name", name},
                      {"path", path},
                      {"multipart", part_count > 1},
                      {"part_count", part_count},
                      {"refs_signature", signature},
                      {"refs", parts}};
    auto decorated = decorate_item(item, std::move(file_meta), type, root_meta, name);
    if (!decorated.ok())
        return decorated.error();
    media.close();
    main.close();

    // Computed once and used in both the id and the document, so the two agree. Because the stamp
    // is hashed, building the same file again at another stamp gives a new package id, unlike the
    // folder build.
    const auto generated_at = utc_stamp(std::chrono::system_clock::now());
    const auto package_id =
        sha({std::string(PACKAGE_FORMAT), "1", root_id, parent, message, channel, generated_at}, 48);
    auto doc = document_head("file",
                             package_id,
                             generated_at,
                             bot_username,
                             bot_name,
                             library_id,
                             library_name,
                             type,
                             root_id,
                             root_name);
    doc["metadata"] = root_meta.is_object() ? ordered_json(root_meta) : ordered_json::object();
    doc["stats"] = ordered_json{
        {"folders", static_cast<std::int64_t>(folders.size())}, {"items", 1}, {"parts", part_count}};
    doc["folders"] = std::move(folders);
    doc["items"] = ordered_json::array({std::move(item)});
    const auto seed = library_name + " - " + root_name + " - " + name + " - " + package_id.substr(0, 8);
    auto written = write_payload_package(config_path, doc, seed);
    if (!written.ok())
        return written.error();
    return base_info(written.value(), doc);
}

void remove_file_package(const fs::path& config_path, const json& info)
{
    try {
        // Folder packages carry a cache_key and stay on disk for later cache hits, so they are
        // left alone.
        if (!info.is_object() || info.contains("cache_key"))
            return;
        // "base_path" is preferred when present, with "path" as the fallback. A value of the wrong
        // JSON type throws and ends in the handler below.
        const auto base = info.value("base_path", info.value("path", std::string()));
        if (base.empty())
            return;
        auto dir = runtime_package_dir(config_path);
        if (!dir.ok())
            return;
        std::error_code ec;
        // Both paths are resolved first, so "..", symbolic links and relative forms compare
        // correctly. The weak form also accepts a file that no longer exists.
        const auto file = fs::weakly_canonical(fs::path(base), ec);
        const auto folder = fs::weakly_canonical(dir.value(), ec);
        // Removal is limited to a file directly inside the package folder with the package
        // extension; a path in a subfolder or elsewhere is ignored.
        if (ec || file.parent_path() != folder || file.extension() != PACKAGE_EXT)
            return;
        // A file that is already gone sets no error, so calling this twice is harmless. Other
        // failures are logged and not reported to the caller.
        fs::remove(file, ec);
        if (ec)
            logger()->debug("app package: pacchetto file non rimosso path={}", file.string());
    } catch (const std::exception& e) {
        logger()->debug("app package: pacchetto file non rimosso: {}", e.what());
    }
}

} // namespace qv::bot::app_packages
