/*
 * Turns a stored channel id into the ordered peers a Telegram client can try, and each of those
 * into the client's own peer type. The checks go from cheap to costly: the alias test on the text,
 * the account's own id, then the index query on a runner, with the plain candidates last. The text
 * "me" marks the own chat between the two halves: the candidate functions put it in and
 * to_client_peer turns it back into Self.
 */
#include "identities/channel_peer_candidates.h"

#include <algorithm>

#include "base/blocking_runner.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "storage/index/channel_id_lookup.h"

namespace qv::identities {

namespace {
constexpr const char* kOwnChat = "me";

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

mtproto::Task<std::string> client_self_user_id(mtproto::Client* client)
{
    if (client == nullptr)
        co_return std::string();
    if (auto cached = client->self_id())
        co_return std::to_string(*cached);
    try {
        const mtproto::User me = co_await client->get_me();
        co_return me.id != 0 ? std::to_string(me.id) : std::string();
    } catch (const std::exception& error) {
        log::get("quiverly.channel_ids")->debug("get_me non riuscito: {}", error.what());
        co_return std::string();
    }
}

mtproto::Task<std::vector<storage::PeerRef>>
mtproto_entity_candidates_for_client(mtproto::Client* client,
                                     std::string value,
                                     std::string message_id,
                                     std::optional<std::filesystem::path> db_path)
{
    // The runner lives in this coroutine's frame, and the co_await keeps that frame alive until
    // the inner task ends. Handing back the inner task without awaiting it would leave it a
    // dangling reference.
    InlineRunner inline_runner;
    co_return co_await mtproto_entity_candidates_for_client(
        client, std::move(value), std::move(message_id), std::move(db_path), inline_runner);
}

mtproto::Task<std::vector<storage::PeerRef>>
mtproto_entity_candidates_for_client(mtproto::Client* client,
                                     std::string value,
                                     std::string message_id,
                                     std::optional<std::filesystem::path> db_path,
                                     BlockingRunner& runner)
{
    if (storage::is_saved_messages_peer(value))
        co_return std::vector<storage::PeerRef>{std::string(kOwnChat)};
    const std::string trimmed(text::trim_ascii(value));
    if (all_digits(trimmed)) {
        const std::string own_id = co_await client_self_user_id(client);
        // Digit text too long for 64 bits gives no number and goes on to the index query. The ids
        // are compared as text, so "0123" does not match the own id "123".
        const auto number = parse_int64(trimmed);
        if (!own_id.empty() && own_id == trimmed && number)
            co_return std::vector<storage::PeerRef>{std::string(kOwnChat), *number};
    }
    // Capturing by reference works because this coroutine stays suspended, with its parameters in
    // place, until the job has finished.
    const bool saved = co_await run_blocking<bool>(runner, [&value, &message_id, &db_path] {
        return db_path ? storage::index::is_saved_messages_reference(
                             value, message_id, *db_path, storage::index::IdentifierKeys::current())
                       : storage::index::is_saved_messages_reference(value, message_id);
    });
    if (saved)
        co_return std::vector<storage::PeerRef>{std::string(kOwnChat)};
    co_return storage::mtproto_entity_candidates(value);
}

mtproto::PeerRef to_client_peer(const storage::PeerRef& peer)
{
    if (const auto* number = std::get_if<std::int64_t>(&peer))
        return mtproto::PeerRef(static_cast<mtproto::PeerId>(*number));
    const auto& text = std::get<std::string>(peer);
    if (text == kOwnChat)
        return mtproto::PeerRef(mtproto::Self{});
    return mtproto::PeerRef(text);
}

} // namespace qv::identities
