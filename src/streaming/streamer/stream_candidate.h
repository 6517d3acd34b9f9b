#pragma once

#include <memory>
#include <string>

namespace mtproto {
class Client;
}

namespace qv::streaming {

/// The label of the user account among stream candidates.
inline constexpr const char* kMainUserLabel = "main-user";

/// A client that may read a message: a pool bot (its label, true) or the user account ("main-user",
/// false). Clients compare by identity.
struct StreamCandidate
{
    std::shared_ptr<mtproto::Client> client;
    std::string label;
    bool is_bot = false;
};

} // namespace qv::streaming
