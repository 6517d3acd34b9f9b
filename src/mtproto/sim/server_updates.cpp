// The simulator's updates: the common box and channel feeds (updates.getState, getDifference,
// getChannelDifference), the watchers of running clients, and the outbox that carries news between the
// processes sharing a store.
//
// Every change a client must hear of writes an outbox row in its own transaction: "message" (account_id:
// the receiver; payload pts, the receiver's common box), "channel_message" (account_id: the poster;
// payload channel, pts; heard by the channel's other members) and "callback_query" (account_id: the bot;
// payload query_id). This process's watchers get it once the commit is done; other processes' servers
// find it by polling PRAGMA data_version every 200 ms and reading the rows past the last one they saw.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/logging.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/detail/server_impl.h"
#include "mtproto/sim/detail/update_watches.h"
#include "mtproto/sim/server.h"
#include "storage/sqlite/reader_cache.h"

namespace mtproto::sim {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Rows stay long enough for a busy poller; news is a wake-up, the boxes keep the messages.
constexpr std::int64_t kOutboxKeepSeconds = 600;

std::int64_t box_pts(Db& db, const std::string& box)
{
    auto q_use = qv::storage::sqlite::kept_statement(db, "SELECT pts FROM boxes WHERE box = ?");
    auto& q = *q_use;
    q.bind(1, box);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

/// The messages of `box` past `pts` as `viewer` sees them (with `incoming`, only those from others), oldest
/// first, at most `page`; true when more follow. In a box a message's id is the pts it raised the box to.
bool messages_past(Server::Impl& impl,
                   Db& db,
                   const AccountRow& viewer,
                   const std::string& box,
                   std::int64_t pts,
                   int page,
                   bool incoming,
                   std::vector<Message>& out)
{
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        std::string("SELECT ") + kMessageColumns + " FROM messages WHERE box = ? AND id > ? " +
            (incoming ? "AND out = 0 " : "") + "AND deleted = 0 ORDER BY id LIMIT ?");
    auto& q = *q_use;
    q.bind(1, box);
    q.bind(2, pts);
    q.bind(3, page + 1);
    while (q.executeStep()) {
        if (static_cast<int>(out.size()) == page)
            return true;
        out.push_back(impl.message_for(db, viewer, q));
    }
    return false;
}

std::int64_t payload_number(const nlohmann::json& payload, const char* key)
{
    const auto it = payload.find(key);
    if (it == payload.end())
        throw std::runtime_error(std::string("no ") + key);
    const auto value = qv::json::whole_number(*it);
    if (!value)
        throw std::runtime_error(std::string("no whole number in ") + key);
    return *value;
}

} // namespace

UpdateState Server::update_state(const Caller& caller)
{
    return m_impl->run_value<UpdateState>("updates.getState", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        return UpdateState{box_pts(tx.db, user_box(self.id)), from_unix(tx.now)};
    });
}

UpdateDifference Server::get_difference(const Caller& caller, std::int64_t pts)
{
    return m_impl->run_value<UpdateDifference>("updates.getDifference", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto box = user_box(self.id);
        UpdateDifference out;
        out.state = UpdateState{box_pts(tx.db, box), from_unix(tx.now)};
        out.partial = messages_past(*m_impl, tx.db, self, box, pts, kPageLimit, true, out.messages);
        if (out.partial)
            out.state.pts = out.messages.back().id;
        return out;
    });
}

ChannelDifference
Server::get_channel_difference(const Caller& caller, const InputPeer& channel, std::int64_t pts, int limit)
{
    return m_impl->run_value<ChannelDifference>("updates.getChannelDifference", [&](Tx& tx) {
        const auto self = m_impl->acting(tx, caller);
        const auto chat = m_impl->input_channel(tx, self, channel);
        m_impl->member_of(tx, chat.id, self.id);
        const auto box = channel_box(chat.id);
        ChannelDifference out;
        out.pts = box_pts(tx.db, box);
        if (pts <= 0)
            tx.fail(400, "PERSISTENT_TIMESTAMP_EMPTY");
        if (pts > out.pts)
            tx.fail(400, "PERSISTENT_TIMESTAMP_INVALID");
        const int page = std::clamp(limit, 1, kPageLimit);
        out.final = !messages_past(*m_impl, tx.db, self, box, pts, page, false, out.messages);
        if (!out.final)
            out.pts = out.messages.back().id;
        return out;
    });
}

