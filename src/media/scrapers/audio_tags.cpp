/*
 * Turns one audio file into a JSON record of its tags and stream properties, using TagLib.
 * read_audio_tags builds two views of the tags: the common one from TagLib's property map, and the
 * native one, which native_view fills by finding the concrete file class and passing its tags to
 * the matching add_ function. Native values are stored through add_native, which settles how
 * repeated keys combine. first_value then searches both views for each text field, and
 * number_value parses the track and disc numbers out of what it finds.
 */
#include "media/scrapers/audio_tags.h"

#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

namespace qv::media::scrapers {

namespace {

using nlohmann::json;

auto logger()
{
    return log::get("tidal_music_scraper");
}

// The true asks for UTF-8, which nlohmann needs: its dump throws on invalid UTF-8 by default.
std::string utf8(const TagLib::String& text)
{
    return text.to8Bit(true);
}

// An array even for a single value, so the common view has one shape for every key.
json texts(const TagLib::StringList& list)
{
    json out = json::array();
    for (const auto& item : list)
        out.push_back(utf8(item));
    return out;
}

/// One text, or a list when the tag holds several.
json text_or_list(const TagLib::StringList& list)
{
    if (list.size() == 1)
        return utf8(list.front());
    return texts(list);
}

// Adds to what an earlier tag or frame stored under the key instead of replacing it, so a file
// with two kinds of tag keeps both. An empty key or list writes nothing.
void add_native(json& full, const std::string& key, const TagLib::StringList& values)
{
    if (key.empty() || values.isEmpty())
        return;
    if (!full.contains(key)) {
        full[key] = text_or_list(values);
        return;
    }
    // A stored single text must become a list before anything is appended: "a" followed by "b"
    // gives ["a","b"], and a later "c" gives ["a","b","c"]. Duplicates are kept.
    json merged = full[key].is_array() ? full[key] : json::array({full[key]});
    for (const auto& value : values)
        merged.push_back(utf8(value));
    full[key] = std::move(merged);
}

void add_id3v2(json& full, const TagLib::ID3v2::Tag* tag)
{
    if (tag == nullptr)
        return;
    for (const auto& [id, frames] : tag->frameListMap()) {
        for (const auto* frame : frames) {
            std::string key(id.data(), id.size());
            TagLib::StringList values;
            // User text frames share one ID, so the description joins the key to keep them apart:
            // a TXXX frame described as MOOD is stored under "TXXX:MOOD".
            if (const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
                key += ':';
                key += utf8(user->description());
                auto fields = user->fieldList();
                // TagLib lists the description as the first field; left in, it would be stored as
                // a value. The check keeps erase off an empty list.
                if (!fields.isEmpty())
                    fields.erase(fields.begin()); // the description
                values = fields;
            } else {
                values.append(frame->toString());
            }
            add_native(full, key, values);
        }
    }
}

// A field may repeat in this format, so each key already comes with a list. A null tag, here and
// in the sibling functions, adds nothing.
void add_xiph(json& full, const TagLib::Ogg::XiphComment* tag)
{
    if (tag == nullptr)
        return;
    for (const auto& [key, values] : tag->fieldListMap())
        add_native(full, utf8(key), values);
}

void add_ape(json& full, const TagLib::APE::Tag* tag)
{
    if (tag == nullptr)
        return;
    for (const auto& [key, item] : tag->itemListMap())
        add_native(full, utf8(key), item.values());
}

void add_mp4(json& full, const TagLib::MP4::Tag* tag)
{
    if (tag == nullptr)
        return;
    for (const auto& [key, item] : tag->itemMap()) {
        auto values = item.toStringList();
        // An item without text is tried as numbers, the pair first: (3, 12) is written "3/12" and
        // (3, 0) just "3", both forms that number_value reads. If all are zero, values stays empty
        // and add_native stores no key.
        if (values.isEmpty()) {
            const auto pair = item.toIntPair();
            if (pair.first != 0 || pair.second != 0)
                values.append(std::to_string(pair.first) + (pair.second != 0 ? "/" + std::to_string(pair.second) : ""));
            else if (item.toInt() != 0)
                values.append(std::to_string(item.toInt()));
        }
        add_native(full, utf8(key), values);
    }
}

void add_asf(json& full, const TagLib::ASF::Tag* tag)
{
    if (tag == nullptr)
        return;
    for (const auto& [key, attributes] : tag->attributeListMap()) {
        TagLib::StringList values;
        for (const auto& attribute : attributes)
            values.append(attribute.toString());
        add_native(full, utf8(key), values);
    }
}

/// The format's own tags; the codec and bit depth its properties give.
struct Native
{
    json full = json::object();
    std::string codec;
    int bit_depth = 0;
};

// Tries one concrete TagLib class after another, because the format's own tag accessors are not on
// the common base. A class without a branch keeps the defaults: no native tags, an empty codec and
// bit depth 0.
Native native_view(TagLib::File* file)
{
    Native out;
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        add_id3v2(out.full, mpeg->ID3v2Tag());
        add_ape(out.full, mpeg->APETag());
        const auto* properties = mpeg->audioProperties();
        // Layers 1 and 2 give "mp1" and "mp2"; layer 3, layer 0 and missing properties all give
        // "mp3".
        out.codec = properties != nullptr && properties->layer() != 3 && properties->layer() != 0
                        ? "mp" + std::to_string(properties->layer())
                        : "mp3";
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        add_xiph(out.full, flac->xiphComment());
        add_id3v2(out.full, flac->ID3v2Tag());
        out.codec = "flac";
        if (const auto* properties = flac->audioProperties())
            out.bit_depth = properties->bitsPerSample();
    } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        add_xiph(out.full, vorbis->tag());
        out.codec = "vorbis";
    } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        add_xiph(out.full, opus->tag());
        out.codec = "opus";
    } else if (auto* speex = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
        add_xiph(out.full, speex->tag());
        out.codec = "speex";
    } else if (auto* ogg_flac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        add_xiph(out.full, ogg_flac->tag());
        out.codec = "flac";
        if (const auto* properties = ogg_flac->audioProperties())
            out.bit_depth = properties->bitsPerSample();
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        add_mp4(out.full, mp4->tag());
        if (const auto* properties = mp4->audioProperties()) {
            out.bit_depth = properties->bitsPerSample();
            // A codec other than AAC or ALAC leaves the name empty.
            out.codec = properties->codec() == TagLib::MP4::Properties::AAC    ? "aac"
                        : properties->codec() == TagLib::MP4::Properties::ALAC ? "alac"
                                                                               : "";
        }
    } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
        add_asf(out.full, asf->tag());
        if (const auto* properties = asf->audioProperties()) {
            out.bit_depth = properties->bitsPerSample();
            out.codec = utf8(properties->codecName());
            if (out.codec.empty())
                out.codec = utf8(properties->codecDescription());
        }
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        add_id3v2(out.full, wav->ID3v2Tag());
        // A WAV file can hold an INFO tag beside ID3v2. Its keys are byte vectors, so the string
        // is built with an explicit length.
        if (const auto* info = wav->InfoTag())
            for (const auto& [key, value] : info->fieldListMap())
                add_native(out.full, std::string(key.data(), key.size()), TagLib::StringList(value));
        if (const auto* properties = wav->audioProperties()) {
            out.bit_depth = properties->bitsPerSample();
            // Format 1 is integer PCM and 3 is floating-point PCM; any other code is reported as
            // plain "wav".
            out.codec = properties->format() == 1 ? "pcm" : properties->format() == 3 ? "pcm_float" : "wav";
        }
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        add_id3v2(out.full, aiff->tag());
        if (const auto* properties = aiff->audioProperties()) {
            out.bit_depth = properties->bitsPerSample();
            out.codec = properties->isAiffC() ? utf8(properties->compressionName()) : "pcm";
        }
    } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(file)) {
        add_ape(out.full, ape->APETag());
        out.codec = "ape";
        if (const auto* properties = ape->audioProperties())
            out.bit_depth = properties->bitsPerSample();
    } else if (auto* wavpack = dynamic_cast<TagLib::WavPack::File*>(file)) {
        add_ape(out.full, wavpack->APETag());
        out.codec = "wavpack";
        if (const auto* properties = wavpack->audioProperties())
            out.bit_depth = properties->bitsPerSample();
    } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(file)) {
        add_ape(out.full, mpc->APETag());
        out.codec = "musepack";
    } else if (auto* tta = dynamic_cast<TagLib::TrueAudio::File*>(file)) {
        add_id3v2(out.full, tta->ID3v2Tag());
        out.codec = "tta";
        if (const auto* properties = tta->audioProperties())
            out.bit_depth = properties->bitsPerSample();
    }
    return out;
}

