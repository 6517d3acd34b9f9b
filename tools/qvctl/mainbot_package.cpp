// qvctl mainbot package ...: what an app package of a folder holds, read from the index and the media
// database as a build reads them, and the package files and cache index in app_packages beside the bot's
// config.json. A failure prints its text and exits 1.

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "bot/delivery/app_packages/media_lookup.h"
#include "bot/delivery/app_packages/package_builders.h"
#include "bot/delivery/app_packages/package_cache_index.h"
#include "bot/delivery/app_packages/package_format.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "bot/delivery/app_packages/personalized.h"
#include "qvctl.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace pkg = bot::app_packages;

// Used twice by run_mainbot_package: as the description of the command word and, after "unknown ",
// as the error text.
constexpr const char* kPackageCommands =
    "mainbot package command (tree, estimate, key, metadata, file-metadata, has-metadata, name, write-doc, "
    "index, index-store, build, build-file, personalize, verify, cleanup, copies)";

// The text output keeps the order in which the keys were added; the json value is parsed back from
// that text and has the key order of plain json.
int print_ordered(const Context& ctx, const ordered_json& value)
{
    const auto text = pkg::document_text(value);
    return ctx.print(json::parse(text), text);
}

// The resolved folder and the tree collected below it, so that callers can use both after the
// lookup is closed.
struct BuiltTree
{
    pkg::PackageRoot root;
    pkg::PackageTree tree;
};

// Shared by tree, key and metadata. An empty root id means that FOLDER was blank and is a usage
// error; a tree that cannot be collected is a Failure. The caller owns `main` and decides when it
// is closed.
BuiltTree walk(pkg::MainLookup& main, const std::string& folder)
{
    BuiltTree out;
    out.root = pkg::resolve_package_root(main, folder);
    if (out.root.root_id.empty())
        throw UsageError("FOLDER is empty");
    auto tree = pkg::collect_package_tree(main, out.root.root_id, out.root.library_id, out.root.root_name);
    if (!tree.ok())
        throw Failure(tree.error().message);
    out.tree = std::move(tree).value();
    return out;
}

ordered_json root_json(const pkg::PackageRoot& root)
{
    return ordered_json{{"root_id", root.root_id},
                        {"root_name", root.root_name},
                        {"library_id", root.library_id},
                        {"library_name", root.library_name},
                        {"library_type", root.library_type}};
}

// Sums `part_count`, which every item must hold as a number, since get throws on another type. One
// item in three parts and one in a single part give 4.
std::int64_t part_total(const pkg::PackageTree& tree)
{
    std::int64_t parts = 0;
    for (const auto& item : tree.items)
        parts += item["part_count"].get<std::int64_t>();
    return parts;
}

int tree(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    pkg::MainLookup main;
    const auto built = walk(main, ctx.cl.word(3, "FOLDER"));
    ordered_json out = root_json(built.root);
    // Items and parts differ as soon as a file is split, so both are shown.
    out["stats"] = ordered_json{{"folders", built.tree.folders.size()},
                                {"items", built.tree.items.size()},
                                {"parts", part_total(built.tree)}};
    out["folders"] = built.tree.folders;
    out["items"] = built.tree.items;
    return print_ordered(ctx, out);
}

// Asks the estimator directly and does not use walk. Without --max it uses kDefaultMaxItems, the
// same limit that build passes, so `too_big` then refers to that limit. Zero is accepted and a
// negative number is refused.
int estimate(const Context& ctx)
{
    ctx.cl.allow_only({"max"});
    ctx.max_words(4);
    const auto max = ctx.cl.integer("max").value_or(pkg::kDefaultMaxItems);
    if (max < 0)
        throw UsageError("--max must be at least 0");
    const auto found = pkg::estimate_app_package_size(ctx.cl.word(3, "FOLDER"), max);
    const json out{{"items", found.items},
                   {"parts", found.parts},
                   {"folders", found.folders},
                   {"too_big", found.too_big}};
    return ctx.print(out, out.dump());
}

// The bot's username and name go into the signature along with the tree. To compare a key with
// that of a build, give both commands the same --bot-username and --bot-name; left out, they count
// as empty here and in build.
int key(const Context& ctx)
{
    ctx.cl.allow_only({"bot-username", "bot-name"});
    ctx.max_words(4);
    const auto username = ctx.cl.option("bot-username").value_or("");
    const auto name = ctx.cl.option("bot-name").value_or("");
    pkg::MainLookup main;
    const auto built = walk(main, ctx.cl.word(3, "FOLDER"));
    const auto signature = pkg::package_signature("folder", built.root, username, name, built.tree);
    const json out{{"cache_key", signature}, {"items", built.tree.items.size()}};
    return ctx.print(out, signature);
}

