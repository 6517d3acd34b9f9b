/*
 * Checks how the bot API address is chosen from the environment: a given base URL is used as it
 * stands, and without one the simulator backend yields a loopback address that stays the same
 * between calls. A real client then sends requests to that address through a worker pool and an
 * io_context.
 */
#include <chrono>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/bot_api.h"
#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/worker_pool.h"
#include "support/loop_run.h"
#include "support/temp_data_root.h"

namespace {

TEST(BotApiConfig, TheSimulatorAnswersInProcessUnlessABaseUrlIsGiven)
{
    qv::test::TempDataRoot root;
    ::setenv("QUIVERLY_TELEGRAM_BACKEND", "sim", 1);
    ::setenv("QUIVERLY_TELEGRAM_SIM_DIR", (root / "telegram-sim").c_str(), 1);
    ::setenv("QUIVERLY_BOT_API_BASE_URL", "http://127.0.0.1:9/api", 1);
    // The explicit URL wins even though the simulator backend and its directory are set as well.
    EXPECT_EQ(qv::app::bot_api_config().base_url, "http://127.0.0.1:9/api");

    ::unsetenv("QUIVERLY_BOT_API_BASE_URL");
    const auto config = qv::app::bot_api_config();
    // The port is not fixed, so only the part before it is compared.
    ASSERT_TRUE(config.base_url.starts_with("http://127.0.0.1:")) << config.base_url;
    EXPECT_EQ(qv::app::bot_api_config().base_url, config.base_url); // one face for the process
    // The face is there: it answers HEAD / with the server's date, and a token it does not know with 401.
    qv::WorkerPool pool(1);
    qv::WorkerPoolRunner runner(pool);
    botapi::Client client(std::make_shared<qv::http::HttpClient>(), runner, config);
    boost::asio::io_context ioc;
    EXPECT_TRUE(qv::test::run_on_loop(ioc, client.server_date(std::chrono::seconds(5))).has_value());
    const auto reply = qv::test::run_on_loop(
        ioc, client.request("1:nobody", "getMe", nlohmann::json::object(), std::chrono::seconds(5)));
    EXPECT_EQ(reply.http_status, 401);
    pool.stop();
    ::unsetenv("QUIVERLY_TELEGRAM_SIM_DIR");
}

} // namespace
