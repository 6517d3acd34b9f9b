// qvctl webdav ...: the WebDAV share's password and its tree as clients see it.

#include <iostream>
#include <iterator>

#include "base/blocking_runner.h"
#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "exports/vfs/node_text.h"
#include "exports/webdav/webdav_handler.h"
#include "qvctl.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/settings/settings_store.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;

constexpr std::size_t kSaltBytes = 16;

// Stores a salt and a derived hash, not the password itself. Both keys are written in one
// save_config call, since a hash is of use only with the salt it was made from.
int password(const Context& ctx)
{
    ctx.max_words(2);
    json changes;
    if (ctx.cl.flag("clear")) {
        // Clearing empties both settings together and does not read standard input.
        changes = {{"WEBDAV_AUTH_PASSWORD_SALT", ""}, {"WEBDAV_AUTH_PASSWORD_HASH", ""}};
    } else {
        const auto secret = read_password_from_stdin();
        // A fresh salt for each change, so setting the same password twice stores two different
        // hashes.
        const auto salt = crypto::random_bytes(kSaltBytes);
        if (!salt.ok())
            throw Failure("webdav password: " + salt.error().message);
        // The key is derived from the raw salt bytes, while the setting holds them as base64url
        // text, so a check has to decode the salt first. The iteration count is not saved beside
        // them.
        const auto hash = storage::derive_key_from_password(secret, *salt, storage::kDefaultKeyIterations);
        if (!hash.ok())
            throw Failure("webdav password: " + hash.error().message);
        changes = {{"WEBDAV_AUTH_PASSWORD_SALT", crypto::base64url_encode(*salt)},
                   {"WEBDAV_AUTH_PASSWORD_HASH", *hash}};
    }
    if (const auto saved = storage::settings::save_config(changes); !saved.ok())
        throw Failure("webdav password: " + saved.error().message);
    const bool cleared = ctx.cl.flag("clear");
    return ctx.print(json{{"password_set", !cleared}}, cleared ? "password removed" : "password set");
}

std::string kind_of(const exports::vfs::DavNode& node)
{
    return node.is_collection() ? "dir" : "file";
}

// Looks one path up in a share built for this call alone and lists a single level, without
// descending.
int tree(const Context& ctx)
{
    ctx.max_words(3);
    const auto path = ctx.cl.operand(0).value_or("");
    // Declared before the share, which keeps a pointer to it through its services.
    InlineRunner runner;
    exports::webdav::WebDavServices services;
    services.runner = &runner;
    exports::webdav::WebDavShare share(std::move(services));
    const auto found = share.lookup_now(path, true);
    // Two kinds of miss: an error of the lookup itself is a Failure, while a lookup that worked
    // but found nothing is a usage error about the path.
    if (!found.ok())
        throw Failure("webdav tree: " + found.error().message);
    if (!*found)
        throw UsageError("no such path in the share");
    // Pointers into the lookup result, so found has to stay alive until the rows are built.
    std::vector<const exports::vfs::DavNode*> nodes;
    // A folder shows its children and not itself; a file shows its own single row. An empty folder
    // gives an empty array and an empty text.
    if ((*found)->children) {
        for (const auto& entry : (*found)->children->entries())
            nodes.push_back(&entry.node);
    } else {
        nodes.push_back(&(*found)->node);
    }
    json rows = json::array();
    std::string text;
    for (const auto* node : nodes) {
        const auto date = exports::vfs::http_date(node->mtime);
        // A folder's size is null in the JSON and "-" in the text, so it cannot be mistaken for a
        // file of 0 bytes.
        rows.push_back({{"name", node->name},
                        {"kind", kind_of(*node)},
                        {"size", node->is_collection() ? json() : json(node->size)},
                        {"date", date},
                        {"etag", node->etag}});
        if (!text.empty())
            text += '\n';
        text += kind_of(*node) + "  " +
                (node->is_collection() ? std::string("-") : std::to_string(node->size)) + "  " + date + "  " +
                node->etag + "  " + node->name;
    }
    return ctx.print(rows, text);
}

} // namespace

// Reads to the end of the input and drops one line ending at most: "abc\r\n" gives "abc", but
// "abc\n\n" gives "abc\n". Spaces and inner line breaks stay part of the password.
std::string read_password_from_stdin()
{
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (text.ends_with('\n'))
        text.pop_back();
    if (text.ends_with('\r'))
        text.pop_back();
    // Tested after the trimming, so a lone line break also counts as no password; removing the
    // password goes through --clear.
    if (text.empty())
        throw UsageError("no password on standard input");
    return text;
}

int run_webdav(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "webdav command (password, tree)");
    if (command == "password")
        return password(ctx);
    if (command == "tree")
        return tree(ctx);
    throw UsageError("unknown webdav command (password, tree)");
}

} // namespace qv::qvctl