/// The metadata a build finds for the folder, its subfolders and its files, source aliases included.
int metadata(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    pkg::MainLookup main;
    const auto built = walk(main, ctx.cl.word(3, "FOLDER"));
    // All that is needed from the main index is in `built` by now, so it is closed before the
    // media lookup is opened.
    main.close();
    pkg::MediaLookup media;
    std::vector<std::string> folder_ids;
    for (const auto& folder : built.tree.folders)
        folder_ids.push_back(folder["id"].get<std::string>());
    // Hands over all folder ids and items in one call, ahead of the single lookups below.
    media.preload(folder_ids, built.tree.items);
    // The folder's own record comes first; only when there is none is the folder's name tried as a
    // title.
    auto root = media.folder_metadata(built.root.root_id, {"series", "movie", "season"});
    if (root.empty())
        root = media.title_metadata(built.root.root_name, {"series", "movie"});
    // A library marked as series or movie overrules the type found in the metadata: a "movie"
    // library whose folder record says "series" is treated as a movie. Any other library type
    // leaves the metadata's own type in place.
    auto type = pkg::clean_value_name(root.value("type", json()));
    if (built.root.library_type == "series" || built.root.library_type == "movie")
        type = built.root.library_type;
    // Done before the items are visited, because their blocks are built from this root.
    if (type == "movie")
        root = pkg::movie_item_metadata(root, json::object(), built.root.root_name);
    json folders = json::array();
    for (const auto& folder : built.tree.folders) {
        // `type` does not change inside the loop, so for a movie it ends on the first turn and
        // `folders` stays an empty array.
        if (type == "movie")
            break;
        const auto id = folder["id"].get<std::string>();
        folders.push_back(json{{"id", id}, {"metadata", media.folder_metadata(id, {"season", "series"})}});
    }
    std::vector<json> blocks;
    std::vector<json> refs;
    for (const auto& item : built.tree.items) {
        const auto name = item["name"].get<std::string>();
        const auto found = media.file_metadata(item["folder_id"].get<std::string>(), name, item["refs"]);
        // Starts as the file's own metadata. Only series and movies combine it with the root's;
        // for other types it stays as found.
        json block = found;
        if (type == "series")
            block = pkg::series_item_metadata(root, found, name);
        else if (type == "movie")
            block = pkg::movie_item_metadata(root, found, name);
        // `blocks` and `refs` grow together, one entry for each item in tree order. The alias step
        // gets both lists, and the output loop pairs blocks with items by index, so no item may be
        // skipped here.
        blocks.push_back(std::move(block));
        refs.emplace_back(item["refs"]);
    }
    media.close();
    // A build gives a file the media database does not know its source alias: so does this view.
    if (auto aliased = pkg::with_legacy_delivery_aliases(blocks, refs); !aliased.ok())
        throw Failure(aliased.error().message);
    json items = json::array();
    // The block is moved out, as this is its last use; id and path come from the tree item at the
    // same index.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        items.push_back(json{{"id", built.tree.items[i]["id"]},
                             {"path", built.tree.items[i]["path"]},
                             {"metadata", std::move(blocks[i])}});
    const json out{{"type", type}, {"metadata", root}, {"folders", folders}, {"items", items}};
    return ctx.print(out, out.dump());
}

// The command line takes MESSAGE before CHANNEL. The two form a single reference with both values
// as strings, and without --name the lookup gets an empty file name.
int file_metadata(const Context& ctx)
{
    ctx.cl.allow_only({"name"});
    ctx.max_words(6);
    const auto& folder = ctx.cl.word(3, "FOLDER");
    const auto& message = ctx.cl.word(4, "MESSAGE");
    const auto& channel = ctx.cl.word(5, "CHANNEL");
    pkg::MediaLookup media;
    const auto block =
        media.file_metadata(folder,
                            ctx.cl.option("name").value_or(""),
                            json::array({json{{"channel_id", channel}, {"message_id", message}}}));
    return ctx.print(block, block.dump());
}

