/*
 * Answers the button that sends a whole folder, or the page on view, into the chat. The request
 * passes the access checks, claims the action so that the same one cannot run twice, and reads the
 * files with their source references on the database runner. All references go out in one batch
 * copy, whose result slots are then traced back to the files for the accounting. A summary and a
 * delete button for the sent messages close the run.
 */
#include "bot/conversation/send_all.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/library/browse.h"
#include "bot/ports/conversation_delivery.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_guards.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

// Tells a cancelled Asio operation from an ordinary failure, so that the handlers below pass it
// on.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Gives the claim back on every way out of the coroutine: early return, exception or destruction
// of the suspended frame. finish_user_action is called with an empty key too, when the claim was
// refused. It must be built in place, as a copy would finish the same claim twice.
struct ClaimRelease
{
    BotState& state;
    Clock& clock;
    std::optional<ActionKey> key;

    ~ClaimRelease() { finish_user_action(state, clock, key); }
};

/// The batch's files: the page's (its subfolders ignored) or the folder's, the first 40, each with its
/// references.
struct Batch
{
    std::vector<library::FileRow> files;
    // Runs parallel to `files`: refs[i] belongs to files[i], and a file without references keeps
    // an empty list.
    std::vector<std::vector<DeliverySourceRef>> refs;
};

// Blocking. `end` is read without a test whenever `start` is set, so callers must give both, as
// send_all_callback does.
Batch read_batch_now(const std::string& folder,
                     std::optional<std::int64_t> start,
                     std::optional<std::int64_t> end,
                     ConversationDelivery* delivery)
{
    Batch batch;
    if (start) {
        // At least one entry is asked for: 30 to 45 gives 15, and an end equal to the start gives
        // 1.
        const auto size = std::max<std::int64_t>(1, *end - *start);
        try {
            auto page = library::get_folder_browse_page(folder, *start, size);
            // Thrown so that an error result and a real exception share the one warning below.
            if (!page.ok())
                throw std::runtime_error(page.error().message);
            batch.files = std::move(page.value().files);
        } catch (const std::exception& e) {
            log::get("bot")->warn(
                "Pagina invio multiplo non disponibile parent={} offset={}: {}", folder, *start, e.what());
        }
    } else {
        // A failed read leaves the batch empty, which the caller reports as a folder without
        // files.
        try {
            auto contents = library::get_folder_contents(folder);
            if (contents.ok())
                batch.files = std::move(contents.value().files);
        } catch (const std::exception&) {
        }
    }
    // Cut before the loop, so no references are looked up for files that will not be sent. The
    // limit holds for a page as well.
    if (batch.files.size() > kSendAllMaxFiles)
        batch.files.resize(kSendAllMaxFiles);
    for (const auto& file : batch.files) {
        std::vector<DeliverySourceRef> refs;
        // The try block stands inside the loop so that one bad file loses only its own references.
        // The push_back comes after it and runs in either case, which keeps both lists the same
        // length.
        try {
            if (delivery != nullptr)
                refs = delivery->expand_file_source_refs(file.message_id, file.channel_id, file.file_name);
        } catch (const std::exception& e) {
            log::get("bot")->debug(
                "Espansione file fallita ref={}:{}: {}", file.channel_id, file.message_id, e.what());
        }
        batch.refs.push_back(std::move(refs));
    }
    return batch;
}

// Takes the text by value, so the coroutine's frame owns it while the send is suspended.
asio::awaitable<void> notice(Conversation& c, std::int64_t chat, std::string text)
{
    co_await send_notice(c.env, chat, std::move(text), c.context());
}

} // namespace

