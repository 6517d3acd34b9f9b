// qvctl backup ...: the categories, a backup archive of the data root, its checks, its restore and the
// recovery of an interrupted restore. A key is read from standard input, never from an argument.

#include <iostream>

#include "backup/archive/backup_writer.h"
#include "backup/gdrive/drive_backup.h"
#include "backup/inventory.h"
#include "backup/local_archives.h"
#include "backup/restore/restore.h"
#include "base/env.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"
#include "base/time_format.h"
#include "qvctl.h"
#include "storage/settings/settings_store.h"

namespace qv::qvctl {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path data_root()
{
    return fs::current_path(); // qvctl works inside the data root
}

// Only restore and recover take --root; the other commands work on the current folder. The path is
// typed by the user, so it goes through typed_path.
fs::path root_of(const Context& ctx)
{
    const auto root = ctx.cl.option("root");
    return root ? typed_path(*root) : data_root();
}

/// The root's instance lock for the whole command; refused while Quiverly holds it.
void lock_root(backup::RootLock& lock, const fs::path& root)
{
    // The folder is made first, so --root may name one that does not exist yet, as when restoring
    // to a new place. The error code form keeps a failure here from throwing.
    std::error_code ec;
    fs::create_directories(root, ec);
    const auto got = lock.try_acquire(root);
    if (!got.ok())
        throw Failure("backup: " + got.error().message);
    // Reached when the attempt itself worked but the lock is held elsewhere; an error while trying
    // was reported above.
    if (!got.value())
        throw Failure("backup: Quiverly is using " + root.string() + ": close it first");
}

// Decides by the name alone, without opening the file and ignoring case: "copy.zip.ENC" counts as
// encrypted. A renamed archive is therefore judged by its new name.
bool encrypted_name(const fs::path& archive)
{
    return text::to_lower_ascii(archive.filename().string()).ends_with(".enc");
}

int categories(const Context& ctx)
{
    ctx.max_words(2);
    json list = json::array();
    std::string text;
    for (const auto& c : backup::BACKUP_CATEGORIES()) {
        list.push_back({{"id", c.id},
                        {"label", c.label},
                        {"default", c.is_default},
                        {"heavy", c.heavy},
                        {"sensitive", c.sensitive}});
        // Only the exceptions are marked in the text: a default category that is not sensitive
        // prints just its id and label. The heavy flag is shown in the JSON answer only.
        text += std::string(c.id) + "\t" + std::string(c.label) + (c.is_default ? "" : "\t(not default)") +
                (c.sensitive ? "\t(encrypted backups only)" : "") + "\n";
    }
    if (!text.empty())
        text.pop_back();
    return ctx.print(list, text);
}

int create(const Context& ctx)
{
    ctx.max_words(2);
    const fs::path root = data_root();
    const json config = storage::settings::get_config();
    // --out wins over the BACKUP_DIR setting, which wins over the backups folder in the data root.
    fs::path out_dir = ctx.cl.option("out")
                           ? typed_path(*ctx.cl.option("out"))
                           : fs::path(config.value("BACKUP_DIR", (root / "backups").string()));
    // Stays empty without --categories and is passed on that way, both to the manifest and to the
    // discovery of files.
    std::vector<std::string> selected;
    if (const auto list = ctx.cl.option("categories")) {
        std::string item;
        // The added comma closes the last item, so no extra step is needed after the loop. Items
        // are trimmed and blank ones dropped: "a, b,,c" gives a, b and c. A repeated id is kept
        // twice.
        for (const char ch : *list + ",") {
            if (ch == ',') {
                if (!text::trim_ascii(item).empty())
                    selected.emplace_back(text::trim_ascii(item));
                item.clear();
            } else {
                item += ch;
            }
        }
        // Every id is checked before the key is read or the archive written, so a mistyped
        // category stops the command early.
        for (const auto& id : selected)
            if (!backup::find_category(id))
                throw UsageError("unknown backup category (see qvctl backup categories)");
    }
    const bool encrypt = ctx.cl.flag("encrypt");
    backup::BackupRequest request;
    // Taken once and used for both the file name and the manifest, so the two cannot disagree.
    const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    request.target = out_dir / ("quiverly-backup-" + stamp + ".zip");
    request.encrypt = encrypt;
    // Standard input is read only with --encrypt; a plain backup never waits for it.
    if (encrypt)
        request.key = read_token_from_stdin();
    request.manifest = nlohmann::ordered_json{{"created_at_compact", stamp},
                                              {"mode", "dev"},
                                              {"root_dir", root.string()},
                                              {"app_root", ""},
                                              {"frozen", false},
                                              {"selected_categories", selected}};
    request.discovery = backup::DiscoveryArgs{root, std::nullopt, config, selected};
    const backup::BackupOutcome out = backup::write_backup(request, {}, {});
    // The outcome is reported as a status word, not an exception, and extra then holds the reason.
    if (out.status != "ok")
        throw Failure("backup create: " + out.extra);
    // Sent to standard error, so the notice does not mix with the printed answer that a script may
    // parse.
    if (!out.notice.empty())
        std::cerr << out.notice << std::endl;
    // Reports the path the writer says it wrote, not the requested target, so callers should take
    // the name from here.
    return ctx.print(json{{"archive", out.written.string()},
                          {"encrypted", encrypt},
                          {"items", out.items},
                          {"bytes", out.bytes},
                          {"excluded_categories", out.excluded_categories}},
                     out.written.string());
}

// Shared by inspect and restore, so both answer with the same keys.
json outcome_json(const backup::RestoreOutcome& out)
{
    return json{{"message", out.message},
                {"files", out.files},
                {"skipped", out.skipped},
                {"archive_files", out.archive_files},
                {"live_files", out.live_files},
                {"safety_copy", out.safety_copy.string()}};
}

// Reads the key from standard input only when the name says the archive is encrypted. Callers add
// their own choice, inspect_only or accept_fewer, to the returned request.
backup::RestoreRequest restore_request(const Context& ctx, const fs::path& root)
{
    const auto archive = ctx.cl.operand(0);
    if (!archive)
        throw UsageError("missing ARCHIVE");
    backup::RestoreRequest request;
    request.archive = typed_path(*archive);
    request.root = root;
    if (encrypted_name(request.archive))
        request.key = read_token_from_stdin();
    return request;
}

// Runs the same engine as restore with inspect_only set and, unlike restore, does not take the
// root's lock, so this command itself does not require Quiverly to be closed.
int inspect(const Context& ctx)
{
    ctx.max_words(3);
    backup::RestoreRequest request = restore_request(ctx, data_root());
    request.inspect_only = true;
    const backup::RestoreOutcome out = backup::restore_archive(request);
    // Only the inspected end counts as success here; whatever else the engine returns becomes a
    // failure with its message.
    if (out.end != backup::RestoreOutcome::End::inspected)
        throw Failure("backup inspect: " + out.message);
    std::string text = out.message;
    // A negative count means there is no index figure to show, and the line is left out. With 120
    // in the archive and 95 live it reads "index: 120 active files (live: 95)".
    if (out.archive_files >= 0)
        text += "\nindex: " + std::to_string(out.archive_files) +
                " active files (live: " + std::to_string(out.live_files) + ")";
    for (const auto& s : out.skipped)
        text += "\nskipped: " + s;
    return ctx.print(outcome_json(out), text);
}

int restore(const Context& ctx)
{
    ctx.max_words(3);
    const fs::path root = root_of(ctx);
    backup::RootLock lock;
    // Taken before the request is built, so if Quiverly is running the command stops without
    // asking for a key. The lock is a local and stays held until the restore has returned.
    lock_root(lock, root);
    backup::RestoreRequest request = restore_request(ctx, root);
    request.accept_fewer = ctx.cl.flag("accept-fewer");
    const backup::RestoreOutcome out = backup::restore_archive(request);
    if (out.end != backup::RestoreOutcome::End::restored)
        throw Failure("backup restore: " + out.message);
    return ctx.print(outcome_json(out), out.message);
}

int recover(const Context& ctx)
{
    ctx.max_words(2);
    const fs::path root = root_of(ctx);
    backup::RootLock lock;
    lock_root(lock, root);
    const backup::RecoveryOutcome out = backup::recover_interrupted_restore(root);
    // Indexed by the numeric value of the outcome's end, so the order must follow that enum
    // exactly, and a value added there needs a name here.
    static const char* names[] = {"nothing", "cleaned", "rolled_back", "finished", "failed"};
    const std::string state = names[static_cast<int>(out.end)];
    // A failed recovery throws, so the state "failed" never appears in the printed answer.
    if (out.end == backup::RecoveryOutcome::End::failed)
        throw Failure("backup recover: " + out.message);
    // An empty message is replaced in the text only; the JSON keeps it empty, with the state
    // telling what happened.
    return ctx.print(json{{"state", state}, {"message", out.message}},
                     out.message.empty() ? "no interrupted restore" : out.message);
}

// --- backup drive ----------------------------------------------------------------------------------------

struct DrivePaths
{
    fs::path credentials;
    fs::path token;
    std::string folder;
};

/// The settings' files and folder, with the data root's defaults; --credentials and --token win.
DrivePaths drive_paths(const Context& ctx)
{
    const json config = storage::settings::get_config();
    // A key that is absent or not a string reads as empty, which the choices below treat as not
    // set.
    auto setting = [&](const char* key) {
        const auto it = config.find(key);
        return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    DrivePaths paths;
    const std::string credentials = setting("DRIVE_CLIENT_SECRET_PATH");
    const std::string token = setting("DRIVE_TOKEN_PATH");
    // The option wins, then a non-empty setting, then credentials.json in the data root; the token
    // below follows the same order.
    paths.credentials = ctx.cl.option("credentials") ? typed_path(*ctx.cl.option("credentials"))
                        : !credentials.empty()       ? fs::path(credentials)
                                                     : data_root() / "credentials.json";
    paths.token = ctx.cl.option("token") ? typed_path(*ctx.cl.option("token"))
                  : !token.empty()       ? fs::path(token)
                                         : data_root() / "drive_token.json";
    // The folder name comes from the settings alone: there is no option for it, and an unset name
    // is passed on empty.
    paths.folder = setting("DRIVE_BACKUP_FOLDER_NAME");
    return paths;
}

/// A manager on the saved token: no browser here (an unusable token fails at once, pointing to auth).
void authorize_saved(backup::gdrive::DriveBackupManager& drive, const DrivePaths& paths)
{
    std::error_code ec;
    // Tested first so that a missing token gets a plain "not authorised" message instead of
    // whatever the authorisation would report.
    if (!fs::exists(paths.token, ec))
        throw Failure("backup drive: Google Drive non autorizzato (qvctl backup drive auth)");
    try {
        drive.authorize(
            paths.credentials, paths.token, false, [](const std::string&) {}, 0.0);
    } catch (const std::exception& e) {
        throw Failure(std::string("backup drive: ") + e.what() + " (qvctl backup drive auth)");
    }
}

// Runs one Drive operation and turns the two Drive exceptions into the command's own failure.
// Other exceptions pass through untouched. The body's value is returned as is, and a body that
// returns nothing works too.
template <class F> auto drive_call(F&& body)
{
    try {
        return body();
    } catch (const backup::gdrive::DriveAuthError& e) {
        throw Failure(std::string("backup drive: ") + e.what());
    } catch (const backup::gdrive::DriveApiError& e) {
        throw Failure(std::string("backup drive: ") + e.what());
    }
}

int drive(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "backup drive command (auth, list, upload, download, quota)");
    const DrivePaths paths = drive_paths(ctx);
    // Starts without any authorisation. auth obtains it interactively, and each other command must
    // call authorize_saved before its first Drive request.
    backup::gdrive::DriveBackupManager manager;
    if (command == "auth") {
        ctx.max_words(3);
        std::optional<double> timeout = 300.0;
        if (const auto given = ctx.cl.option("timeout")) {
            const auto seconds = parse_double_text(*given);
            // Zero is accepted; a negative number or text that is not a number is refused. Without
            // the option the wait is 300 seconds.
            if (!seconds || *seconds < 0)
                throw UsageError("--timeout takes seconds (0 or more)");
            timeout = *seconds;
        }
        const bool browser = ctx.cl.flag("browser");
        drive_call([&] {
            manager.authorize(
                paths.credentials,
                paths.token,
                browser,
                [browser](const std::string& url) {
                    // The address is printed even with --browser, so the authorisation can be
                    // completed by hand when no browser opens. The result of starting one is
                    // ignored for the same reason.
                    std::cerr << "Apri nel browser: " << url << std::endl;
                    if (browser) {
                        (void)spawn_detached({"xdg-open", url});
                    }
                },
                timeout);
        });
        return ctx.print(json{{"authorized", true}, {"token", paths.token.string()}},
                         "Google Drive autorizzato (token: " + paths.token.string() + ")");
    }
    if (command == "list") {
        ctx.max_words(3);
        int limit = 200;
        if (const auto given = ctx.cl.option("limit")) {
            const auto n = parse_int_text(*given);
            // The default of 200 applies only without the option; 0 asks for all, and a value
            // above 100000 is refused before the cast to int.
            if (!n || *n < 0 || *n > 100000)
                throw UsageError("--limit takes a count (0: all)");
            limit = static_cast<int>(*n);
        }
        authorize_saved(manager, paths);
        const auto items = drive_call([&] { return manager.list_backups(paths.folder, limit); });
        json list = json::array();
        std::string text;
        for (const auto& item : items) {
            list.push_back({{"id", item.id},
                            {"name", item.name},
                            {"size", item.size},
                            {"modified_time", item.modified_time}});
            text += item.id + "\t" + item.name + "\t" + std::to_string(item.size) + "\t" +
                    item.modified_time + "\n";
        }
        if (!text.empty())
            text.pop_back();
        // An empty list prints a sentence in the text answer, while the JSON answer is an empty
        // array.
        return ctx.print(list, text.empty() ? "nessun backup su Google Drive" : text);
    }
    if (command == "upload") {
        ctx.max_words(4);
        // The arguments are read before authorising, so a missing FILE is reported without
        // contacting Google.
        const fs::path file = typed_path(ctx.cl.word(3, "FILE"));
        authorize_saved(manager, paths);
        const std::string id = drive_call([&] { return manager.upload_backup(file, paths.folder); });
        return ctx.print(json{{"id", id}, {"name", file.filename().string()}}, id);
    }
    if (command == "download") {
        ctx.max_words(4);
        const std::string id = ctx.cl.word(3, "ID");
        const auto out = ctx.cl.option("out");
        // There is no default destination: the caller has to name the file to write.
        if (!out)
            throw UsageError("missing --out PATH");
        const fs::path dest = typed_path(*out);
        authorize_saved(manager, paths);
        drive_call([&] { return manager.download_file(id, dest); });
        return ctx.print(json{{"id", id}, {"path", dest.string()}}, dest.string());
    }
    if (command == "quota") {
        ctx.max_words(3);
        authorize_saved(manager, paths);
        const auto quota = drive_call([&] { return manager.get_storage_quota(); });
        json doc = json::object();
        std::string text;
        // A fixed list, so the text lines keep this order. at() requires each key to be present in
        // the quota and throws otherwise.
        for (const char* key : {"limit", "usage", "free", "usageInDrive", "usageInDriveTrash"}) {
            doc[key] = quota.at(key);
            text += std::string(key) + "\t" + std::to_string(quota.at(key)) + "\n";
        }
        // Needs no empty test, unlike the lists above: the loop over five fixed keys has always
        // added text.
        text.pop_back();
        return ctx.print(doc, text);
    }
    throw UsageError("unknown backup drive command (auth, list, upload, download, quota)");
}

/// --dir, else BACKUP_DIR, else backups in the data root: the Settings page's folder.
fs::path backup_folder(const Context& ctx)
{
    if (const auto dir = ctx.cl.option("dir"))
        return typed_path(*dir);
    const json config = storage::settings::get_config();
    const auto stored = config.find("BACKUP_DIR");
    // A stored value that is missing, not a string or only blanks falls through to the default
    // folder; otherwise its surrounding blanks are removed.
    if (stored != config.end() && stored->is_string() &&
        !text::trim_ascii(stored->get<std::string>()).empty())
        return fs::path(text::trim_ascii(stored->get<std::string>()));
    return data_root() / "backups";
}

int list_local(const Context& ctx)
{
    ctx.max_words(2);
    const fs::path folder = backup_folder(ctx);
    json list = json::array();
    std::string text;
    for (const backup::BackupRow& row : backup::local_backup_rows(folder)) {
        list.push_back({{"name", row.name},
                        {"path", row.id},
                        {"size", row.size},
                        {"ts", row.ts},
                        {"date", row.date_str},
                        {"encrypted", row.enc}});
        // The text shows a readable size, while the JSON keeps the exact number along with the
        // timestamp and the encrypted flag.
        text +=
            row.name + "\t" + backup::format_size(static_cast<double>(row.size)) + "\t" + row.date_str + "\n";
    }
    if (!text.empty())
        text.pop_back();
    return ctx.print(list, text);
}

int prune(const Context& ctx)
{
    ctx.max_words(2);
    const fs::path folder = backup_folder(ctx);
    // Used when there is neither --keep nor a whole number stored in BACKUP_RETENTION.
    int keep = 1;
    if (const auto given = ctx.cl.option("keep")) {
        const auto n = parse_int_text(*given);
        if (!n || *n < 1 || *n > 365)
            throw UsageError("--keep takes a count from 1 to 365");
        keep = static_cast<int>(*n);
    } else {
        const json config = storage::settings::get_config();
        // A stored value outside the range is pulled into it, 0 becoming 1 and 1000 becoming 365,
        // whereas the same values given with --keep are refused.
        if (const auto stored = config.find("BACKUP_RETENTION");
            stored != config.end() && stored->is_number_integer())
            keep = std::clamp(stored->get<int>(), 1, 365);
    }
    std::error_code ec;
    // A missing folder is a failure, so a mistyped --dir is not mistaken for a folder with nothing
    // to remove.
    if (!fs::is_directory(folder, ec))
        throw Failure("backup prune: no such folder: " + folder.string());
    const backup::RetentionOutcome out = backup::apply_retention(folder, keep);
    json removed = json::array();
    std::string text;
    for (const auto& path : out.removed) {
        removed.push_back(path.string());
        text += "removed " + path.string() + "\n";
    }
    // Errors do not hide the work done: they go to standard error and into the JSON, beside the
    // list of archives that were removed.
    for (const auto& error : out.errors)
        std::cerr << "backup prune: " << error << std::endl;
    if (!text.empty())
        text.pop_back();
    const int printed = ctx.print(json{{"kept", keep}, {"removed", removed}, {"errors", out.errors}}, text);
    // The answer is printed in both cases, but any error turns the exit status into 1, so a script
    // notices a partly completed prune.
    return out.errors.empty() ? printed : 1;
}

} // namespace

// Only picks the command; each one checks its own number of words, since drive has a further
// command word and some take an operand.
int run_backup(const Context& ctx)
{
    const auto& command =
        ctx.cl.word(1, "backup command (categories, create, list, prune, inspect, restore, recover, drive)");
    if (command == "categories")
        return categories(ctx);
    if (command == "create")
        return create(ctx);
    if (command == "list")
        return list_local(ctx);
    if (command == "prune")
        return prune(ctx);
    if (command == "inspect")
        return inspect(ctx);
    if (command == "restore")
        return restore(ctx);
    if (command == "recover")
        return recover(ctx);
    if (command == "drive")
        return drive(ctx);
    throw UsageError(
        "unknown backup command (categories, create, list, prune, inspect, restore, recover, drive)");
}

} // namespace qv::qvctl
