/*
 * Lets an update through only when its sender is a member of the required channels, and otherwise
 * sends a prompt with links to those that are missing. ensure_required_membership walks the
 * configured references: resolve_channel turns each into a title, a link and an entity,
 * check_member asks Telegram about the user, and send_membership_required writes the prompt.
 * Infos, invite links, answers and prompt times are kept in the MembershipCaches of the bot's
 * state, with times in seconds of the steady clock. Failures count as not being a member;
 * cancellation is passed on everywhere.
 */
#include "bot/conversation/membership_gate.h"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_timeout.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/renderers.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_guards.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

log::Logger& gate_log()
{
    return *log::get("bot");
}

// Seconds on the steady clock, so a change of the system time neither revives nor kills a cache
// entry. Every expiry here is on this scale, and so must be the value given to prune.
double monotonic(Clock& clock)
{
    return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
}

// A run of blanks is remembered and written as one space when the next character comes, so "a \t
// b" becomes "a b". The text is trimmed first, so no space can land at the start.
std::string collapse_blanks(std::string_view text)
{
    std::string out;
    bool blank = false;
    for (const char c : text::trim_ascii(text)) {
        if (text::is_ascii_blank(c)) {
            blank = true;
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

/// The path of a link on the Telegram link host ("https://", "http://" or no scheme), or none.
std::optional<std::string> link_path(std::string_view reference, bool* had_scheme = nullptr)
{
    std::string_view rest = reference;
    bool scheme = false;
    for (const std::string_view s : {"https://", "http://"}) {
        // The comparison ignores case, and substr shortens itself on a text smaller than the
        // scheme. One scheme at most is removed.
        if (text::to_lower_ascii(rest.substr(0, s.size())) == s) {
            rest.remove_prefix(s.size());
            scheme = true;
            break;
        }
    }
    // The slash belongs to the comparison: without it a longer host name that begins in the same
    // way would pass as the link host.
    const std::string host_slash = std::string(kTelegramLinkHost) + "/";
    if (text::to_lower_ascii(rest.substr(0, host_slash.size())) != host_slash) {
        // The bare host is still a link, with an empty path, which private_link_path then treats
        // as having no public name.
        if (text::to_lower_ascii(rest) == kTelegramLinkHost)
            rest = {};
        else
            return std::nullopt;
    } else {
        // Lower case is used for comparing only. The returned path keeps its letters, since the
        // code in an invite link is case sensitive.
        rest.remove_prefix(host_slash.size());
    }
    if (had_scheme != nullptr)
        *had_scheme = scheme;
    return std::string(rest);
}

// Paths with no public username to extract: the bare host, both forms of invite link and links by
// internal id.
bool private_link_path(std::string_view path)
{
    return path.empty() || path.starts_with('+') || path.starts_with("joinchat/") || path.starts_with("c/");
}

// Cuts at the first slash, question mark or hash and drops leading at signs: "name/15?x" and
// "@name" both give "name".
std::string first_segment(std::string_view path)
{
    auto segment = path.substr(0, path.find_first_of("/?#"));
    while (segment.starts_with('@'))
        segment.remove_prefix(1);
    return std::string(segment);
}

std::string entity_username(const mtproto::Entity& entity)
{
    if (const auto* channel = std::get_if<mtproto::Channel>(&entity))
        return channel->username;
    if (const auto* user = std::get_if<mtproto::User>(&entity))
        return user->username;
    return {};
}

// A user has no title here, so resolve_channel falls back to the username.
std::string entity_title(const mtproto::Entity& entity)
{
    if (const auto* channel = std::get_if<mtproto::Channel>(&entity))
        return channel->title;
    if (const auto* chat = std::get_if<mtproto::Chat>(&entity))
        return chat->title;
    return {};
}

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

bool is_timeout(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::timed_out;
}

// Searches the lower-cased kind name and message together, because the same condition can appear
// in either. The result only decides whether check_member logs a warning; the user is no member in
// both cases.
bool not_participant_error(const std::exception& e)
{
    std::string text;
    if (const auto* error = dynamic_cast<const mtproto::Error*>(&e))
        text = std::string(error->kind_name()) + " ";
    text = text::to_lower_ascii(text + e.what());
    for (const auto* marker : {"usernotparticipant",
                               "user_not_participant",
                               "not a participant",
                               "participant_id_invalid",
                               "user not found"})
        if (text.find(marker) != std::string::npos)
            return true;
    return false;
}

// Returns a cached link while it is valid, otherwise asks Telegram for one. A failure gives an
// empty string and is not stored here, so the next resolution of the channel asks again.
asio::awaitable<std::string>
export_invite(BotEnv& env, const std::string& key, const std::optional<mtproto::Entity>& entity)
{
    auto& caches = env.state->conversation().membership;
    const double now = monotonic(*env.clock);
    if (const auto it = caches.invites.find(key); it != caches.invites.end() && it->second.expires > now)
        co_return it->second.link;
    if (!entity || !env.run || !env.run->client)
        co_return std::string();
    std::string link;
    try {
        link = co_await env.run->client->export_invite(mtproto::PeerRef(mtproto::input_peer(*entity)));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        gate_log().warn("membership: creazione link invito fallita channel={}: {}", key, e.what());
        co_return std::string();
    }
    // The expiry counts from the end of the request, not from the time read on entry. An empty
    // link is not cached.
    if (!link.empty())
        caches.invites[key] = {link, monotonic(*env.clock) + kInviteTtlSec};
    co_return link;
}

// Builds what the prompt and the check need to know of a channel. A failed lookup does not throw:
// the info comes back without an entity and is cached like a good one, so the lookup is repeated
// only after it expires.
asio::awaitable<ChannelInfo> resolve_channel(BotEnv& env, const std::string& reference)
{
    auto& caches = env.state->conversation().membership;
    // The normalised key is for the caches; the raw text keeps its case for the lookup, the link
    // and the title.
    const auto key = channel_key(reference);
    const double now = monotonic(*env.clock);
    if (const auto it = caches.infos.find(key); it != caches.infos.end() && it->second.expires > now)
        co_return it->second.info;
    ChannelInfo info;
    info.key = key;
    info.raw = std::string(text::trim_ascii(reference));
    try {
        // Thrown inside the block on purpose of control flow: a missing client takes the same path
        // as a failed lookup, with a log line and an info that has no entity.
        if (!env.run || !env.run->client)
            throw std::runtime_error("client non disponibile");
        info.entity = co_await env.run->client->get_entity(channel_lookup_ref(info.raw));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        gate_log().warn("membership: canale non risolvibile {}: {}", info.raw, e.what());
    }
    std::string title = info.entity ? entity_title(*info.entity) : std::string();
    const std::string username = info.entity ? entity_username(*info.entity) : std::string();
    // The title falls back from the entity's title to its username, then to the configured
    // reference, then to a fixed text, so it is never empty.
    if (title.empty())
        title = username;
    if (title.empty())
        title = info.raw;
    info.title = title.empty() ? std::string("Canale richiesto") : title;
    // Sources in order: the reference itself, the username, an exported invite. The invite comes
    // last because it may need a request to Telegram; a numeric id of a channel without a username
    // ends there.
    info.url = reference_public_url(info.raw);
    if (info.url.empty() && !username.empty())
        info.url = "https://" + std::string(kTelegramLinkHost) + "/" + username;
    if (info.url.empty())
        info.url = co_await export_invite(env, key, info.entity);
    caches.infos[key] = {info, monotonic(*env.clock) + kChannelInfoTtlSec};
    co_return info;
}

asio::awaitable<bool>
check_member(BotEnv& env, std::int64_t user_id, const ChannelInfo& info, bool force_refresh)
{
    auto& caches = env.state->conversation().membership;
    const auto cache_key = std::make_pair(user_id, info.key);
    // Forcing skips only the reading of the cache. The fresh answer is stored below and serves the
    // following checks.
    if (!force_refresh) {
        const auto it = caches.answers.find(cache_key);
        if (it != caches.answers.end() && it->second.expires > monotonic(*env.clock))
            co_return it->second.member;
    }
    // Stays false when there is no entity or no client to ask, so a channel that cannot be
    // resolved keeps its gate closed.
    bool member = false;
    if (info.entity && env.run && env.run->client) {
        const auto started = env.clock->steady_now();
        try {
            auto client = env.run->client;
            // The request is bounded, so a slow reply cannot hold up the update; the limit in
            // seconds is a double and has to be converted to the steady clock's duration.
            const auto participant = co_await with_timeout(
                *env.clock,
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(kCheckTimeoutSec)),
                client->get_participant(mtproto::PeerRef(mtproto::input_peer(*info.entity)),
                                        mtproto::PeerRef(static_cast<mtproto::PeerId>(user_id))));
            // A banned or departed user is a participant record too, and no member.
            member = participant_is_member(participant.kind);
            const double ms =
                std::chrono::duration<double, std::milli>(env.clock->steady_now() - started).count();
            if (ms > kSlowCheckMs)
                gate_log().info(
                    "membership: verifica lenta user={} channel={} {:.0f}ms", user_id, info.key, ms);
        } catch (const std::exception& e) {
            // Timeout and cancellation are the same exception type with different codes. A timeout
            // is an answer of "no member", while cancellation is rethrown and so never reaches the
            // cache.
            if (is_timeout(e)) {
                gate_log().warn("membership: timeout verifica user={} channel={} dopo {:.1f}s",
                                user_id,
                                info.key,
                                kCheckTimeoutSec);
            } else if (is_cancel(e)) {
                throw;
            } else if (!not_participant_error(e)) {
                if (dynamic_cast<const mtproto::Error*>(&e) != nullptr)
                    gate_log().warn("membership: impossibile verificare user={} channel={}: {}",
                                    user_id,
                                    info.key,
                                    e.what());
                else
                    gate_log().warn(
                        "membership: errore verifica user={} channel={}: {}", user_id, info.key, e.what());
            }
            member = false;
        }
    }
    // The lifetime depends on the answer. Failed checks are stored too, as non-members, so a
    // failing channel is not asked again on each update.
    caches.answers[cache_key] = {member, monotonic(*env.clock) + (member ? kMemberTtlSec : kNonMemberTtlSec)};
    co_return member;
}

asio::awaitable<void> send_membership_required(BotEnv& env,
                                               const mtproto::Update& update,
                                               const std::vector<ChannelInfo>& missing,
                                               bool answer_event,
                                               bool force_prompt,
                                               UpdateContext* context)
{
    std::int64_t user = sender_id_of(update);
    if (user <= 0)
        user = chat_id_of(update);
    if (answer_event) {
        // The alert goes out before the interval test below, so a press is answered even when the
        // prompt is held back. If it fails, the prompt is still attempted.
        if (const auto* query = std::get_if<mtproto::CallbackQuery>(&update);
            query && env.run && env.run->client) {
            try {
                std::string alert = "Devi essere membro dei canali richiesti.";
                co_await env.run->client->answer_callback(query->query_id, std::move(alert), true);
            } catch (const std::exception& e) {
                if (is_cancel(e))
                    throw;
            }
        }
    }
    auto& caches = env.state->conversation().membership;
    const double now = monotonic(*env.clock);
    // Without force, a user gets one prompt per interval, however many updates arrive.
    if (!force_prompt) {
        const auto it = caches.last_prompt.find(user);
        if (it != caches.last_prompt.end() && now - it->second < kPromptIntervalSec)
            co_return;
    }
    // Stamped before the send is awaited, so another update handled in the meantime already finds
    // it and does not prompt twice. A forced prompt restarts the interval too.
    caches.last_prompt[user] = now;
    // HTML mode goes with membership_message, which writes anchors and escapes titles and links.
    // The prompt is sent to the user's id, not to the chat where the update came from.
    SendTextOptions options;
    options.parse_mode = mtproto::ParseMode::html;
    options.buttons = membership_keyboard(missing);
    (void)co_await send_text(env, user, membership_message(missing), std::move(options), context);
}

} // namespace

// Removes exactly what the lookups would no longer use: they accept an entry while its expiry is
// above now, and a prompt time while the interval has not passed. Pruning therefore changes no
// answer and only frees memory.
void MembershipCaches::prune(double now)
{
    std::erase_if(answers, [now](const auto& item) { return item.second.expires <= now; });
    std::erase_if(infos, [now](const auto& item) { return item.second.expires <= now; });
    std::erase_if(invites, [now](const auto& item) { return item.second.expires <= now; });
    std::erase_if(last_prompt, [now](const auto& item) { return now - item.second >= kPromptIntervalSec; });
}

// Drops the user's answers for all channels and the prompt time, so the next update is checked and
// prompted afresh. Channel infos and invites do not belong to a user and stay.
void MembershipCaches::forget_user(std::int64_t user_id)
{
    std::erase_if(answers, [user_id](const auto& item) { return item.first.first == user_id; });
    last_prompt.erase(user_id);
}

// Gives spellings of one reference the same cache key by collapsing blanks, dropping the scheme of
// a Telegram link and lowering the case. The cut uses a length found in the lowered copy, which
// holds because ASCII lowering keeps every position.
std::string channel_key(std::string_view reference)
{
    auto key = collapse_blanks(reference);
    const auto lower = text::to_lower_ascii(key);
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (lower.starts_with(std::string(scheme) + std::string(kTelegramLinkHost))) {
            key = key.substr(scheme.size());
            break;
        }
    }
    return text::to_lower(key);
}