/// The first value a name gives: the common view, then the native one under the name, upper, lower.
std::string first_value(const json& easy, const json& full, std::initializer_list<const char*> names)
{
    // Looks up one key in one view. A missing key, an empty list or an empty plain text yields
    // nullopt, so the search goes on; of a list only the first entry counts.
    const auto value_of = [](const json& view, const std::string& key) -> std::optional<std::string> {
        const auto it = view.find(key);
        if (it == view.end())
            return std::nullopt;
        if (it->is_array()) {
            if (it->empty())
                return std::nullopt;
            const auto& first = (*it)[0];
            return first.is_string() ? first.get<std::string>() : first.dump();
        }
        if (it->is_string())
            return it->get<std::string>().empty() ? std::nullopt : std::optional(it->get<std::string>());
        return std::nullopt;
    };
    // Names come in order of preference, and one name is tried in all four ways before the next:
    // for "date" then "year", a native DATE wins over a common year. Common keys are already
    // lowercase, so only the native view is tried in other cases.
    for (const char* name : names) {
        for (const auto& [view, key] : {std::pair{&easy, std::string(name)}, std::pair{&full, std::string(name)},
                                        std::pair{&full, text::to_upper_ascii(name)},
                                        std::pair{&full, text::to_lower_ascii(name)}})
            if (auto value = value_of(*view, key))
                return *value;
    }
    return {};
}

