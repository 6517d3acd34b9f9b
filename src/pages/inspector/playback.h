#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "media/inspector/inspector_format.h"

// How a played item is opened, without widgets: which catalogue rows play on a double click, and what a
// resolved playable record leads to (a Telegram file by stream, a local file, nothing). The actions are
// MediaLibraryHierarchyInspectorTab's (playback.cpp). Thread: any.
namespace qv::pages::inspector {

using media::inspector::Record;

/// audio, movie, music, track, video.
[[nodiscard]] bool is_playable_catalog_row(const Record& row);

struct PlayTarget
{
    enum class Kind
    {
        nothing,  // the record is empty
        telegram, // ("file", message id, channel id, file name) to the entry points
        local,    // source_path, an existing file
        program,  // source_path names a program or a script: its folder opens instead
        invalid,  // neither
    };
    Kind kind = Kind::nothing;
    QString message_id;
    QString channel_id;
    QString file_name;
    QString local_path;
};

/// The target of a playable record whose local source was checked off the GUI thread: `local_exists`
/// and `local_program` tell whether source_path names a file and whether that file is a program.
[[nodiscard]] PlayTarget play_target(const Record& playable, bool local_exists, bool local_program);

} // namespace qv::pages::inspector
