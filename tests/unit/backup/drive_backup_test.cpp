/*
 * Exercises a Google Drive backup client end to end against a fake Drive served over local HTTP,
 * covering sign-in, uploads, downloads, listing and error texts. Most tests share a fixture that
 * starts the fake, points the client at it through an environment variable and writes a matching
 * credentials file. A test then authorises a manager, with a thread standing in for the browser,
 * and calls it as an application would. Results are checked from both ends: through return values,
 * exceptions and callbacks, and through the fake's stored files and request log. Fault and quota
 * switches are set on the fake between calls, so their order matters.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "backup/gdrive/drive_backup.h"
#include "backup_fixture.h"
#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "support/fake_drive/fake_drive.h"
#include "support/fixture_http_server.h"

namespace qv::backup::gdrive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

// It is 1024 bytes, so a file of 100 * U is reported as "100.00 KiB" in the messages checked
// below.
constexpr std::int64_t U = 1024; // the tests' "MiB"
// Bytes per chunk passed to uploads and downloads, small enough that even a file of 3 * U takes 12
// chunks.
constexpr std::int64_t kChunk = 256;

// The pattern repeats after 251 bytes, because 7 and 251 share no factor, while chunks are 256
// bytes long. Neighbouring chunks therefore differ, and a chunk that is lost, repeated or swapped
// shows up in a content comparison. Different seeds give different content for the same size.
std::string bytes_of(std::int64_t n, char seed)
{
    std::string out(static_cast<std::size_t>(n), '\0');
    for (std::int64_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>(seed + i * 7 % 251);
    return out;
}

// Reads the fake's log, one JSON object per line in order of arrival. A log that does not exist
// gives an empty vector, so a test may delete it to start counting afresh; a malformed line makes
// json::parse throw.
std::vector<json> requests_of(const fs::path& dir)
{
    std::vector<json> out;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line));
    return out;
}

// Returns the percent-decoded value of one query parameter. An absent parameter and an empty one
// both give an empty string, and a plus sign is left as it is.
std::string param(const std::string& url, const std::string& name)
{
    const auto q = url.find('?');
    // Without a question mark q is npos, and q + 1 wraps to 0, so the whole string is then
    // searched.
    std::string rest = url.substr(q + 1);
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find('&', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string pair = rest.substr(start, end - start);
        // The equals sign is part of the match, so asking for "code" does not pick up
        // "code_challenge=...".
        if (pair.rfind(name + "=", 0) == 0) {
            std::string v = pair.substr(name.size() + 1), out;
            for (std::size_t i = 0; i < v.size(); ++i) {
                // Two characters must follow the percent sign: "%2F" becomes "/", while a cut-off
                // "%2" at the end is copied unchanged.
                if (v[i] == '%' && i + 2 < v.size()) {
                    out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += v[i];
                }
            }
            return out;
        }
        start = end + 1;
    }
    return {};
}

/// The browser: follows the consent page's redirect to the loopback listener.
void play_browser(const std::string& url)
{
    http::HttpClient client;
    (void)client.get(url);
}

// Each test gets its own temporary root, fake server and credentials file. Tests share nothing on
// disk, and they reach the server's state through files below root / "drive".
class DriveTest : public ::testing::Test
{
protected:
    void SetUp() override { start(3600); }

    // Replaces the server, with ttl as the lifetime of its access tokens in seconds. The variable
    // is released before the server it names, and the credentials are written last because their
    // URLs contain the new server's address. Calling it again inside a test therefore also
    // refreshes creds.
    void start(int ttl)
    {
        env.reset();
        drive.reset();
        drive = std::make_unique<test::FakeDrive>(root / "drive", ttl);
        env = std::make_unique<test::ScopedEnv>("QUIVERLY_DRIVE_API_BASE_URL", drive->base_url().c_str());
        write_text(creds,
                   json{{"installed",
                         {{"client_id", "client-1.apps"},
                          {"client_secret", "s3cr3t-client"},
                          {"auth_uri", drive->base_url() + "/o/oauth2/auth"},
                          {"token_uri", drive->base_url() + "/token"},
                          {"redirect_uris", {"http://localhost"}}}}}
                       .dump());
    }

    // Runs the whole consent flow with a simulated browser. The request has to come from a second
    // thread, since manager.authorize stays in the call waiting for the redirect that this request
    // triggers. The URL is captured by value because the thread can outlive the callback's
    // argument.
    void authorize(DriveBackupManager& manager)
    {
        std::thread browser;
        manager.authorize(creds, token, false, [&](const std::string& url) {
            browser = std::thread([url] { play_browser(url); });
        });
        if (browser.joinable()) // a saved token needs no browser
            browser.join();
    }

    // Writes size bytes under root / "local" and returns the path. Reusing a name overwrites the
    // earlier file, which is how a test makes a newer version of the same backup.
    fs::path make_file(const std::string& name, std::int64_t size, char seed = 'a')
    {
        const fs::path p = root / "local" / name;
        write_text(p, bytes_of(size, seed));
        return p;
    }

    std::string files_json() const { return test::fake_drive_files(root / "drive"); }

    // Declared first because creds and token are built from it, and destroyed last, after the
    // server that works inside it. For the same reason env follows drive: it is destroyed before
    // the server it points to.
    test::TempDataRoot root;
    fs::path creds = root / "credentials.json";
    fs::path token = root / "tokens" / "drive_token.json";
    std::unique_ptr<test::FakeDrive> drive;
    std::unique_ptr<test::ScopedEnv> env;
};

// --- DriveCredentials --------------------------------------------------------------------------------------

TEST(DriveCredentials, KindsAndPortsOfClientFiles)
{
    test::TempDataRoot root;

    // One credentials file with the expected verdict. The kind and usability come from
    // inspect_credentials, the port from a separate lookup that throws for unusable files;
    // port_error is a part of that exception's text.
    struct Case
    {
        const char* text;
        const char* kind;
        bool usable;
        int port; // -1: the port lookup fails
        const char* port_error;
    };

    // A desktop client gives port 0, which lets the system choose a free one. A web client works
    // only through a localhost redirect with an explicit port: in the second case the https entry
    // is passed over and 8765 is taken from the next. The last case has localhost but no port, so
    // it counts as plain "web".
    const Case cases[] = {
        {R"({"installed": {"client_id": "a"}})", "desktop", true, 0, ""},
        {R"({"web": {"redirect_uris": ["https://example.com/cb", "http://localhost:8765/"]}})",
         "web-localhost",
         true,
         8765,
         ""},
        {R"({"web": {"redirect_uris": ["https://example.com/cb"]}})",
         "web",
         false,
         -1,
         "Serve un OAuth Client"},
        {"not json {", "invalid", false, -1, "credentials.json non"},
        {R"({"web": {"redirect_uris": ["http://localhost/"]}})",
         "web",
         false,
         -1,
         "Le credenziali Web hanno redirect URI localhost senza porta fissa. Usa un OAuth Client di tipo "
         "'Desktop "
         "app'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path file = root / "c.json";
        write_text(file, c.text);
        const auto inspection = DriveBackupManager::inspect_credentials(file);
        EXPECT_EQ(inspection.kind, c.kind);
        EXPECT_EQ(inspection.usable, c.usable);
        if (c.port >= 0) {
            EXPECT_EQ(DriveBackupManager::oauth_port_from_credentials(file), c.port);
        } else {
            try {
                (void)DriveBackupManager::oauth_port_from_credentials(file);
                // ADD_FAILURE records a failure without throwing, so it marks the path where the
                // expected exception did not come. An exception of another type would leave the
                // try block and fail the test as well.
                ADD_FAILURE() << "no error";
            } catch (const DriveAuthError& e) {
                EXPECT_NE(std::string(e.what()).find(c.port_error), std::string::npos) << e.what();
            }
        }
    }
    // A file that cannot be read is reported as an inspection result and not as an exception. Only
    // the start of the message is compared, as the rest depends on the cause.
    const auto missing = DriveBackupManager::inspect_credentials(root / "missing.json");
    EXPECT_EQ(missing.kind, "invalid");
    EXPECT_EQ(missing.message.rfind("credentials.json non leggibile: ", 0), 0u);
}

TEST(DriveCredentials, QueryLiteralsAndFormatters)
{
    // The literal is put in single quotes, and both the quote and the backslash inside it are
    // escaped; otherwise a name could end the literal early.
    EXPECT_EQ(query_literal("it's a\\b"), R"('it\'s a\\b')");
    EXPECT_EQ(format_size(512), "512 B");
    // Units step by 1024: 1536 / 1024 = 1.50. Speeds use the same step although their label reads
    // MB/s.
    EXPECT_EQ(format_size(1536), "1.50 KiB");
    EXPECT_EQ(format_size(3.0 * 1024 * 1024 * 1024), "3.00 GiB");
    EXPECT_EQ(format_speed(100), "100.0 B/s");
    EXPECT_EQ(format_speed(2.5 * 1024 * 1024), "2.5 MB/s");
    // Plain http is accepted for the loopback address but not for another host, https is accepted
    // for the real API host, and ftp is refused even on loopback.
    EXPECT_FALSE(allowed_endpoint("http://example.com"));
    EXPECT_TRUE(allowed_endpoint("http://127.0.0.1:9/x"));
    EXPECT_TRUE(allowed_endpoint("https://www.googleapis.com"));
    EXPECT_FALSE(allowed_endpoint("ftp://127.0.0.1/"));
    // The override goes through the same kind of check: an http address on a remote host makes
    // api_base_url throw instead of being used.
    test::ScopedEnv env("QUIVERLY_DRIVE_API_BASE_URL", "http://drive.example.com");
    EXPECT_THROW((void)api_base_url(), DriveApiError);
}

// --- DriveLoopback -----------------------------------------------------------------------------------------

TEST_F(DriveTest, LoopbackUrlComesFirstThenTheShortLimitFails)
{
    // The flow is built directly from the credentials file, so the listener can be tested without
    // a manager or a token file. Nobody opens the URL here; the 0.01 second limit ends the wait,
    // yet the callback has already stored the URL for the checks below.
    const OAuthFlow flow = load_flow(creds, SCOPES());
    std::string url;
    try {
        (void)DriveBackupManager::run_local_server_with_callback(
            flow, 0, [&](const std::string& u) { url = u; }, 0.01);
        ADD_FAILURE() << "no error";
    } catch (const DriveAuthError& e) {
        EXPECT_STREQ(e.what(),
                     "Autenticazione Google Drive non completata: il browser non ha restituito il codice a "
                     "Quiverly.");
    }
    ASSERT_EQ(url.rfind(drive->base_url() + "/o/oauth2/auth?", 0), 0u) << url;
    // Base64url carries 6 bits per character, so 128 bits need 22 characters, as 21 would hold
    // only 126.
    EXPECT_GE(param(url, "state").size(), 22u); // 128 bits or more, base64url
    // A SHA-256 digest has 256 bits, which makes 43 base64url characters without padding.
    EXPECT_EQ(param(url, "code_challenge").size(), 43u);
    EXPECT_EQ(param(url, "code_challenge_method"), "S256");
    EXPECT_EQ(param(url, "access_type"), "offline");
    EXPECT_EQ(param(url, "prompt"), "consent");
    EXPECT_EQ(param(url, "scope"), "https://www.googleapis.com/auth/drive.file");
    // Only the prefix is compared, because port 0 leaves the actual port to the system.
    EXPECT_EQ(param(url, "redirect_uri").rfind("http://localhost:", 0), 0u);
}

TEST_F(DriveTest, ForgedCallbacksAreRefusedAndTheGenuineOneStillWorks)
{
    const OAuthFlow flow = load_flow(creds, SCOPES());
    std::vector<long> statuses;
    std::thread browser;
    const Credentials got = DriveBackupManager::run_local_server_with_callback(
        flow,
        0,
        [&](const std::string& url) {
            browser = std::thread([&statuses, url] {
                const std::string redirect = param(url, "redirect_uri");
                http::HttpClient client;
                // In order: a wrong state, no state, the right state with neither code nor error,
                // and another path. The last one relies on the redirect URI ending in a slash. The
                // listener must answer all four and keep waiting, or the real redirect from
                // play_browser would find nobody there.
                for (const std::string& target : {redirect + "?code=forged&state=wrong",
                                                  redirect + "?code=forged",
                                                  redirect + "?state=" + param(url, "state"),
                                                  redirect + "favicon.ico"}) {
                    auto answer = client.get(target);
                    // A refusal may arrive as the client's error value, so the status is taken
                    // from whichever side is filled.
                    statuses.push_back(answer ? answer.value().status : answer.error().status);
                }
                play_browser(url);
            });
        },
        20.0);
    // The join has to come before statuses is read, since the thread fills that vector without a
    // lock.
    browser.join();
    EXPECT_EQ(statuses, (std::vector<long>{400, 400, 400, 404}));
    EXPECT_FALSE(got.access_token.empty());
    EXPECT_FALSE(got.refresh_token.empty());
}

TEST_F(DriveTest, GooglesErrorAnswerWithTheStateEndsTheFlow)
{
    const OAuthFlow flow = load_flow(creds, SCOPES());
    std::thread browser;
    try {
        (void)DriveBackupManager::run_local_server_with_callback(
            flow,
            0,
            [&](const std::string& url) {
                // Answers as the consent page does when the user declines. Because the state
                // matches, the error is accepted as genuine and ends the wait with an exception
                // carrying the error code, well before the 20 second limit.
                browser = std::thread([url] {
                    http::HttpClient client;
                    (void)client.get(param(url, "redirect_uri"),
                                     {{"error", "access_denied"}, {"state", param(url, "state")}});
                });
            },
            20.0);
        ADD_FAILURE() << "no error";
    } catch (const DriveAuthError& e) {
        EXPECT_NE(std::string(e.what()).find("access_denied"), std::string::npos) << e.what();
    }
    browser.join();
}

// Checks the fake itself: the other sign-in tests prove something about PKCE only if the server
// enforces it.
TEST_F(DriveTest, TokenEndpointRefusesAWrongVerifierAndAReusedCode)
{
    // Stands in for the application's redirect listener and records what it receives, so the test
    // can take the code and send its own token requests.
    test::FixtureHttpServer catcher({test::FixtureRoute{"GET", "/cb", {}, {}, {200, {}, "ok"}}});
    const std::string redirect = catcher.base_url() + "/cb";
    const std::string verifier = "a-verifier-of-enough-length-0123456789abcdefghij";
    http::HttpClient client;
    auto consent = [&](const http::Params& extra) {
        http::Params query = {{"response_type", "code"},
                              {"client_id", "client-1.apps"},
                              {"redirect_uri", redirect},
                              {"state", "st"}};
        query.insert(query.end(), extra.begin(), extra.end());
        return client.get(drive->base_url() + "/o/oauth2/auth", query);
    };
    auto plain = consent({{"code_challenge", verifier}, {"code_challenge_method", "plain"}});
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().status, 400);

    ASSERT_TRUE(consent({{"code_challenge", crypto::base64url_encode(crypto::sha256(verifier), false)},
                         {"code_challenge_method", "S256"}})
                    .ok());
    // A single recorded request shows that the refused "plain" attempt was never redirected here
    // with a code.
    const auto seen = catcher.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query_value("state"), "st");
    const std::string code = seen[0].query_value("code");
    auto exchange = [&](const std::string& v, const std::string& uri) {
        return client.post_form(drive->base_url() + "/token",
                                {{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"code_verifier", v},
                                 {"redirect_uri", uri},
                                 {"client_id", "client-1.apps"},
                                 {"client_secret", "x"}});
    };
    // The order matters. Neither a wrong verifier nor a wrong redirect URI uses up the code, so
    // the third exchange still succeeds; the fourth repeats it exactly and fails only because the
    // code has been spent.
    EXPECT_EQ(exchange(verifier + "x", redirect).error().status, 400);
    EXPECT_EQ(exchange(verifier, redirect + "/other").error().status, 400);
    ASSERT_TRUE(exchange(verifier, redirect).ok());
    EXPECT_EQ(exchange(verifier, redirect).error().status, 400); // a code is good once
}

TEST_F(DriveTest, AuthorizeWritesAnOwnerOnlyTokenFileAndNoSecretIsLogged)
{
    DriveBackupManager manager;
    EXPECT_FALSE(manager.is_authorized());
    authorize(manager);
    EXPECT_TRUE(manager.is_authorized());

    // Defines a zero-initialised variable named st of the POSIX type; the braces are its
    // initialiser and declare no new type.
    struct stat st
    {
    };

    ASSERT_EQ(::stat(token.c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode and keeps the permissions: 0600 is read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const json saved = json::parse(read_text(token));
    for (const char* key : {"access_token", "refresh_token", "expiry", "client_id", "token_uri", "scopes"})
        EXPECT_TRUE(saved.contains(key)) << key;
    EXPECT_FALSE(saved.contains("client_secret"));
    // The fake's own log keeps parameter names with masked values.
    const std::string log = read_text(root / "drive" / "requests.jsonl");
    EXPECT_EQ(log.find("s3cr3t-client"), std::string::npos);
    EXPECT_EQ(log.find(saved["access_token"].get<std::string>()), std::string::npos);
    // Finding the masked entry proves that the token exchange was logged at all, so the two
    // absence checks above do not pass on an empty log.
    EXPECT_NE(log.find("\"code_verifier\":\"***\""), std::string::npos);

    // A second manager reloads the saved token without a browser.
    DriveBackupManager again;
    again.authorize(
        creds, token, false, [](const std::string&) { ADD_FAILURE() << "asked the browser"; }, 1.0);
    EXPECT_TRUE(again.is_authorized());
}

TEST_F(DriveTest, OperationsBeforeAuthorisationAndBadArguments)
{
    DriveBackupManager manager;
    EXPECT_THROW((void)manager.ensure_folder(), DriveAuthError);
    EXPECT_THROW((void)manager.list_backups(), DriveAuthError);
    try {
        manager.authorize(root / "none.json", token);
        ADD_FAILURE();
    } catch (const DriveAuthError& e) {
        EXPECT_STREQ(e.what(), "credentials.json non trovato. Seleziona il file credenziali OAuth Desktop.");
    }
    try {
        manager.authorize(creds, "");
        ADD_FAILURE();
    } catch (const DriveAuthError& e) {
        EXPECT_STREQ(e.what(), "token_json_path vuoto (serve un percorso dove salvare drive_token.json).");
    }
    // The two failed attempts leave the manager usable, and from here on the errors are of the API
    // type, not the authorisation type.
    authorize(manager);
    try {
        (void)manager.upload_backup(root / "missing.zip");
        ADD_FAILURE();
    } catch (const DriveApiError& e) {
        EXPECT_STREQ(e.what(), "File locale non trovato per upload.");
    }
    try {
        (void)manager.upload_backup(root.path());
        ADD_FAILURE();
    } catch (const DriveApiError& e) {
        EXPECT_STREQ(e.what(), "Il path di upload è una cartella, serve un file.");
    }
    EXPECT_THROW(manager.download_file("", root / "x"), DriveApiError);
    // An unknown id fails after a destination has been given, and neither the final file nor its
    // ".partial" companion may remain.
    EXPECT_THROW(manager.download_file("nope", root / "out" / "x.zip"), DriveApiError);
    EXPECT_FALSE(fs::exists(root / "out" / "x.zip"));
    EXPECT_FALSE(fs::exists(root / "out" / "x.zip.partial"));
}

// --- DriveTransport ----------------------------------------------------------------------------------------

TEST_F(DriveTest, SpaceCheckRefusesBeforeSendingThenReplacesKeepingTheId)
{
    DriveBackupManager manager;
    authorize(manager);
    const std::string first =
        manager.upload_backup(make_file("backup.zip", 80 * U), DEFAULT_FOLDER_NAME, true, {}, {}, kChunk);
    // Replacing counts only the growth: 100 - 80 = 20 KiB are needed and 10 are free, so the
    // upload is refused. The message's "aggiuntivo" figure is this growth, not the 10 KiB
    // shortfall.
    test::fake_drive_set(root / "drive", "quota_limit", 90 * U); // 80 used, 10 free
    // Empties the log so that the check below sees only requests of the refused upload.
    fs::remove(root / "drive" / "requests.jsonl");
    const fs::path bigger = make_file("backup.zip", 100 * U, 'b');
    try {
        (void)manager.upload_backup(bigger, DEFAULT_FOLDER_NAME, true, {}, {}, kChunk);
        ADD_FAILURE() << "not refused";
    } catch (const DriveApiError& e) {
        EXPECT_STREQ(
            e.what(),
            "Spazio Google Drive insufficiente.\nFile da caricare: 100.00 KiB.\nSpazio libero su Drive: "
            "10.00 KiB.\nSpazio aggiuntivo richiesto: 20.00 KiB.\n\nLibera spazio su Google Drive, svuota "
            "il cestino, elimina vecchi backup cloud oppure collega un account con piu' spazio.");
    }
    for (const auto& r : requests_of(root / "drive"))
        EXPECT_EQ(r["path"].get<std::string>().rfind("/upload/", 0), std::string::npos) << r.dump();

    // Now 30 KiB are free, enough for the 20 of growth though less than the full 100. A check
    // against the whole file size would wrongly refuse this upload.
    test::fake_drive_set(root / "drive", "quota_limit", 110 * U); // 30 free
    std::vector<std::array<std::int64_t, 3>> progress;
    std::vector<std::string> stages;
    const std::string second = manager.upload_backup(
        bigger,
        DEFAULT_FOLDER_NAME,
        true,
        [&](int p, double, std::int64_t done, std::int64_t total) {
            progress.push_back({p, done, total});
        },
        [&](const std::string& s) { stages.push_back(s); },
        kChunk);
    EXPECT_EQ(second, first);
    const json files = json::parse(files_json());
    int named = 0;
    for (const auto& f : files)
        if (f["name"] == "backup.zip") {
            ++named;
            EXPECT_EQ(f["size"], 100 * U);
        }
    EXPECT_EQ(named, 1);
    // At least one report must lie between the opening 0 percent and the closing 100 percent.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), (std::array<std::int64_t, 3>{0, 0, 100 * U}));
    EXPECT_EQ(progress.back(), (std::array<std::int64_t, 3>{100, 100 * U, 100 * U}));
    EXPECT_EQ(stages, (std::vector<std::string>{"Upload in corso...", "Upload completato."}));

    // Without a limit there is no check, whatever the usage says.
    test::fake_drive_set(root / "drive", "quota_limit", 0);
    test::fake_drive_set(root / "drive", "quota_usage", 1000000 * U);
    EXPECT_FALSE(
        manager.upload_backup(make_file("other.zip", 3 * U), DEFAULT_FOLDER_NAME, true, {}, {}, kChunk)
            .empty());
    // Free space is also reported as 0 for an account without a limit, so 0 alone must not be
    // taken to mean a full drive.
    EXPECT_EQ(manager.get_storage_quota()["free"], 0);
}

TEST_F(DriveTest, QuotaExceededAnswerGetsTheFriendlyText)
{
    DriveBackupManager manager;
    authorize(manager);
    (void)manager.upload_backup(make_file("a.zip", 10 * U), DEFAULT_FOLDER_NAME, true, {}, {}, kChunk);
    // Usage equals the limit, so the upload goes ahead and the server's own refusal has to be
    // translated into the readable text.
    test::fake_drive_set(root / "drive", "quota_limit", 10 * U); // full: free is 0, the check cannot tell
    try {
        (void)manager.upload_backup(make_file("b.zip", 5 * U), DEFAULT_FOLDER_NAME, true, {}, {}, kChunk);
        ADD_FAILURE();
    } catch (const DriveApiError& e) {
        EXPECT_STREQ(
            e.what(),
            "Spazio Google Drive insufficiente.\nL'account collegato ha superato la quota disponibile: "
            "elimina file/backup da Drive, svuota il cestino oppure collega un account con piu' spazio.");
    }
    // A permission error without a quota reason keeps the plain "prefix: error" form, and so does
    // a body that is not JSON or even valid UTF-8; neither may throw.
    EXPECT_EQ(friendly_http_error("P", "E", R"({"error": {"errors": [], "status": "PERMISSION_DENIED"}})"),
              "P: E");
    EXPECT_EQ(friendly_http_error("P", "E", "\xff\xfe not json"), "P: E");
}

TEST_F(DriveTest, ListingGivesTheNewestAcrossPages)
{
    DriveBackupManager manager;
    authorize(manager);
    for (int i = 0; i < 250; ++i)
        (void)manager.upload_backup(
            make_file("b" + std::to_string(i) + ".zip", 1), DEFAULT_FOLDER_NAME, false, {}, {}, kChunk);
    fs::remove(root / "drive" / "requests.jsonl");
    const auto items = manager.list_backups(DEFAULT_FOLDER_NAME, 200);
    ASSERT_EQ(items.size(), 200u);
    // Uploads ran from b0 to b249, so newest first gives b249 at index 0 and b50 at index 199.
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].name, "b" + std::to_string(249 - i) + ".zip");
    EXPECT_EQ(items[0].size, 1);
    EXPECT_GT(items[0].modified_time, items[1].modified_time);
    int pages = 0;
    for (const auto& r : requests_of(root / "drive"))
        if (r["path"] == "/drive/v3/files" && r["query"].contains("orderBy")) {
            ++pages;
            EXPECT_EQ(r["query"]["orderBy"], "modifiedTime desc");
            EXPECT_EQ(r["query"]["pageSize"], "200");
        }
    // Both requests ask for 200 entries, yet two are needed to collect 200. The client must
    // therefore follow the next page and not assume that a page comes back full.
    EXPECT_EQ(pages, 2);
    // A limit of 0 means no limit, so all 250 come back. This call comes after the page count so
    // as not to add to it.
    EXPECT_EQ(manager.list_backups(DEFAULT_FOLDER_NAME, 0).size(), 250u);
}

TEST_F(DriveTest, FolderNamesBlankAndQuotedAreFoundAgain)
{
    DriveBackupManager manager;
    authorize(manager);
    // A blank name falls back to the default folder, which the lookup by DEFAULT_FOLDER_NAME
    // confirms below by giving the same id.
    const std::string blank = manager.ensure_folder("   ");
    const std::string odd = manager.ensure_folder(R"(it's a\folder)");
    DriveBackupManager fresh; // no cache: the search itself must find them
    authorize(fresh);
    EXPECT_EQ(fresh.ensure_folder(DEFAULT_FOLDER_NAME), blank);
    // Surrounding spaces are trimmed before the search, and the quote and backslash must be
    // escaped in it. A failed search would show up as another id and a third folder.
    EXPECT_EQ(fresh.ensure_folder(R"( it's a\folder )"), odd);
    int folders = 0;
    for (const auto& f : json::parse(files_json())) {
        if (f["mimeType"] == "application/vnd.google-apps.folder") {
            ++folders;
            EXPECT_TRUE(f["name"] == DEFAULT_FOLDER_NAME || f["name"] == R"(it's a\folder)") << f.dump();
        }
    }
    EXPECT_EQ(folders, 2);
}

TEST_F(DriveTest, DownloadWithAndWithoutASize)
{
    DriveBackupManager manager;
    authorize(manager);
    // 3 * 256 + 17 = 785 bytes, so the last chunk is a short one of 17 bytes.
    const std::string content = bytes_of(3 * kChunk + 17, 'z');
    write_text(root / "local" / "d.zip", content);
    const std::string id =
        manager.upload_backup(root / "local" / "d.zip", DEFAULT_FOLDER_NAME, true, {}, {}, kChunk);
    for (const bool hide : {false, true}) {
        SCOPED_TRACE(hide);
        test::fake_drive_set(root / "drive", "hide_size", hide ? 1 : 0);
        // Each pass has its own directory, not yet created, so the second cannot pass on the first
        // one's file and the download has to make the parent folders.
        const fs::path dest = root / "restore" / (hide ? "b" : "a") / "d.zip";
        std::vector<std::array<std::int64_t, 3>> progress;
        EXPECT_EQ(manager.download_file(
                      id,
                      dest,
                      [&](int p, double, std::int64_t done, std::int64_t total) {
                          progress.push_back({p, done, total});
                      },
                      {},
                      kChunk),
                  dest);
        EXPECT_EQ(read_text(dest), content);
        EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
        const auto n = static_cast<std::int64_t>(content.size());
        ASSERT_FALSE(progress.empty());
        // With the size hidden the first report gives a total of 0 for unknown; the last one still
        // gives the real total, taken from the bytes received.
        EXPECT_EQ(progress.front(), (std::array<std::int64_t, 3>{0, 0, hide ? 0 : n}));
        EXPECT_EQ(progress.back(), (std::array<std::int64_t, 3>{100, n, n}));
        // The percentage must rise with every report. Only the final one may repeat the value
        // before it, for example 100 after 100, because 1 is subtracted there.
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GT(progress[i][0], progress[i - 1][0] - (i + 1 == progress.size() ? 1 : 0));
    }
}

TEST_F(DriveTest, ExpiredAccessTokenIsRefreshedOnceAndTheCallRetried)
{
    // Replaces the server from SetUp with one whose access tokens last a single second; the 1200
    // ms sleep below outlasts it.
    start(1);
    DriveBackupManager manager;
    authorize(manager);
    const std::string refresh = json::parse(read_text(token))["refresh_token"];
    // The saved token claims a long life, so only Drive's 401 can tell it has run out.
    json saved = json::parse(read_text(token));
    saved["expiry"] = "2200-01-01T00:00:00Z";
    write_text(token, saved.dump());
    // Created after the edit, because the far-off expiry takes effect only when the token is
    // loaded from the file.
    DriveBackupManager reloaded;
    reloaded.authorize(
        creds, token, false, [](const std::string&) { ADD_FAILURE() << "asked the browser"; }, 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    fs::remove(root / "drive" / "requests.jsonl");
    EXPECT_FALSE(reloaded.ensure_folder().empty());
    int refreshes = 0, unauthorised_then_retried = 0;
    for (const auto& r : requests_of(root / "drive")) {
        if (r["path"] == "/token") {
            ++refreshes;
            EXPECT_EQ(r["form"]["grant_type"], "refresh_token");
            EXPECT_EQ(r["form"]["refresh_token"], "***");
        } else {
            // Counts every request other than to the token endpoint. The least possible is two,
            // the refused call and its repeat; creating the folder can add more, hence the lower
            // bound.
            ++unauthorised_then_retried;
        }
    }
    EXPECT_EQ(refreshes, 1);
    EXPECT_GE(unauthorised_then_retried, 2);
    // The refresh answer had no refresh token: the old one is kept.
    EXPECT_EQ(json::parse(read_text(token))["refresh_token"], refresh);
}

TEST_F(DriveTest, ConnectionDroppedMidChunkResumesFromTheSessionsRange)
{
    DriveBackupManager manager;
    authorize(manager);
    const std::string content = bytes_of(4 * kChunk + 5, 'q');
    write_text(root / "local" / "r.zip", content);
    (void)manager.ensure_folder();
    // Set only after the folder exists, so the drop hits the upload itself. The value 100 is below
    // the chunk size of 256, which places the break inside a chunk.
    test::fake_drive_set(root / "drive", "drop_after", 100);
    const std::string id =
        manager.upload_backup(root / "local" / "r.zip", DEFAULT_FOLDER_NAME, true, {}, {}, kChunk);
    // Comparing the stored blob byte for byte catches a resume from the wrong offset, which would
    // repeat or skip part of the pattern.
    EXPECT_EQ(read_text(root / "drive" / "blobs" / id), content);
    bool asked = false;
    for (const auto& r : requests_of(root / "drive"))
        asked = asked || (r.contains("content_range") &&
                          r["content_range"] == "bytes */" + std::to_string(content.size()));
    EXPECT_TRUE(asked);
}

} // namespace
} // namespace qv::backup::gdrive
