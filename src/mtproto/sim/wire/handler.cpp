/*
 * Answers Telegram calls that arrive over MTProto by running them against the simulated server's
 * rules, and pushes news back over the connections. handle finds the method in a table of ops,
 * works out the caller from the connection's key, asks for a planned fault, runs the op on the
 * blocking runner and records the call. An op turns the TL query into Server calls and their
 * results into a TL answer. State per connection is a Peer, made by its first served call and
 * dropped in session_closed; it owns the Feed, which turns watch callbacks into pushes.
 */
#include "mtproto/sim/wire/handler.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "mtproto/errors.h"
#include "mtproto/net/buffer_pool.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/reply_markup_tl.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/detail/connection.h"
#include "mtproto/sim/wire/tl_map.h"
#include "mtproto/tl/layer.h"
#include "mtproto/updates.h"

namespace mtproto::sim::wire {

namespace net = qv::mtproto::net;
namespace asio = boost::asio;

namespace {

std::shared_ptr<qv::log::Logger> logger()
{
    return qv::log::get("mtproto.sim.wire");
}

// Seconds since the epoch on the server's own clock, not the machine's, so that dates in answers
// agree with the clock the rules run on. Narrowed to 32 bits because a TL date is an int.
std::int32_t now_unix(Server& server)
{
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(server.clock().system_now().time_since_epoch())
            .count());
}

} // namespace

/// One call being answered: the rules' view of the caller and the TL query.
struct WireHandler::Call
{
    // The references make a Call valid for the length of one op or one push: the server, the query
    // and the table must outlive it.
    Server& server;
    // A copy. The login ops write the api_id and api_hash of their query into it, and that change
    // ends with the call.
    Caller caller;
    const tl::Object& q;
    const std::vector<DcAddress>& table; // where each DC listens
    // Filled by the first self(), so an op that needs the caller's own user several times looks it
    // up once.
    std::optional<InputPeer> self_peer;

    InputPeer self()
    {
        if (!self_peer) {
            const User me = server.get_self(caller);
            self_peer = InputPeer{PeerKind::user, me.id, me.access_hash};
        }
        return *self_peer;
    }

    /// An input peer, user or channel object; the self forms become the caller's own user.
    InputPeer peer(const tl::Object& input)
    {
        if (input.is("inputPeerSelf") || input.is("inputUserSelf"))
            return self();
        // The self forms are dealt with above, so an empty peer is enough as the second argument.
        return input_peer_of(input, InputPeer{});
    }

    InputPeer peer(std::string_view field) { return peer(q.get_object(field)); }

    /// users and chats of an answer naming these peers (the caller's view).
    EntityLists lists(const std::vector<PeerId>& ids)
    {
        return entity_lists(server.entities_for(caller, ids));
    }
};

namespace {

using Call = WireHandler::Call;
using Op = std::function<tl::Value(Call&)>;

// Builds auth.sentCode from the rules' description of a sent code: the delivery type first, then
// the hash the client must send back with the code, then the optional next type and timeout.
tl::Object sent_code_tl(const SentCode& sent)
{
    const auto type_name = [](SentCodeType t) -> const char* {
        switch (t) {
        case SentCodeType::sms:
            return "auth.sentCodeTypeSms";
        case SentCodeType::call:
            return "auth.sentCodeTypeCall";
        case SentCodeType::flash_call:
            return "auth.sentCodeTypeFlashCall";
        case SentCodeType::missed_call:
            return "auth.sentCodeTypeMissedCall";
        case SentCodeType::email_code:
            return "auth.sentCodeTypeEmailCode";
        case SentCodeType::fragment_sms:
            return "auth.sentCodeTypeFragmentSms";
        case SentCodeType::sms_word:
            return "auth.sentCodeTypeSmsWord";
        case SentCodeType::sms_phrase:
            return "auth.sentCodeTypeSmsPhrase";
        // Both kinds are announced as a code sent to the app. There is no default label, so a
        // compiler can point out an enumerator added later without a case.
        case SentCodeType::app:
        case SentCodeType::other:
            break;
        }
        return "auth.sentCodeTypeApp";
    };
    tl::Object type = blank(type_name(sent.type));
    // A type whose first parameter is called length gets 5 there. The test reads the combinator,
    // so a type that starts with another parameter is not touched by this step.
    if (type.combinator().params.size() > 0 && type.combinator().params[0].name == "length")
        type.set("length", 5);
    if (type.is("auth.sentCodeTypeEmailCode"))
        type.set("email_pattern", "*");
    if (type.is("auth.sentCodeTypeFlashCall") || type.is("auth.sentCodeTypeMissedCall"))
        type.set("pattern", "*");
    tl::Object o = blank("auth.sentCode");
    o.set("type", std::move(type));
    o.set("phone_code_hash", sent.phone_code_hash);
    // Kinds other than call, flash call and missed call are announced as SMS: a next type of
    // sms_word, for example, goes out as auth.codeTypeSms.
    if (sent.next_type) {
        const char* next = *sent.next_type == SentCodeType::call          ? "auth.codeTypeCall"
                           : *sent.next_type == SentCodeType::flash_call  ? "auth.codeTypeFlashCall"
                           : *sent.next_type == SentCodeType::missed_call ? "auth.codeTypeMissedCall"
                                                                          : "auth.codeTypeSms";
        o.set("next_type", blank(next));
    }
    if (sent.timeout)
        o.set("timeout", *sent.timeout);
    return o;
}

// The common answer of the calls that end a login: code, password, bot token and imported
// authorization.
tl::Object authorization_tl(const User& user)
{
    return blank("auth.authorization").set("user", user_tl(user));
}

// For calls whose answer type is Updates but which have no update to tell, such as an invitation
// or a change of admin rights.
tl::Object empty_updates(Call& c)
{
    return blank("updates").set("date", now_unix(c.server));
}

/// An Updates answer carrying `updates`, with the users and chats of `ids`.
tl::Object updates_naming(Call& c, const std::vector<PeerId>& ids, tl::List updates)
{
    auto lists = c.lists(ids);
    return blank("updates")
        .set("updates", std::move(updates))
        .set("users", std::move(lists.users))
        .set("chats", std::move(lists.chats))
        .set("date", now_unix(c.server));
}

/// An Updates answer carrying `updates` about `m`, with the users and chats it names.
tl::Object updates_about(Call& c, const Message& m, tl::List updates)
{
    // A client can show a message only when it knows the peers the message names, so their ids are
    // gathered from the message and sent as full users and chats beside it.
    std::vector<PeerId> ids;
    collect_peers(m, ids);
    return updates_naming(c, ids, std::move(updates));
}

std::int32_t unix_of(SysTime t)
{
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

/// What Telegram answers a text sent to a person or a basic group: only what the server made (id, pts,
/// date, and entities it derived); the client has the rest from its call.
tl::Object short_sent(const Message& m)
{
    // The id doubles as the pts, and pts_count 1 says that one event happened: a client at pts 41
    // that gets id 42 computes 41 + 1 = 42 and sees no gap.
    auto o = blank("updateShortSentMessage")
                 .set("out", true)
                 .set("id", m.id)
                 .set("pts", static_cast<std::int32_t>(m.id))
                 .set("pts_count", 1)
                 .set("date", unix_of(m.date));
    // The field is optional in the schema, so it is left out for a text without entities.
    if (!m.text.entities.empty())
        o.set("entities", entities_tl(m.text.entities));
    return o;
}

/// What a send answers: the new message under the random id the client chose.
tl::Object sent_updates(Call& c, const Message& m)
{
    tl::List updates;
    // Put ahead of the message itself, so that a client reading the list in order can tie the new
    // id to its pending send before it meets the message.
    updates.emplace_back(
        blank("updateMessageID").set("id", m.id).set("random_id", c.q.get_long("random_id")));
    // Channels count their pts apart from the account's common box, and the constructor tells the
    // client which of the two counters this pts belongs to.
    const bool channel = kind_of(m.chat) == PeerKind::channel;
    updates.emplace_back(blank(channel ? "updateNewChannelMessage" : "updateNewMessage")
                             .set("message", message_tl(m))
                             .set("pts", m.id)
                             .set("pts_count", 1));
    return updates_about(c, m, std::move(updates));
}

// Fills in the common box's pts and date; the other counters of updates.state stay as blank makes
// them.
tl::Object state_tl(const UpdateState& state)
{
    return blank("updates.state")
        .set("pts", static_cast<std::int32_t>(state.pts))
        .set("date", unix_of(state.date));
}

// The three lists that a difference answer and a push have in common.
struct NewMessages
{
    tl::List messages, users, chats;
};

// Gathers the peers of the whole batch before asking for users and chats once. The messages keep
// the order of the input, which Feed::pushed relies on when it pairs each entry with its id by
// index.
NewMessages new_message_lists(Call& c, const std::vector<Message>& messages)
{
    NewMessages out;
    std::vector<PeerId> peers;
    for (const auto& m : messages) {
        out.messages.emplace_back(message_tl(m));
        collect_peers(m, peers);
    }
    auto lists = c.lists(peers);
    out.users = std::move(lists.users);
    out.chats = std::move(lists.chats);
    return out;
}

/// messages.Messages for a list of messages (and missing ids as messageEmpty).
tl::Object messages_tl(Call& c,
                       const std::vector<std::optional<Message>>& found,
                       const std::vector<MessageId>& ids,
                       std::optional<PeerId> channel)
{
    tl::List messages;
    std::vector<PeerId> peers;
    // The channel is named even when no message was found, so that its chat is still in the
    // answer.
    if (channel)
        peers.push_back(*channel);
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i]) {
            messages.emplace_back(message_tl(*found[i]));
            collect_peers(*found[i], peers);
        } else {
            // The two lists are matched by position: for ids 7 and 9 with 9 missing, the answer
            // holds message 7 and then a messageEmpty with id 9. get_history passes no ids, but
            // its entries all hold a message, so it does not come here.
            messages.emplace_back(blank("messageEmpty").set("id", i < ids.size() ? ids[i] : 0));
        }
    }
    auto lists = c.lists(peers);
    if (channel) {
        // The count must be set before the list is moved into the answer. It is the number of
        // entries here; get_history puts its own total over it.
        return blank("messages.channelMessages")
            .set("count", static_cast<std::int32_t>(messages.size()))
            .set("messages", std::move(messages))
            .set("chats", std::move(lists.chats))
            .set("users", std::move(lists.users));
    }
    return blank("messages.messages")
        .set("messages", std::move(messages))
        .set("chats", std::move(lists.chats))
        .set("users", std::move(lists.users));
}

