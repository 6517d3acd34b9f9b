/*
 * Fills a blank TL object field by field for each outgoing user, chat, file or message, and reads
 * request objects back the same way. message_tl tops the outgoing side and draws in peers,
 * entities, media and markup, while entity_lists sorts the peers sent beside it into two vectors.
 * Flags and optional fields are set only when the source holds something, with banned rights as
 * the exception. On the incoming side an unusable peer, file location or message id throws
 * BadInput, whereas an unknown text entity is skipped. The functions keep no state between calls
 * and share kEntityNames, a constant table read in both directions.
 */
#include "mtproto/sim/wire/tl_map.h"

#include <algorithm>
#include <chrono>

#include "mtproto/net/reply_markup_tl.h"
#include "mtproto/peer_id.h"
#include "mtproto/tl/layer.h"
#include "mtproto/tl/schema.h"

namespace mtproto::sim::wire {

namespace {

// TL dates are 32-bit counts of seconds, so the fraction is dropped: 1700000000.9 s goes out as
// 1700000000.
std::int32_t unix_time(SysTime t)
{
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Copies octets one for one without any text encoding, so zero bytes and bytes above 0x7F survive.
// bytes_of is its inverse, and the pair lets a file reference that went out in document_tl or
// media_tl come back through location_of unchanged.
std::string bytes_text(const mtproto::Bytes& b)
{
    return std::string(b.begin(), b.end());
}

mtproto::Bytes bytes_of(std::string_view s)
{
    return mtproto::Bytes(s.begin(), s.end());
}

// Serves both document thumbnails and photos. The order of the input is kept, and an empty input
// gives an empty list.
tl::List photo_sizes(const std::vector<PhotoSize>& sizes)
{
    tl::List out;
    for (const auto& size : sizes) {
        tl::Object o = blank("photoSize");
        o.set("type", size.type);
        o.set("w", size.w);
        o.set("h", size.h);
        // photoSize carries its byte count as a 32-bit int, hence the cast; the size of a whole
        // document is passed on at its own width.
        o.set("size", static_cast<std::int32_t>(size.size));
        out.emplace_back(std::move(o));
    }
    return out;
}

// The attributes list is never empty: video, audio, image size and animation are added only when
// present, but the file name goes in last for every document, even when the name is empty.
tl::Object document_tl(const Document& d)
{
    tl::Object o = blank("document");
    o.set("id", d.id);
    o.set("access_hash", d.access_hash);
    o.set("file_reference", bytes_text(d.file_reference));
    o.set("date", unix_time(d.date));
    o.set("mime_type", d.mime_type);
    o.set("size", d.size);
    o.set("dc_id", d.dc_id);
    // Left unset when there are none, so the client sees an absent field rather than an empty
    // vector.
    if (!d.thumbs.empty())
        o.set("thumbs", photo_sizes(d.thumbs));
    tl::List attributes;
    const auto& a = d.attributes;
    if (a.video) {
        tl::Object v = blank("documentAttributeVideo");
        v.set("duration", a.video->duration);
        v.set("w", a.video->w);
        v.set("h", a.video->h);
        if (a.video->supports_streaming)
            v.set("supports_streaming", true);
        attributes.emplace_back(std::move(v));
    }
    if (a.audio) {
        tl::Object v = blank("documentAttributeAudio");
        // The audio duration is an int in the schema, so a fraction would be cut towards zero. The
        // video duration above is handed over in its own type.
        v.set("duration", static_cast<std::int32_t>(a.audio->duration));
        if (!a.audio->title.empty())
            v.set("title", a.audio->title);
        if (!a.audio->performer.empty())
            v.set("performer", a.audio->performer);
        if (a.audio->voice)
            v.set("voice", true);
        attributes.emplace_back(std::move(v));
    }
    if (a.image_size) {
        tl::Object v = blank("documentAttributeImageSize");
        // The pair holds width first and height second.
        v.set("w", a.image_size->first);
        v.set("h", a.image_size->second);
        attributes.emplace_back(std::move(v));
    }
    if (a.animated)
        attributes.emplace_back(blank("documentAttributeAnimated"));
    tl::Object name = blank("documentAttributeFilename");
    name.set("file_name", a.file_name);
    attributes.emplace_back(std::move(name));
    o.set("attributes", std::move(attributes));
    return o;
}

// Wraps the file in the media constructor that fits it. The caller tests for std::monostate first,
// as message_tl does: anything that is neither Document nor Photo comes out as
// messageMediaUnsupported, which a client shows as a message with media.
tl::Object media_tl(const Media& media)
{
    if (const auto* d = std::get_if<Document>(&media)) {
        tl::Object o = blank("messageMediaDocument");
        o.set("document", document_tl(*d));
        return o;
    }
    if (const auto* p = std::get_if<Photo>(&media)) {
        tl::Object photo = blank("photo");
        photo.set("id", p->id);
        photo.set("access_hash", p->access_hash);
        photo.set("file_reference", bytes_text(p->file_reference));
        photo.set("date", unix_time(p->date));
        photo.set("sizes", photo_sizes(p->sizes));
        photo.set("dc_id", p->dc_id);
        tl::Object o = blank("messageMediaPhoto");
        o.set("photo", std::move(photo));
        return o;
    }
    return blank("messageMediaUnsupported");
}

// entities_tl searches this by type and text_of by constructor name, so one row serves both
// directions. entities_tl uses the row it finds without testing for the end, so a new EntityType
// must get its row here before a message carries it.
constexpr std::pair<EntityType, const char*> kEntityNames[] = {
    {EntityType::bold, "messageEntityBold"},
    {EntityType::italic, "messageEntityItalic"},
    {EntityType::underline, "messageEntityUnderline"},
    {EntityType::strike, "messageEntityStrike"},
    {EntityType::code, "messageEntityCode"},
    {EntityType::pre, "messageEntityPre"},
    {EntityType::text_url, "messageEntityTextUrl"},
    {EntityType::url, "messageEntityUrl"},
    {EntityType::mention, "messageEntityMention"},
    {EntityType::blockquote, "messageEntityBlockquote"},
    {EntityType::spoiler, "messageEntitySpoiler"},
};

// Bare ids are positive for each kind of peer, so zero or a marked (negative) id is refused here,
// before it reaches the simulator. The access hash is only carried along; comparing it is left to
// whoever takes the InputPeer.
InputPeer checked(PeerKind kind, std::int64_t id, std::int64_t hash)
{
    if (id <= 0)
        throw BadInput{"PEER_ID_INVALID"};
    return InputPeer{kind, id, hash};
}

} // namespace

// A marked id holds both the kind and the number; kind_of picks the constructor and bare_id gives
// the number that goes on the wire. The channel case leaves the switch so that the function ends
// in a return on every path.
tl::Object peer_tl(PeerId marked)
{
    switch (kind_of(marked)) {
    case PeerKind::user:
        return blank("peerUser").set("user_id", bare_id(marked));
    case PeerKind::chat:
        return blank("peerChat").set("chat_id", bare_id(marked));
    case PeerKind::channel:
        break;
    }
    return blank("peerChannel").set("channel_id", bare_id(marked));
}

tl::Object user_tl(const User& u)
{
    tl::Object o = blank("user");
    o.set("id", u.id);
    o.set("access_hash", u.access_hash);
    if (u.is_self)
        o.set("self", true);
    if (u.contact)
        o.set("contact", true);
    if (u.mutual_contact)
        o.set("mutual_contact", true);
    if (u.deleted)
        o.set("deleted", true);
    if (u.premium)
        o.set("premium", true);
    // The bot flag and bot_info_version share one flag bit in the schema, so they have to be set
    // together.
    if (u.is_bot) {
        o.set("bot", true);
        o.set("bot_info_version", 1);
    }
    if (!u.first_name.empty())
        o.set("first_name", u.first_name);
    if (!u.last_name.empty())
        o.set("last_name", u.last_name);
    if (!u.username.empty())
        o.set("username", u.username);
    if (!u.phone.empty())
        o.set("phone", u.phone);
    return o;
}

// Emits only the rights that are granted. admin_rights_of reads the same names, so a right added
// to one must be added to the other or it is lost on the way in or out.
tl::Object admin_rights_tl(const AdminRights& r)
{
    tl::Object o = blank("chatAdminRights");
    const std::pair<bool, const char*> bits[] = {
        {r.change_info, "change_info"},
        {r.post_messages, "post_messages"},
        {r.edit_messages, "edit_messages"},
        {r.delete_messages, "delete_messages"},
        {r.ban_users, "ban_users"},
        {r.invite_users, "invite_users"},
        {r.pin_messages, "pin_messages"},
        {r.add_admins, "add_admins"},
        {r.anonymous, "anonymous"},
        {r.manage_call, "manage_call"},
        {r.other, "other"},
        {r.manage_topics, "manage_topics"},
    };
    for (const auto& [on, name] : bits)
        if (on)
            o.set(name, true);
    return o;
}

// Builds the struct from the named flags alone; a flag in the object that is not listed here has
// no effect.
AdminRights admin_rights_of(const tl::Object& o)
{
    AdminRights r;
    r.change_info = o.get_bool("change_info");
    r.post_messages = o.get_bool("post_messages");
    r.edit_messages = o.get_bool("edit_messages");
    r.delete_messages = o.get_bool("delete_messages");
    r.ban_users = o.get_bool("ban_users");
    r.invite_users = o.get_bool("invite_users");
    r.pin_messages = o.get_bool("pin_messages");
    r.add_admins = o.get_bool("add_admins");
    r.anonymous = o.get_bool("anonymous");
    r.manage_call = o.get_bool("manage_call");
    r.other = o.get_bool("other");
    r.manage_topics = o.get_bool("manage_topics");
    return r;
}

// Chooses between user, chat and channel by the variant's alternative. A basic group gets no
// access_hash because Telegram addresses it by id alone, which is also why input_peer_of gives a
// chat the hash 0.
tl::Object entity_tl(const Entity& entity)
{
    if (const auto* u = std::get_if<User>(&entity))
        return user_tl(*u);
    if (const auto* c = std::get_if<Chat>(&entity)) {
        tl::Object o = blank("chat");
        o.set("id", c->id);
        o.set("title", c->title);
        // The photo field is mandatory in the schema, so a chat without a picture still needs the
        // empty constructor.
        o.set("photo", blank("chatPhotoEmpty"));
        o.set("participants_count", c->participants_count);
        if (c->creator)
            o.set("creator", true);
        if (c->left)
            o.set("left", true);
        if (c->deactivated)
            o.set("deactivated", true);
        if (c->admin_rights)
            o.set("admin_rights", admin_rights_tl(*c->admin_rights));
        return o;
    }
    // Neither User nor Chat matched, so this must be a Channel; std::get would throw for another
    // alternative.
    const auto& c = std::get<Channel>(entity);
    tl::Object o = blank("channel");
    o.set("id", c.id);
    o.set("access_hash", c.access_hash);
    o.set("title", c.title);
    if (!c.username.empty())
        o.set("username", c.username);
    o.set("photo", blank("chatPhotoEmpty"));
    if (c.broadcast)
        o.set("broadcast", true);
    if (c.megagroup)
        o.set("megagroup", true);
    if (c.creator)
        o.set("creator", true);
    if (c.left)
        o.set("left", true);
    if (c.admin_rights)
        o.set("admin_rights", admin_rights_tl(*c.admin_rights));
    if (c.banned_rights) {
        tl::Object b = blank("chatBannedRights");
        // Unlike the flags above, these are written even when false.
        b.set("view_messages", c.banned_rights->view_messages);
        b.set("send_messages", c.banned_rights->send_messages);
        b.set("send_media", c.banned_rights->send_media);
        // No end date goes out as 0, which Telegram reads as a restriction without end.
        b.set("until_date", c.banned_rights->until ? unix_time(*c.banned_rights->until) : std::int32_t{0});
        o.set("banned_rights", std::move(b));
    }
    return o;
}

// Offsets and lengths are copied as they are, since both sides count UTF-16 units. The language of
// a pre block is set even when empty because the schema makes it mandatory there.
tl::List entities_tl(const std::vector<TextEntity>& entities)
{
    tl::List out;
    for (const auto& e : entities) {
        const auto it = std::find_if(std::begin(kEntityNames), std::end(kEntityNames), [&](const auto& n) {
            return n.first == e.type;
        });
        tl::Object o = blank(it->second);
        o.set("offset", e.offset);
        o.set("length", e.length);
        if (e.type == EntityType::pre)
            o.set("language", e.language);
        if (e.type == EntityType::text_url)
            o.set("url", e.url);
        out.emplace_back(std::move(o));
    }
    return out;
}

// Fills the fields common to both shapes first, then splits. A service message returns early with
// its action, so text, media, buttons, edit date and reply header apply to ordinary messages only.
tl::Object message_tl(const Message& m)
{
    tl::Object o = blank(m.is_service ? "messageService" : "message");
    o.set("id", m.id);
    o.set("peer_id", peer_tl(m.chat));
    // A message whose sender is the channel itself is a channel post: it gets the post flag and no
    // from_id. A sender of 0 gets neither, and any other sender is named in from_id.
    const bool post = kind_of(m.chat) == PeerKind::channel && m.sender == m.chat;
    if (post)
        o.set("post", true);
    else if (m.sender != 0)
        o.set("from_id", peer_tl(m.sender));
    if (m.out)
        o.set("out", true);
    o.set("date", unix_time(m.date));
    if (m.is_service) {
        // The simulator writes the creation of a channel and of a basic group, and the two sides of a payment.
        const bool chat_create = m.service_action == "messageActionChatCreate";
        const bool known = m.service_action == "messageActionChannelCreate" || chat_create ||
                           m.service_action == "messageActionPaymentSentMe" ||
                           m.service_action == "messageActionPaymentSent";
        // An action outside the known four becomes messageActionEmpty, so the client still
        // receives a service message of a valid type. The checks below test the built action, not
        // the name in m.
        tl::Object action = blank(known ? m.service_action : "messageActionEmpty");
        if (action.is("messageActionChannelCreate") || chat_create)
            action.set("title", m.service_title);
        // The users vector is mandatory in this constructor, so it is sent empty.
        if (chat_create)
            action.set("users", tl::List{});
        if (m.invoice && (action.is("messageActionPaymentSentMe") || action.is("messageActionPaymentSent"))) {
            action.set("currency", m.invoice->currency);
            action.set("total_amount", m.invoice->amount);
        }
        // Only the receiving side's action has payload and charge. The charge is mandatory there,
        // so it is present even though its two ids are blank.
        if (m.invoice && action.is("messageActionPaymentSentMe")) {
            action.set("payload", tl::Bytes(m.invoice->payload));
            action.set(
                "charge",
                blank("paymentCharge").set("id", std::string()).set("provider_charge_id", std::string()));
        }
        o.set("action", std::move(action));
        return o;
    }
    // The header carries the date of this copy and names no origin.
    if (m.forwarded)
        o.set("fwd_from", blank("messageFwdHeader").set("date", unix_time(m.date)));
    if (m.edit_date)
        o.set("edit_date", unix_time(*m.edit_date));
    o.set("message", m.text.text);
    if (!m.text.entities.empty())
        o.set("entities", entities_tl(m.text.entities));
    if (!std::holds_alternative<std::monostate>(m.media))
        o.set("media", media_tl(m.media));
    // The field is set only when the buttons produce a markup; the object is then moved out of the
    // result.
    if (auto markup = qv::mtproto::net::reply_markup_tl(m.buttons))
        o.set("reply_markup", std::move(*markup));
    if (m.reply_to) {
        tl::Object reply = blank("messageReplyHeader");
        reply.set("reply_to_msg_id", *m.reply_to);
        o.set("reply_to", std::move(reply));
    }
    return o;
}

// Appends to a list that may already hold the peers of earlier messages, skipping id 0 and ids
// already there. With an empty list, chat 5 and sender 7 followed by chat 5 and sender 5 leave 5,
// 7. The search is linear, which suits the short lists of one answer.
void collect_peers(const Message& message, std::vector<PeerId>& out)
{
    for (const PeerId id : {message.chat, message.sender})
        if (id != 0 && std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
}

EntityLists entity_lists(const std::vector<Entity>& entities)
{
    EntityLists out;
    // Telegram answers have two vectors only, so basic groups and channels share chats. The
    // conditional yields a reference to the chosen member, so the object lands in out itself.
    for (const auto& e : entities)
        (std::holds_alternative<User>(e) ? out.users : out.chats).emplace_back(entity_tl(e));
    return out;
}

// Accepts the InputPeer, InputUser and InputChannel spellings of a peer and reduces them to one
// struct. What cannot be reduced throws the error name that fits its family.
InputPeer input_peer_of(const tl::Object& o, const InputPeer& self)
{
    if (o.is("inputPeerSelf") || o.is("inputUserSelf"))
        return self;
    if (o.is("inputPeerUser") || o.is("inputUser"))
        return checked(PeerKind::user, o.get_long("user_id"), o.get_long("access_hash"));
    if (o.is("inputPeerChannel") || o.is("inputChannel"))
        return checked(PeerKind::channel, o.get_long("channel_id"), o.get_long("access_hash"));
    if (o.is("inputPeerChat"))
        return checked(PeerKind::chat, o.get_long("chat_id"), 0);
    // The Empty forms name nobody, and the FromMessage forms point through a message instead of
    // giving an access hash. The inputPeer versions of both end in the general error at the
    // bottom.
    if (o.is("inputChannelEmpty") || o.is("inputChannelFromMessage"))
        throw BadInput{"CHANNEL_INVALID"};
    if (o.is("inputUserEmpty") || o.is("inputUserFromMessage"))
        throw BadInput{"USER_ID_INVALID"};
    throw BadInput{"PEER_ID_INVALID"};
}

// The inverse of entities_tl, using the same table. The request object is consulted only for its
// entities; the text is given apart from it.
FormattedText text_of(std::string_view text, const tl::Object& call)
{
    FormattedText out;
    out.text = std::string(text);
    // entities is optional in requests, so its presence is tested before the list is read.
    if (!call.has("entities"))
        return out;
    for (const auto& v : call.get_list("entities")) {
        const auto& e = v.as_object();
        const auto it = std::find_if(
            std::begin(kEntityNames), std::end(kEntityNames), [&](const auto& n) { return e.is(n.second); });
        if (it == std::end(kEntityNames))
            continue; // kinds the simulator does not keep are dropped, as a plain client would show them
        TextEntity t;
        t.type = it->first;
        t.offset = e.get_int("offset");
        t.length = e.get_int("length");
        if (t.type == EntityType::pre)
            t.language = std::string(e.get_str("language"));
        if (t.type == EntityType::text_url)
            t.url = std::string(e.get_str("url"));
        out.entities.push_back(std::move(t));
    }
    return out;
}

FileLocation location_of(const tl::Object& o, const InputPeer& self)
{
    if (o.is("inputDocumentFileLocation"))
        return DocumentLocation{o.get_long("id"),
                                o.get_long("access_hash"),
                                bytes_of(o.get_str("file_reference")),
                                std::string(o.get_str("thumb_size"))};
    if (o.is("inputPhotoFileLocation"))
        return PhotoLocation{o.get_long("id"),
                             o.get_long("access_hash"),
                             bytes_of(o.get_str("file_reference")),
                             std::string(o.get_str("thumb_size"))};
    // The peer goes through input_peer_of, so self works here too, and a bad peer fails with its
    // own error name instead of LOCATION_INVALID.
    if (o.is("inputPeerPhotoFileLocation"))
        return PeerPhotoLocation{
            input_peer_of(o.get_object("peer"), self), o.get_long("photo_id"), o.get_bool("big")};
    throw BadInput{"LOCATION_INVALID"};
}

// One input of another kind rejects the whole list. Order and duplicates are kept, so the result
// lines up with the request index by index.
std::vector<MessageId> message_ids_of(const tl::List& inputs)
{
    std::vector<MessageId> out;
    for (const auto& v : inputs) {
        const auto& o = v.as_object();
        if (!o.is("inputMessageID"))
            throw BadInput{"MESSAGE_ID_INVALID"};
        out.push_back(o.get_int("id"));
    }
    return out;
}

} // namespace mtproto::sim::wire
