// The address book's scans over the simulated Telegram (virtual time) into a real telegram_address_book.db,
// the store's steps on a real worker pool: the test thread plays the account's loop, where blocking work
// would stop the test.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "smartphone/address_book_scan.h"
#include "storage/settings/settings_store.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::smartphone {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;

constexpr const char* kOwner = "+390000000001";

mtproto::sim::UserSpec
sim_user(std::string phone, std::string first, std::string last = {}, std::string username = {})
{
    mtproto::sim::UserSpec s;
    s.phone = std::move(phone);
    s.first_name = std::move(first);
    s.last_name = std::move(last);
    s.username = std::move(username);
    return s;
}

class AddressBookScan : public ::testing::Test
{
protected:
    AddressBookScan()
    {
        // The settings of this test's root: the process's store would still read the first test's.
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root.path()));
        test::SimTelegramBuilder builder;
        builder.user(sim_user(kOwner, "Owner", "", "owner"));
        for (int i = 1; i <= 4; ++i)
            builder.user(sim_user(phone(i), "Amico" + std::to_string(i), "", "amico" + std::to_string(i)));
        builder.bot(kOwner, "vault_bot");
        sim = builder.build();
        owner_id = std::to_string(sim->admin().account_id(kOwner).value());
    }

    ~AddressBookScan() override { pool.stop(); }

    static std::string phone(int i) { return "+3933300000" + std::to_string(10 + i); }

    void contact(const std::string& ref) { ASSERT_TRUE(sim->admin().set_contact(kOwner, ref, true).ok()); }

    void chat_with(const std::string& ref)
    {
        // A message from the other side opens the private chat in the owner's dialogs.
        ASSERT_TRUE(sim->admin().post_text("@owner", "ciao", ref).ok());
    }

    AddressBookScanResult
    scan(const std::string& kind, AddressBookStop stop = {}, AddressBookBounds bounds = {})
    {
        if (!client)
            client = sim->login(kOwner);
        return sim->run(scan_address_book(
            client,
            runner,
            sim->clock,
            kind,
            [this](int percent, const std::string& text) { steps.emplace_back(percent, text); },
            std::move(stop),
            bounds));
    }

    static std::map<std::string, ab::AddressBookRow> by_id(const std::vector<ab::AddressBookRow>& rows)
    {
        std::map<std::string, ab::AddressBookRow> out;
        for (const auto& r : rows)
            out[r.peer_id] = r;
        return out;
    }

    std::string id_of(const std::string& ref) { return std::to_string(sim->admin().account_id(ref).value()); }

    test::TempDataRoot root;
    std::unique_ptr<test::SimTelegram> sim;
    std::shared_ptr<mtproto::Client> client;
    std::string owner_id;
    WorkerPool pool{1};
    WorkerPoolRunner runner{pool};
    std::vector<std::pair<int, std::string>> steps;
};

TEST_F(AddressBookScan, AContactWithAChatIsSavedOnceWithItsContactDataAndNoPercentageUnderFifty)
{
    contact(phone(1));
    contact(phone(2));
    chat_with(phone(1));
    chat_with(phone(3)); // written to, not a contact
    const auto result = scan("user");
    EXPECT_EQ(result.account_id, owner_id);
    const auto rows = by_id(result.rows);
    ASSERT_EQ(rows.size(), 3U) << "two contacts and one other chat, the owner never";
    const auto& both = rows.at(id_of(phone(1)));
    EXPECT_EQ(both.source, "contacts+dialogs");
    EXPECT_EQ(both.phone, phone(1).substr(1)) << "the contact's phone, which its chat lacks";
    EXPECT_EQ(both.display_name, "Amico1");
    EXPECT_FALSE(both.access_hash.empty());
    EXPECT_EQ(rows.at(id_of(phone(3))).source, "dialogs");
    EXPECT_EQ(rows.at(id_of(phone(3))).phone, "");
    EXPECT_EQ(rows.count(owner_id), 0U);
    for (const auto& [percent, text] : steps)
        EXPECT_LT(percent, 0) << "no percentage below 50 contacts: " << text;
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().second, "Cerco anche le chat private gia' aperte…");
}

TEST_F(AddressBookScan, DeletedAccountsAreSkippedABotIsMarkedAndSavedMessagesNever)
{
    contact(phone(1));
    contact(phone(2));
    chat_with(phone(2));
    ASSERT_TRUE(sim->admin().post_text("@vault_bot", "/start", kOwner).ok());
    ASSERT_TRUE(sim->admin().post_text("me:" + std::string(kOwner), "nota", kOwner).ok());
    mtproto::sim::UserChanges gone;
    gone.remove = true;
    ASSERT_TRUE(sim->admin().set_user(phone(2), gone).ok());
    const auto rows = by_id(scan("user").rows);
    EXPECT_EQ(rows.count(id_of("@vault_bot")), 1U);
    EXPECT_EQ(rows.at(id_of("@vault_bot")).is_bot, 1);
    EXPECT_EQ(rows.at(id_of(phone(1))).is_bot, 0);
    EXPECT_EQ(rows.size(), 2U) << "the deleted contact is in neither phase, Saved Messages never";
}

