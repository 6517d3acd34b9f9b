// The repository's readings of one item row without the database: quality and codec labels, audio and
// subtitle tracks, the technical table, the activity list and the match suggestions.

#include <string>
#include <vector>

#include "media/inspector/detail/record_fields.h"
#include "media/inspector/inspector_repository.h"

namespace qv::media::inspector {

namespace {

using detail::field;
using detail::is_set;
using detail::value_text;

/// The first set value among the keys, as text; `fallback` when none.
std::string
first_text(const Record& object, std::initializer_list<const char*> keys, std::string_view fallback)
{
    // Key order is priority: with {"codec", "codec_name"} an entry holding both answers with its
    // codec value, and codec_name is read only when codec is not set.
    for (const char* key : keys)
        if (is_set(field(object, key)))
            return value_text(field(object, key));
    return std::string(fallback);
}

// Gives the readers below one object to look keys up in, whichever form the row carries: an
// already parsed metadata_extra wins, otherwise the text in metadata_extra_json is parsed. The
// result is a copy, so the row stays untouched.
Record extra_of(const Record& row)
{
    const auto& given = field(row, "metadata_extra");
    if (given.is_object())
        return given;
    auto parsed = safe_json(field(row, "metadata_extra_json"), Record::object());
    // Valid JSON can still be an array or a number; replacing it with an empty object keeps the
    // promise that callers get an object.
    return parsed.is_object() ? parsed : Record::object();
}

/// The track entries of the lists `names`, then the `streams` entries of `codec_type`; objects only.
Records candidates(const Record& extra, std::initializer_list<const char*> names, std::string_view codec_type)
{
    Records out;
    for (const char* name : names) {
        const auto& list = field(extra, name);
        if (!list.is_array())
            continue;
        for (const auto& entry : list)
            if (entry.is_object())
                out.push_back(entry);
    }
    // Stream entries follow those of the named lists, and the order matters: the track builders
    // treat position 0 as the default track.
    if (const auto& streams = field(extra, "streams"); streams.is_array()) {
        for (const auto& entry : streams) {
            if (!entry.is_object())
                continue;
            std::string type = value_text(field(entry, "codec_type"));
            // Lower-casing lets "Audio" match "audio", so the codec_type argument must itself be
            // lower case. The unsigned char cast is needed because std::tolower is undefined for
            // negative char values, which non-ASCII bytes can give.
            for (auto& c : type)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (type == codec_type)
                out.push_back(entry);
        }
    }
    return out;
}

// The entry's own language wins; the nested tags object is tried next, in both spellings, and "-"
// stands for unknown.
std::string language_of(const Record& entry)
{
    if (is_set(field(entry, "language")))
        return value_text(field(entry, "language"));
    const auto& tags = field(entry, "tags");
    if (tags.is_object())
        return first_text(tags, {"language", "LANGUAGE"}, "-");
    return "-";
}

// A track is default when its own flag or its disposition says so, or else when the caller passes
// `first`. The position only adds a default and never clears another, so several tracks can be
// marked.
bool default_of(const Record& entry, bool first)
{
    if (is_set(field(entry, "default")))
        return true;
    const auto& disposition = field(entry, "disposition");
    if (disposition.is_object() && is_set(field(disposition, "default")))
        return true;
    return first;
}

// Tries the metadata keys in order, passing each set value through `rule`. A "-" from the rule
// means the value gave no label, so the next key gets its turn instead of ending the search. Only
// when no key yields a label are the file name, path and MIME type judged together, and that
// answer is returned even if it is "-".
std::string labelled(const Record& row,
                     std::initializer_list<const char*> keys,
                     std::string (*rule)(const std::vector<Record>&))
{
    const auto extra = extra_of(row);
    for (const char* key : keys) {
        const auto& value = field(extra, key);
        if (!is_set(value))
            continue;
        const auto label = rule({value});
        if (label != "-")
            return label;
    }
    return rule({field(row, "file_name"), field(row, "path"), field(row, "mime_type")});
}

Record activity(std::string time,
                std::string user,
                std::string action,
                std::string field_name,
                std::string new_value,
                std::string result)
{
    Record out = Record::object();
    out["time"] = std::move(time);
    out["user"] = std::move(user);
    out["action"] = std::move(action);
    out["field"] = std::move(field_name);
    out["old"] = "-";
    out["new"] = std::move(new_value);
    out["result"] = std::move(result);
    return out;
}

Record match(std::string title_text, std::string subtitle, int score)
{
    Record out = Record::object();
    out["title"] = std::move(title_text);
    out["subtitle"] = std::move(subtitle);
    out["score"] = score;
    return out;
}

} // namespace

std::string InspectorRepository::quality_for_item(const Record& row)
{
    return labelled(row, {"quality", "resolution", "video_resolution", "height"}, &quality_from_text);
}

// The video codec is asked before the audio codec, and the general format comes last, so an audio
// label appears only if the earlier keys give none.
std::string InspectorRepository::codec_for_item(const Record& row)
{
    return labelled(row, {"codec", "video_codec", "audio_codec", "format"}, &codec_from_text);
}

Records InspectorRepository::audio_tracks_for_item(const Record& row)
{
    const auto found = candidates(extra_of(row), {"audio_tracks", "audio", "audios"}, "audio");
    Records out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Record track = Record::object();
        track["language"] = language_of(found[i]);
        track["codec"] = first_text(found[i], {"codec", "codec_name"}, "-");
        track["channels"] = first_text(found[i], {"channels", "channel_layout"}, "-");
        track["default"] = default_of(found[i], i == 0);
        out.push_back(std::move(track));
    }
    // The audio list is never empty: without any entry, one placeholder track is built. Its codec
    // is the row's display_codec if set, otherwise it is worked out by codec_for_item.
    if (out.empty()) {
        Record track = Record::object();
        track["language"] = "-";
        track["codec"] = is_set(field(row, "display_codec")) ? value_text(field(row, "display_codec"))
                                                             : codec_for_item(row);
        track["channels"] = "-";
        track["default"] = true;
        out.push_back(std::move(track));
    }
    return out;
}

