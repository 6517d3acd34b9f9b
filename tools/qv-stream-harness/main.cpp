// qv-stream-harness: runs the local HTTP server alone on a data root, for trying it from a shell.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <QCoreApplication>

#include "base/env.h"
#include "shell/server_thread.h"
#include "storage/settings/settings_store.h"
#include "streaming/http/server_config.h"
#include "streaming/stream_side.h"

namespace {

constexpr const char* kUsage = "usage: qv-stream-harness --data-root DIR [--port N]\n"
                               "  Serves the data root's server settings; --port replaces only the bind port"
                               " (0: any free port).\n";
constexpr long kPollNanos = 200'000'000;

struct Arguments
{
    std::filesystem::path data_root;
    std::optional<std::int64_t> port;
};

std::optional<Arguments> parse_arguments(int argc, char** argv)
{
    Arguments out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--data-root") {
            out.data_root = value;
        } else if (arg == "--port") {
            const auto port = qv::parse_int_text(value);
            if (!port || *port < 0 || *port > 65535)
                return std::nullopt;
            out.port = *port;
        } else {
            return std::nullopt;
        }
    }
    if (out.data_root.empty())
        return std::nullopt;
    return out;
}

std::string url_host(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << kUsage;
        return 2;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(arguments->data_root, ec)) {
        std::cerr << "qv-stream-harness: not a folder: " << arguments->data_root.string() << "\n";
        return 2;
    }
    // Every thread started from here on inherits the mask, so the signals reach only sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    QCoreApplication app(argc, argv);
    const auto root = std::filesystem::absolute(arguments->data_root);
    ::setenv("QUIVERLY_DATA_DIR", root.c_str(), 1);
    ::setenv("QUIVERLY_ROOT", root.c_str(), 1);
    qv::storage::settings::SettingsStore settings(
        qv::storage::settings::settings_paths_from_environment(root));

    auto values = qv::streaming::http::config_values_from_settings(
        settings.get_config(), qv::env_text("QUIVERLY_PUBLIC_STREAM_BASE_URL"));
    if (arguments->port)
        values.BIND_PORT = *arguments->port;

    qv::shell::ServerThread::Services services;
    services.config = std::make_shared<qv::streaming::http::Config>(values);
    services.stream_side = std::make_shared<qv::streaming::StreamSide>(qv::streaming::StreamSide::Options{});
    services.account_loop = [] {
        return std::shared_ptr<qv::Loop>();
    };
    services.bounds.account_loop_wait = std::chrono::milliseconds(0);
    qv::shell::ServerThread server(std::move(services));
    server.start();

    bool announced = false;
    const timespec poll{0, kPollNanos};
    for (;;) {
        if (!announced) {
            if (const auto port = server.listening_port()) {
                std::cout << "listening http://" << url_host(values.BIND_ADDRESS) << ":" << *port
                          << std::endl;
                announced = true;
            }
        }
        if (server.isFinished())
            return 1; // the set-up failed (the log says why)
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0)
            break;
    }
    server.stop();
    return 0;
}
