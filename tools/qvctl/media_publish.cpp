// qvctl media db validate|encrypt|decrypt|gzip|gunzip|names, media tv-prepare, media backup-key: the
// published forms of the media database made from any copy of it, and the key of its encrypted backup;
// media snapshot and media patch: the snapshots of the live file and the patch between two of them.

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/http/http_client.h"
#include "base/json_text.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "media/publishing/backup_key.h"
#include "media/publishing/channel_publish.h"
#include "media/publishing/formats.h"
#include "media/publishing/media_db_files.h"
#include "media/publishing/preflight.h"
#include "media/publishing/restore.h"
#include "media/publishing/snapshots.h"
#include "media/publishing/tv_snapshot.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "qvctl/bot_api_endpoint.h"
#include "rename_options.h"
#include "storage/media/media_settings.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pub = media::publishing;

// The word passes through expand_user before it becomes a path, the same as in path_option, so a
// file is read alike whether it is given as a word or as an option.
fs::path path_word(const Context& ctx, std::size_t n, const char* what)
{
    return typed_path(storage::expand_user(ctx.cl.word(n, what)));
}

fs::path path_option(const Context& ctx, const char* name)
{
    return typed_path(storage::expand_user(ctx.cl.required(name)));
}

// Going through a plain json object puts the keys in alphabetical order, whatever order the
// statistics arrive in.
std::string stats_text(const pub::SnapshotStats& stats)
{
    json out = json::object();
    for (const auto& [key, value] : stats)
        out[key] = value;
    return qv::json::write(out, qv::json::compact());
}

int print_stats(const Context& ctx, const pub::SnapshotStats& stats)
{
    json out = json::object();
    for (const auto& [key, value] : stats)
        out[key] = value;
    return ctx.print(out, stats_text(stats));
}

// `extra` is taken by value and extended, so a caller's own keys, such as key_id or sha256, stand
// beside out and size. With an error_code file_size does not throw; it returns its largest value,
// which the cast turns into -1, so a size of -1 means that the file could not be measured.
int print_file(const Context& ctx, const fs::path& file, json extra = json::object())
{
    std::error_code ec;
    extra["out"] = file.string();
    extra["size"] = static_cast<std::int64_t>(fs::file_size(file, ec));
    return ctx.print(extra, qv::json::write(extra, qv::json::compact()));
}

// Shows the names derived from one setting and publishes nothing. The four compressed names come
// first, then a manifest and a patch name for each of three variants, which makes ten entries in
// `remote`.
int names(const Context& ctx, const storage::media::MediaDb& db)
{
    ctx.max_words(3);
    // With --name the stored setting is not read at all, so names can be tried out without
    // changing it.
    const std::string setting =
        ctx.cl.option("name")
            ? *ctx.cl.option("name")
            : checked(storage::media::get_setting(db, "media_db_remote_name", pub::kDefaultRemoteName),
                      "media db names");
    json remote = json::object();
    remote["full"] = pub::compressed_remote_name(setting);
    remote["no_music"] = pub::no_music_remote_name(setting);
    remote["music_only"] = pub::music_only_remote_name(setting);
    remote["full_encrypted"] = pub::encrypted_compressed_remote_name(setting);
    for (const char* variant : {"full", "no_music", "music_only"}) {
        remote[std::string(variant) + ".manifest"] = pub::manifest_remote_name(setting, variant);
        remote[std::string(variant) + ".patch"] = pub::patch_remote_name(setting, "", "", variant);
    }
    json local = json::object();
    // Uses the same keys as `remote`, which is why the text loop below can look up local[key] for
    // each entry.
    for (const auto& [key, value] : remote.items())
        local[key] = pub::safe_temp_file_name(value.get<std::string>(), "quiverly_media_index.db.gz");
    json out{{"setting", setting},
             {"plain", pub::plain_remote_name(setting)},
             {"remote", remote},
             {"local", local}};
    std::string text = "plain\t" + pub::plain_remote_name(setting);
    for (const auto& [key, value] : remote.items())
        text += "\n" + key + "\t" + value.get<std::string>() + "\t" + local[key].get<std::string>();
    return ctx.print(out, text);
}