mtproto::PeerRef channel_lookup_ref(std::string_view reference)
{
    const std::string ref(text::trim_ascii(reference));
    if (auto path = link_path(ref)) {
        // Passed on whole: cutting it to a segment would lose the invite code.
        if (private_link_path(*path))
            return mtproto::PeerRef(ref);
        // A public link is reduced to its name, so a link to "Name/15" is looked up as "@Name".
        return mtproto::PeerRef("@" + first_segment(*path));
    }
    if (ref.starts_with('@'))
        return mtproto::PeerRef(ref);
    std::string_view digits = ref;
    const bool negative = digits.starts_with('-');
    if (negative)
        digits.remove_prefix(1);
    // Eighteen digits at most keep the conversion and the addition below inside 64 bits. Longer
    // numbers fall through and are passed on as text.
    if (!digits.empty() && digits.size() <= 18 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
        const auto value = std::stoll(std::string(digits));
        if (negative)
            return mtproto::PeerRef(static_cast<mtproto::PeerId>(-value));
        // An unsigned number of nine digits or more is turned into the negative channel form:
        // 1234567890 becomes -1001234567890. A shorter one such as 12345678 is kept, and a number
        // written with a minus was returned above unchanged.
        if (ref.size() >= 9)
            return mtproto::PeerRef(static_cast<mtproto::PeerId>(-(1'000'000'000'000LL + value)));
        return mtproto::PeerRef(static_cast<mtproto::PeerId>(value));
    }
    return mtproto::PeerRef(ref);
}

