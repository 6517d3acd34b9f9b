#include "launcher/activation_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "launcher/activation_protocol.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRequestBytes = 4096;
constexpr int kRequestTimeoutMs = 1000;

/// Writes `text` to `<file>.tmp` created 0600 and renames it over the file.
Result<void> write_private_replace(const fs::path& file, const std::string& text)
{
    const fs::path temporary = file.string() + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error(ErrorCode::io, "cannot create " + temporary.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return Error(ErrorCode::io, "cannot write " + temporary.string() + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Error(ErrorCode::io, "cannot replace " + file.string() + ": " + std::strerror(error));
    }
    return ok_result();
}

} // namespace

ActivationServer::ActivationServer(fs::path root_dir, QObject* parent)
    : QObject(parent)
    , m_root_dir(std::move(root_dir))
    , m_token(new_activation_token())
{}

ActivationServer::~ActivationServer()
{
    stop();
}

Result<void> ActivationServer::start()
{
    stop();
    m_tcp = new QTcpServer(this);
    if (!m_tcp->listen(QHostAddress::LocalHost, 0))
        return Error(ErrorCode::unavailable, "activation listener: " + m_tcp->errorString().toStdString());
    connect(m_tcp, &QTcpServer::newConnection, this, &ActivationServer::accept_tcp);
    // Full paths in the data root: Qt would put bare names in the shared temporary folder.
    for (const auto& name : local_socket_paths(m_root_dir)) {
        const QString qname = QString::fromStdString(name);
        QLocalServer::removeServer(qname); // a stale socket of an instance that died
        auto* server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(qname)) {
            delete server;
            continue;
        }
        connect(server, &QLocalServer::newConnection, this, [this, server] { accept_local(server); });
        m_local.push_back(server);
    }
    return write_activation_file();
}

void ActivationServer::stop()
{
    for (auto* server : m_local) {
        server->close();
        delete server;
    }
    m_local.clear();
    if (m_tcp) {
        m_tcp->close();
        delete m_tcp;
        m_tcp = nullptr;
    }
}

int ActivationServer::port() const
{
    return m_tcp ? static_cast<int>(m_tcp->serverPort()) : 0;
}

Result<void> ActivationServer::write_activation_file() const
{
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return write_private_replace(
        m_root_dir / kActivationFileName,
        activation_file_text(
            static_cast<long>(::getpid()), port(), m_token, now, local_socket_names(m_root_dir)));
}

void ActivationServer::accept_tcp()
{
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (socket->property("qv_answered").toBool())
                return;
            const QByteArray seen = socket->peek(kMaxRequestBytes);
            if (seen.contains('\n') || seen.size() >= kMaxRequestBytes)
                answer_tcp(socket);
        });
        // The request gets one second; then it is answered with what arrived.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(kRequestTimeoutMs, this, [this, guard] {
            if (guard && !guard->property("qv_answered").toBool())
                answer_tcp(guard);
        });
    }
}

void ActivationServer::answer_tcp(QTcpSocket* socket)
{
    socket->setProperty("qv_answered", true);
    std::string reply;
    try {
        const QByteArray request = socket->read(kMaxRequestBytes);
        const int end = request.indexOf('\n');
        const QByteArray line = end >= 0 ? request.left(end) : request;
        reply = activation_reply(std::string_view(line.constData(), static_cast<std::size_t>(line.size())),
                                 m_token);
    } catch (const std::exception&) {
        reply = "error";
    }
    socket->write((reply + "\n").c_str());
    socket->flush();
    socket->disconnectFromHost();
    if (reply == "ok")
        Q_EMIT activation_requested();
}

void ActivationServer::accept_local(QLocalServer* server)
{
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        socket->write("ok");
        socket->flush();
        socket->disconnectFromServer();
        Q_EMIT activation_requested();
    }
}

} // namespace qv::launcher
