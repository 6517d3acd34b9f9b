#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

// The required-channel gate: a bot reserved to the members of some channels shows everyone else the
// "Accesso riservato" prompt with a join button per missing channel and a check button. Answers are cached
// briefly (a member 120 s, a non-member 3 s) so a member's use costs no Telegram call.
namespace qv::bot {

struct BotEnv;
struct UpdateContext;

inline constexpr double kMemberTtlSec = 120.0;
inline constexpr double kNonMemberTtlSec = 3.0;
inline constexpr double kChannelInfoTtlSec = 600.0;
inline constexpr double kInviteTtlSec = 43200.0;
inline constexpr double kPromptIntervalSec = 12.0;
inline constexpr double kCheckTimeoutSec = 4.0;
inline constexpr double kSlowCheckMs = 1200.0;
inline constexpr std::string_view kTelegramLinkHost = "t.me";

struct ChannelInfo
{
    std::string key, raw, title, url;
    std::optional<mtproto::Entity> entity;
};

/// The gate's caches, on monotonic seconds. Thread: the bot loop only.
struct MembershipCaches
{
    struct Answer
    {
        bool member = false;
        double expires = 0;
    };

    struct Info
    {
        ChannelInfo info;
        double expires = 0;
    };

    struct Invite
    {
        std::string link;
        double expires = 0;
    };

    std::map<std::pair<std::int64_t, std::string>, Answer> answers;
    std::map<std::string, Info, std::less<>> infos;
    std::map<std::string, Invite, std::less<>> invites;
    std::map<std::int64_t, double> last_prompt;

    /// Drops every entry whose lifetime has passed (a prompt time after 12 s).
    void prune(double now);
    void forget_user(std::int64_t user_id);
};

/// Blanks collapsed, trimmed, the scheme before the link host dropped, lower case.
[[nodiscard]] std::string channel_key(std::string_view reference);
/// What the entity lookup is given for a reference.
[[nodiscard]] mtproto::PeerRef channel_lookup_ref(std::string_view reference);
/// The public URL a reference gives by itself (a public link, or @name); empty otherwise.
[[nodiscard]] std::string reference_public_url(std::string_view reference);
/// True for a single word that is /start, with or without an @bot suffix, in any case.
[[nodiscard]] bool message_is_start_only(std::string_view text);
/// Creator, admin and member pass; banned and left do not.
[[nodiscard]] bool participant_is_member(mtproto::ParticipantKind kind);
/// The prompt's HTML.
[[nodiscard]] std::string membership_message(const std::vector<ChannelInfo>& missing);
[[nodiscard]] mtproto::InlineKeyboard membership_keyboard(const std::vector<ChannelInfo>& missing);

struct GateOptions
{
    bool allow_start = false;
    bool force_refresh = false;
    bool force_prompt = false;
    bool answer_event = true;
};

/// The gate for a private message or a button press: true when the user may go on; false once the user
/// has been prompted (or could not be). A failed prompt send leaves it as the exception.
boost::asio::awaitable<bool> ensure_required_membership(BotEnv& env,
                                                        const mtproto::Update& update,
                                                        GateOptions options,
                                                        UpdateContext* context);

} // namespace qv::bot
