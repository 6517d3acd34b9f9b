/*
 * Answers a request for a list in one of two ways: a paged picker of folders, or a message linking
 * to a Telegraph list. open_contextual_catalog chooses between them, sending a folder inside a
 * monitored library to open_telegraph_catalog and everything else to show_catalog_scope. Storage
 * reads and the catalogue inspection go through db_call, while build_catalog_picker and
 * catalog_list_message turn what was read into text and buttons. Picker buttons carry callback
 * data of the listscope, listcat and catalog families, so their fields must fit the layouts that
 * table gives them.
 */
#include "bot/conversation/catalogue_lists.h"

#include <algorithm>
#include <functional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/library/descriptors.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using storage::bot::BotFolderRecord;

const std::string kUnavailable = "Lista non disponibile";
const std::string kOutsideLibraries = "La cartella non appartiene più a una libreria monitorata.";
const std::string kSectionGone = "Questa sezione non è più disponibile.";

// Looked up on the first call and kept, so nothing is fetched during static initialisation.
std::shared_ptr<log::Logger> logger()
{
    static const auto logger = log::get("bot");
    return logger;
}

// Separates a cancelled operation from a real failure. The catch blocks below rethrow on true, so
// that cancelling a coroutine ends it instead of producing an error message to the user.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Turns a refusal to build the data into none, so that one folder that cannot be encoded costs its
// own button and not the whole page.
std::optional<std::string> data_of(std::string_view prefix, std::initializer_list<std::string_view> parts)
{
    try {
        return callback_data(prefix, parts);
    } catch (const CallbackDataError&) {
        return std::nullopt;
    }
}

// May return an empty text when both names are empty; callers that need something to show supply
// their own substitute.
std::string shown_name(const BotFolderRecord& record)
{
    return !record.display_name.empty() ? record.display_name : record.name;
}

// A missing key and a JSON null both read as empty. A value that is not a string comes back as its
// JSON text, so the number 5 gives "5".
std::string text_of(const nlohmann::json& state, const char* key)
{
    const auto it = state.find(key);
    if (it == state.end() || it->is_null())
        return {};
    return it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : it->dump();
}

// Lenient by design of its branches: 2.9 gives 2, the string "12" gives 12, and a missing key,
// null, boolean or unreadable string gives the fallback. Numbers pass through double, so integers
// beyond 2^53 may lose their last digits.
std::int64_t integer_of(const nlohmann::json& state, const char* key, std::int64_t fallback)
{
    const auto it = state.find(key);
    if (it == state.end())
        return fallback;
    if (it->is_number())
        return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string())
        try {
            // stoll throws on text without a leading number and on overflow; the empty handler
            // lets both fall through to the fallback.
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
        }
    return fallback;
}

