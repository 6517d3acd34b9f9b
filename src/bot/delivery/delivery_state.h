#pragma once

#include "bot/delivery/delivery_locks.h"
#include "bot/delivery/source_access.h"

namespace qv::bot {

/// The delivery's state for the process: the users' locks and the source channels' access. Kept in
/// BotState; loop thread only.
struct DeliveryState
{
    DeliveryLocks locks;
    SourceAccessState access;
};

} // namespace qv::bot
