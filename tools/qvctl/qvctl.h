#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/loop.h"
#include "base/result.h"
#include "channels/delete/delete_run.h"
#include "command_line/command_line.h"
#include "file_manager/tree_restore.h"
#include "mtproto/client.h"

namespace qv {
class BlockingRunner;
} // namespace qv

namespace qv::qvctl {

using CommandLine = qv::tools::CommandLine;
using UsageError = qv::tools::UsageError;

/// A command that ran and failed: one line on stderr, exit status 1.
class Failure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The value of `result`, or a Failure "<what>: <its error>".
template <class T> T checked(Result<T> result, const std::string& what)
{
    if (!result.ok())
        throw Failure(what + ": " + result.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

/// What every command group works with.
struct Context
{
    const CommandLine& cl;
    std::ostream& out;
    bool json = false;

    /// Prints `value` as JSON or `text` for people, flushed (scripts wait for the line).
    int print(const nlohmann::json& value, const std::string& text) const;
    /// The words after the group and command, at most `n`; the words are not echoed, since a token
    /// given by mistake as an argument must not reach the terminal or a log.
    void max_words(std::size_t n) const;
};

/// A path typed on the command line: a relative one lies in the folder qvctl was started in (qvctl itself
/// works inside the data root).
[[nodiscard]] std::filesystem::path typed_path(const std::filesystem::path& path);

/// The index database: --db when given, else the settings' DB_NAME, resolved as the window resolves it
/// (so a copied or moved data root opens its own index, never the old root's).
[[nodiscard]] std::filesystem::path index_db_path(const Context& ctx);

/// The token on standard input, trimmed; a UsageError when there is none.
[[nodiscard]] std::string read_token_from_stdin();

/// The password on standard input without its final line break (never trimmed otherwise: blanks may be
/// part of it); a UsageError when there is none.
[[nodiscard]] std::string read_password_from_stdin();

/// A progress line "<percent>% <text>" (no percent when negative) on standard error in one write, so a log
/// line of another thread never splits it.
void print_progress(int percent, std::string_view text);
/// Any line on standard error in one write.
void print_error_line(std::string line);

int run_account(const Context& ctx);
int run_bot(const Context& ctx);
/// botadmin config show | load | save | set.
int run_botadmin(const Context& ctx);
/// botadmin users ..., botadmin stats; none for another command.
std::optional<int> run_botadmin_users(const Context& ctx, const std::string& command);
std::optional<int> run_botadmin_cash(const Context& ctx, const std::string& command);
/// bot detect, bot promote, bot ensure-admin; none for another command.
std::optional<int> run_bot_channel_command(const Context& ctx, const std::string& command);
/// bot edit, delete, names, autostart, rules, priorities; none for another command.
std::optional<int> run_bot_fleet_command(const Context& ctx, const std::string& command);

/// The saved login of `phone`: its string session and client options; a Failure naming what is missing.
struct SavedAccount
{
    std::string session;
    mtproto::ClientOptions options;
};
[[nodiscard]] SavedAccount saved_account(const std::string& phone);

/// The user account of the saved login of `phone` (credentials row and session file), connected and
/// authorised, on `loop`'s executor; a Failure naming what is missing otherwise.
std::shared_ptr<mtproto::Client>
open_account_client(qv::Loop& loop, mtproto::ClientFactory& factory, const std::string& phone);
/// Work on the user account of a saved login, with the worker pool its blocking steps run on and the
/// client factory.
using AccountTask = std::function<mtproto::Task<void>(std::shared_ptr<mtproto::Client>,
                                                      qv::BlockingRunner&,
                                                      std::shared_ptr<mtproto::ClientFactory>)>;
/// `work` on the account of `phone` on a loop of its own, bounded by `bound`; the account is disconnected
/// afterwards.
[[nodiscard]] Result<void>
on_account_loop(const std::string& phone, const AccountTask& work, std::chrono::milliseconds bound);
int run_access(const Context& ctx);
/// tvadmin ...: the TV app's administration store and its work through the account.
int run_tvadmin(const Context& ctx);
/// libbots ...: the media library's bots, request references and library access.
int run_libbots(const Context& ctx);
/// libbots run, check-admin, autostart; none for another command.
std::optional<int> run_libbots_runtime_command(const Context& ctx, const std::string& command);
/// phone discover, import, devices, set, thumbs.
int run_phone(const Context& ctx);
/// addressbook scan, list, select.
int run_addressbook(const Context& ctx);
/// botdb init, botdb schema, botdb sql user-search TEXT.
int run_botdb(const Context& ctx);
/// mainbot config, queue, rich, draft, telegraph ...
int run_mainbot(const Context& ctx);
/// mainbot telegraph ...
int run_mainbot_telegraph(const Context& ctx);
/// mainbot tmdb ...
int run_mainbot_tmdb(const Context& ctx);
int run_mainbot_stars(const Context& ctx);
int run_mainbot_package(const Context& ctx);
/// mainbot catalog ...
int run_mainbot_catalog(const Context& ctx);
/// download get.
int run_download(const Context& ctx);
/// The tree restore with sidecars read by the saved login's account.
[[nodiscard]] Result<file_manager::TreeRestoreResult> restore_tree_with_account(const std::string& phone,
                                                                              const file_manager::IndexRef& index,
                                                                              const FolderId& folder);
/// channel scan.
int run_channel(const Context& ctx);
/// The index of the settings with its identifier keys; a Failure naming `what` when the key is unusable.
[[nodiscard]] file_manager::IndexRef checked_index(const std::string& what);
/// captions dirty, captions plan, captions rewrite.
int run_captions(const Context& ctx);
int run_fm(const Context& ctx);
/// The delete run over `jobs` on the user account of `phone` (channel_group.cpp), its lines on stderr.
[[nodiscard]] channels::DeleteRunResult delete_jobs_on_account(const std::string& phone,
                                                               const file_manager::IndexRef& index,
                                                               std::vector<channels::TelegramDeleteJob> jobs);
/// The result record of a delete run.
[[nodiscard]] nlohmann::ordered_json delete_result_json(const channels::DeleteRunResult& result);
/// fm collect-send.
int run_fm_collect_send(const Context& ctx);
/// fm media-rename preview|apply|presets.
int run_fm_media_rename(const Context& ctx);
/// fm bulk-rename preview|apply|presets.
int run_fm_bulk_rename(const Context& ctx);
int run_lease(const Context& ctx);
/// media init, media settings list|get|set, media profiles.
int run_media(const Context& ctx);
/// media parse, media library ..., media folder-path; none for another command.
std::optional<int> run_media_catalog(const Context& ctx, const std::string& command);
/// A provider's record as JSON (indented as text), or {} when it is empty.
int print_or_empty(const Context& ctx, const nlohmann::json& record);
/// media tmdb search|identify|details|season, media nfo, media local-images; none for another command.
std::optional<int> run_media_scrapers(const Context& ctx, const std::string& command);
/// media tidal album|test, media genres, media tags; none for another command.
std::optional<int> run_media_music(const Context& ctx, const std::string& command);
/// media align, preview, sync-log, tasks, repair-multipart; none for another command.
std::optional<int> run_media_sync(const Context& ctx, const std::string& command);
/// media items, media inspect, media music ...; none for another command.
std::optional<int> run_media_lists(const Context& ctx, const std::string& command);
/// media inspector catalog|stats|series|season|episode|playable.
int run_media_inspector(const Context& ctx);
/// media scan, media item; none for another command.
std::optional<int> run_media_scan(const Context& ctx, const std::string& command);
/// media caption enqueue|run, media covers sync; none for another command.
std::optional<int> run_media_writeback(const Context& ctx, const std::string& command);
/// media skip-intro enqueue|snapshot|live|seasons|results|review|promote|requeue-deep|item|run|detect.
int run_media_skip_intro(const Context& ctx);
/// media missing scan|latest|mark.
int run_media_missing(const Context& ctx);
/// media folder-dupes find|list|merge|ignore.
int run_media_folder_dupes(const Context& ctx);
int run_media_duplicates(const Context& ctx);
/// media identify, media edit; none for another command.
std::optional<int> run_media_identify(const Context& ctx, const std::string& command);
/// media db ..., media tv-prepare, media backup-key; none for another command.
std::optional<int> run_media_publish(const Context& ctx, const std::string& command);
int run_scheduler(const Context& ctx);
/// upload tunables, upload folder add|list|rm, upload probe, upload walk, upload send.
int run_upload(const Context& ctx);
/// upload send: files through one main-account lane, or one bot lane.
int run_upload_send(const Context& ctx);
/// upload bots: the channel's upload bot records, best first.
int run_upload_bots(const Context& ctx);
/// upload run: one watched folder into its channel, to the end.
int run_upload_run(const Context& ctx);
/// exports rclone setup|start|stop|status.
int run_exports(const Context& ctx);
/// webdav password, webdav tree.
int run_webdav(const Context& ctx);
int run_server(const Context& ctx);
/// strm list | add | rm | analyze | sync: the STRM mirrors of the window's page.
int run_strm(const Context& ctx);
int run_blacklist(const Context& ctx);
/// settings autostart on|off [--exe PATH], settings security [--encryption on|off] [--key -].
int run_settings(const Context& ctx);
/// backup categories, create, list, prune, inspect, restore, recover.
int run_backup(const Context& ctx);

} // namespace qv::qvctl
