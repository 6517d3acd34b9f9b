/*
 * Adapts the streaming side's bot pool to the interface through which pooled downloads find,
 * lease, release and rate their clients. The calls are coroutines that pass their work on to the
 * one pool given at construction.
 */
#pragma once

#include <memory>

#include "transfers/download/pool_download.h"

namespace qv::streaming {
// The header only holds a shared_ptr to this type, so the declaration is enough and includers
// don't pull in the streaming headers.
class StreamBotPool;
}

namespace qv::transfers {

/// The stream side's bot pool as the pool download sees it: reservations without the main client, every
/// lease and report for "download_file". Thread: the pool's loop.
class StreamPoolSource final : public DownloadBotPool
{
public:
    explicit StreamPoolSource(std::shared_ptr<streaming::StreamBotPool> pool);

    mtproto::Task<std::optional<PoolCandidate>> acquire_candidate_for(
        std::string channel_id, std::string message_id, std::set<std::string> exclude_labels) override;
    mtproto::Task<std::vector<PoolCandidate>>
    clients_for(std::string channel_id, std::string message_id, int desired_bots) override;
    mtproto::Task<identities::scheduler::LeaseHandle> acquire_client(std::shared_ptr<mtproto::Client> client,
                                                                     std::string channel_id) override;
    mtproto::Task<void> release_client(std::shared_ptr<mtproto::Client> client,
                                       identities::scheduler::LeaseHandle lease,
                                       std::string status,
                                       std::string error) override;
    mtproto::Task<void> mark_success(std::shared_ptr<mtproto::Client> client,
                                     std::string channel_id) override;
    mtproto::Task<void> mark_failure(std::shared_ptr<mtproto::Client> client,
                                     std::string channel_id,
                                     std::exception_ptr error) override;

private:
    // Shared ownership keeps the pool alive as long as this source. The coroutines reach it
    // through `this`, so the source itself must outlive the tasks it hands out.
    std::shared_ptr<streaming::StreamBotPool> m_pool;
};

} // namespace qv::transfers
