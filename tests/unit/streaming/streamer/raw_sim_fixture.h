#pragma once

// A simulated Telegram for the raw reader's tests: the owner (DC 2) posts files into a channel that a bot
// on DC 4 belongs to, so the bot reads them through a media connection.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/sim_telegram.h"

namespace qv::test {

inline constexpr const char* kRawOwner = "+390000000001";
inline constexpr std::int64_t kMiB = 1048576;

class RawSim
{
public:
    explicit RawSim(mtproto::sim::ServerOptions options = {})
    {
        SimTelegramBuilder builder;
        builder.options(options).flood(false);
        builder.user(kRawOwner, "Owner").channel(kRawOwner, "Film");
        sim = builder.build();
        channel = builder.channels().front();
        auto created = sim->admin().add_bot({kRawOwner, "reader_bot", {}, 4});
        if (!created.ok() || !sim->admin().member_add(chat(), "@reader_bot").ok())
            throw std::runtime_error("raw sim fixture");
        token = created->token;
    }

    ~RawSim()
    {
        bot.reset(); // clients go before the io_context they run on
        owner.reset();
    }

    [[nodiscard]] std::string chat() const { return std::to_string(channel); }

    /// Posts `bytes` as the owner; the message id.
    mtproto::MessageId post(const std::string& bytes, const std::string& name = "film.mkv")
    {
        return sim->post_document(chat(), kRawOwner, bytes, name).id;
    }

    mtproto::Client& owner_client()
    {
        if (!owner)
            owner = sim->login(kRawOwner);
        return *owner;
    }

    mtproto::Client& bot_client()
    {
        if (!bot)
            bot = sim->start_bot(token, "reader");
        return *bot;
    }

    /// The document of message `id` as `client` sees it (its own access hash and reference).
    mtproto::Document document(mtproto::Client& client, mtproto::MessageId id)
    {
        auto got = sim->run(client.get_messages(channel, {id}));
        if (got.empty() || !got[0] || !got[0]->document())
            throw std::runtime_error("no document");
        return *got[0]->document();
    }

    static mtproto::DocumentLocation location(const mtproto::Document& doc)
    {
        return {doc.id, doc.access_hash, doc.file_reference, {}};
    }

    /// Starts the coroutine `make` gives on the io_context without running it. The callable is kept with
    /// the coroutine, so a lambda coroutine's captures live as long as it runs.
    void spawn(std::function<mtproto::Task<void>()> make)
    {
        boost::asio::co_spawn(sim->ioc, keep_running(std::move(make)), boost::asio::detached);
    }

    /// Runs everything spawned under virtual time until nothing is left.
    void run_all()
    {
        sim->ioc.restart();
        qv::run_until_idle(sim->ioc, sim->clock);
    }

    static mtproto::Task<void> keep_running(std::function<mtproto::Task<void>()> make) { co_await make(); }

    std::unique_ptr<SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::string token;
    std::shared_ptr<mtproto::Client> owner, bot;
};

} // namespace qv::test
