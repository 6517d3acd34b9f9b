/*
 * Carries out the calls of the api::Client interface as Telegram TL requests on an encrypted
 * session to one home data centre, and turns answers and pushed updates back into the interface's
 * values. Free helpers convert in both directions. NetClient's methods resolve a peer, build a
 * call and send it through rpc(), which follows a move to another data centre once; users and
 * chats found in answers go into caches that later peer lookups and update delivery read.
 * connect() must come first, and updates flow once begin_updates() has set m_pts: from then on
 * they are checked against counters and gaps are fetched as differences. File parts travel over
 * the home session or over separate media connections whose keys are kept for reuse.
 */
#include "mtproto/net/net_client.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "mtproto/dc_options.h"
#include "mtproto/download.h"
#include "mtproto/errors.h"
#include "mtproto/history_cursor.h"
#include "mtproto/landed_send.h"
#include "mtproto/net/client_session.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/reply_markup_tl.h"
#include "mtproto/net/srp.h"
#include "mtproto/peer_cache.h"
#include "mtproto/peer_id.h"
#include "mtproto/session_file.h"
#include "mtproto/string_session.h"
#include "mtproto/tl/blank.h"
#include "mtproto/tl/schema.h"
#include "mtproto/updates.h"
#include "mtproto/upload.h"

