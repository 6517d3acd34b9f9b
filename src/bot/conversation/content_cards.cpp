/*
 * Turns library descriptors, the JSON records of a file or folder, into Telegram cards: it checks
 * them against the live library, adds metadata and a poster, builds the inline keyboard and sends
 * the card or replaces an older view. The functions ending in _now block on storage, files or
 * downloads, so the coroutines wrap them in jobs for a runner. Remembering a descriptor gives it a
 * ref_token; buttons carry that token, and resolving it later leads back to the stored descriptor,
 * which is refreshed before use. send_content_card tries a rich message, then a poster photo, then
 * plain text, moving on only when the step before did not deliver.
 */
#include "bot/conversation/content_cards.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/renderers.h"
#include "bot/conversation/search_scope.h"
#include "bot/delivery/delivery_scope.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/telegram_features.h"
#include "bot/runtime/update_context.h"
#include "mtproto/client.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/personal_library.h"
#include "storage/bot/users.h"
#include "storage/index/bot_index_reads.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using storage::bot::descriptor_text;
namespace sqlite = storage::sqlite;

// Separates cancellation from an ordinary failure. The coroutine handlers below rethrow when this
// is true; without it a cancelled task would take the abort for a failed edit or send and go on to
// its fallback.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

auto logger()
{
    return log::get("bot");
}

// The order of the keys is their priority: the first one with non-empty text wins. With {"title",
// "name"}, a blank title and name "X" give "X"; the result is empty when no key has text.
std::string first_text(const Descriptor& flat, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        if (auto value = descriptor_text(flat, key); !value.empty())
            return value;
    return {};
}

// Describes the file anew, taking only its ids and file name from the old descriptor. An empty
// object means that nothing was found, that the fresh record names no folder, or that the delivery
// scope refuses it.
Descriptor refresh_file(const Descriptor& descriptor, bool enrich_media)
{
    const auto message_id = descriptor_text(descriptor, "message_id");
    const auto channel_id = descriptor_text(descriptor, "channel_id");
    Descriptor fresh = describe_file(message_id,
                                     channel_id,
                                     descriptor_text(descriptor, "folder_id"),
                                     descriptor_text(descriptor, "file_name"),
                                     enrich_media);
    const auto folder_id = descriptor_text(fresh, "folder_id");
    if (fresh.empty() || folder_id.empty())
        return Descriptor::object();
    // The delivery's live check: an active row (a multi-part group: all its parts) in that folder, and the
    // folder's whole chain active up to a monitored library.
    DeliveryScope scope;
    // An empty reason means the scope accepts the file. The channel and folder come from the fresh
    // record, so the file is judged by the place it has now and not by the remembered one.
    if (!scope.refuse_reason(ScopeRef{message_id, descriptor_text(fresh, "channel_id"), folder_id}).empty())
        return Descriptor::object();
    return fresh;
}

// Virtual bot folders are checked against their own stored record, other folders against the
// delivery scope. The title of the old descriptor serves only as the name handed to
// describe_folder.
Descriptor refresh_folder(const Descriptor& descriptor, const std::string& folder_id, bool enrich_media)
{
    if (storage::bot::is_bot_virtual_folder_id(folder_id)) {
        auto record = storage::bot::get_bot_folder_record(folder_id);
        // A storage error is thrown and not returned as an empty object, so that
        // refresh_live_descriptor_now logs it; a record that is merely absent ends quietly two
        // lines below.
        if (!record.ok())
            throw std::runtime_error(record.error().message);
        if (record.value().empty() || !record.value().is_virtual())
            return Descriptor::object();
    } else if (!DeliveryScope().folder_in_scope(folder_id)) {
        return Descriptor::object();
    }
    Descriptor fresh = describe_folder(folder_id, descriptor_text(descriptor, "title"), enrich_media);
    return fresh.empty() ? Descriptor::object() : fresh;
}

/// The data as UTF-8 with its ill-formed bytes dropped.
std::string without_bad_bytes(const std::string& data)
{
    if (text::is_valid_utf8(data))
        return data;
    std::string out;
    // The loop has no increment of its own: decode_utf8 takes pos by reference and moves it past
    // the sequence it read, and start keeps where that sequence began.
    for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(data, pos);
        // U+FFFD comes back for an ill-formed sequence, but the text may also hold that character
        // itself, as the bytes EF BF BD. Comparing the source bytes keeps the real character and
        // drops the rest, so "a", a stray FF byte and "b" become "ab".
        if (cp != U'\uFFFD' || data.compare(start, pos - start, "\xEF\xBF\xBD") == 0)
            out.append(data, start, pos - start);
    }
    return out;
}

} // namespace

Descriptor descriptor_snapshot(std::string_view snapshot_json)
{
    if (snapshot_json.empty())
        return Descriptor::object();
    // Parsing runs with exceptions off: malformed text yields a discarded value, which is not an
    // object and so ends as the empty object, as a valid array or number does.
    auto parsed = Descriptor::parse(snapshot_json, nullptr, false);
    return parsed.is_object() ? parsed : Descriptor::object();
}

