#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>

#include "login_fixture.h"
#include "mtproto/sim/faults.h"
#include "shell/login/login_errors.h"
#include "shell/login/sign_in_dialogs.h"
#include "shell/login/telegram_account_worker.h"
#include "support/sim_telegram.h"

namespace qv::shell::test {
namespace {

using namespace std::chrono_literals;
using qv::test::kSimApiHash;
using qv::test::kSimApiId;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

const std::string kWrongCode =
    "[PhoneCodeInvalidError|400] Codice non valido o scaduto: the confirmation code is invalid";
const std::string kExpiredCode =
    "[PhoneCodeExpiredError|400] Codice non valido o scaduto: the confirmation code has expired";

using SignInPrompts = LoginFlowTest;

TEST(SignInPromptsClassifier, FirstMatchingCaseDecides)
{
    struct Case
    {
        const char* text;
        LoginErrorKind kind;
    };

    const Case cases[] = {
        {"[ApiIdInvalidError|400] RPC Error: the api_id/api_hash combination is invalid",
         LoginErrorKind::api_credentials},
        {"API_HASH_INVALID while PHONE_NUMBER_INVALID", LoginErrorKind::api_credentials}, // order decides
        {"the api_id/api_hash combination is invalid", LoginErrorKind::api_credentials},
        {"The api_id/API_hash COMBINATION is invalid", LoginErrorKind::other}, // exact case only
        {"[PhoneNumberInvalidError|400] RPC Error: x", LoginErrorKind::phone_number},
        {"The Phone Number Is Invalid", LoginErrorKind::phone_number}, // any case
        {"[AuthKeyDuplicatedError|406] RPC Error: AUTH_KEY_DUPLICATED", LoginErrorKind::duplicated_key},
        {"the Authorization Key was used twice", LoginErrorKind::duplicated_key},
        {"use the SAME SESSION EXCLUSIVELY", LoginErrorKind::duplicated_key},
        {"authkeyduplicatederror", LoginErrorKind::other},
        {"[FloodWaitError|420] RPC Error: A wait of 30 seconds is required", LoginErrorKind::other},
        {"", LoginErrorKind::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_login_error(c.text), c.kind);
    }
    EXPECT_TRUE(is_expired_code_error(kExpiredCode));
    EXPECT_TRUE(is_expired_code_error("The Confirmation Code Has Expired"));
    EXPECT_FALSE(is_expired_code_error(kWrongCode));
}

TEST_F(SignInPrompts, EmptyCodeIsFreeAndTheThirdWrongOneEndsWithStatusOne)
{
    FakeLoginWorker& worker = started_worker();
    worker.hint = QStringLiteral("  Controlla Telegram  ");
    worker.code_answers = {
        telegram_error(kWrongCode), telegram_error(kWrongCode), telegram_error(kWrongCode)};
    QString hint_shown;
    ModalScript script({[&](QWidget* dialog) {
                            if (auto* hint = dialog->findChild<QLabel*>(QStringLiteral("hintText")))
                                hint_shown = hint->text();
                            click("sendCodeButton")(dialog); // empty
                        },
                        fill_and_click({{"codeLineEdit", " 11111 "}}, "sendCodeButton"),
                        fill_and_click({{"codeLineEdit", "22222"}}, "sendCodeButton"),
                        fill_and_click({{"codeLineEdit", "33333"}}, "sendCodeButton")});
    worker.emit_code_required();
    ASSERT_TRUE(wait_until([&] { return !exits.empty(); }));

    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(hint_shown, QStringLiteral("Controlla Telegram"));
    EXPECT_EQ(worker.calls,
              (std::vector<std::string>{"code 11111 220000", "code 22222 220000", "code 33333 220000"}));
    EXPECT_EQ(prompter.boxes.front(), "Errore | Codice mancante");
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_EQ(boxes_with("Errore durante il sign-in con il codice: " + kWrongCode + "\nTentativo " +
                             std::to_string(attempt) + " di 3"),
                  1);
    EXPECT_EQ(prompter.boxes.back(), "Errore | Troppi tentativi per il codice. L'applicazione verrà chiusa.");
    EXPECT_EQ(window->sign_in_attempts().code, 3);
}

TEST_F(SignInPrompts, ExpiredCodeAsksANewOneForFreeAndAFailedRenewalCounts)
{
    FakeLoginWorker& worker = started_worker();
    worker.code_answers = {telegram_error(kExpiredCode), telegram_error(kExpiredCode), ok_result()};
    worker.new_code_answers = {ok_result(), Error(ErrorCode::timeout, "timed out after 90000 ms")};
    ModalScript script({fill_and_click({{"codeLineEdit", "1"}}, "sendCodeButton"),
                        fill_and_click({{"codeLineEdit", "2"}}, "sendCodeButton"),
                        fill_and_click({{"codeLineEdit", "3"}}, "sendCodeButton")});
    worker.emit_code_required();
    ASSERT_TRUE(wait_until([&] { return worker.calls.size() == 5; }));
    QTest::qWait(50);

    EXPECT_EQ(worker.calls,
              (std::vector<std::string>{
                  "code 1 220000", "new_code 90000", "code 2 220000", "new_code 90000", "code 3 220000"}));
    EXPECT_EQ(boxes_with("Richiedo un nuovo codice a Telegram."), 2);
    EXPECT_EQ(
        boxes_with("Errore durante la nuova richiesta codice: timed out after 90000 ms\nTentativo 1 di 3"),
        1);
    EXPECT_EQ(window->sign_in_attempts().code, 1);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(script.finished());
}

TEST_F(SignInPrompts, ATimedOutWaitCountsAsAnAttempt)
{
    FakeLoginWorker& worker = started_worker();
    worker.code_answers = {Error(ErrorCode::timeout, "timed out after 220000 ms")};
    ModalScript script({fill_and_click({{"codeLineEdit", "12345"}}, "sendCodeButton"),
                        fill_and_click({{"codeLineEdit", "54321"}}, "sendCodeButton")});
    worker.emit_code_required();
    ASSERT_TRUE(wait_until([&] { return worker.calls.size() == 2; }));
    QTest::qWait(50);
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(prompter.boxes,
              (std::vector<std::string>{"Errore | Errore durante il sign-in con il codice: timed out after "
                                        "220000 ms\nTentativo 1 di 3"}));
    EXPECT_EQ(window->sign_in_attempts().code, 1);
}

TEST_F(SignInPrompts, ChangeOfNumberReopensTheFormPrefilledWithCountersReset)
{
    saved_login = storage::sessions::SavedLogin{"+390000000001", 12345, "0123abcd"};
    FakeLoginWorker& worker = started_worker();
    window->sign_in_attempts() = SignInAttempts{2, 1};
    QString api_id;
    QString api_hash;
    ModalScript script({click("changePhoneButton"), [&](QWidget* dialog) {
                            api_id = dialog->findChild<QLineEdit*>(QStringLiteral("apiIdLineEdit"))->text();
                            api_hash =
                                dialog->findChild<QLineEdit*>(QStringLiteral("apiHashLineEdit"))->text();
                            reject_dialog()(dialog);
                        }});
    worker.emit_code_required();
    ASSERT_TRUE(wait_until([&] { return !exits.empty(); }));
    EXPECT_EQ(script.seen(), (std::vector<std::string>{"CodeDialog", "LoginDialog"}));
    EXPECT_EQ(api_id, "12345");
    EXPECT_EQ(api_hash, "0123abcd");
    EXPECT_EQ(exits, std::vector<int>{0}); // the form closed: the program ends
    EXPECT_EQ(window->client_worker(), nullptr);
    EXPECT_EQ(window->sign_in_attempts().code, 0);
    EXPECT_EQ(window->sign_in_attempts().password, 0);
}

TEST_F(SignInPrompts, PasswordPromptCountsOnlyRealFailures)
{
    FakeLoginWorker& worker = started_worker();
    worker.password_answers = {telegram_error("[PasswordHashInvalidError|400] Password 2FA errata: wrong"),
                               ok_result()};
    ModalScript script({click("sendPasswordButton"),
                        fill_and_click({{"passwordLineEdit", "nope"}}, "sendPasswordButton"),
                        fill_and_click({{"passwordLineEdit", " secret "}}, "sendPasswordButton")});
    worker.emit_password_required();
    ASSERT_TRUE(wait_until([&] { return worker.calls.size() == 2; }));
    QTest::qWait(50);
    EXPECT_EQ(worker.calls, (std::vector<std::string>{"password nope 60000", "password secret 60000"}));
    EXPECT_EQ(
        prompter.boxes,
        (std::vector<std::string>{
            "Errore | Password mancante",
            "Errore | Errore durante il sign-in con la password 2FA: [PasswordHashInvalidError|400] Password "
            "2FA errata: wrong\nTentativo 1 di 3"}));
    EXPECT_EQ(window->sign_in_attempts().password, 1);
    EXPECT_TRUE(exits.empty());
}

TEST_F(SignInPrompts, LoginErrorsRestartTheFormAndOthersAreOnlyShown)
{
    saved_login = storage::sessions::SavedLogin{"+390000000001", 12345, "0123abcd"};
    started_worker();
    flow->on_error(QStringLiteral("[FloodWaitError|420] RPC Error: A wait of 30 seconds is required"));
    EXPECT_EQ(prompter.boxes.back(),
              "Errore | [FloodWaitError|420] RPC Error: A wait of 30 seconds is required");
    EXPECT_NE(window->client_worker(), nullptr);

    ModalScript script({reject_dialog()});
    flow->on_error(QStringLiteral(
        "[ApiIdInvalidError|400] RPC Error: API_HASH_INVALID for +39 phone number is invalid"));
    ASSERT_TRUE(wait_until([&] { return !exits.empty(); }));
    EXPECT_EQ(script.seen(), std::vector<std::string>{"LoginDialog"});
    EXPECT_NE(prompter.boxes.back().find("API ID / API HASH non validi"), std::string::npos);
    EXPECT_NE(prompter.boxes.back().find("<a href=\"https://my.telegram.org/apps\">my.telegram.org</a>"),
              std::string::npos);
    EXPECT_EQ(window->client_worker(), nullptr);
}

/// The real worker against the simulated Telegram: a sign-in that outlives its wait is cancelled, so the
/// attempt that failed on screen never connects the account afterwards.
TEST_F(SignInPrompts, ATimedOutSignInNeverConnectsLater)
{
    SimTelegramBuilder builder;
    builder.user("+390000000001", "Demo");
    std::unique_ptr<SimTelegram> sim = builder.build();
    mtproto::sim::Match sign_in;
    sign_in.method = "auth.signIn";
    sim->faults().add(sign_in, mtproto::sim::Action::delay(60s));

    SignInBounds bounds;
    bounds.code = 300ms;
    const auto real = real_flow(sim->factory(), bounds);

    // The code is read when its prompt opens: Telegram has sent it by then.
    bool connected_later = true;
    ModalScript script({[&](QWidget* dialog) {
                            const auto sent = sim->admin().last_code("+390000000001");
                            ASSERT_TRUE(sent);
                            fill_and_click({{"codeLineEdit", QString::fromStdString(sent.value().code)}},
                                           "sendCodeButton")(dialog);
                        },
                        [&](QWidget* dialog) {
                            // The attempt failed on screen; the server would answer the sign-in now.
                            sim->clock.advance(61s);
                            QTest::qWait(300);
                            auto* worker = dynamic_cast<LoginWorker*>(window->client_worker());
                            connected_later = worker == nullptr || worker->is_connected();
                            reject_dialog()(dialog);
                        }});
    ASSERT_TRUE(real->start_worker(kSimApiId, kSimApiHash, "+390000000001"));
    ASSERT_TRUE(wait_until([&] { return script.finished() && !exits.empty(); }));
    EXPECT_EQ(boxes_with("Tentativo 1 di 3"), 1);
    EXPECT_FALSE(connected_later) << "the attempt reported as failed never connected";
    EXPECT_EQ(calls->count("set_shared_client"), 0);
    EXPECT_EQ(boxes_with("Errore |"), 1) << "no error box beyond the attempt";
    // The closed prompt led back to the form, which the script closed: the program ends with status 0.
    EXPECT_EQ(script.seen(),
              (std::vector<std::string>{"CodeDialog", "CodeDialog", "unexpected:LoginDialog"}));
    EXPECT_EQ(exits, std::vector<int>{0});
    window->stop_client_worker(6000);
}

} // namespace
} // namespace qv::shell::test