// Turns the rules' record of a participant into the constructor for its kind. self_id is the
// caller's user id: the caller's own record has a different form, both as an admin and as a plain
// member.
tl::Object participant_tl(const ParticipantInfo& p, std::int64_t self_id)
{
    const auto date = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(p.date.time_since_epoch()).count());
    switch (p.kind) {
    case ParticipantKind::creator: {
        tl::Object o = blank("channelParticipantCreator").set("user_id", p.user_id);
        // A creator without stored rights is shown with all of them, whereas an admin without
        // stored rights is shown with none.
        o.set("admin_rights", admin_rights_tl(p.admin_rights.value_or(AdminRights::all())));
        if (!p.rank.empty())
            o.set("rank", p.rank);
        return o;
    }
    case ParticipantKind::admin: {
        tl::Object o = blank("channelParticipantAdmin").set("user_id", p.user_id).set("date", date);
        o.set("admin_rights", admin_rights_tl(p.admin_rights.value_or(AdminRights{})));
        // The two fields share one flag bit in the schema, so they have to be set together; 0
        // fills the place of the inviter.
        if (p.user_id == self_id)
            o.set("self", true).set("inviter_id", std::int64_t{0});
        if (!p.rank.empty())
            o.set("rank", p.rank);
        return o;
    }
    case ParticipantKind::banned: {
        // In chatBannedRights a set flag takes a right away, so view_messages shuts the user out
        // altogether, and an until_date of 0 means without an end.
        tl::Object rights = blank("chatBannedRights").set("view_messages", true).set("until_date", 0);
        return blank("channelParticipantBanned")
            .set("peer", peer_tl(p.user_id))
            .set("date", date)
            .set("banned_rights", std::move(rights));
    }
    // Like a banned participant, one who left is named by a peer and not by a bare user id.
    case ParticipantKind::left:
        return blank("channelParticipantLeft").set("peer", peer_tl(p.user_id));
    case ParticipantKind::member:
        break;
    }
    // Plain members leave the switch and end here, where the caller's own membership gets its own
    // constructor.
    if (p.user_id == self_id)
        return blank("channelParticipantSelf").set("user_id", p.user_id).set("date", date);
    return blank("channelParticipant").set("user_id", p.user_id).set("date", date);
}

/// messages.getHistory, and messages.search with its text.
tl::Value get_history(Call& c, const std::string& search = {})
{
    const InputPeer peer = c.peer("peer");
    HistoryQuery query;
    query.limit = c.q.get_int("limit");
    query.offset_id = c.q.get_int("offset_id");
    query.min_id = c.q.get_int("min_id");
    query.max_id = c.q.get_int("max_id");
    // Only the sign of add_offset counts, not its size. With offset_id 50 and add_offset -20 the
    // query becomes offset_id 49, oldest first, and so begins at message 50.
    const bool oldest_first = c.q.get_int("add_offset") < 0;
    if (oldest_first && query.offset_id > 0)
        query.offset_id -= 1; // the ids from offset_id on, as a negative add_offset asks
    const HistoryPage page = c.server.get_history(c.caller, peer, query, search, oldest_first);
    // Wrapped as optionals, none of them empty, so that messages_tl can serve a page of history as
    // well as a lookup by id.
    std::vector<std::optional<Message>> found(page.messages.begin(), page.messages.end());
    if (oldest_first)
        std::reverse(found.begin(), found.end()); // answers are always newest first
    // The input carries the plain channel id; the answer's peers are looked up by marked id, the
    // form that tells channels from users.
    const std::optional<PeerId> channel =
        peer.kind == PeerKind::channel ? std::optional<PeerId>(marked_channel(peer.id)) : std::nullopt;
    tl::Object out = messages_tl(c, found, {}, channel);
    // messages.messages has no field for a total, so outside channels its three lists are taken
    // over into a messagesSlice, which has one.
    if (!channel) {
        tl::Object slice = blank("messages.messagesSlice").set("count", page.total_count);
        slice.set("messages", out.at("messages")).set("chats", out.at("chats")).set("users", out.at("users"));
        return slice;
    }
    // Replaces the count that messages_tl took from the page: for a page of 20 out of 350 messages
    // the client must read 350, or it would stop paging too early.
    return out.set("count", page.total_count).set("pts", std::int32_t{0});
}

// Answers with the whole list at once, in the constructor that tells the client nothing is left to
// fetch; the paging fields of the call are not read. The message on top of each dialog is read one
// by one.
tl::Value get_dialogs(Call& c)
{
    const std::vector<Dialog> dialogs = c.server.get_dialogs(c.caller);
    tl::List out_dialogs, messages;
    std::vector<PeerId> peers;
    for (const auto& d : dialogs) {
        if (d.top_message <= 0)
            continue; // Telegram lists no chat without a message
        const InputPeer peer = input_peer(d.entity);
        const auto top = c.server.get_messages(c.caller, peer, {d.top_message});
        // A dialog whose top message cannot be had is dropped as a whole, since a client would
        // otherwise hold a top_message id that the messages list does not explain.
        if (top.empty() || !top.front())
            continue;
        messages.emplace_back(message_tl(*top.front()));
        collect_peers(*top.front(), peers);
        const PeerId marked = marked_id(d.entity);
        // The chat itself must be among the peers as well. The top message has often named it
        // already, so it is added only when it is not there yet.
        if (std::find(peers.begin(), peers.end(), marked) == peers.end())
            peers.push_back(marked);
        out_dialogs.emplace_back(blank("dialog")
                                     .set("peer", peer_tl(marked))
                                     .set("top_message", d.top_message)
                                     .set("unread_count", d.unread_count)
                                     .set("notify_settings", blank("peerNotifySettings")));
    }
    auto lists = c.lists(peers);
    return blank("messages.dialogs")
        .set("dialogs", std::move(out_dialogs))
        .set("messages", std::move(messages))
        .set("chats", std::move(lists.chats))
        .set("users", std::move(lists.users));
}

/// The keyboard a send or an edit carries (none without reply_markup).
ReplyMarkup markup_of(const tl::Object& call)
{
    return call.has("reply_markup") ? net::reply_markup_of(call.get_object("reply_markup")) : ReplyMarkup{};
}

