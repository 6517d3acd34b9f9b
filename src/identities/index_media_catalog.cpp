/*
 * Serves the media catalogue from the bot access registry and the file index. Saving rows awaits
 * the registry and copies its counts into the summary, where links and primaries keep their
 * defaults. Listing channels counts the index's files in a job on the blocking runner, then sorts
 * and cuts the list there.
 */
#include "identities/index_media_catalog.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "storage/index/channel_file_counts.h"
#include "storage/index/index_db.h"

namespace qv::identities {

namespace {
constexpr const char* kFileManagerRef = "File Manager";
} // namespace

nlohmann::json AccessMirrorSummary::to_json() const
{
    return nlohmann::json{{"rows", rows},
                          {"valid", valid},
                          {"links", links},
                          {"primaries", primaries},
                          {"removed", removed},
                          {"central_removed", central_removed},
                          {"central_active", central_active}};
}

IndexMediaCatalog::IndexMediaCatalog(BlockingRunner& runner,
                                     std::shared_ptr<AsyncBotAccess> registry,
                                     std::filesystem::path index_db)
    : m_runner(runner)
    , m_registry(std::move(registry))
    , m_index_db(std::move(index_db))
{}

boost::asio::awaitable<Result<AccessMirrorSummary>>
IndexMediaCatalog::save_bot_channel_access_rows(nlohmann::json rows, SaveAccessOptions options)
{
    // The counts refer to the rows that survive normalizing. When none do, the registry is not
    // called and the summary holds its defaults.
    const auto kept = normalize_access_rows(rows);
    if (kept.empty())
        co_return AccessMirrorSummary{};
    AccessMirrorSummary summary;
    summary.rows = static_cast<int>(kept.size());
    summary.valid = static_cast<int>(std::count_if(
        kept.begin(), kept.end(), [](const nlohmann::json& row) { return row.value("ok", false); }));
    // With no library to mirror into, a failed registry save is this save's failure: reporting it as done
    // would hide that nothing was stored.
    nlohmann::json batch(kept);
    const auto saved = co_await m_registry->save_channel_access_rows(std::move(batch), std::move(options));
    if (!saved.ok())
        co_return saved.error();
    summary.central_removed = saved->removed;
    summary.central_active = saved->active;
    co_return summary;
}

boost::asio::awaitable<Result<std::vector<StreamingChannelRef>>>
IndexMediaCatalog::list_streaming_channel_refs(int limit)
{
    // A named job: GCC 12 moves a capturing lambda made inside a co_await expression byte by byte.
    std::function<Result<std::vector<StreamingChannelRef>>()> job =
        [configured = m_index_db, limit]() -> Result<std::vector<StreamingChannelRef>> {
        // The job holds its own copy of the path and the limit, so it reads nothing through this
        // object on the runner's thread.
        const auto db = configured.empty() ? storage::index::get_db_name() : configured;
        QV_TRY(const auto counts,
               storage::index::count_active_files_by_channel(db, storage::index::IdentifierKeys::current()));
        std::vector<StreamingChannelRef> refs;
        for (const auto& count : counts)
            refs.push_back(
                StreamingChannelRef{count.channel_id, count.channel_id, kFileManagerRef, count.files});
        // Channels with more files come first and equal counts go by title, which here is the
        // channel id. Counts of 5 for c and 9 for both b and a give a, b, c.
        std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
            return a.item_count != b.item_count ? a.item_count > b.item_count : a.title < b.title;
        });
        // A limit of zero or below still gives one channel. The min keeps resize from growing the
        // list with blank entries: 3 channels under a limit of 10 stay 3.
        refs.resize(std::min(refs.size(), static_cast<std::size_t>(std::max(1, limit))));
        return refs;
    };
    co_return co_await run_blocking<Result<std::vector<StreamingChannelRef>>>(m_runner, std::move(job));
}

} // namespace qv::identities