namespace qv::mtproto::net {

namespace asio = boost::asio;
namespace api = ::mtproto;
using api::ClientError;
using api::RpcError;
using api::Task;

namespace {

// The data centre a client without a stored session starts at. home_at() takes its address from
// the configuration then, as no table has been learned yet, and a sign-in may move the client
// elsewhere through a *_MIGRATE answer.
constexpr int kFirstDc = 2;
// Page size of the dialog, history, message lookup and delete loops. For example, 250 ids given to
// get_messages() go out as three calls of 100, 100 and 50.
constexpr int kPageLimit = 100;
// Shortest time between two dialog walks started for an unknown id. Without it each lookup of an
// id the account does not know would read the whole dialog list again.
constexpr auto kDialogWalkInterval = std::chrono::seconds(60);
constexpr std::int32_t kChannelDifferenceLimit = 100; // updates.getChannelDifference asks this many at once

// Joins several lambdas into one callable, so that std::visit can pick the overload by the type
// the variant holds. The using line brings the call operators of the different bases into one
// overload set; without it the call would be ambiguous.
template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
// Lets `Overloaded{a, b, c}` deduce its template arguments, which is needed because the type of a
// lambda cannot be written out.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::shared_ptr<qv::log::Logger> logger()
{
    return qv::log::get("mtproto.network");
}

/// The threads every session of the process decrypts its file parts on, beside its own loop. Never
/// destroyed: a session on any thread may use them until the process ends.
BlockingRunner& crypto_runner()
{
    // The initialiser runs once even when several threads arrive here together, as the language
    // guards a local static. Pool and runner are allocated and never deleted, so no static
    // destructor stops the workers at exit while a session still hands them work.
    static WorkerPoolRunner* const runner = [] {
        // Half the cores, held between 2 and 4: one core gives 0 and becomes 2, six give 3,
        // sixteen give 8 and become 4. hardware_concurrency() may return 0 when the count is
        // unknown, which also ends up as 2.
        const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
        return new WorkerPoolRunner(*new WorkerPool(threads));
    }();
    return *runner;
}

api::ClientId next_client_id()
{
    // The atomic increment keeps ids distinct when clients are made on several threads at once;
    // the first client gets 1.
    static std::atomic<api::ClientId> next{1};
    return next++;
}

api::SysTime time_of(std::int32_t unix)
{
    return api::SysTime(std::chrono::seconds(unix));
}

/// Whether the constructor has the field and it is set: answers of one type differ in their fields.
bool present(const tl::Object& o, std::string_view field)
{
    // The field is looked up in the constructor's own description first, and has() is asked just
    // for a field found there. A converter can thus put the same question to objects that differ,
    // such as admin_rights to both a channel and a channelForbidden.
    const auto& params = o.combinator().params;
    const bool known =
        std::any_of(params.begin(), params.end(), [&](const auto& param) { return param.name == field; });
    return known && o.has(field);
}

// A missing field counts as false, so converters need not know which constructors carry it.
bool flag(const tl::Object& o, std::string_view field)
{
    return present(o, field) && o.get_bool(field);
}

// A missing text becomes an empty string, so the result does not tell an absent username from an
// empty one.
std::string text_field(const tl::Object& o, std::string_view field)
{
    return present(o, field) ? std::string(o.get_str(field)) : std::string();
}

// ---- TL answers as the interface's values -------------------------------------------------------

api::User user_of(const tl::Object& o)
{
    api::User u;
    u.id = o.get_long("id");
    // userEmpty has an id and nothing else; returning here leaves the other members at their
    // defaults.
    if (!o.is("user"))
        return u;
    // An absent access hash becomes 0. An inputUser built from this value then carries 0, and it
    // is up to the server to accept or refuse it.
    u.access_hash = present(o, "access_hash") ? o.get_long("access_hash") : 0;
    u.is_bot = flag(o, "bot");
    u.is_self = flag(o, "self");
    u.deleted = flag(o, "deleted");
    u.premium = flag(o, "premium");
    u.contact = flag(o, "contact");
    u.mutual_contact = flag(o, "mutual_contact");
    // userProfilePhotoEmpty fills the same field, so the constructor is checked and not just the
    // field's presence.
    u.has_photo = present(o, "photo") && o.get_object("photo").is("userProfilePhoto");
    u.first_name = text_field(o, "first_name");
    u.last_name = text_field(o, "last_name");
    u.username = text_field(o, "username");
    u.phone = text_field(o, "phone");
    return u;
}

// This function and admin_rights_tl() mirror each other. A right added to one and not to the other
// would get lost when rights read from the server are changed and sent back through edit_admin().
api::AdminRights admin_rights_of(const tl::Object& r)
{
    api::AdminRights a;
    a.change_info = flag(r, "change_info");
    a.post_messages = flag(r, "post_messages");
    a.edit_messages = flag(r, "edit_messages");
    a.delete_messages = flag(r, "delete_messages");
    a.ban_users = flag(r, "ban_users");
    a.invite_users = flag(r, "invite_users");
    a.pin_messages = flag(r, "pin_messages");
    a.add_admins = flag(r, "add_admins");
    a.anonymous = flag(r, "anonymous");
    a.manage_call = flag(r, "manage_call");
    a.other = flag(r, "other");
    a.manage_topics = flag(r, "manage_topics");
    return a;
}

// Each right is written out, false ones included, because an edit sets the whole set of rights:
// one that is not true in the call is taken from the admin.
tl::Object admin_rights_tl(const api::AdminRights& a)
{
    return tl::blank("chatAdminRights")
        .set("change_info", a.change_info)
        .set("post_messages", a.post_messages)
        .set("edit_messages", a.edit_messages)
        .set("delete_messages", a.delete_messages)
        .set("ban_users", a.ban_users)
        .set("invite_users", a.invite_users)
        .set("pin_messages", a.pin_messages)
        .set("add_admins", a.add_admins)
        .set("anonymous", a.anonymous)
        .set("manage_call", a.manage_call)
        .set("other", a.other)
        .set("manage_topics", a.manage_topics);
}

// Maps the two channel and the two basic group constructors to the interface's types. Others, such
// as chatEmpty, give nullopt, which learn_lists() skips. The forbidden forms lack most flags;
// these read as false through flag(), and the state the constructor itself stands for is set by
// hand.
std::optional<api::Entity> chat_of(const tl::Object& o)
{
    if (o.is("channel") || o.is("channelForbidden")) {
        api::Channel c;
        c.id = o.get_long("id");
        c.access_hash = present(o, "access_hash") ? o.get_long("access_hash") : 0;
        c.title = text_field(o, "title");
        c.username = text_field(o, "username");
        c.broadcast = flag(o, "broadcast");
        c.megagroup = flag(o, "megagroup");
        c.creator = flag(o, "creator");
        c.left = flag(o, "left") || o.is("channelForbidden");
        if (present(o, "admin_rights"))
            c.admin_rights = admin_rights_of(o.get_object("admin_rights"));
        return c;
    }
    if (o.is("chat") || o.is("chatForbidden")) {
        api::Chat c;
        c.id = o.get_long("id");
        c.title = text_field(o, "title");
        c.creator = flag(o, "creator");
        c.left = flag(o, "left");
        // A forbidden basic group is reported as deactivated, while a forbidden channel above is
        // reported as left.
        c.deactivated = flag(o, "deactivated") || o.is("chatForbidden");
        c.participants_count = present(o, "participants_count") ? o.get_int("participants_count") : 0;
        if (present(o, "admin_rights"))
            c.admin_rights = admin_rights_of(o.get_object("admin_rights"));
        return c;
    }
    return std::nullopt;
}

// Folds the three peer constructors into one marked id, which keeps a user, a chat and a channel
// with the same bare number apart in maps such as m_entities. Whatever is neither peerUser nor
// peerChat is read as a channel, so callers must pass a real Peer object.
api::PeerId peer_of(const tl::Object& p)
{
    if (p.is("peerUser"))
        return api::marked_user(p.get_long("user_id"));
    if (p.is("peerChat"))
        return api::marked_chat(p.get_long("chat_id"));
    return api::marked_channel(p.get_long("channel_id"));
}

// One table serves both directions: entities_of() searches it by constructor name and formatted()
// by type. A kind that is missing here is dropped in both, while the text stays whole. Each type
// must appear once, because formatted() does not stop at the first match and would send the entity
// twice.
const std::pair<const char*, api::EntityType> kEntityNames[] = {
    {"messageEntityBold", api::EntityType::bold},
    {"messageEntityItalic", api::EntityType::italic},
    {"messageEntityUnderline", api::EntityType::underline},
    {"messageEntityStrike", api::EntityType::strike},
    {"messageEntityCode", api::EntityType::code},
    {"messageEntityPre", api::EntityType::pre},
    {"messageEntityTextUrl", api::EntityType::text_url},
    {"messageEntityUrl", api::EntityType::url},
    {"messageEntityMention", api::EntityType::mention},
    {"messageEntityBlockquote", api::EntityType::blockquote},
    {"messageEntitySpoiler", api::EntityType::spoiler},
};

/// The downloadable sizes of a photo or the thumbnails of a document. A progressive size is as large as
/// its last step; cached and stripped previews carry their bytes inline and have no location of their own.
std::vector<api::PhotoSize> sizes_of(const tl::List& sizes)
{
    std::vector<api::PhotoSize> out;
    for (const auto& entry : sizes) {
        const auto& size = entry.as_object();
        if (size.is("photoSize")) {
            out.push_back({std::string(size.get_str("type")),
                           size.get_int("w"),
                           size.get_int("h"),
                           size.get_int("size")});
        } else if (size.is("photoSizeProgressive")) {
            // Steps of 5000, 20000 and 60000 bytes give a size of 60000. An empty list gives 0, as
            // back() must not be called on it.
            const auto& steps = size.get_list("sizes");
            const std::int64_t bytes = steps.empty() ? 0 : steps.back().as_int();
            out.push_back({std::string(size.get_str("type")), size.get_int("w"), size.get_int("h"), bytes});
        }
    }
    return out;
}

api::Photo photo_of(const tl::Object& p)
{
    api::Photo photo;
    photo.id = p.get_long("id");
    photo.access_hash = p.get_long("access_hash");
    // The file reference is a string of raw bytes, not text. It is copied out because the Photo
    // lives on after the TL answer it was read from, and a later upload.getFile needs it together
    // with id, access_hash and dc_id.
    const auto ref = p.get_str("file_reference");
    photo.file_reference.assign(ref.begin(), ref.end());
    photo.dc_id = p.get_int("dc_id");
    photo.date = time_of(p.get_int("date"));
    photo.sizes = sizes_of(p.get_list("sizes"));
    return photo;
}

api::Document document_of(const tl::Object& d)
{
    api::Document doc;
    doc.id = d.get_long("id");
    doc.access_hash = d.get_long("access_hash");
    const auto ref = d.get_str("file_reference");
    doc.file_reference.assign(ref.begin(), ref.end());
    doc.dc_id = d.get_int("dc_id");
    doc.size = d.get_long("size");
    doc.mime_type = text_field(d, "mime_type");
    doc.date = time_of(d.get_int("date"));
    if (present(d, "thumbs"))
        doc.thumbs = sizes_of(d.get_list("thumbs"));
    // Attributes come in no fixed order and each fills its own slot. Kinds not named here are
    // passed over, and if one kind came twice the later one would stand.
    for (const auto& a : d.get_list("attributes")) {
        const auto& attr = a.as_object();
        if (attr.is("documentAttributeFilename"))
            doc.attributes.file_name = text_field(attr, "file_name");
        else if (attr.is("documentAttributeVideo"))
            doc.attributes.video = api::DocAttributes::Video{attr.get_double("duration"),
                                                             attr.get_int("w"),
                                                             attr.get_int("h"),
                                                             flag(attr, "supports_streaming")};
        else if (attr.is("documentAttributeAudio"))
            doc.attributes.audio = api::DocAttributes::Audio{static_cast<double>(attr.get_int("duration")),
                                                             text_field(attr, "title"),
                                                             text_field(attr, "performer"),
                                                             flag(attr, "voice")};
        else if (attr.is("documentAttributeImageSize"))
            doc.attributes.image_size = std::pair{attr.get_int("w"), attr.get_int("h")};
        else if (attr.is("documentAttributeAnimated"))
            doc.attributes.animated = true;
    }
    return doc;
}

// The inner object is checked as well as the wrapper, because documentEmpty and photoEmpty lack
// the fields that document_of() and photo_of() read. Such a wrapper falls through to OtherMedia,
// which keeps the constructor's name, so a caller still sees that the message carried some media.
api::Media media_of(const tl::Object& m)
{
    if (m.is("messageMediaDocument") && present(m, "document") && m.get_object("document").is("document"))
        return document_of(m.get_object("document"));
    if (m.is("messageMediaPhoto") && present(m, "photo") && m.get_object("photo").is("photo"))
        return photo_of(m.get_object("photo"));
    if (m.is("messageMediaEmpty"))
        return std::monostate{};
    return api::OtherMedia{std::string(m.name())};
}

/// nullopt for messageEmpty.
/// The `entities` of a message or of updateShortSentMessage (none when absent).
std::vector<api::TextEntity> entities_of(const tl::Object& o)
{
    std::vector<api::TextEntity> out;
    if (!present(o, "entities"))
        return out;
    for (const auto& e : o.get_list("entities")) {
        const auto& ent = e.as_object();
        for (const auto& [name, type] : kEntityNames)
            if (ent.is(name)) {
                api::TextEntity t;
                t.type = type;
                // Offset and length are passed through unchanged here and in formatted(). Telegram
                // counts them in UTF-16 code units, so they must not be used as byte positions in
                // the UTF-8 text.
                t.offset = ent.get_int("offset");
                t.length = ent.get_int("length");
                t.url = text_field(ent, "url");
                t.language = text_field(ent, "language");
                out.push_back(std::move(t));
            }
    }
    return out;
}

// The fields that message and messageService share are read first. A service message then returns
// early, as it has an action in place of text, media and buttons. Callers must expect nullopt,
// which stands for messageEmpty: an id with no message behind it.
std::optional<api::Message> message_of(const tl::Object& o)
{
    if (o.is("messageEmpty"))
        return std::nullopt;
    api::Message m;
    m.id = o.get_int("id");
    m.chat = peer_of(o.get_object("peer_id"));
    // Channel posts and messages in a private chat can come without from_id; the chat itself then
    // counts as the sender.
    m.sender = present(o, "from_id") ? peer_of(o.get_object("from_id")) : m.chat;
    m.out = flag(o, "out");
    m.date = time_of(o.get_int("date"));
    if (o.is("messageService")) {
        m.is_service = true;
        const auto& action = o.get_object("action");
        // The action is passed on by the name of its constructor, for example
        // messageActionChatEditTitle, and is not decoded further except for a title.
        m.service_action = std::string(action.name());
        if (action.has("title"))
            m.service_title = std::string(action.get_str("title"));
        return m;
    }
    if (present(o, "edit_date"))
        m.edit_date = time_of(o.get_int("edit_date"));
    m.text.text = text_field(o, "message");
    m.text.entities = entities_of(o);
    if (present(o, "media"))
        m.media = media_of(o.get_object("media"));
    if (present(o, "reply_markup"))
        m.buttons = reply_markup_of(o.get_object("reply_markup"));
    m.forwarded = present(o, "fwd_from");
    // reply_to may also describe a reply to a story, and a header may come without a message id.
    // Both are checked, so that the id is read just when it is there.
    if (present(o, "reply_to") && o.get_object("reply_to").is("messageReplyHeader") &&
        o.get_object("reply_to").has("reply_to_msg_id"))
        m.reply_to = o.get_object("reply_to").get_int("reply_to_msg_id");
    return m;
}

// A basic group is named by its id alone, while users and channels also need the access hash. The
// channel case leaves the switch and returns below it, so that each path through the function ends
// in a return.
tl::Object input_peer_tl(const api::InputPeer& p)
{
    switch (p.kind) {
    case api::PeerKind::user:
        return tl::blank("inputPeerUser").set("user_id", p.id).set("access_hash", p.access_hash);
    case api::PeerKind::chat:
        return tl::blank("inputPeerChat").set("chat_id", p.id);
    case api::PeerKind::channel:
        break;
    }
    return tl::blank("inputPeerChannel").set("channel_id", p.id).set("access_hash", p.access_hash);
}

// Refuses a peer that is not a user before anything is sent, with the kind of error the server
// would answer, so callers deal with one sort of refusal.
tl::Object input_user_tl(const api::InputPeer& p)
{
    if (p.kind != api::PeerKind::user)
        throw RpcError(400, "USER_ID_INVALID", "users.getUsers");
    return tl::blank("inputUser").set("user_id", p.id).set("access_hash", p.access_hash);
}

// The caller passes its method's name so that the refusal raised here points at the right call.
// Nothing is sent for a peer that is not a channel.
tl::Object input_channel_tl(const api::InputPeer& p, std::string_view method)
{
    if (p.kind != api::PeerKind::channel)
        throw RpcError(400, "CHANNEL_INVALID", std::string(method));
    return tl::blank("inputChannel").set("channel_id", p.id).set("access_hash", p.access_hash);
}

// Adds text and entities to a call with `message` and `entities` fields; sendMessage, sendMedia
// (for its caption) and editMessage share it. The call is taken by value and handed back, so a
// finished builder chain can be passed straight in. Without entities the optional field stays
// unset instead of going out as an empty list.
tl::Object formatted(tl::Object call, const api::FormattedText& text)
{
    call.set("message", text.text);
    if (text.entities.empty())
        return call;
    tl::List entities;
    for (const auto& e : text.entities)
        for (const auto& [name, type] : kEntityNames)
            if (e.type == type) {
                tl::Object t = tl::blank(name).set("offset", e.offset).set("length", e.length);
                // url and language belong to one constructor each, so each is set only on the kind
                // that has it.
                if (type == api::EntityType::text_url)
                    t.set("url", e.url);
                if (type == api::EntityType::pre)
                    t.set("language", e.language);
                entities.emplace_back(std::move(t));
            }
    call.set("entities", std::move(entities));
    return call;
}

// Reads the different participant constructors through whichever fields they have: some name the
// person by user_id, banned and left ones by a peer, and 0 stands where neither is present. For
// constructors not compared below, such as a plain member, the kind stays at ParticipantInfo's
// default.
api::ParticipantInfo participant_of(const tl::Object& p)
{
    api::ParticipantInfo info;
    info.user_id = present(p, "user_id") ? p.get_long("user_id")
                   : present(p, "peer")  ? api::bare_id(peer_of(p.get_object("peer")))
                                         : 0;
    if (present(p, "date"))
        info.date = time_of(p.get_int("date"));
    if (present(p, "rank"))
        info.rank = text_field(p, "rank");
    if (present(p, "admin_rights"))
        info.admin_rights = admin_rights_of(p.get_object("admin_rights"));
    if (p.is("channelParticipantCreator"))
        info.kind = api::ParticipantKind::creator;
    else if (p.is("channelParticipantAdmin"))
        info.kind = api::ParticipantKind::admin;
    else if (p.is("channelParticipantBanned"))
        info.kind = api::ParticipantKind::banned;
    else if (p.is("channelParticipantLeft"))
        info.kind = api::ParticipantKind::left;
    return info;
}

// Takes names from two TL types: auth.sentCodeType* tells how the code just went out,
// auth.codeType* how the next one would go. send_code() passes the first for `type` and the second
// for `next_type`, and both land in one enum. An unlisted name becomes `other` and not an error,
// so a delivery unknown here does not stop the login.
api::SentCodeType code_type_of(std::string_view name)
{
    static const std::pair<const char*, api::SentCodeType> kTypes[] = {
        {"auth.sentCodeTypeApp", api::SentCodeType::app},
        {"auth.sentCodeTypeSms", api::SentCodeType::sms},
        {"auth.sentCodeTypeSmsWord", api::SentCodeType::sms_word},
        {"auth.sentCodeTypeSmsPhrase", api::SentCodeType::sms_phrase},
        {"auth.sentCodeTypeCall", api::SentCodeType::call},
        {"auth.sentCodeTypeFlashCall", api::SentCodeType::flash_call},
        {"auth.sentCodeTypeMissedCall", api::SentCodeType::missed_call},
        {"auth.sentCodeTypeEmailCode", api::SentCodeType::email_code},
        {"auth.sentCodeTypeFragmentSms", api::SentCodeType::fragment_sms},
        {"auth.codeTypeSms", api::SentCodeType::sms},
        {"auth.codeTypeCall", api::SentCodeType::call},
        {"auth.codeTypeFlashCall", api::SentCodeType::flash_call},
        {"auth.codeTypeMissedCall", api::SentCodeType::missed_call},
        {"auth.codeTypeFragmentSms", api::SentCodeType::fragment_sms},
    };
    for (const auto& [n, t] : kTypes)
        if (name == n)
            return t;
    return api::SentCodeType::other;
}

// The three errors that send the whole account or phone number to another data centre, and just
// when the error names one. FILE_MIGRATE is not among them: it concerns a single file, and
// following it here would move the client's home.
bool follows_migration(const RpcError& e)
{
    return (e.name() == "PHONE_MIGRATE" || e.name() == "USER_MIGRATE" || e.name() == "NETWORK_MIGRATE") &&
           e.dc().has_value();
}

// This function and stored_key() convert between the plain bytes that session files and strings
// hold and the crypto layer's AuthKey. Building an AuthKey from bytes can fail, hence the Result.
Result<AuthKey> engine_key(const api::AuthKey& key)
{
    return AuthKey::from_bytes(
        Secret(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
}

api::AuthKey stored_key(const AuthKey& key)
{
    api::AuthKey out{};
    // Copies as many bytes as the stored form holds, so the AuthKey must expose at least that
    // many.
    std::memcpy(out.data(), key.key().view().data(), out.size());
    return out;
}

// Local system time in whole seconds, without the server's offset. It stamps the records written
// to the session file.
std::int64_t unix_now(Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// ---- files -----------------------------------------------------------------------------------------

tl::Object input_location_tl(const api::FileLocation& location)
{
    // Each kind of location has its own TL constructor; an alternative added to FileLocation
    // without a lambda here does not compile. The file reference goes in as a string of the same
    // raw bytes, zero bytes included.
    return std::visit(
        Overloaded{
            [](const api::DocumentLocation& d) {
                return tl::blank("inputDocumentFileLocation")
                    .set("id", d.id)
                    .set("access_hash", d.access_hash)
                    .set("file_reference", std::string(d.file_reference.begin(), d.file_reference.end()))
                    .set("thumb_size", d.thumb_size);
            },
            [](const api::PhotoLocation& p) {
                return tl::blank("inputPhotoFileLocation")
                    .set("id", p.id)
                    .set("access_hash", p.access_hash)
                    .set("file_reference", std::string(p.file_reference.begin(), p.file_reference.end()))
                    .set("thumb_size", p.thumb_size);
            },
            [](const api::PeerPhotoLocation& p) {
                return tl::blank("inputPeerPhotoFileLocation")
                    .set("big", p.big)
                    .set("peer", input_peer_tl(p.peer))
                    .set("photo_id", p.photo_id);
            },
        },
        location);
}

tl::Object get_file_call(const api::FileLocation& location,
                         std::int64_t offset,
                         std::int32_t limit,
                         const api::GetFileOptions& options)
{
    // cdn_supported is false so that the server sends the bytes itself; file_bytes() relies on
    // this and treats a redirect as an error. `precise` loosens the server's rules on which
    // offsets and limits it accepts.
    return tl::blank("upload.getFile")
        .set("precise", options.precise)
        .set("cdn_supported", false)
        .set("location", input_location_tl(location))
        .set("offset", offset)
        .set("limit", limit);
}

/// The bytes of an upload.file answer: a view of the received message where the reader left them there, so
/// a part is copied once, into its destination.
api::SharedBytes file_bytes(const tl::Value& answer)
{
    const auto& o = answer.as_object();
    if (!o.is("upload.file"))
        throw ClientError::unexpected_answer(o.name()); // upload.fileCdnRedirect: CDNs are not asked for
    const tl::Bytes& bytes = o.get_bytes("bytes");
    const std::string_view data = bytes.str();
    const auto* const first = reinterpret_cast<const std::uint8_t*>(data.data());
    // A view shares ownership of the received buffer through owner(), so the part stays valid
    // after the answer object is destroyed. When the bytes are the reader's own copy there is no
    // such owner, and they are copied into a new vector.
    if (bytes.is_view())
        return api::SharedBytes(bytes.owner(), {first, data.size()});
    return api::SharedBytes(api::Bytes(first, first + data.size()));
}

/// A connection to one DC for file parts, authorised for the account.
class NetMediaConnection final : public api::MediaConnection
{
public:
    // Takes over a session that is already connected and authorised for the account. The other
    // values are kept to be reported back and have no effect on the session.
    NetMediaConnection(std::unique_ptr<ClientSession> session,
                       int dc_id,
                       std::string endpoint,
                       bool media_only)
        : m_session(std::move(session))
        , m_dc_id(dc_id)
        , m_endpoint(std::move(endpoint))
        , m_media_only(media_only)
    {}

    [[nodiscard]] int dc_id() const override { return m_dc_id; }

    [[nodiscard]] std::string endpoint() const override { return m_endpoint; }

    [[nodiscard]] bool media_only() const override { return m_media_only; }

    /// The session multiplexes its calls: every request a caller sends is on the wire at once.
    [[nodiscard]] std::size_t requests_at_once() const override { return std::numeric_limits<std::size_t>::max(); }

    // The arguments are taken by value because a coroutine may still run when the caller's own
    // objects are gone. The bytes returned can be a view, so holding on to a small part may keep
    // the whole received message in memory.
    Task<api::SharedBytes> get_file_part(api::FileLocation location,
                                         std::int64_t offset,
                                         std::int32_t limit,
                                         std::chrono::milliseconds,
                                         api::GetFileOptions options) override
    {
        co_return file_bytes(co_await m_session->invoke(get_file_call(location, offset, limit, options)));
    }

    Task<void> close() override { co_await m_session->close(); }

private:
    std::unique_ptr<ClientSession> m_session;
    int m_dc_id;
    std::string m_endpoint;
    bool m_media_only;
};

// ---- the client --------------------------------------------------------------------------------------

class NetClient final : public api::Client, public std::enable_shared_from_this<NetClient>
{
public:
    // Expects at most one source of identity: a decoded string session, copied in here, or the
    // path of a session file, which connect() opens later. Nothing touches the network or the disk
    // yet. The object must be owned by a shared_ptr, since open_home() and iter_messages() use
    // weak_from_this() and shared_from_this(). Members have no lock, so calls and session events
    // must not run on two threads at the same time.
    NetClient(std::shared_ptr<const NetConfig> config,
              Clock& clock,
              asio::any_io_executor executor,
              api::ClientOptions options,
              std::optional<api::StringSession> session,
              std::optional<std::filesystem::path> session_name)
        : m_config(std::move(config))
        , m_clock(clock)
        , m_executor(std::move(executor))
        , m_options(std::move(options))
        , m_id(next_client_id())
        , m_session_name(std::move(session_name))
    {
        if (session) {
            m_dc = session->dc_id;
            m_ip = session->ip;
            m_port = session->port;
            m_key = session->auth_key;
        }
    }

    ~NetClient() override = default;

    [[nodiscard]] api::ClientId id() const override { return m_id; }

    [[nodiscard]] const api::ClientOptions& options() const override { return m_options; }

    [[nodiscard]] asio::any_io_executor executor() const override { return m_executor; }

    api::ClientTags& tags() override { return m_tags; }

    // A. connection and login

    Task<void> connect() override
    {
        if (m_connected)
            co_return;
        if (m_session_name) {
            // Opened and read off the loop; throws session_locked when held.
            m_file = co_await api::AsyncSessionFile::open(*m_session_name, nullptr);
            const api::SessionContents& held = m_file->contents();
            // A file without a home record leaves m_dc at 0 and the key unset, so the client
            // starts at the first data centre below. The record restores m_self_id without a user
            // object, which lets self_id() and lookups of oneself work before get_me() has run.
            if (const auto& record = held.home) {
                m_dc = record->dc_id;
                m_ip = record->ip;
                m_port = record->port;
                m_key = record->auth_key;
                m_self_id = record->user_id;
            }
            // These go straight into the cache and not through learn(), which needs a whole entity
            // and could write the peer back to the file it was just read from.
            for (const auto& peer : held.peers)
                (void)m_peers.remember(peer);
            // m_dc_keys is for data centres other than the home, whose key comes from the home
            // record; an entry for the home itself is passed over.
            for (const auto& kept : held.dc_keys)
                if (kept.dc_id != m_dc)
                    m_dc_keys.insert_or_assign(kept.dc_id, kept.auth_key);
        }
        if (m_dc == 0)
            home_at(kFirstDc);
        try {
            co_await open_home();
        } catch (...) {
            // Without this a failed connect would leave the client holding the open session file
            // although it is not connected, and the next try would open the file a second time.
            m_file.reset();
            throw;
        }
        m_connected = true;
        // This timer is set so far ahead that it does not expire; disconnect() cancels it, and
        // that wakes those waiting in wait_disconnected(). Each connection gets a timer of its
        // own, so a waiter belongs to the connection it began on.
        m_disconnected =
            std::make_shared<asio::steady_timer>(m_executor, asio::steady_timer::time_point::max());
        // Back after a break: what landed meanwhile comes through updates.getDifference.
        co_await catch_up();
    }

    Task<void> disconnect() override
    {
        // Session and file are moved out before each await, so a call running meanwhile finds
        // neither and a second disconnect() closes nothing twice. m_connected goes first: with it
        // false and m_home empty, rpc() throws instead of opening a new session. Waiters are woken
        // last, when connection and file are closed.
        m_connected = false;
        auto home = std::move(m_home);
        if (home)
            co_await home->close();
        auto file = std::move(m_file);
        if (file)
            co_await file->close(); // releases the session file's lock
        if (m_disconnected)
            m_disconnected->cancel();
    }

    [[nodiscard]] bool is_connected() const override { return m_connected; }

    Task<bool> is_authorized() override
    {
        // After key_lost() the answer is known without a request. The mark stays until a login
        // succeeds on this client.
        if (m_key_refused)
            co_return false;
        try {
            (void)co_await rpc(tl::blank("updates.getState"));
            co_return true;
        } catch (const RpcError& e) {
            // These three say that no usable login stands behind the key, which is an answer and
            // not a failure. Other errors, such as a flood wait, tell nothing about the login and
            // are passed on.
            if (e.name() != "AUTH_KEY_UNREGISTERED" && e.name() != "SESSION_REVOKED" &&
                e.name() != "USER_DEACTIVATED")
                throw;
        }
        co_return false;
    }

    Task<void> wait_disconnected() override
    {
        if (!m_connected || !m_disconnected)
            co_return;
        // The local copy keeps the timer alive if connect() replaces the member during the wait.
        // redirect_error puts the cancellation into `ec`, which is ignored; as an exception it
        // would make a normal disconnect look like a failure.
        auto timer = m_disconnected;
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    Task<api::SentCode> send_code(std::string phone, bool force_sms) override
    {
        (void)force_sms; // Telegram picks the delivery; auth.resendCode asks for the next one
        // rpc() follows PHONE_MIGRATE here, so the home may be another data centre with a new key
        // when the answer arrives. The phone_code_hash in the answer must be given to sign_in()
        // together with the code the person received.
        const tl::Value sent = co_await rpc(tl::blank("auth.sendCode")
                                                .set("phone_number", phone)
                                                .set("api_id", m_options.api_id)
                                                .set("api_hash", m_options.api_hash)
                                                .set("settings", tl::blank("codeSettings")));
        const auto& o = sent.as_object();
        if (!o.is("auth.sentCode"))
            throw ClientError::unexpected_answer(o.name());
        api::SentCode code;
        code.type = code_type_of(o.get_object("type").name());
        code.phone_code_hash = std::string(o.get_str("phone_code_hash"));
        if (present(o, "next_type"))
            code.next_type = code_type_of(o.get_object("next_type").name());
        if (present(o, "timeout"))
            code.timeout = o.get_int("timeout");
        co_return code;
    }

    Task<api::User> sign_in(std::string phone, std::string code, std::string phone_code_hash) override
    {
        // co_await is not allowed inside a catch block, so the refusal is carried out of it as an
        // exception_ptr. self_or() then checks whether the key is signed in already: when a
        // sign-in worked but its answer was lost, the resend is refused although the login stands.
        std::exception_ptr refusal;
        try {
            const tl::Value answer = co_await rpc(tl::blank("auth.signIn")
                                                      .set("phone_number", phone)
                                                      .set("phone_code_hash", phone_code_hash)
                                                      .set("phone_code", code));
            co_return authorised(answer.as_object());
        } catch (const RpcError& e) {
            if (!may_follow_a_landed_sign_in(e))
                throw;
            refusal = std::current_exception();
        }
        co_return co_await self_or(refusal);
    }

    /// The key's own account when an earlier try of this sign-in landed; else the refusal.
    Task<api::User> self_or(std::exception_ptr refusal)
    {
        // get_me() gives m_self when it is set and otherwise asks the server who is behind the
        // key. An RpcError leaves `me` empty, and then the first refusal is thrown, not this
        // second one, because the first tells the caller what was wrong with the code or password.
        // A ClientError, such as a lost connection, passes through.
        std::optional<api::User> me;
        try {
            me = co_await get_me();
        } catch (const RpcError&) { // NOLINT(bugprone-empty-catch): the key is not signed in
        }
        if (!me)
            std::rethrow_exception(refusal);
        logger()->info("MTProto: {} the sign-in's answer was lost, the key is signed in", label());
        m_key_refused = false;
        co_return *me;
    }

    Task<api::User> check_password(std::string password) override
    {
        // Proves the password by SRP, so the password itself is never put in a call: the server
        // gives salts, g, p and srp_B, and srp_client_check() answers with A and M1. The
        // parameters are fetched for each try, because srp_id ties a proof to the srp_B it was
        // made for.
        const tl::Value state = co_await rpc(tl::blank("account.getPassword"));
        const auto& o = state.as_object();
        if (!present(o, "current_algo") || !present(o, "srp_B"))
            throw RpcError(400, "PASSWORD_HASH_INVALID", "auth.checkPassword"); // no password is set
        const auto& algo = o.get_object("current_algo");
        // The proof below is computed for this one key derivation. For another algorithm it would
        // not match, so the login ends here and no useless proof is sent.
        if (!algo.is("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow"))
            throw ClientError::unexpected_answer(algo.name());
        const SrpParams params{std::string(algo.get_str("salt1")),
                               std::string(algo.get_str("salt2")),
                               algo.get_int("g"),
                               std::string(algo.get_str("p"))};
        auto proof = srp_client_check(password, params, o.get_str("srp_B"));
        if (!proof.ok())
            throw ClientError::format(proof.error().message);
        std::exception_ptr refusal;
        try {
            const tl::Value answer = co_await rpc(tl::blank("auth.checkPassword")
                                                      .set("password",
                                                           tl::blank("inputCheckPasswordSRP")
                                                               .set("srp_id", o.get_long("srp_id"))
                                                               .set("A", proof->A)
                                                               .set("M1", proof->M1)));
            co_return authorised(answer.as_object());
        } catch (const RpcError& e) {
            if (!may_follow_a_landed_sign_in(e))
                throw;
            refusal = std::current_exception();
        }
        co_return co_await self_or(refusal);
    }

    Task<api::User> start_bot(std::string token) override
    {
        if (!m_connected)
            co_await connect();
        // A stored key that is still signed in is used as it is, which saves a new bot login at
        // each start; without one, or after a refusal, the token is imported. Both ways end in
        // begin_updates(), so the update handler must be set before this call if updates are
        // wanted.
        if (m_key && co_await is_authorized()) {
            api::User me = co_await get_me();
            co_await begin_updates();
            co_return me;
        }
        const tl::Value answer = co_await rpc(tl::blank("auth.importBotAuthorization")
                                                  .set("api_id", m_options.api_id)
                                                  .set("api_hash", m_options.api_hash)
                                                  .set("bot_auth_token", token));
        api::User me = authorised(answer.as_object());
        co_await begin_updates();
        co_return me;
    }

    Task<void> log_out() override
    {
        (void)co_await rpc(tl::blank("auth.logOut"));
        // Reached after the server has accepted the logout; if that call throws, key and file stay
        // as they were. The file's session is cleared while m_file is still held, since
        // disconnect() below gives it up. Resetting m_pts stops update handling, and the other
        // data centres' keys go because they were authorised for the account being left.
        if (m_file)
            m_file->clear_session();
        m_key.reset();
        m_dc_keys.clear();
        m_self.reset();
        m_self_id.reset();
        m_pts.reset();
        m_channels.clear();
        co_await disconnect();
    }

    [[nodiscard]] std::string session_string() const override
    {
        // Also empty for a client with a session file, whose key lives in that file. A string that
        // is not empty contains the auth key and so gives full access to the account.
        if (!m_key || m_session_name)
            return {};
        return api::encode_string_session(api::StringSession{m_dc, m_ip, m_port, *m_key});
    }

    [[nodiscard]] std::chrono::seconds server_time_offset() const override
    {
        // Without an open session no offset has been measured, and 0 is given.
        return std::chrono::seconds(m_home ? m_home->time_offset() : 0);
    }

    [[nodiscard]] api::ConnectionInfo connection_info() const override
    {
        return api::ConnectionInfo{m_dc, m_ip, m_port, m_connected};
    }

    void set_home_endpoint(int dc_id, std::string ip, int port) override
    {
        if (dc_id != m_dc)
            return; // a key is valid on its own DC only
        // This changes the address for the next open_home(); a session that is open now stays
        // where it is.
        m_ip = std::move(ip);
        m_port = port;
        persist();
    }

    Task<api::ServerConfig> get_config() override
    {
        const tl::Value answer = co_await rpc(tl::blank("help.getConfig"));
        co_return learn_config(answer.as_object());
    }

    [[nodiscard]] std::int64_t upload_size_limit() const override
    {
        // && binds tighter than ?:, so the premium limit needs a known own user who is premium and
        // not a bot. Until a login or get_me() has filled m_self the free limit applies.
        return m_self && m_self->premium && !m_self->is_bot ? api::kUploadLimitPremium
                                                            : api::kUploadLimitFree;
    }

    // B. identity and peers

    Task<api::User> get_me() override
    {
        // Once loaded, the own user is answered from memory. A name changed on the server does not
        // show here until m_self is reset or a new login replaces it.
        if (m_self)
            co_return *m_self;
        tl::List ids;
        ids.emplace_back(tl::blank("inputUserSelf"));
        const tl::Value answer = co_await rpc(tl::blank("users.getUsers").set("id", std::move(ids)));
        const auto& list = answer.as_list();
        // An empty list means the server sees no account behind the key. It is raised as the
        // RpcError for an unregistered key, which self_or() takes to mean that the key is not
        // signed in.
        if (list.empty() || !list.front().as_object().is("user"))
            throw RpcError(401, "AUTH_KEY_UNREGISTERED", "users.getUsers");
        api::User user = user_of(list.front().as_object());
        set_self(user);
        co_return *m_self;
    }

    [[nodiscard]] std::optional<api::UserId> self_id() const override { return m_self_id; }

    Task<api::Entity> get_entity(api::PeerRef ref) override
    {
        // The forms of a reference are tried in turn: oneself, a complete InputPeer, a numeric id,
        // and text last. Only text can be resolved by the server from nothing. A numeric id also
        // needs an access hash, which must come from the cache, from a dialog walk or, for a bot's
        // channel, be replaced by 0.
        if (std::holds_alternative<api::Self>(ref.v) ||
            (std::holds_alternative<std::string>(ref.v) && api::is_self_text(std::get<std::string>(ref.v))))
            co_return co_await get_me();
        if (const auto* peer = std::get_if<api::InputPeer>(&ref.v))
            co_return co_await fetch(*peer);
        if (const auto* id = std::get_if<api::PeerId>(&ref.v)) {
            if (const auto cached = cached_input_peer(ref))
                co_return co_await fetch(*cached);
            // Bots may name a channel by its id alone but cannot list dialogs, so the walk below
            // is for people's accounts. Until m_self is loaded, an account counts as a person's
            // here.
            const bool bot = m_self && m_self->is_bot;
            if (bot && api::kind_of(*id) == api::PeerKind::channel)
                co_return co_await fetch(api::InputPeer{api::PeerKind::channel, api::bare_id(*id), 0});
            // The cache is asked again only when a walk took place. Without one nothing new was
            // learned, and the id is reported as not found.
            if (!bot && co_await walk_dialogs_once())
                if (const auto cached = cached_input_peer(ref))
                    co_return co_await fetch(*cached);
            throw ClientError::entity_not_found(api::describe(ref));
        }
        const auto text = api::peer_text(std::get<std::string>(ref.v));
        // A phone number is looked up in the cache first; contacts.resolvePhone then gets it
        // without the plus. An unoccupied number becomes the same not-found error as an unknown
        // id, and other refusals pass on. A username goes to the server each time, since a name
        // can change hands.
        if (text.starts_with('+')) {
            if (const auto cached = cached_input_peer(ref))
                co_return co_await fetch(*cached);
            try {
                const tl::Value answer =
                    co_await rpc(tl::blank("contacts.resolvePhone").set("phone", text.substr(1)));
                co_return resolved(answer.as_object(), ref);
            } catch (const RpcError& e) {
                if (e.name() != "PHONE_NOT_OCCUPIED")
                    throw;
            }
            throw ClientError::entity_not_found(api::describe(ref));
        }
        const tl::Value answer = co_await rpc(tl::blank("contacts.resolveUsername").set("username", text));
        co_return resolved(answer.as_object(), ref);
    }

    Task<api::InputPeer> get_input_peer(api::PeerRef ref) override
    {
        // A cached peer costs no request; otherwise get_entity() resolves it and learns it on the
        // way. Unlike get_entity(), this takes a cached username as it is, without asking the
        // server again.
        if (const auto cached = cached_input_peer(ref))
            co_return *cached;
        co_return api::input_peer(co_await get_entity(std::move(ref)));
    }

    [[nodiscard]] std::optional<api::InputPeer> cached_input_peer(const api::PeerRef& ref) const override
    {
        // Oneself is handed to the cache separately, as the id may be known from the session file
        // before the user object is. The access hash is 0 until m_self is loaded.
        std::optional<api::InputPeer> self;
        if (m_self_id)
            self = api::InputPeer{api::PeerKind::user, *m_self_id, m_self ? m_self->access_hash : 0};
        return m_peers.find(ref, self);
    }

    Task<std::vector<api::Dialog>> get_dialogs(int limit) override
    {
        std::vector<api::Dialog> dialogs;
        // Telegram pages dialogs by the last one seen, so its date, top message and peer are
        // carried into the next call. A limit of 0 or less reads the whole list. With a limit of
        // 150, two pages of 100 are read and the surplus is cut off at the end.
        std::int32_t offset_date = 0, offset_id = 0;
        tl::Object offset_peer = tl::blank("inputPeerEmpty");
        for (;;) {
            const tl::Value answer = co_await rpc(tl::blank("messages.getDialogs")
                                                      .set("offset_date", offset_date)
                                                      .set("offset_id", offset_id)
                                                      .set("offset_peer", offset_peer)
                                                      .set("limit", kPageLimit));
            const auto& o = answer.as_object();
            // This must run before the dialogs are read, because known_entity() below finds their
            // users and chats among what it stores.
            learn_lists(o);
            // The top message of each chat, from which a dialog takes its date. The pointers lead
            // into `answer` and are valid for this round of the loop only.
            std::map<api::PeerId, const tl::Object*> tops;
            for (const auto& m : o.get_list("messages")) {
                const auto& msg = m.as_object();
                if (present(msg, "peer_id"))
                    tops[peer_of(msg.get_object("peer_id"))] = &msg;
            }
            const auto& page = o.get_list("dialogs");
            for (const auto& d : page) {
                const auto& dialog = d.as_object();
                // The list can also contain folders, as dialogFolder objects, which are not a
                // chat. They are skipped here but still count in page.size() below.
                if (!dialog.is("dialog"))
                    continue;
                const api::PeerId peer = peer_of(dialog.get_object("peer"));
                const auto entity = known_entity(peer);
                if (!entity)
                    continue;
                api::Dialog out{*entity, api::display_name(*entity), dialog.get_int("top_message"), {}, 0};
                out.unread_count = dialog.get_int("unread_count");
                if (const auto it = tops.find(peer); it != tops.end()) {
                    out.date = time_of(it->second->get_int("date"));
                    offset_date = it->second->get_int("date");
                }
                offset_id = out.top_message;
                offset_peer = input_peer_tl(api::input_peer(*entity));
                dialogs.push_back(std::move(out));
            }
            // The loop ends when the answer was the complete list and not a slice, when a page
            // came back short, or when enough dialogs were gathered. The raw size of the page is
            // compared and not the number of dialogs kept, since a skipped entry does not mean
            // that the list has ended.
            if (!o.is("messages.dialogsSlice") || page.size() < static_cast<std::size_t>(kPageLimit) ||
                (limit > 0 && dialogs.size() >= static_cast<std::size_t>(limit)))
                break;
        }
        // Recorded whoever asked, so a listing requested by the caller also holds back
        // walk_dialogs_once() for the next minute.
        m_last_dialog_walk = m_clock.steady_now();
        if (limit > 0 && dialogs.size() > static_cast<std::size_t>(limit))
            dialogs.resize(static_cast<std::size_t>(limit));
        co_return dialogs;
    }

    Task<std::vector<api::User>> get_contacts() override
    {
        // Hash 0: the server always answers with the whole list, never contactsNotModified.
        const tl::Value answer = co_await rpc(tl::blank("contacts.getContacts").set("hash", std::int64_t{0}));
        const auto& o = answer.as_object();
        std::vector<api::User> users;
        if (!o.is("contacts.contacts"))
            co_return users;
        learn_lists(o);
        std::map<std::int64_t, api::User> by_id;
        for (const auto& u : o.get_list("users")) {
            api::User user = user_of(u.as_object());
            by_id[user.id] = std::move(user);
        }
        // The contacts' order, each with its user object; a contact whose user is missing is dropped.
        for (const auto& c : o.get_list("contacts")) {
            const auto& contact = c.as_object();
            if (const auto it = by_id.find(contact.get_long("user_id")); it != by_id.end())
                users.push_back(it->second);
        }
        co_return users;
    }

    // C. channels, participants and admin rights

    Task<api::ParticipantInfo> get_participant(api::PeerRef channel, api::PeerRef user) override
    {
        const auto ch = co_await get_input_peer(std::move(channel));
        const auto who = co_await get_input_peer(std::move(user));
        const tl::Value answer =
            co_await rpc(tl::blank("channels.getParticipant")
                             .set("channel", input_channel_tl(ch, "channels.getParticipant"))
                             .set("participant", input_peer_tl(who)));
        const auto& o = answer.as_object();
        learn_lists(o);
        co_return participant_of(o.get_object("participant"));
    }

    Task<std::vector<api::Participant>>
    get_participants(api::PeerRef channel, api::ParticipantFilter filter, int limit) override
    {
        const auto ch = co_await get_input_peer(std::move(channel));
        const char* filter_name = filter == api::ParticipantFilter::admins ? "channelParticipantsAdmins"
                                  : filter == api::ParticipantFilter::bots ? "channelParticipantsBots"
                                                                           : "channelParticipantsRecent";
        constexpr int kPage = 200; // the most one answer carries
        std::vector<api::Participant> out;
        for (;;) {
            // The offset is the number read so far. With 450 participants the calls start at 0,
            // 200 and 400, and the third page brings the total to 450, which ends the loop.
            const tl::Value answer =
                co_await rpc(tl::blank("channels.getParticipants")
                                 .set("channel", input_channel_tl(ch, "channels.getParticipants"))
                                 .set("filter", tl::blank(filter_name))
                                 .set("offset", static_cast<std::int32_t>(out.size()))
                                 .set("limit", kPage)
                                 .set("hash", std::int64_t{0}));
            const auto& o = answer.as_object();
            if (!o.is("channels.channelParticipants"))
                break; // not modified: nothing more to read
            learn_lists(o);
            const auto& page = o.get_list("participants");
            for (const auto& v : page) {
                api::Participant p;
                p.info = participant_of(v.as_object());
                // The user's details come from the same answer, through learn_lists(). The id is
                // set afterwards from the participant itself, so it is right even when no user
                // object came along.
                if (const auto known = known_entity(p.info.user_id))
                    if (const auto* user = std::get_if<api::User>(&*known))
                        p.user = *user;
                p.user.id = p.info.user_id;
                out.push_back(std::move(p));
            }
            // `count` is the server's total and can be more than it hands out; the check for an
            // empty page ends the loop in that case.
            const auto total = static_cast<std::size_t>(o.get_int("count"));
            if (page.empty() || out.size() >= total ||
                (limit > 0 && out.size() >= static_cast<std::size_t>(limit)))
                break;
        }
        if (limit > 0 && out.size() > static_cast<std::size_t>(limit))
            out.resize(static_cast<std::size_t>(limit));
        co_return out;
    }

    Task<void> invite_to_channel(api::PeerRef channel, std::vector<api::PeerRef> users) override
    {
        const auto ch = co_await get_input_peer(std::move(channel));
        tl::List inputs;
        // Users are resolved one after another before the invitation goes out. One that cannot be
        // resolved, or that is not a user, therefore stops the call with nobody invited.
        for (auto& user : users)
            inputs.emplace_back(input_user_tl(co_await get_input_peer(std::move(user))));
        (void)co_await rpc(tl::blank("channels.inviteToChannel")
                               .set("channel", input_channel_tl(ch, "channels.inviteToChannel"))
                               .set("users", std::move(inputs)));
    }

    Task<void>
    edit_admin(api::PeerRef channel, api::PeerRef user, api::AdminRights rights, std::string rank) override
    {
        const auto ch = co_await get_input_peer(std::move(channel));
        const auto who = co_await get_input_peer(std::move(user));
        (void)co_await rpc(tl::blank("channels.editAdmin")
                               .set("channel", input_channel_tl(ch, "channels.editAdmin"))
                               .set("user_id", input_user_tl(who))
                               .set("admin_rights", admin_rights_tl(rights))
                               .set("rank", rank));
    }

    Task<void> edit_banned(api::PeerRef, api::PeerRef, api::BannedRights) override
    {
        throw ClientError::not_implemented("channels.editBanned");
        co_return;
    }

    Task<std::string> export_invite(api::PeerRef chat) override
    {
        const auto target = co_await get_input_peer(std::move(chat));
        const tl::Value answer =
            co_await rpc(tl::blank("messages.exportChatInvite").set("peer", input_peer_tl(target)));
        co_return std::string(answer.as_object().get_str("link"));
    }

    Task<void> revoke_invite(api::PeerRef chat, std::string link) override
    {
        const auto target = co_await get_input_peer(std::move(chat));
        const tl::Value answer = co_await rpc(tl::blank("messages.editExportedChatInvite")
                                                  .set("revoked", true)
                                                  .set("peer", input_peer_tl(target))
                                                  .set("link", std::move(link)));
        learn_lists(answer.as_object());
    }

    // D. messages

    Task<api::HistoryPage> get_history(api::PeerRef peer, api::HistoryQuery query) override
    {
        const auto target = co_await get_input_peer(std::move(peer));
        api::HistoryPage result;
        // A limit of 0 or less means one page and not the whole history. A limit of 250 is asked
        // for as 100, 100 and 50. Each further call starts from the last message of the one
        // before, since the server lists from new to old and leaves out offset_id itself.
        int remaining = query.limit > 0 ? query.limit : kPageLimit;
        bool first = true;
        while (remaining > 0) {
            const int page_limit = std::min(remaining, kPageLimit);
            const tl::Value answer = co_await rpc(tl::blank("messages.getHistory")
                                                      .set("peer", input_peer_tl(target))
                                                      .set("offset_id", query.offset_id)
                                                      .set("limit", page_limit)
                                                      .set("max_id", query.max_id)
                                                      .set("min_id", query.min_id)
                                                      .set("hash", std::int64_t{0}));
            const auto& o = answer.as_object();
            learn_lists(o);
            const auto& list = o.get_list("messages");
            // The total comes from the first page alone. A partial answer has a `count`; a
            // complete one has none, and then the length of the list is the total, which would not
            // hold for a later page.
            if (first)
                result.total_count = present(o, "count") ? o.get_int("count") : static_cast<int>(list.size());
            first = false;
            int got = 0;
            for (const auto& m : list)
                if (auto message = message_of(m.as_object())) {
                    result.messages.push_back(std::move(*message));
                    ++got;
                }
            remaining -= got;
            if (got < page_limit || result.messages.empty())
                break;
            query.offset_id = result.messages.back().id;
        }
        co_return result;
    }

    std::unique_ptr<api::MessageCursor> iter_messages(api::PeerRef peer, api::IterQuery query) override
    {
        auto self = shared_from_this();
        // The cursor's fetches share this slot, so the peer is resolved with the first window and
        // reused afterwards. The closure also holds `self`, which keeps the client alive as long
        // as the cursor has the closure.
        auto target = std::make_shared<std::optional<api::InputPeer>>();
        api::HistoryFetch fetch = [self, peer = std::move(peer), target](api::HistoryWindow window) {
            return self->history_window(peer, target, window);
        };
        return api::make_history_cursor(std::move(fetch), std::move(query));
    }

    /// One window of iter_messages: messages.getHistory, or messages.search (no filter, no dates) when the
    /// query names a text, so only the matches cross the network; the peer is resolved on the first.
    Task<api::HistoryAnswer> history_window(api::PeerRef peer,
                                            std::shared_ptr<std::optional<api::InputPeer>> target,
                                            api::HistoryWindow window)
    {
        if (!*target)
            *target = co_await get_input_peer(std::move(peer));
        // Both methods take the same paging fields, which are set once below. The text, filter and
        // date fields exist for search alone, where 0 means no date bound.
        tl::Object call = window.search.empty() ? tl::blank("messages.getHistory")
                                                : tl::blank("messages.search")
                                                      .set("q", window.search)
                                                      .set("filter", tl::blank("inputMessagesFilterEmpty"))
                                                      .set("min_date", std::int32_t{0})
                                                      .set("max_date", std::int32_t{0});
        call.set("peer", input_peer_tl(**target))
            .set("offset_id", window.offset_id)
            .set("add_offset", window.add_offset)
            .set("limit", window.limit)
            .set("max_id", window.max_id)
            .set("min_id", window.min_id)
            .set("hash", std::int64_t{0});
        const tl::Value answer = co_await rpc(std::move(call));
        const auto& o = answer.as_object();
        learn_lists(o);
        const auto& list = o.get_list("messages");
        api::HistoryAnswer out;
        // Counts the server's entries with messageEmpty included, while out.messages leaves those
        // out. A cursor can thus tell a short page from a full one with holes: 100 entries of
        // which 3 are empty give listed 100 and 97 messages.
        out.listed = static_cast<int>(list.size());
        for (const auto& m : list)
            if (auto message = message_of(m.as_object()))
                out.messages.push_back(std::move(*message));
        co_return out;
    }

    Task<std::vector<std::optional<api::Message>>> get_messages(api::PeerRef peer,
                                                                std::vector<api::MessageId> ids) override
    {
        const auto target = co_await get_input_peer(std::move(peer));
        // The result has one place for each id asked, in the same order, with nullopt where the
        // server has no message. An empty list of ids sends no call.
        std::vector<std::optional<api::Message>> out;
        for (std::size_t start = 0; start < ids.size(); start += kPageLimit) {
            const auto end = std::min(ids.size(), start + kPageLimit);
            tl::List inputs;
            for (auto i = start; i < end; ++i)
                inputs.emplace_back(tl::blank("inputMessageID").set("id", ids[i]));
            // Each channel numbers its messages by itself, so the channel has to be named. Private
            // chats and basic groups share one numbering per account, where the id is enough.
            tl::Object call = target.kind == api::PeerKind::channel
                                  ? tl::blank("channels.getMessages")
                                        .set("channel", input_channel_tl(target, "channels.getMessages"))
                                        .set("id", std::move(inputs))
                                  : tl::blank("messages.getMessages").set("id", std::move(inputs));
            const tl::Value answer = co_await rpc(std::move(call));
            const auto& o = answer.as_object();
            learn_lists(o);
            // Messages are gathered by id and read back in the caller's order, so the order of the
            // answer does not matter. They are copied out and not moved: for the ids 5, 9, 5 both
            // places of message 5 are filled.
            std::map<api::MessageId, api::Message> found;
            for (const auto& m : o.get_list("messages"))
                if (auto message = message_of(m.as_object()))
                    found[message->id] = std::move(*message);
            for (auto i = start; i < end; ++i) {
                const auto it = found.find(ids[i]);
                out.push_back(it == found.end() ? std::nullopt : std::optional<api::Message>(it->second));
            }
        }
        co_return out;
    }

    Task<api::Message>
    send_message(api::PeerRef peer, api::FormattedText text, api::SendOptions options) override
    {
        // Taken before anything else: `where` because `peer` is moved away below, and `since`
        // before the first await, so that the time noted is not later than the send it later helps
        // to find.
        const api::PeerRef where = peer;
        const api::SysTime since = m_clock.system_now();
        const auto target = co_await get_input_peer(std::move(peer));
        // A random_id given by the caller lets Telegram recognise a repeat that the caller makes;
        // without one a fresh id is drawn. It is fixed in the call here, so a resend of this call
        // carries the same id.
        tl::Object call = formatted(tl::blank("messages.sendMessage")
                                        .set("peer", input_peer_tl(target))
                                        .set("random_id", options.random_id.value_or(random_id()))
                                        .set("silent", options.silent),
                                    text);
        if (auto markup = reply_markup_tl(options.buttons))
            call.set("reply_markup", std::move(*markup));
        if (options.reply_to)
            call.set("reply_to", tl::blank("inputReplyToMessage").set("reply_to_msg_id", *options.reply_to));
        api::LandedSend sent{text, std::nullopt, -1, since, std::nullopt};
        auto answer = co_await send_once(std::move(call), where, std::move(sent));
        // The result is either the message found after a duplicate was refused, complete as the
        // server holds it, or the call's own answer. The answer may leave out the text, so it is
        // joined with a draft of what was sent.
        if (auto* landed = std::get_if<api::Message>(&answer))
            co_return std::move(*landed);
        co_return sent_message(std::get<tl::Value>(answer).as_object(),
                               target,
                               sent_draft(std::move(text), options.buttons, options.reply_to));
    }

    Task<api::Message>
    send_file(api::PeerRef peer, api::MediaSource source, api::SendFileOptions options) override
    {
        const api::PeerRef where = peer;
        const auto target = co_await get_input_peer(std::move(peer));
        if (const auto* stored = std::get_if<api::MediaRef>(&source)) {
            // The stored media again by reference: nothing is uploaded.
            const std::string reference(stored->file_reference.begin(), stored->file_reference.end());
            tl::Object input = tl::blank(stored->is_photo ? "inputPhoto" : "inputDocument")
                                   .set("id", stored->id)
                                   .set("access_hash", stored->access_hash)
                                   .set("file_reference", reference);
            tl::Object media =
                tl::blank(stored->is_photo ? "inputMediaPhoto" : "inputMediaDocument").set("id", std::move(input));
            tl::Object call = formatted(tl::blank("messages.sendMedia")
                                            .set("peer", input_peer_tl(target))
                                            .set("media", std::move(media))
                                            .set("random_id", random_id())
                                            .set("silent", options.silent),
                                        options.caption);
            api::LandedSend sent{options.caption, std::nullopt, -1, m_clock.system_now(), stored->id};
            auto answer = co_await send_once(std::move(call), where, std::move(sent));
            if (auto* landed = std::get_if<api::Message>(&answer))
                co_return std::move(*landed);
            co_return sent_message(std::get<tl::Value>(answer).as_object(), target, sent_draft(options.caption, {}));
        }
        api::UploadedFile uploaded;
        std::optional<api::UploadSource> kept; // to send a part again that Telegram finds missing
        // The source is copied before the upload takes it, because a repair reads one part from it
        // again. A file the caller uploaded earlier comes without its source, so for such a file a
        // missing part is passed on as an error.
        if (auto* local = std::get_if<api::UploadSource>(&source)) {
            kept = *local;
            uploaded = co_await upload_file(std::move(*local), options.upload);
        } else {
            uploaded = std::get<api::UploadedFile>(source);
        }
        // The name from the options wins when it is not empty, else the uploaded file's is used.
        // It is settled once because the attribute, the input file, the photo decision and the
        // search for a landed send must agree on it.
        const std::string name = options.attributes && !options.attributes->file_name.empty()
                                     ? options.attributes->file_name
                                     : uploaded.file_name;
        tl::List attributes;
        attributes.emplace_back(tl::blank("documentAttributeFilename").set("file_name", name));
        if (options.supports_streaming)
            attributes.emplace_back(
                tl::blank("documentAttributeVideo").set("supports_streaming", true).set("duration", 0.0));
        tl::Object file = tl::blank(uploaded.big ? "inputFileBig" : "inputFile")
                              .set("id", uploaded.file_id)
                              .set("parts", uploaded.parts)
                              .set("name", name);
        // A photo is described by its file alone; the mime type, the attributes and force_file
        // have a place in the document form only.
        const bool photo = api::sends_as_photo(options, name, uploaded.size);
        tl::Object media = photo ? tl::blank("inputMediaUploadedPhoto").set("file", std::move(file))
                                 : tl::blank("inputMediaUploadedDocument")
                                       .set("file", std::move(file))
                                       .set("mime_type", options.mime_type)
                                       .set("force_file", options.force_document)
                                       .set("attributes", std::move(attributes));
        tl::Object call = formatted(tl::blank("messages.sendMedia")
                                        .set("peer", input_peer_tl(target))
                                        .set("media", std::move(media))
                                        .set("random_id", random_id())
                                        .set("silent", options.silent),
                                    options.caption);
        if (auto markup = reply_markup_tl(options.buttons))
            call.set("reply_markup", std::move(*markup));
        // An uploaded size of 0 is given as -1, the value the sends without a file of their own
        // use as well.
        api::LandedSend sent{options.caption, name, uploaded.size > 0 ? uploaded.size : -1, m_clock.system_now(), std::nullopt};
        sent.photo = photo;
        std::variant<tl::Value, api::Message> answer;
        // Each attempt works on copies because send_once() consumes its arguments. `call` itself
        // is built once, so the random_id stays the same through the repairs and Telegram cannot
        // take two attempts for two messages. After kMissingPartRepairs repairs the next such
        // error is thrown.
        for (int repairs = 0;; ++repairs) {
            std::optional<int> missing;
            try {
                tl::Object attempt = call;
                api::PeerRef at = where;
                api::LandedSend about = sent;
                answer = co_await send_once(std::move(attempt), std::move(at), std::move(about));
                break;
            } catch (const RpcError& e) {
                // The number the error carries is the index of the missing part: with the value 3,
                // part 3 is read from the kept source and uploaded again, and then the same call
                // is repeated.
                if (e.name() != "FILE_PART_MISSING" || !e.value() || !kept || repairs >= api::kMissingPartRepairs)
                    throw;
                // Only noted here, because the upload has to be awaited and a catch block cannot
                // do that.
                missing = e.value();
            }
            logger()->warn("MTProto: {} found part {} of {} missing: sending it again", label(), *missing, name);
            api::SavePart save = part_saver();
            co_await api::upload_part_again(uploaded, *kept, *missing, std::move(save));
        }
        if (auto* landed = std::get_if<api::Message>(&answer))
            co_return std::move(*landed);
        co_return sent_message(
            std::get<tl::Value>(answer).as_object(), target, sent_draft(options.caption, options.buttons));
    }

    /// A send's call. Resent after a lost connection it keeps its random_id, so Telegram runs it once; when
    /// the first try had landed, the refusal of the resend (RANDOM_ID_DUPLICATE) gives the message it made.
    Task<std::variant<tl::Value, api::Message>> send_once(tl::Object call, api::PeerRef where, api::LandedSend sent)
    {
        std::exception_ptr refused;
        try {
            co_return co_await rpc(std::move(call));
        } catch (const RpcError& e) {
            if (!api::is_random_id_duplicate(e))
                throw;
            refused = std::current_exception();
        }
        // The refusal names no message id, so the message is searched for by its chat, content and
        // time. When the search finds nothing the refusal itself is thrown, as it cannot be told
        // which message was made.
        auto landed = co_await api::find_landed_send(*this, std::move(where), std::move(sent));
        if (!landed)
            std::rethrow_exception(refused);
        logger()->info("MTProto: a send resent after a lost answer had landed as message {}", landed->id);
        co_return std::move(*landed);
    }

    Task<api::Message> edit_message(api::PeerRef peer, api::MessageId id, api::EditOptions options) override
    {
        const auto target = co_await get_input_peer(std::move(peer));
        tl::Object call = tl::blank("messages.editMessage").set("peer", input_peer_tl(target)).set("id", id);
        if (options.text)
            call = formatted(std::move(call), *options.text);
        // Telegram takes an edit's keyboard whole: without one the message keeps no buttons.
        if (options.buttons)
            if (auto markup = reply_markup_tl(*options.buttons))
                call.set("reply_markup", std::move(*markup));
        const tl::Value answer = co_await rpc(std::move(call));
        co_return answered_message(answer.as_object(), true);
    }

    Task<api::Affected> delete_messages(api::PeerRef peer, std::vector<api::MessageId> ids, bool revoke) override
    {
        const auto target = co_await get_input_peer(std::move(peer));
        // The pts_count of an answer is how many messages that call took away, so ids that were
        // gone already do not add to the total. The counts of the chunks are summed.
        api::Affected total;
        for (std::size_t start = 0; start < ids.size(); start += kPageLimit) {
            const auto end = std::min(ids.size(), start + kPageLimit);
            tl::List chunk;
            for (auto i = start; i < end; ++i)
                chunk.emplace_back(ids[i]);
            // Deleting in a channel removes a message for everyone, so that method has no revoke
            // field and the caller's flag does not matter there.
            tl::Object call = target.kind == api::PeerKind::channel
                                  ? tl::blank("channels.deleteMessages")
                                        .set("channel", input_channel_tl(target, "channels.deleteMessages"))
                                        .set("id", std::move(chunk))
                                  : tl::blank("messages.deleteMessages").set("revoke", revoke).set("id", std::move(chunk));
            const tl::Value answer = co_await rpc(std::move(call));
            total.count += answer.as_object().get_int("pts_count");
        }
        co_return total;
    }

    Task<std::vector<std::optional<api::Message>>>
    forward_messages(api::PeerRef to, api::PeerRef from, std::vector<api::MessageId> ids, api::ForwardOptions options) override
    {
        const auto target = co_await get_input_peer(std::move(to));
        const auto source = co_await get_input_peer(std::move(from));
        constexpr std::size_t kPerCall = 100; // Telegram's most ids in one call
        std::vector<std::optional<api::Message>> out;
        for (std::size_t start = 0; start < ids.size(); start += kPerCall) {
            const auto end = std::min(ids.size(), start + kPerCall);
            tl::List id_list, random_ids;
            std::vector<std::int64_t> drawn;
            // The caller's random ids are used when there is exactly one for each message of the
            // whole list; with any other number fresh ones are drawn. The same index serves both
            // lists, since `i` counts from the start of the whole list and not of the chunk.
            const bool kept = options.random_ids.size() == ids.size();
            for (auto i = start; i < end; ++i) {
                id_list.emplace_back(static_cast<std::int32_t>(ids[i]));
                drawn.push_back(kept ? options.random_ids[i] : random_id());
                random_ids.emplace_back(drawn.back());
            }
            tl::Object call = tl::blank("messages.forwardMessages")
                                  .set("from_peer", input_peer_tl(source))
                                  .set("to_peer", input_peer_tl(target))
                                  .set("id", std::move(id_list))
                                  .set("random_id", std::move(random_ids))
                                  .set("silent", options.silent)
                                  .set("drop_author", options.drop_author)
                                  .set("drop_media_captions", options.drop_captions);
            const tl::Value answer = co_await rpc(std::move(call));
            const auto& o = answer.as_object();
            take_own_pts(o);
            learn_lists(o);
            // Each copy is named by the random id of its source message; a source without a copy has none.
            std::map<std::int64_t, api::MessageId> copy_of;
            // Say a source message went out with random id r: updateMessageID tells that r became
            // message 42, and a new-message update carries message 42. Both maps are filled before
            // they are joined, so the order of the updates does not matter.
            std::map<api::MessageId, api::Message> copies;
            if (present(o, "updates"))
                for (const auto& u : o.get_list("updates")) {
                    const auto& update = u.as_object();
                    if (update.is("updateMessageID"))
                        copy_of[update.get_long("random_id")] = update.get_int("id");
                    else if ((update.is("updateNewChannelMessage") || update.is("updateNewMessage")) &&
                             present(update, "message"))
                        if (auto m = message_of(update.get_object("message")))
                            copies[m->id] = std::move(*m);
                }
            // `drawn` has the order of the source ids, so a source that was not copied leaves
            // nullopt in its own place and the others stay aligned.
            for (const auto r : drawn) {
                const auto id = copy_of.find(r);
                const auto copy = id == copy_of.end() ? copies.end() : copies.find(id->second);
                out.push_back(copy == copies.end() ? std::nullopt : std::optional<api::Message>(copy->second));
            }
        }
        co_return out;
    }

    Task<void> send_chat_action(api::PeerRef peer, api::ChatAction action) override
    {
        const auto target = co_await get_input_peer(std::move(peer));
        tl::Object kind = action == api::ChatAction::typing ? tl::blank("sendMessageTypingAction")
                          : action == api::ChatAction::cancel
                              ? tl::blank("sendMessageCancelAction")
                              : tl::blank("sendMessageUploadDocumentAction").set("progress", std::int32_t{0});
        (void)co_await rpc(tl::blank("messages.setTyping")
                               .set("peer", input_peer_tl(target))
                               .set("action", std::move(kind)));
    }

    Task<void> answer_callback(std::int64_t query_id, std::string text, bool alert) override
    {
        if (!m_answered.first(query_id))
            co_return; // Telegram takes one answer per query
        tl::Object call =
            tl::blank("messages.setBotCallbackAnswer").set("query_id", query_id).set("alert", alert);
        if (!text.empty())
            call.set("message", text);
        (void)co_await rpc(std::move(call));
    }

    void set_update_handler(api::UpdateHandler handler) override { m_update_handler = std::move(handler); }

    // E. file transfer

    /// Saves one part of an upload.
    api::SavePart part_saver()
    {
        // The lambda is a coroutine that reads `this` from its closure, so both the client and the
        // SavePart object must live until the tasks it returned have finished. Parts go through
        // rpc() to the home data centre, where the send that uses the file goes as well.
        return [this](api::UploadPart part) -> Task<void> {
            tl::Object call =
                part.big ? tl::blank("upload.saveBigFilePart").set("file_total_parts", part.total_parts)
                         : tl::blank("upload.saveFilePart");
            // A view: the session copies a call each time it wraps it, and a part is half a megabyte.
            call.set("file_id", part.file_id)
                .set("file_part", part.index)
                .set("bytes", tl::Bytes::view(std::move(part.owner), part.bytes));
            (void)co_await rpc(std::move(call));
        };
    }

    Task<api::UploadedFile> upload_file(api::UploadSource source, api::UploadOptions options) override
    {
        co_return co_await api::upload_in_parts(random_id(), std::move(source), std::move(options), part_saver());
    }

    Task<api::Bytes> get_file_part(api::FileLocation location,
                                   std::int64_t offset,
                                   std::int32_t limit,
                                   api::GetFileOptions options) override
    {
        // FILE_MIGRATE_X reaches the caller: the routed downloads open a media connection for it.
        co_return file_bytes(co_await rpc(get_file_call(location, offset, limit, options))).into_vector();
    }

    Task<std::unique_ptr<api::MediaConnection>> open_media_connection(int dc_id) override
    {
        // A live home session is needed because the address table and, for another data centre,
        // the exported authorisation come through it.
        if (!m_connected || !m_home)
            throw ClientError::disconnected();
        // The address table as the last answer gave it while that is under an hour old; a failure to ask
        // ends the call, as no address is known without it.
        if (!m_dc_options_at || m_clock.steady_now() - *m_dc_options_at >= api::kDcTableRefresh)
            (void)co_await get_config();
        const auto endpoint = api::choose_media_endpoint(m_dc_options, dc_id, m_options.prefer_ipv6);
        if (!endpoint)
            throw ClientError::media_unavailable(dc_id);
        ClientSessionOptions o = session_options();
        o.host = endpoint->ip;
        o.port = static_cast<std::uint16_t>(endpoint->port);
        o.dc_id = dc_id;
        o.media_only = endpoint->media_only;
        o.request_retries = 0; // one request at a time, never retried: the caller owns the policy
        o.receive_updates = false;
        std::unique_ptr<ClientSession> session;
        // On the home data centre the account's own key already carries the login. Another one
        // does not know the account and needs an imported authorisation first. The home case
        // passes no event handlers, so what happens to the key on this session does not reach
        // key_agreed() or key_lost().
        if (dc_id == m_dc) {
            std::optional<AuthKey> key;
            if (m_key)
                key = engine_key(*m_key).value();
            session = std::make_unique<ClientSession>(
                m_executor, o, std::move(key), ClientSessionEvents{}, m_clock);
            co_await session->connect();
        } else {
            session = co_await authorised_elsewhere(dc_id, o);
        }
        co_return std::make_unique<NetMediaConnection>(std::move(session),
                                                       dc_id,
                                                       endpoint->ip + ":" + std::to_string(endpoint->port),
                                                       endpoint->media_only);
    }

    std::unique_ptr<api::ByteCursor>
    iter_download(api::FileLocation location, int dc_id, api::IterDownloadOptions options) override
    {
        return api::routed_download(*this, std::move(location), dc_id, options, home_parts());
    }

    Task<std::int64_t>
    download_media(const api::Media& media, api::DownloadTarget target, api::Progress progress) override
    {
        co_return co_await api::download_media_into(*this, media, target, std::move(progress), home_parts());
    }

    Task<std::optional<api::Bytes>> download_thumbnail(api::ThumbSource source) override
    {
        // Profile photos go through upload.getFile of a peer photo location, which this client does not
        // build yet.
        const auto* media = std::get_if<api::Media>(&source);
        if (!media)
            throw ClientError::not_implemented("download_thumbnail of a profile photo");
        co_return co_await api::download_largest_thumbnail(*this, *media);
    }

private:
    /// Parts from the home DC for the routed downloads, as views of the received messages.
    api::HomePartSource home_parts()
    {
        // The closure holds a plain `this`, so a download that uses it must not go on after the
        // client is gone.
        return [this](api::FileLocation location, std::int64_t offset, std::int32_t limit) {
            return home_part(std::move(location), offset, limit);
        };
    }

    Task<api::SharedBytes> home_part(api::FileLocation location, std::int64_t offset, std::int32_t limit)
    {
        co_return file_bytes(co_await rpc(get_file_call(location, offset, limit, {})));
    }

    /// A session on another DC, authorised by an exported authorisation of the home DC. The key made there
    /// is kept for the client's lifetime (and in a bot's session file), so later connections to that DC
    /// need no key exchange; a kept key the DC refuses is dropped and a new one made, once.
    Task<std::unique_ptr<ClientSession>> authorised_elsewhere(int dc_id, const ClientSessionOptions& o)
    {
        const tl::Value exported = co_await rpc(tl::blank("auth.exportAuthorization").set("dc_id", dc_id));
        const auto& e = exported.as_object();
        // Built once and sent as a copy, because it may be needed again: on a second session, or
        // on the same one after it has agreed a new key.
        const auto import = tl::blank("auth.importAuthorization")
                                .set("id", e.get_long("id"))
                                .set("bytes", std::string(e.get_str("bytes")));
        // Round 0 starts with the kept key if there is one. Round 1 starts without a key, so
        // `reused` is false there and an error is thrown to the caller: there is no third round.
        for (int attempt = 0;; ++attempt) {
            std::optional<AuthKey> key;
            if (const auto kept = m_dc_keys.find(dc_id); kept != m_dc_keys.end() && attempt == 0)
                if (auto made = engine_key(kept->second); made.ok())
                    key = std::move(made).value();
            const bool reused = key.has_value();
            // -404 on the kept key: the session drops it and agrees a new one before its next request.
            const auto lost = std::make_shared<bool>(false);
            ClientSessionEvents events;
            // The session may keep this handler longer than this coroutine runs, so the flag is
            // held by a shared_ptr and not by a reference to a local.
            events.on_auth_key_lost = [lost] {
                *lost = true;
            };
            auto session = std::make_unique<ClientSession>(m_executor, o, std::move(key), events, m_clock);
            co_await session->connect();
            // A kept key can fail in two ways. An RpcError that refuses it leaves the session with
            // a useless key, so the session is closed and the loop starts a new one. A ClientError
            // with `lost` set means the session has already dropped the key, and the import is
            // sent again on that same session. With a new key both errors are final.
            bool refused = false, forgotten = false;
            try {
                (void)co_await session->invoke(import);
            } catch (const RpcError& err) {
                refused = reused && refuses_key(err);
                if (!refused)
                    throw;
            } catch (const ClientError&) {
                forgotten = reused && *lost;
                if (!forgotten)
                    throw;
            }
            if (refused || forgotten) {
                logger()->info("MTProto: {} DC {} refused the kept key: making a new one", label(), dc_id);
                // Dropped before the next try, so that if this try fails too, a later connection
                // does not begin with the refused key.
                forget_dc_key(dc_id);
                if (refused) {
                    co_await session->close();
                    continue;
                }
                (void)co_await session->invoke(import); // the session agreed a new key meanwhile
            }
            // Reached after the import has succeeded, so the keys kept are ones this data centre
            // accepted for the account. A reused key is simply stored again.
            if (const auto& agreed = session->auth_key())
                keep_dc_key(dc_id, *agreed);
            co_return session;
        }
    }

    void keep_dc_key(int dc_id, const AuthKey& key)
    {
        const auto stored = stored_key(key);
        m_dc_keys.insert_or_assign(dc_id, stored);
        if (m_file)
            m_file->save_dc_key(api::DcKey{dc_id, stored}, unix_now(m_clock));
    }

    void forget_dc_key(int dc_id)
    {
        m_dc_keys.erase(dc_id);
        if (m_file)
            m_file->forget_dc_key(dc_id);
    }

    /// help.getConfig's answer; its dc_options become the address table of later moves.
    api::ServerConfig learn_config(const tl::Object& o)
    {
        api::ServerConfig config;
        config.this_dc = o.get_int("this_dc");
        config.date = time_of(o.get_int("date"));
        for (const auto& d : o.get_list("dc_options")) {
            const auto& opt = d.as_object();
            api::DcOption option;
            option.id = opt.get_int("id");
            option.ip = std::string(opt.get_str("ip_address"));
            option.port = opt.get_int("port");
            option.ipv6 = flag(opt, "ipv6");
            option.media_only = flag(opt, "media_only");
            option.cdn = flag(opt, "cdn");
            config.dc_options.push_back(std::move(option));
        }
        // The table is replaced as a whole together with its time, by which
        // open_media_connection() and refresh_dc_table() decide whether to ask again.
        m_dc_options = config.dc_options;
        m_dc_options_at = m_clock.steady_now();
        return config;
    }

    /// Asks the home DC for Telegram's address table unless the one known is under an hour old. A failure
    /// keeps the table there is: the configured addresses still lead somewhere.
    Task<void> refresh_dc_table()
    {
        if (!m_home || (m_dc_options_at && m_clock.steady_now() - *m_dc_options_at < api::kDcTableRefresh))
            co_return;
        try {
            // Goes to m_home directly and not through rpc(), because rpc() may call migrate(), the
            // very step this belongs to. A failure is only logged; home_at() then uses the older
            // table or the configured address.
            const tl::Value answer = co_await m_home->invoke(tl::blank("help.getConfig"));
            (void)learn_config(answer.as_object());
        } catch (const std::exception& e) {
            logger()->warn("MTProto: {} could not refresh the DC table: {}", label(), e.what());
        }
    }

    /// Moves the home to `dc` with no key yet: at Telegram's own address for it when known, else at the
    /// configured one.
    void home_at(int dc)
    {
        // If neither source knows the data centre this throws with address, number and key
        // unchanged. Otherwise the key is dropped, since a key is valid only on the data centre it
        // was agreed with, and the next open_home() starts without one.
        if (const auto learned = api::choose_main_endpoint(m_dc_options, dc, m_options.prefer_ipv6)) {
            m_ip = learned->ip;
            m_port = learned->port;
        } else if (const auto it = m_config->addresses.find(dc); it != m_config->addresses.end()) {
            m_ip = it->second.ip;
            m_port = it->second.port;
        } else {
            throw ClientError::format("no address for data centre " + std::to_string(dc));
        }
        m_dc = dc;
        m_key.reset();
        m_dc_keys.erase(dc); // the home's own key takes its place
    }

    ClientSessionOptions session_options() const
    {
        // Describes the home session. Media connections take the same options and override the
        // address, data centre, retries and updates. Address and data centre are read from the
        // members at this moment, so a move must call home_at() first.
        ClientSessionOptions o;
        o.host = m_ip;
        o.port = static_cast<std::uint16_t>(m_port);
        o.dc_id = m_dc;
        o.server_keys = m_config->server_keys;
        o.profile = {m_options.api_id,
                     m_options.device.device_model,
                     m_options.device.system_version,
                     m_options.device.app_version,
                     m_options.device.system_lang_code,
                     "",
                     m_options.device.lang_code};
        o.receive_updates = m_options.receive_updates;
        o.request_timeout = m_options.request_timeout;
        o.connect_timeout = m_options.connect_timeout;
        o.request_retries = m_options.request_retries;
        o.connection_retries = m_options.connection_retries;
        o.retry_delay = m_config->backoff_first;
        o.max_retry_delay = m_config->backoff_max;
        o.label = m_options.label;
        o.crypto_runner = &crypto_runner();
        return o;
    }

    Task<void> open_home()
    {
        std::optional<AuthKey> key;
        if (m_key) {
            // Stored bytes that do not make a key end the call here. Going on without a key would
            // agree a new one and leave the client logged out without a word.
            auto made = engine_key(*m_key);
            if (!made.ok())
                throw ClientError::format(made.error().message);
            key = std::move(made).value();
        }
        ClientSessionEvents events;
        // The client owns the session and the session holds these handlers, so a shared pointer in
        // them would keep both alive for ever. With a weak one, an event that comes after the
        // client's end does nothing.
        const std::weak_ptr<NetClient> weak = weak_from_this();
        events.on_auth_key = [weak](const AuthKey& agreed) {
            if (const auto self = weak.lock())
                self->key_agreed(agreed);
        };
        events.on_auth_key_lost = [weak] {
            if (const auto self = weak.lock())
                self->key_lost();
        };
        events.on_update = [weak](tl::Object update) {
            if (const auto self = weak.lock())
                self->on_update(update);
        };
        events.on_new_session = [weak] {
            if (const auto self = weak.lock())
                self->schedule_catch_up();
        };
        auto session =
            std::make_unique<ClientSession>(m_executor, session_options(), std::move(key), events, m_clock);
        // m_home is set once connect() has succeeded; after a failure it stays empty, and the next
        // rpc() of a connected client tries again. A handler that fires during connect() runs
        // while m_home is still unset.
        co_await session->connect();
        m_home = std::move(session);
    }

    void key_agreed(const AuthKey& agreed)
    {
        // The new key replaces the old one in memory and in the file at once, together with the
        // current address, so a restart does not come back with a key that is no longer in use.
        m_key = stored_key(agreed);
        persist();
    }

    void key_lost()
    {
        // Telegram forgot the key (-404): the session is logged out. It is reported as not authorised and
        // never replaced by a login behind the caller's back.
        logger()->warn("MTProto: {} the server refused the stored key: not authorised", label());
        // m_self is dropped so that get_me() asks the server and does not go on naming an account
        // the key has lost. m_self_id stays.
        m_key_refused = true;
        m_self.reset();
    }

    std::string label() const { return m_options.label.empty() ? std::string("client") : m_options.label; }

    /// Moves the home to `dc` (new key there) after a *_MIGRATE answer.
    Task<void> migrate(int dc)
    {
        logger()->info("MTProto: {} moves its home to DC {}", label(), dc);
        // The order matters. The table is fetched while the old home still answers, then the old
        // session is closed, and home_at() sets address and data centre before open_home() reads
        // them. The old session is moved out of m_home first, so nothing new is sent on it while
        // it closes.
        co_await refresh_dc_table();
        if (auto old = std::move(m_home))
            co_await old->close();
        home_at(dc);
        persist();
        co_await open_home();
    }

    /// One call on the home DC; PHONE/USER/NETWORK_MIGRATE are followed once, invisibly.
    Task<tl::Value> rpc(tl::Object call)
    {
        // `hop` counts the moves within this call. If round 0 meets PHONE_MIGRATE for data centre
        // 4, the home moves there and round 1 repeats the call; a second move is thrown to the
        // caller. `call` is not moved from, because the second round needs it whole.
        for (int hop = 0;; ++hop) {
            // Neither connected nor holding a session means that connect() has not got that far or
            // that disconnect() has run. Connected without a session is what a move leaves behind
            // when it fails after closing the old home; the session is then opened here.
            if (!m_connected && !m_home)
                throw ClientError::disconnected();
            if (!m_home)
                co_await open_home();
            std::optional<int> target;
            try {
                co_return co_await m_home->invoke(call);
            } catch (const RpcError& e) {
                if (hop > 0 || !follows_migration(e))
                    throw;
                // Only noted here, as the move has to be awaited and a catch block cannot do that.
                target = e.dc();
            }
            co_await migrate(*target);
        }
    }

    api::User authorised(const tl::Object& answer)
    {
        if (!answer.is("auth.authorization"))
            throw ClientError::unexpected_answer(answer.name()); // sign-up is not offered
        api::User user = user_of(answer.get_object("user"));
        // The key now carries a login, so an earlier refusal no longer counts for is_authorized().
        // What is returned is the stored user, which set_self() has marked as oneself.
        m_key_refused = false;
        set_self(user);
        return *m_self;
    }

    void set_self(api::User user)
    {
        // Callers pass the account's own user, so the mark is set whatever the answer said.
        // persist() comes last because it writes the user id and the bot flag set before it.
        user.is_self = true;
        m_self = user;
        m_self_id = user.id;
        learn(user);
        persist();
    }

    void persist()
    {
        // A string session has no file and is not written. Without a key nothing is written
        // either: after a move the old record therefore stays in the file until key_agreed()
        // brings the new key.
        if (!m_file || !m_key)
            return;
        m_file->save(api::SessionRecord{m_dc, m_ip, m_port, *m_key, m_self_id, m_self && m_self->is_bot},
                     unix_now(m_clock));
    }

    void learn(const api::Entity& entity)
    {
        // `changed` spares the session file a write for a peer it already holds, which matters
        // because the users and chats of answer after answer pass through here. m_entities is
        // overwritten either way, so it keeps the entity as last seen.
        bool changed = false;
        const api::CachedPeer& peer = m_peers.learn(entity, &changed);
        m_entities[api::marked_id(entity)] = entity;
        if (m_file && changed)
            m_file->save_peer(peer, unix_now(m_clock));
    }

    /// The users and chats of an answer go into the peer cache.
    void learn_lists(const tl::Object& answer)
    {
        // userEmpty is left out: learning it would overwrite a known user with one that has
        // nothing but an id. Chats are filtered in the same way, by chat_of() returning nullopt.
        if (present(answer, "users"))
            for (const auto& u : answer.get_list("users"))
                if (u.as_object().is("user"))
                    learn(user_of(u.as_object()));
        if (present(answer, "chats"))
            for (const auto& c : answer.get_list("chats"))
                if (auto entity = chat_of(c.as_object()))
                    learn(*entity);
    }

    std::optional<api::Entity> known_entity(api::PeerId peer) const
    {
        const auto it = m_entities.find(peer);
        if (it == m_entities.end())
            return std::nullopt;
        return it->second;
    }

    api::Entity resolved(const tl::Object& answer, const api::PeerRef& ref)
    {
        // The answer names the peer by id and carries the entity itself in its lists, so these are
        // learned before the lookup.
        learn_lists(answer);
        if (present(answer, "peer"))
            if (auto entity = known_entity(peer_of(answer.get_object("peer"))))
                return *entity;
        throw ClientError::entity_not_found(api::describe(ref));
    }

    Task<api::Entity> fetch(api::InputPeer peer)
    {
        // Asks the server for the current state, even if the entity is known, and refreshes the
        // caches with it. Users come back as a plain list, channels and basic groups inside an
        // object with `chats`, so the second way goes through learn_lists() and known_entity().
        if (peer.kind == api::PeerKind::user) {
            tl::List ids;
            ids.emplace_back(input_user_tl(peer));
            const tl::Value answer = co_await rpc(tl::blank("users.getUsers").set("id", std::move(ids)));
            const auto& list = answer.as_list();
            if (list.empty() || !list.front().as_object().is("user"))
                throw ClientError::entity_not_found(api::describe(api::PeerRef(peer)));
            api::Entity entity = user_of(list.front().as_object());
            learn(entity);
            co_return entity;
        }
        tl::List ids;
        const bool channel = peer.kind == api::PeerKind::channel;
        if (channel)
            ids.emplace_back(input_channel_tl(peer, "channels.getChannels"));
        else
            ids.emplace_back(peer.id);
        const tl::Value answer = co_await rpc(
            tl::blank(channel ? "channels.getChannels" : "messages.getChats").set("id", std::move(ids)));
        learn_lists(answer.as_object());
        if (auto entity = known_entity(api::marked_id(peer)))
            co_return *entity;
        throw ClientError::entity_not_found(api::describe(api::PeerRef(peer)));
    }

    Task<bool> walk_dialogs_once()
    {
        // True means that a walk took place and the caches may now hold more than before. Within a
        // minute of the last listing, and for bots, it returns false without a request, so a
        // lookup of an unknown id fails quickly.
        if (m_self && m_self->is_bot)
            co_return false;
        const auto now = m_clock.steady_now();
        if (m_last_dialog_walk && now - *m_last_dialog_walk < kDialogWalkInterval)
            co_return false;
        (void)co_await get_dialogs(0);
        co_return true;
    }

    /// What a send put in its call, for an answer that gives only the rest (updateShortSentMessage).
    api::Message sent_draft(api::FormattedText text,
                            const api::ReplyMarkup& buttons,
                            std::optional<api::MessageId> reply_to = std::nullopt) const
    {
        api::Message m;
        m.text = std::move(text);
        if (m_self && m_self->is_bot)
            m.buttons = buttons; // Telegram ignores a person's keyboard
        m.reply_to = reply_to;
        return m;
    }

    /// The message a send answered with; `draft` is what the call carried.
    api::Message sent_message(const tl::Object& answer, const api::InputPeer& target, api::Message draft)
    {
        take_own_pts(answer);
        if (answer.is("updateShortSentMessage")) {
            // Telegram sends back only what it made: the id, the date, and the media and entities it
            // derived (a link preview, parsed entities); the rest is the call's.
            api::Message m = std::move(draft);
            m.id = answer.get_int("id");
            // The short answer names neither chat nor sender, so they come from the call's target
            // and the client's own id, with 0 while that is unknown. The draft's entities are
            // replaced only when the server sent its own.
            m.chat = api::marked_id(target);
            m.sender = m_self_id ? *m_self_id : 0;
            m.out = true;
            m.date = time_of(answer.get_int("date"));
            if (present(answer, "media"))
                m.media = media_of(answer.get_object("media"));
            if (present(answer, "entities"))
                m.text.entities = entities_of(answer);
            return m;
        }
        return answered_message(answer, false);
    }

    /// The message an answer of `updates` carries: the new one, or with `edit` the edited one.
    api::Message answered_message(const tl::Object& answer, bool edit)
    {
        // Users and chats are learned even if no message is found. The first update of the wanted
        // kind that holds a real message is returned and the others are passed over. An answer
        // without one is an error, since the callers must return a message.
        learn_lists(answer);
        if (present(answer, "updates"))
            for (const auto& u : answer.get_list("updates")) {
                const auto& update = u.as_object();
                const bool wanted =
                    edit ? update.is("updateEditMessage") || update.is("updateEditChannelMessage")
                         : update.is("updateNewMessage") || update.is("updateNewChannelMessage");
                if (wanted && present(update, "message"))
                    if (auto m = message_of(update.get_object("message")))
                        return *m;
            }
        throw ClientError::unexpected_answer(answer.name());
    }

    // Updates (bot clients with receive_updates and a handler)

    bool wants_updates() const { return m_options.receive_updates && m_update_handler; }

    /// Starts from updates.getState: what landed before is not replayed.
    Task<void> begin_updates()
    {
        // A set m_pts means that updates have started already; taking the server's state again
        // would skip what has come since. Without a handler nothing starts, and m_pts stays empty.
        if (!wants_updates() || m_pts)
            co_return;
        const tl::Value answer = co_await rpc(tl::blank("updates.getState"));
        take_state(answer.as_object());
    }

    void take_state(const tl::Object& state)
    {
        // The four values belong together and are taken from one state. Setting m_pts is also what
        // switches updates on: on_update(), the catch-ups and take_own_pts() do nothing while it
        // is empty.
        m_pts = state.get_int("pts");
        m_qts = state.get_int("qts");
        m_update_date = state.get_int("date");
        m_seq = state.get_int("seq");
    }

    /// The server's news may leave a gap: fetch it on the executor, in the background.
    void schedule_catch_up()
    {
        if (!m_pts)
            return;
        // Spawned and not awaited, because the callers are plain functions run from session
        // events. co_spawn keeps the lambda, and with it `self`, until the fetch has ended, so the
        // client cannot go away in the middle.
        asio::co_spawn(
            m_executor,
            [self = shared_from_this()]() -> Task<void> { co_await self->catch_up(); },
            asio::detached);
    }

    void schedule_channel_catch_up(std::int64_t channel)
    {
        if (!m_pts)
            return;
        asio::co_spawn(
            m_executor,
            [self = shared_from_this(), channel]() -> Task<void> {
                co_await self->catch_up_channel(channel);
            },
            asio::detached);
    }

    /// The common box, then every channel followed (after a reconnect or a new session).
    Task<void> catch_up()
    {
        co_await catch_up_common();
        // Each channel has a pts of its own that the common difference does not bring up to date,
        // so each is asked for separately.
        for (const auto channel : m_channels.channels())
            co_await catch_up_channel(channel);
    }

    /// updates.getChannelDifference of one channel from its pts until the answer is final.
    Task<void> catch_up_channel(std::int64_t channel)
    {
        if (!m_pts || !wants_updates())
            co_return;
        // One round sends one request and returns true to be run again. The lambda is a coroutine
        // that reads its captures from this function object, so the object stays in this frame
        // until run() has finished.
        const std::function<Task<bool>()> round = [this, channel]() -> Task<bool> {
            const auto pts = m_channels.pts(channel);
            if (!pts)
                co_return false;
            const auto cached = m_peers.find(api::PeerRef(api::marked_channel(channel)), std::nullopt);
            // A bot may name a channel it belongs to by id alone.
            const api::InputPeer input{api::PeerKind::channel, channel, cached ? cached->access_hash : 0};
            std::optional<tl::Value> answer;
            try {
                answer =
                    co_await rpc(tl::blank("updates.getChannelDifference")
                                     .set("channel", input_channel_tl(input, "updates.getChannelDifference"))
                                     .set("filter", tl::blank("channelMessagesFilterEmpty"))
                                     .set("pts", static_cast<std::int32_t>(*pts))
                                     .set("limit", kChannelDifferenceLimit));
            } catch (const RpcError& e) {
                // When the error ends the feed the channel is forgotten, so that catch_up() does
                // not ask for it again after each reconnect. Other errors are thrown and end in
                // the warning below, with the counter unchanged.
                if (!api::ends_channel_feed(e))
                    throw;
                logger()->info(
                    "MTProto: {} no longer follows channel {}: {}", label(), channel, e.raw_name());
                m_channels.forget(channel);
                co_return false;
            }
            const auto& d = answer->as_object();
            if (d.is("updates.channelDifferenceEmpty")) {
                m_channels.set(channel, d.get_int("pts"));
                co_return false;
            }
            // The too-long answer has its list under `messages` and the counter inside `dialog`;
            // the normal one uses `new_messages` and `pts`. The steps in between are shared.
            const bool too_long = d.is("updates.channelDifferenceTooLong");
            if (!too_long && !d.is("updates.channelDifference"))
                throw ClientError::unexpected_answer(d.name());
            learn_lists(d);
            std::vector<api::Message> messages;
            for (const auto& m : d.get_list(too_long ? "messages" : "new_messages"))
                if (auto message = message_of(m.as_object()))
                    messages.push_back(std::move(*message));
            // Too long: the channel's latest messages and its counter now; what lies between is skipped.
            std::sort(messages.begin(), messages.end(), [](const api::Message& a, const api::Message& b) {
                return a.id < b.id;
            });
            // Messages are handed on before the counter moves. If this throws, the counter still
            // stands before them and the next fetch brings them again.
            deliver(messages);
            if (too_long) {
                const auto& dialog = d.get_object("dialog");
                if (present(dialog, "pts"))
                    m_channels.set(channel, dialog.get_int("pts"));
            } else {
                m_channels.set(channel, d.get_int("pts"));
            }
            // Another round only when the answer says more follow and the counter moved: never a spin.
            co_return !flag(d, "final") && m_channels.pts(channel) != pts;
        };
        try {
            co_await m_channels.catch_up(channel).run(round);
        } catch (const std::exception& e) {
            // The counter stays where it was: the next news or reconnect asks again, and nothing is lost.
            logger()->warn(
                "MTProto: {} cannot fetch the updates of channel {}: {}", label(), channel, e.what());
        }
    }

    /// updates.getDifference from the last pts until nothing is left.
    Task<void> catch_up_common()
    {
        if (!m_pts || !wants_updates())
            co_return;
        const std::function<Task<bool>()> round = [this]() -> Task<bool> {
            const tl::Value answer = co_await rpc(tl::blank("updates.getDifference")
                                                      .set("pts", *m_pts)
                                                      .set("date", m_update_date)
                                                      .set("qts", m_qts));
            const auto& d = answer.as_object();
            // This answer has no pts, as that has not moved. The date and seq are still taken, so
            // that on_update() compares the next container with the current number.
            if (d.is("updates.differenceEmpty")) {
                m_update_date = d.get_int("date");
                m_seq = d.get_int("seq");
                co_return false;
            }
            // The gap is too long for the server to list. Its pts becomes the new starting point
            // and another round asks from there; the messages in between are not delivered.
            if (d.is("updates.differenceTooLong")) {
                m_pts = d.get_int("pts");
                co_return true;
            }
            if (!d.is("updates.difference") && !d.is("updates.differenceSlice"))
                throw ClientError::unexpected_answer(d.name());
            // Learned before anything is handed on, because deliver() and deliver_callback() look
            // up the senders in m_entities.
            learn_lists(d);
            std::vector<api::Message> messages;
            for (const auto& m : d.get_list("new_messages"))
                if (auto message = message_of(m.as_object()))
                    messages.push_back(std::move(*message));
            deliver(messages);
            for (const auto& u : d.get_list("other_updates")) {
                const auto& update = u.as_object();
                if (update.is("updateBotCallbackQuery"))
                    deliver_callback(update);
                else if (update.is("updateChannelTooLong"))
                    channel_too_long(update);
            }
            const bool slice = d.is("updates.differenceSlice");
            // The state is taken last, so an exception before this line leaves the old pts for the
            // next try. A slice carries an intermediate state and means that more follows, so the
            // round asks to be run again from there.
            take_state(d.get_object(slice ? "intermediate_state" : "state"));
            co_return slice;
        };
        try {
            co_await m_catch_up.run(round);
        } catch (const std::exception& e) {
            // The pts stays where it was: the next news or reconnect asks again, and nothing is lost.
            logger()->warn("MTProto: {} cannot fetch updates: {}", label(), e.what());
        }
    }

    void deliver(const std::vector<api::Message>& messages)
    {
        // Gathers the known senders to go along with the messages. A message whose sender is not
        // known is still passed on, without a matching entity.
        std::vector<api::Entity> senders;
        for (const auto& m : messages)
            if (const auto it = m_entities.find(m.sender); it != m_entities.end())
                senders.push_back(it->second);
        for (auto& update : api::new_messages(messages, senders))
            api::dispatch_update(m_executor, m_update_handler, std::move(update), label());
    }

    void deliver_callback(const tl::Object& u)
    {
        api::CallbackQuery q;
        q.query_id = u.get_long("query_id");
        q.chat = peer_of(u.get_object("peer"));
        q.message_id = u.get_int("msg_id");
        if (present(u, "data")) {
            const auto data = u.get_bytes("data").str();
            q.data.assign(data.begin(), data.end());
        }
        // The id is set before the lookup, so the query names its sender even if no user object is
        // known. The map is searched with the plain user id, which relies on a user's marked id
        // being that same number.
        q.sender.id = u.get_long("user_id");
        if (const auto it = m_entities.find(q.sender.id); it != m_entities.end())
            if (const auto* user = std::get_if<api::User>(&it->second))
                q.sender = *user;
        api::dispatch_update(m_executor, m_update_handler, std::move(q), label());
    }

    /// pts rule: applied when it follows on, dropped when already seen, a gap otherwise. While a
    /// difference is being fetched the news waits for it, so nothing arrives twice.
    bool follows_on(std::int32_t pts, std::int32_t count)
    {
        if (!m_pts)
            return false;
        // With m_pts at 100, an update with pts 102 and count 2 follows on, pts 100 was seen
        // before, and pts 105 with count 1 means that 101 to 104 are missing. A gap leaves m_pts
        // alone and the caller drops the update, since the difference brings it too. While a
        // difference is running, each update is handled as a gap.
        const auto order = m_catch_up.running() ? api::PtsOrder::gap : api::pts_order(*m_pts, pts, count);
        if (order == api::PtsOrder::gap)
            schedule_catch_up();
        if (order != api::PtsOrder::next)
            return false;
        m_pts = pts;
        return true;
    }

    /// A send's answer raised the counters by the message sent: taken, so that the next news follows on
    /// instead of looking like a gap. The message itself is not news (it is the send's result), and a
    /// channel not followed yet is left to its first news.
    void take_own_pts(const tl::Object& answer)
    {
        if (!wants_updates() || !m_pts)
            return;
        if (answer.is("updateShortSentMessage")) {
            (void)follows_on(answer.get_int("pts"), answer.get_int("pts_count"));
            return;
        }
        if (!present(answer, "updates"))
            return;
        for (const auto& u : answer.get_list("updates")) {
            const auto& update = u.as_object();
            if (update.is("updateNewMessage")) {
                (void)follows_on(update.get_int("pts"), update.get_int("pts_count"));
            } else if (update.is("updateNewChannelMessage")) {
                const auto m = message_of(update.get_object("message"));
                if (m && api::kind_of(m->chat) == api::PeerKind::channel &&
                    m_channels.pts(api::bare_id(m->chat)))
                    (void)follows_on_in(
                        api::bare_id(m->chat), update.get_int("pts"), update.get_int("pts_count"));
            }
        }
    }

    /// The same rule on a channel's own counter; a channel first heard of starts with this update.
    bool follows_on_in(std::int64_t channel, std::int32_t pts, std::int32_t count)
    {
        const auto order = m_channels.take(channel, pts, count);
        if (order == api::PtsOrder::gap)
            schedule_channel_catch_up(channel);
        return order == api::PtsOrder::next;
    }

    /// updateChannelTooLong: fetch the channel from its own counter, or, first heard of, from the one given.
    void channel_too_long(const tl::Object& u)
    {
        const std::int64_t channel = u.get_long("channel_id");
        if (!m_channels.pts(channel)) {
            if (!present(u, "pts"))
                return; // nothing to start from: the next post starts the channel
            m_channels.learn(channel, u.get_int("pts"));
        }
        schedule_channel_catch_up(channel);
    }

    void on_update(const tl::Object& o)
    {
        // Before begin_updates() there is no counter to compare with, so what is pushed is
        // dropped; updates.getState then marks the point from which news counts.
        if (!wants_updates() || !m_pts)
            return;
        if (o.is("updatesTooLong") || o.is("updateShortChatMessage")) {
            schedule_catch_up(); // the difference carries what these leave out
        } else if (o.is("updateShortMessage")) {
            const api::PeerId sender = o.get_long("user_id");
            // The short form carries no user object. The counter is not moved for an unknown
            // sender, so the difference brings this same message together with its user.
            if (!m_entities.contains(sender)) {
                schedule_catch_up(); // an unknown sender: the difference names it
                return;
            }
            if (!follows_on(o.get_int("pts"), o.get_int("pts_count")))
                return;
            api::Message m;
            m.id = o.get_int("id");
            // user_id is the other person whichever way the message went, so it names the chat.
            // For an outgoing message the sender is the account itself.
            m.chat = sender;
            m.sender = flag(o, "out") && m_self_id ? *m_self_id : sender;
            m.out = flag(o, "out");
            m.date = time_of(o.get_int("date"));
            m.text.text = text_field(o, "message");
            deliver({m});
        } else if (o.is("updateShort")) {
            apply(o.get_object("update"));
        } else if (o.is("updates") || o.is("updatesCombined")) {
            const std::int32_t seq = o.get_int("seq");
            // updatesCombined covers the numbers from seq_start to seq, a plain `updates` just its
            // own.
            const std::int32_t seq_start = o.is("updatesCombined") ? o.get_int("seq_start") : seq;
            // seq orders whole containers, apart from the pts of the updates inside, and 0 means
            // that the container has no order. With m_seq at 5, a container starting at 6 is
            // applied, one starting at 7 leaves a gap and one starting at 5 was seen before. While
            // m_seq is 0 nothing is compared, and the first number to come is taken.
            if (seq != 0 && m_seq != 0) {
                if (seq_start > m_seq + 1) {
                    schedule_catch_up();
                    return;
                }
                if (seq_start <= m_seq)
                    return; // seen already
            }
            // Users and chats must be known before the updates that mention them are applied.
            // m_seq moves at the end, so an exception on the way does not mark the container as
            // seen.
            learn_lists(o);
            for (const auto& u : o.get_list("updates"))
                apply(u.as_object());
            if (seq != 0)
                m_seq = seq;
        }
    }

    void apply(const tl::Object& u)
    {
        if (u.is("updateNewMessage")) {
            // The counter is taken before the message is looked at, so an update that holds a
            // messageEmpty still counts and does not make the next one look like a gap.
            if (!follows_on(u.get_int("pts"), u.get_int("pts_count")))
                return;
            if (auto m = message_of(u.get_object("message")))
                deliver({*m});
        } else if (u.is("updateNewChannelMessage")) {
            // Here the message is read before the counter, unlike above, because it alone tells
            // which channel's counter applies.
            const auto m = message_of(u.get_object("message"));
            if (!m || api::kind_of(m->chat) != api::PeerKind::channel)
                return;
            if (follows_on_in(api::bare_id(m->chat), u.get_int("pts"), u.get_int("pts_count")))
                deliver({*m});
        } else if (u.is("updateChannelTooLong")) {
            channel_too_long(u);
        } else if (u.is("updateBotCallbackQuery")) {
            // A button press has no pts, so it is handed on without an order check.
            deliver_callback(u);
        }
    }

    static std::int64_t random_id()
    {
        // Eight random bytes are taken as one number, negative values included. Telegram uses it
        // to recognise a repeated send, and upload_file() uses it as the id of the file, so two
        // values must not coincide in practice. memcpy copies the bytes without reading them
        // through a pointer of another type.
        std::int64_t id = 0;
        const auto bytes = random_bytes(sizeof id);
        std::memcpy(&id, bytes.data(), sizeof id);
        return id;
    }

    std::shared_ptr<const NetConfig> m_config;
    // Held by reference, so the clock must outlive the client.
    Clock& m_clock;
    asio::any_io_executor m_executor;
    api::ClientOptions m_options;
    api::ClientTags m_tags;
    api::ClientId m_id;
    std::optional<std::filesystem::path> m_session_name;
    // Held from connect() to disconnect() by a client with a session file. The code that saves
    // checks it first, so a client with a string session writes nothing.
    std::unique_ptr<api::AsyncSessionFile> m_file;
    // Data centre, address and key describe one home and must fit together: home_at() drops the
    // key when the number changes, and set_home_endpoint() ignores an address for another data
    // centre.
    int m_dc = 0;
    std::string m_ip;
    int m_port = 0;
    std::optional<api::AuthKey> m_key;
    std::map<int, api::AuthKey> m_dc_keys; // other DCs', made by media connections
    bool m_key_refused = false;
    std::unique_ptr<ClientSession> m_home;
    bool m_connected = false;
    std::shared_ptr<asio::steady_timer> m_disconnected;
    std::optional<api::User> m_self;
    std::optional<api::UserId> m_self_id;
    api::PeerCache m_peers;
    // Whole users and chats by marked id, as last seen by this object. Names and titles for
    // dialogs, participants and update senders come from here, while m_peers holds what is needed
    // to address a peer and is filled from the session file at the start.
    std::map<api::PeerId, api::Entity> m_entities;
    std::optional<std::chrono::steady_clock::time_point> m_last_dialog_walk;
    std::vector<api::DcOption> m_dc_options; // help.getConfig's, once asked
    std::optional<std::chrono::steady_clock::time_point> m_dc_options_at;
    api::UpdateHandler m_update_handler;
    std::optional<std::int32_t> m_pts; // known once updates started
    std::int32_t m_update_date = 0, m_seq = 0;
    std::int32_t m_qts = 0; // sent back as the server gave it; no update the bots get here counts in qts
    api::CatchUp m_catch_up;
    api::ChannelStates m_channels;
    api::AnsweredQueries m_answered;
};

class NetClientFactory final : public api::ClientFactory
{
public:
    // The clients share one constant configuration, so none can change it for another, and the
    // shared pointer lets them outlive the factory. The clock is a plain reference and must
    // outlive them.
    NetClientFactory(NetConfig config, Clock& clock)
        : m_config(std::make_shared<const NetConfig>(std::move(config)))
        , m_clock(clock)
    {}

    std::shared_ptr<api::Client> user_client(asio::any_io_executor executor,
                                             std::string session_string,
                                             api::ClientOptions options) override
    {
        // A string that does not decode is refused before a client exists, as
        // std::invalid_argument and not as a ClientError. The home and key it holds are taken over
        // by the constructor.
        auto decoded = api::decode_string_session(session_string);
        if (!decoded.ok())
            throw std::invalid_argument(decoded.error().message);
        return std::make_shared<NetClient>(m_config,
                                           m_clock,
                                           std::move(executor),
                                           std::move(options),
                                           std::move(decoded).value(),
                                           std::nullopt);
    }

    std::shared_ptr<api::Client> file_client(asio::any_io_executor executor,
                                             std::filesystem::path session_name,
                                             api::ClientOptions options) override
    {
        // The name is turned into a path here, but nothing is opened. The file is read and locked
        // in connect(), so a file held by someone else shows up there and not in this call.
        return std::make_shared<NetClient>(m_config,
                                           m_clock,
                                           std::move(executor),
                                           std::move(options),
                                           std::nullopt,
                                           api::session_file_path(session_name));
    }

private:
    std::shared_ptr<const NetConfig> m_config;
    Clock& m_clock;
};

} // namespace

// The only name here that other code can link to, as what stands above is in an unnamed namespace.
// The configuration is moved into the factory; the clock must stay alive as long as the factory
// and its clients.
std::shared_ptr<api::ClientFactory> make_net_factory(NetConfig config, Clock& clock)
{
    return std::make_shared<NetClientFactory>(std::move(config), clock);
}

} // namespace qv::mtproto::net
