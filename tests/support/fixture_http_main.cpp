// qv-fixture-http: the loopback fixture server for shell tests. It answers from a routes file, appends every
// request to a log as one JSON line, writes its port to a file and runs until SIGTERM or SIGINT.
// Usage: qv-fixture-http ROUTES.json LOG.jsonl PORT_FILE
// A route: {"method", "path", "query": {name: value}, "absent": [name], "status", "headers": {name: value},
// "body" | "body_file" (relative to the routes file's folder) | "body_template" ("{n}", "{path}" and
// "{host}" replaced), "delay_ms", "silent", "times"}. A request's form body is logged with it.
#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/fixture_http_server.h"
#include "support/test_data.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: qv-fixture-http ROUTES.json LOG.jsonl PORT_FILE\n";
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); // before the server's thread exists

    const std::filesystem::path routes_file = argv[1];
    std::vector<qv::test::FixtureRoute> routes;
    try {
        const auto table = nlohmann::json::parse(qv::test::read_text_file(routes_file));
        for (const auto& item : table) {
            qv::test::FixtureRoute route;
            route.method = item.value("method", "GET");
            route.path = item.at("path").get<std::string>();
            const auto query = item.value("query", nlohmann::json::object());
            const auto absent = item.value("absent", nlohmann::json::array());
            const auto headers = item.value("headers", nlohmann::json::object());
            for (const auto& [name, value] : query.items())
                route.query.emplace_back(name, value.get<std::string>());
            for (const auto& name : absent)
                route.absent.push_back(name.get<std::string>());
            route.answer.status = item.value("status", 200);
            for (const auto& [name, value] : headers.items())
                route.answer.headers.emplace_back(name, value.get<std::string>());
            if (item.contains("body_file"))
                route.answer.body = qv::test::read_text_file(routes_file.parent_path() /
                                                             item["body_file"].get<std::string>());
            else
                route.answer.body = item.value("body", "");
            if (item.contains("body_template")) {
                // "{n}": how many requests this route answered, from 1; "{path}": the form's "path" field;
                // "{host}": the request's Host header.
                auto counter = std::make_shared<std::atomic<int>>(0);
                route.respond = [counter,
                                 answer_template = item["body_template"].get<std::string>(),
                                 status = route.answer.status](const qv::test::RecordedRequest& request) {
                    std::string path;
                    for (std::size_t from = 0; from <= request.body.size();) {
                        const auto end = std::min(request.body.find('&', from), request.body.size());
                        if (request.body.compare(from, 5, "path=") == 0)
                            path = request.body.substr(from + 5, end - from - 5);
                        from = end + 1;
                    }
                    std::string body = answer_template;
                    const auto replace = [&body](const std::string& key, const std::string& value) {
                        for (auto at = body.find(key); at != std::string::npos;
                             at = body.find(key, at + value.size()))
                            body.replace(at, key.size(), value);
                    };
                    replace("{n}", std::to_string(++*counter));
                    replace("{path}", path);
                    replace("{host}", request.header("host"));
                    return qv::test::FixtureAnswer{status, {{"Content-Type", "application/json"}}, body};
                };
            }
            route.answer.delay = std::chrono::milliseconds(item.value("delay_ms", 0));
            route.answer.silent = item.value("silent", false);
            route.times = item.value("times", 0);
            routes.push_back(std::move(route));
        }
    } catch (const std::exception& e) {
        std::cerr << "qv-fixture-http: bad routes file: " << e.what() << "\n";
        return 2;
    }

    std::ofstream log(argv[2], std::ios::app);
    std::mutex log_mutex;
    qv::test::FixtureHttpServer server(std::move(routes));
    server.set_on_request([&](const qv::test::RecordedRequest& request) {
        nlohmann::json query = nlohmann::json::object();
        for (const auto& [name, value] : request.query)
            query[name] = value;
        const nlohmann::json line{
            {"method", request.method}, {"path", request.path}, {"target", request.target}, {"query", query}};
        nlohmann::json logged = line;
        if (!request.body.empty())
            logged["body"] = request.body;
        const std::lock_guard lock(log_mutex);
        log << logged.dump() << std::endl;
    });
    {
        std::ofstream port_file(std::string(argv[3]) + ".tmp");
        port_file << server.port() << "\n";
    }
    std::filesystem::rename(std::string(argv[3]) + ".tmp", argv[3]);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
