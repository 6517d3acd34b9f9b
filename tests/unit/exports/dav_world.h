/*
 * Puts together a running share for tests: an index database with one exported Film folder, an
 * optional stream side fed by the simulator, an admission desk, and an HTTP server that offers the
 * share's routes on loopback. Tests add rows with `post` or `index`, send requests over real
 * sockets, then look at recorded events, the simulator's call log and the leases still held.
 * Sockets and threads run in real time, while the stream side, admission and the share take the
 * simulator's clock, so their waits end only when that clock is advanced, as `wait_for` does. The
 * constructor and destructor follow a strict order, because the loop must run before work is
 * submitted to it and until the stream side is closed.
 */
#pragma once

// The WebDAV share and the FUSE bridge on a real loopback server, file bytes from the simulated Telegram
// through the stream side (two bots that read channel "Film", the main account's fallback off), in
// virtual time.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "exports/webdav/dav_node_response.h"
#include "exports/webdav/webdav_handler.h"
#include "exports/webdav/webdav_routes.h"
#include "storage/index/fs_tree.h"
#include "storage/index/index_db.h"
#include "storage/secret_file.h"
#include "streaming/admission/stream_admission.h"
#include "streaming/http/http_server.h"
#include "streaming/http/route_table.h"
#include "streaming/stream_event_port.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/telegram_stream_side_factory.h"
#include "support/http_test_client.h"
#include "support/must.h"
#include "unit/streaming/http/route_world.h"
#include "unit/streaming/streamer/stream_fixture.h"

namespace qv::exports::test {

using namespace std::chrono_literals;

using streaming::http::route_test::kBound;
using streaming::http::route_test::kMiB;
// The constructor's INSERT repeats this id as a literal; the export and the rows `index` adds
// refer to it here, so both must change together.
inline constexpr const char* kFilmFolder = "F000000001";

/// Every stream event, in order.
class RecordedEvents final : public streaming::StreamEventPort
{
public:
    struct Event
    {
        std::string kind; // started, progress, stopped
        std::string file_name;
        std::string address;
        std::string detail; // the agent, or the progress
        // As passed by the reporter, unchecked: two events with the same id belong to the same
        // stream only if the reporter says so.
        double stream_id = 0;
    };

    void report_started(const std::string& name,
                        const std::string& address,
                        const std::string& agent,
                        double id) override
    {
        add({"started", name, address, agent, id});
    }

    void report_progress(const std::string& name,
                         const std::string& address,
                         const nlohmann::json& progress,
                         double id) override
    {
        add({"progress", name, address, progress.dump(), id});
    }

    // Dropped, so `all()` holds starts, progress and stops but no metadata.
    void report_metadata(double, const nlohmann::json&) override {}

    void report_stopped(const std::string& name, const std::string& address, double id) override
    {
        add({"stopped", name, address, "", id});
    }