std::string reference_public_url(std::string_view reference)
{
    const std::string ref(text::trim_ascii(reference));
    bool scheme = false;
    if (auto path = link_path(ref, &scheme)) {
        if (private_link_path(*path))
            return scheme ? ref : "https://" + ref; // an invite link opens as it is
        return scheme ? ref : "https://" + ref;
    }
    // A lone "@" has no name and gives no link; neither do numeric ids and bare names. The empty
    // result makes resolve_channel try the entity's username and then an invite.
    if (ref.size() > 1 && ref.starts_with('@'))
        return "https://" + std::string(kTelegramLinkHost) + "/" + ref.substr(1);
    return {};
}

// True for the bare command, in any case and with an optional bot name: "/start" and " /START@name
// " pass. "/start abc" carries a parameter and does not, so it has to go through the gate.
bool message_is_start_only(std::string_view text)
{
    const auto trimmed = text::trim_unicode(text);
    if (trimmed.empty() || trimmed.find_first_of(" \t\r\n") != std::string_view::npos)
        return false;
    const auto word = trimmed.substr(0, trimmed.find('@'));
    return text::to_lower_ascii(word) == "/start";
}

// Names the kinds that count, so any other kind is refused without being listed.
bool participant_is_member(mtproto::ParticipantKind kind)
{
    return kind == mtproto::ParticipantKind::creator || kind == mtproto::ParticipantKind::admin ||
           kind == mtproto::ParticipantKind::member;
}

