/*
 * Checks how a Telegram refusal becomes the text a user reads. The error name selects a key, a
 * translation under that key replaces the built-in Italian sentence, and a name without a key
 * falls to the general scan error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/scan/scan_rules.h"
#include "mtproto/errors.h"

namespace {

namespace ch = qv::channels;

TEST(ScanFailureText, TelegramRefusalsReadInTheUsersWordsOrTheirTranslation)
{
    struct Case
    {
        const char* raw;
        const char* key;
        const char* italian;
    };

    const Case cases[] = {
        {"USERNAME_NOT_OCCUPIED", "username_not_occupied", "Il nome utente del canale non esiste."},
        {"CHANNEL_INVALID", "channel_invalid", "ID o nome del canale non valido."},
        {"FLOOD_WAIT_42", "flood_wait", "Attesa forzata: 42 secondi."},
        {"CHANNEL_PRIVATE", "channel_private", "Impossibile accedere al canale: privato o non membro."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const mtproto::RpcError failure(400, c.raw, "messages.getHistory");
        EXPECT_EQ(ch::rpc_failure_text(failure, nlohmann::json::object()), c.italian);
        // Only the flood wait fills in {seconds}, taking 42 from FLOOD_WAIT_42; for the other
        // errors the braces stay as they are.
        EXPECT_EQ(ch::rpc_failure_text(failure, {{c.key, "T {seconds}"}}),
                  std::string(c.key) == "flood_wait" ? "T 42" : "T {seconds}");
        EXPECT_EQ(ch::rpc_failure_text(failure, {{"ui", {{c.key, "nested"}}}}), c.italian); // top level only
    }
    const mtproto::RpcError other(400, "PEER_ID_INVALID", "messages.getHistory");
    const std::string text = ch::rpc_failure_text(other, nlohmann::json::object());
    // rfind from position 0 tests the prefix, so the text may go on after the error name.
    EXPECT_EQ(text.rfind("Errore nella scansione del canale: PEER_ID_INVALID", 0), 0u) << text;
    // Every {error} is replaced, not just the first.
    EXPECT_EQ(ch::scan_error_text("x", {{"scan_error", "E: {error} / {error}"}}), "E: x / x");
}

} // namespace
