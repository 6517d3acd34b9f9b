/*
 * Puts one StreamServer behind the StreamingPort interface, so the shell reaches the server's
 * config, stream side and threads through a single object. The server is built with the port, and
 * the bind port, the links and the shared client are read from that same instance.
 * start_server_thread makes a thread from it and passes ownership to the caller in a handle. The
 * port guard and the count of active streams come from free functions, not from state kept here.
 */
#include "shell/stream_server_port.h"

#include <utility>

#include "shell/port_guard_prompter.h"
#include "storage/data_root.h"
#include "streaming/http/port_guard.h"
#include "streaming/http/server_config.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/active_streamers.h"
#include "streaming/strm/stream_link.h"
#include "ui/prompter.h"

namespace qv::shell {

namespace {

// Destroying the handle destroys the thread object, so the caller must keep it for as long as the
// server should run.
class RunningServer final : public ServerThreadHandle
{
public:
    explicit RunningServer(std::unique_ptr<ServerThread> thread)
        : m_thread(std::move(thread))
    {}

    void stop() override { m_thread->stop(); }

    // Borrowed pointer, valid only while this handle lives.
    QThread* thread() override { return m_thread.get(); }

private:
    std::unique_ptr<ServerThread> m_thread; // its destructor stops it too
};

class StreamServerPort final : public StreamingPort
{
public:
    // m_data_root is declared before m_server, so the path is copied before the options are moved
    // into the server; keep the members in that order.
    StreamServerPort(StreamServer::Options options, ui::Prompter& prompter)
        : m_data_root(options.data_root)
        , m_server(std::move(options))
        , m_prompter(prompter)
    {}

    Result<int> bind_port() override { return static_cast<int>(m_server.config()->get_bind_port()); }

    Result<bool> current_process_uses_port(int port) override
    {
        return streaming::http::current_process_uses_port(port);
    }

    Result<bool> ensure_server_port_available(QWidget* parent,
                                              int port,
                                              const std::function<void(std::string)>& log) override
    {
        // Made for this call only, because the parent widget comes with the call.
        MessageBoxPortPrompter prompter(parent, m_prompter);
        const std::filesystem::path root = m_data_root.empty() ? storage::data_root() : m_data_root;
        return streaming::http::ensure_server_port_available(
            prompter, port, root, [&log](const std::string& line) {
                // Calling an empty std::function throws, so without a `log` the lines are dropped.
                if (log)
                    log(line);
            });
    }

    // The handle owns the thread, so the parent only matters to Qt's object tree, which must not own it too.
    Result<std::unique_ptr<ServerThreadHandle>> start_server_thread(QObject*) override
    {
        // Until the handle takes over, this unique_ptr owns the running thread, so an exception in
        // between still stops it.
        auto thread = m_server.make_thread();
        thread->start();
        return std::unique_ptr<ServerThreadHandle>(std::make_unique<RunningServer>(std::move(thread)));
    }

    Result<void> set_shared_client(std::shared_ptr<mtproto::Client> client,
                                   std::shared_ptr<Loop> loop) override
    {
        m_server.side()->set_shared_client(std::move(client), std::move(loop));
        return ok_result();
    }

    Result<std::string>
    stream_link(const std::string& message_id, const std::string& channel_id, bool prefer_local) override
    {
        return streaming::strm::generate_link({message_id, channel_id, {}}, *m_server.config(), prefer_local);
    }

    std::shared_ptr<streaming::BotPoolPort> stream_bot_pool() override { return m_server.side()->stream_bot_pool(); }

    std::shared_ptr<mtproto::Client> shared_client() override { return m_server.side()->shared_client(); }

    std::shared_ptr<Loop> shared_client_loop() override { return m_server.side()->shared_client_loop(); }

    int active_streams() const override { return static_cast<int>(streaming::active_streamers().count()); }

    std::shared_ptr<streaming::http::Config> server_config() override { return m_server.config(); }

private:
    std::filesystem::path m_data_root; // empty: the process's
    StreamServer m_server;
    // Not owned: the prompter must outlive this port.
    ui::Prompter& m_prompter;
};

} // namespace

std::shared_ptr<StreamingPort> make_stream_server_port(StreamServer::Options options, ui::Prompter& prompter)
{
    return std::make_shared<StreamServerPort>(std::move(options), prompter);
}

} // namespace qv::shell