// Strings count as false, even "true"; a number counts as true when it is not zero.
bool flag_of(const nlohmann::json& state, const char* key)
{
    const auto it = state.find(key);
    if (it == state.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    return false;
}

/// The state's text, without a URL button: what goes when Telegram refuses the button.
std::string link_text(const std::string& url)
{
    return status_message("📄", "Lista pronta", "Apri la lista principale da qui:\n" + url);
}

/// The level of the picker: its node (none at the top), and its children in the picker's order.
struct PickerLevel
{
    // True when a parent was named but is unknown or not virtual. A virtual folder without
    // children is not missing: it gives an empty level.
    bool missing = false;
    // This and `children` point into the vector given to picker_level, so that vector must outlive
    // the level and stay unchanged.
    const BotFolderRecord* node = nullptr;
    std::vector<const BotFolderRecord*> children;
    // The shown slice of `children`, with `end` excluded; both stay 0 for an empty or missing
    // level.
    std::int64_t start = 0, end = 0;
};

// An empty `parent` means the top level, which holds the records whose own bot_parent_id is empty.
// Callers pass the id through trimmed_parent first, since "root" is not understood here.
PickerLevel picker_level(const std::vector<BotFolderRecord>& records, std::string parent, std::int64_t offset)
{
    PickerLevel level;
    if (!parent.empty()) {
        const auto it = std::find_if(
            records.begin(), records.end(), [&](const BotFolderRecord& r) { return r.id == parent; });
        if (it == records.end() || !it->is_virtual()) {
            level.missing = true;
            return level;
        }
        level.node = &*it;
    }
    // Linear passes: the tree may hold thousands of nodes, a level a few dozen.
    std::vector<std::pair<const BotFolderRecord*, std::string>> keyed;
    // The folded name is computed once for each child, and not again in every comparison of the
    // sort.
    for (const auto& record : records)
        if (!record.id.empty() && record.bot_parent_id == parent)
            keyed.emplace_back(&record, text::casefold(shown_name(record)));
    // Order is the stored sort number, then virtual folders ahead of libraries, then the name
    // without regard to case. The sort is stable, so full ties keep the order of the records and
    // paging shows the same sequence each time for the same records.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first->bot_sort_order != b.first->bot_sort_order)
            return a.first->bot_sort_order < b.first->bot_sort_order;
        if (a.first->is_virtual() != b.first->is_virtual())
            return a.first->is_virtual();
        return a.second < b.second;
    });
    for (const auto& [record, key] : keyed)
        level.children.push_back(record);
    const auto total = static_cast<std::int64_t>(level.children.size());
    // An offset from an old button may lie past the end after folders were removed, so it is held
    // to the start of the last page. With a page size of 10, say, and 25 children, that start is
    // 24 / 10 * 10 = 20, and an offset of 90 shows children 21 to 25. An offset within range is
    // not rounded to a page boundary.
    if (total > 0)
        level.start = std::clamp<std::int64_t>(
            offset, 0, (total - 1) / kCatalogPickerPageSize * kCatalogPickerPageSize);
    level.end = std::min(total, level.start + kCatalogPickerPageSize);
    return level;
}

// "root" stands for the top level in button data, because an empty field would be refused when the
// press is parsed.
std::string trimmed_parent(const std::string& parent_id)
{
    std::string parent = text::trimmed_unicode(parent_id);
    return parent == "root" ? std::string() : parent;
}

} // namespace

// Does no storage reads itself. `tokens` maps a folder id to its reference token; a library absent
// from it still gets a button, built on its id.
CatalogPickerPage build_catalog_picker(const std::vector<BotFolderRecord>& records,
                                       const std::string& parent_id,
                                       std::int64_t offset,
                                       const std::map<std::string, std::string>& tokens)
{
    CatalogPickerPage page;
    const std::string parent = trimmed_parent(parent_id);
    const auto level = picker_level(records, parent, offset);
    if (level.missing) {
        page.missing = true;
        return page;
    }
    const BotFolderRecord* node = level.node;
    std::string title = "Cartelle monitorate";
    // The heading falls back from the display name to the name and then to a fixed word, so the
    // position line is not left blank.
    if (node != nullptr) {
        title = !node->display_name.empty() ? node->display_name : node->name;
        if (title.empty())
            title = "Cartelle";
    }

    const auto total = static_cast<std::int64_t>(level.children.size());
    const auto start = level.start, end = level.end;

    for (auto i = start; i < end; ++i) {
        const auto& record = *level.children[static_cast<std::size_t>(i)];
        std::string name = shown_name(record);
        if (name.empty())
            name = record.id;
        const std::string label = ellipsize_label(name, kCatalogLabelLimit);
        // A virtual folder opens another picker level at offset 0, while a library opens its list.
        // A child whose data cannot be built is logged and gets no row, yet still counts in the
        // range and total below.
        if (record.is_virtual()) {
            if (auto data = data_of("listscope", {record.id, "0"}))
                page.keyboard.rows.push_back({direct_inline_button("📁 " + label, *data)});
            else
                logger()->warn("Nodo lista senza callback valida id={}", record.id);
            continue;
        }
        std::optional<std::string> data;
        if (const auto it = tokens.find(record.id); it != tokens.end() && !it->second.empty())
            data = data_of("listcat", {it->second});
        // Covers both a library without a token and a token that could not be encoded.
        if (!data)
            data = data_of("catalog", {record.id});
        if (data)
            page.keyboard.rows.push_back({direct_inline_button("📄 " + label, *data)});
        else
            logger()->warn("Root Telegraph senza callback valida id={}", record.id);
    }
    const std::string here = parent.empty() ? std::string("root") : parent;
    std::vector<mtproto::InlineButton> nav;
    // The step back is held at 0: with a page size of 10 and a start of 7, the button asks for 0
    // and not -3.
    if (start > 0)
        if (auto data =
                data_of("listscope",
                        {here, std::to_string(std::max<std::int64_t>(0, start - kCatalogPickerPageSize))}))
            nav.push_back(direct_inline_button("⬅️ Indietro", *data));
    // `end` is excluded from this page, so it is exactly the offset of the next child.
    if (end < total)
        if (auto data = data_of("listscope", {here, std::to_string(end)}))
            nav.push_back(direct_inline_button("Avanti ➡️", *data));
    if (!nav.empty())
        page.keyboard.rows.push_back(std::move(nav));
    if (node != nullptr) {
        // A top-level node has an empty parent id, which must be written as "root" to survive
        // parsing. Going up always lands on the first page, as the earlier position is not kept.
        const std::string up = node->bot_parent_id.empty() ? std::string("root") : node->bot_parent_id;
        if (auto data = data_of("listscope", {up, "0"}))
            page.keyboard.rows.push_back({direct_inline_button("↩️ Livello precedente", *data)});
    }
    page.keyboard.rows.push_back(
        {direct_inline_button("✖️ Chiudi", "close", mtproto::ButtonStyle::danger)});

    // `start` counts from 0 and the text from 1, so a start of 20 and an end of 25 out of 25 read
    // "21-25 di 25".
    const std::string range =
        total > 0 ? std::to_string(start + 1) + "-" + std::to_string(end) + " di " + std::to_string(total)
                  : std::string("0 cartelle");
    page.text = status_message(
        "📋",
        "Scegli una lista",
        "Seleziona la cartella di cui vuoi aprire la lista Telegraph.\nPosizione: " + title + " · " + range);
    return page;
}

