/*
 * Walks a chat's history one window at a time and hands the messages out singly. next() serves
 * from a queue and calls fill() only when that queue is empty; fill() asks for the window beside
 * m_position, drops what lies outside the query and moves m_position along. m_done only stops
 * further requests, so messages already queued are still handed out.
 */
#include "mtproto/history_cursor.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "mtproto/errors.h"

namespace mtproto {

namespace {

constexpr int kWindow = 100; // Telegram's most per request

class HistoryCursor final : public MessageCursor
{
public:
    HistoryCursor(HistoryFetch fetch, IterQuery query)
        : m_fetch(std::move(fetch))
        , m_query(std::move(query))
        , m_position(m_query.oldest_first ? std::max<MessageId>(m_query.min_id, 0)
                                          : std::max<MessageId>(m_query.max_id, 0))
    {}

    Task<std::optional<Message>> next() override
    {
        while (m_ready.empty()) {
            if (m_done || reached_limit())
                co_return std::nullopt;
            co_await fill();
        }
        Message out = std::move(m_ready.front());
        m_ready.pop_front();
        ++m_given;
        co_return out;
    }

private:
    [[nodiscard]] bool reached_limit() const { return m_query.limit > 0 && m_given >= m_query.limit; }

    Task<void> fill()
    {
        int size = kWindow;
        // The queue is empty here, so m_given is exact and the last window shrinks to the
        // remainder: a limit of 250 asks for 100, 100, then 50.
        if (m_query.limit > 0)
            size = std::min(size, m_query.limit - m_given);
        HistoryWindow window;
        window.limit = size;
        window.search = m_query.search;
        if (m_query.oldest_first) {
            // The window after the last id seen: from position + 1 on, newer by a whole window.
            window.offset_id = m_position + 1;
            // With m_position 500 and size 100, offset_id 501 shifted by -100 covers ids 501 to
            // 600 when none are missing.
            window.add_offset = -size;
        } else {
            window.offset_id = m_position;
            window.min_id = m_query.min_id;
        }
        HistoryAnswer answer = co_await m_fetch(window);
        if (answer.listed < size)
            m_done = true;
        // Ascending ids let the loop below advance m_position and stop at the first id past the
        // range.
        if (m_query.oldest_first)
            std::reverse(answer.messages.begin(), answer.messages.end());
        bool moved = false;
        for (auto& message : answer.messages) {
            if (m_query.oldest_first) {
                if (message.id <= m_position)
                    continue;
                // Both bounds are exclusive in either direction: min_id 10 and max_id 20 give 11
                // to 19. A max_id of 0 means no upper bound.
                if (m_query.max_id > 0 && message.id >= m_query.max_id) {
                    m_done = true;
                    break;
                }
            } else {
                if (m_position > 0 && message.id >= m_position)
                    continue;
                if (message.id <= m_query.min_id) {
                    m_done = true;
                    break;
                }
            }
            m_position = message.id;
            moved = true;
            m_ready.push_back(std::move(message));
        }
        if (!moved)
            m_done = true; // a window that brings nothing new would be asked for again and again
    }

    HistoryFetch m_fetch;
    IterQuery m_query;
    MessageId m_position; // the last id handed on, or where the walk starts
    std::deque<Message> m_ready;
    int m_given = 0;
    bool m_done = false;
};

} // namespace

std::unique_ptr<MessageCursor> make_history_cursor(HistoryFetch fetch, IterQuery query)
{
    return std::make_unique<HistoryCursor>(std::move(fetch), std::move(query));
}

} // namespace mtproto