// Three forms are served: a photo or document Telegram already stores, a freshly uploaded photo
// and a freshly uploaded document. Other media are refused with MEDIA_INVALID before the server is
// asked to send.
tl::Value send_media(Call& c)
{
    const InputPeer peer = c.peer("peer");
    const auto& media = c.q.get_object("media");
    if (media.is("inputMediaDocument") || media.is("inputMediaPhoto")) {
        const bool photo = media.is("inputMediaPhoto");
        const auto& id = media.get_object("id");
        // The inner id must fit the outer media. An inputMediaPhoto around an inputPhotoEmpty, for
        // instance, is refused here, before the fields such an object lacks are read.
        if (!id.is(photo ? "inputPhoto" : "inputDocument"))
            throw BadInput{"MEDIA_INVALID"};
        MediaRef stored;
        stored.is_photo = photo;
        stored.id = id.get_long("id");
        stored.access_hash = id.get_long("access_hash");
        const auto reference = id.get_str("file_reference");
        stored.file_reference.assign(reference.begin(), reference.end());
        const FormattedText caption = text_of(c.q.get_str("message"), c.q);
        return sent_updates(c, c.server.send_media_ref(c.caller, peer, stored, caption));
    }
    if (media.is("inputMediaUploadedPhoto")) {
        const auto& file = media.get_object("file");
        UploadedPhoto photo;
        photo.file_id = file.get_long("id");
        photo.parts = file.get_int("parts");
        // The constructor tells how the parts were uploaded: inputFileBig for
        // upload.saveBigFilePart, inputFile for upload.saveFilePart. A third kind is refused just
        // below.
        photo.big = file.is("inputFileBig");
        if (!photo.big && !file.is("inputFile"))
            throw BadInput{"MEDIA_INVALID"};
        const FormattedText caption = text_of(c.q.get_str("message"), c.q);
        return sent_updates(c, c.server.send_uploaded_photo(c.caller, peer, photo, caption, markup_of(c.q)));
    }
    if (!media.is("inputMediaUploadedDocument"))
        throw BadInput{"MEDIA_INVALID"};
    const auto& file = media.get_object("file");
    UploadedDocument doc;
    doc.file_id = file.get_long("id");
    doc.parts = file.get_int("parts");
    doc.big = file.is("inputFileBig");
    if (!doc.big && !file.is("inputFile"))
        throw BadInput{"MEDIA_INVALID"};
    doc.file_name = std::string(file.get_str("name"));
    doc.mime_type = std::string(media.get_str("mime_type"));
    // A filename attribute wins over the name given with the uploaded file: with "a.tmp" there and
    // "a.pdf" here the document is called a.pdf. With several such attributes the last one counts.
    // Attributes of other kinds are passed over.
    for (const auto& v : media.get_list("attributes")) {
        const auto& a = v.as_object();
        if (a.is("documentAttributeFilename"))
            doc.file_name = std::string(a.get_str("file_name"));
        else if (a.is("documentAttributeVideo") && a.get_bool("supports_streaming"))
            doc.supports_streaming = true;
    }
    const FormattedText caption = text_of(c.q.get_str("message"), c.q);
    return sent_updates(c, c.server.send_uploaded_document(c.caller, peer, doc, caption, markup_of(c.q)));
}

/// One updateMessageID per copy made (under the random id the client gave its source message) and the
/// copies themselves.
tl::Value forward_messages(Call& c)
{
    std::vector<MessageId> ids;
    for (const auto& v : c.q.get_list("id"))
        ids.push_back(v.as_int());
    const auto& random_ids = c.q.get_list("random_id");
    // The two lists are paired by position, here and again when the answer is built, so unequal
    // lengths are refused before anything is forwarded.
    if (random_ids.size() != ids.size())
        throw BadInput{"RANDOM_ID_INVALID"};
    std::vector<std::int64_t> drawn;
    for (const auto& r : random_ids)
        drawn.push_back(r.as_long());
    ForwardOptions options;
    options.drop_author = c.q.get_bool("drop_author");
    options.drop_captions = c.q.get_bool("drop_media_captions");
    options.silent = c.q.get_bool("silent");
    // The result is read by position: an entry without a value means that the source message at
    // that place gave no copy.
    const auto copies =
        c.server.forward_messages(c.caller, c.peer("from_peer"), ids, drawn, c.peer("to_peer"), options);
    tl::List updates;
    std::vector<PeerId> peers;
    // Every id update goes in before the first message. Copies that were not made are skipped
    // without shifting the index: for sources 5, 6 and 7 with no copy of 6, the random ids of 5
    // and 7 are answered.
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (copies[i])
            updates.emplace_back(
                blank("updateMessageID").set("id", copies[i]->id).set("random_id", random_ids[i].as_long()));
    // A second pass adds the copies themselves and gathers their peers, so the users and chats are
    // asked for once for the whole batch.
    for (const auto& copy : copies) {
        if (!copy)
            continue;
        const bool channel = kind_of(copy->chat) == PeerKind::channel;
        updates.emplace_back(blank(channel ? "updateNewChannelMessage" : "updateNewMessage")
                                 .set("message", message_tl(*copy))
                                 .set("pts", copy->id)
                                 .set("pts_count", 1));
        collect_peers(*copy, peers);
    }
    return updates_naming(c, peers, std::move(updates));
}

// Deletions carry bare ints, unlike the getMessages calls, whose ids come wrapped in objects and
// go through message_ids_of.
std::vector<MessageId> plain_ids_of(const tl::List& list)
{
    std::vector<MessageId> out;
    out.reserve(list.size());
    for (const auto& v : list)
        out.push_back(v.as_int());
    return out;
}

// The simulator keeps no pts of its own for deletions: a message's id is its box's pts.
tl::Value affected_tl(const Affected& affected)
{
    return blank("messages.affectedMessages").set("pts", 0).set("pts_count", affected.count);
}

// Hands the new text and keyboard to the rules and answers with the message as it stands after the
// edit.
tl::Value edit_message(Call& c)
{
    const InputPeer peer = c.peer("peer");
    if (c.q.has("media"))
        throw BadInput{"MEDIA_INVALID"}; // replacing a message's media is not served
    // Stays empty when the call has no message field, which is not the same as an empty text: an
    // edit of the keyboard alone comes without the field.
    std::optional<FormattedText> text;
    if (c.q.has("message"))
        text = text_of(c.q.get_str("message"), c.q);
    // Without reply_markup in the call this passes an empty ReplyMarkup, so the server is not told
    // whether the field was missing or empty.
    const Message m = c.server.edit_message(c.caller, peer, c.q.get_int("id"), text, markup_of(c.q));
    const bool channel = kind_of(m.chat) == PeerKind::channel;
    tl::List updates;
    // Edits move no counter of the simulator's boxes (a message's id is its box's pts).
    updates.emplace_back(blank(channel ? "updateEditChannelMessage" : "updateEditMessage")
                             .set("message", message_tl(m))
                             .set("pts", 0)
                             .set("pts_count", 0));
    return updates_about(c, m, std::move(updates));
}

// Serves one part of a file: the TL location is translated, the rules return the bytes of the
// window, and these are copied into a buffer that the answer shares.
tl::Value get_file(Call& c)
{
    FilePartRequest request;
    const auto& location = c.q.get_object("location");
    // The caller's own user is needed for just this location. Looking it up for the other kinds
    // would add a query to every part of a download.
    const bool own_photo =
        location.is("inputPeerPhotoFileLocation") && location.get_object("peer").is("inputPeerSelf");
    request.location = location_of(location, own_photo ? c.self() : InputPeer{});
    request.offset = c.q.get_long("offset");
    request.limit = c.q.get_int("limit");
    request.options.precise = c.q.get_bool("precise");
    request.options.cdn_supported = c.q.get_bool("cdn_supported");
    const auto bytes = c.server.get_file(c.caller, request); // a window of the blob
    // Copied here, on a worker, so that a page not yet in memory is read off the loop that serves every
    // connection; into a pooled buffer, which takes no page faults of its own.
    auto& pool = net::BufferPool::shared();
    // The buffer is shared because the answer holds a view of it: the view keeps the buffer alive
    // until the answer is gone, with no second copy.
    const auto data = pool.share(pool.take(bytes.size()));
    // An empty window may come with a null pointer, which memcpy must not be given even for a
    // length of zero.
    if (!bytes.empty())
        std::memcpy(data->data(), bytes.data(), bytes.size()); // one block copy, not a loop over chars
    return blank("upload.file").set("type", blank("storage.filePartial")).set("bytes", tl::Bytes::view(data, *data));
}