// Blocking, so coroutines run it through db_call. A failed read of the records is thrown, not
// shown as an empty level.
CatalogPickerPage catalog_picker_page_now(const std::string& parent_id, std::int64_t offset)
{
    auto records = storage::bot::get_all_bot_folder_records();
    if (!records.ok())
        throw std::runtime_error(records.error().message);
    // The page's libraries alone are described (without media) and remembered, in one call.
    const auto level = picker_level(records.value(), trimmed_parent(parent_id), offset);
    std::map<std::string, std::string> tokens;
    std::vector<BotFolderRecord> roots;
    for (auto i = level.start; i < level.end; ++i)
        if (const auto* record = level.children[static_cast<std::size_t>(i)]; !record->is_virtual())
            roots.push_back(*record);
    // Skips the call when the page holds just virtual folders. A descriptor without a token or
    // left out of the answer is simply absent from the map, and its button uses the folder id.
    if (!roots.empty())
        for (const auto& d : remember_descriptors_now(describe_monitored_roots(roots)))
            if (auto token = storage::bot::descriptor_text(d, "ref_token"); !token.empty())
                tokens[storage::bot::descriptor_text(d, "folder_id")] = std::move(token);
    return build_catalog_picker(records.value(), parent_id, offset, tokens);
}

// Reads the inspection result with defaults for absent keys, so a partial state still gives a
// usable text. `refresh` tells the caller to schedule work; nothing is started here.
CatalogListMessage catalog_list_message(const nlohmann::json& state)
{
    CatalogListMessage out;
    std::string root_name = text_of(state, "root_name");
    if (root_name.empty())
        root_name = "Catalogo Quiverly";
    auto pages = integer_of(state, "page_count", 1);
    std::string mode = text_of(state, "mode");
    if (mode.empty())
        mode = "elementi";
    out.url = text_of(state, "url");
    const bool ready = flag_of(state, "ready");
    const bool dirty = flag_of(state, "dirty");
    const bool due = flag_of(state, "refresh_due");
    const auto retry_after = integer_of(state, "retry_after", 0);
    const bool paused = retry_after > 0;
    // Both the flag and an address are needed. A state marked ready without an address takes the
    // lower branch, since there would be nothing to open.
    if (ready && !out.url.empty()) {
        out.ready = true;
        // A ready list is refreshed when it is dirty or due, but not while a pause is running; the
        // list itself is offered either way.
        out.refresh = (dirty || due) && !paused;
        std::string body = "Lista principale: " + root_name + "\n" +
                           std::to_string(integer_of(state, "item_count", 0)) + " " + mode + " in " +
                           std::to_string(pages) + (pages == 1 ? " pagina Telegraph." : " pagine Telegraph.");
        if (mode == "cartelle")
            body += "\nOgni cartella contiene Apri nel bot per continuare da Telegram.";
        if (out.refresh)
            body +=
                "\nSto verificando gli aggiornamenti in background; questa lista resta subito utilizzabile.";
        out.text = status_message("📄", "Lista pronta", body);
        out.buttons.rows.push_back({url_button("📄 Apri lista Telegraph", out.url)});
        return out;
    }
    // Without a ready list a refresh is wanted even if nothing is marked dirty or due, with a
    // pause as the one thing that holds it back.
    out.refresh = !paused;
    std::string body = "La lista principale di " + root_name +
                       " viene preparata da Quiverly in background, così il bot resta veloce anche con "
                       "cataloghi enormi.\n";
    // The division rounds down and the result is at least 1: 150 gives 2 minutes, 30 gives 1.
    if (paused)
        body += "Telegraph ha chiesto una pausa: riprova tra circa " +
                std::to_string(std::max<std::int64_t>(1, retry_after / 60)) + " min.";
    else if (dirty)
        body += "Ho rilevato modifiche al contenuto: sto aggiornando la lista.";
    else
        body += "Riprova tra poco: appena pronta la riceverai subito.";
    if (!out.url.empty()) {
        body += "\nNel frattempo puoi aprire la lista precedente.";
        out.buttons.rows.push_back({url_button("📄 Apri lista precedente", out.url)});
    }
    out.text = status_message("⏳", "Lista in aggiornamento", body);
    return out;
}