// Unlike the audio list, this one stays empty when there are no entries, so callers must handle
// zero rows.
Records InspectorRepository::subtitle_tracks_for_item(const Record& row)
{
    const auto found = candidates(extra_of(row), {"subtitle_tracks", "subtitles", "subtitle"}, "subtitle");
    Records out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        Record track = Record::object();
        track["language"] = language_of(found[i]);
        track["format"] = first_text(found[i], {"format", "codec", "codec_name"}, "SRT");
        track["kind"] = is_set(field(found[i], "forced")) ? "Forced" : "Full";
        track["default"] = default_of(found[i], i == 0);
        out.push_back(std::move(track));
    }
    return out;
}

Record InspectorRepository::technical_for_item(const Record& row)
{
    const auto extra = extra_of(row);
    // Like first_text, but the fallback is a std::string, so calls can be nested. The inner call
    // is evaluated first, and its result is used only when the outer keys are all unset.
    const auto either =
        [&](const Record& object, std::initializer_list<const char*> keys, const std::string& rest) {
            for (const char* key : keys)
                if (is_set(field(object, key)))
                    return value_text(field(object, key));
            return rest;
        };
    Record out = Record::object();
    // Metadata comes before the row's display value here and for the video codec; the container
    // below reverses this and asks the row first.
    out["Risoluzione"] =
        either(extra, {"resolution", "video_resolution"}, either(row, {"display_quality"}, "-"));
    out["Codec video"] = either(extra, {"video_codec"}, either(row, {"display_codec"}, "-"));
    out["Codec audio"] = either(extra, {"audio_codec"}, "-");
    out["Contenitore"] = either(row, {"ext", "mime_type"}, either(extra, {"format"}, "-"));
    out["Bitrate"] = either(extra, {"bitrate"}, "-");
    out["Frame rate"] = either(extra, {"frame_rate", "fps"}, "-");
    out["Rapporto"] = either(extra, {"aspect_ratio"}, "-");
    out["Scan type"] = either(extra, {"scan_type"}, "Progressive");
    return out;
}

// Rows come in a fixed order, not sorted by time: the item update, the metadata check, then the
// tasks as the row lists them.
Records InspectorRepository::activity_for_item(const Record& row)
{
    Records out;
    if (is_set(field(row, "updated_at")))
        out.push_back(activity(value_text(field(row, "updated_at")),
                               "system",
                               "Aggiornato item",
                               "media_items",
                               title(row),
                               "OK"));
    // This entry carries the item's updated_at as its time, the same value as the entry above.
    if (is_set(field(row, "metadata_provider")))
        out.push_back(activity(value_text(field(row, "updated_at")),
                               "metadata",
                               "Validazione metadata",
                               value_text(field(row, "metadata_provider")),
                               value_text(field(row, "metadata_provider_id")),
                               is_set(field(row, "has_metadata")) ? "OK" : "Warning"));
    if (const auto& tasks = field(row, "tasks"); tasks.is_array()) {
        for (const auto& task : tasks) {
            // The status fills both the new value and the result, and only "completed" is shown as
            // OK: "failed" appears as "failed" in both.
            const std::string status = value_text(field(task, "status"));
            out.push_back(activity(first_text(task, {"updated_at", "created_at"}, ""),
                                   "system",
                                   value_text(field(task, "task_type")),
                                   "task",
                                   status,
                                   status == "completed" ? std::string("OK") : status));
        }
    }
    // The cut drops the end of the list, so with both leading entries present at most 18 tasks
    // remain.
    if (out.size() > 20)
        out.resize(20);
    return out;
}

Records InspectorRepository::match_suggestions_for_item(const Record& row)
{
    Records out;
    const std::string own_title = title(row);
    if (const auto id = value_text(field(row, "metadata_provider_id")); !id.empty())
        out.push_back(match(own_title, id, 100));
    const auto& extra = field(row, "metadata_extra");
    if (extra.is_object()) {
        const auto& alternatives = field(extra, "alternative_titles");
        if (alternatives.is_array()) {
            // The limit counts positions, not accepted entries: for object, text, object, object,
            // the second is skipped, the fourth is never reached, and two matches result.
            for (std::size_t i = 0; i < alternatives.size() && i < 3; ++i) {
                const auto& entry = alternatives[i];
                if (!entry.is_object())
                    continue;
                out.push_back(match(
                    is_set(field(entry, "title")) ? value_text(field(entry, "title")) : own_title,
                    is_set(field(entry, "iso_3166_1")) ? value_text(field(entry, "iso_3166_1")) : "TMDB",
                    92));
            }
        }
    }
    // Guarantees at least one row; score 0 sets the placeholder apart from the item's own id at
    // 100 and the alternative titles at 92.
    if (out.empty())
        out.push_back(match(own_title, "Nessun match suggerito", 0));
    if (out.size() > 4)
        out.resize(4);
    return out;
}

} // namespace qv::media::inspector