// One option list covers all the subcommands, so each checks just its own word count: four where
// the file is a word, three for names and for encrypt, which takes its source from --in.
int db_command(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "in", "out", "name", "key-id"});
    const auto db = media_db_option(ctx);
    const auto& command =
        ctx.cl.word(2, "media db command (validate, encrypt, decrypt, gzip, gunzip, names)");
    if (command == "names")
        return names(ctx, db);
    if (command == "validate") {
        ctx.max_words(4);
        return print_stats(
            ctx, checked(pub::validate_media_db_file(path_word(ctx, 3, "FILE")), "media db validate"));
    }
    if (command == "encrypt") {
        ctx.max_words(3);
        // The key id is printed with the file because decrypt accepts it as --key-id.
        const auto done = checked(pub::encrypt_media_db(db, path_option(ctx, "in"), path_option(ctx, "out")),
                                  "media db encrypt");
        return print_file(ctx, done.destination, json{{"key_id", done.key_id}});
    }
    if (command == "decrypt") {
        ctx.max_words(4);
        const auto out = path_option(ctx, "out");
        // Without --key-id an empty id is passed, and the choice of key is left to
        // decrypt_media_db.
        checked(
            pub::decrypt_media_db(db, path_word(ctx, 3, "FILE"), out, ctx.cl.option("key-id").value_or("")),
            "media db decrypt");
        return print_file(ctx, out);
    }
    if (command == "gzip") {
        ctx.max_words(4);
        const auto out = checked(
            pub::compress_media_db(db, path_word(ctx, 3, "FILE"), path_option(ctx, "out")), "media db gzip");
        // The hash is taken from the compressed file just written and not from the database it was
        // made of.
        return print_file(ctx, out, json{{"sha256", checked(pub::file_sha256(out), "media db gzip")}});
    }
    if (command == "gunzip") {
        ctx.max_words(4);
        const auto out = path_option(ctx, "out");
        // Prints the statistics that decompress_media_db returns, in the same form as validate,
        // and not the size that the other file commands show.
        return print_stats(
            ctx, checked(pub::decompress_media_db(path_word(ctx, 3, "FILE"), out), "media db gunzip"));
    }
    throw UsageError("unknown media db command (validate, encrypt, decrypt, gzip, gunzip, names)");
}

// There is no output option: COPY is the one file named, so the preparation applies to the path
// given. The variant has no default and is checked before the file is touched.
int tv_prepare(const Context& ctx)
{
    ctx.cl.allow_only({"variant"});
    ctx.max_words(3);
    const std::string variant = ctx.cl.required("variant");
    if (variant != "full" && variant != "no_music" && variant != "music_only")
        throw UsageError("--variant is full, no_music or music_only");
    return print_stats(
        ctx, checked(pub::prepare_tv_snapshot(path_word(ctx, 2, "COPY"), variant), "media tv-prepare"));
}

