#include "bot/conversation/start_menu.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/personal_pages.h"
#include "bot/conversation/renderers.h"
#include "bot/runtime/app_links.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/run_context.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

void add_row(mtproto::InlineKeyboard& keyboard, std::vector<mtproto::InlineButton> row)
{
    if (!row.empty())
        keyboard.rows.push_back(std::move(row));
}

void add_rows(mtproto::InlineKeyboard& keyboard, std::vector<std::vector<mtproto::InlineButton>> rows)
{
    for (auto& row : rows)
        add_row(keyboard, std::move(row));
}

/// The text with `markup`, sent with the media file when there is one; a failed media send falls back to
/// the text with `fallback_line` logged.
asio::awaitable<void> send_with_optional_media(Conversation& c,
                                               std::int64_t chat_id,
                                               std::optional<LocalMediaPath> media,
                                               std::string text,
                                               mtproto::ReplyMarkup markup,
                                               mtproto::ParseMode parse_mode,
                                               std::string fallback_line)
{
    if (media) {
        try {
            SendFileOptions options;
            options.caption = text;
            options.buttons = markup;
            options.parse_mode = parse_mode;
            (void)co_await send_file(c.env, chat_id, *media, std::move(options), c.context());
            co_return;
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->warn("{}: {}", fallback_line, e.what());
        }
    }
    SendTextOptions options;
    options.buttons = std::move(markup);
    options.parse_mode = parse_mode;
    (void)co_await send_text(c.env, chat_id, std::move(text), std::move(options), c.context());
}

} // namespace

mtproto::InlineKeyboard start_menu_keyboard(const BotConfigView& cfg,
                                            const std::vector<const CommandRecord*>& commands,
                                            const CommandRecord* start_record,
                                            const RecentSummary& recent)
{
    const auto by_trigger = commands_by_lower_trigger(commands);
    mtproto::InlineKeyboard keyboard;
    std::vector<mtproto::InlineButton> first;
    append_button(first, nav_button(by_trigger, "/file", "File", "📁"));
    append_button(first, nav_button(by_trigger, "/premium", "Premium", "⭐"));
    add_row(keyboard, std::move(first));
    std::vector<mtproto::InlineButton> second;
    if (app_package_feature_enabled(cfg))
        append_button(second, nav_button(by_trigger, "/app", "App Streaming", "📲"));
    append_button(second, nav_button(by_trigger, "/stat", "Statistiche", "📊"));
    add_row(keyboard, std::move(second));
    add_row(keyboard, {direct_inline_button("🔐 Registrati", "cmd:/login")});
    if (start_record != nullptr)
        add_rows(keyboard, command_buttons_to_rows(start_record->buttons));
    add_rows(keyboard, start_custom_command_rows(commands));
    if (recent.shown) {
        add_row(keyboard, {direct_inline_button("▶️ Continua a guardare", "ui:start:recent")});
        add_rows(keyboard, recent.rows);
    }
    add_row(keyboard, {direct_inline_button(bot_text("buttons.close"), "close")});
    return keyboard;
}

