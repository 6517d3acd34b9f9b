#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/worker_pool.h"
#include "exports/webdav/webdav_handler.h"
#include "exports/webdav/webdav_routes.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/fs_tree.h"
#include "storage/index/index_db.h"
#include "streaming/http/router.h"
#include "support/http_test_client.h"
#include "support/temp_data_root.h"
#include "unit/streaming/http/server_fixture.h"

namespace qv::exports::test {

/// A file row of the fixture; size goes to peso unless `size_bytes` is given.
struct FileSpec
{
    std::string message_id;
    std::string parent;
    std::string name;
    double peso = 1;
    std::string date = "2024-05-01 10:20:30";
    std::string status = "active";
    std::string caption;
    std::int64_t size_bytes = 0;
    std::string channel_id = "-1001";
};

/// A database.db in a temporary data root (rows written with plain SQL, revision tracking installed),
/// the share over it with settings the test changes at will, and on demand a real server with the
/// share's routes on a loopback port.
class ShareWorld : public ::testing::Test
{
public:
    static constexpr const char* kPassword = "s3cret pass";

    void SetUp() override
    {
        m_db_path = m_root / "database.db";
        const auto created = storage::index::create_tables(m_db_path);
        ASSERT_TRUE(created.ok()) << created.error().message;
        m_db = std::make_unique<SQLite::Database>(m_db_path.string(), SQLite::OPEN_READWRITE);
        m_db->exec("PRAGMA recursive_triggers = ON");
        const auto tracked = storage::index::install_fs_revision_tracking(*m_db);
        ASSERT_TRUE(tracked.ok()) << tracked.error().message;
        m_config.enabled = true;
        m_config.require_auth = false;
    }

    void TearDown() override
    {
        m_server.reset();
        m_share.reset();
    }

    [[nodiscard]] SQLite::Database& db() { return *m_db; }

    void folder(const std::string& id, const std::string& parent, const std::string& name,
                const std::string& status = "active")
    {
        SQLite::Statement insert(db(),
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', ?, 'folder', ?)");
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.bind(4, status);
        insert.exec();
    }

    void file(const FileSpec& entry)
    {
        SQLite::Statement insert(db(),
                                 "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption,"
                                 " parent_id, type, ext, status, size_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, 'file', '', ?, ?)");
        insert.bind(1, entry.message_id);
        insert.bind(2, entry.channel_id);
        insert.bind(3, entry.peso);
        insert.bind(4, entry.name);
        insert.bind(5, entry.date);
        insert.bind(6, entry.caption);
        insert.bind(7, entry.parent);
        insert.bind(8, entry.status);
        insert.bind(9, entry.size_bytes);
        insert.exec();
    }

    /// A file of `size` bytes (in peso); `tweak` changes the other columns of the row.
    void file(const std::string& message_id,
              const std::string& parent,
              const std::string& name,
              double size = 1,
              const std::function<void(FileSpec&)>& tweak = {})
    {
        FileSpec entry;
        entry.message_id = message_id;
        entry.parent = parent;
        entry.name = name;
        entry.peso = size;
        if (tweak)
            tweak(entry);
        file(entry);
    }

    /// Export "Film" of folder F000000001 (made by the caller).
    void export_film(const std::string& folder_id = "F000000001", const std::string& alias = "Film")
    {
        std::lock_guard lock(m_mutex);
        m_config.exports.push_back(vfs::ExportEntry{alias, folder_id, {}});
    }

    /// Authentication on, with kPassword stored as the page would store it.
    void set_password(const std::string& password = kPassword)
    {
        const std::string salt(16, '\x2a');
        const auto hash = storage::derive_key_from_password(password, salt);
        ASSERT_TRUE(hash.ok());
        std::lock_guard lock(m_mutex);
        m_config.require_auth = true;
        m_config.auth_password_salt = crypto::base64url_encode(salt);
        m_config.auth_password_hash = *hash;
    }

    template <class Change> void configure(Change&& change)
    {
        std::lock_guard lock(m_mutex);
        change(m_config);
    }

    webdav::WebDavShare& share()
    {
        if (!m_share) {
            webdav::WebDavServices services;
            services.runner = &m_runner;
            services.config = [this] {
                std::lock_guard lock(m_mutex);
                return m_config;
            };
            services.db_path = [this] { return m_db_path; };
            services.data_root = m_root.path();
            services.settings = [] { return nlohmann::json::object(); }; // no FUSE paths of its own
            services.settings_kept = std::chrono::milliseconds(0);
            m_share = std::make_shared<webdav::WebDavShare>(std::move(services));
        }
        return *m_share;
    }

    /// The port of a real server serving the share's routes.
    std::uint16_t port()
    {
        if (!m_server) {
            share();
            auto router = std::make_shared<streaming::http::Router>();
            webdav::setup_webdav_routes(*router, m_share);
            m_server = std::make_unique<streaming::http::ServerFixture>(router);
        }
        return m_server->port;
    }

    /// "Authorization: Basic ..." of a user and password.
    static std::string basic(const std::string& user, const std::string& password)
    {
        return "Authorization: Basic " + crypto::base64_encode(user + ":" + password) + "\r\n";
    }

    /// One request over a new connection (from `from`), Connection: close.
    qv::test::HttpReply request(const std::string& method,
                                const std::string& target,
                                const std::string& headers = {},
                                const std::string& body = {},
                                const std::string& from = "127.0.0.1")
    {
        qv::test::HttpTestConnection connection(port(), std::chrono::seconds(20), from);
        EXPECT_TRUE(connection.connected());
        connection.send(raw(method, target, headers + "Connection: close\r\n", body));
        return connection.read_reply(method == "HEAD");
    }

    std::string raw(const std::string& method,
                    const std::string& target,
                    const std::string& headers,
                    const std::string& body = {})
    {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" +
               headers + (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
               "\r\n" + body;
    }

protected:
    qv::test::TempDataRoot m_root;
    std::filesystem::path m_db_path;
    std::unique_ptr<SQLite::Database> m_db;
    WorkerPool m_pool{2};
    WorkerPoolRunner m_runner{m_pool};
    std::mutex m_mutex;
    webdav::WebDavConfig m_config;
    std::shared_ptr<webdav::WebDavShare> m_share;
    std::unique_ptr<streaming::http::ServerFixture> m_server;
};

} // namespace qv::exports::test
