#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "identities/account_login.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {

inline constexpr const char* kPhone = "+390000000001";

/// A data root with database.db (telegram_sessions only), session files in the root and a simulated
/// Telegram; records the login's events in order.
class LoginFixture
{
public:
    explicit LoginFixture(const std::string& password = {})
    {
        SimTelegramBuilder builder;
        builder.user(kPhone, "Demo", password);
        sim = builder.build();
        SQLite::Database db(index_db().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE telegram_sessions (phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT)");
        // The login's own folder list may name the same folder twice; the store keeps one.
        files = storage::sessions::SessionFileStore(
            storage::sessions::session_folder_list({"", root.path().string(), root.path().string()}),
            [this] { return cipher; });
    }

    [[nodiscard]] std::filesystem::path index_db() const { return root / "database.db"; }

    [[nodiscard]] std::filesystem::path session_file() const
    {
        return root / (std::string(kPhone) + ".session");
    }

    void add_credentials_row()
    {
        SQLite::Database db(index_db().string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO telegram_sessions VALUES ('+390000000001', '12345', 'hash')");
    }

    [[nodiscard]] int credentials_rows() const
    {
        SQLite::Database db(index_db().string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM telegram_sessions").getInt();
    }

    [[nodiscard]] std::optional<std::string> file_text() const
    {
        auto text = qv::read_file(session_file());
        return text.ok() ? std::optional<std::string>(*text) : std::nullopt;
    }

    [[nodiscard]] std::unique_ptr<identities::AccountLogin>
    make_login(bool force_new_session = false, int api_id = kSimApiId, bool account_switch = false)
    {
        identities::LoginSetup setup;
        setup.account_switch = account_switch;
        setup.api_id = api_id;
        setup.api_hash = kSimApiHash;
        setup.phone = "+39 000 000 0001";
        setup.force_new_session = force_new_session;
        setup.files = files;
        setup.index_db = index_db();
        identities::LoginEvents events;
        events.connected = [this] {
            log.push_back("connected");
        };
        events.code_required = [this] {
            log.push_back("code_required");
        };
        events.password_required = [this] {
            log.push_back("password_required");
        };
        events.error = [this](const std::string& text) {
            log.push_back("error:" + text);
        };
        return std::make_unique<identities::AccountLogin>(
            sim->factory(), sim->ioc.get_executor(), std::move(setup), std::move(events), pool);
    }

    /// The authorised string session of a login made by another client (the account's earlier run).
    [[nodiscard]] std::string authorised_session()
    {
        auto client = sim->login(kPhone);
        return client->session_string();
    }

    [[nodiscard]] std::string current_code() { return sim->admin().last_code(kPhone).value().code; }

    TempDataRoot root;
    std::unique_ptr<SimTelegram> sim;
    // After the simulator, so it is stopped first: a job still finishing must not resume on a
    // destroyed io_context.
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(1);
    storage::sessions::SessionFileStore files;
    std::shared_ptr<const crypto::Fernet> cipher;
    std::vector<std::string> log;
};

} // namespace qv::test
