#pragma once

#include <set>
#include <string>

#include "media/inspector/inspector_format.h"
#include "storage/sqlite/connection.h"

// The rules of the one file an item plays (InspectorRepository::playable_file_for_item): which stored
// references name a streamable file, and how a part of a complete multi-part upload in the index becomes
// the group's virtual file.
namespace qv::media::inspector {

/// Whether the row's trimmed file reference names something streamable: not empty, a virtual multi-part
/// file ("qvmulti:..."), or anything but a media-library placeholder (channel "qvmulti", message ids
/// "album:", "artist:", "collection:", "season:", "series:").
[[nodiscard]] bool has_real_stream_ref(const Record& row);

/// A copy with both ids as text (empty for null) and file_name recomputed by playable_file_name.
[[nodiscard]] Record normalize_playable(const Record& row);

/// The column names of the index table `files`; empty when they cannot be read.
[[nodiscard]] std::set<std::string> main_file_columns(storage::sqlite::Database& db);

} // namespace qv::media::inspector