// The order of the checks decides which notice a user gets: registration comes before Premium, and
// both come before the folder is looked up. `answered` says that the callback query already has
// its answer, so no toast is sent.
asio::awaitable<void> send_all_callback(Conversation& c,
                                        const mtproto::CallbackQuery& query,
                                        std::string folder,
                                        std::optional<std::int64_t> start,
                                        std::optional<std::int64_t> end,
                                        bool answered)
{
    const auto chat = query.chat;
    const auto user_id = query.sender.id;
    if (!answered) {
        std::string preparing = "Preparo i file...";
        co_await answer_toast(c, query, std::move(preparing));
    }
    if (folder.empty()) {
        auto text1 = bot_text("errors.data_invalid");
        co_await notice(c, chat, std::move(text1));
        co_return;
    }
    const auto user = co_await bot_user_row(c, user_id);
    // Points into `user`, which must stay alive and unchanged as long as `row` is used; null when
    // there is no record.
    const nlohmann::json* row = user ? &*user : nullptr;
    if (!user_is_approved(row)) {
        auto text2 =
            status_message("🔐", "Accesso richiesto", "Per inoltrare devi prima registrarti con /login.");
        co_await notice(c, chat, std::move(text2));
        co_return;
    }
    if (!user_is_premium_or_above(row)) {
        auto text3 =
            status_message("⭐", "Premium richiesto", "Devi essere utente Premium per usare Scarica tutti.");
        co_await notice(c, chat, std::move(text3));
        co_return;
    }
    std::function<bool()> monitored = [folder] {
        return folder_in_live_library(folder);
    };
    if (!co_await db_call<bool>(*c.env.state, std::move(monitored))) {
        std::string text4 = "La cartella non è più disponibile nel catalogo.";
        co_await notice(c, chat, std::move(text4));
        co_return;
    }
    // Puts the range in order before it is used for the claim and the read: -5 without an end
    // becomes 0 to 0, and 30 to 20 becomes 30 to 30. Without a start the whole folder is meant and
    // `end` is ignored.
    if (start) {
        start = std::max<std::int64_t>(0, *start);
        end = std::max(*start, end.value_or(*start));
    }
    // The range is part of the claim, so "abc:0:15" and "abc:15:30" can run side by side, while a
    // second press for the same page is refused.
    const auto target = start ? folder + ":" + std::to_string(*start) + ":" + std::to_string(*end) : folder;
    // Claimed after the checks, so a refused request does not use up the action, and held until
    // the coroutine ends, summary and delete button included.
    ClaimRelease claim{*c.env.state,
                       *c.env.clock,
                       claim_user_action(*c.env.state, *c.env.clock, user_id, "sendall", target)};
    if (!claim.key) {
        std::string text5 = "Questo inoltro è già in corso o è stato appena completato.";
        co_await notice(c, chat, std::move(text5));
        co_return;
    }
    auto* delivery = c.services.conversation_delivery;
    std::function<Batch()> read = [folder, start, end, delivery] {
        return read_batch_now(folder, start, end, delivery);
    };
    auto batch = co_await db_call<Batch>(*c.env.state, std::move(read));
    if (batch.files.empty()) {
        auto text6 = bot_text("messages.no_files");
        co_await notice(c, chat, std::move(text6));
        co_return;
    }
    // Flattens the references for a single copy call and notes in `owner` which file each came
    // from. Two references for the first file and one for the second give owner = 0, 0, 1.
    std::vector<DeliverySourceRef> refs;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < batch.refs.size(); ++i)
        for (auto& ref : batch.refs[i]) {
            refs.push_back(std::move(ref));
            owner.push_back(i);
        }
    BatchCopyResult copied;
    if (delivery != nullptr && !refs.empty()) {
        try {
            // `refs` is passed without a move and stays alive in this frame until the copy has
            // finished.
            auto task = delivery->copy_source_messages_batch(c.env, c.update, chat, refs);
            copied = co_await std::move(task);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            copied.failure = DeliveryFailure::other;
            copied.error = e.what();
        }
    }
    // None of these branches returns: slots that were filled before the failure are still counted,
    // accounted for and offered for deletion. The last case is only logged.
    if (copied.failure == DeliveryFailure::source_channel) {
        auto text7 =
            status_message("⚠️", "Canale non disponibile", "Il bot non gestisce il canale sorgente.");
        co_await notice(c, chat, std::move(text7));
    } else if (copied.failure == DeliveryFailure::not_writable) {
        auto text8 = status_message("✋", "Permessi insufficienti", "Non posso scrivere in questa chat.");
        co_await notice(c, chat, std::move(text8));
    } else if (copied.failure == DeliveryFailure::other) {
        log::get("bot")->error("Invio multiplo batch fallito folder={}: {}", folder, copied.error);
    }

    // Slot i answers reference i, and an empty slot is a message that did not arrive. With owner =
    // 0, 0, 1 and the middle slot empty, `ids` gets two entries and per_file becomes 1, 1. The
    // loop stops at the shorter list, so a result without slots counts nothing.
    std::vector<std::int32_t> ids;
    std::vector<std::int64_t> per_file(batch.files.size(), 0);
    for (std::size_t i = 0; i < copied.slots.size() && i < owner.size(); ++i)
        if (copied.slots[i]) {
            ids.push_back(*copied.slots[i]);
            ++per_file[owner[i]];
        }
    // The accounting stays off the copy's path: one background task per file that arrived.
    for (std::size_t i = 0; i < batch.files.size(); ++i) {
        if (per_file[i] == 0 || delivery == nullptr)
            continue;
        const auto file = batch.files[i];
        const auto count = per_file[i];
        // The lambda captures nothing, because it is destroyed at the end of this pass while its
        // coroutine may still run. Values passed as parameters live in the coroutine's own frame;
        // `env` and `services` are not copied and must outlive the task.
        auto work = [](BotEnv& env,
                       ConversationDelivery* services,
                       std::int64_t who,
                       nlohmann::json who_row,
                       library::FileRow f,
                       std::int64_t n) -> asio::awaitable<void> {
            co_await services->post_delivery_accounting(
                env, who, std::move(who_row), f.message_id, f.channel_id, n, true, false);
        };
        c.tasks.schedule_delivery_background(c.env,
                                             work(c.env, delivery, user_id, *user, file, count),
                                             "sendall-accounting-" + std::to_string(user_id) + "-" +
                                                 file.message_id.substr(0, 24));
    }
    // Counts messages, not files: a file with two references that both arrived adds 2. It is built
    // before the summary's own id joins the list, so the summary is not counted.
    const auto body = "Messaggi inviati: " + std::to_string(ids.size()) +
                      (start ? " della pagina visualizzata." : " della cartella, massimo 40.");
    auto summary_text = status_message("✅", "Inoltro completato", body);
    auto options = SendTextOptions();
    auto summary = co_await send_text(c.env, chat, std::move(summary_text), std::move(options), c.context());
    // With its id in the list, the summary is deleted together with the files.
    if (summary && summary->id > 0)
        ids.push_back(static_cast<std::int32_t>(summary->id));
    // The files have already been sent, so a failure to send the delete button is only logged.
    if (!ids.empty()) {
        try {
            std::string title = "Opzioni";
            std::string label = "Elimina";
            (void)co_await send_deleter_for_ids(
                c.env, chat, std::move(ids), std::move(title), std::move(label), c.context());
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->warn("Opzioni invio multiplo non inviate: {}", e.what());
        }
    }
}

} // namespace qv::bot
