// The choice of Telegram backend every entry point makes clients through.

#include <gtest/gtest.h>

#include "mtproto/sim/telegram_backend.h"

namespace {

using mtproto::TelegramBackend;

TEST(TelegramBackendChoice, NamesAreReadLooselyAndAnythingElseIsAnError)
{
    // Letter case and surrounding whitespace do not matter, so "SIM\n" reads as sim, and an empty
    // text picks network.
    const std::pair<const char*, TelegramBackend> good[] = {
        {"", TelegramBackend::network},
        {"network", TelegramBackend::network},
        {" Network\t", TelegramBackend::network},
        {"sim", TelegramBackend::sim},
        {"SIM\n", TelegramBackend::sim},
    };
    for (const auto& [text, backend] : good) {
        const auto parsed = mtproto::parse_telegram_backend(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(*parsed, backend) << text;
    }
    // Names are matched whole: "net" begins a good name and "simulator" begins with one, yet both
    // are refused.
    for (const char* bad : {"simulator", "net", "sim network", "0"}) {
        const auto parsed = mtproto::parse_telegram_backend(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        // The message has to quote the rejected text, so whoever set it can see what was read.
        EXPECT_NE(parsed.error().message.find(bad), std::string::npos) << parsed.error().message;
    }
}

} // namespace