// The table of served methods, built on the first call and not changed afterwards. Worker threads
// can therefore read it without a lock, and handle can keep a reference to an entry while it is
// suspended. A method that is missing here is answered with METHOD_INVALID.
const std::map<std::string, Op, std::less<>>& ops()
{
    static const std::map<std::string, Op, std::less<>> kOps{
        // connection and login
        {"help.getConfig",
         [](Call& c) -> tl::Value {
             (void)c.server.get_config(c.caller); // checks the key; the addresses are the wire's own
             // A client connects to the addresses it reads here, so they have to be those the wire
             // listens on, one option per DC in the table.
             tl::List options;
             for (const auto& dc : c.table)
                 options.emplace_back(
                     blank("dcOption").set("id", dc.dc_id).set("ip_address", dc.ip).set("port", dc.port));
             const std::int32_t now = now_unix(c.server);
             // The config is good for an hour: a date of 1000 gives 4600 as expires.
             // edit_time_limit is in seconds, so 172800 is 48 hours.
             return blank("config")
                 .set("date", now)
                 .set("expires", now + 3600)
                 .set("this_dc", c.caller.dc_id)
                 .set("dc_options", std::move(options))
                 .set("chat_size_max", 200)
                 .set("megagroup_size_max", 200000)
                 .set("forwarded_count_max", 100)
                 .set("edit_time_limit", 172800)
                 .set("caption_length_max", 1024)
                 .set("message_length_max", 4096)
                 .set("webfile_dc_id", c.caller.dc_id)
                 .set("me_url_prefix", "https://t.me/");
         }},
        {"help.getNearestDc",
         [](Call& c) -> tl::Value {
             // The DC that took the call names itself as the nearest, which gives the client no
             // reason to move to another.
             return blank("nearestDc")
                 .set("country", "IT")
                 .set("this_dc", c.caller.dc_id)
                 .set("nearest_dc", c.caller.dc_id);
         }},
        {"updates.getState",
         [](Call& c) -> tl::Value {
             // A key without a signed-in user is refused here, before the update state is asked
             // for. Clients use this call to find out whether they are still logged in.
             if (!c.server.get_state(c.caller))
                 throw RpcError(401, "AUTH_KEY_UNREGISTERED", "updates.getState");
             return state_tl(c.server.update_state(c.caller));
         }},
        {"updates.getDifference",
         [](Call& c) -> tl::Value {
             // The answer has three shapes: empty, a slice when more is waiting, or the complete
             // difference.
             const auto difference = c.server.get_difference(c.caller, c.q.get_int("pts"));
             // An empty batch that is still partial must not be reported as empty, since the
             // client would stop asking; it goes out as a slice.
             if (difference.messages.empty() && !difference.partial)
                 return blank("updates.differenceEmpty")
                     .set("date", unix_of(difference.state.date))
                     .set("seq", 0);
             auto lists = new_message_lists(c, difference.messages);
             // A slice carries its position as intermediate_state, from which the client asks
             // again; the last answer carries it as state.
             return blank(difference.partial ? "updates.differenceSlice" : "updates.difference")
                 .set("new_messages", std::move(lists.messages))
                 .set("users", std::move(lists.users))
                 .set("chats", std::move(lists.chats))
                 .set(difference.partial ? "intermediate_state" : "state", state_tl(difference.state));
         }},
        {"updates.getChannelDifference",
         [](Call& c) -> tl::Value {
             const auto difference = c.server.get_channel_difference(
                 c.caller, c.peer("channel"), c.q.get_int("pts"), c.q.get_int("limit"));
             const auto pts = static_cast<std::int32_t>(difference.pts);
             // An empty page that is not final goes out as an ordinary channelDifference without
             // the final flag, so the client goes on from the new pts.
             if (difference.messages.empty() && difference.final)
                 return blank("updates.channelDifferenceEmpty").set("final", true).set("pts", pts);
             auto lists = new_message_lists(c, difference.messages);
             tl::Object out = blank("updates.channelDifference")
                                  .set("pts", pts)
                                  .set("new_messages", std::move(lists.messages))
                                  .set("users", std::move(lists.users))
                                  .set("chats", std::move(lists.chats));
             if (difference.final)
                 out.set("final", true);
             return out;
         }},
        {"auth.sendCode",
         [](Call& c) -> tl::Value {
             // These two come with the query itself, while the rules look for them in the Caller,
             // so they are copied over before the call.
             c.caller.api_id = c.q.get_int("api_id");
             c.caller.api_hash = std::string(c.q.get_str("api_hash"));
             return sent_code_tl(
                 c.server.send_code(c.caller, std::string(c.q.get_str("phone_number")), false));
         }},
        {"auth.signIn",
         [](Call& c) -> tl::Value {
             // The field is optional in the schema. Testing for it first gives the client the
             // named error, where a failed read would end as INPUT_CONSTRUCTOR_INVALID.
             if (!c.q.has("phone_code"))
                 throw BadInput{"PHONE_CODE_EMPTY"};
             return authorization_tl(c.server.sign_in(c.caller,
                                                      std::string(c.q.get_str("phone_number")),
                                                      std::string(c.q.get_str("phone_code")),
                                                      std::string(c.q.get_str("phone_code_hash"))));
         }},
        {"account.getPassword",
         [](Call& c) -> tl::Value {
             const PasswordChallenge challenge = c.server.password_challenge(c.caller);
             auto secure = qv::crypto::random_bytes(32);
             tl::Object o = blank("account.password")
                                .set("new_algo", blank("passwordKdfAlgoUnknown"))
                                .set("new_secure_algo", blank("securePasswordKdfAlgoUnknown"))
                                .set("secure_random", secure.ok() ? *secure : std::string(32, '\0'));
             // An account without a password stops at the algorithms. With one, the client gets
             // the salts, g, p and the server's value B to compute its proof from, and a srp_id
             // that it returns in auth.checkPassword, so that the proof can be matched to this
             // challenge.
             if (challenge.has_password) {
                 o.set("has_password", true);
                 o.set("current_algo",
                       blank("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow")
                           .set("salt1", challenge.salt1)
                           .set("salt2", challenge.salt2)
                           .set("g", challenge.g)
                           .set("p", challenge.p));
                 o.set("srp_B", challenge.B);
                 o.set("srp_id", challenge.srp_id);
             }
             return o;
         }},
        {"auth.checkPassword",
         [](Call& c) -> tl::Value {
             const auto& check = c.q.get_object("password");
             // An empty check carries no proof, so it is refused like a wrong password before the
             // SRP fields are read.
             if (!check.is("inputCheckPasswordSRP"))
                 throw RpcError(400, "PASSWORD_HASH_INVALID", "auth.checkPassword");
             return authorization_tl(c.server.check_password_srp(c.caller,
                                                                 check.get_long("srp_id"),
                                                                 std::string(check.get_str("A")),
                                                                 std::string(check.get_str("M1"))));
         }},
        {"auth.importBotAuthorization",
         [](Call& c) -> tl::Value {
             // As in auth.sendCode, the application's id and hash come in the query and are moved
             // to the Caller for the rules.
             c.caller.api_id = c.q.get_int("api_id");
             c.caller.api_hash = std::string(c.q.get_str("api_hash"));
             return authorization_tl(
                 c.server.import_bot_authorization(c.caller, std::string(c.q.get_str("bot_auth_token"))));
         }},
        {"auth.logOut",
         [](Call& c) -> tl::Value {
             c.server.log_out(c.caller);
             return blank("auth.loggedOut");
         }},
        {"auth.exportAuthorization",
         [](Call& c) -> tl::Value {
             // First half of a move to another DC: the id and bytes made here are presented to the
             // other DC in auth.importAuthorization, which signs the key there in without a new
             // code.
             const auto exported = c.server.export_authorization(c.caller, c.q.get_int("dc_id"));
             return blank("auth.exportedAuthorization")
                 .set("id", exported.id)
                 .set("bytes", std::string(exported.bytes.begin(), exported.bytes.end()));
         }},
        {"auth.importAuthorization",
         [](Call& c) -> tl::Value {
             const auto bytes = c.q.get_str("bytes");
             return authorization_tl(c.server.import_authorization(
                 c.caller, c.q.get_long("id"), mtproto::Bytes(bytes.begin(), bytes.end())));
         }},
        // identity and peers
        {"users.getUsers",
         [](Call& c) -> tl::Value {
             // The answer is a bare vector in the order of the ids asked for. An id that makes
             // get_entity throw fails the whole call.
             tl::List users;
             for (const auto& v : c.q.get_list("id")) {
                 const auto& input = v.as_object();
                 if (input.is("inputUserSelf"))
                     users.emplace_back(user_tl(c.server.get_self(c.caller)));
                 else
                     users.emplace_back(entity_tl(c.server.get_entity(c.caller, c.peer(input))));
             }
             return users;
         }},
        {"contacts.resolveUsername",
         [](Call& c) -> tl::Value {
             const Entity entity = c.server.resolve_username(c.caller, std::string(c.q.get_str("username")));
             // The entity ends up in users or in chats according to its kind, and the peer of the
             // answer tells the client which of them to look for.
             auto lists = entity_lists({entity});
             return blank("contacts.resolvedPeer")
                 .set("peer", peer_tl(marked_id(entity)))
                 .set("chats", std::move(lists.chats))
                 .set("users", std::move(lists.users));
         }},
        {"contacts.resolvePhone",
         [](Call& c) -> tl::Value {
             // The API sends phone numbers without the plus sign, and it is put back for the
             // rules: 39055 becomes +39055.
             const User user = c.server.resolve_phone(c.caller, "+" + std::string(c.q.get_str("phone")));
             auto lists = entity_lists({Entity(user)});
             return blank("contacts.resolvedPeer")
                 .set("peer", peer_tl(user.id))
                 .set("chats", std::move(lists.chats))
                 .set("users", std::move(lists.users));
         }},
        {"channels.getChannels",
         [](Call& c) -> tl::Value {
             tl::List chats;
             for (const auto& v : c.q.get_list("id"))
                 chats.emplace_back(entity_tl(c.server.get_entity(c.caller, c.peer(v.as_object()))));
             return blank("messages.chats").set("chats", std::move(chats));
         }},
        {"messages.getDialogs", get_dialogs},
        {"contacts.getContacts",
         [](Call& c) -> tl::Value {
             // hash 0 (or any hash: the simulator keeps none) always gets the full list.
             const std::vector<User> users = c.server.get_contacts(c.caller);
             tl::List contacts;
             std::vector<Entity> entities;
             for (const auto& u : users) {
                 // mutual is a full Bool in the schema and not a flag, so it is written for false
                 // as well as for true.
                 contacts.emplace_back(
                     blank("contact").set("user_id", u.id).set("mutual", tl::Value(u.mutual_contact)));
                 entities.emplace_back(u);
             }
             auto lists = entity_lists(entities);
             return blank("contacts.contacts")
                 .set("contacts", std::move(contacts))
                 .set("saved_count", static_cast<std::int32_t>(users.size()))
                 .set("users", std::move(lists.users));
         }},
        // channels and rights
        {"channels.getParticipant",
         [](Call& c) -> tl::Value {
             const InputPeer channel = c.peer("channel");
             const ParticipantInfo info = c.server.get_participant(c.caller, channel, c.peer("participant"));
             // The answer names both the channel and the participant, so that the client can show
             // the pair without another call.
             auto lists = c.lists({marked_channel(channel.id), info.user_id});
             return blank("channels.channelParticipant")
                 .set("participant", participant_tl(info, c.self().id))
                 .set("chats", std::move(lists.chats))
                 .set("users", std::move(lists.users));
         }},
        {"channels.getParticipants",
         [](Call& c) -> tl::Value {
             const InputPeer channel = c.peer("channel");
             const auto& wanted = c.q.get_object("filter");
             // Recent participants are served as the full list; admins and bots are narrowed down
             // by the server.
             ParticipantFilter filter = ParticipantFilter::all;
             if (wanted.is("channelParticipantsAdmins"))
                 filter = ParticipantFilter::admins;
             else if (wanted.is("channelParticipantsBots"))
                 filter = ParticipantFilter::bots;
             else if (!wanted.is("channelParticipantsRecent"))
                 throw BadInput{"TYPE_CONSTRUCTOR_INVALID"}; // searches the simulator does not serve
             // The server returns the complete list, and the page is cut out of it below, so that
             // count can tell the full number.
             const auto all = c.server.get_participants(c.caller, channel, filter);
             // A negative offset counts as 0 and the limit is held within 0 to 200. With 250
             // participants, offset 200 and limit 500, the limit becomes 200, the loop runs from
             // 200 to 249, and the answer has 50 entries and a count of 250.
             const auto offset = static_cast<std::size_t>(std::max(0, c.q.get_int("offset")));
             const auto limit = static_cast<std::size_t>(std::clamp(c.q.get_int("limit"), 0, 200));
             tl::List participants;
             std::vector<PeerId> ids;
             for (std::size_t i = offset; i < all.size() && i < offset + limit; ++i) {
                 participants.emplace_back(participant_tl(all[i].info, c.self().id));
                 ids.push_back(all[i].user.id);
             }
             auto lists = c.lists(ids);
             return blank("channels.channelParticipants")
                 .set("count", static_cast<std::int32_t>(all.size()))
                 .set("participants", std::move(participants))
                 .set("chats", std::move(lists.chats))
                 .set("users", std::move(lists.users));
         }},
        {"channels.inviteToChannel",
         [](Call& c) -> tl::Value {
             // The list is translated in full before the invitation starts, so one unusable user
             // object refuses the call with nobody invited.
             std::vector<InputPeer> users;
             for (const auto& v : c.q.get_list("users"))
                 users.push_back(c.peer(v.as_object()));
             c.server.invite_to_channel(c.caller, c.peer("channel"), users);
             return blank("messages.invitedUsers").set("updates", empty_updates(c));
         }},
        {"channels.editAdmin",
         [](Call& c) -> tl::Value {
             c.server.edit_admin(c.caller,
                                 c.peer("channel"),
                                 c.peer("user_id"),
                                 admin_rights_of(c.q.get_object("admin_rights")),
                                 std::string(c.q.get_str("rank")));
             return empty_updates(c);
         }},
        // messages
        {"messages.getHistory",
         [](Call& c) -> tl::Value {
             return get_history(c);
         }},
        {"messages.search",
         [](Call& c) -> tl::Value {
             // Plain text searches only: the media filters and date bounds are not kept.
             if (!c.q.get_object("filter").is("inputMessagesFilterEmpty"))
                 throw BadInput{"TYPE_CONSTRUCTOR_INVALID"};
             // get_history takes an empty text to mean no search at all, so an empty query would
             // come back as the plain history.
             if (c.q.get_str("q").empty())
                 throw BadInput{"SEARCH_QUERY_EMPTY"};
             return get_history(c, std::string(c.q.get_str("q")));
         }},
        {"channels.getMessages",
         [](Call& c) -> tl::Value {
             const InputPeer channel = c.peer("channel");
             // The ids are kept beside the result because messages_tl needs them to name the
             // messages that were not found.
             const auto ids = message_ids_of(c.q.get_list("id"));
             return messages_tl(
                 c, c.server.get_messages(c.caller, channel, ids), ids, marked_channel(channel.id));
         }},
        {"messages.getMessages",
         [](Call& c) -> tl::Value {
             const auto ids = message_ids_of(c.q.get_list("id"));
             // The call names no chat. Message ids outside channels are unique within an account,
             // so a user peer with id 0 is passed and the ids alone decide.
             return messages_tl(
                 c, c.server.get_messages(c.caller, InputPeer{PeerKind::user, 0, 0}, ids), ids, {});
         }},
        {"messages.sendMessage",
         [](Call& c) -> tl::Value {
             const InputPeer peer = c.peer("peer");
             const Message m =
                 c.server.send_message(c.caller, peer, text_of(c.q.get_str("message"), c.q), markup_of(c.q));
             // A text to a channel is answered with full updates, because the short form has no
             // room for a channel's message and its separate pts.
             if (kind_of(m.chat) != PeerKind::channel)
                 return short_sent(m);
             return sent_updates(c, m);
         }},
        {"messages.editMessage", edit_message},
        {"channels.deleteMessages",
         [](Call& c) -> tl::Value {
             const InputPeer channel = c.peer("channel");
             // The last argument asks for a deletion for everyone. In a channel there is no other
             // kind, so it is fixed here and read from the call in messages.deleteMessages.
             return affected_tl(c.server.delete_messages(c.caller, channel, plain_ids_of(c.q.get_list("id")), true));
         }},
        {"messages.deleteMessages",
         [](Call& c) -> tl::Value {
             // Without the flag the deletion is for the caller's own side. As with
             // messages.getMessages, no chat is named, so the peer is empty.
             const bool revoke = c.q.has("revoke") && c.q.get_bool("revoke");
             return affected_tl(c.server.delete_messages(
                 c.caller, InputPeer{PeerKind::user, 0, 0}, plain_ids_of(c.q.get_list("id")), revoke));
         }},

        {"messages.setTyping",
         [](Call& c) -> tl::Value {
             const auto& action = c.q.get_object("action");
             // Typing is the starting value and the last test lets it through, so each action
             // outside the three served kinds ends in the refusal.
             ChatAction kind = ChatAction::typing;
             if (action.is("sendMessageCancelAction"))
                 kind = ChatAction::cancel;
             else if (action.is("sendMessageUploadDocumentAction"))
                 kind = ChatAction::upload_document;
             else if (!action.is("sendMessageTypingAction"))
                 throw BadInput{"TYPE_CONSTRUCTOR_INVALID"}; // actions the simulator does not keep
             c.server.send_chat_action(c.caller, c.peer("peer"), kind);
             return true;
         }},
        {"messages.exportChatInvite",
         [](Call& c) -> tl::Value {
             const std::string link = c.server.export_invite(c.caller, c.peer("peer"));
             return blank("chatInviteExported")
                 .set("link", link)
                 .set("admin_id", c.self().id)
                 .set("date",
                      static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    c.server.clock().system_now().time_since_epoch())
                                                    .count()));
         }},
        {"messages.editExportedChatInvite",
         [](Call& c) -> tl::Value {
             const bool revoke = c.q.has("revoked") && c.q.get_bool("revoked");
             if (!revoke)
                 throw BadInput{"INVITE_HASH_INVALID"}; // only revocation is served
             const InputPeer peer = c.peer("peer");
             const std::string link(c.q.get_str("link"));
             c.server.revoke_invite(c.caller, peer, link);
             // The answer names the caller as admin of the link, so the caller's user goes along
             // with it.
             auto lists = c.lists({c.self().id});
             return blank("messages.exportedChatInvite")
                 .set("invite",
                      blank("chatInviteExported")
                          .set("revoked", true)
                          .set("link", link)
                          .set("admin_id", c.self().id)
                          .set("date",
                               static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             c.server.clock().system_now().time_since_epoch())
                                                             .count())))
                 .set("users", std::move(lists.users));
         }},
        {"messages.setBotCallbackAnswer",
         [](Call& c) -> tl::Value {
             // A button press may be answered without a text, which just ends the client's wait;
             // the missing field becomes an empty string.
             const std::string text =
                 c.q.has("message") ? std::string(c.q.get_str("message")) : std::string();
             c.server.answer_callback(c.caller, c.q.get_long("query_id"), text, c.q.get_bool("alert"));
             return true;
         }},
        {"messages.sendMedia", send_media},
        {"messages.forwardMessages", forward_messages},
        // files
        {"upload.saveFilePart",
         [](Call& c) -> tl::Value {
             // Small files are uploaded without stating how many parts there will be, hence no
             // total. The big variant below passes file_total_parts on.
             c.server.save_file_part(c.caller,
                                     c.q.get_long("file_id"),
                                     c.q.get_int("file_part"),
                                     std::nullopt,
                                     c.q.get_str("bytes"));
             return true;
         }},
        {"upload.saveBigFilePart",
         [](Call& c) -> tl::Value {
             c.server.save_file_part(c.caller,
                                     c.q.get_long("file_id"),
                                     c.q.get_int("file_part"),
                                     c.q.get_int("file_total_parts"),
                                     c.q.get_str("bytes"));
             return true;
         }},
        {"upload.getFile", get_file},
    };
    return kOps;
}

