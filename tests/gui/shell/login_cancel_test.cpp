/*
 * Drives the login dialogs through a ModalScript, which answers each modal window in turn and
 * notes its name. The parameterised test closes one prompt per case and checks that this counts as
 * no failed attempt, starts no second login, stores nothing and leads to the form or the lock. The
 * other test goes through the form twice and checks that its settings stay pending until the
 * worker reports a connection. Fake workers raise the prompts, and the fixture records exits and
 * returns to the lock.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>

#include "login_fixture.h"
#include "shell/login/login_dialog.h"
#include "storage/formats/identifier_crypto.h"
#include "support/test_data.h"

namespace qv::shell::test {
namespace {

struct Case
{
    const char* name;
    bool saved_login;   // the window started on a saved login, not on the form
    bool lock_on;       // ENABLE_PASS with a stored password from an earlier login
    const char* prompt; // what the user closes: "form" (the first one), "code" or "password"
    const char* next;   // what follows: "LoginDialog" (the form again), "lock" or "exit" (status 0)
};

// The lock is returned to only when a saved login started behind it. With a fresh login an earlier
// lock makes no difference, and a saved login without a lock falls back to the form.
const Case kCases[] = {
    {"the first form", false, false, "form", "exit"},
    {"code prompt after the form", false, false, "code", "LoginDialog"},
    {"password prompt after the form", false, false, "password", "LoginDialog"},
    {"code prompt after the form, a lock from before", false, true, "code", "LoginDialog"},
    {"code prompt on a saved login without lock", true, false, "code", "LoginDialog"},
    {"code prompt on a saved login behind the lock", true, true, "code", "lock"},
    {"password prompt on a saved login behind the lock", true, true, "password", "lock"},
};

ModalScript::Action fill_form()
{
    return fill_and_click(
        {{"phoneLineEdit", "+390000000001"}, {"apiIdLineEdit", "12345"}, {"apiHashLineEdit", "h"}},
        "loginButton");
}

// Types the same password into both fields, as the dialog asks for it twice.
ModalScript::Action set_up_password(const char* password)
{
    return fill_and_click({{"passwordLineEdit", password}, {"confirmPasswordLineEdit", password}},
                          "okButton");
}

// GoogleTest finds this by argument-dependent lookup, so it has to share the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class LoginCancel : public LoginFlowTest, public ::testing::WithParamInterface<Case>
{
};

TEST_P(LoginCancel, ClosingAPromptIsNoAttemptAndNoExit)
{
    const Case& c = GetParam();
    // Hashed once and kept, so the end of the test can check that exactly this value is still
    // stored.
    const std::string earlier = storage::hash_password("earlier").value();
    if (c.lock_on) {
        ASSERT_TRUE(storage::settings::save_config({{"ENABLE_PASS", true}, {"PASSWORD_HASH", earlier}}));
    }
    const bool password_prompt = std::string(c.prompt) == "password";
    // Runs while the worker is being made, before the flow has received it, so a signal sent right
    // here would reach nobody. The zero timer puts it off until the event loop runs, and drops it
    // if the worker is destroyed first.
    prepare_worker = [password_prompt](FakeLoginWorker& worker) {
        QTimer::singleShot(0, &worker, [&worker, password_prompt] {
            if (password_prompt)
                worker.emit_password_required();
            else
                worker.emit_code_required();
        });
    };

    ModalScript script;
    std::vector<std::string> expected;
    const bool form_closed = std::string(c.prompt) == "form";
    // Only a fresh login passes the form and the password set-up before its prompt. For "code
    // prompt after the form" the full list becomes LoginDialog, EncryptionSetupDialog, CodeDialog,
    // LoginDialog.
    if (!c.saved_login && !form_closed) {
        script.then(fill_form());
        script.then(set_up_password("new-pass"));
        expected = {"LoginDialog", "EncryptionSetupDialog"};
    }
    script.then(reject_dialog()); // what the user closes
    expected.push_back(form_closed ? "LoginDialog" : password_prompt ? "PasswordDialog" : "CodeDialog");
    if (std::string(c.next) == "LoginDialog") {
        script.then(reject_dialog()); // the form again: closing it ends the program with status 0
        expected.push_back("LoginDialog");
    }
    if (c.saved_login) {
        saved_login = storage::sessions::SavedLogin{"+390000000001", 12345, "0123abcd"};
        started_worker(); // the session flow's start: no form before it
    } else {
        ASSERT_TRUE(flow->show_login_dialog("", ""));
    }
    // Each case ends in an exit or in a return to the lock, so either one ends the wait, but not
    // before the script has used up its steps.
    ASSERT_TRUE(wait_until([&] { return script.finished() && (!exits.empty() || returns_to_lock > 0); }));
    // Keeps the event loop running a little longer, so that a second exit or a late box would
    // still be caught below.
    QTest::qWait(50);

    EXPECT_EQ(script.seen(), expected);
    // The list counts every worker ever made, including those already destroyed. Closing the first
    // form must not make one at all.
    EXPECT_EQ(workers.size(), form_closed ? 0u : 1u) << "a closed prompt starts no second login";
    const bool to_lock = std::string(c.next) == "lock";
    EXPECT_EQ(returns_to_lock, to_lock ? 1 : 0);
    // Wherever the form is shown again, the script closes it, which gives the one exit with status
    // 0. On the way to the lock no exit may be recorded.
    EXPECT_EQ(exits, to_lock ? std::vector<int>{} : std::vector<int>{0}) << "never status 1";
    EXPECT_EQ(window->sign_in_attempts().code, 0);
    EXPECT_EQ(window->sign_in_attempts().password, 0);
    for (const std::string& box : prompter.boxes)
        EXPECT_EQ(box.find("Troppi tentativi"), std::string::npos) << box;
    // For a fresh login "new-pass" was already accepted by the set-up dialog, so this shows that
    // closing the prompt throws it away and leaves an earlier lock as it was.
    const nlohmann::json config = storage::settings::get_config();
    EXPECT_EQ(config.at("PASSWORD_HASH"), c.lock_on ? earlier : "") << "the new password is not stored";
    EXPECT_EQ(config.at("ENABLE_PASS"), c.lock_on);
}

// GoogleTest allows only letters, digits and underscores in these names: "the first form" becomes
// "the_first_form". Two cases must not become equal by this. The cast is needed because isalnum is
// undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Prompts, LoginCancel, ::testing::ValuesIn(kCases), [](const auto& param_info) {
    std::string name;
    for (const char ch : std::string(param_info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

using LoginSettingsOnConnect = LoginFlowTest;

TEST_F(LoginSettingsOnConnect, TheFormsSetUpIsAskedOnceAndStoredOnlyOnceConnected)
{
    // Sets both values to their off state first, so that finding them on at the end can only be
    // the work of this login.
    ASSERT_TRUE(
        storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", false}, {"ENCRYPTION_KEY_ENC", ""}}));
    // Applies to every worker made, so the second login after the change of phone number asks for
    // a code as well.
    prepare_worker = [](FakeLoginWorker& worker) {
        QTimer::singleShot(0, &worker, [&worker] { worker.emit_code_required(); });
    };
    // Taken after the line above has written the settings, as the whole file is compared later.
    const std::string before = qv::test::read_text_file(m_root / "config.json");
    prompter.files = {std::nullopt}; // the key file is not saved: its warning follows
    ModalScript script(
        {[](QWidget* form) {
             form->findChild<QCheckBox*>(QStringLiteral("encryptionCheckBox"))->setChecked(true);
             fill_form()(form);
         },
         set_up_password("s3cret"),
         click("changePhoneButton"),
         // The form again: the password is not asked a second time.
         [](QWidget* form) {
             EXPECT_FALSE(form->findChild<QCheckBox*>(QStringLiteral("encryptionCheckBox"))->isEnabled());
             fill_form()(form);
         },
         fill_and_click({{"codeLineEdit", "12345"}}, "sendCodeButton")});
    ASSERT_TRUE(flow->show_login_dialog("", ""));
    // A call recorded on the second worker means that the code was sent. The fake does not connect
    // by itself, so the flow now rests at the point where nothing may be stored yet.
    ASSERT_TRUE(wait_until(
        [&] { return script.finished() && workers.size() == 2 && !workers.back()->calls.empty(); }));
    EXPECT_EQ(script.seen(),
              (std::vector<std::string>{
                  "LoginDialog", "EncryptionSetupDialog", "CodeDialog", "LoginDialog", "CodeDialog"}));
    EXPECT_EQ(qv::test::read_text_file(m_root / "config.json"), before) << "nothing stored before the login";
    ASSERT_TRUE(flow->pending_settings().has_value());

    // The connection is what turns the pending settings into stored ones; the wait ends when the
    // flow has let go of them.
    workers.back()->emit_connected();
    ASSERT_TRUE(wait_until([&] { return !flow->pending_settings().has_value(); }));
    QTest::qWait(50);
    const nlohmann::json config = storage::settings::get_config();
    EXPECT_EQ(config.at("ENABLE_PASS"), true);
    // The password typed in the first round must have survived the change of phone number, since
    // the second form did not ask for it.
    EXPECT_TRUE(storage::password_matches("s3cret", config.at("PASSWORD_HASH").get<std::string>()));
    EXPECT_EQ(config.at("ENABLE_DB_ENCRYPTION"), true);
    EXPECT_TRUE(storage::is_valid_key(config.at("ENCRYPTION_KEY_ENC").get<std::string>()));
    // The account is saved with the values of the form, "h" being the API hash typed there.
    EXPECT_EQ(saved_login, (storage::sessions::SavedLogin{"+390000000001", 12345, "h"}));
    EXPECT_TRUE(exits.empty());
}

} // namespace
} // namespace qv::shell::test
