#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/bot/content_refs.h"

namespace qv::storage::bot {
struct BotFolderRecord;
}

namespace qv::storage::media {
class MediaDb;
}

// Content descriptors: the dictionaries that describe one folder, file or media item for the bot, built
// from the index, the bot folder tree, the monitored context and the media library. They carry only the
// keys their sources know. A failed read is logged and gives the plain descriptor (or the empty one where
// nothing can be said).
// Thread: any thread that may block; the bot runs them through db_call, the streaming server on its
// workers.
namespace qv::bot {

using Descriptor = storage::bot::Descriptor;

/// "" for an empty value; "qvmulti" in any case; the digits of -100<digits>; the number of +<digits>;
/// digits without leading zeros; any other text case-folded. Never fails.
[[nodiscard]] std::string normalize_channel_id(const nlohmann::json& value);

/// The descriptor of a stored file, merged with its media-library item when `enrich_media` and one exists;
/// {} when the index has no such file.
[[nodiscard]] Descriptor describe_file(const std::string& message_id,
                                       const std::string& channel_id,
                                       const std::string& parent_folder_id = {},
                                       const std::string& file_name = {},
                                       bool enrich_media = true);

struct FileRef
{
    std::string message_id;
    std::string file_name;
    std::string channel_id;
};

/// One descriptor per file, in order; a failed index read gives plain file descriptors.
[[nodiscard]] std::vector<Descriptor> describe_files(const std::string& parent_folder_id,
                                                     const std::vector<FileRef>& files,
                                                     bool enrich_media = true);

/// A bot virtual folder (botvirt_ id) from its tree record, else an index folder from its chain and root,
/// merged with its series, season or film item; {} when it cannot be described.
[[nodiscard]] Descriptor describe_folder(const std::string& folder_id,
                                         const std::string& fallback_name = {},
                                         bool enrich_media = true);
/// (id, name) pairs or records with id/folder_id and name/title: one descriptor per entry that has an id.
[[nodiscard]] std::vector<Descriptor> describe_folders(const nlohmann::json& folders,
                                                       bool enrich_media = true);

/// The descriptors describe_folder(id, name, false) gives for monitored roots whose tree records the
/// caller holds, read over one kept index connection; a root not active in the index is left out.
[[nodiscard]] std::vector<Descriptor>
describe_monitored_roots(const std::vector<storage::bot::BotFolderRecord>& roots);

/// A media-library item merged with its stored file when it has one; {} for ids <= 0, unknown ids, a
/// file that is gone, or a media database that cannot be opened.
[[nodiscard]] Descriptor describe_media_item(std::int64_t item_id);
/// The same from the media database `media` (describe_media_item(id) finds the one of the settings).
[[nodiscard]] Descriptor describe_media_item(const storage::media::MediaDb& media, std::int64_t item_id);

/// {current, previous, next, items, index, total} over the episodes of the same season by episode
/// number; previous and next are null for anything but an episode.
[[nodiscard]] nlohmann::ordered_json episode_navigation(const Descriptor& descriptor);

} // namespace qv::bot
