#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/address_book/address_book_db.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"

namespace {

namespace ab = qv::storage::address_book;
namespace fs = std::filesystem;

ab::AddressBookEntry user(std::string id, std::string first = {}, std::string username = {})
{
    ab::AddressBookEntry e;
    e.peer_id = std::move(id);
    e.entity_type = "user";
    e.first_name = std::move(first);
    e.username = std::move(username);
    e.source = "contacts";
    return e;
}

std::vector<ab::AddressBookRow>
rows(const std::string& account, const std::string& kind, bool selected = false)
{
    auto listed = ab::list_entries(account, kind, selected);
    EXPECT_TRUE(listed.ok()) << listed.error().message;
    return listed.ok() ? *listed : std::vector<ab::AddressBookRow>{};
}

class AddressBookStore : public ::testing::Test
{
protected:
    // The settings of this test's root: the process's store would still read the first test's.
    AddressBookStore()
    {
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root.path()));
    }

    qv::test::TempDataRoot root;
};

TEST_F(AddressBookStore, EntriesWithoutPeerOrAccountWriteNothing)
{
    EXPECT_EQ(ab::save_entries("42", "user", {user(""), user("  ")}).value(), 0);
    EXPECT_EQ(ab::save_entries("  ", "user", {user("7")}).value(), 0);
    EXPECT_EQ(ab::save_entries("42", "user", {user(""), user("7")}).value(), 1);
    EXPECT_EQ(rows("42", "user").size(), 1U);
    EXPECT_TRUE(rows("", "user").empty());
}

TEST_F(AddressBookStore, DisplayNameFollowsTheRule)
{
    ab::AddressBookEntry bare;
    bare.peer_id = "9001";
    ab::AddressBookEntry named = user("9002", "", "  solo ");
    ab::AddressBookEntry full = user("9003", "Anna");
    full.last_name = "Rossi";
    ab::AddressBookEntry titled;
    titled.peer_id = "9004";
    titled.title = " Famiglia ";
    ASSERT_EQ(ab::save_entries("42", "user", {bare, named, full, titled}).value(), 4);
    std::map<std::string, ab::AddressBookRow> by_id;
    for (const auto& r : rows("42", "user"))
        by_id[r.peer_id] = r;
    EXPECT_EQ(by_id["9001"].display_name, "9001");
    EXPECT_EQ(by_id["9002"].display_name, "@solo");
    EXPECT_EQ(by_id["9002"].username, "solo");
    EXPECT_EQ(by_id["9003"].display_name, "Anna Rossi");
    EXPECT_EQ(by_id["9004"].display_name, "Famiglia");
    EXPECT_EQ(by_id["9001"].source, "telegram") << "an entry naming no source";
}

TEST_F(AddressBookStore, SavingAgainKeepsSelectionAndBirthButEmptyNamesClear)
{
    auto first = user("7", "Bea", "bea");
    first.access_hash = "-123";
    first.phone = "39333";
    first.avatar_path = "/tmp/a.jpg";
    ASSERT_EQ(ab::save_entries("42", "user", {first}).value(), 1);
    ASSERT_EQ(ab::set_selected("42", "user", {"7"}).value(), 1);
    const auto before = rows("42", "user").at(0);

    auto again = user("7", "Beatrice");
    again.source = "contacts+dialogs";
    ASSERT_EQ(ab::save_entries("42", "user", {again}).value(), 1);
    const auto after = rows("42", "user").at(0);
    EXPECT_EQ(after.selected, 1);
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.access_hash, "-123") << "an empty hash keeps the stored one";
    EXPECT_EQ(after.avatar_path.value_or(""), "/tmp/a.jpg");
    EXPECT_EQ(after.username, "") << "an empty username clears";
    EXPECT_EQ(after.phone, "");
    EXPECT_EQ(after.first_name, "Beatrice");
    EXPECT_EQ(after.source, "contacts+dialogs");
    EXPECT_FALSE(after.last_seen_at.empty());
}

TEST_F(AddressBookStore, KindsNormaliseAndSelectionsCountWhatIsGiven)
{
    ASSERT_EQ(ab::save_entries("42", "channel", {user("7"), user("8")}).value(), 2);
    EXPECT_EQ(rows("42", "user").size(), 2U) << "any kind but group is user";
    EXPECT_EQ(rows("42", "user").at(0).kind, "user");
    EXPECT_EQ(ab::set_selected("42", "user", {"7", " 7 ", "", "999"}).value(), 2) << "ids without rows count";
    EXPECT_EQ(rows("42", "user", true).size(), 1U);
    EXPECT_EQ(ab::set_selected("42", "user", {}).value(), 0);
    EXPECT_TRUE(rows("42", "user", true).empty()) << "no ids clears";
}

