/*
 * Checks the public catalogue address in three stages: tidying the typed text, judging it by rules
 * alone, and probing it over HTTP. The probing tests run a local fixture server that answers
 * /healthz and /catalog and records the requests it gets. As such a server is plain HTTP on
 * loopback, which the normal rules refuse, the tests that need an answer pass the relaxed options
 * from loopback(). The refusal test keeps the normal rules and proves that no request went out.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "bot/admin/catalog_url.h"
#include "support/fixture_http_server.h"

namespace qv::bot::admin {
namespace {

TEST(CatalogUrl, NormalisingTrimsTrailingSlashesAndAddsTheScheme)
{
    EXPECT_EQ(normalize_catalog_public_url("  media.example.org///  "), "https://media.example.org");
    EXPECT_EQ(normalize_catalog_public_url("http://x.example/"), "http://x.example");
    EXPECT_EQ(normalize_catalog_public_url(" \t "), "");
}

TEST(CatalogUrl, TheFirstRuleThatAppliesDecides)
{
    struct Case
    {
        const char* input;
        bool valid;
        std::string text; // the address, or the refusal's start
    };

    const Case cases[] = {
        {"", true, ""},
        {"media.example.org/", true, "https://media.example.org"},
        {"https://media.example.org/base", true, "https://media.example.org/base"},
        {"https://media.example.org/catalogo", true, "https://media.example.org/catalogo"},
        {"http://media.example.org", false, "Il catalogo MiniApp deve usare HTTPS. Esempio: https://"},
        {"ftp://localhost/catalog", false, "Il catalogo MiniApp deve usare HTTPS."},
        {"https://:8443", false, "URL catalogo non valida: manca il dominio."},
        {"https://user@:443/x", false, "URL catalogo non valida: manca il dominio."},
        {"https://LOCALHOST:8443", false, "Non usare localhost o IP locali"},
        {"https://[::1]/", false, "Non usare localhost o IP locali"},
        {"0.0.0.0", false, "Non usare localhost o IP locali"},
        {"https://127.0.0.1/catalog", false, "Non usare localhost o IP locali"},
        {"https://media.example.org/catalog", false, "Inserisci solo la base URL, senza /catalog. Esempio: "},
        {"https://media.example.org/catalog/?x=1", false, "Inserisci solo la base URL, senza /catalog."},
    };
    for (const auto& c : cases) {
        // For a refusal, rfind with position 0 tests for a prefix only, so the table need not
        // repeat the whole message.
        const auto check = validate_catalog_public_url(c.input);
        EXPECT_EQ(check.valid, c.valid) << c.input;
        if (c.valid)
            EXPECT_EQ(check.text, c.text) << c.input;
        else
            EXPECT_EQ(check.text.rfind(c.text, 0), 0u) << c.input << " -> " << check.text;
    }
}

TEST(CatalogUrlTest, LocalAndPrivateHosts)
{
    // Hosts come bare, without the brackets a URL puts around IPv6. The list covers loopback,
    // unspecified, private and link-local ranges, and an IPv4 address mapped into IPv6, which has
    // to be judged by the IPv4 part inside it.
    for (const char* host : {"localhost",
                             "127.0.0.1",
                             "::1",
                             "0.0.0.0",
                             "10.1.2.3",
                             "192.168.1.10",
                             "172.16.0.1",
                             "169.254.1.1",
                             "fe80::1",
                             "fd00::5",
                             "::ffff:192.168.0.1",
                             "127.9.9.9"})
        EXPECT_TRUE(is_local_or_private_host(host)) << host;
    // A name that cannot be resolved is not called local, so the refusal about local addresses is
    // kept for hosts known to be local.
    for (const char* host : {"8.8.8.8", "2a00:1450:4001::1", "name-that-does-not-resolve.invalid"})
        EXPECT_FALSE(is_local_or_private_host(host)) << host;
}

TEST(CatalogUrlTest, RefusalsBeforeAnyCall)
{
    // Needs no routes: it lends its plain HTTP address to one case and shows through its empty
    // request list that the refusal came before any connection.
    test::FixtureHttpServer server;
    EXPECT_EQ(test_catalog_url("").message.rfind("Inserisci una URL pubblica HTTPS, esempio https://", 0),
              0u);
    const auto plain = test_catalog_url(server.base_url());
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.message, "Telegram MiniApp richiede HTTPS. Usa https://, non http://.");
    EXPECT_EQ(test_catalog_url("https://:8443/").message, "URL non valida: manca il dominio.");
    const auto local = test_catalog_url("https://localhost");
    EXPECT_FALSE(local.ok);
    EXPECT_EQ(local.message,
              "Il dominio punta a un indirizzo locale/privato. Da Telegram non sara' raggiungibile.");
    EXPECT_TRUE(server.requests().empty());
}

/// The loopback fixture, reached over plain HTTP with the host check turned off.
CatalogTestOptions loopback()
{
    CatalogTestOptions options;
    // The fixture listens on a loopback address, which the normal check would refuse before
    // sending anything.
    options.is_local = [](std::string_view) {
        return false;
    };
    options.require_https = false;
    options.timeout = std::chrono::milliseconds(8000);
    return options;
}

TEST(CatalogUrlTest, HealthzOrTheCatalogueRefusalPassesAnythingElseFails)
{
    struct Case
    {
        int health;
        int catalog;
        std::string catalog_body;
        bool ok;
        std::string message; // after the base
    };

    // A 200 from /healthz settles the matter, so the 404 for /catalog in the first row is never
    // seen. Otherwise /catalog must give both a refusal status and a known refusal text: 400 with
    // "Bad request" fails on the text, 200 with "Cartella mancante" on the status.
    const Case cases[] = {
        {200, 404, "", true, "/healthz risponde correttamente."},
        {404, 400, "Cartella mancante", true, "/catalog raggiunge Quiverly. /healthz ha risposto 404."},
        {503,
         403,
         "<p>Token catalogo non valido</p>",
         true,
         "/catalog raggiunge Quiverly. /healthz ha risposto 503."},
        {404, 400, "Bad request", false, ""},
        {404, 200, "Cartella mancante", false, ""},
    };
    for (const auto& c : cases) {
        test::FixtureHttpServer server({
            {"GET", "/healthz", {}, {}, {c.health, {}, "salute"}},
            {"GET", "/catalog", {}, {}, {c.catalog, {}, c.catalog_body}},
        });
        // The extra slash must be trimmed before the paths are added; the expected messages quote
        // the base without it.
        const auto result = test_catalog_url(server.base_url() + "/", loopback());
        EXPECT_EQ(result.ok, c.ok) << c.health << " " << c.catalog;
        if (c.ok)
            EXPECT_EQ(result.message, "OK: " + server.base_url() + c.message);
        else
            EXPECT_EQ(result.message,
                      "URL raggiunta ma non sembra Quiverly: /healthz=" + std::to_string(c.health) +
                          ", /catalog=" + std::to_string(c.catalog) + ".");
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // Proves that /catalog is asked only after /healthz has failed to answer 200.
        EXPECT_EQ(requests.size(), c.health == 200 ? 1u : 2u);
        for (const auto& request : requests) {
            EXPECT_EQ(request.header("user-agent"), "Quiverly-Catalog-Check/1.0");
            EXPECT_EQ(request.header("accept"), "text/plain,text/html,*/*");
        }
    }
}