// A folder without metadata is a normal answer, printed as "false", and not a Failure.
int has_metadata(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const bool present = pkg::has_folder_metadata(ctx.cl.word(3, "FOLDER"));
    return ctx.print(json{{"has_metadata", present}}, present ? "true" : "false");
}

int name(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto file = pkg::safe_filename(ctx.cl.word(3, "SEED"));
    return ctx.print(json{{"name", file}}, file);
}

// Every package call here that needs the config file's path gets it from this one place, so all
// commands work on the same packages and index.
std::filesystem::path config_path()
{
    return storage::settings::get_config_path();
}

int write_doc(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(5);
    const auto& source = ctx.cl.word(3, "JSON");
    const auto& seed = ctx.cl.word(4, "SEED");
    std::string text = source;
    // Text that begins with "{" is the document itself and anything else is a path. A document
    // with a blank before the brace would therefore be read as a file name.
    if (!source.starts_with("{"))
        text = checked(read_file(typed_path(source)), "document not read");
    // The third argument turns parse exceptions off, so bad input gives a discarded value and ends
    // in the Failure below. ordered_json keeps the keys in the order in which they were written.
    auto document = ordered_json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw Failure("document is not a JSON object");
    const auto written =
        checked(pkg::write_payload_package(config_path(), document, seed), "package not written");
    const json out{{"path", written.path.string()}, {"bytes", written.bytes}};
    return ctx.print(out, written.path.string() + " " + std::to_string(written.bytes));
}

int index(const Context& ctx)
{
    ctx.cl.allow_only({"key"});
    ctx.max_words(3);
    const auto whole = pkg::read_cache_index(config_path());
    if (const auto wanted = ctx.cl.option("key")) {
        // A key that is not in the index prints null and is not an error.
        const auto hit = pkg::cached_package_info(config_path(), *wanted, false);
        const json out = hit ? *hit : json(nullptr);
        return ctx.print(out, out.dump());
    }
    return ctx.print(whole, whole.dump());
}

/// The info record a build stores, read back from the package file itself.
json info_of(const std::filesystem::path& file)
{
    // These are the bytes as stored, still compressed, and their number is what `bytes` reports
    // below.
    const auto bytes = checked(read_file(file), "package not read");
    const auto text = checked(pkg::gunzip_member(bytes), "package not read");
    const auto document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw Failure("package not read: not a JSON object");
    // Reads a key of a nested object and gives null when the object is absent, is not an object or
    // lacks the key. A package without "stats" thus has null counts instead of an exception.
    const auto field = [&](const char* object, const char* key) {
        const auto it = document.find(object);
        return it != document.end() && it->is_object() ? it->value(key, json()) : json();
    };
    // The fields are taken from the document and the file, not from the index, so this also works
    // for a package the index does not list.
    json info{{"path", file.string()},
              {"package_id", document.value("package_id", "")},
              {"library_name", field("library", "name")},
              {"root_name", field("root", "name")},
              {"media_type", field("library", "type")},
              {"folder_count", field("stats", "folders")},
              {"item_count", field("stats", "items")},
              {"part_count", field("stats", "parts")},
              {"bytes", static_cast<std::int64_t>(bytes.size())},
              {"metadata_present", pkg::payload_has_media_metadata(document)}};
    return info;
}

// The package is read in full before the index is touched, so an unreadable file leaves the index
// as it was. The key is stored as typed and is not compared with the package's contents.
int index_store(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(5);
    const auto& cache_key = ctx.cl.word(3, "KEY");
    const auto path = typed_path(ctx.cl.word(4, "PATH"));
    auto info = info_of(path);
    info["cache_key"] = cache_key;
    checked(pkg::store_cached_package_info(config_path(), cache_key, info), "index not updated");
    return ctx.print(json{{"stored", cache_key}}, cache_key);
}

// Takes the result by value so that the record can be moved out of it; an error becomes a Failure
// with the message unchanged.
json info_or_fail(Result<json> built)
{
    if (!built.ok())
        throw Failure(built.error().message);
    return std::move(built).value();
}

// Whole seconds of the system clock, not of a steady one, so that a time written by one run can be
// compared in a later one.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses the default item limit and has no option to raise it. Username and name left out are passed
// as empty strings.
int build(const Context& ctx)
{
    ctx.cl.allow_only({"bot-username", "bot-name", "allow-missing"});
    ctx.max_words(4);
    const auto info = info_or_fail(pkg::build_app_package(config_path(),
                                                          ctx.cl.word(3, "FOLDER"),
                                                          ctx.cl.option("bot-username").value_or(""),
                                                          ctx.cl.option("bot-name").value_or(""),
                                                          json(),
                                                          pkg::kDefaultMaxItems,
                                                          ctx.cl.flag("allow-missing")));
    return ctx.print(info, info.dump());
}