// One counter for the process, starting at 1048576, so handlers of different DCs give their
// connections different ids. It is atomic so that they need no common lock.
std::atomic<ClientId> g_next_client{1u << 20};

} // namespace

/// Pushes the news of one connection's account as it lands: new messages of its common box from the pts
/// the connection started at, and the posts of the channels it belongs to from the first one it hears of
/// (a pile too long for one push becomes updateChannelTooLong: the client fetches it). What lands while
/// no connection listens is the client's to fetch with updates.getDifference / getChannelDifference.
struct WireHandler::Feed : std::enable_shared_from_this<Feed>
{
    static constexpr std::size_t kChannelPushLimit = 20; // posts in one push; more: updateChannelTooLong
    // The page size when reading a channel's difference, larger than the push limit: a single
    // final page of 35 posts is read in one go and still goes out as updateChannelTooLong.
    static constexpr int kChannelPage = 100;

    Feed(std::shared_ptr<Server> s,
         qv::BlockingRunner& r,
         asio::any_io_executor e,
         std::weak_ptr<net::ServerSession> session_,
         Caller c,
         const std::vector<DcAddress>& t)
        : server(std::move(s))
        , runner(r)
        , executor(std::move(e))
        , session(std::move(session_))
        , caller(std::move(c))
        , table(t)
    {}

