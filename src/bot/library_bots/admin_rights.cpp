#include "bot/library_bots/admin_rights.h"

#include <algorithm>
#include <chrono>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/text/unicode.h"
#include "identities/channel_peer_candidates.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/media/library_bots.h"

namespace qv::bot::library_bots {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot");
}

std::string peer_text(const storage::PeerRef& peer)
{
    return std::visit(
        [](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                return v;
            else
                return std::to_string(v);
        },
        peer);
}

json detail(std::int64_t library_id, const std::string& bot_key, bool ok, int fixed, std::string message)
{
    return json{{"library_id", library_id},
                {"bot_key", bot_key},
                {"ok", ok},
                {"fixed", fixed},
                {"message", std::move(message)}};
}

asio::awaitable<void> write_status(BlockingRunner& runner,
                                   storage::media::MediaDb media,
                                   std::int64_t library_id,
                                   std::string bot_key,
                                   std::string status,
                                   std::string error)
{
    std::function<void()> job = [=] {
        auto written =
            storage::media::set_library_bot_channel_status(media, library_id, bot_key, status, error);
        if (!written.ok())
            logger()->debug("Stato canali bot libreria non salvato: {}", written.error().message);
    };
    try {
        co_await runner.run(std::move(job));
    } catch (const std::exception& e) {
        logger()->debug("Stato canali bot libreria non salvato: {}", e.what());
    }
}

mtproto::AdminRights requested_rights()
{
    mtproto::AdminRights rights;
    rights.post_messages = true;
    rights.edit_messages = true;
    rights.delete_messages = true;
    return rights;
}

bool already_member(const std::exception& e)
{
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&e);
        rpc && rpc->name() == "USER_ALREADY_PARTICIPANT")
        return true;
    const auto folded = text::casefold(e.what());
    return folded.find("already") != std::string::npos || folded.find("participant") != std::string::npos;
}

} // namespace

bool admin_rights_sufficient(const mtproto::ParticipantInfo& participant)
{
    if (participant.is_creator())
        return true;
    if (!participant.admin_rights)
        return false;
    const auto& r = *participant.admin_rights;
    return r.post_messages && r.edit_messages && r.delete_messages;
}

asio::awaitable<Outcome> bot_is_admin_of_channel(std::shared_ptr<RuntimeBot> bot, std::string channel_id)
{
    std::exception_ptr last;
    for (const auto& candidate : storage::mtproto_entity_candidates(channel_id)) {
        try {
            const auto peer = identities::to_client_peer(candidate);
            auto resolve = bot->client->get_entity(peer);
            (void)co_await std::move(resolve);
            auto me_task = bot->client->get_me();
            const auto me = co_await std::move(me_task);
            auto read =
                bot->client->get_participant(peer, mtproto::PeerRef(static_cast<mtproto::PeerId>(me.id)));
            const auto participant = co_await std::move(read);
            if (admin_rights_sufficient(participant))
                co_return Outcome{true, "admin con permessi modifica/eliminazione"};
            if (participant.kind == mtproto::ParticipantKind::admin || participant.admin_rights)
                co_return Outcome{false, "admin ma mancano modifica/eliminazione messaggi"};
            co_return Outcome{false, "il bot legge il canale ma non risulta admin"};
        } catch (const std::exception& e) {
            logger()->debug(
                "Controllo admin {} su {} fallito: {}", bot->display_name(), peer_text(candidate), e.what());
            last = std::current_exception();
        }
    }
    if (last)
        co_return Outcome{false, safe_reason(last)};
    co_return Outcome{false, "canale non accessibile"};
}

asio::awaitable<Outcome> ensure_channels_valid(std::shared_ptr<RuntimeBot> bot, std::vector<DeliveryRef> refs)
{
    std::vector<std::string> seen;
    for (const auto& ref : refs) {
        if (ref.channel_id.empty() || std::find(seen.begin(), seen.end(), ref.channel_id) != seen.end())
            continue;
        seen.push_back(ref.channel_id);
        auto check = bot_is_admin_of_channel(bot, ref.channel_id);
        const auto verdict = co_await std::move(check);
        if (!verdict.ok)
            co_return Outcome{false,
                              "Bot senza permessi sufficienti sul canale " + ref.channel_id + ": " +
                                  verdict.message};
    }
    co_return Outcome{true, "ok"};
}

