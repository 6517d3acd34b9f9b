#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/client.h"
#include "storage/formats/channel_id_forms.h"

namespace qv {
class BlockingRunner;
}

namespace qv::identities {

/// The account's own user id as text, or empty: the client's cached id, else asked once with get_me
/// (the client keeps it). Any failure gives empty. Thread: the client's loop.
mtproto::Task<std::string> client_self_user_id(mtproto::Client* client);

/// The peers to try, in order, for a stored channel id, with the account's own chat resolved to "me":
/// a Saved Messages alias gives "me" alone; the own user id gives "me" and then the id; a reference that
/// the index marks as Saved Messages gives "me" alone; anything else the plain candidates.
/// `db_path` empty: the index database of the settings. Thread: the client's loop (one short query).
mtproto::Task<std::vector<storage::PeerRef>>
mtproto_entity_candidates_for_client(mtproto::Client* client,
                                     std::string value,
                                     std::string message_id = {},
                                     std::optional<std::filesystem::path> db_path = std::nullopt);
/// The same with the index query (and the settings read it needs) on `runner`, off the client's loop.
mtproto::Task<std::vector<storage::PeerRef>>
mtproto_entity_candidates_for_client(mtproto::Client* client,
                                     std::string value,
                                     std::string message_id,
                                     std::optional<std::filesystem::path> db_path,
                                     BlockingRunner& runner);

/// The client's form of a candidate: "me" becomes the own-chat peer, integers and other texts stay.
[[nodiscard]] mtproto::PeerRef to_client_peer(const storage::PeerRef& peer);

} // namespace qv::identities