// Each subcommand calls init_media_db before it touches a key. The output names keys by their id
// and their place; the key text itself leaves through the exported file alone.
int backup_key(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "out"});
    const auto db = media_db_option(ctx);
    const auto& command = ctx.cl.word(2, "media backup-key command (show, export, import)");
    const auto file = pub::media_backup_key_file(db);
    if (command == "show") {
        ctx.max_words(3);
        checked(db.init_media_db(), "media backup-key show");
        const auto decryption = checked(pub::media_backup_decryption_keys(db), "media backup-key show");
        const auto fallback = checked(pub::fallback_backup_key(db, false), "media backup-key show");
        json keys = json::array();
        std::string text;
        for (const auto& key : decryption) {
            // A key counts as the fallback when its id equals the fallback key's id. The fallback
            // may be absent, so it is tested before it is dereferenced, and then each key is
            // listed as "app".
            const bool is_fallback = fallback && fallback->key.key_id == key.key_id;
            const std::string place = is_fallback ? file.string() : std::string("ENCRYPTION_KEY_ENC");
            keys.push_back(
                {{"key_id", key.key_id}, {"source", is_fallback ? "fallback" : "app"}, {"place", place}});
            text += (text.empty() ? "" : "\n") + key.key_id + "\t" + (is_fallback ? "fallback" : "app") +
                    "\t" + place;
        }
        // Only the text changes when there are no keys; the JSON still has an empty list and the
        // path of the key file.
        if (keys.empty())
            text = "no backup key yet (made at the first encrypted backup): " + file.string();
        // The first listed key is the one the next backup uses, when it exists.
        return ctx.print(json{{"keys", keys}, {"file", file.string()}}, text);
    }
    if (command == "export") {
        ctx.max_words(3);
        checked(db.init_media_db(), "media backup-key export");
        const auto text = checked(pub::fallback_key_text(db), "media backup-key export");
        const auto out = path_option(ctx, "out");
        AtomicWriteOptions options;
        // The exported file holds the key itself, hence the private file mode. With replacement
        // off, an existing file at that path is kept and the write fails.
        options.file_mode = kPrivateFileMode;
        options.replace_existing = false;
        checked(write_file_atomic(out, text + "\n", options), "media backup-key export");
        // The id is computed from the key without the newline that was added for the file.
        return ctx.print(json{{"out", out.string()}, {"key_id", pub::fernet_key_id(text)}},
                         pub::fernet_key_id(text) + "\t" + out.string());
    }
    if (command == "import") {
        // Any word other than - is refused, so a key cannot be given on the command line, where
        // the shell's history and process lists could show it. The test precedes max_words so that
        // this message is the one seen.
        if (ctx.cl.word(3, "-") != "-")
            throw UsageError("media backup-key import reads the key from standard input only: give -");
        ctx.max_words(4);
        checked(db.init_media_db(), "media backup-key import");
        const auto key =
            checked(pub::import_media_backup_key(db, read_token_from_stdin()), "media backup-key import");
        return ctx.print(json{{"key_id", key.key.key_id}, {"file", file.string()}},
                         key.key.key_id + "\t" + file.string());
    }
    throw UsageError("unknown media backup-key command (show, export, import)");
}

// Returns the literal and not a pointer into the argument, so the result stays valid after a
// temporary string passed in is gone.
const char* checked_variant(const std::string& variant)
{
    for (const char* known : {"full", "no_music", "music_only"})
        if (variant == known)
            return known;
    throw UsageError("--variant is full, no_music or music_only");
}

// A plain snapshot needs nothing but the database. With --tv the request also gets a variant and a
// getMe call, and the four optionals below are filled to serve it.
int snapshot(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "out", "tv", "variant"});
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    pub::SnapshotRequest request;
    request.destination = path_option(ctx, "out");
    request.public_for_android = ctx.cl.flag("tv");
    if (!request.public_for_android && ctx.cl.option("variant"))
        throw UsageError("--variant needs --tv");
    // Declared outside the if block because get_me is called later, inside
    // create_media_db_snapshot. Their order matters too: locals are destroyed in reverse, so the
    // client goes before the runner and pool it works on.
    std::optional<BotApiEndpoint> endpoint;
    std::optional<qv::WorkerPool> pool;
    std::optional<qv::WorkerPoolRunner> runner;
    std::optional<botapi::Client> client;
    if (request.public_for_android) {
        // "full" leaves both flags false, and each of the other two variants sets one, so the
        // flags are not both set.
        const std::string variant = checked_variant(ctx.cl.option("variant").value_or("full"));
        request.exclude_music = variant == "no_music";
        request.music_only = variant == "music_only";
        endpoint.emplace();
        pool.emplace(2);
        runner.emplace(*pool);
        client.emplace(std::make_shared<qv::http::HttpClient>(), *runner, endpoint->config);
        // The client is captured by reference, so the request must not be used after this function
        // returns.
        request.get_me = [&client](const std::string& token, std::chrono::milliseconds bound) {
            return client->call_blocking(token, "getMe", json::object(), bound);
        };
    }
    // The result is held unchecked until the pool has stopped, so a failed snapshot is reported
    // after the workers have ended.
    auto made = pub::create_media_db_snapshot(db, request);
    if (pool)
        pool->stop();
    const auto done = checked(std::move(made), "media snapshot");
    json stats = json::object();
    for (const auto& [key, value] : done.stats)
        stats[key] = value;
    return ctx.print(json{{"out", done.path.string()}, {"stats", stats}},
                     done.path.string() + "\t" + stats_text(done.stats));
}

