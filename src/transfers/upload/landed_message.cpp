#include "transfers/upload/landed_message.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

namespace qv::transfers::upload {

mtproto::Task<std::optional<mtproto::Message>> find_landed_message(mtproto::Client& client,
                                                                  mtproto::PeerRef channel,
                                                                  std::string file_name,
                                                                  std::int64_t size,
                                                                  std::string caption,
                                                                  mtproto::SysTime since)
{
    // `since` is local time, the dates the server's: a local clock off by minutes must neither miss the
    // message nor reach back to an older one of the same name.
    const mtproto::SysTime oldest = since + client.server_time_offset() - kLandedClockSlack;
    mtproto::IterQuery query;
    query.limit = kLandedScanLimit;
    auto cursor = client.iter_messages(std::move(channel), query); // newest first
    for (;;) {
        std::optional<mtproto::Message> m = co_await cursor->next();
        if (!m || m->date < oldest)
            co_return std::nullopt;
        if (m->document() && m->file_name() == file_name && m->file_size() == size && m->text.text == caption)
            co_return m;
        // A picture sent as a photo keeps no name, and Telegram's sizes are its own: the caption names it.
        if (m->photo() && m->text.text == caption)
            co_return m;
    }
}

} // namespace qv::transfers::upload