    // How far one channel has been pushed on this connection. drain moves the position on once a
    // job has returned.
    struct ChannelFeed
    {
        std::int64_t pts = 0; // pushed up to here
        // Empty until the first channel_push looks it up; kept afterwards, so later pushes skip
        // that query.
        std::optional<std::int64_t> access_hash;
    };

    /// What one push carries, made on the runner.
    struct Push
    {
        // Empty when there is nothing to send; the pts below still counts in that case.
        std::optional<tl::Object> updates;
        std::int64_t pts = 0;
        // More is waiting in the common box past pts, so drain must come round again without
        // further news.
        bool more = false;
        bool gone = false; // the channel refused: no longer followed
        std::optional<std::int64_t> access_hash;
    };

    std::shared_ptr<Server> server;
    qv::BlockingRunner& runner;
    asio::any_io_executor executor;
    // Weak, so that the feed does not keep a closed connection alive; a failed lock tells that
    // pushing is over.
    std::weak_ptr<net::ServerSession> session;
    // The caller as it was when the feed started; the jobs use it for their queries.
    Caller caller;
    // The handler's table, held by reference, which must therefore outlive the jobs of this feed.
    const std::vector<DcAddress>& table;
    // The common box has been pushed up to here. start_feed sets it before the watches are made.
    std::int64_t pts = 0;
    std::map<std::int64_t, ChannelFeed> channels;
    // These flags and the maps around them are changed on the executor and not on the runner's
    // threads, which is why there is no mutex: a job gets copies of the values it needs.
    bool busy = false, common_due = false;
    std::set<std::int64_t> channels_due;
    // Held for the life of the feed. The callbacks behind them refer back to the feed weakly.
    std::shared_ptr<void> watch, callback_watch;

    /// Any thread: a press goes out at once (presses are never in the difference).
    void pressed(const CallbackQuery& q)
    {
        // Built on the calling thread from the query alone, without touching the feed's state. The
        // chat's id also fills chat_instance.
        tl::Object update = blank("updateBotCallbackQuery")
                                .set("query_id", q.query_id)
                                .set("user_id", q.sender.id)
                                .set("peer", peer_tl(q.chat))
                                .set("msg_id", q.message_id)
                                .set("chat_instance", q.chat)
                                .set("data", tl::Bytes(std::string(q.data.begin(), q.data.end())));
        tl::List updates, users;
        updates.emplace_back(std::move(update));
        users.emplace_back(user_tl(q.sender));
        tl::Object pushed = blank("updates")
                                .set("updates", std::move(updates))
                                .set("users", std::move(users))
                                .set("date", now_unix(*server));
        // The lambda is mutable so that the object can be moved on into the coroutine. The weak
        // reference lets a press that arrives after the connection has gone fall away quietly.
        asio::post(executor, [weak = weak_from_this(), pushed = std::move(pushed)]() mutable {
            const auto self = weak.lock();
            const auto open = self ? self->session.lock() : nullptr;
            if (!open)
                return;
            asio::co_spawn(self->executor, push_one(open, std::move(pushed)), asio::detached);
        });
    }

    // Static and with its arguments by value: the coroutine is detached and runs on after the
    // lambda that started it, so references to that lambda's locals would dangle.
    static asio::awaitable<void> push_one(std::shared_ptr<net::ServerSession> open, tl::Object pushed)
    {
        // Nobody waits for a detached coroutine, so an exception that left it would go unreported;
        // it is logged here instead.
        try {
            (void)co_await open->push(std::move(pushed));
        } catch (const std::exception& e) {
            logger()->warn("MTProto wire: a callback query push failed: {}", e.what());
        }
    }

    /// Any thread: hands the news to the server's executor.
    void changed(const UpdateNews& news)
    {
        asio::post(executor, [weak = weak_from_this(), news] {
            const auto self = weak.lock();
            if (!self)
                return;
            // Channel 0 stands for the common box. A flag is enough for it, because the job reads
            // from the stored pts whatever the news says.
            if (news.channel == 0) {
                self->common_due = true;
            } else {
                // A channel heard of for the first time starts just before its news: with pts 57
                // the position is 56, so post 57 is still fetched. For a channel already followed
                // try_emplace changes nothing, and its position is kept.
                self->channels.try_emplace(news.channel, ChannelFeed{news.pts - 1, std::nullopt});
                // A set, so several posts landing before the next round cost one read of the
                // channel.
                self->channels_due.insert(news.channel);
            }
            // Started for each piece of news; when another drain is running, this one returns at
            // once. Handing over self keeps the feed alive for as long as the coroutine runs.
            asio::co_spawn(self->executor, self->drain(self), asio::detached);
        });
    }

    /// The updates object of a push: `list` with the users and chats the messages name.
    static tl::Object pushed(Call& c, const std::vector<Message>& messages, const char* constructor)
    {
        // Used for both kinds of box, which differ in the constructor alone. Entry i of the lists
        // comes from messages[i], whose id serves as the pts.
        auto lists = new_message_lists(c, messages);
        tl::List updates;
        for (std::size_t i = 0; i < lists.messages.size(); ++i)
            updates.emplace_back(blank(constructor)
                                     .set("message", std::move(lists.messages[i]))
                                     .set("pts", messages[i].id)
                                     .set("pts_count", 1));
        return blank("updates")
            .set("updates", std::move(updates))
            .set("users", std::move(lists.users))
            .set("chats", std::move(lists.chats))
            .set("date", now_unix(c.server));
    }

    /// The common box past `from` (on the runner).
    Push common_push(std::int64_t from) const
    {
        const auto difference = server->get_difference(caller, from);
        Push out;
        // The position is taken over even when there is no message, so the next round does not
        // read the same stretch again.
        out.pts = difference.state.pts;
        out.more = difference.partial;
        if (difference.messages.empty())
            return out;
        // A Call needs a query, though building a push reads no field of it, so a blank one is
        // used. It must be a named object because the Call keeps a reference to it.
        const tl::Object none = blank("updates.getState");
        Call c{*server, caller, none, table, std::nullopt};
        out.updates = pushed(c, difference.messages, "updateNewMessage");
        return out;
    }