// Compares two snapshot files and needs no database, so --media-db is not among its options.
int patch(const Context& ctx)
{
    ctx.cl.allow_only({"out", "variant"});
    ctx.max_words(4);
    const auto previous = path_word(ctx, 2, "PREV");
    const auto current = path_word(ctx, 3, "CUR");
    const auto out = path_option(ctx, "out");
    const std::string variant = checked_variant(ctx.cl.required("variant"));
    std::error_code ec;
    // Both paths are tested before any hashing. With an error_code is_regular_file gives false
    // instead of throwing, so a directory, a missing file and an unreadable path all end in the
    // same usage error.
    for (const auto& file : {previous, current})
        if (!fs::is_regular_file(file, ec))
            throw UsageError("no such snapshot: " + file.string());
    // A version is the SHA-256 of a snapshot file, so it follows from the content and needs no
    // counter: two identical files have the same version.
    const auto from = checked(pub::file_sha256(previous), "media patch");
    const auto to = checked(pub::file_sha256(current), "media patch");
    const auto made =
        checked(pub::create_incremental_patch(previous, current, out, variant, from, to), "media patch");
    // An empty result is not an error. It prints a null patch together with both versions, so a
    // script can tell it from a failure.
    if (!made)
        return ctx.print(json{{"patch", nullptr}, {"from_version", from}, {"to_version", to}}, "no patch");
    json result = made->stats();
    result["path"] = made->path.string();
    result["from_version"] = from;
    result["to_version"] = to;
    return ctx.print(result,
                     made->path.string() + "\tupsert=" + std::to_string(made->upsert) +
                         " delete=" + std::to_string(made->del));
}

/// The account's client on a loop of its own, and the runner its look-ups use; the job waits on this thread.
class AccountSession
{
public:
    // The factory is checked before the loop starts, so a failure there leaves no running thread
    // behind. The loop must run before the account's client is opened on it.
    explicit AccountSession(const std::string& phone)
    {
        auto factory = mtproto::make_telegram_factory(qv::system_clock());
        if (!factory.ok())
            throw Failure(factory.error().message);
        m_factory = std::move(factory).value();
        m_loop->start();
        m_client = open_account_client(*m_loop, *m_factory, phone);
    }

    // Takes things down in the order the work depends on: the client disconnects while the loop
    // still runs, then the loop stops, then the pool that its look-ups use.
    ~AccountSession()
    {
        // The client is a parameter and not a capture because a coroutine copies its parameters
        // into its frame, while captures stay in the lambda object. The frame thus holds its own
        // reference to the client.
        auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->disconnect();
        };
        // Waits at most 10 seconds, and the outcome is dropped since a destructor has nobody to
        // report it to.
        if (m_client)
            (void)m_loop->submit(disconnect(m_client), std::chrono::seconds(10));
        m_loop->stop();
        m_pool.stop();
    }

    // A copy would share the loop and the client, and both destructors would shut them down.
    // Declaring these also means that no move operations are generated.
    AccountSession(const AccountSession&) = delete;
    AccountSession& operator=(const AccountSession&) = delete;

    // The loop and the runner are handed out as raw pointers into this object, so the returned
    // value must not outlive the session.
    [[nodiscard]] pub::AccountCalls calls()
    {
        pub::AccountCalls calls;
        calls.client = m_client;
        calls.loop = m_loop.get();
        calls.factory = m_factory;
        calls.runner = &m_runner;
        return calls;
    }