TEST_F(AddressBookScan, ContactsPastFiftyShowTheirPercentage)
{
    for (int i = 0; i < 120; ++i) {
        const std::string p = "+3934400" + std::to_string(10000 + i);
        ASSERT_TRUE(sim->admin().add_user(sim_user(p, "C" + std::to_string(i))).ok());
        contact(p);
    }
    const auto result = scan("user");
    EXPECT_EQ(result.rows.size(), 120U);
    std::vector<std::pair<int, std::string>> percentages;
    for (const auto& s : steps)
        if (s.first >= 0)
            percentages.push_back(s);
    EXPECT_EQ(percentages,
              (std::vector<std::pair<int, std::string>>{{39, "Contatti letti: 50/120"},
                                                        {79, "Contatti letti: 100/120"}}));
}

TEST_F(AddressBookScan, GroupsAreBasicGroupsAndSupergroupsNeverBroadcasts)
{
    const auto basic = sim->admin().add_group({kOwner, "Famiglia"}).value();
    const auto super = sim->admin().add_channel({kOwner, "Club", "clubgroup", true}).value();
    (void)sim->admin().add_channel({kOwner, "Annunci", "annunci", false}).value();
    const auto result = scan("group");
    const auto rows = by_id(result.rows);
    ASSERT_EQ(rows.size(), 2U);
    const auto& chat = rows.at(std::to_string(basic));
    EXPECT_EQ(chat.entity_type, "chat");
    EXPECT_EQ(chat.access_hash, "");
    EXPECT_EQ(chat.title, "Famiglia");
    EXPECT_EQ(chat.source, "dialogs");
    const auto& mega = rows.at(std::to_string(super));
    EXPECT_EQ(mega.entity_type, "megagroup");
    EXPECT_FALSE(mega.access_hash.empty());
    EXPECT_EQ(mega.username, "clubgroup");
    EXPECT_EQ(mega.kind, "group");
}

TEST_F(AddressBookScan, OldRowsAndTheSelectionComeBackAfterASecondScan)
{
    contact(phone(1));
    contact(phone(2));
    ASSERT_EQ(scan("user").rows.size(), 2U);
    ASSERT_EQ(ab::set_selected(owner_id, "user", {id_of(phone(1))}).value(), 1);
    ASSERT_TRUE(sim->admin().set_contact(kOwner, phone(2), false).ok());
    const auto rows = by_id(scan("user").rows);
    ASSERT_EQ(rows.size(), 2U) << "a contact Telegram no longer lists stays";
    EXPECT_EQ(rows.at(id_of(phone(1))).selected, 1);
    EXPECT_EQ(rows.at(id_of(phone(2))).selected, 0);
}

TEST_F(AddressBookScan, AnInterruptedScanSavesWhatItRead)
{
    for (int i = 1; i <= 4; ++i)
        contact(phone(i));
    chat_with(phone(1));
    int asked = 0;
    const auto result = scan("user", [&asked] { return ++asked > 2; });
    EXPECT_EQ(result.rows.size(), 2U) << "two contacts, then the dialog phase ends at its first dialog";
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().second, "Cerco anche le chat private gia' aperte…");
    EXPECT_EQ(ab::list_entries(owner_id, "user").value().size(), 2U);
}

TEST_F(AddressBookScan, AStalledContactListFailsWithinItsBoundAndLeavesTheStoreAsItWas)
{
    contact(phone(1));
    ASSERT_EQ(scan("user").rows.size(), 1U);
    contact(phone(2));
    Match match;
    match.method = "contacts.getContacts";
    (void)sim->faults().add(match, Action::delay(std::chrono::hours(1)));
    AddressBookBounds bounds;
    bounds.call = std::chrono::milliseconds(2000);
    try {
        (void)scan("user", {}, bounds);
        FAIL() << "a contact list that never comes must not be waited for";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Telegram non ha risposto entro 2 s.");
    }
    EXPECT_EQ(ab::list_entries(owner_id, "user").value().size(), 1U) << "a scan saves only at its end";
}

TEST(AddressBookMerge, TheFirstValueWinsSourcesUniteAndTheAccountIsDropped)
{
    EntryMerge merge("42");
    ab::AddressBookEntry a;
    a.peer_id = "7";
    a.first_name = "Bea";
    a.source = "dialogs";
    ab::AddressBookEntry b = a;
    b.first_name = "Beatrice";
    b.phone = "39333";
    b.source = "contacts";
    b.is_bot = true;
    ab::AddressBookEntry self;
    self.peer_id = "42";
    merge.add(a);
    merge.add(b);
    merge.add(self);
    merge.add(ab::AddressBookEntry{});
    ASSERT_EQ(merge.entries().size(), 1U);
    EXPECT_EQ(merge.entries()[0].first_name, "Bea");
    EXPECT_EQ(merge.entries()[0].phone, "39333");
    EXPECT_EQ(merge.entries()[0].source, "contacts+dialogs");
    EXPECT_TRUE(merge.entries()[0].is_bot);
}

} // namespace
} // namespace qv::smartphone