    /// A channel's posts past `from` (on the runner).
    Push channel_push(std::int64_t channel, std::int64_t from, std::optional<std::int64_t> access_hash) const
    {
        Push out;
        out.pts = from;
        try {
            // Without a known hash the channel is looked up among the entities the account can
            // see. If it is not there, the hash stays 0, and the server decides about the request
            // below.
            if (!access_hash) {
                access_hash = 0;
                for (const auto& entity : server->entities_for(caller, {marked_channel(channel)}))
                    if (const auto* known = std::get_if<Channel>(&entity))
                        access_hash = known->access_hash;
            }
            out.access_hash = access_hash;
            const InputPeer input{PeerKind::channel, channel, *access_hash};
            auto difference = server->get_channel_difference(caller, input, from, kChannelPage);
            const tl::Object none = blank("updates.getState");
            Call c{*server, caller, none, table, std::nullopt};
            // The posts themselves are pushed when one page holds the whole rest and has at most
            // 20 of them. The position then moves to the end of that page.
            if (difference.final && difference.messages.size() <= kChannelPushLimit) {
                out.pts = difference.pts;
                if (!difference.messages.empty())
                    out.updates = pushed(c, difference.messages, "updateNewChannelMessage");
                return out;
            }
            // Too much for one push. The remaining pages are read just to find the end, and their
            // posts are let go: with 250 posts waiting, pages of 100 take two more reads after the
            // first.
            while (!difference.final)
                difference = server->get_channel_difference(caller, input, difference.pts, kChannelPage);
            out.pts = difference.pts;
            tl::List updates;
            // The client is told the old position, from which it has to fetch, whereas the feed
            // moves to the end found above, so the same pile is not announced again.
            updates.emplace_back(blank("updateChannelTooLong")
                                     .set("channel_id", channel)
                                     .set("pts", static_cast<std::int32_t>(from)));
            auto lists = c.lists({marked_channel(channel)});
            out.updates = blank("updates")
                              .set("updates", std::move(updates))
                              .set("users", std::move(lists.users))
                              .set("chats", std::move(lists.chats))
                              .set("date", now_unix(*server));
        } catch (const RpcError& e) {
            // Errors that mean the account can no longer follow the channel mark it as gone.
            // Others go on to drain, which logs them and ends its round.
            if (!ends_channel_feed(e))
                throw;
            out.gone = true;
        }
        return out;
    }

    // Works off all pending news, reading on the runner and pushing on the executor. The self
    // parameter is not idle: it lives in the coroutine's frame and keeps this object in place
    // across each wait.
    asio::awaitable<void> drain(std::shared_ptr<Feed> self)
    {
        if (busy)
            co_return; // the running drain takes the news too
        busy = true;
        try {
            // The conditions are tested afresh after each wait, so news that comes in while a job
            // or a push is under way is handled by the same loop. The common box goes before the
            // channels.
            while (common_due || !channels_due.empty()) {
                Push push;
                std::optional<std::int64_t> channel;
                if (common_due) {
                    // Cleared before the wait and not after it, so news that lands while the job
                    // runs sets the flag again and is not lost. The channel branch erases its
                    // entry early for the same reason.
                    common_due = false;
                    // The position is copied into the job here on the executor, so the worker
                    // thread does not read the member.
                    std::function<Push()> job = [self, from = pts] {
                        return self->common_push(from);
                    };
                    push = co_await qv::run_blocking<Push>(runner, std::move(job));
                    pts = push.pts;
                    // Combined with the flag's present value, because changed may have set it
                    // during the wait.
                    common_due = common_due || push.more;
                } else {
                    channel = *channels_due.begin();
                    channels_due.erase(channels_due.begin());
                    const auto& feed = channels.at(*channel);
                    std::function<Push()> job =
                        [self, id = *channel, from = feed.pts, hash = feed.access_hash] {
                            return self->channel_push(id, from, hash);
                        };
                    push = co_await qv::run_blocking<Push>(runner, std::move(job));
                    if (push.gone) {
                        // Its position goes too. Should news of the channel come again, changed
                        // starts it anew just before that post.
                        channels.erase(*channel);
                        continue;
                    }
                    // The position is moved on before the push is sent. If the push then throws,
                    // these posts are not repeated, and the client gets them through
                    // getChannelDifference.
                    auto& kept = channels.at(*channel);
                    kept.pts = push.pts;
                    kept.access_hash = push.access_hash;
                }
                // Locked again in each round, since the connection may have closed while the job
                // ran. The lock lasts for the one push.
                auto open = session.lock();
                if (!open)
                    break;
                if (push.updates)
                    (void)co_await open->push(std::move(*push.updates));
            }
        } catch (const std::exception& e) {
            logger()->warn("MTProto wire: an update push failed: {}", e.what());
        }
        // Reached from the normal end, from the break and after an exception alike; a flag left
        // set would stop every later drain of this feed at its first line.
        busy = false;
    }
};

/// What the handler keeps per connection: the rules' name of its key, and whether its profile is stored.
struct WireHandler::Peer
{
    // The key id this entry was made for. caller_for compares it, because a session may go on
    // under another key.
    std::int64_t wire_id = 0;
    // Both derived from the wire key, and both empty when the server does not know it.
    std::string key_id, key_digest;
    ClientId client_id = 0;
    // Set by the first call that brings an initConnection, so later ones do not store the device
    // again.
    bool described = false;
    std::shared_ptr<Feed> feed; // once the connection asks for updates as an account
};

WireHandler::WireHandler(std::shared_ptr<Server> server,
                         qv::BlockingRunner& runner,
                         int dc_id,
                         const std::vector<DcAddress>& table)
    : m_server(std::move(server))
    , m_runner(runner)
    , m_dc_id(dc_id)
    , m_table(table)
{}

// Defined here, where Peer is complete, because clearing the map destroys Peer objects.
WireHandler::~WireHandler() = default;

// The names come out sorted, since they are read from an ordered map.
std::vector<std::string> WireHandler::methods()
{
    std::vector<std::string> out;
    for (const auto& [name, op] : ops())
        out.push_back(name);
    return out;
}

// Drops the connection's Peer and with it the owning reference to the feed. A drain still running
// holds its own reference and stops once it finds the session gone.
void WireHandler::session_closed(net::ServerSession& session)
{
    m_peers.erase(&session);
}

// Gives the rules their view of who is calling. The key is looked up on the runner, since that may
// block, and the outcome is kept per session, so later calls under the same key do without the
// lookup.
asio::awaitable<Caller> WireHandler::caller_for(const net::ServerRequest& request,
                                                net::ServerSession& session)
{
    const std::int64_t wire_id = request.auth_key_id;
    // An entry made for another key is replaced as a whole, so the new key starts with a new
    // client id, no stored profile and no feed.
    if (const auto it = m_peers.find(&session); it == m_peers.end() || it->second->wire_id != wire_id) {
        auto server = m_server;
        // Jobs are named before co_await: GCC 12 destroys temporaries inside co_await twice.
        std::function<std::optional<WireKey>()> job = [server, wire_id] {
            return server->find_wire_key(wire_id);
        };
        const auto key = co_await qv::run_blocking<std::optional<WireKey>>(m_runner, std::move(job));
        auto peer = std::make_unique<Peer>();
        peer->wire_id = wire_id;
        // An unknown key does not end the call here: the fields stay empty and the rules judge the
        // caller by that.
        peer->key_id = key ? Server::key_id_of(key->key) : std::string();
        peer->key_digest = key ? Server::key_digest_of(key->key) : std::string();
        peer->client_id = g_next_client++;
        m_peers[&session] = std::move(peer);
    }
    const Peer& peer = *m_peers.at(&session);
    Caller caller;
    caller.key_id = peer.key_id;
    caller.key_digest = peer.key_digest;
    caller.dc_id = m_dc_id;
    caller.client_id = peer.client_id;
    // Taken from the request at hand when it carries an initConnection; it is not remembered for
    // the next call.
    if (request.init_connection)
        caller.api_id = request.init_connection->get_int("api_id");
    co_return caller;
}

// Makes the feed of a connection and ties it to the account's news. It is created first, then
// given its starting pts, and the watches come last, so no callback can meet a feed without a
// position.
asio::awaitable<void> WireHandler::start_feed(Peer& peer,
                                              const Caller& caller,
                                              std::int64_t account_id,
                                              const std::shared_ptr<net::ServerSession>& session)
{
    auto feed = std::make_shared<Feed>(
        m_server, m_runner, co_await asio::this_coro::executor, session, caller, m_table);
    // Stored before the wait below, so a second call on the connection finds a feed and does not
    // start another. After the wait the code keeps to its local pointer, because session_closed
    // may have removed the peer by then.
    peer.feed = feed;
    std::function<std::int64_t()> job = [feed] {
        try {
            return feed->server->update_state(feed->caller).pts;
        } catch (const RpcError&) {
            return std::int64_t{0}; // the call itself meets the refusal
        }
    };
    // What lands between this reading and the watch lies past pts, so it goes out with the first
    // push after it.
    feed->pts = co_await qv::run_blocking<std::int64_t>(m_runner, std::move(job));
    // The feed owns the watches, so callbacks that held the feed strongly would form a cycle, and
    // it would not be freed when the connection ends.
    const std::weak_ptr<Feed> weak = feed;
    feed->watch = m_server->watch_updates(account_id, [weak](const UpdateNews& news) {
        if (auto self = weak.lock())
            self->changed(news);
    });
    feed->callback_watch = m_server->watch_callback_queries(account_id, [weak](const CallbackQuery& query) {
        if (auto self = weak.lock())
            self->pressed(query);
    });
}