private:
    std::shared_ptr<mtproto::ClientFactory> m_factory;
    // Made by the initializer, before the constructor's body runs, which can therefore start it
    // straight away.
    std::shared_ptr<qv::Loop> m_loop = std::make_shared<qv::Loop>("qvctl-account");
    std::shared_ptr<mtproto::Client> m_client;
    // Must stay above m_runner: members are built in the order of declaration, and the runner is
    // built on this pool.
    qv::WorkerPool m_pool{2};
    qv::WorkerPoolRunner m_runner{m_pool};
};

// The session lives to the end of the function, so the pointers in `account` stay valid throughout
// the call.
int preflight(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "phone", "force"});
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    AccountSession session(ctx.cl.required("phone"));
    const auto account = session.calls();
    auto done = pub::ensure_android_raw_preflight(db, &account, 0, ctx.cl.flag("force"));
    if (!done.ok())
        throw Failure(done.error().message);
    const auto out = done.value().to_json();
    // `result` is read on the side that was not skipped, and the other side gives the reason
    // instead. The conditional binds more loosely than +, so each side is one whole text and the
    // missing count is added to either: "updated 3 failed 0 missing 1".
    std::string text = done.value().skipped ? "skipped " + done.value().reason
                                            : "updated " + std::to_string(done.value().result->updated) +
                                                  " failed " + std::to_string(done.value().result->failed);
    text += " missing " + std::to_string(done.value().after.missing);
    return ctx.print(out, text);
}

// Reads the recorded versions from the database and opens no account.
int publish_list(const Context& ctx, const storage::media::MediaDb& db)
{
    ctx.max_words(3);
    const auto rows = checked(pub::list_remote_media_db_versions(db), "media publish list");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text;
    for (const auto& row : rows) {
        list.push_back(row);
        // The rows are const, so reading them with [] requires that each of these keys exists. The
        // date, the channel and the file name must also be strings; the message id goes through
        // text_of.
        text += (text.empty() ? "" : "\n") + row["created_at"].get<std::string>() + "\t" +
                row["channel_id"].get<std::string>() + "\t" + storage::media::text_of(row["message_id"]) +
                "\t" + row["file_name"].get<std::string>();
    }
    // Without any versions the JSON form prints [] and the text form an empty line.
    ctx.out << (ctx.json ? list.dump() : text) << std::endl;
    return 0;
}