// The environment's service takes precedence over the conversation's. The result can be null,
// which open_telegraph_catalog reports as an unreadable list.
TelegraphServices* conversation_telegraph(Conversation& c)
{
    return c.env.telegraph != nullptr ? c.env.telegraph : c.services.telegraph;
}

// None means the user was refused and has already been told, so the caller should stop without a
// further message. On success the row and the configuration used for the decision are handed back
// together, so the caller need not read them again.
asio::awaitable<std::optional<CatalogAccess>>
catalog_access_allowed(Conversation& c, std::int64_t chat_id, std::int64_t user_id)
{
    const auto user = co_await bot_user_row(c, user_id);
    const auto view = c.env.state->config();
    // Tested before the mode, so a ban holds in every mode.
    if (user && user->value("banned", 0) != 0) {
        auto banned = bot_text("errors.banned");
        co_await send_notice(c.env, chat_id, std::move(banned), c.context());
        co_return std::nullopt;
    }
    // A user without a row counts as not approved here. In other modes such a user passes and gets
    // an empty object as the row.
    if (view->mode == "private" && !user_is_approved(user ? &*user : nullptr)) {
        auto refused = status_message(
            "🔐", "Accesso richiesto", "Per aprire il catalogo devi prima registrarti con /login.");
        co_await send_notice(c.env, chat_id, std::move(refused), c.context());
        co_return std::nullopt;
    }
    co_return CatalogAccess{user ? *user : nlohmann::json::object(), view};
}

asio::awaitable<void> show_catalog_scope(Conversation& c,
                                         std::int64_t chat_id,
                                         std::int64_t user_id,
                                         std::string parent_id,
                                         std::int64_t offset,
                                         std::optional<ViewMessage> replace)
{
    (void)user_id;
    // The closure holds its own copies of the arguments, so it does not depend on this coroutine's
    // variables while db_call runs it.
    std::function<CatalogPickerPage()> read = [parent_id, offset] {
        return catalog_picker_page_now(parent_id, offset);
    };
    auto page = co_await db_call<CatalogPickerPage>(*c.env.state, std::move(read));
    // The section vanished since its button was made. The notice goes out as a new message, and
    // `replace` is left unused, so the old picker stays as it was.
    if (page.missing) {
        std::string gone = kSectionGone;
        co_await send_notice(c.env, chat_id, std::move(gone), c.context());
        co_return;
    }
    std::string text = std::move(page.text);
    mtproto::InlineKeyboard keyboard = std::move(page.keyboard);
    (void)co_await send_or_replace_text(
        c, chat_id, std::move(replace), std::move(text), std::move(keyboard), mtproto::ParseMode::none);
}