// Flattens a descriptor so that callers can look up a field without knowing which nested record
// holds it. Later writes win: metadata, then tmdb, then media, then the top level. With
// metadata.title "A" and media.title "B" the result is "B", unless the top level has a title of
// its own.
Descriptor descriptor_meta(const Descriptor& descriptor)
{
    Descriptor flat = Descriptor::object();
    if (!descriptor.is_object())
        return flat;
    for (const char* nested : {"metadata", "tmdb", "media"})
        if (const auto it = descriptor.find(nested); it != descriptor.end() && it->is_object())
            for (const auto& [key, value] : it->items())
                flat[key] = value;
    for (const auto& [key, value] : descriptor.items()) {
        // A null or empty top-level value must not hide a filled nested one: title "" at the top
        // leaves the nested title in place. Nested values are copied without this test.
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
            continue;
        flat[key] = value;
    }
    return flat;
}

// Reads the flattened record, so a title held only in nested metadata is found. Episodes prefer
// their own episode_title to the general title. The fixed words at the end keep the result from
// being empty, so it can go straight into a label.
std::string descriptor_title(const Descriptor& descriptor)
{
    const auto flat = descriptor_meta(descriptor);
    if (descriptor_text(flat, "content_type") == "episode") {
        auto title = first_text(flat, {"episode_title", "title", "file_name"});
        return title.empty() ? "Episodio" : title;
    }
    auto title = first_text(flat, {"title", "name", "file_name"});
    return title.empty() ? "Contenuto" : title;
}

// Looks at content_type on the top level only, unlike descriptor_title; a type not listed here
// falls through to the icon chosen from the file name.
std::string descriptor_icon(const Descriptor& descriptor)
{
    const auto type = descriptor_text(descriptor, "content_type");
    if (type == "season" || type == "series" || type == "episode")
        return "📺";
    if (type == "movie")
        return "🎬";
    if (type == "folder")
        return "📁";
    return file_icon(descriptor_text(descriptor, "file_name"));
}

// Posters come before stills, backdrops and thumbnails, and a local copy before a remote one. The
// result may therefore be a disk path, a full address or another reference; card_poster_now and
// poster_url have to deal with each form.
std::string descriptor_poster_ref(const Descriptor& descriptor)
{
    return first_text(
        descriptor_meta(descriptor),
        {"poster_local_path", "poster_path", "poster_url", "still_path", "backdrop_path", "thumbnail"});
}

// The shared gate for descriptors that may be out of date. Exceptions are logged and turned into
// an empty object, so callers see a failed check and vanished content alike and show neither.
Descriptor refresh_live_descriptor_now(const Descriptor& descriptor, bool enrich_media)
{
    try {
        if (!descriptor.is_object())
            return Descriptor::object();
        // The file test has to come first: a file's descriptor carries a folder_id too, and would
        // otherwise be refreshed as its folder. Both ids are needed for a file; with only one of
        // them the folder_id decides.
        if (!descriptor_text(descriptor, "message_id").empty() &&
            !descriptor_text(descriptor, "channel_id").empty())
            return refresh_file(descriptor, enrich_media);
        if (const auto folder_id = descriptor_text(descriptor, "folder_id"); !folder_id.empty())
            return refresh_folder(descriptor, folder_id, enrich_media);
    } catch (const std::exception& e) {
        logger()->warn("Validazione contenuto live fallita: {}", e.what());
    }
    return Descriptor::object();
}

// A check that throws counts as out of the library, so a storage fault does not let a folder
// through.
bool folder_in_live_library(const std::string& folder_id)
{
    try {
        return !folder_id.empty() && DeliveryScope().folder_in_scope(folder_id);
    } catch (const std::exception& e) {
        logger()->warn("Validazione contenuto live fallita: {}", e.what());
        return false;
    }
}

std::optional<LiveFile> live_file_now(const std::string& message_id, const std::string& channel_id)
{
    try {
        // This channel id, matched without regard to case or outer spaces, goes through the whole
        // descriptor refresh with a probe holding just the two ids. Other channels take the
        // lighter path below, over the active rows of the index.
        if (text::casefold(text::trimmed_unicode(channel_id)) == "qvmulti") {
            Descriptor probe;
            probe["message_id"] = message_id;
            probe["channel_id"] = channel_id;
            const auto fresh = refresh_live_descriptor_now(probe, false);
            if (fresh.empty())
                return std::nullopt;
            return LiveFile{descriptor_text(fresh, "folder_id"), descriptor_text(fresh, "file_name")};
        }
        // One scope serves both the row lookup, through its index, and the folder checks in the
        // loop.
        DeliveryScope scope;
        const auto rows = storage::index::active_file_parents(scope.index(), message_id, channel_id);
        // A message may have more than one active row. The first whose parent is non-empty and in
        // scope gives the folder and the name; rows outside the library are passed over and do not
        // end the search.
        for (const auto& [parent, name] : rows)
            if (!parent.empty() && scope.folder_in_scope(parent))
                return LiveFile{parent, name};
        return std::nullopt;
    } catch (const std::exception& e) {
        logger()->warn("Validazione file live fallita: {}", e.what());
        return std::nullopt;
    }
}

