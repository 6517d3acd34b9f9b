/*
 * Builds a whole simulated server and a signed-in client in one constructor, and throws if a step
 * fails. The order matters: store, server, app, user, channel and posted file first, then the
 * client connects, signs in and fetches that message to fill in the public location fields. Client
 * work advances only inside run(), which drives ioc on the calling thread until it has nothing
 * left to do. The folder passed in belongs to the bed: it is emptied at the start and deleted at
 * the end.
 */
#pragma once

// A simulated Telegram in real time for benchmarks: a fresh store in its own folder, one signed-in account
// that posted one document of a given size to its channel, and the document's location as that client
// sees it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mtproto/client.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"

namespace qv::bench {

/// Writes `size` bytes no layer can compress or guess (xorshift), 1 MiB at a time.
inline void write_noise_file(const std::filesystem::path& file, std::int64_t size, std::uint64_t seed)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1u << 20, '\0');
    // A xorshift state of zero would stay zero for ever, so the lowest bit is forced on. Seeds 36
    // and 37 therefore give the same bytes.
    std::uint64_t state = seed | 1;
    for (std::int64_t left = size; left > 0;) {
        // Fills the block eight bytes at a time, 131072 steps for 1 MiB, each step writing the
        // whole generator state.
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            block.replace(i, 8, reinterpret_cast<const char*>(&state), 8);
        }
        // Cuts the last block to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of
        // zero writes an empty file.
        const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, std::ssize(block)));
        out.write(block.data(), n);
        left -= n;
    }
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

class SimDocumentBed
{
public:
    SimDocumentBed(const std::filesystem::path& dir, mtproto::sim::LatencyModel latency, std::int64_t size)
        : m_dir(dir)
    {
        namespace fs = std::filesystem;
        namespace sim = mtproto::sim;
        // Deletes whatever the folder held, so never pass one with files worth keeping.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        auto store = sim::Store::open(m_dir / "store", true);
        if (!store.ok())
            throw std::runtime_error(store.error().message);
        sim::ServerOptions options;
        options.latency = latency;
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(std::move(store).value(), options);
        auto& admin = server->admin();
        check(admin.add_app(kApiId, kApiHash, "bench"));
        check(admin.add_user(sim::UserSpec{kPhone, "Bench", {}, {}, false, {}, 2, "app"}));
        const auto channel = check(admin.add_channel(sim::ChannelSpec{kPhone, "Bench", {}, false}));
        const auto source = m_dir / "film.bin";
        write_noise_file(source, size, 36);
        sim::PostFileSpec post;
        // The post takes its chat as text, in the marked form of the channel id; the same marked
        // form is used for get_messages and channel_id below.
        post.chat = std::to_string(mtproto::marked_channel(channel));
        post.path = source;
        post.as = kPhone;
        post.document = true;
        const auto message = check(admin.post_file(post));
        fs::remove(source);

        mtproto::ClientOptions client_options;
        client_options.api_id = kApiId;
        client_options.api_hash = kApiHash;
        client = server->factory()->user_client(ioc.get_executor(), {}, client_options);
        run(client->connect());
        // Has to come before last_code: the login code exists only once it was requested, and
        // sign_in also needs the hash returned here.
        const auto sent = run(client->send_code(kPhone));
        (void)run(client->sign_in(kPhone, check(admin.last_code(kPhone)).code, sent.phone_code_hash));
        auto got = run(client->get_messages(mtproto::marked_channel(channel), {message.id}));
        const auto& doc = *got.at(0)->document();
        location = mtproto::DocumentLocation{doc.id, doc.access_hash, doc.file_reference, {}};
        dc_id = doc.dc_id;
        channel_id = mtproto::marked_channel(channel);
        message_id = message.id;
    }

    ~SimDocumentBed()
    {
        // The client goes before the server it talks to, and both before the folder is deleted, so
        // the store is not removed under a server the bed still holds.
        client.reset();
        server.reset();
        std::error_code ec;
        // The error_code form does not throw on a file that cannot be deleted, which matters in a
        // destructor.
        std::filesystem::remove_all(m_dir, ec);
    }

    SimDocumentBed(const SimDocumentBed&) = delete;
    SimDocumentBed& operator=(const SimDocumentBed&) = delete;

    // Runs a task to its end and returns its value, or rethrows its exception from get(). Call it
    // from ordinary code, never from inside a task on ioc, which it would have to wait for.
    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        // Once run() has used up its work the context counts as stopped, and a later run() would
        // return at once without this restart.
        ioc.restart();
        ioc.run();
        return future.get();
    }

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    // Declared before the server and the clients, so it is destroyed after them.
    boost::asio::io_context ioc;
    std::shared_ptr<mtproto::sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    mtproto::DocumentLocation location;
    int dc_id = 0;
    mtproto::PeerId channel_id = 0;
    mtproto::MessageId message_id = 0;

    /// Another signed-in client of the same account: a session, and a connection, of its own.
    std::shared_ptr<mtproto::Client> another_client()
    {
        mtproto::ClientOptions client_options;
        client_options.api_id = kApiId;
        client_options.api_hash = kApiHash;
        auto other = server->factory()->user_client(ioc.get_executor(), {}, client_options);
        run(other->connect());
        const auto sent = run(other->send_code(kPhone));
        const auto code = check(server->admin().last_code(kPhone)).code;
        (void)run(other->sign_in(kPhone, code, sent.phone_code_hash));
        (void)run(other->get_dialogs());
        return other;
    }

private:
    static constexpr int kApiId = 12345;
    static constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kPhone = "+390000000001";

    // Turns a failed result into an exception carrying its message, and otherwise moves the value
    // out, so setup steps can be chained without a test after each.
    template <class T> static T check(qv::Result<T> result)
    {
        if (!result.ok())
            throw std::runtime_error(result.error().message);
        return std::move(result).value();
    }

    static void check(qv::Result<void> result)
    {
        if (!result.ok())
            throw std::runtime_error(result.error().message);
    }

    std::filesystem::path m_dir;
};

} // namespace qv::bench
