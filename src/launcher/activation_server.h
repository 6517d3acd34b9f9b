#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "base/result.h"

class QLocalServer;
class QTcpServer;
class QTcpSocket;

namespace qv::log {
class Logger;
} // namespace qv::log

namespace qv::launcher {

/// The listening side of the activation protocol: a TCP listener on 127.0.0.1 that checks the run's
/// token, and the two Qt local sockets of the data root (current user only). Each accepted TCP request
/// and each notification of a local socket emits activation_requested() once; the window decides how to
/// come forward. Thread: the thread that owns it (the GUI thread); nothing blocks.
class ActivationServer final : public QObject
{
    Q_OBJECT

public:
    /// `logger` gets the endpoints' lines; null: the launcher's.
    explicit ActivationServer(std::filesystem::path root_dir,
                              std::shared_ptr<qv::log::Logger> logger = nullptr,
                              QObject* parent = nullptr);
    ~ActivationServer() override;

    /// Opens the local sockets (each may fail alone), then the TCP listener; writes
    /// quiverly.activation.json (0600) once the listener runs. Fails only when the TCP side cannot listen
    /// or its file cannot be written.
    [[nodiscard]] Result<void> start();
    /// Closes every endpoint and removes the activation file when it still names this process. Safe to
    /// call more than once.
    void stop();

    [[nodiscard]] int port() const;

    [[nodiscard]] const std::string& token() const { return m_token; }

    [[nodiscard]] std::filesystem::path activation_file() const;

    [[nodiscard]] std::size_t local_server_count() const { return m_local.size(); }

Q_SIGNALS:
    void activation_requested();

private:
    void open_local_servers();
    void accept_tcp();
    void accept_local(QLocalServer* server);
    void answer_tcp(QTcpSocket* socket);
    void remove_activation_file_if_ours() const;
    [[nodiscard]] Result<void> write_activation_file() const;

    std::filesystem::path m_root_dir;
    std::shared_ptr<qv::log::Logger> m_log;
    std::string m_token;
    QTcpServer* m_tcp = nullptr;
    std::vector<QLocalServer*> m_local;
};

} // namespace qv::launcher
