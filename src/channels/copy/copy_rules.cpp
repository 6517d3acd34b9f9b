/*
 * Holds the rules of a copy that need neither network nor database: the sending rate and the
 * number of bots, which messages can be copied and how they are recognised again, and the record
 * that registers a finished copy. backup_record combines the source message with its copy into a
 * CopyRecord, which to_json and from_json carry through storage as JSON. Rates and JSON that
 * cannot be read give a default or an empty result, not an exception.
 */
#include "channels/copy/copy_rules.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text/unicode.h"
#include "base/time_format.h"
#include "file_manager/sort_units.h"
#include "storage/formats/caption_format.h"
#include "identities/bot_tokens.h"

namespace qv::channels::copy {

namespace {

using nlohmann::json;

// Gives 0 for a photo that lists no sizes.
std::int64_t largest_stated_size(const mtproto::Photo& photo)
{
    std::int64_t largest = 0;
    for (const auto& size : photo.sizes)
        largest = std::max(largest, size.size);
    return largest;
}

// A missing key and a value that is not a string both give empty text, so callers need no type
// check.
std::string text_of(const json& value, const char* key)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// No value and 0 both mean the default; any other number, negative ones included, is pulled into
// the allowed range. Clamping happens in 64 bits, before the cast, so a huge value cannot wrap
// round.
int clamp_rate(std::optional<std::int64_t> value)
{
    if (!value || *value == 0)
        return DEFAULT_MSG_PER_MINUTE;
    return static_cast<int>(std::clamp<std::int64_t>(*value, MIN_MSG_PER_MINUTE, MAX_MSG_PER_MINUTE));
}

int clamp_rate_text(std::string_view value)
{
    const auto text = text::trim_unicode(value);
    std::int64_t parsed = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be a number: " 45 " is read as 45, while "45x" and "+45" give the
    // default. A number too large for 64 bits also gives the default, not the maximum.
    if (text.empty() || failed != std::errc() || end != text.data() + text.size())
        return DEFAULT_MSG_PER_MINUTE;
    return clamp_rate(parsed);
}

int backup_bot_slots(int tokens, int rate)
{
    if (tokens <= 0)
        return 0;
    // One bot per started block of 30 messages a minute, from 1 to 8, and no more than there are
    // tokens. A rate of 30 gives 59 / 30 = 1, 31 gives 60 / 30 = 2, and 300 gives 10, cut to 8;
    // with three tokens that becomes 3.
    const int blocks = (std::max(rate, 0) + 29) / 30;
    return std::min(tokens, std::max(1, std::min(8, blocks)));
}

bool has_copyable_media(const mtproto::Message& message)
{
    return !message.is_service && !std::holds_alternative<std::monostate>(message.media);
}

// Built from text, kind, name and size, with no message or media id, so that a message and its
// copy can be compared although their message ids differ. The text is trimmed, so blanks around it
// make no difference.
std::optional<Fingerprint> message_fingerprint(const mtproto::Message& message)
{
    if (!has_copyable_media(message))
        return std::nullopt;
    Fingerprint out;
    out.text = std::string(text::trim_unicode(message.text.text));
    if (const auto* document = message.document()) {
        out.kind = "document";
        out.name = document->attributes.file_name;
        out.size = document->size;
    } else if (const auto* photo = message.photo()) {
        out.kind = "photo";
        out.size = largest_stated_size(*photo);
    } else {
        // std::get throws if the media is of another type. It relies on the check at the top,
        // which rules out empty media, and on the document and photo branches; a new media type in
        // the variant needs its own branch before this one.
        out.kind = std::get<mtproto::OtherMedia>(message.media).type_name;
    }
    return out;
}

// Keeps the dot and lowers the case: "Film.MKV" gives ".mkv", "a.tar.gz" gives ".gz", and a name
// without a dot gives nothing.
std::string ext_of(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    return "." + text::to_lower(file_name.substr(dot + 1));
}

// The copy supplies the message id and date, and the source the caption, name and size. The folder
// segments come from the path written in the source caption.
CopyRecord backup_record(const mtproto::Message& source,
                         const mtproto::Message& copy,
                         std::int64_t dst_channel,
                         const std::string& folder_id)
{
    CopyRecord out;
    out.message_id = std::to_string(copy.id);
    out.channel_id = std::to_string(dst_channel);
    out.caption = source.text.text;
    out.base_folder = folder_id;
    out.prefix_base_path = true;
    out.segments = storage::virtual_path_segments(file_manager::extract_path_from_caption(source.text.text), false);
    // A zero time means the copy carries no date; the field then keeps its default instead of
    // showing 1970.
    if (copy.date.time_since_epoch().count() != 0)
        out.date = format_utc_time(copy.date, "%Y-%m-%d %H:%M:%S");
    const auto media_id = [](const mtproto::Message& m) -> std::optional<std::int64_t> {
        if (const auto* d = m.document())
            return d->id;
        if (const auto* p = m.photo())
            return p->id;
        return std::nullopt;
    };
    // The copy's own media id is preferred, and the source's is used when the copy has neither
    // document nor photo. If both lack one, file_id keeps its default.
    if (const auto id = media_id(copy).has_value() ? media_id(copy) : media_id(source))
        out.file_id = std::to_string(*id);
    if (const auto* document = source.document()) {
        out.peso = static_cast<double>(document->size);
        out.file_name = !document->attributes.file_name.empty() ? document->attributes.file_name
                                                                 : "file_" + std::to_string(document->id);
    } else if (const auto* photo = source.photo()) {
        out.peso = static_cast<double>(largest_stated_size(*photo));
        out.file_name = "photo_" + std::to_string(photo->id) + ".jpg";
        out.type = "photo";
    } else {
        out.file_name = "message_" + std::to_string(source.id);
    }
    // Must follow the branches above, because the name may be made up there: "photo_7.jpg" gives
    // ".jpg", while "file_7" and "message_7" give an empty extension.
    out.ext = ext_of(out.file_name);
    return out;
}

std::vector<std::string> backup_tokens(const json& config)
{
    if (!config.is_object())
        return {};
    const auto listed = config.find("BOT_TOKENS");
    auto tokens = listed == config.end() ? std::vector<std::string>{} : identities::normalize_tokens(*listed);
    const std::string primary(text::trim_unicode(text_of(config, "BOT_TOKEN")));
    // The primary bot's token is dropped from the backup list even if it is listed there. An empty
    // primary removes nothing.
    std::erase_if(tokens, [&](const std::string& token) { return !primary.empty() && token == primary; });
    return tokens;
}

// The keys must stay the same as those in from_json, which fills in a default for most missing
// ones and so would hide a renamed key.
json CopyRecord::to_json() const
{
    return json{{"message_id", message_id},
                {"channel_id", channel_id},
                {"peso", peso},
                {"file_id", file_id},
                {"file_name", file_name},
                {"date", date},
                {"caption", caption},
                {"type", type},
                {"ext", ext},
                {"additional_info", additional_info},
                {"base_folder", base_folder},
                {"segments", segments},
                {"prefix_base_path", prefix_base_path}};
}

std::optional<CopyRecord> CopyRecord::from_json(const json& value)
{
    if (!value.is_object())
        return std::nullopt;
    // Only message_id and channel_id are required, as at() throws when they are absent. The other
    // fields may be missing, but one present with the wrong type, null included, also throws and
    // rejects the whole record.
    try {
        CopyRecord out;
        out.message_id = value.at("message_id").get<std::string>();
        out.channel_id = value.at("channel_id").get<std::string>();
        out.peso = value.value("peso", 0.0);
        out.file_id = value.value("file_id", std::string());
        out.file_name = value.value("file_name", std::string());
        out.date = value.value("date", std::string());
        out.caption = value.value("caption", std::string());
        out.type = value.value("type", std::string("document"));
        out.ext = value.value("ext", std::string());
        out.additional_info = value.value("additional_info", std::string());
        out.base_folder = value.value("base_folder", std::string());
        out.segments = value.value("segments", std::vector<std::string>{});
        out.prefix_base_path = value.value("prefix_base_path", false);
        return out;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

} // namespace qv::channels::copy
