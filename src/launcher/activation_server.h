#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QObject>

#include "base/result.h"

class QLocalServer;
class QTcpServer;
class QTcpSocket;

namespace qv::launcher {

/// The listening side of the activation protocol: a TCP listener on 127.0.0.1 that checks the run's
/// token, and the two Qt local sockets of the data root (current user only). Every accepted request
/// emits activation_requested(); the window decides how to come forward.
class ActivationServer final : public QObject
{
    Q_OBJECT

public:
    explicit ActivationServer(std::filesystem::path root_dir, QObject* parent = nullptr);
    ~ActivationServer() override;

    /// Starts the listeners and then writes quiverly.activation.json (0600).
    [[nodiscard]] Result<void> start();
    void stop();

    [[nodiscard]] int port() const;

    [[nodiscard]] const std::string& token() const { return m_token; }

Q_SIGNALS:
    void activation_requested();

private:
    void accept_tcp();
    void accept_local(QLocalServer* server);
    void answer_tcp(QTcpSocket* socket);
    [[nodiscard]] Result<void> write_activation_file() const;

    std::filesystem::path m_root_dir;
    std::string m_token;
    QTcpServer* m_tcp = nullptr;
    std::vector<QLocalServer*> m_local;
};

} // namespace qv::launcher