// Titles and links come from outside and are put into HTML, so both are escaped. A channel without
// a link is still listed, as plain text.
std::string membership_message(const std::vector<ChannelInfo>& missing)
{
    std::string body = "Per accedere ai contenuti del bot devi essere membro di:";
    for (const auto& info : missing) {
        std::string title = info.title.empty() ? info.raw : info.title;
        if (title.empty())
            title = "Canale richiesto";
        if (!info.url.empty())
            body += "\n• <a href=\"" + escape_html(info.url) + "\">" + escape_html(title) + "</a>";
        else
            body += "\n• " + escape_html(title);
    }
    body += "\n\nApri il canale, iscriviti e poi premi Controlla accesso.";
    return render_status("🔒", "Accesso riservato", body);
}

// Channels without a link get no button, as there is nothing to open. The check button is added
// last and is there even when no channel has a link.
mtproto::InlineKeyboard membership_keyboard(const std::vector<ChannelInfo>& missing)
{
    mtproto::InlineKeyboard keyboard;
    for (const auto& info : missing)
        if (!info.url.empty())
            keyboard.rows.push_back({url_button(
                "📣 Accedi a " + (info.title.empty() ? std::string("canale") : info.title), info.url)});
    keyboard.rows.push_back({direct_inline_button("✅ Controlla accesso", "membership:check")});
    return keyboard;
}

