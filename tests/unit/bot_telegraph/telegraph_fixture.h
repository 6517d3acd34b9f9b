#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "bot/delivery/telegraph/catalog_generation.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/telegraph/telegraph_store.h"
#include "support/fake_clock.h"
#include "support/fixture_http_server.h"
#include "support/test_data.h"

namespace qv::bot::telegraph::test_support {

namespace fs = std::filesystem;

inline test::FixtureAnswer json_answer(const std::string& body, int status = 200)
{
    return test::FixtureAnswer{status, {{"Content-Type", "application/json"}}, body};
}

inline test::FixtureAnswer page_answer(const std::string& path)
{
    return json_answer(R"({"ok":true,"result":{"path":")" + path + R"(","url":"https://telegra.ph/)" + path +
                       R"("}})");
}

inline test::FixtureRoute post_route(const std::string& method, test::FixtureAnswer answer, int times = 0)
{
    test::FixtureRoute route;
    route.method = "POST";
    route.path = "/" + method;
    route.answer = std::move(answer);
    route.times = times;
    return route;
}

/// A scripted Telegraph on loopback: every created page has a path of its own ("P-<n>"), an edit answers
/// with the path it was given. Time is a FakeClock that the publisher's waits advance.
class ScriptedTelegraph
{
public:
    explicit ScriptedTelegraph(const fs::path& config)
        : m_config(config)
    {
        storage::telegraph::testing::forget_process_state();
        testing::set_clock(&clock, [this](double seconds) {
            clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
        });
        bot::telegraph::testing::set_generation_clock(&clock);
        testing::set_api_base(server.base_url());
        testing::reset_process_state();
        test::write_text_file(config, R"({"telegraph_access_token": "tgaccess0123456789abcdef"})");
    }

    ~ScriptedTelegraph()
    {
        testing::set_clock(nullptr, {});
        bot::telegraph::testing::set_generation_clock(nullptr);
        testing::set_api_base("");
        testing::reset_process_state();
        storage::telegraph::testing::forget_process_state();
    }

    ScriptedTelegraph(const ScriptedTelegraph&) = delete;
    ScriptedTelegraph& operator=(const ScriptedTelegraph&) = delete;

    /// From now on (after the routes scripted before this call) every created page gets a path of its
    /// own, "P-<n>", and an edit answers with the path it was given.
    void answer_pages()
    {
        auto create = post_route("createPage", {});
        create.respond = [this](const test::RecordedRequest&) {
            return page_answer("P-" + std::to_string(++m_created));
        };
        server.add(std::move(create));
        auto edit = post_route("editPage", {});
        edit.respond = [](const test::RecordedRequest& request) {
            std::string path;
            const std::string& body = request.body;
            for (std::size_t from = 0; from <= body.size();) {
                const auto end = std::min(body.find('&', from), body.size());
                if (body.compare(from, 5, "path=") == 0)
                    path = body.substr(from + 5, end - from - 5);
                from = end + 1;
            }
            return page_answer(path);
        };
        server.add(std::move(edit));
    }

    [[nodiscard]] std::size_t calls(const std::string& method) const
    {
        std::size_t n = 0;
        for (const auto& request : server.requests())
            n += request.path == "/" + method ? 1 : 0;
        return n;
    }

    [[nodiscard]] std::size_t total_calls() const { return server.requests().size(); }

    FakeClock clock;
    test::FixtureHttpServer server;

private:
    fs::path m_config;
    int m_created = 0; // under the server's lock
};

} // namespace qv::bot::telegraph::test_support