    // Returns a copy made under the lock, so a test can walk it while the server's threads go on
    // adding events.
    [[nodiscard]] std::vector<Event> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Filters the copy that `all()` made and takes no lock itself: the mutex is not recursive, and
    // locking it here as well would deadlock.
    [[nodiscard]] std::vector<Event> of(const std::string& kind) const
    {
        std::vector<Event> out;
        for (const auto& event : all())
            if (event.kind == kind)
                out.push_back(event);
        return out;
    }

private:
    void add(Event event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

class DavWorld
{
public:
    struct Options
    {
        // Also the number of bots the simulator is built with; at 0 the channel refresh in the
        // constructor is skipped.
        int bots = 2;
        bool streamer = true; // false: no login handed over
    };

    // Delegates because GCC and Clang reject `Options{}` as a default argument here: the member
    // initializers of a nested class are not usable there until the outer class is complete.
    DavWorld()
        : DavWorld(Options{})
    {}

    explicit DavWorld(Options options)
        : env(options.bots)
    {
        // Started first: signing in, the channel refresh and listening below all use the loop, and
        // the constructor waits for their results.
        m_loop->start();
        must(storage::index::create_tables(db()));
        {
            // The scope closes this connection before the tracking below opens the database by its
            // path.
            SQLite::Database index(db().string(), SQLite::OPEN_READWRITE);
            index.exec("INSERT INTO folders (id, name, path, parent_folders, type, status)"
                       " VALUES ('F000000001', 'Film', '', '0000000000', 'folder', 'active')");
            // `index` writes saved_blob, so the column must exist; SQLite refuses to add a column
            // twice, hence the look at the table first.
            bool has_blob = false;
            SQLite::Statement columns(index, "SELECT name FROM pragma_table_info('files')");
            while (columns.executeStep())
                has_blob = has_blob || columns.getColumn(0).getString() == "saved_blob";
            if (!has_blob)
                index.exec("ALTER TABLE files ADD COLUMN saved_blob BLOB");
        }
        must(storage::index::install_fs_revision_tracking(db()));
        config.enabled = true;
        // Requests need no login, yet the FUSE bridge still asks for its own token.
        config.require_auth = false;
        config.exports.push_back(vfs::ExportEntry{"Film", kFilmFolder, {}});

        // Without a streamer `user` and `side` stay null, and the share is given the null side.
        if (options.streamer) {
            user = streaming::http::route_test::signed_in_owner(env, *m_loop);
            streaming::StreamSide::Options side_options;
            side_options.factory = std::make_shared<streaming::TelegramStreamSideFactory>(
                env.pool_services(), env.streamer_services());
            // Copies `env.settings` at each call, so a change made by a test reaches the next
            // call.
            side_options.settings = [this] {
                return env.settings;
            };
            side_options.clock = &env.sim->clock;
            side = std::make_shared<streaming::StreamSide>(side_options);
            // The login is handed over before the pool is asked for below.
            side->set_shared_client(user, m_loop);
            if (options.bots > 0) {
                // The refresh is called on the concrete pool, which the side hands out under
                // another type.
                auto pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(side->stream_bot_pool());
                // The refresh runs on the loop and is waited for, so it has ended before the
                // server takes its first request; a failure ends the construction.
                const std::vector<streaming::RefreshChannel> channels{
                    streaming::RefreshChannel{env.chat(), "Film", ""}};
                (void)must(m_loop->submit(pool->refresh_channel_cache(channels, {}), kBound));
            }
        }

        admission = std::make_shared<streaming::admission::AdmissionDesk>(env.sim->clock);
        webdav::WebDavServices services;
        services.runner = &m_runner;
        // Called from the share's side while a test may be in `configure`: the copy is made under
        // the same mutex, so a half-made change is not seen.
        services.config = [this] {
            std::lock_guard lock(m_mutex);
            return config;
        };
        services.db_path = [this] {
            return db();
        };
        services.data_root = env.root.path();
        services.settings = [] {
            return nlohmann::json::object();
        };
        services.settings_kept = 0ms;
        services.clock = &env.sim->clock;
        services.side = side;
        services.admission = admission;
        services.events = [this]() -> std::shared_ptr<streaming::StreamEventPort> {
            return events;
        };
        // The share now holds a raw pointer to the runner and lambdas that capture this object, so
        // it must not be used after the world is gone.
        share = std::make_shared<webdav::WebDavShare>(std::move(services));
        streaming::http::RouteGroups groups;
        groups.webdav = std::make_shared<webdav::WebDavRoutes>(share);
        m_server = std::make_unique<streaming::http::HttpServer>(
            streaming::http::build_route_table(groups, qv::system_clock()),
            streaming::http::ServerOptions{},
            qv::system_clock());
        // Port 0 lets the system pick a free port, so worlds running side by side do not collide;
        // the port really bound is read back for `request`.
        port = must(m_server->listen(m_loop, "127.0.0.1", 0, kBound)).port();
        // A token that cannot be read stops the construction here, instead of showing up later as
        // a 403 in some test.
        token = must_text(storage::read_secret_file(share->bridge_token_file(), 64));
    }

    ~DavWorld()
    {
        (void)m_server->stop(0ms);
        // The server has stopped, so no new request reaches the side; closing it needs the loop
        // still running, which is why the loop stops last.
        if (side)
            streaming::http::route_test::close_in_virtual_time(env, *side);
        share.reset();
        side.reset();
        user.reset();
        m_loop->stop();
    }

    // The qualified name matters: a bare `must` would find this member again and recurse.
    template <class T> static T must(Result<T> result) { return qv::test::must(std::move(result)); }

    static void must(Result<void> result) { qv::test::must(std::move(result)); }

    static std::string must_text(std::optional<std::string> text)
    {
        if (!text)
            throw std::runtime_error("no bridge token");
        return *text;
    }

    [[nodiscard]] std::filesystem::path db() const { return env.root / "database.db"; }

    // Runs `change` with the lock held, so it must not call `configure` again or make a request
    // and wait for it: the share would block on the same mutex.
    template <class Change> void configure(Change&& change)
    {
        std::lock_guard lock(m_mutex);
        change(config);
    }

    /// Indexes a row of the Film folder; `saved` is the copy kept in the database (none: empty).
    void index(const std::string& message_id,
               const std::string& name,
               std::int64_t size,
               const std::string& saved = {},
               const std::string& channel = {})
    {
        SQLite::Database index(db().string(), SQLite::OPEN_READWRITE);
        // This setting belongs to one connection, so it is made anew for the connection opened by
        // each call.
        index.exec("PRAGMA recursive_triggers = ON");
        SQLite::Statement insert(
            index,
            "INSERT INTO files (message_id, channel_id, peso, size_bytes, file_name, date,"
            " parent_id, type, ext, status, saved_size, saved_blob)"
            " VALUES (?, ?, ?, ?, ?, '2024-05-01 10:20:30', ?, 'file', '', 'active', ?, ?)");
        insert.bind(1, message_id);
        insert.bind(2, channel.empty() ? env.chat() : channel);
        // The size goes to both columns, peso as a floating-point number and size_bytes as an
        // integer, so a reader of either sees the same value.
        insert.bind(3, static_cast<double>(size));
        insert.bind(4, size);
        insert.bind(5, name);
        insert.bind(6, kFilmFolder);
        insert.bind(7, static_cast<std::int64_t>(saved.size()));
        // Binding without a value stores NULL, so a row without a copy has NULL in saved_blob and
        // 0 in saved_size, not a blob of no bytes.
        if (saved.empty())
            insert.bind(8);
        else
            insert.bind(8, saved.data(), static_cast<int>(saved.size()));
        insert.exec();
    }

    /// Posts a document and indexes it in Film; its message id.
    std::string post(const std::string& bytes, const std::string& name)
    {
        const auto message = std::to_string(env.post(bytes, name));
        index(message, name, static_cast<std::int64_t>(bytes.size()));
        return message;
    }

    /// One request over a new connection; `headers` are extra header lines.
    qv::test::HttpReply request(const std::string& target,
                                const std::string& headers = {},
                                const std::string& method = "GET",
                                const std::string& from = "127.0.0.1")
    {
        // `from` is the address the client connects from, which lets a test come from another
        // loopback address.
        qv::test::HttpTestConnection connection(port, kBound, from);
        // The blank line that ends the head is added here, so each line in `headers` must bring
        // its own CRLF.
        connection.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        headers + "\r\n");
        // A HEAD reply may announce a length and still has no body, so the reader is told not to
        // wait for one.
        return connection.read_reply(method == "HEAD");
    }

    /// A bridge read of a row: `/__quiverly_fuse__/file/<channel>/<message>?name=..&size=..`.
    [[nodiscard]] std::string
    bridge_target(const std::string& message, const std::string& name, std::int64_t size) const
    {
        // Nothing is percent-encoded here: `name` must already be fit for a query.
        return "/__quiverly_fuse__/file/" + env.chat() + "/" + message + "?name=" + name +
               "&size=" + std::to_string(size);
    }

    [[nodiscard]] std::string token_header() const { return "X-Quiverly-Fuse-Token: " + token + "\r\n"; }

    // Counts the file reads made since `mark`, taken from the call log beforehand; 0 shows that no
    // bytes were asked of Telegram.
    [[nodiscard]] std::size_t get_files_since(std::size_t mark) const
    {
        std::size_t count = 0;
        for (const auto& call : env.sim->calls().since(mark))
            count += call.method == "upload.getFile" ? 1 : 0;
        return count;
    }

    /// Admission's leases; on the server loop.
    [[nodiscard]] int admission_leases()
    {
        return admission->for_executor(m_loop->executor())->snapshot().active_total;
    }

    /// The leases still held: admission's, and every bot's stack of the pool; on the server loop.
    [[nodiscard]] int leases_held()
    {
        // One admission lease and one lease on each of two bots make 3; a world without a streamer
        // counts admission alone.
        int held = admission_leases();
        if (side) {
            if (auto pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(side->stream_bot_pool()))
                for (const auto& entry : pool->entries())
                    held += static_cast<int>(entry->leases.size());
        }
        return held;
    }

    /// Moves virtual time until `done` holds or the bound runs out (real time).
    template <class Done> bool wait_for(Done&& done, std::chrono::milliseconds step = 100ms)
    {
        // The bound is real time, so a condition that never holds ends the wait even though
        // virtual time keeps moving.
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Each round adds 100 ms of virtual time by default for about 10 ms of real sleep, so
            // a 5 s virtual delay passes in some 50 rounds. The sleep gives the loop and the
            // sockets time to act on the new time. A condition that already holds moves the clock
            // not at all.
            env.sim->clock.advance(step);
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    [[nodiscard]] const std::shared_ptr<Loop>& loop() const { return m_loop; }

    // Declared first and so destroyed last: the share, the side and admission use its clock.
    qv::test::StreamSim env;
    // Shared with the share's callback once the server runs; change it through `configure`, which
    // takes the lock.
    webdav::WebDavConfig config;
    std::shared_ptr<mtproto::Client> user;
    std::shared_ptr<streaming::StreamSide> side;
    std::shared_ptr<streaming::admission::AdmissionDesk> admission;
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    std::shared_ptr<webdav::WebDavShare> share;
    std::uint16_t port = 0;
    std::string token;

private:
    std::mutex m_mutex;
    std::shared_ptr<Loop> m_loop = std::make_shared<Loop>("dav-read-test");
    // Must stay above the runner, which is built on it.
    WorkerPool m_workers{2};
    WorkerPoolRunner m_runner{m_workers};
    // Declared last, so it is destroyed first, while the runner, the workers and the mutex that
    // its routes can reach still exist.
    std::unique_ptr<streaming::http::HttpServer> m_server;
};

} // namespace qv::exports::test
