#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/client.h"

namespace qv::channels::copy {

/// The scheduler calls of one copy run (plug-in channel_backup, permission send, one destination and
/// operation). Every failure is ignored: a refused lease does not hold a copy back, and without a
/// scheduler every call does nothing.
class CopyScheduler
{
public:
    CopyScheduler(identities::scheduler::AsyncBotRuntime* runtime, std::string channel, std::string operation);

    mtproto::Task<std::optional<identities::scheduler::LeaseHandle>>
    take(identities::scheduler::Candidate candidate, nlohmann::json metadata, std::int64_t attempt);
    mtproto::Task<void>
    release(std::optional<identities::scheduler::LeaseHandle>& lease, std::string status, std::string error);
    mtproto::Task<void> success(identities::scheduler::Candidate candidate, nlohmann::json metadata);
    mtproto::Task<void> failure(identities::scheduler::Candidate candidate,
                                nlohmann::json metadata,
                                std::int64_t attempt,
                                std::string error,
                                bool flood);

    [[nodiscard]] identities::scheduler::AsyncBotRuntime* runtime() const { return m_runtime; }
    [[nodiscard]] const std::string& channel() const { return m_channel; }
    [[nodiscard]] const std::string& operation() const { return m_operation; }

private:
    identities::scheduler::AsyncBotRuntime* m_runtime;
    std::string m_channel, m_operation;
};

} // namespace qv::channels::copy