asio::awaitable<void> send_start_menu(Conversation& c,
                                      std::int64_t chat_id,
                                      std::int64_t user_id,
                                      const BotConfigView& cfg,
                                      const CommandTable& table)
{
    auto& state = c.env.state->conversation();
    state.reply_navigation[user_id] = "monitored";
    if (const auto it = state.continue_previews.find(user_id); it != state.continue_previews.end()) {
        std::vector<std::int64_t> ids(it->second.begin(), it->second.end());
        state.continue_previews.erase(it);
        (void)c.tasks.schedule_ui_message_cleanup(c.env, chat_id, std::move(ids));
    }
    const auto commands = commands_for_bot(table, current_bot_key(cfg));
    const CommandRecord* start_record = nullptr;
    for (const auto* command : commands)
        if (text::to_lower(command->trigger) == "/start") {
            start_record = command;
            break;
        }
    const std::string username = c.env.run ? c.env.run->username : std::string();
    std::string welcome = build_start_message(cfg, start_record, username);
    RecentSummary recent;
    if (const auto user = co_await bot_user_row(c, user_id);
        user && user_is_approved(&*user) &&
        pyforms::truthy(user->value("show_recent_on_start", nlohmann::json(true))))
        recent = co_await start_recent_summary(c, user_id);
    if (recent.shown && !recent.text.empty())
        welcome += "\n\n" + recent.text;
    std::optional<LocalMediaPath> media;
    if (start_record != nullptr)
        media = co_await resolve_command_media(c, std::string(text::trim_unicode(start_record->media)));
    std::string fallback = "Invio media /start fallito, uso fallback testuale";
    co_await send_with_optional_media(c,
                                      chat_id,
                                      std::move(media),
                                      std::move(welcome),
                                      global_reply_keyboard(),
                                      mtproto::ParseMode::markdown,
                                      std::move(fallback));
    SendTextOptions menu;
    menu.buttons = start_menu_keyboard(cfg, commands, start_record, recent);
    std::string menu_text(kStartMenuText);
    (void)co_await send_text(c.env, chat_id, std::move(menu_text), std::move(menu), c.context());
}

asio::awaitable<void>
send_premium_message(Conversation& c, std::int64_t chat_id, const BotConfigView&, const CommandRecord& record)
{
    // The offer (its price list and plan buttons) comes from the Premium services.
    mtproto::InlineKeyboard configured;
    add_rows(configured, command_buttons_to_rows(record.buttons));
    PremiumOffer offer;
    if (c.services.premium != nullptr) {
        offer =
            co_await c.services.premium->premium_offer(c.env, record.response, std::move(configured.rows));
    } else {
        offer.text = text::trimmed_unicode(record.response);
        offer.keyboard = std::move(configured);
        offer.keyboard.rows.push_back(back_close_row());
    }
    auto text = std::move(offer.text);
    auto keyboard = std::move(offer.keyboard);
    auto media = co_await resolve_command_media(c, std::string(text::trim_unicode(record.media)));
    std::string fallback = "Invio media /premium fallito, uso fallback testuale";
    co_await send_with_optional_media(c,
                                      chat_id,
                                      std::move(media),
                                      std::move(text),
                                      std::move(keyboard),
                                      mtproto::ParseMode::markdown,
                                      std::move(fallback));
}

asio::awaitable<void> send_app_message(Conversation& c, std::int64_t chat_id)
{
    std::function<std::string()> read_apk = [] {
        return latest_android_apk_url();
    };
    const auto apk = co_await db_call<std::string>(*c.env.state, std::move(read_apk));
    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back({url_button("⬇️ Scarica APK", apk)});
    keyboard.rows.push_back({url_button("🌐 quiverly.app", app_home_url())});
    keyboard.rows.push_back(back_close_row());
    SendTextOptions options;
    options.buttons = std::move(keyboard);
    options.parse_mode = mtproto::ParseMode::markdown;
    (void)co_await send_text(c.env, chat_id, app_streaming_message(), std::move(options), c.context());
}

asio::awaitable<void>
send_configured_command(Conversation& c, std::int64_t chat_id, const CommandRecord& command)
{
    mtproto::InlineKeyboard keyboard;
    add_rows(keyboard, command_buttons_to_rows(command.buttons));
    keyboard.rows.push_back(back_close_row());
    const std::string media_value(text::trim_unicode(command.media));
    auto media = co_await resolve_command_media(c, media_value);
    if (!media && !media_value.empty())
        log::get("bot")->warn("Media comando non trovato, uso fallback testuale: {}", media_value);
    std::string fallback = "Invio media comando fallito, uso fallback testuale";
    // The response is the owner's Markdown, as the editor shows it converted.
    co_await send_with_optional_media(c,
                                      chat_id,
                                      std::move(media),
                                      markdown_to_html(command.response),
                                      std::move(keyboard),
                                      mtproto::ParseMode::html,
                                      std::move(fallback));
}

} // namespace qv::bot
