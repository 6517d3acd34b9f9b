/*
 * Builds the two button views of the library, a folder page and a page of search results, and
 * sends or edits them in the chat. Blocking reads run off the loop through db_call or
 * run_blocking, and their results come back by value. Items are first described and remembered to
 * obtain short reference tokens; buttons prefer these tokens and turn to older data with raw ids
 * when one is missing. A folder page then tries a rich card, a poster with caption and a text in
 * turn, and a failure to describe or enrich still leaves a plain list.
 */
#include "bot/conversation/browse_view.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/renderers.h"
#include "bot/conversation/search_scope.h"
#include "bot/library/descriptors.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/telegram_features.h"
#include "bot/runtime/update_context.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/personal_library.h"
#include "storage/bot/users.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using storage::bot::descriptor_text;
using Entry = std::pair<std::string, std::string>; // ident, name
using Clock = std::chrono::steady_clock;

// Limits handed to render_content_card for the body. The position block is appended afterwards, so
// they stay below Telegram's 1024 characters for a caption and 4096 for a text.
constexpr std::size_t kTmdbCaptionLimit = 800;
constexpr std::size_t kTmdbTextLimit = 3200;

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

auto perf()
{
    return log::get("bot.performance");
}

auto logger()
{
    return log::get("bot");
}

/// Built data, or none when it would not fit Telegram's 64 bytes.
std::optional<std::string> data_of(std::string_view prefix, std::initializer_list<std::string_view> parts)
{
    // Only CallbackDataError becomes none; other exceptions reach the caller.
    try {
        return callback_data(prefix, parts);
    } catch (const CallbackDataError&) {
        return std::nullopt;
    }
}

// Joins the prefix, token and parts with colons, so "br", token T and "8" give "br:T:8". Without a
// token, with a blank part or above 64 bytes it tries the fallback data instead. None means that
// neither form could be built, and the caller then leaves the button out.
std::optional<mtproto::InlineButton>
button_or_fallback(const std::string& label,
                   std::string_view prefix,
                   const std::string& token,
                   std::initializer_list<std::string_view> token_parts_after,
                   std::string_view fallback_prefix,
                   std::initializer_list<std::string_view> fallback_parts)
{
    if (!token.empty()) {
        std::vector<std::string_view> parts{token};
        parts.insert(parts.end(), token_parts_after.begin(), token_parts_after.end());
        std::string data(prefix);
        bool ok = true;
        for (const auto part : parts) {
            const auto trimmed = text::trim_unicode(part);
            // A blank part spoils the token form, because the joined data would have an empty
            // field; the loop runs on, but its result is discarded.
            if (trimmed.empty())
                ok = false;
            data += ':';
            data += trimmed;
        }
        if (ok && data.size() <= 64)
            return direct_inline_button(label, data);
    }
    if (fallback_prefix.empty())
        return std::nullopt;
    if (auto data = data_of(fallback_prefix, fallback_parts))
        return direct_inline_button(label, *data);
    return std::nullopt;
}

// What read_browse found. With neither `root` nor `virtual_folder` set the folder is a real one.
// `pre_paged` says that the lists hold one page and that `total` is valid; otherwise the lists are
// whole and `total` stays 0. A failed read leaves its fields empty, so the page still renders.
struct BrowseRead
{
    bool root = false;
    bool virtual_folder = false;
    bool pre_paged = false;
    std::string title;
    std::vector<library::FolderPair> folders;
    std::vector<library::FileRow> files;
    std::int64_t total = 0;
};

BrowseRead read_browse(const std::string& parent, std::int64_t offset)
{
    BrowseRead out;
    // "monitored" is the key of the top level, whose children are stored under an empty parent id.
    if (parent == "monitored") {
        out.root = true;
        out.title = "Cartelle monitorate";
        auto children = storage::bot::get_bot_folder_children("");
        if (children.ok())
            for (auto& [id, name] : children.value())
                out.folders.emplace_back(id, name);
        return out;
    }
    // A virtual folder has no files here; its title is the display name, then the name, then a
    // fixed text.
    if (storage::bot::is_bot_virtual_folder_id(parent)) {
        out.virtual_folder = true;
        auto record = storage::bot::get_bot_folder_record(parent);
        if (record.ok())
            out.title =
                !record.value().display_name.empty() ? record.value().display_name : record.value().name;
        if (out.title.empty())
            out.title = "Cartella bot";
        auto children = storage::bot::get_bot_folder_children(parent);
        if (children.ok())
            for (auto& [id, name] : children.value())
                out.folders.emplace_back(id, name);
        return out;
    }
    if (auto name = storage::bot::get_folder_public_name(parent, parent); name.ok())
        out.title = name.value();
    // Only a successful page read sets `pre_paged`. On failure the whole contents are loaded
    // instead and send_browse_list cuts the page itself; if that fails too, the folder appears
    // empty.
    auto page = library::get_folder_browse_page(parent, offset, kBrowsePageSize);
    if (page.ok()) {
        out.pre_paged = true;
        out.folders = std::move(page.value().subfolders);
        out.files = std::move(page.value().files);
        out.total = page.value().total;
        return out;
    }
    logger()->warn("Browse logico paginato non disponibile parent={}: {}", parent, page.error().message);
    if (auto contents = library::get_folder_contents(parent); contents.ok()) {
        out.folders = std::move(contents.value().folders);
        out.files = std::move(contents.value().files);
    }
    return out;
}

