#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identities/profile_cache.h"
#include "mtproto/client.h"

namespace qv {
class Clock;
class WorkerPool;
} // namespace qv

// The account card of the Settings page: who the account is and how many channels and groups it runs or
// belongs to. The coroutines run on the account's loop; the photo is written on the worker pool.
namespace qv::identities {

struct ProfileStats
{
    std::int64_t channels_admin = 0;
    std::int64_t channels_member = 0;
    std::int64_t groups_admin = 0;
    std::int64_t groups_member = 0;
    bool operator==(const ProfileStats&) const = default;
};

/// What a profile load hands to the card: a failed load carries `error` and neither user nor counts.
struct ProfilePayload
{
    std::optional<UserProfile> user; // none: the account query failed
    ProfileStats stats;
    std::string error;
};

/// The dialogs counted in order: a megagroup or a basic group is a group, any other channel a channel;
/// administered when the account created it or holds admin rights there. Users, bots and chats that are
/// gone (left, deactivated) count nowhere.
[[nodiscard]] ProfileStats count_profile_dialogs(const std::vector<mtproto::Dialog>& dialogs);

/// get_user_info (the photo written to `image_path` when the account has one), then every dialog.
mtproto::Task<ProfilePayload>
collect_account_profile(WorkerPool& pool, mtproto::Client& client, std::filesystem::path image_path);

using ProfileCollection = std::function<mtproto::Task<ProfilePayload>()>;

/// The collection bounded by `bound` on `clock`: when the bound runs out first the answer is a payload with
/// the time-out as its error, and the collection goes on unseen (it is not cancelled); its result is
/// dropped. A collection that throws gives its text as the error.
mtproto::Task<ProfilePayload> bounded_profile_collection(Clock& clock,
                                                         std::chrono::steady_clock::duration bound,
                                                         ProfileCollection collect);

} // namespace qv::identities
