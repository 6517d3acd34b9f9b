#include "launcher/activation_server.h"

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "launcher/activation_protocol.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRequestBytes = 4096;
constexpr int kRequestTimeoutMs = 1000;
constexpr int kListenBacklog = 8;
constexpr char kAnsweredProperty[] = "qv_answered";
constexpr auto kFileWriteBound = std::chrono::seconds(5);

/// UTF-8 with undecodable bytes dropped, trimmed.
std::string request_text(const QByteArray& raw)
{
    QString text = QString::fromUtf8(raw);
    text.remove(QChar(QChar::ReplacementCharacter));
    return text.trimmed().toStdString();
}

} // namespace

ActivationServer::ActivationServer(fs::path root_dir, std::shared_ptr<qv::log::Logger> logger, QObject* parent)
    : QObject(parent)
    , m_root_dir(std::move(root_dir))
    , m_log(logger ? std::move(logger) : log::get("launcher"))
    , m_token(new_activation_token())
{}

ActivationServer::~ActivationServer()
{
    stop();
}

fs::path ActivationServer::activation_file() const
{
    return m_root_dir / kActivationFileName;
}

Result<void> ActivationServer::start()
{
    stop();
    open_local_servers();
    m_tcp = new QTcpServer(this);
    m_tcp->setMaxPendingConnections(kListenBacklog);
    if (!m_tcp->listen(QHostAddress::LocalHost, 0)) {
        const std::string reason = m_tcp->errorString().toStdString();
        m_log->warn("Activation TCP non disponibile: {}", reason);
        delete m_tcp;
        m_tcp = nullptr;
        return Error(ErrorCode::unavailable, "activation listener: " + reason);
    }
    connect(m_tcp, &QTcpServer::newConnection, this, &ActivationServer::accept_tcp);
    if (auto written = write_activation_file(); !written) {
        m_log->warn("Scrittura activation file fallita: {}", written.error().message);
        return written;
    }
    m_log->info("Activation TCP pronto: 127.0.0.1:{}", port());
    return ok_result();
}

void ActivationServer::open_local_servers()
{
    // Full paths in the data root: Qt would put bare names in the shared temporary folder.
    for (const auto& name : local_socket_paths(m_root_dir)) {
        const QString qname = QString::fromStdString(name);
        auto* server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(qname)) {
            QLocalServer::removeServer(qname); // a stale socket of an instance that died
            if (!server->listen(qname)) {
                m_log->warn("Activation server non disponibile ({}): {}",
                            fs::path(name).filename().string(),
                            server->errorString().toStdString());
                delete server;
                continue;
            }
        }
        connect(server, &QLocalServer::newConnection, this, [this, server] { accept_local(server); });
        m_local.push_back(server);
        m_log->info("Activation server pronto: {}", fs::path(name).filename().string());
    }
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
        remove_activation_file_if_ours();
    }
}

void ActivationServer::remove_activation_file_if_ours() const
{
    // Another instance may have started meanwhile and published its own endpoints: that file stays.
    const auto text = read_file(activation_file());
    if (!text)
        return;
    const auto info = parse_activation_info(text.value());
    if (!info || info->pid != static_cast<long>(::getpid()))
        return;
    std::error_code ec;
    fs::remove(activation_file(), ec);
}

int ActivationServer::port() const
{
    return m_tcp ? static_cast<int>(m_tcp->serverPort()) : 0;
}

Result<void> ActivationServer::write_activation_file() const
{
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The format names the temporary file: readers of the folder know "<name>.tmp" for a write under way.
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    options.temp_name = std::string(kActivationFileName) + ".tmp";
    // Written on a thread of its own and waited for a short time: the GUI thread writes no file.
    auto written = std::make_shared<std::promise<Result<void>>>();
    auto outcome = written->get_future();
    std::thread([written,
                 file = activation_file(),
                 text = activation_file_text(
                     static_cast<long>(::getpid()), port(), m_token, now, local_socket_names(m_root_dir)),
                 options] {
        written->set_value(write_file_atomic(file, text, options));
    }).detach();
    if (outcome.wait_for(kFileWriteBound) != std::future_status::ready)
        return Error(ErrorCode::timeout, "activation file not written within 5 s");
    return outcome.get();
}

void ActivationServer::accept_tcp()
{
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // One read decides: the client sends its request at once.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (!socket->property(kAnsweredProperty).toBool())
                answer_tcp(socket);
        });
        // A client silent for a second gets "error" and the connection is closed.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(kRequestTimeoutMs, this, [guard] {
            if (!guard || guard->property(kAnsweredProperty).toBool())
                return;
            guard->setProperty(kAnsweredProperty, true);
            guard->write("error\n");
            guard->flush();
            guard->disconnectFromHost();
        });
    }
}

void ActivationServer::answer_tcp(QTcpSocket* socket)
{
    socket->setProperty(kAnsweredProperty, true);
    const std::string reply = activation_reply(request_text(socket->read(kMaxRequestBytes)), m_token);
    socket->write((reply + "\n").c_str());
    socket->flush();
    socket->disconnectFromHost();
    if (reply == "ok") {
        m_log->info("Activation TCP ricevuta.");
        Q_EMIT activation_requested();
    }
}

void ActivationServer::accept_local(QLocalServer* server)
{
    // Draining below signals newConnection again for each client it takes: those are this notification.
    if (server->property(kAnsweredProperty).toBool())
        return;
    server->setProperty(kAnsweredProperty, true);
    // Qt takes one client per notification; the others already waiting belong to this one too.
    for (;;) {
        QLocalSocket* socket = server->nextPendingConnection();
        if (socket == nullptr && server->waitForNewConnection(0))
            socket = server->nextPendingConnection();
        if (socket == nullptr)
            break;
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        socket->write("ok");
        socket->flush();
        socket->disconnectFromServer();
    }
    server->setProperty(kAnsweredProperty, false);
    Q_EMIT activation_requested();
}

} // namespace qv::launcher