// Builds the request from the options and sets up two separate clients: a Bot API client for
// getMe, and an account session for the upload. They are taken down in turn before the outcome is
// looked at.
int publish(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "phone", "channel", "variants", "no-encrypt", "no-android"});
    const auto db = media_db_option(ctx);
    // The count is tested first, so the third word is asked for only when there is one. The list
    // form returns here, before --phone is required.
    if (ctx.cl.words().size() > 2 && ctx.cl.word(2, "list") == "list")
        return publish_list(ctx, db);
    ctx.max_words(2);
    pub::PublishRequest request;
    request.channels = ctx.cl.option_values("channel");
    if (const auto list = ctx.cl.option("variants")) {
        std::string item;
        // The added comma closes the last item, so the loop needs no step after it:
        // "full,no_music" is read as "full,no_music," and gives two entries. Spaces are kept, and
        // the names are not checked here.
        for (const char c : *list + ",") {
            if (c == ',') {
                request.variants.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        }
    }
    // Both options switch something off: without them the upload is encrypted and the plain form
    // for Android is included.
    request.encrypted = !ctx.cl.flag("no-encrypt");
    request.include_plain_for_android = !ctx.cl.flag("no-android");
    BotApiEndpoint endpoint;
    qv::WorkerPool bot_pool(2);
    // The pool, the runner and the client each rest on the one before, and being locals they are
    // destroyed in reverse order.
    qv::WorkerPoolRunner bot_runner(bot_pool);
    botapi::Client bot_client(std::make_shared<qv::http::HttpClient>(), bot_runner, endpoint.config);
    request.get_me = [&bot_client](const std::string& token, std::chrono::milliseconds bound) {
        return bot_client.call_blocking(token, "getMe", json::object(), bound);
    };
    // Lives outside the block so that the result survives the session. The closing brace
    // disconnects the account, and only then is the bot pool stopped and a failure thrown.
    std::optional<Result<pub::PublishOutcome>> done;
    {
        AccountSession session(ctx.cl.required("phone"));
        done.emplace(pub::upload_media_db_to_channels(db, session.calls(), request));
    }
    bot_pool.stop();
    if (!done->ok())
        throw Failure(done->error().message);
    const auto& outcome = done->value();
    json results = json::array();
    std::string text;
    for (const auto& entry : outcome.results) {
        results.push_back(entry);
        text += (text.empty() ? "" : "\n") + qv::json::write(entry, qv::json::compact());
    }
    // The value print returns is not used: the exit code comes from the outcome, and the results
    // are printed first even when it has failed.
    ctx.print(json{{"results", results}, {"resumed", outcome.resumed}, {"failed", outcome.failed}}, text);
    return outcome.failed ? 1 : 0;
}

// Checks the options, then runs the restore inside a session that ends before the outcome is read,
// as publish does.
int restore(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "phone", "channel", "message", "accept-fewer"});
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    pub::RestoreRequest request;
    request.channels = ctx.cl.option_values("channel");
    if (const auto id = ctx.cl.option("message")) {
        const auto n = parse_int64(*id);
        // Text that is no number, zero and negative ids are refused here, before an account is
        // opened. Without --message the request keeps its own default id.
        if (!n || *n <= 0)
            throw UsageError("--message takes a message id");
        request.message_id = *n;
    }
    request.accept_fewer = ctx.cl.flag("accept-fewer");
    std::optional<Result<pub::RestoreOutcome>> done;
    {
        AccountSession session(ctx.cl.required("phone"));
        done.emplace(pub::restore_media_db_from_telegram(db, session.calls(), request));
    }
    if (!done->ok())
        throw Failure(done->error().message);
    const auto& outcome = done->value();
    // The path of the safety copy and the counts taken after the restore appear in the JSON; the
    // text line names just the source message, its channel and the live file.
    const json out{{"live", outcome.live.string()},
                   {"safety_copy", outcome.safety_copy.string()},
                   {"channel_id", outcome.backup.channel_id},
                   {"message_id", outcome.backup.message_id},
                   {"updated_at", outcome.backup.updated_at},
                   {"libraries", outcome.after.libraries},
                   {"items", outcome.after.items}};
    return ctx.print(out,
                     "restored from message " + std::to_string(outcome.backup.message_id) + " of " +
                         outcome.backup.channel_id + ": " + outcome.live.string());
}

} // namespace

// Returns the exit code of the matching command, or an empty optional when the word belongs to
// none of them, so the caller can try elsewhere.
std::optional<int> run_media_publish(const Context& ctx, const std::string& command)
{
    if (command == "db")
        return db_command(ctx);
    if (command == "tv-prepare")
        return tv_prepare(ctx);
    if (command == "backup-key")
        return backup_key(ctx);
    if (command == "snapshot")
        return snapshot(ctx);
    if (command == "patch")
        return patch(ctx);
    if (command == "preflight")
        return preflight(ctx);
    if (command == "publish")
        return publish(ctx);
    if (command == "restore")
        return restore(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