// Goes from a button's token to a descriptor fit to show: load the stored one, check and rebuild
// it against the library, then store the rebuilt one. An unknown token, a storage error and
// content no longer live all give an empty object.
Descriptor resolve_live_content_ref_now(const std::string& ref_token, bool enrich_media)
{
    auto stored = storage::bot::resolve_content_ref(text::trimmed_unicode(ref_token));
    if (!stored.ok() || stored.value().empty())
        return Descriptor::object();
    auto fresh = refresh_live_descriptor_now(stored.value(), enrich_media);
    if (fresh.empty())
        return fresh;
    auto remembered = storage::bot::remember_content_ref(fresh);
    // Failing to save does not hide content that has just been found live: the fresh descriptor is
    // returned, without whatever fields saving would have added.
    if (!remembered.ok()) {
        logger()->error("Salvataggio riferimenti libreria fallito: {}", remembered.error().message);
        return fresh;
    }
    return remembered.value().empty() ? fresh : remembered.value();
}

// Answers only which live folder a token stands for, without describing it or storing anything, so
// it costs less than resolve_live_content_ref_now. A blank result covers an unknown token, a file,
// a folder out of scope and a failed check.
std::string live_ref_folder_now(const std::string& ref_token)
{
    auto stored = storage::bot::resolve_content_ref(text::trimmed_unicode(ref_token));
    if (!stored.ok() || stored.value().empty())
        return {};
    const auto& descriptor = stored.value();
    // A file's descriptor can also hold a folder_id, but its token does not stand for that folder,
    // so it is turned away before the id is read.
    if (!descriptor_text(descriptor, "message_id").empty() &&
        !descriptor_text(descriptor, "channel_id").empty())
        return {};
    const auto folder_id = descriptor_text(descriptor, "folder_id");
    if (folder_id.empty())
        return {};
    try {
        if (storage::bot::is_bot_virtual_folder_id(folder_id)) {
            auto record = storage::bot::get_bot_folder_record(folder_id);
            if (!record.ok())
                throw std::runtime_error(record.error().message);
            return !record.value().empty() && record.value().is_virtual() ? folder_id : std::string();
        }
        // An active chain up to a monitored library holds the folder's own active row.
        return DeliveryScope().folder_in_scope(folder_id) ? folder_id : std::string();
    } catch (const std::exception& e) {
        logger()->warn("Validazione contenuto live fallita: {}", e.what());
        return {};
    }
}

boost::asio::awaitable<Descriptor>
refresh_live_descriptor(Conversation& c, Descriptor descriptor, bool enrich_media)
{
    // The descriptor is moved into the job, which then owns its data while it runs on the database
    // runner and refers to nothing in the coroutine's frame.
    std::function<Descriptor()> job = [d = std::move(descriptor), enrich_media] {
        return refresh_live_descriptor_now(d, enrich_media);
    };
    co_return co_await db_call<Descriptor>(*c.env.state, std::move(job));
}

boost::asio::awaitable<Descriptor>
resolve_live_content_ref(Conversation& c, std::string ref_token, bool enrich_media)
{
    std::function<Descriptor()> job = [token = std::move(ref_token), enrich_media] {
        return resolve_live_content_ref_now(token, enrich_media);
    };
    co_return co_await db_call<Descriptor>(*c.env.state, std::move(job));
}

// Recognises a card from its keyboard alone. No value means there is no close button and so no
// card; otherwise the value tells whether the card was built in continue mode. The two labels must
// stay the same as those content_card_buttons_now writes, or the mode is lost when a card is
// rebuilt.
std::optional<bool> content_card_mode(const mtproto::InlineKeyboard& keyboard)
{
    bool card = false;
    bool continuing = false;
    for (const auto& row : keyboard.rows)
        for (const auto& button : row) {
            if (without_bad_bytes(inline_button_data(button)) == "card:close")
                card = true;
            if (button.text == "▶️ Riprendi" || button.text == "▶️ Guarda")
                continuing = true;
        }
    if (!card)
        return std::nullopt;
    return continuing;
}

