#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/ids.h"
#include "streaming/streamer/byte_destination.h"
#include "streaming/streamer/stream_session.h"
#include "streaming/streamer/stream_tasks.h"

namespace qv::streaming {

class TelegramRangeStreamer;

/// One range for the multi-bot raw path.
struct MultiCandidateRequest
{
    std::string channel_id; // as stored
    MessageId message_id;
    std::int64_t start = 0;
    std::int64_t end = 0; // inclusive; clamped to the file
    std::shared_ptr<ByteDestination> destination;
    std::int64_t chunk_size = 0;     // unused: the raw plan's sizes apply
    std::optional<double> stream_id; // none: no GUI event
    bool allow_main_fallback = true;
    std::optional<int> max_bots; // the target count, clamped to 1..max_stream_bots
    SessionPtr session;
    bool progress_events = true; // false: metadata events only
    ReaderNote on_reader;        // each bot that joins the range
};

/// `_stream_raw_getfile_multi_candidate`: one range read by up to max_stream_bots bots at once, each with one
/// aligned request on the wire, written strictly in file order. The first request is hedged on a second
/// bot when slow; further bots are prepared in the background; a failed request is repeated at 512 KiB on
/// the next free bot; a video that sustains its rate gives bots back one at a time. Ready bots, their
/// properties and leases are published into the session for the player's next range.
/// Errors: ClientStreamClosed (the player left), PartialStreamWriteError (bytes were written: retry
/// nothing), anything else (nothing written: the caller may serve the range another way).
/// Leases: every record holds a counted hold on its lease (StreamSessions::hold); the session's list holds
/// its own. A lease goes back once, when the last hold goes, and no request is sent on one given back.
/// Thread: the streamer's loop; `streamer` must outlive the call.
boost::asio::awaitable<std::int64_t> stream_raw_getfile_multi_candidate(TelegramRangeStreamer& streamer,
                                                                        MultiCandidateRequest request);

} // namespace qv::streaming