asio::awaitable<void> open_telegraph_catalog(Conversation& c,
                                             std::int64_t chat_id,
                                             std::int64_t user_id,
                                             std::string folder,
                                             std::optional<ViewMessage> replace)
{
    folder = text::trimmed_unicode(folder);
    auto* telegraph = conversation_telegraph(c);
    // Stays empty when the inspection fails. The failure message is sent after the try block
    // because C++ does not allow co_await inside a catch handler.
    std::optional<nlohmann::json> state;
    try {
        // Thrown into the handler below so that an absent service and a failed inspection share
        // one log line and one answer.
        if (telegraph == nullptr)
            throw std::runtime_error("servizio Telegraph assente");
        std::function<nlohmann::json()> inspect = [telegraph, folder] {
            return nlohmann::json(telegraph->inspect_monitored_catalog(folder));
        };
        state = co_await db_call<nlohmann::json>(*c.env.state, std::move(inspect));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        logger()->error("Telegraph: ispezione catalogo fallita folder={}: {}", folder, e.what());
    }
    if (!state) {
        auto text = status_message(
            "⚠️", kUnavailable, "Non riesco a leggere lo stato della lista. Riprova tra poco.");
        co_await send_notice(c.env, chat_id, std::move(text), c.context());
        co_return;
    }
    const std::string root = text_of(*state, "root_folder_id");
    // A state without a root means the folder belongs to no monitored library, which is a normal
    // answer and not a read failure.
    if (root.empty()) {
        auto text = status_message("⚠️", kUnavailable, kOutsideLibraries);
        co_await send_notice(c.env, chat_id, std::move(text), c.context());
        co_return;
    }
    auto message = catalog_list_message(*state);
    // Schedules the root of the library and not the folder asked for, and does so before sending,
    // so a refused message does not hold back the refresh. `telegraph` cannot be null here,
    // because a null one leaves `state` empty and returns above.
    if (message.refresh)
        (void)c.tasks.schedule_catalog_refresh(c.env, telegraph, root, user_id);
    // Carries the reason out of the catch handler, where the fallback message could not be
    // awaited.
    std::string refused;
    try {
        // Copies, because `message` is needed again if this send is refused.
        std::string text = message.text;
        mtproto::InlineKeyboard buttons = message.buttons;
        (void)co_await send_or_replace_text(
            c, chat_id, std::move(replace), std::move(text), std::move(buttons), mtproto::ParseMode::none);
        co_return;
    } catch (const std::exception& e) {
        // A cancelled send must not be followed by the text version.
        if (is_cancel(e))
            throw;
        refused = e.what();
    }
    logger()->warn("telegraph catalogo: bottone URL rifiutato ({}), invio link testuale", refused);
    // The same words without the link's button; a ready list gives its address as text.
    std::string text = message.ready ? link_text(message.url) : message.text;
    // `replace` was already moved into the first attempt, so the fallback is sent as a new
    // message.
    co_await send_notice(c.env, chat_id, std::move(text), c.context());
}

asio::awaitable<void>
open_contextual_catalog(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::string folder_id)
{
    std::string folder = text::trimmed_unicode(folder_id);
    if (folder.empty())
        folder = "monitored";
    // Three cases follow: "monitored" opens the top of the picker, a virtual folder opens its own
    // level, and any other id must first be looked up as a library folder.
    const bool is_virtual = folder != "monitored" && storage::bot::is_bot_virtual_folder_id(folder);
    if (folder != "monitored" && !is_virtual) {
        std::function<bool()> inside = [folder] {
            auto context = storage::bot::get_monitored_folder_context(folder);
            // A failed lookup counts the same as a folder outside the libraries, so the user gets
            // the picker instead of an error.
            return context.ok() && !context.value().empty();
        };
        const bool in_library = co_await db_call<bool>(*c.env.state, std::move(inside));
        if (in_library) {
            std::optional<ViewMessage> none;
            co_await open_telegraph_catalog(c, chat_id, user_id, folder, std::move(none));
            co_return;
        }
    }
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    std::string level = is_virtual ? folder : std::string();
    std::optional<ViewMessage> none;
    co_await show_catalog_scope(c, chat_id, user_id, std::move(level), 0, std::move(none));
}

} // namespace qv::bot