// Takes FOLDER, MESSAGE and CHANNEL in the same order as file-metadata, so the words of one
// command can be reused for the other.
int build_file(const Context& ctx)
{
    ctx.cl.allow_only({"name"});
    ctx.max_words(6);
    const auto info = info_or_fail(pkg::build_app_package_for_file(config_path(),
                                                                   ctx.cl.word(3, "FOLDER"),
                                                                   ctx.cl.word(4, "MESSAGE"),
                                                                   ctx.cl.word(5, "CHANNEL"),
                                                                   ctx.cl.option("name").value_or(""),
                                                                   {},
                                                                   {},
                                                                   json()));
    return ctx.print(info, info.dump());
}

int personalize(const Context& ctx)
{
    ctx.cl.allow_only({"ttl"});
    ctx.max_words(5);
    const auto path = typed_path(ctx.cl.word(3, "PATH"));
    const auto& user = ctx.cl.word(4, "USER");
    // Left empty without --ttl, which leaves the choice of a lifetime to personalize_app_package.
    std::optional<std::int64_t> ttl;
    if (const auto given = ctx.cl.integer("ttl"))
        ttl = *given;
    // The record is rebuilt from the file at PATH, so the package need not have been put in the
    // index before.
    auto info = info_of(path);
    const auto personal =
        info_or_fail(pkg::personalize_app_package(config_path(), info, json(user), now_seconds(), ttl));
    return ctx.print(personal, personal.dump());
}

// The current time is an input, so the answer for one and the same file can change between two
// runs. A copy that does not pass ends as a Failure with the reason.
int verify(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto checked_copy =
        info_or_fail(pkg::verify_personalized_package(typed_path(ctx.cl.word(3, "PATH")), now_seconds()));
    return ctx.print(checked_copy, checked_copy.dump());
}

int cleanup(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto& source = ctx.cl.word(3, "INFO_JSON");
    std::string text = source;
    // Same rule as in write-doc: an opening brace means inline JSON, anything else a path.
    if (!source.starts_with("{"))
        text = checked(read_file(typed_path(source)), "info not read");
    const auto info = json::parse(text, nullptr, false);
    if (info.is_discarded() || !info.is_object())
        throw Failure("info is not a JSON object");
    // A record without "path" gives an empty string here, and `removed` is then false.
    const auto path = info.value("path", std::string());
    pkg::cleanup_personalized_app_package(info);
    std::error_code ec;
    // The cleanup returns nothing, so the result is read from the disk. `removed` means that the
    // file is not there now, which is also true if it was already absent before the call.
    const bool gone = !path.empty() && !std::filesystem::exists(path, ec);
    const json out{{"path", path}, {"removed", gone}};
    return ctx.print(out, out.dump());
}

int copies(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const auto listed = pkg::list_personalized_packages(config_path());
    return ctx.print(listed, listed.dump());
}

} // namespace

// The command is word 2, after "mainbot package", so operands begin at word 3. A handler's
// max_words counts all of them: 4 allows one operand, 6 allows three.
int run_mainbot_package(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, kPackageCommands);
    if (command == "tree")
        return tree(ctx);
    if (command == "estimate")
        return estimate(ctx);
    if (command == "key")
        return key(ctx);
    if (command == "metadata")
        return metadata(ctx);
    if (command == "file-metadata")
        return file_metadata(ctx);
    if (command == "has-metadata")
        return has_metadata(ctx);
    if (command == "name")
        return name(ctx);
    if (command == "write-doc")
        return write_doc(ctx);
    if (command == "index")
        return index(ctx);
    if (command == "index-store")
        return index_store(ctx);
    if (command == "build")
        return build(ctx);
    if (command == "build-file")
        return build_file(ctx);
    if (command == "personalize")
        return personalize(ctx);
    if (command == "verify")
        return verify(ctx);
    if (command == "cleanup")
        return cleanup(ctx);
    if (command == "copies")
        return copies(ctx);
    throw UsageError(std::string("unknown ") + kPackageCommands);
}

} // namespace qv::qvctl