// ---- watchers ----

std::shared_ptr<void> Server::UpdateWatches::add(Entry entry)
{
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(mutex);
        id = ++next;
        entries[id] = std::move(entry);
    }
    // The handle keeps the registry alive, so it may outlive the server.
    return std::shared_ptr<void>(nullptr, [watches = shared_from_this(), id](void*) {
        const std::lock_guard lock(watches->mutex);
        watches->entries.erase(id);
    });
}

std::shared_ptr<void> Server::watch_updates(std::int64_t account_id,
                                            std::function<void(const UpdateNews&)> changed)
{
    start_outbox_poll();
    return m_watches->add(UpdateWatches::Entry{account_id, std::move(changed), {}});
}

std::shared_ptr<void> Server::watch_callback_queries(std::int64_t bot_id,
                                                     std::function<void(const CallbackQuery&)> pressed)
{
    start_outbox_poll();
    return m_watches->add(UpdateWatches::Entry{bot_id, {}, std::move(pressed)});
}

namespace {

/// A stored press as the bot sees it; nullopt when it is gone.
std::optional<CallbackQuery> stored_query(Server::Impl& impl, Db& db, std::int64_t query_id)
{
    auto q_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT bot_id, user_id, box, message_id, data FROM callback_queries WHERE "
        "query_id = ?");
    auto& q = *q_use;
    q.bind(1, query_id);
    if (!q.executeStep())
        return std::nullopt;
    const auto bot = impl.find_account(db, q.getColumn(0).getInt64());
    const auto presser = impl.find_account(db, q.getColumn(1).getInt64());
    if (!bot || !presser)
        return std::nullopt;
    CallbackQuery out;
    out.query_id = query_id;
    const auto box = q.getColumn(2).getString();
    // A press in a channel names the channel; in a private chat, the presser.
    out.chat = box.starts_with('c') ? marked_channel(std::stoll(box.substr(1))) : presser->id;
    out.message_id = q.getColumn(3).getInt();
    const auto data = q.getColumn(4);
    const auto* bytes = static_cast<const std::uint8_t*>(data.getBlob());
    out.data.assign(bytes, bytes + data.getBytes());
    out.sender = impl.user_for(db, *bot, *presser);
    return out;
}

} // namespace

void Server::deliver(const std::vector<News>& news)
{
    if (news.empty())
        return;
    const auto entries = m_watches->snapshot();
    if (entries.empty())
        return;
    std::lock_guard lock(m_impl->mutex);
    auto& db = m_store->db();
    for (const auto& item : news) {
        try {
            if (item.kind == "message") {
                const UpdateNews told{0, payload_number(item.payload, "pts")};
                for (const auto& entry : entries)
                    if (entry.account == item.account && entry.changed)
                        entry.changed(told);
            } else if (item.kind == "channel_message") {
                const UpdateNews told{payload_number(item.payload, "channel"),
                                      payload_number(item.payload, "pts")};
                std::map<std::int64_t, bool> member; // per account, asked once
                for (const auto& entry : entries) {
                    if (!entry.changed || entry.account == item.account)
                        continue;
                    auto [it, fresh] = member.try_emplace(entry.account, false);
                    if (fresh) {
                        const auto part = m_impl->find_participant(db, told.channel, entry.account);
                        it->second = part && part->member();
                    }
                    if (it->second)
                        entry.changed(told);
                }
            } else if (item.kind == "callback_query") {
                std::optional<CallbackQuery> query;
                for (const auto& entry : entries) {
                    if (entry.account != item.account || !entry.pressed)
                        continue;
                    if (!query)
                        query = stored_query(*m_impl, db, payload_number(item.payload, "query_id"));
                    if (!query)
                        break;
                    entry.pressed(*query);
                }
            }
        } catch (const std::exception& e) {
            qv::log::get("mtproto.sim")
                ->warn("outbox row {} ({}) not delivered: {}", item.seq, item.kind, e.what());
        }
    }
}