/// The part before the first "/", as an integer.
json number_value(const std::string& text)
{
    // Without a "/", find gives npos and substr keeps the whole text. "3/12" gives "3", while
    // "/12" leaves an empty part and so null.
    const auto part = std::string(text::trim_unicode(std::string_view(text).substr(0, text.find('/'))));
    if (part.empty())
        return nullptr;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(part, &used);
        // stoll stops at the first character it cannot use, so the count must match the length:
        // "12" gives 12, "12b" gives null. Text with no leading number, or one out of range,
        // throws and also ends as null.
        return used == part.size() ? json(value) : json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Used where 0 means not known, as with the default bit depth in Native, so the record says null
// instead of a false measurement.
json positive_or_null(long long value)
{
    return value > 0 ? json(value) : json(nullptr);
}

} // namespace

json read_audio_tags(const std::filesystem::path& path)
{
    std::error_code ec;
    // With the error_code a failed lookup counts as not a regular file instead of throwing.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        return json::object();
    TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
    // Missing stream properties are refused here because the record below dereferences them
    // without another check.
    if (ref.isNull() || ref.file() == nullptr || !ref.file()->isValid() || ref.audioProperties() == nullptr) {
        logger()->debug("Tag audio non leggibili per {}: {}", path.string(), "formato non riconosciuto");
        return json::object();
    }
    json easy = json::object();
    // TagLib's property keys are uppercase; lowering them makes them match the names passed to
    // pick.
    for (const auto& [key, values] : ref.file()->properties())
        easy[text::to_lower_ascii(utf8(key))] = texts(values);
    Native native;
    // A failure here costs only the native tags, codec and bit depth; the common view is already
    // built and still fills the record.
    try {
        native = native_view(ref.file());
    } catch (const std::exception& e) {
        logger()->debug("Tag audio non leggibili per {}: {}", path.string(), e.what());
        native = Native{};
    }
    const auto& full = native.full;
    const auto pick = [&](std::initializer_list<const char*> names) { return first_value(easy, full, names); };
    const auto* properties = ref.audioProperties();
    // A missing or unreadable disc number is recorded as 1, whereas a missing track number stays
    // null.
    const auto disc = number_value(pick({"discnumber", "disc"}));
    // Every key is present: missing texts are "" and missing numbers null, apart from the disc.
    // artist and albumartist fall back on each other. Milliseconds become seconds, 215500 giving
    // 215.5, and TagLib's kilobits per second become bits per second, 320 giving 320000.
    return {{"title", pick({"title"})},
            {"artist", pick({"artist", "albumartist", "album artist"})},
            {"album", pick({"album"})},
            {"albumartist", pick({"albumartist", "album artist", "artist"})},
            {"date", pick({"date", "year"})},
            {"genre", pick({"genre"})},
            {"composer", pick({"composer"})},
            {"copyright", pick({"copyright"})},
            {"label", pick({"organization", "label", "publisher", "LABEL"})},
            {"audio_quality",
             pick({"audioquality", "audio quality", "quality", "tidal_audio_quality", "TIDAL_AUDIO_QUALITY"})},
            {"explicit", pick({"explicit", "itunesadvisory", "ITUNESADVISORY"})},
            {"track_number", number_value(pick({"tracknumber", "track"}))},
            {"disc_number", disc.is_null() ? json(1) : disc},
            {"isrc", pick({"isrc"})},
            {"tidal_album_id", pick({"tidal_album_id", "tidal album id", "TIDAL_ALBUM_ID", "albumid", "album_id"})},
            {"tidal_track_id", pick({"tidal_track_id", "tidal track id", "TIDAL_TRACK_ID", "trackid", "track_id"})},
            {"duration", properties->lengthInMilliseconds() > 0 ? json(properties->lengthInMilliseconds() / 1000.0)
                                                                : json(nullptr)},
            {"bitrate", positive_or_null(static_cast<long long>(properties->bitrate()) * 1000)},
            {"sample_rate", positive_or_null(properties->sampleRate())},
            {"bit_depth", positive_or_null(native.bit_depth)},
            {"codec", native.codec},
            {"raw", {{"easy", easy}, {"full", full}}}};
}

} // namespace qv::media::scrapers