// Message first, channel second, the reverse of the target keys tried in find_file: message 12 in
// channel -1005 gives "file:12:-1005" here and "file:-1005:12" there. These idents feed the page's
// entries and are not for looking up descriptors.
std::string file_ident(const library::FileRow& file)
{
    return "file:" + file.message_id + ":" + file.channel_id;
}

/// The channel without its first "-100".
std::string without_minus_100(const std::string& channel)
{
    return channel.starts_with("-100") ? channel.substr(4) : channel;
}

/// The page's remembered descriptors, found by target, by message and by folder.
struct Lookups
{
    // The maps hold positions in `items` instead of pointers, so they stay valid when the whole
    // struct is copied or moved out of the pool job.
    std::vector<Descriptor> items;
    std::map<std::string, std::size_t> by_target;
    std::map<std::pair<std::string, std::string>, std::size_t> by_message;
    std::map<std::string, std::size_t> by_folder;

    [[nodiscard]] const Descriptor* folder(const std::string& id) const
    {
        // The pointer refers into `items` and lasts only as long as this object does.
        const auto it = by_folder.find(id);
        return it != by_folder.end() ? &items[it->second] : nullptr;
    }
};

/// Files first, then folders, as the page lists them: a later descriptor of the same key wins.
Lookups lookups_of(std::vector<Descriptor> remembered)
{
    Lookups out;
    out.items = std::move(remembered);
    for (bool files : {true, false})
        for (std::size_t i = 0; i < out.items.size(); ++i) {
            const auto& d = out.items[i];
            const auto key = descriptor_text(d, "target_key");
            // Each descriptor is taken in one of the two passes. One without a reference token is
            // left out, since the buttons look here for a token and use their older data when they
            // find none.
            if (key.starts_with("file:") != files || descriptor_text(d, "ref_token").empty())
                continue;
            out.by_target[key] = i;
            if (files)
                out.by_message[{descriptor_text(d, "message_id"), descriptor_text(d, "channel_id")}] = i;
            else
                out.by_folder[descriptor_text(d, "folder_id")] = i;
        }
    return out;
}

// Tries the exact message and channel pair, then the target key with the full channel, then the
// key without "-100". For message 12 in channel -1005 the last two are "file:-1005:12" and
// "file:5:12". Null means that the file has no remembered token.
const Descriptor* find_file(const Lookups& lookups, const library::FileRow& file)
{
    if (const auto it = lookups.by_message.find({file.message_id, file.channel_id});
        it != lookups.by_message.end())
        return &lookups.items[it->second];
    for (const auto& key : {"file:" + file.channel_id + ":" + file.message_id,
                            "file:" + without_minus_100(file.channel_id) + ":" + file.message_id})
        if (const auto it = lookups.by_target.find(key); it != lookups.by_target.end())
            return &lookups.items[it->second];
    return nullptr;
}

std::string season_label(const std::string& name, TmdbCardServices* cards)
{
    const auto number = library::bot_season_number(name, cards);
    // At least two digits, with negative numbers shown as zero: 1 gives "01", 12 stays "12" and -1
    // gives "00".
    std::string digits = std::to_string(std::max<std::int64_t>(0, number));
    if (digits.size() < 2)
        digits.insert(0, 2 - digits.size(), '0');
    return "📁 S" + digits;
}

// True as soon as one of the five keys holds something other than null or an empty string, array
// or object. A number counts even when it is 0, so a rating of 0 is enough.
bool has_structured_metadata(const nlohmann::json& enrichment)
{
    for (const char* key : {"detail", "overview", "description", "rating", "genres"})
        if (const auto it = enrichment.find(key);
            it != enrichment.end() && !it->is_null() &&
            !(it->is_string() && it->get_ref<const std::string&>().empty()) &&
            !(it->is_array() && it->empty()) && !(it->is_object() && it->empty()))
            return true;
    return false;
}

std::string json_text(const nlohmann::json& object, const char* key)
{
    // A missing key, a value that is not a string and a non-object all give an empty text, which
    // lets callers chain alternatives with empty().
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Result of the pool job that remembers the page's descriptors. `current` describes the opened
// folder and stays an empty object for the top level or when nothing was found; `single_file` is
// filled only when exactly one file was described.
struct Prepared
{
    Lookups lookups;
    Descriptor current = Descriptor::object();
    bool favourite = false;
    bool app_buttons = false;
    std::size_t file_descriptors = 0;
    Descriptor single_file = Descriptor::object();
};

} // namespace

