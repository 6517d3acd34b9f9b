#pragma once

#include <filesystem>
#include <memory>

#include "identities/bot_access.h"
#include "identities/media_catalog_port.h"

namespace qv {
class BlockingRunner;
}

namespace qv::identities {

/// The media library's port until the library is built: rows go to the registry alone (no library links,
/// no primaries), and the channels that hold playable files are those of the index's active files, under
/// the library reference "File Manager".
/// Thread: any executor; SQLite runs on the runner, which must outlive the awaits.
class IndexMediaCatalog final : public MediaCatalogPort
{
public:
    /// `index_db` empty: the index database of the settings (get_db_name), read at each listing.
    IndexMediaCatalog(BlockingRunner& runner,
                      std::shared_ptr<AsyncBotAccess> registry,
                      std::filesystem::path index_db);

    boost::asio::awaitable<Result<AccessMirrorSummary>>
    save_bot_channel_access_rows(nlohmann::json rows, SaveAccessOptions options) override;
    boost::asio::awaitable<Result<std::vector<StreamingChannelRef>>>
    list_streaming_channel_refs(int limit) override;

private:
    BlockingRunner& m_runner;
    std::shared_ptr<AsyncBotAccess> m_registry;
    std::filesystem::path m_index_db;
};

} // namespace qv::identities