asio::awaitable<AdminRepair> check_and_fix_admin_with_client(std::shared_ptr<mtproto::Client> client,
                                                             BlockingRunner& runner,
                                                             storage::media::MediaDb media,
                                                             std::int64_t library_id,
                                                             std::string bot_key,
                                                             std::string bot_reference,
                                                             std::string display_name,
                                                             std::vector<std::string> channel_ids)
{
    AdminRepair out;
    std::optional<mtproto::InputPeer> bot_peer;
    std::string resolve_failure;
    try {
        auto resolve = client->get_input_peer(mtproto::PeerRef(bot_reference));
        bot_peer = co_await std::move(resolve);
    } catch (const std::exception& e) {
        resolve_failure = safe_reason(e);
    }
    if (!bot_peer) {
        out.message = "bot non risolto dall'account admin (" + resolve_failure + ")";
        {
            auto awaited1 = write_status(runner, media, library_id, bot_key, "invalid", out.message);
            co_await std::move(awaited1);
        }
        out.details.push_back(detail(library_id, bot_key, false, 0, out.message));
        co_return out;
    }
    const mtproto::PeerRef bot_ref(*bot_peer);
    int fixed = 0;
    for (const auto& channel : channel_ids) {
        std::optional<mtproto::PeerRef> peer;
        std::string failure = "canale non accessibile";
        for (const auto& candidate : storage::mtproto_entity_candidates(channel)) {
            try {
                const auto tried = identities::to_client_peer(candidate);
                auto resolve = client->get_entity(tried);
                (void)co_await std::move(resolve);
                peer = tried;
                break;
            } catch (const std::exception& e) {
                failure = safe_reason(e);
            }
        }
        if (!peer) {
            out.details.push_back(
                detail(library_id,
                       bot_key,
                       false,
                       0,
                       "canale " + channel + " non risolto dall'account admin (" + failure + ")"));
            continue;
        }
        try {
            auto read = client->get_participant(*peer, bot_ref);
            const auto participant = co_await std::move(read);
            if (admin_rights_sufficient(participant)) {
                out.details.push_back(detail(
                    library_id,
                    bot_key,
                    true,
                    0,
                    display_name + " gia' admin con permessi modifica/eliminazione sul canale " + channel));
                continue;
            }
            if (participant.is_admin() || participant.admin_rights)
                logger()->info(
                    "{} e' admin su {} ma senza permessi modifica/eliminazione: aggiorno i diritti",
                    display_name,
                    channel);
        } catch (const std::exception& e) {
            logger()->debug("Controllo permessi admin via client principale fallito per {}/{}: {}",
                            display_name,
                            channel,
                            e.what());
        }
        std::string warning;
        try {
            auto invite = client->invite_to_channel(*peer, {bot_ref});
            co_await std::move(invite);
        } catch (const std::exception& e) {
            if (!already_member(e))
                warning = safe_reason(e);
        }
        try {
            auto promote = client->edit_admin(*peer, bot_ref, requested_rights(), "Quiverly");
            co_await std::move(promote);
        } catch (const std::exception& e) {
            const auto reason = safe_reason(e);
            out.details.push_back(
                detail(library_id,
                       bot_key,
                       false,
                       0,
                       warning.empty() ? "promozione fallita: " + reason
                                       : "invito fallito: " + warning + "; promozione fallita: " + reason));
            continue;
        }
        ++fixed;
        out.details.push_back(detail(library_id,
                                     bot_key,
                                     true,
                                     1,
                                     warning.empty()
                                         ? display_name + " aggiunto/promosso admin sul canale " + channel
                                         : display_name + " promosso admin sul canale " + channel +
                                               "; nota invito: " + warning));
    }
    std::vector<std::string> failed;
    for (const auto& d : out.details)
        if (!d["ok"].get<bool>() && failed.size() < 5)
            failed.push_back(d["message"].get<std::string>());
    if (!failed.empty()) {
        std::string message;
        for (const auto& f : failed)
            message += (message.empty() ? "" : "; ") + f;
        out.message = message;
        {
            auto awaited2 = write_status(runner, media, library_id, bot_key, "invalid", message);
            co_await std::move(awaited2);
        }
        co_return out;
    }
    {
        auto awaited3 = write_status(runner, media, library_id, bot_key, "valid", "");
        co_await std::move(awaited3);
    }
    out.ok = true;
    out.message = fixed > 0 ? "Permessi admin verificati, " + std::to_string(fixed) + " canale/i aggiornati."
                            : "Bot gia' admin/valido su tutti i canali.";
    co_return out;
}

