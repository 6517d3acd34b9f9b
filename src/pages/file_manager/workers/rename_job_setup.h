#pragma once

#include <functional>
#include <memory>

#include "pages/file_manager/page_data.h"
#include "storage/media/media_db.h"

namespace qv::file_manager::organiser {
class StreamLinkPort;
} // namespace qv::file_manager::organiser

namespace qv::pages::file_manager {

/// What the rename threads need beside their selection: the index, the media database of the presets and
/// the bulk rename's journal (asked on the worker thread: finding it may create its folder), and the local
/// stream links the template probes read through (none: local copies only).
struct RenameJobSetup
{
    IndexSource index;
    std::function<storage::media::MediaDb()> media_db;
    std::shared_ptr<const qv::file_manager::organiser::StreamLinkPort> links;
};

/// The links of a build without the media server: no file has one.
[[nodiscard]] std::shared_ptr<const qv::file_manager::organiser::StreamLinkPort> no_stream_links();

} // namespace qv::pages::file_manager
