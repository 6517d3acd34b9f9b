#pragma once

#include <functional>
#include <memory>

#include "mtproto/types.h"

// The paging of a chat's history behind Client::iter_messages, shared by both backends: each hands in how it
// asks one window (messages.getHistory, or messages.search when the query names a text), the cursor walks
// the windows.
namespace mtproto {

/// One messages.getHistory window as Telegram takes it: the messages before `offset_id` (all when 0),
/// shifted `add_offset` places towards newer ones (a negative value), newest first.
struct HistoryWindow
{
    MessageId offset_id = 0;
    int add_offset = 0;
    int limit = 100;
    MessageId max_id = 0, min_id = 0;
    std::string search; // not empty: messages.search with this text and no filter, paged the same way
};

/// What one window answered: its messages newest first, and how many entries the answer listed (empty
/// messages a backend drops still count, so a full window is told from the end of the history).
struct HistoryAnswer
{
    std::vector<Message> messages;
    int listed = 0;
};

using HistoryFetch = std::function<Task<HistoryAnswer>(HistoryWindow)>;

/// Every message of `query`, one window of at most 100 at a time: oldest first from `min_id` on
/// (offset_id = last id + 1, add_offset = -limit), or newest first from `max_id` down. `limit` 0 is the
/// whole range. With a search text only the messages Telegram's own search matches come, in the same order.
[[nodiscard]] std::unique_ptr<MessageCursor> make_history_cursor(HistoryFetch fetch, IterQuery query);

} // namespace mtproto