TEST_F(AddressBookStore, ListOrderAndSeparation)
{
    ASSERT_TRUE(
        ab::save_entries("42",
                         "user",
                         {user("1", "carlo"), user("2", "Bruno"), user("3", "anna"), user("4", "bruno", "b")})
            .ok());
    ASSERT_TRUE(ab::save_entries("43", "user", {user("5", "Zed")}).ok());
    ab::AddressBookEntry group;
    group.peer_id = "400000001";
    group.title = "Famiglia";
    ASSERT_TRUE(ab::save_entries("42", "group", {group}).ok());
    ASSERT_TRUE(ab::set_selected("42", "user", {"1"}).ok());
    std::vector<std::string> order;
    for (const auto& r : rows("42", "user"))
        order.push_back(r.peer_id);
    EXPECT_EQ(order,
              (std::vector<std::string>{"1", "3", "2", "4"})); // selected, then NOCASE name, then username
    EXPECT_EQ(rows("43", "user").size(), 1U);
    EXPECT_EQ(rows("42", "group").size(), 1U);
    EXPECT_EQ(rows("42", "group").at(0).display_name, "Famiglia");
    EXPECT_EQ(rows("43", "user", true).size(), 0U) << "another account's selection is its own";
}

TEST_F(AddressBookStore, AnOldFileGainsAvatarPathAndKeepsItsRows)
{
    const fs::path file = ab::address_book_db_path();
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE telegram_address_book(account_user_id TEXT NOT NULL, kind TEXT NOT NULL "
                "CHECK(kind IN ('user','group')), peer_id TEXT NOT NULL, entity_type TEXT, access_hash TEXT, "
                "username TEXT, phone TEXT, first_name TEXT, last_name TEXT, title TEXT, display_name TEXT, "
                "selected INTEGER NOT NULL DEFAULT 0, is_bot INTEGER NOT NULL DEFAULT 0, source TEXT, "
                "last_seen_at TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
                "PRIMARY KEY(account_user_id, kind, peer_id))");
        db.exec("INSERT INTO telegram_address_book VALUES('42','user','7','user','1','old','','Old','','',"
                "'Old',1,0,'contacts','2020-01-01T00:00:00','2020-01-01T00:00:00','2020-01-01T00:00:00')");
    }
    const auto listed = rows("42", "user");
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].display_name, "Old");
    EXPECT_EQ(listed[0].selected, 1);
    EXPECT_FALSE(listed[0].avatar_path.has_value());
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT count(*) FROM pragma_table_info('telegram_address_book') WHERE name = "
                        "'avatar_path'");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 1);
    EXPECT_TRUE(ab::init_address_book_db().ok()) << "a second pass finds the column and adds nothing";
}

TEST_F(AddressBookStore, ASelectionOfFiveThousandIds)
{
    std::vector<ab::AddressBookEntry> many;
    std::vector<std::string> ids;
    for (int i = 1; i <= 5000; ++i) {
        many.push_back(user(std::to_string(100000 + i)));
        if (i % 2 == 0 || i > 4990)
            ids.push_back(std::to_string(100000 + i));
    }
    ASSERT_EQ(ab::save_entries("42", "user", many).value(), 5000);
    ids.push_back("nope");
    const auto counted = ab::set_selected("42", "user", ids);
    ASSERT_TRUE(counted.ok()) << counted.error().message;
    EXPECT_EQ(*counted, static_cast<int>(ids.size()));
    EXPECT_EQ(rows("42", "user", true).size(), 2505U);
}

TEST_F(AddressBookStore, TheFileIsOwnerOnlyInTheRootAndWal)
{
    ASSERT_TRUE(ab::save_entries("42", "user", {user("7", "Bea", "bea")}).ok());
    const fs::path file = ab::address_book_db_path();
    EXPECT_EQ(file.filename(), "telegram_address_book.db");
    EXPECT_EQ(fs::weakly_canonical(file.parent_path()), fs::weakly_canonical(root.path()));
    const auto perms = fs::status(file).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(AddressBookStore, RowJsonCarriesEveryColumn)
{
    ASSERT_TRUE(ab::save_entries("42", "user", {user("7", "Bea")}).ok());
    const auto j = ab::row_json(rows("42", "user").at(0));
    EXPECT_EQ(j.size(), 18U);
    EXPECT_EQ(j.at("selected"), 0);
    EXPECT_EQ(j.at("peer_id"), "7");
}

} // namespace