TEST(CatalogUrlTest, OnlyTheFirst512BytesOfTheBodyAreRead)
{
    // The marker lies past byte 512 of a 600-byte body: the test must not see it.
    test::FixtureHttpServer cut({
        {"GET", "/healthz", {}, {}, {404, {}, ""}},
        {"GET", "/catalog", {}, {}, {400, {}, std::string(583, 'x') + "Cartella mancante"}},
    });
    const auto late = test_catalog_url(cut.base_url(), loopback());
    EXPECT_FALSE(late.ok) << late.message;
    // The same 600 bytes with the 17-character marker in front. Passing here shows that the
    // position of the marker decided the first case, not the size of the body.
    test::FixtureHttpServer early({
        {"GET", "/healthz", {}, {}, {404, {}, ""}},
        {"GET", "/catalog", {}, {}, {400, {}, "Cartella mancante" + std::string(583, 'x')}},
    });
    EXPECT_TRUE(test_catalog_url(early.base_url(), loopback()).ok);
}

TEST(CatalogUrlTest, AConnectionFailureSaysSo)
{
    // Declared outside the block because the address has to outlive the server. When the block
    // ends the server is destroyed, and the probe then meets an address where it no longer
    // listens.
    std::string base;
    {
        test::FixtureHttpServer gone;
        base = gone.base_url();
    }
    const auto result = test_catalog_url(base, loopback());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.rfind("Connessione fallita: ", 0), 0u) << result.message;
}

} // namespace
} // namespace qv::bot::admin
