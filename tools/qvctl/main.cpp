// qvctl: the command-line tool for Quiverly's own data (settings, bot identities, bot_access.db and its
// bot scheduler, the file manager's view of database.db, the media library's quiverly_media.db).
// Tokens are read from standard input only, never from arguments, and no message echoes an argument
// (a token pasted there by mistake must not reach the terminal or a log); log lines go to stderr.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/text/unicode.h"
#include "exports/fuse/mount_process.h"
#include "qvctl.h"
#include "qvctl/command_table.h"
#include "storage/data_root.h"
#include "storage/formats/text_scan.h"
#include "storage/index/index_db.h"
#include "storage/index/keyless_index.h"
#include "storage/settings/settings_store.h"

namespace {

using qv::qvctl::CommandLine;
using qv::qvctl::Context;
using qv::qvctl::UsageError;

std::filesystem::path g_launch_dir; // the working folder before qvctl moved into the data root

/// Points every reader of the process at one data root, as the launcher does for the application.
void export_data_root()
{
    std::error_code ec;
    g_launch_dir = std::filesystem::current_path(ec);
    const std::string root = qv::storage::runtime_data_root(qv::storage::DataRootInputs{}).string();
    ::setenv("QUIVERLY_DATA_DIR", root.c_str(), 1);
    ::setenv("QUIVERLY_ROOT", root.c_str(), 1);
    // As the launcher does: relative data paths (database.db of the settings) resolve in the data root.
    if (!qv::ensure_directory(root, std::filesystem::perms::owner_all).ok())
        throw std::runtime_error("cannot create the data folder " + root);
    std::filesystem::current_path(root);
}

/// An index whose identifiers are encrypted, under settings without a valid key (a damaged config.json
/// replaced by the defaults), is refused before any command reads it or writes over it.
void refuse_keyless_index(const qv::qvctl::Context& ctx)
{
    if (ctx.cl.option("keys"))
        return; // the caller names the keys itself
    std::error_code ec;
    const auto given = ctx.cl.option("db");
    if (!given && !std::filesystem::exists(qv::storage::data_root() / "database.db", ec))
        return; // nothing to protect: the settings are not even read
    auto& store = qv::storage::settings::settings_store();
    const auto problem = qv::storage::index::encrypted_index_without_key(
        qv::qvctl::index_db_path(ctx), store.get_config(), store.paths().config_file);
    if (problem)
        throw qv::qvctl::Failure(qv::storage::index::keyless_index_message(*problem));
}

int run(const CommandLine& cl)
{
    const Context ctx{cl, std::cout, cl.flag("json")};
    refuse_keyless_index(ctx);
    const auto& group =
        cl.word(0,
                "command group (account, bot, channel, captions, access, botdb, mainbot, download, lease, "
                "scheduler, fm, webdav, server, strm, blacklist, settings, exports, media, upload, backup, "
                "tvadmin, phone, "
                "addressbook, botadmin, libbots)");
    if (group == "account")
        return qv::qvctl::run_account(ctx);
    if (group == "bot")
        return qv::qvctl::run_bot(ctx);
    if (group == "botadmin")
        return qv::qvctl::run_botadmin(ctx);
    if (group == "channel")
        return qv::qvctl::run_channel(ctx);
    if (group == "access")
        return qv::qvctl::run_access(ctx);
    if (group == "botdb")
        return qv::qvctl::run_botdb(ctx);
    if (group == "mainbot")
        return qv::qvctl::run_mainbot(ctx);
    if (group == "captions")
        return qv::qvctl::run_captions(ctx);
    if (group == "lease")
        return qv::qvctl::run_lease(ctx);
    if (group == "scheduler")
        return qv::qvctl::run_scheduler(ctx);
    if (group == "fm")
        return qv::qvctl::run_fm(ctx);
    if (group == "download")
        return qv::qvctl::run_download(ctx);
    if (group == "webdav")
        return qv::qvctl::run_webdav(ctx);
    if (group == "server")
        return qv::qvctl::run_server(ctx);
    if (group == "strm")
        return qv::qvctl::run_strm(ctx);
    if (group == "blacklist")
        return qv::qvctl::run_blacklist(ctx);
    if (group == "settings")
        return qv::qvctl::run_settings(ctx);
    if (group == "exports")
        return qv::qvctl::run_exports(ctx);
    if (group == "media")
        return qv::qvctl::run_media(ctx);
    if (group == "upload")
        return qv::qvctl::run_upload(ctx);
    if (group == "backup")
        return qv::qvctl::run_backup(ctx);
    if (group == "tvadmin")
        return qv::qvctl::run_tvadmin(ctx);
    if (group == "phone")
        return qv::qvctl::run_phone(ctx);
    if (group == "addressbook")
        return qv::qvctl::run_addressbook(ctx);
    if (group == "libbots")
        return qv::qvctl::run_libbots(ctx);
    throw UsageError(
        "unknown command group (account, bot, channel, captions, access, botdb, mainbot, download, lease, "
        "scheduler, fm, webdav, server, strm, blacklist, settings, exports, media, upload, backup, tvadmin, "
        "phone, "
        "addressbook, botadmin, libbots)");
}

} // namespace

namespace qv::qvctl {

int Context::print(const nlohmann::json& value, const std::string& text) const
{
    out << (json ? value.dump() : text) << std::endl;
    return 0;
}

void Context::max_words(std::size_t n) const
{
    if (cl.words().size() > n)
        throw UsageError("unexpected argument (a token is read from standard input, never from arguments)");
}

std::filesystem::path index_db_path(const Context& ctx)
{
    if (const auto given = ctx.cl.option("db"))
        return typed_path(storage::expand_user(*given));
    const std::filesystem::path name = storage::index::get_db_name();
    return name.is_absolute() ? name : storage::data_root() / name;
}

std::filesystem::path typed_path(const std::filesystem::path& path)
{
    return storage::absolute_path(path.is_absolute() || g_launch_dir.empty() ? path : g_launch_dir / path);
}

std::string read_token_from_stdin()
{
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::string token(text::trim_unicode(text));
    if (token.empty())
        throw UsageError("no token on standard input");
    return token;
}

void print_error_line(std::string line)
{
    // Standard error is unbuffered: one fwrite is one write, which the log thread's lines cannot split.
    line.push_back('\n');
    std::fflush(stderr);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_progress(int percent, std::string_view text)
{
    print_error_line((percent >= 0 ? std::to_string(percent) + "% " : std::string()) + std::string(text));
}

} // namespace qv::qvctl

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // `qvctl exports fuse start` mounts with this executable, as the application does with its own.
    if (qv::exports::fuse::is_mount_mode(args))
        return qv::exports::fuse::run_mount_process(args);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << qv::qvctl::usage();
        return args.empty() ? 2 : 0;
    }
    try {
        export_data_root();
        const auto cl = CommandLine::parse(args, qv::qvctl::grammar());
        if (cl.request() != qv::tools::Request::command) {
            std::cout << qv::qvctl::usage();
            return 0;
        }
        return run(cl);
    } catch (const UsageError& e) {
        std::cerr << "qvctl: " << e.what() << "\n" << qv::qvctl::usage();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "qvctl: " << e.what() << "\n";
        return 1;
    }
}