// ---- the outbox ----

void Server::Impl::add_news(Tx& tx, std::string kind, std::int64_t account, nlohmann::json payload) const
{
    payload["writer"] = writer;
    auto prune_use = qv::storage::sqlite::kept_statement(tx.db, "DELETE FROM outbox WHERE created_at < ?");
    auto& prune = *prune_use;
    prune.bind(1, tx.now - kOutboxKeepSeconds);
    prune.exec();
    auto q_use = qv::storage::sqlite::kept_statement(
        tx.db, "INSERT INTO outbox(account_id, kind, payload, created_at) VALUES(?, ?, ?, ?)");
    auto& q = *q_use;
    q.bind(1, account);
    q.bind(2, kind);
    q.bind(3, qv::json::write(payload, qv::json::compact()));
    q.bind(4, tx.now);
    q.exec();
    tx.news.push_back(News{tx.db.getLastInsertRowid(), std::move(kind), account, std::move(payload)});
}

void Server::init_outbox_poll()
{
    m_outbox_poll = std::make_unique<OutboxPoll>();
    std::lock_guard lock(m_impl->mutex);
    try {
        // News committed before this server started is not its clients' (they start from getState).
        m_outbox_poll->seen = m_store->db().execAndGet("SELECT COALESCE(MAX(seq), 0) FROM outbox").getInt64();
        m_outbox_poll->data_version = m_store->db().execAndGet("PRAGMA data_version").getInt64();
    } catch (const std::exception& e) {
        qv::log::get("mtproto.sim")->warn("the outbox cannot be read: {}", e.what());
    }
}

void Server::start_outbox_poll()
{
    auto& poll = *m_outbox_poll;
    const std::lock_guard lock(poll.mutex);
    if (poll.thread.joinable() || poll.stop)
        return;
    poll.thread = std::thread([this] {
        auto& p = *m_outbox_poll;
        std::unique_lock held(p.mutex);
        while (!p.wake.wait_for(held, kPollInterval, [&p] { return p.stop; })) {
            held.unlock();
            poll_outbox();
            held.lock();
        }
    });
}

void Server::stop_outbox_poll()
{
    auto& poll = *m_outbox_poll;
    {
        const std::lock_guard lock(poll.mutex);
        poll.stop = true;
    }
    poll.wake.notify_all();
    if (poll.thread.joinable())
        poll.thread.join();
}

void Server::poll_outbox()
{
    std::lock_guard lock(m_impl->mutex);
    auto& poll = *m_outbox_poll;
    std::vector<News> news;
    try {
        auto& db = m_store->db();
        // data_version moves only when another connection commits: an idle store costs one statement.
        const std::int64_t version = db.execAndGet("PRAGMA data_version").getInt64();
        if (version == poll.data_version)
            return;
        poll.data_version = version;
        auto q_use = qv::storage::sqlite::kept_statement(
            db, "SELECT seq, account_id, kind, payload FROM outbox WHERE seq > ? ORDER BY seq");
        auto& q = *q_use;
        q.bind(1, poll.seen);
        while (q.executeStep()) {
            News item;
            item.seq = q.getColumn(0).getInt64();
            item.account = q.getColumn(1).getInt64();
            item.kind = q.getColumn(2).getString();
            item.payload = nlohmann::json::parse(q.getColumn(3).getString(), nullptr, false);
            poll.seen = item.seq;
            if (!item.payload.is_object())
                continue;
            if (const auto it = item.payload.find("writer");
                it != item.payload.end() && *it == m_impl->writer)
                continue; // delivered when it was committed
            news.push_back(std::move(item));
        }
    } catch (const std::exception& e) {
        qv::log::get("mtproto.sim")->debug("outbox not read: {}", e.what());
        return;
    }
    deliver(news);
}

} // namespace mtproto::sim