asio::awaitable<std::optional<nlohmann::json>> bot_user_row(Conversation& c, std::int64_t user_id)
{
    const auto view = c.env.state->config();
    // The bot key is taken from the configuration before the job is queued, so the pool thread
    // works on its own copies. A failed read and an unknown user both come back as none.
    std::function<std::optional<nlohmann::json>()> read = [user_id, key = current_bot_key(*view)] {
        try {
            auto row = storage::bot::get_user_for_bot(user_id, key);
            if (row.ok() && row.value())
                return std::optional<nlohmann::json>(nlohmann::json(*row.value()));
        } catch (const std::exception&) {
        }
        return std::optional<nlohmann::json>();
    };
    co_return co_await db_call<std::optional<nlohmann::json>>(*c.env.state, std::move(read));
}

asio::awaitable<void> send_browse_list(Conversation& c,
                                       std::int64_t chat_id,
                                       std::int64_t user_id,
                                       std::optional<ViewMessage> replace,
                                       std::string parent_key,
                                       std::int64_t offset,
                                       const std::optional<nlohmann::json>* known_user)
{
    using asio::experimental::awaitable_operators::operator&&;
    const auto started = Clock::now();
    set_operation_progress(
        c.context(), "Apro il catalogo…", {{"⏳", "Lettura contenuti"}, {"○", "Preparazione vista"}});
    std::optional<nlohmann::json> user;
    // A null pointer means that the caller has not looked the user up; a pointer to an empty
    // optional means that it has and found none, so no second read is made.
    if (known_user != nullptr)
        user = *known_user;
    else
        user = co_await bot_user_row(c, user_id);
    // Checked before the catalogue is read, so a banned user gets the notice and costs no folder
    // query.
    if (user && user->value("banned", 0) != 0) {
        auto banned = bot_text("errors.banned");
        co_await send_notice(c.env, chat_id, std::move(banned), c.context());
        co_return;
    }
    const auto view = c.env.state->config();
    auto* cards = c.services.tmdb_cards;
    // Only the lower bound is set here; the upper one depends on the total, which is known after
    // the read.
    offset = std::max<std::int64_t>(0, offset);
    // A results message this list replaces is no longer one to delete with the search.
    if (auto& shown = c.env.state->conversation().search_result_messages; replace)
        if (const auto it = shown.find(user_id); it != shown.end())
            std::erase(it->second, replace->id);

    std::function<BrowseRead()> read = [parent_key, offset] {
        return read_browse(parent_key, offset);
    };
    auto data = co_await db_call<BrowseRead>(*c.env.state, std::move(read));
    const bool real = !data.root && !data.virtual_folder;

    // The page: a real folder comes a page at a time, the bot tree's levels whole.
    std::vector<Entry> entries;
    // Folders go before files, and the slicing below relies on this order to tell them apart by
    // index.
    for (const auto& [id, name] : data.folders)
        entries.emplace_back(id, name);
    for (const auto& file : data.files)
        entries.emplace_back(file_ident(file), file.file_name);
    std::int64_t total = 0, start = 0, end = 0;
    std::vector<library::FolderPair> page_folders;
    std::vector<library::FileRow> page_files;
    // The database has already applied the offset, so `start` is the offset itself and `end`
    // follows from the rows received: offset 20 with 5 rows of 25 gives 20 to 25.
    if (data.pre_paged) {
        total = data.total;
        start = offset;
        end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(entries.size()), total);
        page_folders = data.folders;
        page_files = data.files;
    } else {
        // Whole lists are cut here. An offset past the end is pulled back to the total, so offset
        // 50 with 3 items gives start and end 3 and an empty page.
        total = static_cast<std::int64_t>(entries.size());
        start = std::min(offset, total);
        end = std::min(start + kBrowsePageSize, total);
        const auto folder_count = static_cast<std::int64_t>(data.folders.size());
        // One index runs over folders and then files: with 5 folders, index 7 is the file at
        // position 2.
        for (std::int64_t i = start; i < end; ++i) {
            if (i < folder_count)
                page_folders.push_back(data.folders[static_cast<std::size_t>(i)]);
            else
                page_files.push_back(data.files[static_cast<std::size_t>(i - folder_count)]);
        }
        entries.assign(entries.begin() + start, entries.begin() + end);
    }
    // Keeps the entries in step with the range when the total is smaller than the rows suggest.
    // The difference can be negative: offset 30 with no rows and total 25 gives 25 - 30, which the
    // max turns into 0 before the unsigned cast.
    if (data.pre_paged)
        entries.resize(std::min<std::size_t>(
            entries.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, end - start))));
    set_operation_progress(c.context(), {}, {{"✓", "Contenuti"}, {"⏳", "Preparazione vista"}});

    std::string title = data.title.empty() ? std::string("Cartella") : data.title;
    // The first test looks at the folder's own title, the second at its items. When both hold, the
    // title wins and the summary counts episodes; the top level and virtual folders can only pass
    // the second.
    const bool season_folder = real && is_season_folder_title(title, cards);
    const bool season_page = is_season_items_page(entries, cards);
    std::string text =
        season_folder || season_page
            ? format_compact_browse_summary(title, start, end, total, season_folder ? "Episodi" : "Stagioni")
            : format_browse_message(title, start, end, total, data.root ? "monitored" : "folder");

    // The page's source channels are made readable in the background, before any of its files is pressed.
    std::set<std::string> channels;
    for (const auto& f : page_files)
        if (!f.channel_id.empty() && channels.insert(f.channel_id).second)
            c.tasks.schedule_source_access(c.env, c.services.delivery, f.channel_id);

    // Descriptors: the files and the folders of the page in parallel, then one batch of references.
    std::vector<FileRef> refs;
    for (const auto& f : page_files)
        refs.push_back(FileRef{f.message_id, f.file_name, f.channel_id});
    nlohmann::json folder_pairs = nlohmann::json::array();
    for (const auto& [id, name] : page_folders)
        folder_pairs.push_back({id, name});
    // The opened folder is described along with its children, because its own token serves paging,
    // the full list and the favourite button. It goes last, after the page's folders.
    if (!data.root)
        folder_pairs.push_back({parent_key, title});
    // Errors are caught inside the job: one that escaped would make the && below cancel the other
    // job and lose the whole page. An empty list merely sends the buttons to their older data.
    std::function<std::vector<Descriptor>()> describe_f = [parent_key, refs] {
        try {
            return refs.empty() ? std::vector<Descriptor>{} : describe_files(parent_key, refs, false);
        } catch (const std::exception& e) {
            logger()->warn("Descrittori file pagina non disponibili, uso callback legacy: {}", e.what());
            return std::vector<Descriptor>{};
        }
    };
    std::function<std::vector<Descriptor>()> describe_d = [folder_pairs] {
        try {
            return folder_pairs.empty() ? std::vector<Descriptor>{} : describe_folders(folder_pairs, false);
        } catch (const std::exception& e) {
            logger()->warn("Descrittori cartelle pagina non disponibili, uso callback legacy: {}", e.what());
            return std::vector<Descriptor>{};
        }
    };
    auto files_job = db_call<std::vector<Descriptor>>(*c.env.state, std::move(describe_f));
    auto folders_job = db_call<std::vector<Descriptor>>(*c.env.state, std::move(describe_d));
    // The && waits for both jobs and returns a tuple in operand order, files at 0 and folders at
    // 1.
    auto described = co_await (std::move(files_job) && std::move(folders_job));
    auto file_ds = std::move(std::get<0>(described));
    auto folder_ds = std::move(std::get<1>(described));

    // Mutable because the job moves the file descriptors out of its own captures, so it is meant
    // for a single call.
    std::function<Prepared()> prepare = [file_ds = std::move(file_ds),
                                         folder_ds = std::move(folder_ds),
                                         parent_key,
                                         user_id,
                                         user,
                                         view,
                                         cards,
                                         real,
                                         has_files = !page_files.empty()]() mutable {
        Prepared out;
        // Counted before the list is moved away; the number also marks where the folders begin in
        // `all`.
        out.file_descriptors = file_ds.size();
        std::vector<Descriptor> all = std::move(file_ds);
        all.insert(
            all.end(), std::make_move_iterator(folder_ds.begin()), std::make_move_iterator(folder_ds.end()));
        const auto files = static_cast<std::ptrdiff_t>(out.file_descriptors);
        // `all` is kept beside the remembered list, as it still supplies the single file and the
        // opened folder when these are not among the remembered ones.
        auto remembered = remember_descriptors_now(all);
        const Descriptor* single_file = nullptr;
        if (out.file_descriptors == 1)
            for (const auto& d : remembered)
                if (descriptor_text(d, "target_key").starts_with("file:")) {
                    out.single_file = d;
                    single_file = &d;
                    break;
                }
        // Files were placed first, so with one described file the front element is that file.
        if (out.file_descriptors == 1 && single_file == nullptr)
            out.single_file = all.front();
        // The move must come after the search above, which reads `remembered`. The pointer found
        // there is only compared with null, and the descriptor itself has been copied.
        out.lookups = lookups_of(std::move(remembered));
        // The remembered descriptor is preferred because it carries a token. Otherwise the one
        // just described is used, which still gives the content type and the parent; if several
        // match, the last wins.
        if (parent_key != "monitored") {
            if (const auto* known = out.lookups.folder(parent_key))
                out.current = *known;
            else
                for (auto it = all.begin() + files; it != all.end(); ++it)
                    if (descriptor_text(*it, "folder_id") == parent_key)
                        out.current = *it;
        }
        // Asked only with a token, because the favourite button is shown under the same condition.
        // An error counts as not a favourite.
        if (const auto token = descriptor_text(out.current, "ref_token"); !token.empty()) {
            try {
                auto is = storage::bot::is_favorite(user_id, descriptor_text(out.current, "target_key"));
                out.favourite = is.ok() && is.value();
            } catch (const std::exception&) {
            }
        }
        out.app_buttons = real && has_files && user_can_use_app_package(user ? &*user : nullptr, *view) &&
                          app_package_exportable_file(parent_key, cards);
        return out;
    };
    auto prepared = co_await db_call<Prepared>(*c.env.state, std::move(prepare));
    const auto& lookups = prepared.lookups;
    const auto& current = prepared.current;
    const auto current_token = descriptor_text(current, "ref_token");

    mtproto::InlineKeyboard keyboard;
    std::vector<mtproto::InlineButton> season_row;
    // Season pages put three short buttons in a row, so 8 seasons make rows of 3, 3 and 2; other
    // folders get a row each. A folder with no usable data is logged and skipped, while the rest
    // of the page goes on.
    for (const auto& [id, name] : page_folders) {
        const auto label =
            season_page ? season_label(name, cards) : item_icon(id, name) + " " + ellipsize_label(name, 54);
        std::string token;
        if (const auto* d = lookups.folder(id))
            token = descriptor_text(*d, "ref_token");
        auto button = button_or_fallback(label, "lib:b", token, {}, "browse", {id, "0"});
        if (!button) {
            logger()->warn("Cartella senza callback sicura id={}", id);
            continue;
        }
        if (season_page) {
            season_row.push_back(std::move(*button));
            // clear() makes the row ready for the next three buttons whatever state the move left
            // it in.
            if (season_row.size() == 3)
                keyboard.rows.push_back(std::move(season_row)), season_row.clear();
        } else {
            keyboard.rows.push_back({std::move(*button)});
        }
    }
    if (!season_row.empty())
        keyboard.rows.push_back(std::move(season_row));
    for (const auto& file : page_files) {
        const auto* d = find_file(lookups, file);
        const std::string token = d != nullptr ? descriptor_text(*d, "ref_token") : std::string();
        std::vector<mtproto::InlineButton> row;
        // A non-empty token implies that `d` is set, which is why it is dereferenced without
        // another test.
        if (!token.empty() && prepared.app_buttons && d->value("is_video", false))
            append_button(row, inline_button("📱 Guarda su App", "lib:a", {token}));
        const auto send_label = "💬 " + ellipsize_label(file.file_name.empty() ? "File" : file.file_name, 48);
        // Sending has an older form with message and channel ids, the favourite star has none. A
        // file without a token therefore gets the send button alone, and one with neither form
        // gets no row.
        if (!token.empty())
            append_button(row, inline_button(send_label, "lib:c", {token}));
        else if (auto sendfile = data_of("sendfile", {file.message_id, file.channel_id}))
            row.push_back(direct_inline_button(send_label, *sendfile));
        else
            logger()->warn("File senza callback sicura ref={}:{}", file.message_id, file.channel_id);
        if (!token.empty())
            append_button(row, inline_button("⭐", "lib:f", {"1", token}));
        if (!row.empty())
            keyboard.rows.push_back(std::move(row));
    }
    // Paging.
    std::vector<mtproto::InlineButton> paging;
    if (start > 0) {
        // One page before `start`, but not below 0, so a start that is not a multiple of the page
        // size still leads back to the first item.
        const auto back = std::to_string(std::max<std::int64_t>(0, start - kBrowsePageSize));
        if (auto b = button_or_fallback(
                "⬅️ Indietro", "br", current_token, {back}, "browse", {parent_key, back}))
            paging.push_back(std::move(*b));
    }
    if (end < total) {
        // The next page begins at the first item not shown, so nothing is skipped when this page
        // came back shorter than the page size.
        const auto next = std::to_string(end);
        if (auto b = button_or_fallback(
                "Avanti ➡️", "br", current_token, {next}, "browse", {parent_key, next}))
            paging.push_back(std::move(*b));
    }
    if (!paging.empty())
        keyboard.rows.push_back(std::move(paging));
    // Send all and the full list, for a real folder with content.
    if (real && (!page_files.empty() || !page_folders.empty())) {
        // "Send all" carries the range on show, so items 0 to 6 give "sa:T:0:6" for token T, and
        // it needs files on this page. The full list covers the folder and carries no range.
        std::vector<mtproto::InlineButton> actions;
        const auto s = std::to_string(start), e = std::to_string(end);
        if (!page_files.empty())
            if (auto b = button_or_fallback(
                    "💬 Invia tutti", "sa", current_token, {s, e}, "sendall", {parent_key, s, e}))
                actions.push_back(std::move(*b));
        if (auto b =
                button_or_fallback("📄 Lista completa", "cat", current_token, {}, "catalog", {parent_key}))
            actions.push_back(std::move(*b));
        if (!actions.empty())
            keyboard.rows.push_back(std::move(actions));
    }
    // The first field is the wanted state, 1 to add and 0 to remove. Virtual folders get the
    // button too when they have a token.
    if (!data.root && !current_token.empty()) {
        std::vector<mtproto::InlineButton> row;
        append_button(row,
                      prepared.favourite
                          ? inline_button("☆ Rimuovi dai preferiti", "lib:f", {"0", current_token})
                          : inline_button("⭐ Aggiungi ai preferiti", "lib:f", {"1", current_token}));
        if (!row.empty())
            keyboard.rows.push_back(std::move(row));
    }
    {
        const auto parent = descriptor_text(current, "parent_folder_id");
        const auto root = descriptor_text(current, "root_folder_id");
        // A virtual folder goes up unless it is its own parent. A real one also needs a known root
        // other than itself: with parent A and root A, folder B leads back to A, while A shows no
        // button even if it has a parent.
        const bool back = !parent.empty() && ((data.virtual_folder && parent != parent_key) ||
                                              (real && !root.empty() && root != parent_key));
        if (back) {
            if (auto up = data_of("browse", {parent, "0"}))
                keyboard.rows.push_back({direct_inline_button("⬅️ Indietro", *up)});
            else
                logger()->warn("Cartella padre senza callback compatta id={}", parent);
        }
    }
    keyboard.rows.push_back({direct_inline_button("✖️ Chiudi", "close", mtproto::ButtonStyle::danger)});
    remember_reply_navigation(c, user_id, parent_key);

    // A film, series or season folder as a TMDB card.
    const auto kind = descriptor_text(current, "content_type");
    double tmdb_ms = 0;
    std::shared_ptr<const nlohmann::json> enrichment;
    // Films, seasons and series are enriched whatever the setting; other real folders only when
    // the configuration asks for it. The time stays 0 in the log when this step is skipped.
    if (real && (kind == "movie" || kind == "season" || kind == "series" || view->browse_tmdb_enrichment)) {
        set_operation_progress(c.context(), {}, {{"✓", "Contenuti"}, {"⏳", "Metadati TMDB"}, {"○", "Invio"}});
        const auto tmdb_started = Clock::now();
        enrichment = co_await folder_tmdb_enrichment(c, parent_key, title);
        tmdb_ms = ms_since(tmdb_started);
    }
    set_operation_progress(
        c.context(), {}, {{"✓", "Contenuti"}, {"✓", "Metadati disponibili"}, {"⏳", "Invio"}});

    std::string mode = "plain";
    const auto send_started = Clock::now();
    bool done = false;
    if (enrichment && enrichment->is_object() && !enrichment->empty()) {
        // Works on a copy, as `current` refers into `prepared`. The descriptor's own values win
        // and the enrichment fills the gaps: for the type the media type and then "folder", for
        // the title the TMDB title and then the folder's.
        Descriptor card = current.is_object() ? current : Descriptor::object();
        if (descriptor_text(card, "content_type").empty()) {
            const auto media = json_text(*enrichment, "media_type");
            card["content_type"] = !kind.empty() ? kind : !media.empty() ? media : std::string("folder");
        }
        if (descriptor_text(card, "title").empty()) {
            const auto t = json_text(*enrichment, "title");
            card["title"] = !t.empty() ? t : !data.title.empty() ? data.title : std::string("Contenuto");
        }
        // File details such as codec and size describe the card only when the page has exactly one
        // described file, and they fill only fields that the card leaves empty.
        if (prepared.file_descriptors == 1)
            for (const char* key : {"file_name",
                                    "resolution",
                                    "video_resolution",
                                    "codec",
                                    "video_codec",
                                    "language",
                                    "audio_language",
                                    "audio",
                                    "audio_codec",
                                    "size",
                                    "file_size",
                                    "size_bytes"})
                if (descriptor_text(card, key).empty() && prepared.single_file.contains(key) &&
                    !descriptor_text(prepared.single_file, key).empty())
                    card[key] = prepared.single_file[key];
        // The enrichment is the base and the card's own metadata is laid over it, so a rating of 7
        // from TMDB gives way to an 8 stored in the descriptor.
        Descriptor metadata = *enrichment;
        if (const auto it = card.find("metadata"); it != card.end() && it->is_object())
            for (const auto& [key, value] : it->items())
                metadata[key] = value;
        card["metadata"] = std::move(metadata);
        const auto card_type = descriptor_text(card, "content_type");
        const std::string label = card_type == "series"   ? "Stagioni"
                                  : card_type == "season" ? "Episodi"
                                                          : "File";
        const std::string icon = card_type == "series" ? "📂" : card_type == "season" ? "🎞️" : "📁";
        const auto position = format_position(start, end, total);
        // The rich card prefers the full URL over the path; the poster download further down asks
        // for them in the opposite order.
        auto poster_url = json_text(*enrichment, "poster_url");
        if (poster_url.empty())
            poster_url = json_text(*enrichment, "poster_path");
        // The keyboard is passed without a move here and in the poster attempt, since a failed
        // attempt leaves it to the next one. The text sends, which come last, may move it.
        const auto rich =
            co_await send_rich_content_card(c, chat_id, card, keyboard, poster_url, label, position, replace);
        if (rich) {
            mode = "rich_message";
            done = true;
        }
        if (!done) {
            auto reference = json_text(*enrichment, "poster_path");
            if (reference.empty())
                reference = json_text(*enrichment, "poster_url");
            std::optional<LocalMediaPath> poster;
            if (!reference.empty() && cards != nullptr) {
                // No download, an unusable image and a network error all end in the same catch and
                // yield none, so the card goes out as text instead of failing the page.
                std::function<std::optional<LocalMediaPath>()> fetch = [reference, cards] {
                    try {
                        const auto downloaded = cards->download_best_poster(reference);
                        if (downloaded.empty())
                            throw std::runtime_error("nessun poster per " + reference);
                        auto media = cards->poster_media(cards->normalize_poster_image(downloaded));
                        if (!media)
                            throw std::runtime_error("poster non utilizzabile per " + reference);
                        return media;
                    } catch (const std::exception& e) {
                        log::get("bot")->warn("TMDB: download poster fallito, uso testo: {}", e.what());
                        return std::optional<LocalMediaPath>();
                    }
                };
                // The download blocks, so it never runs on the bot loop: it takes the HTTP runner
                // when there is one and the database runner otherwise.
                BlockingRunner& http = c.env.http != nullptr ? *c.env.http : c.env.state->db_runner();
                poster = co_await run_blocking<std::optional<LocalMediaPath>>(http, std::move(fetch));
            }
            const std::size_t limit = poster ? kTmdbCaptionLimit : kTmdbTextLimit;
            const auto older = json_text(*enrichment, "caption");
            // The body is rendered afresh when there is structured metadata or no stored caption;
            // otherwise the stored caption is used as it is.
            std::string body = has_structured_metadata(*enrichment) || older.empty()
                                   ? render_content_card(card, limit)
                                   : older;
            const std::string caption = body + "\n\n" + icon + " <b>CONTENUTO</b>\n" + label + ": <i>" +
                                        escape_html(position) + "</i>";
            if (poster) {
                try {
                    SendFileOptions options;
                    options.caption = caption;
                    options.buttons = keyboard;
                    options.parse_mode = mtproto::ParseMode::html;
                    SendFileSource source = *poster;
                    auto sent = co_await send_file(
                        c.env, chat_id, std::move(source), std::move(options), c.context());
                    // Runs only after the send returned. If sending throws, the replaced view is
                    // untouched and the text attempt below can still take its place.
                    cleanup_replaced_view(c, chat_id, replace, sent ? sent->id : 0);
                    mode = "tmdb_poster";
                    done = true;
                } catch (const std::exception& e) {
                    // A cancellation must go on to the caller; handled as a failed poster, it
                    // would lead to one more send while the work is being stopped.
                    if (is_cancel(e))
                        throw;
                    log::get("bot")->warn("TMDB: invio poster fallito, uso testo: {}", e.what());
                }
            }
            if (!done) {
                (void)co_await send_or_replace_text(
                    c, chat_id, replace, caption, std::move(keyboard), mtproto::ParseMode::html);
                mode = "tmdb_text";
                done = true;
            }
        }
    }
    // Reached when there was no usable enrichment; this is the one place where the plain summary
    // built earlier is sent.
    if (!done)
        (void)co_await send_or_replace_text(
            c, chat_id, replace, std::move(text), std::move(keyboard), mtproto::ParseMode::html);
    perf()->info(
        "browse_render folder={} kind={} offset={} items={} total={} mode={} tmdb_ms={:.1f} send_ms={:.1f} "
        "elapsed_ms={:.1f}",
        parent_key,
        kind.empty() ? std::string("folder") : kind,
        start,
        entries.size(),
        total,
        mode,
        tmdb_ms,
        ms_since(send_started),
        ms_since(started));
}

