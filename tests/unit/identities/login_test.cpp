#include <gtest/gtest.h>
#include <sys/stat.h>

#include "identities/account_session.h"
#include "identities/code_delivery.h"
#include "identities/phone_number.h"
#include "login_fixture.h"
#include "mtproto/errors.h"
#include "mtproto/sim/faults.h"

namespace qv::test {
namespace {

using identities::AccountLogin;

std::string spaced(const std::string& code)
{
    return code.substr(0, 2) + " " + code.substr(2);
}

std::string rpc_text(SimTelegram& sim, mtproto::Task<void> task)
{
    try {
        sim.run(std::move(task));
    } catch (const mtproto::RpcError& e) {
        return e.what();
    }
    return {};
}

class Login : public ::testing::Test
{
protected:
    LoginFixture f;
};

class LoginWithPassword : public ::testing::Test
{
protected:
    LoginFixture f{"secret"};
};

TEST_F(LoginWithPassword, CodeThenPasswordConnectsAndStoresAPrivateSessionFile)
{
    auto login = f.make_login();
    f.sim->run(login->main());
    ASSERT_EQ(f.log, (std::vector<std::string>{"code_required"}));
    EXPECT_EQ(login->code_delivery().type, "SentCodeTypeApp");
    EXPECT_EQ(login->code_delivery().hint, identities::code_delivery_hint("SentCodeTypeApp", "", 60));

    f.sim->run(login->sign_in_with_code(spaced(f.current_code())));
    ASSERT_EQ(f.log.back(), "password_required");
    EXPECT_FALSE(login->is_connected());

    // A wrong password reaches the submitter, not the error signal, and can be retried.
    EXPECT_NE(rpc_text(*f.sim, login->sign_in_with_password("wrong")).find("PASSWORD_HASH_INVALID"),
              std::string::npos);
    EXPECT_EQ(f.log.size(), 2u);

    f.sim->run(login->sign_in_with_password("secret"));
    EXPECT_EQ(f.log, (std::vector<std::string>{"code_required", "password_required", "connected"}));
    EXPECT_TRUE(login->is_connected());
    ASSERT_TRUE(login->user_info().has_value());
    EXPECT_EQ(login->user_info()->first_name, "Demo");

    EXPECT_EQ(f.file_text(), login->client()->session_string());

    struct stat st
    {
    };

    ASSERT_EQ(::stat(f.session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(f.session_file().string() + ".tmp"));
}

TEST_F(Login, AStoredAuthorisedSessionConnectsWithoutACodeAndRewritesTheFile)
{
    const auto session = f.authorised_session();
    ASSERT_TRUE(qv::write_file_atomic(f.session_file(), "  " + session + "\n").ok());
    const auto codes_before = f.sim->calls().count("auth.sendCode");

    auto login = f.make_login();
    f.sim->run(login->main());
    EXPECT_EQ(f.log, (std::vector<std::string>{"connected"}));
    EXPECT_EQ(f.sim->calls().count("auth.sendCode"), codes_before);
    EXPECT_EQ(f.file_text(), session); // rewritten from the client, without the blanks
}

TEST_F(Login, ForceNewSessionWipesRowsAndFileBeforeTheClientIsBuilt)
{
    ASSERT_TRUE(qv::write_file_atomic(f.session_file(), f.authorised_session()).ok());
    f.add_credentials_row();

    auto login = f.make_login(true);
    EXPECT_EQ(f.credentials_rows(), 1) << "the constructor touches no database";
    EXPECT_TRUE(std::filesystem::exists(f.session_file()));
    EXPECT_EQ(login->client(), nullptr);
    f.sim->run(login->main());
    EXPECT_EQ(f.credentials_rows(), 0);
    EXPECT_FALSE(std::filesystem::exists(f.session_file()));
    EXPECT_EQ(f.log, (std::vector<std::string>{"code_required"}));
}

TEST_F(Login, ANewCodeWithoutSignalAndAnExpiredCodeToldApartFromAWrongOne)
{
    auto login = f.make_login();
    f.sim->run(login->main());
    const auto calls = f.sim->calls().count("auth.sendCode");
    f.sim->run(login->request_new_code(false));
    EXPECT_EQ(f.sim->calls().count("auth.sendCode"), calls + 1);
    EXPECT_EQ(f.log, (std::vector<std::string>{"code_required"}));
    EXPECT_EQ(login->code_delivery().type, "SentCodeTypeApp");

    // Wrong and expired codes reach the submitter only; the expired one says so.
    const auto wrong = rpc_text(*f.sim, login->sign_in_with_code("0000-00"));
    EXPECT_NE(wrong.find("PHONE_CODE_INVALID"), std::string::npos) << wrong;
    f.sim->clock.advance(std::chrono::seconds(301));
    const auto expired = rpc_text(*f.sim, login->sign_in_with_code(f.current_code()));
    EXPECT_NE(expired.find("confirmation code has expired"), std::string::npos) << expired;
    EXPECT_EQ(f.log.size(), 1u);

    f.sim->run(login->request_new_code(false));
    f.sim->run(login->sign_in_with_code(spaced(f.current_code())));
    EXPECT_EQ(f.log, (std::vector<std::string>{"code_required", "connected"}));
}

TEST_F(Login, FatalRpcErrorsEmitOneErrorAndWipeTheStoredLogin)
{
    struct Case
    {
        const char* name;
        bool unknown_phone;
        int api_id;
        const char* code;
    };

    const Case cases[] = {
        {"phone", true, kSimApiId, "PHONE_NUMBER_INVALID"},
        {"api", false, kSimApiId + 1, "API_ID_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginFixture g;
        if (c.unknown_phone) {
            mtproto::sim::UserChanges remove;
            remove.remove = true;
            ASSERT_TRUE(g.sim->admin().set_user(kPhone, remove).ok());
        }
        ASSERT_TRUE(qv::write_file_atomic(g.session_file(), "").ok());
        g.add_credentials_row();

        auto login = g.make_login(false, c.api_id);
        g.sim->run(login->main());
        ASSERT_EQ(g.log.size(), 1u);
        EXPECT_EQ(g.log[0].rfind("error:[", 0), 0u);
        EXPECT_NE(g.log[0].find(c.code), std::string::npos) << g.log[0];
        EXPECT_NE(g.log[0].find("RPC Error"), std::string::npos);
        EXPECT_EQ(g.credentials_rows(), 0);
        EXPECT_FALSE(std::filesystem::exists(g.session_file()));
    }
}

/// The login of an account switch reports the same errors but leaves the saved login of the account in use:
/// its credentials row and its session file.
TEST_F(Login, AnAccountSwitchsLoginNeverWipesTheSavedLogin)
{
    for (const bool unknown_phone : {true, false}) {
        SCOPED_TRACE(unknown_phone ? "PHONE_NUMBER_INVALID" : "API_ID_INVALID");
        LoginFixture g;
        if (unknown_phone) {
            mtproto::sim::UserChanges remove;
            remove.remove = true;
            ASSERT_TRUE(g.sim->admin().set_user(kPhone, remove).ok());
        }
        ASSERT_TRUE(qv::write_file_atomic(g.session_file(), "").ok());
        g.add_credentials_row();

        auto login = g.make_login(false, unknown_phone ? kSimApiId : kSimApiId + 1, true);
        g.sim->run(login->main());
        ASSERT_EQ(g.log.size(), 1u);
        EXPECT_EQ(g.log[0].rfind("error:[", 0), 0u);
        EXPECT_NE(g.log[0].find(unknown_phone ? "PHONE_NUMBER_INVALID" : "API_ID_INVALID"),
                  std::string::npos);
        EXPECT_EQ(g.credentials_rows(), 1);
        EXPECT_TRUE(std::filesystem::exists(g.session_file()));
    }
}

TEST_F(Login, ADuplicatedKeyDeletesOnlyTheSessionFile)
{
    const auto session = f.authorised_session();
    ASSERT_TRUE(qv::write_file_atomic(f.session_file(), session).ok());
    f.add_credentials_row();
    const auto sessions = f.sim->admin().sessions(kPhone).value();
    for (const auto& s : sessions) {
        if (s.account_id) {
            ASSERT_TRUE(f.sim->admin().duplicate_session(s.key_id).ok());
        }
    }

    auto login = f.make_login();
    f.sim->run(login->main());
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("|AUTH_KEY_DUPLICATED]"), std::string::npos) << f.log[0];
    EXPECT_FALSE(std::filesystem::exists(f.session_file()));
    EXPECT_EQ(f.credentials_rows(), 1);
}

TEST_F(Login, APendingSignInThatCompletesAfterStopEmitsAndWritesNothing)
{
    auto login = f.make_login();
    f.sim->run(login->main());
    mtproto::sim::Match sign_in;
    sign_in.method = "auth.signIn";
    f.sim->faults().add(sign_in, mtproto::sim::Action::delay(std::chrono::seconds(30)));

    auto done = boost::asio::co_spawn(
        f.sim->ioc, login->sign_in_with_code(f.current_code()), boost::asio::use_future);
    f.sim->ioc.restart();
    f.sim->ioc.poll(); // the sign-in now waits on the server's delay
    ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    login->request_stop();
    qv::run_until_idle(f.sim->ioc, f.sim->clock);

    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(f.log, (std::vector<std::string>{"code_required"}));
    EXPECT_FALSE(std::filesystem::exists(f.session_file()));
}

TEST_F(Login, AnUnreadableStoredSessionStartsOverWithACode)
{
    ASSERT_TRUE(qv::write_file_atomic(f.session_file(), "not a session").ok());
    auto login = f.make_login();
    f.sim->run(login->main());
    EXPECT_EQ(f.log, (std::vector<std::string>{"code_required"}));
}

TEST(LoginText, NormalizePhoneAndCodeCleaning)
{
    const std::pair<const char*, const char*> phones[] = {
        {"", ""},
        {"   ", ""},
        {"+39 333 123 4567", "+393331234567"},
        {"0039 333", "0039333"},
        {"39+333", "39333"},
        {" +39-(333) ", "+39333"},
        {"++39", "+39"},
    };
    for (const auto& [raw, normal] : phones) {
        EXPECT_EQ(identities::normalize_phone(raw), normal) << raw;
    }
    const std::pair<const char*, const char*> codes[] = {
        {"12 345", "12345"},
        {"12-345", "12345"},
        {" 1.2_3\t45 ", "12345"},
        {"ab12", "ab12"},
        {"", ""},
    };
    for (const auto& [raw, clean] : codes) {
        EXPECT_EQ(identities::clean_login_code(raw), clean) << raw;
    }
}

TEST(LoginText, CodeDeliveryHints)
{
    const std::string app =
        "Telegram ha indicato che il codice e' stato inviato come notifica dentro le altre sessioni "
        "Telegram gia' aperte per questo numero. Controlla Telegram Desktop/mobile dello stesso "
        "account, non gli SMS.";

    struct Case
    {
        const char* type;
        const char* next;
        std::optional<int> timeout;
        std::string hint;
    };

    const Case cases[] = {
        {"SentCodeTypeApp", "", 60, app},
        {"SentCodeTypeApp", "SentCodeTypeSms", std::nullopt, app},
        {"SentCodeTypeApp", "", 0, app},
        {"SentCodeTypeSmsPhrase",
         "",
         std::nullopt,
         "Telegram ha indicato che il codice e' stato inviato via SMS."},
        {"SentCodeTypeMissedCall", "", 60, "Telegram ha indicato che il codice arrivera' tramite chiamata."},
        {"SentCodeTypeEmailCode",
         "",
         std::nullopt,
         "Telegram ha indicato che il codice e' stato inviato all'email configurata per il login."},
        {"SentCodeTypeFragmentSms",
         "",
         std::nullopt,
         "Telegram ha indicato che il codice e' disponibile tramite Fragment."},
        {"SentCodeTypeOther",
         "SentCodeTypeSms",
         60,
         "Telegram ha richiesto un codice di tipo SentCodeTypeOther; eventuale fallback: SentCodeTypeSms."},
        {"",
         "SentCodeTypeSms",
         std::nullopt,
         "Telegram ha richiesto un codice di tipo sconosciuto; eventuale fallback: SentCodeTypeSms."},
        {"SentCodeTypeOther",
         "",
         60,
         "Telegram ha accettato la richiesta del codice, ma non ha specificato un canale riconosciuto."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.next);
        EXPECT_EQ(identities::code_delivery_hint(c.type, c.next, c.timeout), c.hint);
    }
}

} // namespace
} // namespace qv::test
