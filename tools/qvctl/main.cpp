// qvctl: the command-line tool for Quiverly's own data (settings, bot identities, bot_access.db and its
// bot scheduler, the file manager's view of database.db, the media library's quiverly_media.db).
// Tokens are read from standard input only, never from arguments, and no message echoes an argument
// (a token pasted there by mistake must not reach the terminal or a log); log lines go to stderr.

#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/atomic_file.h"
#include "base/env.h"
#include "exports/fuse/mount_process.h"
#include "base/text/unicode.h"
#include "qvctl.h"
#include "qvctl/command_table.h"
#include "storage/data_root.h"
#include "storage/formats/text_scan.h"

namespace {

using qv::qvctl::CommandLine;
using qv::qvctl::Context;
using qv::qvctl::UsageError;

constexpr const char* kUsage =
    "usage: qvctl [--json] GROUP COMMAND ...\n"
    "  bot identity                 the token's id, signature, key and hints (token on standard input)\n"
    "  bot add [--primary]          add the token on standard input to the settings\n"
    "  bot list                     the configured bots (never their tokens)\n"
    "  bot start --session NAME --api-id N --api-hash H [--hold SECONDS]\n"
    "                               start the bot of the token on standard input; prints its @username\n"
    "  bot detect --phone P --channel C [--channel C ...] [--delay-ms N]\n"
    "                               what each configured bot may do there, stored in bot_access.db\n"
    "  bot promote --phone P --channel C [--channel C ...] [--delay-ms N]\n"
    "                               make the configured bots admins (post, edit, delete), in turn\n"
    "  bot ensure-admin --phone P --channel C --bot REF\n"
    "                               one configured bot admin of a known channel; exit 1 if refused\n"
    "  account login --phone P --api-id N --api-hash H\n"
    "                               log the user account in: the code, then any password, on standard input\n"
    "  channel scan --phone P --channel C [--folder ID] [--accurate] [--no-caption-paths] [--save-on-db]\n"
    "                               the channel's photos and documents into the index below the folder (the\n"
    "                               root by default): the completion text on standard output, the last steps\n"
    "                               on standard error; exit 1 after a failure or a stop (SIGINT)\n"
    "  channel thumbs --phone P [--force] [--root ID]... [--limit N] [--cursor N] [--size N] [--quality N]\n"
    "                               one batch of missing thumbnails into the image cache: the result record\n"
    "                               (exit 1 when its status is not done)\n"
    "  channel delete-trash --phone P --channel C   delete the channel's trashed files from Telegram with\n"
    "                               the account (batches of 20, paced), each row after Telegram confirmed;\n"
    "                               prints {status, total, deleted, failed, already_missing, errors}\n"
    "  access list [--channel C]    the stored bot rights (of one channel)\n"
    "  lease acquire --bot-sig S --plugin P --operation O [--channel C] [--permission X] [--ttl N]\n"
    "                [--hold-ms N]  take a lease, hold it (renewed while held), release it \"done\";\n"
    "                               prints lease_id, acquired_ms and held_until_ms (wall-clock ms); a\n"
    "                               refusal exits 3, a release after the lease expired exits 1\n"
    "  lease recover [--plugin P] [--operation O] [--channel C]\n"
    "                               close the matching leases (all: no scope) of processes that are gone\n"
    "  scheduler snapshot           the runtime snapshot (states, leases, cooldowns, floods, plan)\n"
    "  scheduler cleanup            expire, prune, and free the leases of processes that are gone\n"
    "  scheduler config [--set JSON]  the effective configuration; --set merges a partial one\n"
    "  fm init                      create or complete database.db with its listing and search indexes\n"
    "  fm info (--message M --channel C | --folder ID)   the information dialog's fields of a file, a\n"
    "                               multi-part set (--channel qvmulti) or a folder\n"
    "  fm ls [--folder ID] [--folders [--direct]] [--sort K] [--desc] [--limit N] [--cursor T] [--all]\n"
    "                               a keyset page of a folder's files (or folders, with the files and "
    "bytes\n"
    "                               of each subtree counted from the rows, or its own with --direct);\n"
    "                               --all follows the cursors\n"
    "  fm search QUERY [--folder ID] [--limit N]   folders and files by a part of their name\n"
    "  fm search QUERY --page [--folder ID] [--limit N]\n"
    "                               the File Manager page's search: its rows, then a {\"meta\": ...} line;\n"
    "                               exit 1 when the search failed\n"
    "  fm fts status|ensure         the full-text name index: ready, version and triggers; ensure builds it\n"
    "  fm path [--folder ID]        the folder's path and breadcrumbs\n"
    "  fm stats [--folder ID]       folders, files and bytes below the folder (the root by default)\n"
    "  fm counters check            exit 1 when a stored counter differs from a whole recount\n"
    "  fm counters rebuild [--from ID]   recount a folder's active subtree (the root by default), then its\n"
    "                               ancestors\n"
    "  fm counters repair --around ID [ID...]   exact recount of the folders' subtrees and ancestors\n"
    "  fm mkdir [--parent ID] NAME  the id of the active folder NAME (made when missing)\n"
    "  fm rename-folder --folder ID NAME   rename an active folder\n"
    "  fm rename-file --message M [--channel C] NAME   rename an active file (qvmulti:<token>: its set)\n"
    "  fm rm (--folder ID [ID...] | --message M --channel C)   move folders or a file to the trash\n"
    "  fm mv (--folder ID | --message M [--channel C]) --to ID [--strategy S]   move a folder or a file;\n"
    "        S: error, rename, merge (folders; default error)\n"
    "           or allow, skip, rename, error (files; default allow)\n"
    "  fm merge --from ID --into ID [--series-rename]   merge a folder's content into another folder;\n"
    "                               --series-rename gives its episodes the target's series name\n"
    "  fm layout (preview | apply) --folder ID [--type show|movie] [--preset classic|deep] [--keys K...]\n"
    "                               the media-server layout of a folder's files (one line per action with\n"
    "                               its kind); apply applies the keys given (all without --keys)\n"
    "  fm empty-folders [--folder ID] [--delete]   the top-most folders holding no file; --delete\n"
    "                               trashes them\n"
    "  fm dupes --folder ID [--no-subfolders]   duplicates to delete (\"duplicate\") and other contents of\n"
    "                               one name (\"same_name\"), one line each\n"
    "  fm sort-ext --folder ID   move the folder's files into one subfolder per extension (MKV, PDF, ...)\n"
    "  fm integrity --folder ID [--no-subfolders]   broken part sets, orphan parts and index rows that\n"
    "                               share one message (--json: the whole report)\n"
    "  fm integrity cleanup [--rowids N...] [--orphans CH:MID...]   delete the index-only copies (a message\n"
    "                               keeps one active row) and trash the orphan parts\n"
    "  fm restore-tree --folder ID [--phone P]  move the folder's files into the subfolders their caption\n"
    "                               paths name (with --phone also the path sidecars, read by the account)\n"
    "  fm paste --to ID [--strategy error|skip|rename|merge] (--folder ID | --item CHANNEL:MESSAGE)...\n"
    "                               cut and paste into a folder: folders carry what lies below them, a\n"
    "                               multi-part group (qvmulti:qvmulti:<token>) moves whole; prints the\n"
    "                               result record (exit 1 when its status is failed)\n"
    "  fm restore (--folder ID | --item CHANNEL:MESSAGE)...   bring trashed files and folder trees back\n"
    "  fm delete-db (--folder ID | --item CHANNEL:MESSAGE)...   forget files and folder trees in the index\n"
    "                               only (their messages stay); prints {ok, deleted_files, deleted_folders, error}\n"
    "  fm delete-permanent --phone P (--folder ID | --item CHANNEL:MESSAGE)...   trash the selection, delete\n"
    "                               its messages (files trashed inside the folders too) with the account,\n"
    "                               then remove the folders; prints the counts and the finish text\n"
    "  download get --phone P --channel C --message M --out PATH [--bots N] [--no-main] [--pause-at PCT]\n"
    "                               download a stored file (a multi-part group too) with the account and\n"
    "                               up to N bots (0: none), resuming from the blocks on disk; --pause-at\n"
    "                               stops at that percentage and exits 4 with the resume state kept\n"
    "  download queue add --message M --channel C --dest PATH [--bots N] [--priority N]   queue a download\n"
    "                               in download_queue.db; prints its id\n"
    "  download queue list [--all] [--limit N]   the unfinished jobs (--all: every job), one line each\n"
    "  download queue run --phone P  run the queue until no job is queued or running, one line per job ended\n"
    "  download queue retry ID [--keep-partial] | reconcile | clear   requeue a job (never a done one),\n"
    "                               repair error jobs whose file is complete, remove finished jobs\n"
    "  fm trash mark CH:MID [CH:MID...]   move the files to the trash; fm trash empty: delete the trash\n"
    "  fm media-rename preview|apply [--folder ID] [--settings JSON] [--keys K[,K...]]   plan, or write,\n"
    "                               names and folders of the films and episodes below the folder\n"
    "  fm media-rename presets [save NAME --settings JSON] [--media-db PATH]   the rename presets (media\n"
    "                               database: default <data root>/quiverly_media.db)\n"
    "  fm bulk-rename preview|apply (--folder ID | --item CH:MID ...) --settings JSON [--keys K[,K...]]\n"
    "                               one rule over the folder's files (name order) or the items; apply\n"
    "                               writes the actions of the keys (all when none is given); a run is\n"
    "                               journalled in the media database ([--media-db PATH]), and the same\n"
    "                               rename run again finishes it with the names it planned\n"
    "  fm bulk-rename presets [save NAME --settings JSON | delete NAME] [--media-db PATH]   its presets\n"
    "  webdav password [--clear]   set the WebDAV share's password from standard input (a new salt and\n"
    "                               its PBKDF2 hash in config.json); --clear removes it\n"
    "  webdav tree [PATH]           the share's listing of PATH (the top level by default; written as in the\n"
    "                               share's addresses, percent-encoded) as clients see it: kind, size, date,\n"
    "                               ETag and name\n"
    "  exports rclone setup         write our rclone remote for the share (the share's password on standard\n"
    "                               input, checked against the stored verifier; a wrong one writes nothing)\n"
    "  exports rclone start|stop    mount the share with rclone at WEBDAV_RCLONE_MOUNTPOINT, or unmount it;\n"
    "                               exit 1 when that did not succeed\n"
    "  exports rclone status        \"mounted <point>\" or \"not mounted\"\n"
    "  exports fuse start|stop      mount the drive read-only with FUSE at FUSE_MOUNTPOINT (this executable\n"
    "                               runs the mount process), or unmount it; exit 1 when that did not succeed\n"
    "                               (a busy mount stays: \"Mount FUSE occupato: ...\")\n"
    "  exports fuse status          \"<state> <pid or -> <mount point>\" of the mount's status file\n"
    "  fm commands take --db PATH (default <data root>/database.db); an unknown folder id exits 2.\n"
    "  media init                   create or bring up to date quiverly_media.db; prints its version, tables,\n"
    "                               settings, profiles and journal mode\n"
    "  media settings list | get KEY | set KEY VALUE   the media library's settings; the credentials\n"
    "                               (tmdb_api_key, tidal_client_id, tidal_client_secret) only as <set> or\n"
    "                               <empty>, and set from standard input only (VALUE -)\n"
    "  media profiles               the scraper profiles\n"
    "  media tmdb search TITLE [--year Y] [--type movie|tv] [--limit N]   TMDB's results, best first\n"
    "  media tmdb identify TITLE [--year Y] [--type movie|series|tv] [--min-score N]   the details of the\n"
    "                               best match (a bracketed year in the title counts as the year)\n"
    "  media tmdb details ID [--type movie|tv] | media tmdb season ID N   a film's, series' or season's details\n"
    "                               (tmdb commands use the media settings' tmdb_api_key, metadata_language and\n"
    "                               metadata_country; QUIVERLY_TMDB_API_URL and QUIVERLY_TMDB_IMAGE_URL name\n"
    "                               the service; {} when nothing matches; exit 1 when TMDB cannot be reached,\n"
    "                               refuses the key or answers badly)\n"
    "  media nfo FILE [--folder DIR]   the NFO file beside FILE (FILE.nfo, else movie.nfo, tvshow.nfo in DIR)\n"
    "  media local-images DIR       the poster, backdrop, thumb, logo and banner files in DIR\n"
    "  media tidal album ID [--country CC] | media tidal test   a TIDAL album record (cached in the media\n"
    "                               database's music cache, misses too) or a token check, with the media\n"
    "                               settings' tidal_client_id, tidal_client_secret, tidal_country_code and\n"
    "                               music_tidal_request_interval_ms; QUIVERLY_TIDAL_AUTH_URL, _API_URL,\n"
    "                               _IMAGE_URL and _WEB_URL name the service; {} when there is no album;\n"
    "                               exit 1 when TIDAL cannot be reached, refuses the credentials or fails\n"
    "  media genres --album A [--artist R] [--year Y] | media genres --artist R   at most five genres from\n"
    "                               iTunes, else MusicBrainz, else the artist (QUIVERLY_ITUNES_URL,\n"
    "                               QUIVERLY_MUSICBRAINZ_URL); {} when none; exit 1 when they cannot be asked\n"
    "  media tags FILE              the tags and stream properties of a local audio file ({} when not audio)\n"
    "  media align --library ID [--allow-empty-index] [--db PATH]   align the library's catalogue with the\n"
    "                               index and record it in the sync log; an index without any file of a\n"
    "                               catalogued library changes nothing and exits 1 unless allowed\n"
    "  media preview --library ID [--db PATH]   what an alignment would change (writes nothing)\n"
    "  media sync-log [--library ID] [--operation OP] [--limit N] [--summary]   the sync log, newest first\n"
    "  media tasks counts --type T [--library ID] | manual [--library ID]   the task queue\n"
    "  media repair-multipart [--library ID] [--db PATH]   rebuild multi-part items from the index\n"
    "  media scan --library ID [--mode deep|classic|metadata] [--refresh] [--stop-after N] [--db PATH]\n"
    "                               scan a library into the catalogue (a music library into artists,\n"
    "                               albums and tracks: stats.music); progress on standard error, the end\n"
    "                               as {ok, message, stats}; exit 1 unless ok; SIGINT or SIGTERM, or\n"
    "                               --stop-after N files (rows), cancels it\n"
    "  media item ID                one catalogue item with its metadata and images\n"
    "  media commands take --media-db PATH (default <data root>/quiverly_media.db).\n"
    "Data root: QUIVERLY_DATA_DIR (else QUIVERLY_ROOT), else the per-user data folder; a relative session\n"
    "NAME lies in it.\n"
    "Simulated Telegram: QUIVERLY_TELEGRAM_SIM_DIR, else <data root>/telegram-sim.\n";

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

int run(const CommandLine& cl)
{
    const Context ctx{cl, std::cout, cl.flag("json")};
    const auto& group =
        cl.word(0,
                "command group (account, bot, channel, captions, access, download, lease, scheduler, fm, webdav, "
                "exports, media, upload)");
    if (group == "account")
        return qv::qvctl::run_account(ctx);
    if (group == "bot")
        return qv::qvctl::run_bot(ctx);
    if (group == "channel")
        return qv::qvctl::run_channel(ctx);
    if (group == "access")
        return qv::qvctl::run_access(ctx);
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
    if (group == "exports")
        return qv::qvctl::run_exports(ctx);
    if (group == "media")
        return qv::qvctl::run_media(ctx);
    if (group == "upload")
        return qv::qvctl::run_upload(ctx);
    throw UsageError(
        "unknown command group (account, bot, channel, captions, access, download, lease, scheduler, fm, webdav, "
        "exports, media, upload)");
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

} // namespace qv::qvctl

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // `qvctl exports fuse start` mounts with this executable, as the application does with its own.
    if (qv::exports::fuse::is_mount_mode(args))
        return qv::exports::fuse::run_mount_process(args);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    try {
        export_data_root();
        const auto cl = CommandLine::parse(args, qv::qvctl::grammar());
        if (cl.request() != qv::tools::Request::command) {
            std::cout << kUsage;
            return 0;
        }
        return run(cl);
    } catch (const UsageError& e) {
        std::cerr << "qvctl: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "qvctl: " << e.what() << "\n";
        return 1;
    }
}
