#include "mtproto/types.h"

#include <array>
#include <stdexcept>

#include "mtproto/peer_id.h"

namespace mtproto {

namespace {

template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

struct CodeTypeName
{
    SentCodeType type;
    std::string_view full;
    std::string_view short_form;
};

constexpr std::array kCodeTypes{
    CodeTypeName{SentCodeType::app, "SentCodeTypeApp", "app"},
    CodeTypeName{SentCodeType::sms, "SentCodeTypeSms", "sms"},
    CodeTypeName{SentCodeType::sms_word, "SentCodeTypeSmsWord", "sms_word"},
    CodeTypeName{SentCodeType::sms_phrase, "SentCodeTypeSmsPhrase", "sms_phrase"},
    CodeTypeName{SentCodeType::call, "SentCodeTypeCall", "call"},
    CodeTypeName{SentCodeType::flash_call, "SentCodeTypeFlashCall", "flash_call"},
    CodeTypeName{SentCodeType::missed_call, "SentCodeTypeMissedCall", "missed_call"},
    CodeTypeName{SentCodeType::email_code, "SentCodeTypeEmailCode", "email"},
    CodeTypeName{SentCodeType::fragment_sms, "SentCodeTypeFragmentSms", "fragment"},
    CodeTypeName{SentCodeType::other, "SentCodeTypeOther", "other"},
};

} // namespace

std::string describe(const PeerRef& ref)
{
    return std::visit(Overloaded{
                          [](const Self&) { return std::string("me"); },
                          [](PeerId id) { return std::to_string(id); },
                          [](const std::string& text) { return text; },
                          [](const InputPeer& peer) {
                              return std::string(kind_text(peer.kind)) + ":" + std::to_string(peer.id);
                          },
                      },
                      ref.v);
}

AdminRights AdminRights::all()
{
    AdminRights r;
    r.change_info = r.post_messages = r.edit_messages = r.delete_messages = r.ban_users = r.invite_users =
        r.pin_messages = r.add_admins = r.manage_call = r.other = r.manage_topics = true;
    return r; // anonymous is a choice, not a power
}

bool AdminRights::covers(const AdminRights& o) const
{
    auto ok = [](bool held, bool wanted) {
        return held || !wanted;
    };
    return ok(change_info, o.change_info) && ok(post_messages, o.post_messages) &&
           ok(edit_messages, o.edit_messages) && ok(delete_messages, o.delete_messages) &&
           ok(ban_users, o.ban_users) && ok(invite_users, o.invite_users) &&
           ok(pin_messages, o.pin_messages) && ok(add_admins, o.add_admins) && ok(anonymous, o.anonymous) &&
           ok(manage_call, o.manage_call) && ok(other, o.other) && ok(manage_topics, o.manage_topics);
}

PeerId marked_id(const Entity& entity)
{
    return std::visit(Overloaded{
                          [](const User& u) { return marked_user(u.id); },
                          [](const Chat& c) { return marked_chat(c.id); },
                          [](const Channel& c) { return marked_channel(c.id); },
                      },
                      entity);
}

InputPeer input_peer(const Entity& entity)
{
    return std::visit(Overloaded{
                          [](const User& u) {
                              return InputPeer{PeerKind::user, u.id, u.access_hash};
                          },
                          [](const Chat& c) {
                              return InputPeer{PeerKind::chat, c.id, 0};
                          },
                          [](const Channel& c) {
                              return InputPeer{PeerKind::channel, c.id, c.access_hash};
                          },
                      },
                      entity);
}

std::string display_name(const Entity& entity)
{
    return std::visit(Overloaded{
                          [](const User& u) {
                              std::string name = u.first_name;
                              if (!u.last_name.empty())
                                  name += name.empty() ? u.last_name : " " + u.last_name;
                              return name;
                          },
                          [](const Chat& c) { return c.title; },
                          [](const Channel& c) { return c.title; },
                      },
                      entity);
}

FileLocation location_of(const Media& media, std::string thumb)
{
    if (const auto* doc = std::get_if<Document>(&media))
        return DocumentLocation{doc->id, doc->access_hash, doc->file_reference, std::move(thumb)};
    if (const auto* photo = std::get_if<Photo>(&media))
        return PhotoLocation{photo->id, photo->access_hash, photo->file_reference, std::move(thumb)};
    throw std::invalid_argument("location_of: the message carries no document or photo");
}

MediaRef ref_of(const Media& media)
{
    if (const auto* doc = std::get_if<Document>(&media))
        return MediaRef{false, doc->id, doc->access_hash, doc->file_reference};
    if (const auto* photo = std::get_if<Photo>(&media))
        return MediaRef{true, photo->id, photo->access_hash, photo->file_reference};
    throw std::invalid_argument("ref_of: the message carries no document or photo");
}

std::string Message::file_name() const
{
    if (const auto* doc = document())
        return doc->attributes.file_name;
    return {};
}

std::int64_t Message::file_size() const
{
    if (const auto* doc = document())
        return doc->size;
    if (const auto* p = photo()) {
        std::int64_t largest = 0;
        for (const auto& size : p->sizes)
            largest = std::max(largest, size.size);
        return largest;
    }
    return 0;
}

std::string_view type_name(SentCodeType type)
{
    for (const auto& entry : kCodeTypes)
        if (entry.type == type)
            return entry.full;
    return "SentCodeTypeOther";
}

std::string_view short_name(SentCodeType type)
{
    for (const auto& entry : kCodeTypes)
        if (entry.type == type)
            return entry.short_form;
    return "other";
}

std::optional<SentCodeType> parse_sent_code_type(std::string_view text)
{
    for (const auto& entry : kCodeTypes)
        if (entry.short_form == text || entry.full == text)
            return entry.type;
    return std::nullopt;
}

namespace {

constexpr std::pair<EntityType, std::string_view> kEntityTypeNames[] = {
    {EntityType::bold, "bold"},
    {EntityType::italic, "italic"},
    {EntityType::underline, "underline"},
    {EntityType::strike, "strike"},
    {EntityType::code, "code"},
    {EntityType::pre, "pre"},
    {EntityType::text_url, "text_url"},
    {EntityType::url, "url"},
    {EntityType::mention, "mention"},
    {EntityType::blockquote, "blockquote"},
    {EntityType::spoiler, "spoiler"},
};

} // namespace

std::string_view name_of(EntityType type)
{
    for (const auto& [t, name] : kEntityTypeNames)
        if (t == type)
            return name;
    return "bold";
}

std::optional<EntityType> parse_entity_type(std::string_view name)
{
    for (const auto& [t, n] : kEntityTypeNames)
        if (n == name)
            return t;
    return std::nullopt;
}

} // namespace mtproto