namespace {

std::int64_t message_id_of(const std::optional<mtproto::Message>& message)
{
    return message ? message->id : 0;
}

// A message id without its channel, or the reverse, does not make a file;
// refresh_live_descriptor_now applies the same test.
bool is_file_descriptor(const Descriptor& d)
{
    return !descriptor_text(d, "message_id").empty() && !descriptor_text(d, "channel_id").empty();
}

// Accepts a flag stored as a boolean, a number or text. Of the texts only "1" and "true" count, in
// exactly that spelling, so "True" and "yes" are false, as are null and a missing key.
bool truthy(const Descriptor& d, const char* key)
{
    const auto it = d.find(key);
    if (it == d.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    if (it->is_string())
        return it->get_ref<const std::string&>() == "1" || it->get_ref<const std::string&>() == "true";
    return false;
}

// Skips empty rows, so callers can collect optional buttons and append the row without checking
// whether any was added.
void append_row(mtproto::InlineKeyboard& keyboard, std::vector<mtproto::InlineButton> row)
{
    if (!row.empty())
        keyboard.rows.push_back(std::move(row));
}

// Its callback data is also the mark by which content_card_mode knows a card, so the two must
// change together.
mtproto::InlineButton close_card_button()
{
    return direct_inline_button("✖️ Chiudi", "card:close", mtproto::ButtonStyle::danger);
}

/// Copies the remembered fields (its ref above all) into the caller's record.
void adopt(Descriptor& into, const Descriptor& remembered)
{
    // Remembered values replace those under the same key, nested records included, while keys
    // known only to the caller's record stay. A caller that has a richer nested record must put it
    // back afterwards, as send_content_card does with metadata.
    for (const auto& [key, value] : remembered.items())
        into[key] = value;
}

} // namespace

// Produces a normalised local picture for the photo card. The throws inside are caught by the
// function's own handler, so each reason is logged at debug level and the caller just gets no
// value and falls back to text.
std::optional<LocalMediaPath>
card_poster_now(const std::string& reference, const LocalMediaRoots& roots, TmdbCardServices* cards)
{
    try {
        if (reference.empty() || cards == nullptr)
            return std::nullopt;
        std::string source;
        std::error_code ec;
        const std::filesystem::path local(reference);
        const bool remote = reference.starts_with("http://") || reference.starts_with("https://");
        // Only an existing, non-empty file under an absolute path counts as local. Anything else,
        // such as a relative reference or a path whose file has gone, is handed to the downloader.
        // The error_code overloads keep a file system error from throwing here.
        if (!remote && local.is_absolute() && std::filesystem::is_regular_file(local, ec) &&
            std::filesystem::file_size(local, ec) > 0) {
            // A local poster only from the folders the bot shows; anything else stays on the disk.
            if (!resolve_local_media(local, roots))
                throw std::runtime_error("poster fuori dalle cartelle del bot: " + reference);
            source = reference;
        } else {
            source = cards->download_best_poster(reference);
        }
        if (source.empty())
            throw std::runtime_error("nessun poster per " + reference);
        // Both kinds of source are normalised first, so the sender gets the picture that
        // normalising made and not the original file or download.
        auto media = cards->poster_media(cards->normalize_poster_image(source));
        if (!media)
            throw std::runtime_error("poster non normalizzabile: " + reference);
        return media;
    } catch (const std::exception& e) {
        logger()->debug("Poster card libreria non disponibile: {}", e.what());
        return std::nullopt;
    }
}

// Reads the buttons back from the message itself. A bad id, no running client, a missing message
// or a failed read all give an empty keyboard, which content_card_mode takes as no card.
asio::awaitable<mtproto::InlineKeyboard>
pressed_keyboard(Conversation& c, std::int64_t chat_id, std::int32_t message_id)
{
    mtproto::InlineKeyboard keyboard;
    if (message_id <= 0 || !c.env.run || !c.env.run->client)
        co_return keyboard;
    try {
        // A copy of the client handle is kept across the await, so the request does not depend on
        // run still holding the same one when it resumes.
        auto client = c.env.run->client;
        std::vector<mtproto::MessageId> ids(1, message_id);
        mtproto::PeerRef peer(static_cast<mtproto::PeerId>(chat_id));
        auto found = co_await client->get_messages(std::move(peer), std::move(ids));
        // The answer may be empty or hold an empty slot for a message that no longer exists, and
        // the markup may be of a kind other than inline; in each case the keyboard stays empty.
        if (!found.empty() && found[0])
            if (const auto* inline_keyboard = std::get_if<mtproto::InlineKeyboard>(&found[0]->buttons))
                keyboard = *inline_keyboard;
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        logger()->debug("Lettura messaggio premuto fallita id={}: {}", message_id, e.what());
    }
    co_return keyboard;
}

// Finds out whether the pressed message is text or media, which decides if send_or_replace_text
// may edit it. When the message cannot be read it counts as text: the edit is then tried, and a
// failed edit still leads to a new message.
asio::awaitable<ViewMessage> pressed_view(Conversation& c, std::int64_t chat_id, std::int32_t message_id)
{
    ViewMessage view{message_id, false};
    if (message_id <= 0 || !c.env.run || !c.env.run->client)
        co_return view;
    try {
        auto client = c.env.run->client;
        std::vector<mtproto::MessageId> ids(1, message_id);
        mtproto::PeerRef peer(static_cast<mtproto::PeerId>(chat_id));
        auto found = co_await client->get_messages(std::move(peer), std::move(ids));
        if (!found.empty() && found[0])
            view.media = !std::holds_alternative<std::monostate>(found[0]->media);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        logger()->debug("Lettura messaggio premuto fallita id={}: {}", message_id, e.what());
    }
    co_return view;
}

// Stores descriptors in one batch and returns the stored records. Those without a target_key are
// left out, so the result need not line up with the input by position; match on target_key. An
// empty result means nothing was keyed or the save failed, and callers then show no buttons for
// them.
std::vector<Descriptor> remember_descriptors_now(const std::vector<Descriptor>& descriptors)
{
    const auto is_keyed = [](const Descriptor& d) {
        return d.is_object() && !descriptor_text(d, "target_key").empty();
    };
    // A view's descriptors are all keyed as a rule: copied only when some must be left out.
    std::vector<Descriptor> keyed;
    const bool all_keyed = std::all_of(descriptors.begin(), descriptors.end(), is_keyed);
    if (!all_keyed)
        std::copy_if(descriptors.begin(), descriptors.end(), std::back_inserter(keyed), is_keyed);
    const auto& batch = all_keyed ? descriptors : keyed;
    if (batch.empty())
        return {};
    try {
        auto remembered = storage::bot::remember_content_refs(batch);
        if (remembered.ok())
            return std::move(remembered).value();
        logger()->error("Salvataggio riferimenti libreria fallito: {}", remembered.error().message);
    } catch (const std::exception& e) {
        logger()->error("Salvataggio riferimenti libreria fallito: {}", e.what());
    }
    return {};
}

asio::awaitable<std::vector<Descriptor>> remember_descriptors(Conversation& c,
                                                              std::vector<Descriptor> descriptors)
{
    std::function<std::vector<Descriptor>()> job = [d = std::move(descriptors)] {
        return remember_descriptors_now(d);
    };
    co_return co_await db_call<std::vector<Descriptor>>(*c.env.state, std::move(job));
}

// Records the folder the user last looked at, with "monitored" standing for no folder in
// particular. The map is used here without a lock: send_content_card calls this from the coroutine
// after its job has ended, not from inside the job.
void remember_reply_navigation(Conversation& c, std::int64_t user_id, const std::string& folder_id)
{
    if (user_id <= 0)
        return;
    c.env.state->conversation().reply_navigation[user_id] = folder_id.empty() ? "monitored" : folder_id;
}

std::string reply_navigation_folder(Conversation& c, std::int64_t user_id)
{
    const auto& map = c.env.state->conversation().reply_navigation;
    // Uses find and not the index operator, so that asking about an unknown user adds no entry to
    // the map.
    const auto it = map.find(user_id);
    return it == map.end() || it->second.empty() ? "monitored" : it->second;
}

// Schedules removal of the old view once its replacement is out. When both ids are equal nothing
// is scheduled, since the message to remove would be the one just shown.
void cleanup_replaced_view(Conversation& c,
                           std::int64_t chat_id,
                           const std::optional<ViewMessage>& previous,
                           std::int64_t sent_id)
{
    if (!previous || previous->id <= 0 || previous->id == sent_id)
        return;
    (void)c.tasks.schedule_ui_message_cleanup(c.env, chat_id, std::vector<std::int64_t>(1, previous->id));
}

// Edits the previous view in place when it is a text message, which keeps its position in the
// chat. With a media message, no previous one or a failed edit, it sends a new message and has the
// old one cleaned up.
asio::awaitable<std::optional<mtproto::Message>> send_or_replace_text(Conversation& c,
                                                                      std::int64_t chat_id,
                                                                      std::optional<ViewMessage> previous,
                                                                      std::string text,
                                                                      mtproto::InlineKeyboard buttons,
                                                                      mtproto::ParseMode parse_mode)
{
    if (previous && previous->id > 0 && !previous->media) {
        try {
            // The markup is made from a copy and the text is passed without a move, because the
            // send below still needs both when the edit does not succeed.
            std::optional<mtproto::ReplyMarkup> markup = mtproto::ReplyMarkup(buttons);
            auto edited = co_await edit_text(
                c.env, chat_id, previous->id, text, std::move(markup), parse_mode, c.context());
            // An edit that returns nothing without throwing is treated like a failed one and falls
            // through to the send.
            if (edited)
                co_return edited;
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            logger()->debug("Vista testuale non modificabile, la sostituisco: {}", e.what());
        }
    }
    SendTextOptions options;
    options.buttons = std::move(buttons);
    options.parse_mode = parse_mode;
    auto sent = co_await send_text(c.env, chat_id, std::move(text), std::move(options), c.context());
    cleanup_replaced_view(c, chat_id, previous, message_id_of(sent));
    co_return sent;
}

// Like send_or_replace_text, but for callers that know only the message id: the edit is tried
// whatever kind of message it is, and an id of 0 goes straight to a new message.
asio::awaitable<std::optional<mtproto::Message>> edit_or_send_library_view(Conversation& c,
                                                                           std::int64_t chat_id,
                                                                           std::int32_t message_id,
                                                                           std::string text,
                                                                           mtproto::InlineKeyboard buttons,
                                                                           mtproto::ParseMode parse_mode)
{
    if (message_id > 0) {
        try {
            std::optional<mtproto::ReplyMarkup> markup = mtproto::ReplyMarkup(buttons);
            auto edited = co_await edit_text(
                c.env, chat_id, message_id, text, std::move(markup), parse_mode, c.context());
            if (edited)
                co_return edited;
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            logger()->debug("Edit vista libreria fallito, invio nuovo messaggio: {}", e.what());
        }
    }
    SendTextOptions options;
    options.buttons = std::move(buttons);
    options.parse_mode = parse_mode;
    auto sent = co_await send_text(c.env, chat_id, std::move(text), std::move(options), c.context());
    // The media flag is a filler here, as the cleanup reads only the id.
    if (message_id > 0)
        cleanup_replaced_view(c, chat_id, ViewMessage{message_id, false}, message_id_of(sent));
    co_return sent;
}

// Fills in what a card needs to look complete. The descriptor comes back unchanged when it already
// has both a poster and a description, when its type is not listed below, when no folder is known,
// or when the lookup finds nothing.
Descriptor descriptor_with_visual_metadata_now(const Descriptor& descriptor,
                                               const BotConfigView& cfg,
                                               TmdbCardServices* cards)
{
    Descriptor out = descriptor;
    const auto flat = descriptor_meta(descriptor);
    const auto type = descriptor_text(flat, "content_type");
    if (!descriptor_poster_ref(descriptor).empty() && !first_text(flat, {"overview", "description"}).empty())
        return out;
    std::string folder, name;
    // An episode or season is looked up through the nearest folder known: the season's, else the
    // series', else its own. With an empty season_folder_id and series_folder_id "12", folder "12"
    // is used. The name is chosen separately by the same order.
    if (type == "season" || type == "episode") {
        folder = first_text(flat, {"season_folder_id", "series_folder_id", "folder_id"});
        name = first_text(flat, {"season_name", "series_name", "title"});
    } else if (type == "series") {
        folder = first_text(flat, {"series_folder_id", "folder_id"});
        name = first_text(flat, {"series_name", "title"});
    } else if (type == "movie") {
        folder = descriptor_text(flat, "folder_id");
        name = descriptor_text(flat, "title");
    } else {
        return out;
    }
    if (folder.empty())
        return out;
    const auto enrichment =
        folder_tmdb_enrichment_now(folder, name.empty() ? descriptor_title(descriptor) : name, cfg, cards);
    if (!enrichment || !enrichment->is_object())
        return out;
    Descriptor metadata = *enrichment;
    // The descriptor's own metadata is written over the enrichment, so the lookup only fills gaps:
    // an own title "Y" beats a found "X", while an overview present only in the enrichment is
    // kept.
    if (const auto it = out.find("metadata"); it != out.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            metadata[key] = value;
    out["metadata"] = std::move(metadata);
    return out;
}

// Gives a folder a ref_token so that a button can point to it. The description is made without
// media enrichment, as only the token and key are wanted; an empty object tells the caller to
// leave the button out.
Descriptor folder_reference_now(const std::string& folder_id, const std::string& fallback_name)
{
    if (folder_id.empty())
        return Descriptor::object();
    Descriptor described = Descriptor::object();
    try {
        described = describe_folder(folder_id, fallback_name, false);
    } catch (const std::exception& e) {
        logger()->debug("Cartella non descrivibile id={}: {}", folder_id, e.what());
    }
    if (described.empty())
        return Descriptor::object();
    auto remembered = remember_descriptors_now({described});
    return remembered.empty() ? Descriptor::object() : remembered.front();
}

// Builds the rows from top to bottom: delivery, favourite, navigation, close. The descriptor is
// updated in place when it had no token, so the caller sees the remembered fields too. Without a
// token the rows that need one are skipped, and the card is still usable.
mtproto::InlineKeyboard content_card_buttons_now(std::int64_t user_id,
                                                 Descriptor& descriptor,
                                                 bool continue_mode,
                                                 const BotConfigView& cfg,
                                                 TmdbCardServices* cards)
{
    mtproto::InlineKeyboard keyboard;
    std::string ref = descriptor_text(descriptor, "ref_token");
    if (ref.empty()) {
        auto remembered = remember_descriptors_now({descriptor});
        if (!remembered.empty()) {
            adopt(descriptor, remembered.front());
            ref = descriptor_text(descriptor, "ref_token");
        }
    }
    // A user that cannot be read leaves this empty, and user_can_use_app_package then gets a null
    // pointer and decides on the configuration alone. The exception is swallowed so that the rest
    // of the card is still built.
    std::optional<nlohmann::json> user;
    try {
        if (auto row = storage::bot::get_user_for_bot(user_id, current_bot_key(cfg)); row.ok() && row.value())
            user = nlohmann::json(*row.value());
    } catch (const std::exception&) {
    }
    const auto type = descriptor_text(descriptor, "content_type");
    // Worked out after the remembered fields have been adopted, so that they count towards the
    // choice as well.
    const bool file = is_file_descriptor(descriptor);
    bool app = false;
    // The token and the user's permission are tested first, which spares the export checks for
    // cards that could not show the button anyway.
    if (!ref.empty() && user_can_use_app_package(user ? &*user : nullptr, cfg)) {
        if (file && truthy(descriptor, "is_video"))
            app = app_package_exportable_file(descriptor_text(descriptor, "folder_id"), cards);
        else if (!file && (type == "movie" || type == "series"))
            app = app_package_exportable_folder(
                descriptor_text(descriptor, "folder_id"), descriptor_title(descriptor), {}, {}, cards);
    }
    std::vector<mtproto::InlineButton> delivery;
    if (app)
        append_button(delivery, inline_button("📱 Guarda su App", "lib:a", {ref}));
    if (!ref.empty() && file) {
        // In continue mode the label names the action, otherwise the file, cut by ellipsize_label
        // with a limit of 48. content_card_mode compares the first two labels literally to tell
        // the mode of a card already sent.
        std::string label;
        if (continue_mode && type == "episode")
            label = "▶️ Riprendi";
        else if (continue_mode && type == "movie")
            label = "▶️ Guarda";
        else {
            auto name = first_text(descriptor, {"file_name", "title"});
            label = "💬 " + ellipsize_label(name.empty() ? "File" : name, 48);
        }
        append_button(delivery, inline_button(label, "lib:c", {ref}));
    }
    append_row(keyboard, std::move(delivery));
    if (!ref.empty()) {
        // When the lookup fails the card offers to add the favourite, as for content that is not
        // one yet.
        bool favourite = false;
        try {
            auto is = storage::bot::is_favorite(user_id, descriptor_text(descriptor, "target_key"));
            favourite = is.ok() && is.value();
        } catch (const std::exception&) {
        }
        std::vector<mtproto::InlineButton> row;
        // The first argument is the state the press should set, not the present one: "0" removes
        // and "1" adds. Pressing an old button twice therefore asks for the same state and does
        // not flip it.
        append_button(row,
                      favourite ? inline_button("☆ Rimuovi dai preferiti", "lib:f", {"0", ref})
                                : inline_button("⭐ Aggiungi ai preferiti", "lib:f", {"1", ref}));
        append_row(keyboard, std::move(row));
    }
    if (type == "episode") {
        Descriptor previous, next;
        try {
            const auto nav = episode_navigation(descriptor);
            std::vector<Descriptor> adjacent;
            for (const char* key : {"previous", "next"})
                if (const auto it = nav.find(key); it != nav.end() && it->is_object() && !it->empty())
                    adjacent.push_back(*it);
            // Both neighbours are stored in one batch. Records come back without their role, and
            // one may be missing, so each is matched to previous or next by target_key: if only
            // next was stored it sits at index 0, where position would take it for previous.
            const auto remembered = remember_descriptors_now(adjacent);
            for (const auto& r : remembered) {
                const auto target = descriptor_text(r, "target_key");
                for (const char* key : {"previous", "next"})
                    if (const auto it = nav.find(key);
                        it != nav.end() && it->is_object() && descriptor_text(*it, "target_key") == target)
                        (std::string_view(key) == "previous" ? previous : next) = r;
            }
        } catch (const std::exception& e) {
            // Losing the navigation costs only these two buttons; the folder and close rows are
            // still added.
            logger()->warn("Navigazione episodio non disponibile: {}", e.what());
        }
        std::vector<mtproto::InlineButton> nav_row;
        if (const auto t = descriptor_text(previous, "ref_token"); !t.empty())
            append_button(nav_row, inline_button("⏮ Episodio precedente", "lib:o", {t}));
        if (const auto t = descriptor_text(next, "ref_token"); !t.empty())
            append_button(nav_row, inline_button("⏭ Episodio successivo", "lib:o", {t}));
        append_row(keyboard, std::move(nav_row));
        const auto season = folder_reference_now(descriptor_text(descriptor, "season_folder_id"),
                                                 descriptor_text(descriptor, "season_name"));
        const auto series = folder_reference_now(descriptor_text(descriptor, "series_folder_id"),
                                                 descriptor_text(descriptor, "series_name"));
        std::vector<mtproto::InlineButton> folders;
        if (const auto t = descriptor_text(season, "ref_token"); !t.empty())
            append_button(folders, inline_button("📺 Apri stagione", "lib:b", {t}));
        // Season and series may be the same folder, when episodes lie directly under the series.
        // Equal target keys then leave one button in place of two that open the same view.
        if (const auto t = descriptor_text(series, "ref_token");
            !t.empty() && descriptor_text(series, "target_key") != descriptor_text(season, "target_key"))
            append_button(folders, inline_button("📺 Apri serie", "lib:b", {t}));
        append_row(keyboard, std::move(folders));
    } else if (!ref.empty() &&
               (type == "movie" || type == "folder" || type == "season" || type == "series") && !file) {
        // Only folder-like content gets here. A film that is itself a single file fails the last
        // condition and gets the link back to its folder in the next branch.
        std::vector<mtproto::InlineButton> row;
        append_button(row, inline_button("📂 Apri contenuto", "lib:b", {ref}));
        append_row(keyboard, std::move(row));
    } else if (file && !descriptor_text(descriptor, "folder_id").empty()) {
        // The root name is only a fallback title for the description, with a plain word when that
        // is blank too.
        auto root_name = descriptor_text(descriptor, "root_name");
        const auto folder = folder_reference_now(descriptor_text(descriptor, "folder_id"),
                                                 root_name.empty() ? "Cartella" : root_name);
        std::vector<mtproto::InlineButton> row;
        if (const auto t = descriptor_text(folder, "ref_token"); !t.empty())
            append_button(row, inline_button("⬅️ Torna alla cartella", "lib:b", {t}));
        append_row(keyboard, std::move(row));
    }
    // Added whatever else was left out, so a card can be dismissed and its keyboard is never
    // empty.
    keyboard.rows.push_back({close_card_button()});
    return keyboard;
}

// Tries the rich form for films and series. No value means nothing was sent this way and the
// caller should go on to the photo or text card; that covers other types, a missing client, token
// or feature, and a send without a result.
asio::awaitable<std::optional<RichMessageResult>> send_rich_content_card(Conversation& c,
                                                                         std::int64_t chat_id,
                                                                         Descriptor descriptor,
                                                                         mtproto::InlineKeyboard buttons,
                                                                         std::string poster_url,
                                                                         std::string availability_label,
                                                                         std::string availability_value,
                                                                         std::optional<ViewMessage> replace)
{
    const auto type = text::casefold(text::trimmed_unicode(descriptor_text(descriptor, "content_type")));
    if ((type != "movie" && type != "series") || c.env.features == nullptr || !c.env.run ||
        !c.env.run->client || c.env.bot_token.empty())
        co_return std::nullopt;
    // The picture goes out as an address, not as an upload, so a disk path or relative reference
    // is dropped and the card is rendered without one.
    if (!poster_url.starts_with("https://") && !poster_url.starts_with("http://"))
        poster_url.clear();
    const auto view = c.env.state->config();
    const std::string label = view->bot_name.empty() ? std::string("Libreria") : view->bot_name;
    auto html = render_rich_content_card(descriptor,
                                         poster_url,
                                         availability_label,
                                         availability_value,
                                         label,
                                         c.env.state->signature().username());
    auto sent =
        co_await c.env.features->send_rich_message(c.env.bot_token, chat_id, std::move(html), buttons);
    if (!sent)
        co_return std::nullopt;
    // The other senders get the context and can note the reply themselves; this call does not pass
    // it, so the mark is set here, and only once the message is known to be out.
    mark_native_response_sent(c.context());
    cleanup_replaced_view(c, chat_id, replace, sent->id);
    co_return sent;
}

// The message in replace is left alone until a new one has been sent; only the text fallback may
// edit it in place. Cancellation leaves through the handlers here and does not start the next
// fallback.
asio::awaitable<void> send_content_card(Conversation& c,
                                        std::int64_t chat_id,
                                        std::int64_t user_id,
                                        Descriptor descriptor,
                                        bool continue_mode,
                                        std::optional<ViewMessage> replace)
{
    const auto view = c.env.state->config();
    auto* cards = c.services.tmdb_cards;

    // What the blocking job hands back: one trip to the database runner yields the card, its
    // keyboard and the poster address.
    struct Prepared
    {
        Descriptor card;
        mtproto::InlineKeyboard buttons;
        std::string poster_url;
    };

    std::function<Prepared()> prepare = [descriptor, user_id, continue_mode, view, cards] {
        Prepared out;
        out.card = descriptor_with_visual_metadata_now(descriptor, *view, cards);
        if (auto remembered = remember_descriptors_now({out.card}); !remembered.empty()) {
            // The stored record may carry its own metadata, and adopt would put that over the
            // enrichment just made. The enriched copy is set aside first and restored after, so an
            // overview found a moment ago is not lost.
            auto metadata = out.card.contains("metadata") ? out.card["metadata"] : Descriptor();
            adopt(out.card, remembered.front());
            if (metadata.is_object())
                out.card["metadata"] = metadata;
        }
        // Must follow the adopt above: the card then already has its token, and the buttons do not
        // need to store it a second time.
        out.buttons = content_card_buttons_now(user_id, out.card, continue_mode, *view, cards);
        const auto poster = descriptor_poster_ref(out.card);
        if (cards != nullptr && !poster.empty())
            out.poster_url = cards->poster_url(poster, "w500");
        return out;
    };
    auto prepared = co_await db_call<Prepared>(*c.env.state, std::move(prepare));
    remember_reply_navigation(c, user_id, descriptor_text(prepared.card, "folder_id"));

    std::string no_label, no_value;
    // The card, keyboard and poster address are passed as copies, because the photo and text steps
    // below still need the card and the keyboard if this one sends nothing.
    const auto rich = co_await send_rich_content_card(
        c, chat_id, prepared.card, prepared.buttons, prepared.poster_url, no_label, no_value, replace);
    if (rich)
        co_return;

    const auto reference = descriptor_poster_ref(prepared.card);
    std::function<std::optional<LocalMediaPath>()> fetch = [reference, roots = c.env.media_roots, cards] {
        return card_poster_now(reference, roots, cards);
    };
    // Fetching a poster can mean a slow download, so it goes to the HTTP runner when there is one
    // and does not hold up database work; otherwise the database runner takes it.
    BlockingRunner& http = c.env.http != nullptr ? *c.env.http : c.env.state->db_runner();
    std::optional<LocalMediaPath> poster;
    if (!reference.empty())
        poster = co_await run_blocking<std::optional<LocalMediaPath>>(http, std::move(fetch));
    else
        logger()->debug("Poster card libreria non disponibile: nessun riferimento");

    if (poster) {
        try {
            SendFileOptions options;
            // Telegram allows less text in a caption than in a message, so the card is rendered
            // once for the photo and again, to its own limit, for the text fallback.
            options.caption = render_content_card(prepared.card, kCardCaptionLimit);
            options.buttons = prepared.buttons;
            options.parse_mode = mtproto::ParseMode::html;
            SendFileSource source = *poster;
            auto sent =
                co_await send_file(c.env, chat_id, std::move(source), std::move(options), c.context());
            cleanup_replaced_view(c, chat_id, replace, message_id_of(sent));
            co_return;
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            logger()->warn("Invio poster card fallito, uso testo: {}", e.what());
        }
    }
    // The last step is reached with no poster, or after the photo failed to go out. It moves the
    // keyboard, as no later step needs it.
    auto text = render_content_card(prepared.card, kCardTextLimit);
    (void)co_await send_or_replace_text(
        c, chat_id, replace, std::move(text), std::move(prepared.buttons), mtproto::ParseMode::html);
}

} // namespace qv::bot
