#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/crypto/base64.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "storage/index/search_fts.h"
#include "streaming/catalogue/catalog_queries.h"
#include "streaming/catalogue/catalog_routes.h"
#include "streaming/http/http_server.h"
#include "streaming/http/route_table.h"
#include "streaming/tokens/catalog_token.h"
#include "support/http_test_client.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::streaming::catalogue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tokens::sign_catalog_token;
using tokens::verify_catalog_token;

constexpr std::int64_t kNow = 1700000000;

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string error_of(const Result<json>& result)
{
    return result.ok() ? std::string("ok") : result.error().message;
}

TEST(Catalogue, TokensCarryTheirFolderUntilTheyExpire)
{
    qv::test::TempDataRoot root;
    qv::test::write_text_file(
        root / "plugin" / "bot" / "config.json",
        R"({"bot_token": "111:aaa", "BOT_CATALOG_PUBLIC_BASE_URL": " https://cat.example.org// "})");
    const auto token = sign_catalog_token(" F1 ", 42, std::nullopt, kNow);
    ASSERT_TRUE(token.ok()) << token.error().message;
    const auto payload = verify_catalog_token(*token, std::string_view("F1"), kNow + 604800);
    ASSERT_TRUE(payload.ok()) << payload.error().message;
    EXPECT_EQ(*payload, json({{"e", kNow + 604800}, {"f", "F1"}, {"u", 42}}));
    // The payload's bytes: sorted keys, no blanks, \u escapes.
    const auto raw = *crypto::base64url_decode(*token + std::string((4 - token->size() % 4) % 4, '='));
    EXPECT_EQ(raw.substr(0, raw.size() - 16), R"({"e":1700604800,"f":"F1","u":42})");
    const auto accented = sign_catalog_token("Caff\u00e8", std::nullopt, std::nullopt, kNow);
    const auto accented_raw =
        *crypto::base64url_decode(*accented + std::string((4 - accented->size() % 4) % 4, '='));
    EXPECT_EQ(accented_raw.substr(0, accented_raw.size() - 16), R"({"e":1700604800,"f":"Caff\u00e8"})");

    std::string altered = *token;
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    const auto short_token = crypto::base64url_encode(raw.substr(0, 16), false);
    EXPECT_EQ(error_of(verify_catalog_token(*token, std::nullopt, kNow + 604801)), "token catalogo scaduto");
    EXPECT_EQ(error_of(verify_catalog_token(*token, std::string_view("F2"), kNow)),
              "token catalogo non coerente");
    EXPECT_EQ(error_of(verify_catalog_token(altered, std::nullopt, kNow)), "firma catalogo non valida");
    EXPECT_EQ(error_of(verify_catalog_token(short_token, std::nullopt, kNow)), "token catalogo non valido");
    EXPECT_FALSE(verify_catalog_token("not base64!", std::nullopt, kNow).ok());
    const auto brief = sign_catalog_token("F1", std::nullopt, 10, kNow);
    EXPECT_EQ(verify_catalog_token(*brief, std::nullopt, kNow)->at("e"), kNow + 60);

    const auto link = tokens::catalog_url("F 1&x", std::string_view("@qv_bot"), std::nullopt, kNow);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->rfind("https://cat.example.org/catalog?folder=F+1%26x&t=", 0), 0u) << *link;
    EXPECT_EQ(link->substr(link->size() - 11), "&bot=qv_bot");

    // A new bot token invalidates every token issued before.
    qv::test::write_text_file(root / "plugin" / "bot" / "config.json", R"({"bot_token": "222:bbb"})");
    EXPECT_EQ(error_of(verify_catalog_token(*token, std::nullopt, kNow)), "firma catalogo non valida");
    EXPECT_FALSE(tokens::catalog_public_base_configured());
    EXPECT_EQ(tokens::catalog_base_url().error().message, "BOT_CATALOG_PUBLIC_BASE_URL non configurato");

    // Without a bot token an installation secret, owner-only, signs.
    fs::remove(root / "plugin" / "bot" / "config.json");
    const auto without = sign_catalog_token("F1", std::nullopt, std::nullopt, kNow);
    ASSERT_TRUE(without.ok());
    EXPECT_TRUE(verify_catalog_token(*without, std::string_view("F1"), kNow).ok());

    struct stat info
    {
    };

    ASSERT_EQ(::stat((root / "plugin" / "server" / "catalog.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const tokens::CatalogCursor cursor{"film \u00e8", "f1", "folder"};
    const auto decoded = tokens::decode_catalog_cursor(tokens::encode_catalog_cursor(cursor));
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    EXPECT_EQ((*decoded)->name, cursor.name);
    EXPECT_EQ((*decoded)->id, "f1");
    EXPECT_FALSE(tokens::decode_catalog_cursor(crypto::base64url_encode("[1]", false))->has_value());
    EXPECT_FALSE(tokens::decode_catalog_cursor("%%%").ok());

    struct LimitCase
    {
        std::optional<std::string> text;
        std::int64_t limit;
    };

    for (const auto& c : {LimitCase{std::nullopt, 80},
                          LimitCase{"0", 1},
                          LimitCase{"1000", 200},
                          LimitCase{"x", 80},
                          LimitCase{"15", 15}})
        EXPECT_EQ(catalog_limit(c.text), c.limit) << c.text.value_or("none");
}

/// An index with a small library, served by the real route table on a loopback port.
class CatalogueRoutes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::write_text_file(m_root / "plugin" / "bot" / "config.json", R"({"bot_token": "111:aaa"})");
        ASSERT_TRUE(storage::index::create_tables(db()).ok());
        folder("fa", "Film", "0000000000");
        folder("f1", "Film_2020", "fa");
        folder("f2", "FilmX2020", "fa");
        folder("f3", "Extra", "f2");
        folder("f5", "Cestino", "fa");
        folder("big", "Tanti", "fa");
        SQLite::Database conn(db().string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(conn);
        file(conn, "1", "-100777", "alpha.mkv", "f1");
        file(conn, "2", "-100777", "alpha.mkv", "f3");
        file(conn, "3", "-100777", "beta.mp3", "f1");
        file(conn, "gAAAAABk", "gAAAAABz", "alpha cifrato.mkv", "f1");
        for (int i = 0; i < 80; ++i)
            file(conn, std::to_string(100 + i), "-100777", "item" + std::to_string(1000 + i) + ".mkv", "big");
        transaction.commit();
        folder("z", "item1000.mkv", "big"); // a folder and a file of one name: ordered by id
        conn.exec("UPDATE folders SET status = 'deleted' WHERE id = 'f5'");

        m_routes.catalog = std::make_shared<CatalogRoutes>(
            CatalogRoutes::Options{&m_runner, [this] { return db(); }, nullptr});
        m_server = std::make_unique<http::HttpServer>(
            http::build_route_table(m_routes, qv::system_clock()), http::ServerOptions{}, qv::system_clock());
        m_loop->start();
        auto bound = m_server->listen(m_loop, "127.0.0.1", 0, 10s);
        ASSERT_TRUE(bound.ok());
        m_port = bound->port();
    }

    void TearDown() override
    {
        if (m_server)
            (void)m_server->stop(0ms);
        m_loop->stop();
        // A query still on the pool resumes on the loop's executor: join the pool while the loop exists.
        m_pool.stop();
    }

    [[nodiscard]] fs::path db() const { return m_root / "database.db"; }

    void folder(const std::string& id, const std::string& name, const std::string& parent)
    {
        const std::string path = parent == "0000000000" ? "/" + name : m_paths[parent] + "/" + name;
        m_paths[id] = path;
        ASSERT_TRUE(storage::index::insert_folder(db(), {id, name, path, parent, std::nullopt}).ok());
    }

    static void file(SQLite::Database& conn,
                     const std::string& message,
                     const std::string& channel,
                     const std::string& name,
                     const std::string& parent)
    {
        SQLite::Statement insert(
            conn,
            "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, ext, status)"
            " VALUES (?, ?, 2048, ?, ?, '.mkv', 'active')");
        insert.bind(1, message);
        insert.bind(2, channel);
        insert.bind(3, name);
        insert.bind(4, parent);
        insert.exec();
    }

    [[nodiscard]] std::string token(const std::string& folder_id) const
    {
        return tokens::form_encode(*sign_catalog_token(folder_id, std::nullopt, std::nullopt, now_seconds()));
    }

    /// A token for the folder with one character of its payload changed: its signature no longer fits.
    [[nodiscard]] std::string forged(const std::string& folder_id) const
    {
        std::string text = token(folder_id);
        text[2] = text[2] == 'A' ? 'B' : 'A';
        return text;
    }

    /// GET of a JSON route; the parsed body, or the status and text in `failure`.
    json get_json(const std::string& target)
    {
        const auto reply = qv::test::http_get(m_port, target);
        last_status = reply.status;
        last_text = reply.body;
        if (reply.status != 200)
            return nullptr;
        return json::parse(reply.body);
    }

    static std::vector<std::string> ids(const json& body)
    {
        std::vector<std::string> out;
        for (const auto& item : body.at("items"))
            out.push_back(item.at("id").get<std::string>());
        return out;
    }

    int last_status = 0;
    std::string last_text;
    qv::test::TempDataRoot m_root;
    std::map<std::string, std::string> m_paths;
    WorkerPool m_pool{2};
    WorkerPoolRunner m_runner{m_pool};
    http::RouteGroups m_routes;
    std::shared_ptr<Loop> m_loop = std::make_shared<Loop>("catalog-test");
    std::unique_ptr<http::HttpServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(CatalogueRoutes, PageAndAccessChecks)
{
    auto reply = qv::test::http_get(m_port, "/catalog");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Cartella mancante");
    reply = qv::test::http_get(m_port, "/catalog?folder=fa");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Token catalogo mancante");
    reply = qv::test::http_get(m_port, "/catalog?folder=fa&t=" + token("fa"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("Catalogo Quiverly"), std::string::npos);
    EXPECT_NE(reply.body.find("Cerca file o cartelle..."), std::string::npos);

    struct Case
    {
        std::string target;
        int status;
        std::string text;
    };

    const Case cases[] = {
        {"/api/catalog/folder?folder=f1", 403, "Token catalogo mancante"},
        {"/api/catalog/folder?folder=f2&t=" + token("f1"), 403, "Cartella fuori dal catalogo autorizzato"},
        {"/api/catalog/folder?folder=fa&t=" + token("f1"), 403, "Cartella fuori dal catalogo autorizzato"},
        {"/api/catalog/folder?folder=f5&t=" + token("fa"), 403, "Cartella fuori dal catalogo autorizzato"},
        {"/api/catalog/folder?folder=&t=" + token("fa"), 403, "Token catalogo non coerente"},
        {"/api/catalog/folder?folder=nope&t=" + token("nope"), 404, "Cartella non trovata"},
        {"/api/catalog/folder?folder=f1&t=" + token("f1") + "&cursor=%25%25",
         400,
         "Cursore catalogo non valido"},
        {"/api/catalog/folder?folder=f1&t=" + forged("f1") + "&cursor=%25%25",
         403,
         "firma catalogo non valida"},
        {"/api/catalog/search?folder=f1&q=ab", 403, "Token catalogo mancante"},
        {"/api/catalog/search?folder=f2&q=alpha&t=" + token("f1"),
         403,
         "Cartella fuori dal catalogo autorizzato"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(get_json(c.target).is_null());
        EXPECT_EQ(last_status, c.status);
        EXPECT_EQ(last_text, c.text);
    }
    // The token is checked before the index is opened: an index that cannot be read answers a bad token
    // with 403 still, a good one with the server's error.
    fs::rename(db(), m_root / "away.db");
    EXPECT_TRUE(get_json("/api/catalog/folder?folder=f1&t=" + forged("f1")).is_null());
    EXPECT_EQ(last_status, 403);
    EXPECT_TRUE(get_json("/api/catalog/folder?folder=f1&t=" + token("f1")).is_null());
    EXPECT_EQ(last_status, 500);
    fs::rename(m_root / "away.db", db());

    // A descendant opens, its breadcrumb starting at the token's folder.
    const auto extra = get_json("/api/catalog/folder?folder=f3&t=" + token("fa"));
    ASSERT_FALSE(extra.is_null()) << last_text;
    EXPECT_EQ(
        extra.at("breadcrumb"),
        json::parse(
            R"([{"id":"fa","name":"Film"},{"id":"f2","name":"FilmX2020"},{"id":"f3","name":"Extra"}])"));
    EXPECT_EQ(extra.at("folder").at("path"), "/Film/FilmX2020/Extra");
    EXPECT_EQ(extra.at("stats"), json::parse(R"({"folders_count":0,"files_count":1,"bytes":2048})"));
}

TEST_F(CatalogueRoutes, ListingPagesByNameAndId)
{
    const std::string base = "/api/catalog/folder?folder=big&t=" + token("big");
    const auto first = get_json(base + "&limit=80");
    ASSERT_FALSE(first.is_null()) << last_text;
    ASSERT_EQ(first.at("items").size(), 80u);
    ASSERT_FALSE(first.at("next_cursor").get<std::string>().empty());
    // Folder and file of one name sort together, by id: "100:-100777" before "z".
    EXPECT_EQ(ids(first)[0], "100:-100777");
    EXPECT_EQ(ids(first)[1], "z");
    EXPECT_EQ(first.at("items")[1].at("kind"), "folder");
    EXPECT_EQ(first.at("items")[1].at("icon"), "\U0001F4C1");
    const auto second = get_json(base + "&limit=80&cursor=" + first.at("next_cursor").get<std::string>());
    ASSERT_FALSE(second.is_null()) << last_text;
    EXPECT_EQ(ids(second), std::vector<std::string>{"179:-100777"});
    EXPECT_EQ(second.at("next_cursor"), "");

    EXPECT_EQ(get_json(base + "&limit=0").at("items").size(), 1u);
    EXPECT_EQ(get_json(base + "&limit=many").at("items").size(), 80u);
    const auto item = get_json(base + "&limit=1").at("items")[0];
    EXPECT_EQ(item,
              json::parse(R"({"kind":"file","id":"100:-100777","name":"item1000.mkv","icon":"🎬","path":"",
        "size_bytes":2048,"files_count":1,"folders_count":0,"ext":".mkv","message_id":"100","channel_id":"-100777",
        "date":"","deep_link":""})"));
}

TEST_F(CatalogueRoutes, AFolderWithoutAStoredPathShowsThePathOfItsNames)
{
    // Folders made by hand keep no path; the catalogue shows where they are all the same.
    {
        SQLite::Database conn(db().string(), SQLite::OPEN_READWRITE);
        conn.exec("UPDATE folders SET path = NULL WHERE id IN ('f2', 'f3')");
    }
    const auto record = get_json("/api/catalog/folder?folder=f3&t=" + token("fa"));
    ASSERT_FALSE(record.is_null()) << last_text;
    EXPECT_EQ(record.at("folder").at("path"), "Film/FilmX2020/Extra");
    const auto listing = get_json("/api/catalog/folder?folder=fa&t=" + token("fa"));
    ASSERT_FALSE(listing.is_null()) << last_text;
    bool seen = false;
    for (const auto& item : listing.at("items"))
        if (item.at("id") == "f2") {
            seen = true;
            EXPECT_EQ(item.at("path"), "Film/FilmX2020");
        } else if (item.at("kind") == "file") {
            EXPECT_EQ(item.at("path"), "") << "a listing's files carry no path";
        }
    EXPECT_TRUE(seen);
    const auto found = get_json("/api/catalog/search?folder=fa&q=ALPHA&t=" + token("fa"));
    ASSERT_FALSE(found.is_null()) << last_text;
    ASSERT_EQ(found.at("items").size(), 3u);
    EXPECT_EQ(found.at("items")[2].at("path"), "Film/FilmX2020/Extra");
    EXPECT_EQ(found.at("items")[1].at("path"), "/Film/Film_2020") << "a stored path is kept";
}

TEST_F(CatalogueRoutes, SearchStaysInsideTheAuthorisedTree)
{
    for (const bool with_index : {false, true}) {
        SCOPED_TRACE(with_index ? "full-text tables" : "plain LIKE");
        if (with_index) {
            SQLite::Database conn(db().string(), SQLite::OPEN_READWRITE);
            ASSERT_TRUE(storage::index::ensure_search_fts_index(conn)); // the store's own tables
        }
        // "Film_2020" as a LIKE prefix would also take "FilmX2020/Extra": the scope follows the tree instead.
        const auto own = get_json("/api/catalog/search?folder=f1&q=alpha&t=" + token("f1"));
        ASSERT_FALSE(own.is_null()) << last_text;
        EXPECT_EQ(ids(own), (std::vector<std::string>{"gAAAAABk:gAAAAABz", "1:-100777"}));
        EXPECT_EQ(own.at("items")[1].at("path"), "/Film/Film_2020");
        EXPECT_EQ(own.at("stats"), json::parse(R"({"folders_count":0,"files_count":2,"bytes":4096})"));
        EXPECT_EQ(own.at("next_cursor"), "");

        const auto wide = get_json("/api/catalog/search?folder=fa&q=ALPHA&bot=@qv_bot&t=" + token("fa"));
        ASSERT_FALSE(wide.is_null()) << last_text;
        EXPECT_EQ(ids(wide), (std::vector<std::string>{"gAAAAABk:gAAAAABz", "1:-100777", "2:-100777"}));
        EXPECT_EQ(wide.at("items")[0].at("deep_link"), ""); // encrypted ids give no link
        EXPECT_EQ(wide.at("items")[1].at("deep_link"), "https://t.me/qv_bot?start=f_1_-100777");
        EXPECT_EQ(wide.at("items")[2].at("path"), "/Film/FilmX2020/Extra");

        // The query's own wildcards stay wildcards; folders match by name, the searched one included.
        EXPECT_EQ(ids(get_json("/api/catalog/search?folder=f1&q=b%25mp&t=" + token("f1"))),
                  std::vector<std::string>{"3:-100777"});
        EXPECT_EQ(ids(get_json("/api/catalog/search?folder=fa&q=x2020&t=" + token("fa"))),
                  std::vector<std::string>{"f2"});
        EXPECT_TRUE(get_json("/api/catalog/search?folder=f1&q=cestino&t=" + token("fa")).at("items").empty());
    }
    // One character answers at once, token or not.
    EXPECT_EQ(get_json("/api/catalog/search?folder=f1&q=a"),
              json::parse(R"({"items":[],"next_cursor":"","breadcrumb":[],"stats":{}})"));
}

} // namespace
} // namespace qv::streaming::catalogue