// Shows one page of results already found. A positive `message_id` is the message to edit in
// place; without one, the user's earlier result messages are deleted first and a new one is sent.
asio::awaitable<void> show_search_results(Conversation& c,
                                          std::int64_t chat_id,
                                          std::int64_t user_id,
                                          std::string folder_id,
                                          std::vector<library::SearchResult> results,
                                          std::int64_t offset,
                                          std::int32_t message_id)
{
    const auto started = Clock::now();
    if (message_id <= 0)
        co_await delete_search_result_messages(c, user_id, chat_id);
    // Cut before counting, so the total shown and the paging cover only the results kept.
    if (static_cast<std::int64_t>(results.size()) > kSearchResultLimit)
        results.resize(static_cast<std::size_t>(kSearchResultLimit));
    const auto total = static_cast<std::int64_t>(results.size());
    // The upper bound is the start of the last page. Were the page size 10, 21 results would give
    // 20 and 20 results would give 10; without the -1, 20 would point to an empty page.
    offset = total == 0 ? 0
                        : std::clamp<std::int64_t>(
                              offset, 0, (total - 1) / kSearchResultPageSize * kSearchResultPageSize);
    const auto end = std::min(total, offset + kSearchResultPageSize);

    nlohmann::json pairs = nlohmann::json::array();
    for (std::int64_t i = offset; i < end; ++i)
        if (const auto& r = results[static_cast<std::size_t>(i)]; !r.folder_id.empty())
            pairs.push_back({r.folder_id, r.name});
    // The searched folder is added to obtain the token for the way back; it has no name here.
    pairs.push_back({folder_id, ""});
    std::function<std::map<std::string, Descriptor>()> describe = [pairs] {
        std::map<std::string, Descriptor> by_folder;
        try {
            for (auto& d : remember_descriptors_now(describe_folders(pairs, true)))
                if (!descriptor_text(d, "ref_token").empty()) {
                    // The key first: Descriptor's assignment takes its operand by value.
                    const auto key = descriptor_text(d, "folder_id");
                    by_folder[key] = std::move(d);
                }
        } catch (const std::exception& e) {
            log::get("bot")->warn("Descrittori risultati ricerca non disponibili: {}", e.what());
        }
        return by_folder;
    };
    // After an error the map holds what was stored before it, possibly nothing, and the buttons
    // without an entry use their older data.
    const auto by_folder =
        co_await db_call<std::map<std::string, Descriptor>>(*c.env.state, std::move(describe));
    std::string folder_token;
    if (const auto it = by_folder.find(folder_id); it != by_folder.end())
        folder_token = descriptor_text(it->second, "ref_token");

    mtproto::InlineKeyboard keyboard;
    std::string text;
    if (total == 0) {
        text = status_message("🔎", "Risultati ricerca", "Nessun contenuto trovato con questi criteri.");
        if (auto b = button_or_fallback(
                "↩️ Torna alla cartella", "lib:b", folder_token, {}, "browse", {folder_id, "0"}))
            keyboard.rows.push_back({std::move(*b)});
        keyboard.rows.push_back(
            {direct_inline_button("✖️ Chiudi", "searchclose", mtproto::ButtonStyle::danger)});
    } else {
        for (std::int64_t i = offset; i < end; ++i) {
            const auto& r = results[static_cast<std::size_t>(i)];
            // A result without a folder id gets no button but still counts in the offsets and the
            // total, so a page can show fewer buttons than its header says.
            if (r.folder_id.empty())
                continue;
            const Descriptor* d = nullptr;
            if (const auto it = by_folder.find(r.folder_id); it != by_folder.end())
                d = &it->second;
            // The result's own media type wins over the descriptor's; with neither, the folder
            // icon is used.
            const auto type = !r.media_type.empty() ? r.media_type
                              : d != nullptr        ? descriptor_text(*d, "content_type")
                                                    : std::string();
            const std::string icon = type == "movie"                                             ? "🎬"
                                     : type == "season" || type == "series" || type == "episode" ? "📺"
                                                                                                 : "📁";
            const auto name = !r.name.empty() ? r.name : r.folder_id;
            const auto label = icon + " " + ellipsize_label(name, 44);
            const auto token = d != nullptr ? descriptor_text(*d, "ref_token") : std::string();
            // Without a token a result opens through "searchopen", unlike the way back to the
            // folder, which uses "browse". A result that fits neither form is left out.
            if (auto b = button_or_fallback(label, "lib:b", token, {}, "searchopen", {r.folder_id}))
                keyboard.rows.push_back({std::move(*b)});
        }
        std::vector<mtproto::InlineButton> paging;
        // The paging data carries the offset alone, neither the query nor the folder, so whoever
        // handles the press must already have the results.
        if (offset > 0)
            append_button(
                paging,
                inline_button("⬅️",
                              "searchnav",
                              {std::to_string(std::max<std::int64_t>(0, offset - kSearchResultPageSize))}));
        // When more results follow, this page is full, so the offset plus the page size equals
        // `end`.
        if (end < total)
            append_button(
                paging,
                inline_button("➡️", "searchnav", {std::to_string(offset + kSearchResultPageSize)}));
        if (!paging.empty())
            keyboard.rows.push_back(std::move(paging));
        std::vector<mtproto::InlineButton> last;
        if (auto b =
                button_or_fallback("↩️ Cartella", "lib:b", folder_token, {}, "browse", {folder_id, "0"}))
            last.push_back(std::move(*b));
        last.push_back(direct_inline_button("✖️ Chiudi", "searchclose", mtproto::ButtonStyle::danger));
        keyboard.rows.push_back(std::move(last));
        text = render_list_header("Risultati ricerca",
                                  page_window(offset, end - offset, total, kSearchResultPageSize),
                                  "🔎",
                                  "Seleziona un contenuto per aprire copertina, trama e file.");
    }
    // The empty notice is sent as plain text, the list header as HTML; the same mode serves the
    // edit and the new message.
    const auto parse_mode = total == 0 ? mtproto::ParseMode::none : mtproto::ParseMode::html;
    std::optional<mtproto::Message> shown;
    if (message_id > 0) {
        try {
            // The markup gets a copy of the keyboard and the text is not moved, because both are
            // needed again if the edit fails.
            std::optional<mtproto::ReplyMarkup> markup = mtproto::ReplyMarkup(keyboard);
            shown = co_await edit_text(
                c.env, chat_id, message_id, text, std::move(markup), parse_mode, c.context());
        } catch (const std::exception& e) {
            // Passed on for the same reason as in the poster attempt: a cancelled edit must not
            // turn into a new message.
            if (is_cancel(e))
                throw;
            log::get("bot")->debug("Risultati ricerca non modificabili, invio nuovo messaggio: {}", e.what());
        }
    }
    // Covers three cases: no message to edit, an edit that threw and an edit that returned
    // nothing.
    if (!shown) {
        SendTextOptions options;
        options.buttons = std::move(keyboard);
        options.parse_mode = parse_mode;
        shown = co_await send_text(c.env, chat_id, std::move(text), std::move(options), c.context());
    }
    // Replaces the user's list with this one message, so a later search can delete it.
    // send_browse_list takes the id out again when a folder view takes over the message.
    if (shown)
        c.env.state->conversation().search_result_messages[user_id] = {static_cast<std::int32_t>(shown->id)};
    if (total > 0)
        perf()->info("search_render folder={} offset={} page={} total={} elapsed_ms={:.1f}",
                     folder_id,
                     offset,
                     end - offset,
                     total,
                     ms_since(started));
}

} // namespace qv::bot
