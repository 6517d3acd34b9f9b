/*
 * Decides which folders and files may go out as app packages, finds a folder's TMDB card, writes
 * list headers and runs the steps that start a folder search. The package tests and the functions
 * ending in "_now" block on storage or HTTP, so the coroutines here hand their blocking work to
 * db_call or run_blocking and touch the chat only after it returns. A search starts by picking a
 * library, then sends a prompt, and a reply is tied to its folder through per-user maps in the
 * conversation state. Ordinary failures mostly become an empty value, null or false, but in the
 * search coroutines a cancelled operation is thrown on.
 */
#include "bot/conversation/search_scope.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/renderers.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/bot_tree.h"

namespace qv::bot {
namespace {

// Counts only for a folder without files of its own: 121 subfolders and no file are refused, while
// 121 subfolders and one file go on to the other tests.
constexpr std::size_t kMaxPackageSubfolders = 120;

// Trims and casefolds the stored type and maps "tv" to "series", so " TV " gives "series". Callers
// compare with "movie" and "series" alone; an empty string from a failed read and an unfamiliar
// type both send them to guessing from the folder's contents.
std::string context_media_type(const std::string& folder_id)
{
    auto context = storage::bot::get_monitored_folder_context(folder_id);
    if (!context.ok())
        return {};
    std::string type = text::casefold(text::trimmed_unicode(context.value().media_type));
    return type == "tv" ? "series" : type;
}

// A failed read and an empty record both mean "not a root", so an error here lets the callers go
// on to their other tests.
bool is_monitored_root(const std::string& folder_id)
{
    auto record = storage::bot::get_monitored_folder_record(folder_id);
    return record.ok() && !record.value().empty();
}

// Without the card services the title comes back whole and without a year, so a folder of unknown
// type cannot be inferred to be a film.
std::pair<std::string, std::optional<int>> title_year(std::string_view title, TmdbCardServices* cards)
{
    if (cards != nullptr)
        return cards->parse_folder_title_year(title);
    return {std::string(title), std::nullopt};
}

} // namespace

// `start` counts from 0 and `end` is exclusive: 0, 15 and 40 give "1-15 di 40". The range is not
// clamped here, so the caller must keep `end` within the total.
std::string format_position(std::int64_t start, std::int64_t end, std::int64_t total)
{
    if (total <= 0)
        return "0 elementi";
    return std::to_string(start + 1) + "-" + std::to_string(end) + " di " + std::to_string(total);
}

std::string format_browse_message(
    std::string_view title, std::int64_t start, std::int64_t end, std::int64_t total, std::string_view mode)
{
    // An `end` before `start` counts as an empty page. The page size is taken from the count, and
    // 15 stands in when that is 0, so the window never gets a size of zero.
    const std::int64_t count = std::max<std::int64_t>(0, end - start);
    const auto window = page_window(start, count, total, count > 0 ? count : 15);
    return render_list_header(title.empty() ? std::string_view("Cartella") : title,
                              window,
                              mode == "monitored" ? "🗂️" : "📂",
                              "Scegli un elemento dai pulsanti qui sotto.");
}

// Unlike format_browse_message, it passes an empty title on as it is. The label opens the hint
// line: "Episodi" gives "Episodi: scegli dai pulsanti qui sotto.".
std::string format_compact_browse_summary(
    std::string_view title, std::int64_t start, std::int64_t end, std::int64_t total, std::string_view label)
{
    const std::int64_t count = std::max<std::int64_t>(0, end - start);
    const auto window = page_window(start, count, total, count > 0 ? count : 15);
    const std::string context = std::string(label) + ": scegli dai pulsanti qui sotto.";
    return render_list_header(title, window, "📂", context);
}

bool is_season_folder_title(std::string_view title, TmdbCardServices* cards)
{
    // A parser that answers has the last word, even when it finds no season; the bundled patterns
    // run only if it is absent or fails. The two differ at zero: any number the parser returns
    // counts, while the patterns need one above 0.
    if (cards != nullptr)
        if (auto parsed = cards->parse_season_number(title); parsed.ok())
            return parsed.value().has_value();
    return library::bot_season_number(std::string(title), nullptr) > 0;
}

bool is_season_items_page(const std::vector<std::pair<std::string, std::string>>& page,
                          TmdbCardServices* cards)
{
    // Without this test an empty page would pass the loop and count as a page of seasons.
    if (page.empty())
        return false;
    for (const auto& [ident, name] : page)
        if (ident.starts_with("file:") || !is_season_folder_title(name, cards))
            return false;
    return true;
}

// Refuses the roots, settles the media type from the record or from the contents, then applies the
// rule of that type: a series needs season subfolders or its own files, a film needs files and no
// subfolders at all.
bool app_package_exportable_folder(const std::string& folder_id,
                                   const std::string& title_given,
                                   const std::optional<std::vector<library::FolderPair>>& subs_given,
                                   const std::optional<std::vector<library::FileRow>>& files_given,
                                   TmdbCardServices* cards)
{
    if (folder_id.empty() || folder_id == "monitored" || is_monitored_root(folder_id))
        return false;
    std::string media_type = context_media_type(folder_id);
    std::vector<library::FolderPair> subs;
    std::vector<library::FileRow> files;
    // With both lists given, no read takes place. With one given, the folder is still read and the
    // given list replaces its half. If that read fails, both lists stay empty and the tests below
    // end in false.
    if (subs_given && files_given) {
        subs = *subs_given;
        files = *files_given;
    } else if (auto contents = library::get_folder_contents(folder_id); contents.ok()) {
        subs = subs_given ? *subs_given : std::move(contents.value().folders);
        files = files_given ? *files_given : std::move(contents.value().files);
    }
    // A blank title gives way to the folder's public name, and that to the id, so the season and
    // year tests have some text to work on.
    std::string title = text::trimmed_unicode(title_given);
    if (title.empty()) {
        auto name = storage::bot::get_folder_public_name(folder_id, folder_id);
        title = name.ok() ? name.value() : folder_id;
    }
    if (subs.size() > kMaxPackageSubfolders && files.empty())
        return false;
    // One season among the subfolders is enough; the others may have any name.
    bool season_children = false;
    for (const auto& sub : subs)
        season_children = season_children || is_season_folder_title(sub.second, cards);
    const auto [title_part, year] = title_year(title, cards);
    const bool named = !text::trimmed_unicode(title_part).empty();
    // An unknown type is inferred. A season subfolder makes it a series; files without subfolders
    // make it a film if the title has a year, else a series. Files next to subfolders that are not
    // seasons stay undecided and are refused.
    if (media_type != "movie" && media_type != "series") {
        if (season_children)
            media_type = "series";
        else if (!files.empty() && subs.empty() && named)
            media_type = year ? "movie" : "series";
        else
            return false;
    }
    // A season on its own is no package, since the package stands for the whole series; its files
    // can still go one by one through app_package_exportable_file.
    if (media_type == "series") {
        if (is_season_folder_title(title, cards))
            return false;
        return season_children || (!files.empty() && named);
    }
    return !season_children && subs.empty() && !files.empty() && named;
}

bool app_package_exportable_file(const std::string& parent_folder_id, TmdbCardServices* cards)
{
    if (parent_folder_id.empty() || parent_folder_id == "monitored" || is_monitored_root(parent_folder_id))
        return false;
    // A known media type on the parent is enough. Otherwise the parent's name must be that of a
    // season, with the id tested in its place if the name cannot be read.
    const auto media_type = context_media_type(parent_folder_id);
    if (media_type == "movie" || media_type == "series")
        return true;
    auto name = storage::bot::get_folder_public_name(parent_folder_id, parent_folder_id);
    return is_season_folder_title(name.ok() ? name.value() : parent_folder_id, cards);
}

namespace {

namespace asio = boost::asio;

// Asio reports cancellation as a system_error with operation_aborted. The coroutines below ask
// this first in their handlers, so that a cancelled task ends instead of being logged as an
// ordinary failure and carried on.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Gives an empty string for a missing key, a value that is not a string, or JSON that is not an
// object, where find returns end().
std::string text_field(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Settles the media type, then asks for a season card if the folder is a season whose series can
// be named, and for a folder card otherwise. Throws no standard exception: those become a warning
// and null, so callers can treat the card as optional.
std::shared_ptr<const nlohmann::json> folder_tmdb_enrichment_now(const std::string& folder_id,
                                                                 const std::string& folder_name,
                                                                 const BotConfigView& cfg,
                                                                 TmdbCardServices* cards)
{
    if (cards == nullptr || cfg.tmdb_api_key.empty() || folder_id.empty())
        return nullptr;
    try {
        std::string media_type = context_media_type(folder_id);
        // A stored type other than film or series is dropped and guessed again. A season subfolder
        // wins over the film test, which needs files and a year in the name. Files without a year
        // give no type here, whereas app_package_exportable_folder takes them for a series.
        if (media_type != "movie" && media_type != "series") {
            media_type.clear();
            if (auto contents = library::get_folder_contents(folder_id); contents.ok()) {
                for (const auto& sub : contents.value().folders)
                    if (is_season_folder_title(sub.second, cards))
                        media_type = "series";
                if (media_type.empty() && !contents.value().files.empty() &&
                    cards->parse_folder_title_year(folder_name).second)
                    media_type = "movie";
            }
        }
        if (media_type.empty())
            return nullptr;
        TmdbLookup lookup;
        lookup.api_key = cfg.tmdb_api_key;
        lookup.threshold = cfg.tmdb_match_threshold;
        // A season's name need not tell which series it belongs to, so the parent folder supplies
        // it. If the parent is unknown or has no name, the search below falls back to the season
        // folder's own name.
        if (media_type == "series" && is_season_folder_title(folder_name, cards)) {
            std::string series_name;
            if (auto record = storage::bot::get_main_folder_record(folder_id); record.ok()) {
                const auto parent = text_field(record.value(), "parent_id");
                // The public name falls back to the id; only a folder the index or the tree knows names
                // the series.
                auto parent_record = storage::bot::get_main_folder_record(parent);
                auto monitored = storage::bot::get_monitored_folder_record(parent);
                const bool known = (parent_record.ok() && !parent_record.value().empty()) ||
                                   (monitored.ok() && !monitored.value().empty());
                if (!parent.empty() && known)
                    if (auto name = storage::bot::get_folder_public_name(parent); name.ok())
                        series_name = name.value();
            }
            if (!series_name.empty())
                return cards->enrich_season(series_name, folder_name, lookup);
        }
        return cards->enrich_folder(folder_name, media_type, lookup);
    } catch (const std::exception& e) {
        log::get("bot")->warn("TMDB: arricchimento cartella fallito per {}: {}", folder_name, e.what());
        return nullptr;
    }
}

asio::awaitable<std::shared_ptr<const nlohmann::json>>
folder_tmdb_enrichment(Conversation& c, std::string folder_id, std::string folder_name)
{
    const auto view = c.env.state->config();
    // The job owns its copies of both strings and of the view, so it reads nothing from the
    // conversation on the worker thread. `cards` is a plain pointer and must outlive the job.
    std::function<std::shared_ptr<const nlohmann::json>()> job = [folder_id = std::move(folder_id),
                                                                  folder_name = std::move(folder_name),
                                                                  view,
                                                                  cards = c.services.tmdb_cards] {
        return folder_tmdb_enrichment_now(folder_id, folder_name, *view, cards);
    };
    // Without an HTTP runner the lookup uses the database runner and then takes up that runner's
    // time while it waits for the network.
    BlockingRunner& http = c.env.http != nullptr ? *c.env.http : c.env.state->db_runner();
    co_return co_await run_blocking<std::shared_ptr<const nlohmann::json>>(http, std::move(job));
}

asio::awaitable<void> show_search_scope(
    Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::int64_t offset, std::int32_t message_id)
{
    (void)user_id;

    // Carries the results of one blocking read back to the coroutine, so the page is drawn from a
    // single state of the library. `roots` holds every root that is not virtual, `remembered` only
    // the descriptors of the page shown.
    struct Scope
    {
        std::vector<storage::bot::BotFolderRecord> roots;
        std::vector<Descriptor> remembered;
        std::int64_t offset = 0;
    };

    std::function<Scope()> read = [offset] {
        Scope out;
        auto records = storage::bot::get_all_bot_folder_records();
        // A failed read leaves no roots, and the user then sees the text for an empty list.
        if (records.ok())
            for (auto& record : records.value())
                if (!record.is_virtual())
                    out.roots.push_back(std::move(record));
        const auto total = static_cast<std::int64_t>(out.roots.size());
        out.offset = std::max<std::int64_t>(0, offset);
        // An offset past the end, as from an old button after libraries were removed, moves to the
        // start of the last page. With 23 roots and pages of 10, 50 becomes 22 / 10 * 10 = 20;
        // with 20 roots the limit is 10, not an empty page at 20.
        if (total > 0)
            out.offset = std::min(out.offset, (total - 1) / kSearchScopePageSize * kSearchScopePageSize);
        else
            out.offset = 0;
        // Set up as an array so that an empty page passes [] and not null. Each entry is itself an
        // array of id and name.
        nlohmann::json pairs = nlohmann::json::array();
        for (std::int64_t i = out.offset; i < std::min(total, out.offset + kSearchScopePageSize); ++i) {
            const auto& record = out.roots[static_cast<std::size_t>(i)];
            pairs.push_back({record.id, record.display_name.empty() ? record.name : record.display_name});
        }
        out.remembered = remember_descriptors_now(describe_folders(pairs, false));
        return out;
    };
    // From here on the clamped scope.offset counts, not the `offset` argument, which may lie
    // outside the list.
    auto scope = co_await db_call<Scope>(*c.env.state, std::move(read));
    const auto total = static_cast<std::int64_t>(scope.roots.size());
    const auto end = std::min(total, scope.offset + kSearchScopePageSize);
    const auto window = page_window(scope.offset, end - scope.offset, total, kSearchScopePageSize);
    auto text = render_list_header("Dove vuoi cercare?",
                                   window,
                                   "🔎",
                                   "Scegli la libreria, poi scrivi il titolo o il nome del file.",
                                   "Non ci sono librerie ricercabili.");
    mtproto::InlineKeyboard keyboard;
    for (std::int64_t i = scope.offset; i < end; ++i) {
        const auto& record = scope.roots[static_cast<std::size_t>(i)];
        // Descriptors are matched by folder id and not by position, so a missing or reordered one
        // cannot give a row another folder's token.
        std::string token;
        for (const auto& d : scope.remembered)
            if (storage::bot::descriptor_text(d, "folder_id") == record.id)
                token = storage::bot::descriptor_text(d, "ref_token");
        // The button carries the token in place of the folder id, so a root without one gets no
        // button, though the header still counts it.
        if (token.empty())
            continue;
        std::string name = !record.display_name.empty() ? record.display_name
                           : !record.name.empty()       ? record.name
                                                        : record.id;
        std::vector<mtproto::InlineButton> row;
        append_button(row, inline_button("📂 " + ellipsize_label(name, 48), "sr", {token}));
        if (!row.empty())
            keyboard.rows.push_back(std::move(row));
    }
    // With 23 roots at offset 10, the arrows lead to 0 and 20. On a single page both are missing
    // and the row is left out.
    std::vector<mtproto::InlineButton> nav;
    if (window.has_previous())
        append_button(nav, inline_button("⬅️", "scope", {std::to_string(window.previous_offset())}));
    if (window.has_next())
        append_button(nav, inline_button("➡️", "scope", {std::to_string(window.next_offset())}));
    if (!nav.empty())
        keyboard.rows.push_back(std::move(nav));
    // Added whatever the list holds, so an empty page still offers a way out.
    keyboard.rows.push_back({direct_inline_button("📂 Tutte le librerie", "browse:monitored:0"),
                             direct_inline_button("✖️ Chiudi", "close", mtproto::ButtonStyle::danger)});
    (void)co_await edit_or_send_library_view(
        c, chat_id, message_id, std::move(text), std::move(keyboard), mtproto::ParseMode::html);
}

asio::awaitable<bool>
begin_folder_search(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::string folder_id)
{
    // These cases are settled from the id alone, before the database is asked.
    if (folder_id.empty() || folder_id == "monitored" || storage::bot::is_bot_virtual_folder_id(folder_id))
        co_return false;
    std::function<bool()> live = [folder_id] {
        return folder_in_live_library(folder_id);
    };
    const bool is_live = co_await db_call<bool>(*c.env.state, std::move(live));
    if (!is_live)
        co_return false;
    // Runs only once the folder has passed the checks, so a refused request leaves the earlier
    // results in the chat.
    co_await delete_search_result_messages(c, user_id, chat_id);
    std::optional<mtproto::Message> prompt;
    // A prompt that fails to send gives false and leaves the stored prompt and search folder as
    // they were; the old result messages are already gone by then.
    try {
        auto text = status_message("🔎",
                                   "Cerca nella cartella corrente",
                                   "Scrivi una parola chiave, un titolo o parte del nome file.");
        SendTextOptions options;
        prompt = co_await send_text(c.env, chat_id, std::move(text), std::move(options), c.context());
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("Prompt ricerca non inviato user={}: {}", user_id, e.what());
        co_return false;
    }
    if (!prompt)
        co_return false;
    // Stored only after the prompt has been sent, because its message id is needed. Both maps are
    // keyed by user, so a new search replaces the user's earlier one, and the record starts with
    // the folder and nothing else.
    auto& state = c.env.state->conversation();
    state.search_prompts[user_id] = prompt->id;
    state.search_results[user_id] = SearchRecord{folder_id, {}};
    co_return true;
}

asio::awaitable<void>
delete_search_result_messages(Conversation& c, std::int64_t user_id, std::int64_t chat_id)
{
    auto& messages = c.env.state->conversation().search_result_messages;
    const auto it = messages.find(user_id);
    if (it == messages.end())
        co_return;
    // The ids are taken and the entry erased before the first suspension. A second call in the
    // meantime finds nothing to delete, and no iterator is kept across co_await, where other tasks
    // may change the map.
    auto ids = std::move(it->second);
    messages.erase(it);
    // Without a running client the messages stay in the chat, but their ids are forgotten all the
    // same.
    if (ids.empty() || !c.env.run || !c.env.run->client)
        co_return;
    // Failing to delete old results must not stop a new search, so it is only logged.
    try {
        co_await delete_chat_messages(c.env, chat_id, std::move(ids));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->debug("Eliminazione messaggi ricerca fallita: {}", e.what());
    }
}

} // namespace qv::bot