AdminRepair check_and_fix_library_admin_with_admin_client_safe(const std::function<AdminSide()>& admin_side,
                                                               BlockingRunner& runner,
                                                               const storage::media::MediaDb& media,
                                                               const std::string& library_id_text,
                                                               const std::string& bot_key_raw,
                                                               double timeout_seconds)
{
    AdminSide side;
    try {
        side = admin_side ? admin_side() : AdminSide{};
    } catch (const std::exception& e) {
        side.error = e.what();
    }
    if (!side.error.empty())
        return {false, "client admin non disponibile (" + side.error + ")", {}};
    if (!side.client || !side.loop)
        return {false, "client Telegram admin non disponibile: effettua login con l'account admin", {}};
    std::int64_t library_id = 0;
    try {
        std::size_t used = 0;
        const auto trimmed = text::trimmed_unicode(library_id_text);
        library_id = std::stoll(trimmed, &used);
        if (used != trimmed.size())
            throw std::invalid_argument("libreria");
    } catch (const std::exception&) {
        return {false, "libreria non valida", {}};
    }
    const std::string bot_key = text::trimmed_unicode(bot_key_raw);
    if (bot_key.empty())
        return {false, "bot non valido", {}};
    auto row = storage::media::get_library_bot(media, bot_key);
    if (!row.ok() || !row.value())
        return {false, "bot non trovato nella configurazione", {}};
    const auto& bot = *row.value();
    const auto field = [&bot](const char* key) {
        return bot.contains(key) && bot[key].is_string() ? text::trimmed_unicode(bot[key].get<std::string>())
                                                         : std::string();
    };
    std::string reference = field("username");
    if (reference.empty())
        reference = field("label");
    if (reference.empty())
        reference = field("token_id");
    while (reference.starts_with('@'))
        reference.erase(0, 1);
    std::string display = field("username");
    for (const char* key : {"label", "token_hint"})
        if (display.empty())
            display = field(key);
    if (display.empty())
        display = bot_key.substr(0, 8);
    if (reference.empty())
        return {false, display + ": username bot non disponibile", {}};
    auto channels = storage::media::library_channel_ids(media, library_id);
    if (!channels.ok())
        return {false, "canali libreria non leggibili (" + channels.error().message + ")", {}};
    if (channels.value().empty()) {
        (void)storage::media::set_library_bot_channel_status(
            media, library_id, bot_key, "valid", "Nessun canale da verificare");
        return {true,
                "Nessun canale da verificare.",
                {detail(library_id, bot_key, true, 0, "Nessun canale da verificare.")}};
    }
    const double bound = std::max(30.0, timeout_seconds <= 0 ? 120.0 : timeout_seconds);
    auto work = check_and_fix_admin_with_client(
        side.client, runner, media, library_id, bot_key, reference, display, channels.value());
    auto result = side.loop->submit(std::move(work),
                                    std::chrono::milliseconds(static_cast<std::int64_t>(bound * 1000)),
                                    SubmitMode::keep_running);
    if (!result.ok())
        return {false, result.error().message, {}};
    return std::move(result).value();
}

} // namespace qv::bot::library_bots
