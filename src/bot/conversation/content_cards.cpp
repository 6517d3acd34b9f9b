#include "bot/conversation/content_cards.h"

#include <array>
#include <set>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/renderers.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/index/bot_index_reads.h"

namespace qv::bot {
namespace {

using storage::bot::descriptor_text;
namespace sqlite = storage::sqlite;

auto logger()
{
    return log::get("bot");
}

std::string first_text(const Descriptor& flat, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        if (auto value = descriptor_text(flat, key); !value.empty())
            return value;
    return {};
}

std::set<std::string> monitored_roots()
{
    auto records = storage::bot::get_all_folder_records();
    if (!records.ok())
        throw std::runtime_error(records.error().message);
    std::set<std::string> roots;
    for (const auto& record : records.value())
        if (!record.is_virtual() && !record.id.empty())
            roots.insert(record.id);
    return roots;
}

/// An active folder chain from the folder up to a monitored library, every link active.
bool folder_is_live(sqlite::Database& index, const std::string& folder_id)
{
    return storage::index::active_chain_to_root(index, folder_id, monitored_roots());
}

std::unique_ptr<sqlite::Database> open_index()
{
    auto index = storage::bot::connect_main_db();
    if (!index.ok())
        throw std::runtime_error(index.error().message);
    return std::move(index).value();
}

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
    const auto index = open_index();
    // A multi-part group is described only from its active parts; a plain file must be an active row of
    // that folder, since the description reads the row whatever its status.
    const bool multipart = text::casefold(descriptor_text(fresh, "channel_id")) == "qvmulti";
    if (!multipart &&
        !storage::index::active_file_in(*index, message_id, descriptor_text(fresh, "channel_id"), folder_id))
        return Descriptor::object();
    if (!folder_is_live(*index, folder_id))
        return Descriptor::object();
    return fresh;
}

Descriptor refresh_folder(const Descriptor& descriptor, const std::string& folder_id, bool enrich_media)
{
    if (storage::bot::is_bot_virtual_folder_id(folder_id)) {
        auto record = storage::bot::get_bot_folder_record(folder_id);
        if (!record.ok())
            throw std::runtime_error(record.error().message);
        if (record.value().empty() || !record.value().is_virtual())
            return Descriptor::object();
    } else if (!folder_is_live(*open_index(), folder_id)) {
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
    for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(data, pos);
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
    auto parsed = Descriptor::parse(snapshot_json, nullptr, false);
    return parsed.is_object() ? parsed : Descriptor::object();
}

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
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
            continue;
        flat[key] = value;
    }
    return flat;
}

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

std::string descriptor_poster_ref(const Descriptor& descriptor)
{
    return first_text(
        descriptor_meta(descriptor),
        {"poster_local_path", "poster_path", "poster_url", "still_path", "backdrop_path", "thumbnail"});
}

Descriptor refresh_live_descriptor_now(const Descriptor& descriptor, bool enrich_media)
{
    try {
        if (!descriptor.is_object())
            return Descriptor::object();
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

Descriptor resolve_live_content_ref_now(const std::string& ref_token, bool enrich_media)
{
    auto stored = storage::bot::resolve_content_ref(text::trimmed_unicode(ref_token));
    if (!stored.ok() || stored.value().empty())
        return Descriptor::object();
    auto fresh = refresh_live_descriptor_now(stored.value(), enrich_media);
    if (fresh.empty())
        return fresh;
    auto remembered = storage::bot::remember_content_ref(fresh);
    if (!remembered.ok()) {
        logger()->error("Salvataggio riferimenti libreria fallito: {}", remembered.error().message);
        return fresh;
    }
    return remembered.value().empty() ? fresh : remembered.value();
}

boost::asio::awaitable<Descriptor>
refresh_live_descriptor(Conversation& c, Descriptor descriptor, bool enrich_media)
{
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

} // namespace qv::bot