// Takes one request to its answer. Faults that replace the call return early; two kinds wait for
// the op's result and change it afterwards. On each path past the method lookup that returns an
// answer, the call is recorded just before it.
asio::awaitable<net::ServerAnswer> WireHandler::handle(const net::ServerRequest& request,
                                                       std::shared_ptr<net::ServerSession> session)
{
    const std::string method(request.query.name());
    const auto it = ops().find(method);
    // Refused ahead of everything else: such a call takes no fault, leaves no call record and
    // makes no Peer.
    if (it == ops().end()) {
        logger()->info("MTProto wire: {} is not served: METHOD_INVALID", method);
        co_return net::ServerAnswer::error(400, "METHOD_INVALID");
    }
    Caller caller = co_await caller_for(request, *session);
    auto& peer = *m_peers[session.get()];
    std::optional<DeviceProfile> device;
    // The profile is taken here and stored later by the job. Setting the mark at once keeps a
    // second call that arrives meanwhile from storing it again.
    if (!peer.described && request.init_connection) {
        const auto& init = *request.init_connection;
        device = DeviceProfile{std::string(init.get_str("device_model")),
                               std::string(init.get_str("system_version")),
                               std::string(init.get_str("app_version")),
                               std::string(init.get_str("lang_code")),
                               std::string(init.get_str("system_lang_code"))};
        peer.described = true;
    }

    auto server = m_server;
    // The context is what the planned faults are matched against. Part number and offset are added
    // for file calls, so a fault can be aimed at one part of a transfer.
    auto ctx = server->context(caller, method, std::nullopt);
    if ((method == "upload.saveFilePart" || method == "upload.saveBigFilePart") && request.query.has("file_part"))
        ctx.part = request.query.get_int("file_part");
    if (method == "upload.getFile" && request.query.has("offset"))
        ctx.offset = request.query.get_long("offset");
    // Needs a signed-in account and a request that did not opt out of updates. It runs ahead of
    // the op, so news made by this very call already lies past the feed's starting pts.
    if (!request.without_updates && !peer.feed && ctx.account_id)
        co_await start_feed(peer, caller, *ctx.account_id, session);
    const auto fault = server->faults().take(ctx);
    // Filled by position, so the order must match the fields of CallRecord. The outcome starts as
    // ok and is replaced on a refusal; the time is set when the answer is ready and not when the
    // call came in.
    CallRecord record{
        {}, ctx.account_id, caller.client_id, method, std::nullopt, {}, "ok", m_dc_id, caller.client_id, {}};
    record.saved_part = ctx.part;
    if (ctx.offset && request.query.has("limit"))
        record.file_part = FilePartCall{*ctx.offset, request.query.get_int("limit")};
    if (fault && fault->kind == Action::Kind::lose_part) {
        // Answered as saved, the bytes dropped: the send finds the part missing.
        record.summary = "part=" + std::to_string(ctx.part.value_or(-1)) + " lost";
        record.time = server->clock().system_now();
        server->calls().record(std::move(record));
        co_return net::ServerAnswer::value(true);
    }
    // Applies to sends alone; on another method the same kind goes on to act_out below. The op is
    // skipped, so the random id is not claimed and the client may send again with it.
    if (fault && fault->kind == Action::Kind::no_message && is_message_send(method)) {
        // Answered without the message the send would have made; nothing lands.
        record.summary = "no message";
        record.time = server->clock().system_now();
        server->calls().record(std::move(record));
        co_return net::ServerAnswer::value(blank("updates").set("date", now_unix(*server)));
    }
    if (fault && fault->kind == Action::Kind::cdn_redirect && method == "upload.getFile") {
        // Sent to a CDN whatever the request allowed, with keys the client cannot have asked for.
        const auto random = [](std::size_t n) {
            auto made = qv::crypto::random_bytes(n);
            return made.ok() ? *made : std::string(n, '\0');
        };
        record.outcome = "upload.fileCdnRedirect";
        record.time = server->clock().system_now();
        server->calls().record(std::move(record));
        co_return net::ServerAnswer::value(blank("upload.fileCdnRedirect")
                                               .set("dc_id", 203)
                                               .set("file_token", tl::Bytes(random(16)))
                                               .set("encryption_key", tl::Bytes(random(32)))
                                               .set("encryption_iv", tl::Bytes(random(16)))
                                               .set("file_hashes", tl::List{}));
    }
    // The two kinds left out here need the op's answer and are handled after it. If act_out gives
    // no answer, as after a mere delay, the call goes on as usual.
    if (fault && fault->kind != Action::Kind::landed_then && fault->kind != Action::Kind::short_read) {
        auto acted = co_await act_out(*fault, method, *session);
        if (acted) {
            record.outcome = acted->error_message;
            record.time = server->clock().system_now();
            server->calls().record(std::move(record));
            co_return std::move(*acted);
        }
    }

    const Op& op = it->second;
    const tl::Object& query = request.query;
    // A send runs once per random_id: its resend after a lost answer is refused, as Telegram does.
    const std::optional<std::int64_t> random_id =
        (method == "messages.sendMessage" || method == "messages.sendMedia") && query.has("random_id")
            ? std::optional<std::int64_t>(query.get_long("random_id"))
            : std::nullopt;
    // The captures are references to locals of this coroutine, whose frame stays in place while it
    // waits for the job below.
    std::function<net::ServerAnswer()> job = [&]() -> net::ServerAnswer {
        // Tells whether this very call holds the claim. When claim_random_id itself refuses a
        // repeated id, the claim belongs to the earlier send and must not be released here.
        bool claimed = false;
        // An inner function turns the exceptions into answers, so that the release below sees
        // success and refusal in one place.
        auto answer = [&]() -> net::ServerAnswer {
            try {
                // Inside the try block, so a refusal while the device is stored reaches the client
                // as an ordinary error.
                if (device)
                    server->describe_key(caller, *device);
                if (random_id) {
                    server->claim_random_id(caller, *random_id);
                    claimed = true;
                }
                Call call{*server, caller, query, m_table, std::nullopt};
                tl::Value value = op(call);
                return net::ServerAnswer::value(std::move(value));
            } catch (const RpcError& e) {
                return net::ServerAnswer::error(e.code(), e.raw_name());
            } catch (const BadInput& e) {
                return net::ServerAnswer::error(400, e.name);
            } catch (const tl::AccessError& e) {
                logger()->warn("MTProto wire: {} with an unusable input: {}", method, e.what());
                return net::ServerAnswer::error(400, "INPUT_CONSTRUCTOR_INVALID");
            }
        }();
        // Keeps the claim of a send that landed. If its answer is lost, the resend with the same
        // random id is refused and no second message appears; after a refusal, the same id works
        // again.
        if (claimed && !answer.result)
            server->release_random_id(caller, *random_id); // a refused send may be tried again
        return answer;
    };
    auto answer = co_await qv::run_blocking<net::ServerAnswer>(m_runner, std::move(job));
    record.outcome = answer.result ? "ok" : answer.error_message;
    if (fault && fault->kind == Action::Kind::short_read && answer.result && answer.result->is_object() &&
        answer.result->as_object().is("upload.file")) {
        // The window's last bytes are left out, as a read cut short on its way.
        auto& file = answer.result->as_object();
        const std::string_view bytes = file.get_str("bytes");
        // The fault's code is the number of bytes to drop, held between 0 and the size: of 4096
        // bytes a code of 96 leaves 4000, and a code of 5000 leaves none.
        const auto cut = std::min(bytes.size(), static_cast<std::size_t>(std::max(0, fault->code)));
        // The shortened text is copied before it is set, because the view points into the very
        // field that is being replaced.
        file.set("bytes", tl::Bytes(std::string(bytes.substr(0, bytes.size() - cut))));
    }
    // The effects of the op stay, including the claimed random id, while both the client and the
    // call record get the second action's outcome.
    if (fault && fault->kind == Action::Kind::landed_then && fault->then) {
        // The call has landed; what the client hears of it is the second action's.
        if (auto acted = co_await act_out(*fault->then, method, *session)) {
            answer = std::move(*acted);
            record.outcome = answer.error_message;
        }
    }
    record.time = server->clock().system_now();
    server->calls().record(std::move(record));
    co_return answer;
}

// Plays a fault and says what becomes of the call: no value means it goes on, a value is the
// answer to give in its place.
asio::awaitable<std::optional<net::ServerAnswer>>
WireHandler::act_out(const Action& action, const std::string& method, net::ServerSession& session)
{
    try {
        const std::optional<std::chrono::milliseconds> no_bound; // a stall lasts until the client gives up
        co_await apply_fault(m_server->clock(), action, method.c_str(), no_bound);
        co_return std::nullopt;
    } catch (const RpcError& e) {
        // A planned refusal reaches the client under its raw name, just like one from the rules.
        co_return net::ServerAnswer::error(e.code(), e.raw_name());
    } catch (const ClientError&) {
    }
    // A transport fault with a code other than -1 sends that code as it closes; the remaining
    // cases just drop the connection.
    if (action.kind == Action::Kind::transport && action.code != -1) {
        logger()->info("MTProto wire: transport error {} at {} as asked", action.code, method);
        co_await session.close_with(action.code);
    } else {
        logger()->info("MTProto wire: dropping the connection at {} as asked", method);
        session.close(); // a fault that loses the connection: no answer
    }
    // The connection is being closed by now, so this value serves mainly to end the call in handle
    // and to give its record an outcome.
    co_return net::ServerAnswer::error(500, "RPC_CALL_FAIL");
}

} // namespace mtproto::sim::wire
