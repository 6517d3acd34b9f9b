/*
 * Makes one bot the primary bot of a list of channels, after checking its rights in each of them.
 * assign_primary_bot starts a runtime for the token, hands it to assign_with for the channel loop,
 * and closes it whether the loop succeeds or throws. For each channel the loop detects the rights,
 * saves them, tests them and only then sets the primary bot, so a failure leaves the earlier
 * channels changed and the later ones untouched.
 */
#include "identities/primary_bot_assignment.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "identities/library_bot_registry.h"

namespace qv::identities {

namespace {

using nlohmann::json;

std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a boolean or a number, so 1 and true both count as set. A missing key, a null or a
// string reads as false, which means a right is refused when in doubt.
bool flag_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    return it->is_number() && it->get<double>() != 0;
}

// Status text is only informative: an exception from the callback is swallowed so that it cannot
// stop an assignment halfway.
void say(const RunCallbacks& callbacks, const std::string& text)
{
    if (!callbacks.status)
        return;
    try {
        callbacks.status(text);
    } catch (...) {
    }
}

std::string title_of(const ChannelRecord& channel)
{
    for (const std::string* text : {&channel.title, &channel.name, &channel.channel_id})
        if (!text->empty())
            return *text;
    return "canale";
}

mtproto::Task<json> assign_with(const BotChannelServices& services,
                                const BotRuntime& runtime,
                                const std::string& key,
                                const std::vector<ChannelRecord>& channels,
                                mtproto::Client* main_client,
                                const RunCallbacks& callbacks)
{
    // The port interface has no set_primary_bot_for_channel, so the concrete catalogue is needed.
    // A null or different catalogue fails here, before any channel is checked or written.
    auto* catalog = dynamic_cast<MediaLibraryCatalog*>(services.catalog.get());
    if (catalog == nullptr)
        throw std::runtime_error("registro librerie non disponibile");
    const std::string bot = runtime.display_name();
    say(callbacks, "Bot pronto: " + bot);
    int libraries = 0;
    const int count = static_cast<int>(channels.size());
    for (int index = 1; index <= count; ++index) {
        const ChannelRecord& channel = channels[static_cast<std::size_t>(index - 1)];
        const std::string title = title_of(channel);
        say(callbacks, "Controllo permessi principali: " + bot + " -> " + title);
        // Named arguments only: GCC 12 relocates class temporaries made inside a co_await byte by byte.
        ChannelRecord checked = channel;
        json row = co_await detect_bot_channel_permissions(runtime, std::move(checked), main_client);
        json batch = json::array();
        batch.push_back(row);
        SaveAccessOptions options;
        options.source = kSourceSettingsSetPrimary;
        // The row is saved before the rights are tested, so a refused bot still has its current
        // rights on record.
        auto saved =
            co_await services.catalog->save_bot_channel_access_rows(std::move(batch), std::move(options));
        if (!saved.ok())
            throw std::runtime_error(saved.error().message);
        // All three rights are required. The error explains itself with the row's detail, then its
        // status, then a fixed phrase, taking the first that is not empty.
        if (!flag_of(row, "can_send") || !flag_of(row, "can_edit") || !flag_of(row, "can_delete")) {
            std::string detail = text_of(row, "detail");
            if (detail.empty())
                detail = text_of(row, "status");
            if (detail.empty())
                detail = "permessi insufficienti";
            throw std::runtime_error(
                bot + " non puo' diventare principale su " + title +
                ": servono invio, modifica e cancellazione messaggi. Dettaglio: " + detail);
        }
        std::string channel_id = channel.channel_id;
        std::string primary_key = key;
        auto primary =
            co_await catalog->set_primary_bot_for_channel(std::move(channel_id), std::move(primary_key));
        if (!primary.ok())
            throw std::runtime_error(primary.error().message);
        // Adds up the per-channel counts; a reply without the field adds 0.
        libraries += primary->value("libraries", 0);
        if (callbacks.progress) {
            try {
                callbacks.progress(index, count, json::object());
            } catch (...) {
            }
        }
    }
    // Reached only when no channel threw, so the full channel count is also the number assigned.
    co_return json{{"channels", count}, {"libraries", libraries}};
}

} // namespace

mtproto::Task<json> assign_primary_bot(const BotChannelServices& services,
                                       std::string token,
                                       std::vector<ChannelRecord> channels,
                                       mtproto::Client* main_client,
                                       RunCallbacks callbacks)
{
    const std::string key = bot_key(token);
    const auto records = normalize_channel_records(channels);
    say(callbacks, "Avvio bot selezionato per verifica permessi...");
    std::string started_token = token;
    // If the start itself throws, the exception leaves from here, as there is no runtime yet to
    // close.
    BotRuntime runtime = co_await start_bot_runtime(services, std::move(started_token), main_client);
    // C++ forbids co_await inside a catch handler. The exception is therefore parked here, the
    // runtime is closed outside the handler, and the exception is rethrown afterwards.
    std::exception_ptr failure;
    json result;
    try {
        result = co_await assign_with(services, runtime, key, records, main_client, callbacks);
    } catch (...) {
        failure = std::current_exception();
    }
    std::vector<BotRuntime> started;
    // assign_with holds the runtime by reference, so it may be moved away only once that call has
    // finished.
    started.push_back(std::move(runtime));
    co_await close_bot_runtimes(std::move(started));
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace qv::identities
