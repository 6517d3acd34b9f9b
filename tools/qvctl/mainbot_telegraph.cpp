// qvctl mainbot telegraph ...: the catalogue publisher's coordination store and its road to Telegraph
// (QUIVERLY_TELEGRAPH_API_URL), for the bot's config.json in the data root.
// The access token is shown only masked.

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "identities/bot_tokens.h"
#include "qvctl.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/telegraph/telegraph_store.h"

namespace qv::qvctl {

namespace {

namespace tg = bot::telegraph;
namespace store = storage::telegraph;

// Used both as the name of the missing word and behind "unknown " in the final error, so it has to
// follow the chain in run_mainbot_telegraph.
constexpr const char* kTelegraphCommands = "mainbot telegraph command (store, tokens, file-tokens, "
                                           "resolve-folder, resolve-file, lease, pacing, account, "
                                           "page)";
// Shared by both branches of resolve, so a stale folder token and a stale file token give the same
// message.
constexpr const char* kStaleLink = "Link catalogo non piu' valido";
// Root for page when --root is absent. Publish and show both fall back to it, so a page published
// without --root is found again by a show without --root.
constexpr const char* kDefaultRoot = "qvctl";

// Writes a mode as people read permissions: decimal 384 becomes "0600" and 448 becomes "0700".
// Four digits is the least width, so a wider mode is not cut. The JSON output carries it as a
// string, since JSON numbers have no octal form.
std::string octal(unsigned mode)
{
    return fmt::format("{:04o}", mode);
}

/// The words after `mainbot telegraph COMMAND`, at least one.
std::vector<std::string> operands(const Context& ctx, std::size_t from, const char* what)
{
    // For "mainbot telegraph tokens A B" and from 3 this returns A and B. With three words it
    // throws "missing FOLDER"; the same test keeps the iterator sum below within the list.
    const auto& words = ctx.cl.words();
    if (words.size() <= from)
        throw UsageError(std::string("missing ") + what);
    return {words.begin() + static_cast<std::ptrdiff_t>(from), words.end()};
}

// The modes go through octal() in both forms, so JSON and text show the same digits.
int show_store(const Context& ctx, const std::filesystem::path& config)
{
    ctx.max_words(3);
    const auto info = checked(store::store_info(config), "telegraph store");
    const nlohmann::json value{{"path", info.path.string()},
                               {"application_id", info.application_id},
                               {"user_version", info.user_version},
                               {"folder_mode", octal(info.folder_mode)},
                               {"file_mode", octal(info.file_mode)}};
    return ctx.print(value,
                     fmt::format("path {}\napplication_id {}\nuser_version {}\nfolder_mode {}\nfile_mode {}",
                                 info.path.string(),
                                 info.application_id,
                                 info.user_version,
                                 octal(info.folder_mode),
                                 octal(info.file_mode)));
}

// Takes as many folders as are typed, so it sets no upper word limit; operands() only demands the
// first one.
int folder_tokens(const Context& ctx, const std::filesystem::path& config)
{
    const auto tokens =
        checked(store::tokens_for_folders(config, operands(ctx, 3, "FOLDER")), "telegraph tokens");
    nlohmann::json value = nlohmann::json::array();
    std::string text;
    // Output follows the pairs the store returns, not the words typed. The newline goes in front
    // of each pair but the first, so the text needs no trimming at the end.
    for (const auto& [folder, token] : tokens) {
        value.push_back({{"folder_id", folder}, {"token", token}});
        text += (text.empty() ? "" : "\n") + folder + " " + token;
    }
    return ctx.print(value, text);
}

int file_tokens(const Context& ctx, const std::filesystem::path& config)
{
    // Every operand is split before the store is called, so one malformed word ends the command
    // before any token is asked for.
    std::vector<store::FileRef> refs;
    for (const auto& word : operands(ctx, 3, "MESSAGE:CHANNEL")) {
        // The first colon splits the word: "12:34" gives message 12 and channel 34, and "a:b:c"
        // gives message a and channel b:c. Both halves stay text and are not checked for digits.
        const auto colon = word.find(':');
        if (colon == std::string::npos)
            throw UsageError("a file is MESSAGE:CHANNEL");
        refs.push_back({word.substr(0, colon), word.substr(colon + 1)});
    }
    const auto tokens = checked(store::tokens_for_files(config, refs), "telegraph file-tokens");
    nlohmann::json value = nlohmann::json::array();
    std::string text;
    for (const auto& [ref, token] : tokens) {
        value.push_back({{"message_id", ref.message_id}, {"channel_id", ref.channel_id}, {"token", token}});
        text += (text.empty() ? "" : "\n") + ref.message_id + ":" + ref.channel_id + " " + token;
    }
    return ctx.print(value, text);
}

// The reverse of folder_tokens and file_tokens, for one token at a time. The flag picks the store
// lookup and the shape of the answer: a folder id, or MESSAGE:CHANNEL as file-tokens accepts it.
int resolve(const Context& ctx, const std::filesystem::path& config, bool folder)
{
    ctx.max_words(4);
    const auto& token = ctx.cl.word(3, "TOKEN");
    if (folder) {
        const auto id = checked(store::folder_for_token(config, token), "telegraph resolve-folder");
        // A store error has already left through checked(); an empty id means the token leads to
        // no folder, which is reported as a stale link.
        if (id.empty())
            throw Failure(kStaleLink);
        return ctx.print({{"folder_id", id}}, id);
    }
    const auto ref = checked(store::file_for_token(config, token), "telegraph resolve-file");
    // The message id alone decides whether a file was found.
    if (ref.message_id.empty())
        throw Failure(kStaleLink);
    return ctx.print({{"message_id", ref.message_id}, {"channel_id", ref.channel_id}},
                     ref.message_id + ":" + ref.channel_id);
}

// ROOT and OWNER are needed for all three actions. Renew and release pass the same owner string to
// the store, so a caller must repeat the one it acquired with.
int lease(const Context& ctx, const std::filesystem::path& config)
{
    const auto& action = ctx.cl.word(3, "lease action (acquire, renew, release)");
    ctx.max_words(6);
    const auto& root = ctx.cl.word(4, "ROOT");
    const auto& owner = ctx.cl.word(5, "OWNER");
    // The option is a whole number, so the default is cut to one as well before both become a
    // double: a default of 90.5 would be used as 90. Release takes no notice of it.
    const double ttl =
        static_cast<double>(ctx.cl.integer("ttl").value_or(static_cast<long long>(store::kLeaseSeconds)));
    // Handled apart because no held flag comes back: any release that ends without a store error
    // prints "released".
    if (action == "release") {
        checked(store::release_generation_lease(config, root, owner), "telegraph lease");
        return ctx.print({{"released", true}}, "released");
    }
    // Acquire and renew both answer with a flag, so they share the failure and success paths
    // below. An unknown action throws before either is reached, which lets the later conditions
    // treat whatever is not acquire as renew.
    bool held = false;
    if (action == "acquire")
        held = checked(store::acquire_generation_lease(config, root, owner, {}, ttl), "telegraph lease");
    else if (action == "renew")
        held = checked(store::renew_generation_lease(config, root, owner, ttl), "telegraph lease");
    else
        throw UsageError("unknown lease action (acquire, renew, release)");
    // False is a refusal, not a store error, and it means something different for each action:
    // someone else has the lease, or this owner no longer does.
    if (!held)
        throw Failure(action == "acquire" ? "lease held by another owner" : "lease not held by this owner");
    return ctx.print({{"held", true}}, action == "acquire" ? "acquired" : "renewed");
}

// Shows the publisher's stored pacing state without changing it here.
int pacing(const Context& ctx, const std::filesystem::path& config)
{
    ctx.max_words(3);
    const auto row = checked(store::publisher_row(config), "telegraph pacing");
    // Taken from the store's own clock function and printed beside the stored times, so they can
    // be compared: a blocked_until of 1100 against a now of 1040 leaves 60.
    const double now = store::now_seconds();
    // With no row yet, the defaults of PublisherRow are shown instead of failing. The "row" field
    // of the JSON is what tells a missing row from one that holds default values.
    const store::PublisherRow shown = row.value_or(store::PublisherRow{});
    const nlohmann::json value{{"row", row.has_value()},
                               {"blocked_until", shown.blocked_until},
                               {"transient_until", shown.transient_until},
                               {"next_request_at", shown.next_request_at},
                               {"api_interval", shown.api_interval},
                               {"success_streak", shown.success_streak},
                               {"transient_failures", shown.transient_failures},
                               {"last_error", shown.last_error},
                               {"now", now}};
    // The text leaves out the row flag and success_streak, which only the JSON carries. Times are
    // printed with three fixed decimals, so large values do not turn into exponent notation.
    return ctx.print(value,
                     fmt::format("blocked_until {:.3f}\ntransient_until {:.3f}\nnext_request_at {:.3f}\n"
                                 "api_interval {}\ntransient_failures {}\nlast_error {}\nnow {:.3f}",
                                 shown.blocked_until,
                                 shown.transient_until,
                                 shown.next_request_at,
                                 shown.api_interval,
                                 shown.transient_failures,
                                 shown.last_error,
                                 now));
}

// Returns the token unmasked. account must mask it before printing, and page hands it only to the
// publish call.
std::string account_token(const std::filesystem::path& config)
{
    return checked(tg::_telegraph_token(config), "telegraph account");
}

int account(const Context& ctx, const std::filesystem::path& config)
{
    ctx.max_words(3);
    // Masked once, before either output form is built, so the JSON and the text both hold the
    // masked value.
    const std::string masked = identities::mask_token(account_token(config));
    return ctx.print({{"token", masked}}, "token " + masked);
}

// Show reads the stored record; publish sends a content file and prints the resulting URL. Both
// address a page by the pair of root and KEY.
int page(const Context& ctx, const std::filesystem::path& config)
{
    const auto& action = ctx.cl.word(3, "page action (publish, show)");
    ctx.max_words(5);
    const auto& key = ctx.cl.word(4, "KEY");
    const std::string root = ctx.cl.option("root").value_or(kDefaultRoot);
    // Handled first so that a show needs neither --content nor --title.
    if (action == "show") {
        const auto record = checked(store::page_record(config, root, key), "telegraph page");
        if (!record)
            throw Failure("no page record");
        const nlohmann::json value{{"root_folder_id", record->root_folder_id},
                                   {"logical_key", record->logical_key},
                                   {"content_hash", record->content_hash},
                                   {"path", record->path},
                                   {"url", record->url},
                                   {"title", record->title},
                                   {"updated_at", record->updated_at}};
        return ctx.print(value, value.dump(2));
    }
    if (action != "publish")
        throw UsageError("unknown page action (publish, show)");
    // The file is read and parsed before the token is fetched, so an unreadable or malformed file
    // ends the command before anything is published.
    const auto bytes = checked(read_file(typed_path(ctx.cl.required("content"))), "telegraph page content");
    // This parse gives a value that tests false on bad input, hence the check before it is
    // dereferenced. Only JSON syntax is tested here, not the shape of the nodes.
    const auto nodes = json::parse(bytes);
    if (!nodes)
        throw Failure("telegraph page: the content file is not JSON");
    const std::string token = account_token(config);
    // The required title is fetched while the arguments are evaluated, so a missing --title stops
    // the command before the publish call starts.
    const auto url = checked(
        tg::_publish_page(token, config, root, key, ctx.cl.required("title"), *nodes, {}), "telegraph page");
    return ctx.print({{"url", url}}, url);
}

} // namespace

int run_mainbot_telegraph(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, kTelegraphCommands);
    // Handlers receive the path of the configuration, not its contents; the store and the token
    // lookup both work from that path, so all of them act for the same bot.
    const auto config = storage::settings::get_config_path();
    if (command == "store")
        return show_store(ctx, config);
    if (command == "tokens")
        return folder_tokens(ctx, config);
    if (command == "file-tokens")
        return file_tokens(ctx, config);
    // The two resolve commands share one handler and differ only in the flag.
    if (command == "resolve-folder")
        return resolve(ctx, config, true);
    if (command == "resolve-file")
        return resolve(ctx, config, false);
    if (command == "lease")
        return lease(ctx, config);
    if (command == "pacing")
        return pacing(ctx, config);
    if (command == "account")
        return account(ctx, config);
    if (command == "page")
        return page(ctx, config);
    throw UsageError(std::string("unknown ") + kTelegraphCommands);
}

} // namespace qv::qvctl