// True lets the update go on; false means that the caller must stop, with the prompt already dealt
// with here. Only cancellation is expected to leave the loop as an exception.
asio::awaitable<bool> ensure_required_membership(BotEnv& env,
                                                 const mtproto::Update& update,
                                                 GateOptions options,
                                                 UpdateContext* context)
{
    // The config is taken once and used for the whole loop, so an edit during the awaits cannot
    // change the list being walked. No config, a disabled gate or an empty list lets everyone
    // through without a request.
    const auto view = env.state->config();
    if (!view || !view->required_membership_enabled || view->required_membership_channels.empty())
        co_return true;
    if (options.allow_start) {
        if (const auto* message = std::get_if<mtproto::NewMessage>(&update);
            message != nullptr && message_is_start_only(message->message.text.text))
            co_return true;
    }
    const auto user = sender_id_of(update);
    // Without a sender there is nobody to check or to write to, so the update is refused with no
    // prompt.
    if (user <= 0)
        co_return false;
    std::vector<ChannelInfo> missing;
    // Goes through all channels even after one has failed, so a single prompt can list everything
    // that is missing. With three channels and the user in the first only, the prompt names the
    // second and the third.
    for (const auto& reference : view->required_membership_channels) {
        ChannelInfo info;
        try {
            info = co_await resolve_channel(env, reference);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            gate_log().warn("membership: errore risoluzione canale {}: {}", reference, e.what());
            // Fills the info from the reference alone, so the prompt can still name and link the
            // channel. It has no entity, so check_member can say yes only from a cached answer.
            info.key = channel_key(reference);
            info.raw = std::string(text::trim_ascii(reference));
            info.title = info.raw.empty() ? std::string("Canale richiesto") : info.raw;
            info.url = reference_public_url(info.raw);
        }
        bool member = false;
        try {
            member = co_await check_member(env, user, info, options.force_refresh);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            gate_log().warn("membership: errore controllo user={} channel={}: {}", user, info.key, e.what());
        }
        // A failed check left member at false, so the channel is listed as missing. The info is
        // moved because the loop does not use it again.
        if (!member)
            missing.push_back(std::move(info));
    }
    if (missing.empty())
        co_return true;
    co_await send_membership_required(
        env, update, missing, options.answer_event, options.force_prompt, context);
    co_return false;
}

} // namespace qv::bot
