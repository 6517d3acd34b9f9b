// The simulated Telegram, driven as a user drives it: refusals name Telegram's error and write nothing,
// and no accepted input can stop a JSON reader of the store.

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "support/test_data.h"
#include "tgsim_fixture.h"

namespace {

using nlohmann::json;
using qv::test::TgsimRun;
using qv::test::TgsimStore;

constexpr const char* kOwner = qv::test::kTgsimOwner;
constexpr const char* kPremium = "+390000000002";
constexpr const char* kChat = qv::test::kTgsimChat;
constexpr std::int64_t kPart = 524288;

class SimFidelity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // 4 and 8 parts: 2 MiB, or 4 MiB with Premium.
        store.ok({"init", "--seed", "7", "--max-parts", "4,8"});
        store.ok({"user", "add", "--phone", kOwner, "--first", "Owner"});
        store.ok({"user", "add", "--phone", kPremium, "--first", "Plus", "--premium"});
        for (const char* bot : {"poster_bot", "editor_bot", "outsider_bot"})
            store.ok({"bot", "add", "--owner", kOwner, "--username", bot});
        store.ok({"user", "set", "@poster_bot", "--premium", "on"}); // bots still count as not Premium
        ASSERT_EQ(store.ok({"channel", "add", "--owner", kOwner, "--title", "Film"}),
                  std::string(kChat) + "\n");
        store.ok({"member", "add", kChat, kPremium});
        store.ok({"admin", "set", kChat, kPremium, "--rights", "post"});
        store.ok({"admin", "set", kChat, "@poster_bot", "--rights", "post"});
        store.ok({"admin", "set", kChat, "@editor_bot", "--rights", "edit"});
        file("empty.bin", 0);
        file("small.bin", 10);
        file("free_limit.bin", 4 * kPart);
        file("over_free.bin", 4 * kPart + 1);
        file("over_premium.bin", 8 * kPart + 1);
    }

    std::string file(const std::string& name, std::int64_t size)
    {
        const auto path = store.scratch(name);
        qv::test::write_text_file(path, std::string(static_cast<std::size_t>(size), 'q'));
        return path.string();
    }

    [[nodiscard]] std::string path(const std::string& name) const { return store.scratch(name).string(); }

    /// Every message of the chat as `as` sees it, oldest first, paging through `messages --json`.
    std::vector<json> all_messages(const std::string& as = kOwner)
    {
        std::vector<json> out;
        std::int64_t after = 0;
        for (;;) {
            const auto page = store.run({"--json",
                                         "messages",
                                         kChat,
                                         "--as",
                                         as,
                                         "--reverse",
                                         "--limit",
                                         "100",
                                         "--offset-id",
                                         std::to_string(after)});
            EXPECT_EQ(page.status, 0) << page.err;
            const auto value = page.json();
            if (!value.is_object() || !value["messages"].is_array())
                return {};
            for (const auto& m : value["messages"])
                if (!m.contains("service")) // the channel's "created" message is no post
                    out.push_back(m);
            if (value["messages"].size() < 100)
                return out;
            after = value["messages"].back()["id"].get<std::int64_t>();
        }
    }

    TgsimStore store;
};

TEST_F(SimFidelity, RefusalsNameTheErrorAndLeaveTheStoreUnchanged)
{
    qv::test::write_text_file(path("bad_caption.txt"), "caf\xed\xa0\x80"); // an encoded surrogate
    const std::string caption_1025 = [] {
        std::string text;
        for (int i = 0; i < 512; ++i)
            text += "\xf0\x9f\x8e\xac"; // U+1F3AC: two UTF-16 units
        return text + "a";
    }();

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* name;
    };

    const Case cases[] = {
        {"text not UTF-8", {"post", "text", kChat, "x\xff", "--as", kOwner}, 2, "INVALID_ARGUMENT"},
        {"caption not UTF-8",
         {"post", "file", kChat, path("small.bin"), "--as", kOwner, "--caption", "\xc3"},
         2,
         "INVALID_ARGUMENT"},
        {"caption file not UTF-8",
         {"post",
          "file",
          kChat,
          path("small.bin"),
          "--as",
          kOwner,
          "--caption-file",
          path("bad_caption.txt")},
         2,
         "INVALID_ARGUMENT"},
        {"file name not UTF-8",
         {"post", "file", kChat, path("small.bin"), "--as", kOwner, "--name", "a\x80.bin"},
         2,
         "INVALID_ARGUMENT"},
        {"first name not UTF-8",
         {"user", "add", "--phone", "+390000000009", "--first", "\xff"},
         2,
         "INVALID_ARGUMENT"},
        {"last name overlong form",
         {"user", "add", "--phone", "+390000000009", "--first", "A", "--last", "\xc0\xaf"},
         2,
         "INVALID_ARGUMENT"},
        {"bot name not UTF-8",
         {"bot", "add", "--owner", kOwner, "--username", "fresh_bot", "--first", "\xfe"},
         2,
         "INVALID_ARGUMENT"},
        {"title past U+10FFFF",
         {"channel", "add", "--owner", kOwner, "--title", "\xf5\x80\x80\x80"},
         2,
         "INVALID_ARGUMENT"},
        {"username not UTF-8",
         {"channel", "add", "--owner", kOwner, "--title", "T", "--username", "film\xe2\x82"},
         2,
         "INVALID_ARGUMENT"},
        {"rank not UTF-8", {"admin", "set", kChat, kPremium, "--rank", "\xff"}, 2, "INVALID_ARGUMENT"},
        {"app title not UTF-8",
         {"app", "add", "--api-id", "7", "--api-hash", "0123456789abcdef", "--title", "\xff"},
         2,
         "INVALID_ARGUMENT"},
        {"blank text",
         {"post", "text", kChat, " \t\n\xe3\x80\x80\xc2\xa0", "--as", kOwner},
         1,
         "MESSAGE_EMPTY"},
        {"empty text", {"post", "text", kChat, "", "--as", kOwner}, 1, "MESSAGE_EMPTY"},
        {"text of 4097 units",
         {"post", "text", kChat, std::string(4097, 'a'), "--as", kOwner},
         1,
         "MESSAGE_TOO_LONG"},
        {"caption of 1025 units",
         {"post", "file", kChat, path("small.bin"), "--as", kOwner, "--caption", caption_1025},
         1,
         "MEDIA_CAPTION_TOO_LONG"},
        {"file of 0 bytes",
         {"post", "file", kChat, path("empty.bin"), "--as", kOwner},
         1,
         "FILE_PARTS_INVALID"},
        {"file above the free limit",
         {"post", "file", kChat, path("over_free.bin"), "--as", kOwner},
         1,
         "FILE_PARTS_INVALID"},
        {"file above the Premium limit",
         {"post", "file", kChat, path("over_premium.bin"), "--as", kPremium},
         1,
         "FILE_PARTS_INVALID"},
        {"a bot is never Premium",
         {"post", "file", kChat, path("over_free.bin"), "--as", "@poster_bot"},
         1,
         "FILE_PARTS_INVALID"},
        {"bot name without bot",
         {"bot", "add", "--owner", kOwner, "--username", "plain_name"},
         1,
         "USERNAME_INVALID"},
        {"bot renamed without bot",
         {"user", "set", "@poster_bot", "--username", "renamed"},
         1,
         "USERNAME_INVALID"},
        {"bot username removed", {"user", "set", "@poster_bot", "--username", ""}, 1, "USERNAME_INVALID"},
        {"username taken",
         {"channel", "add", "--owner", kOwner, "--title", "T", "--username", "Poster_Bot"},
         1,
         "USERNAME_OCCUPIED"},
        {"phone of a live account",
         {"user", "add", "--phone", kOwner, "--first", "Again"},
         1,
         "PHONE_NUMBER_OCCUPIED"},
        {"bot outside the channel",
         {"post", "text", kChat, "hi", "--as", "@outsider_bot"},
         1,
         "CHANNEL_PRIVATE"},
        {"admin without the post right",
         {"post", "text", kChat, "hi", "--as", "@editor_bot"},
         1,
         "CHAT_WRITE_FORBIDDEN"},
        {"unknown option before the command", {"--bogus-flag", "user", "list"}, 2, "INVALID_ARGUMENT"},
    };
    const auto before = store.state();
    ASSERT_EQ(before.integrity, "ok");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = c.args;
        args.insert(args.begin(), "--json");
        const auto result = store.run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        const auto error = result.json(true);
        ASSERT_TRUE(error.is_object()) << result.err;
        EXPECT_EQ(error.value("error", ""), c.name);
        EXPECT_FALSE(error.value("message", "").empty());
        EXPECT_EQ(store.state(), before);
    }
}

TEST_F(SimFidelity, TheLimitsLetThroughWhatTelegramAccepts)
{
    const auto at_limit =
        store.run({"--json", "post", "file", kChat, path("free_limit.bin"), "--as", kOwner});
    ASSERT_EQ(at_limit.status, 0) << at_limit.err;
    EXPECT_EQ(at_limit.json()["media"]["size"], 4 * kPart);
    EXPECT_EQ(store.run({"post", "file", kChat, path("over_free.bin"), "--as", kPremium}).status, 0);
    EXPECT_EQ(store.run({"post", "text", kChat, std::string(4096, 'a'), "--as", kOwner}).status, 0);
    EXPECT_EQ(store.run({"bot", "add", "--owner", kOwner, "--username", "Shop_BOT"}).status, 0);

    // A deleted account's phone registers again; the phone then names the new account.
    const auto old_id = json::parse(store.ok({"--json", "user", "show", kOwner}))["id"];
    store.ok({"user", "set", kOwner, "--delete"});
    const auto again = store.run({"--json", "user", "add", "--phone", kOwner, "--first", "Again"});
    ASSERT_EQ(again.status, 0) << again.err;
    const auto shown = json::parse(store.ok({"--json", "user", "show", kOwner}));
    EXPECT_EQ(shown["id"], again.json()["id"]);
    EXPECT_FALSE(shown["deleted"].get<bool>());
    EXPECT_TRUE(
        json::parse(store.ok({"--json", "user", "show", "user:" + old_id.dump()}))["deleted"].get<bool>());
    EXPECT_EQ(store.state().integrity, "ok");
}

// ---------------------------------------------------------------------------------------------------------
// Random texts

bool is_white_space(char32_t cp)
{
    static const char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return std::find(std::begin(kSpaces), std::end(kSpaces), cp) != std::end(kSpaces);
}

struct RandomText
{
    std::string utf8;
    int units = 0; // UTF-16
    bool blank = true;
};

/// A text of about `units` UTF-16 units drawn from every plane, the C0 and C1 controls, DEL and white space.
RandomText random_text(std::mt19937& random, int units)
{
    RandomText text;
    auto in = [&](char32_t low, char32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    while (text.units < units) {
        char32_t cp = 0;
        switch (in(0, 8)) {
        case 0:
            cp = in(0x00, 0x1F); // NUL and line breaks included
            break;
        case 1:
            cp = in(0, 1) ? 0x7F : in(0x80, 0x9F);
            break;
        case 2:
            cp = in(0x20, 0x7E);
            break;
        case 3:
            cp = in(0xA0, 0xD7FF);
            break;
        case 4:
            cp = in(0xE000, 0xFFFF); // private use, specials, the noncharacters U+FFFE and U+FFFF
            break;
        case 5:
            cp = in(0x10000, 0x1FFFF);
            break;
        case 6:
            cp = in(0x20000, 0x10FFFF);
            break;
        default:
            cp = in(0, 1) ? 0x3000 : 0x2028;
            break;
        }
        const int width = cp >= 0x10000 ? 2 : 1;
        if (text.units + width > units)
            cp = 'z';
        qv::text::append_utf8(text.utf8, cp);
        text.units += cp >= 0x10000 ? 2 : 1;
        text.blank = text.blank && is_white_space(cp);
    }
    return text;
}

/// Short texts, and texts at the caption and text limits (one unit under, at, and over).
RandomText some_text(std::mt19937& random)
{
    static const int kEdges[] = {1023, 1024, 1025, 4095, 4096, 4097};
    const auto pick = std::uniform_int_distribution<int>(0, 9)(random);
    if (pick < 6)
        return random_text(random, std::uniform_int_distribution<int>(0, 24)(random));
    return random_text(random, kEdges[std::uniform_int_distribution<int>(0, 5)(random)]);
}

TEST_F(SimFidelity, AfterAnyAcceptedRandomTextsTheJsonListingsParse)
{
    std::mt19937 random(20261219);
    std::map<std::int64_t, std::pair<std::string, std::string>> posted; // id -> text, media name
    std::map<std::int64_t, std::pair<std::string, std::string>> users;  // id -> first and last name
    int phone = 100;
    for (int step = 0; step < 160; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto kind = std::uniform_int_distribution<int>(0, 3)(random);
        const auto a = some_text(random);
        if (kind == 0) {
            const auto run = store.run({"--json", "post", "text", kChat, a.utf8, "--as", kOwner});
            const bool accepted = !a.blank && a.units <= 4096;
            ASSERT_EQ(run.status, accepted ? 0 : 1) << run.err;
            if (accepted)
                posted[run.json()["id"].get<std::int64_t>()] = {a.utf8, ""};
        } else if (kind == 1) {
            const auto name = random_text(random, std::uniform_int_distribution<int>(0, 12)(random));
            const auto run = store.run({"--json",
                                        "post",
                                        "file",
                                        kChat,
                                        path("small.bin"),
                                        "--as",
                                        kOwner,
                                        "--caption",
                                        a.utf8,
                                        "--name",
                                        name.utf8});
            const bool accepted = a.units <= 1024;
            ASSERT_EQ(run.status, accepted ? 0 : 1) << run.err;
            if (accepted)
                posted[run.json()["id"].get<std::int64_t>()] = {a.utf8,
                                                                name.utf8.empty() ? "small.bin" : name.utf8};
        } else if (kind == 2) {
            const auto last = random_text(random, std::uniform_int_distribution<int>(0, 12)(random));
            const auto run = store.run({"--json",
                                        "user",
                                        "add",
                                        "--phone",
                                        "+3900000010" + std::to_string(phone++),
                                        "--first",
                                        a.utf8,
                                        "--last",
                                        last.utf8});
            ASSERT_EQ(run.status, a.utf8.empty() ? 2 : 0) << run.err;
            if (!a.utf8.empty())
                users[run.json()["id"].get<std::int64_t>()] = {a.utf8, last.utf8};
        } else {
            const auto run =
                store.run({"--json", "admin", "set", kChat, kPremium, "--rights", "post", "--rank", a.utf8});
            ASSERT_EQ(run.status, 0) << run.err;
        }
    }
    ASSERT_FALSE(posted.empty());

    const auto listed = all_messages();
    ASSERT_EQ(listed.size(), posted.size());
    for (const auto& m : listed) {
        const auto id = m["id"].get<std::int64_t>();
        ASSERT_TRUE(posted.count(id)) << id;
        EXPECT_EQ(m["text"].get<std::string>(), posted[id].first) << id;
        EXPECT_EQ(m["media"].is_null() ? "" : m["media"]["name"].get<std::string>(), posted[id].second) << id;
    }
    const auto list = store.run({"--json", "user", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::size_t seen = 0;
    for (const auto& account : list.json()) {
        const auto it = users.find(account["id"].get<std::int64_t>());
        if (it == users.end())
            continue;
        ++seen;
        EXPECT_EQ(account["first_name"].get<std::string>(), it->second.first);
        EXPECT_EQ(account["last_name"].get<std::string>(), it->second.second);
    }
    EXPECT_EQ(seen, users.size());
    EXPECT_EQ(store.run({"messages", kChat, "--as", kOwner}).status, 0);
    EXPECT_EQ(store.state().integrity, "ok");
}

TEST_F(SimFidelity, AMessageOfSeveralLinesListsWholeInJsonAndByItsFirstLineInText)
{
    const std::string text = "first line\nsecond line\n\nlast";
    store.ok({"post", "text", kChat, text, "--as", kOwner});
    const auto listed = store.run({"--json", "messages", kChat, "--as", kOwner});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.json()["messages"][0]["text"], text);
    const auto plain = store.ok({"messages", kChat, "--as", kOwner});
    const auto newest = plain.substr(0, plain.find('\n'));
    EXPECT_TRUE(newest.ends_with("  first line")) << plain;
    EXPECT_EQ(plain.find("second line"), std::string::npos) << plain;
}

TEST_F(SimFidelity, IllFormedTextsAlreadyStoredReadBackReplaced)
{
    store.ok({"post", "text", kChat, "fine", "--as", kOwner});
    // What an earlier version let through.
    store.exec("UPDATE messages SET text = CAST(x'6f6bff' AS TEXT);"
               "UPDATE accounts SET first_name = CAST(x'c3' AS TEXT), last_name = CAST(x'eda080' AS TEXT);"
               "UPDATE auth_keys SET device = CAST(x'7b2261223affff' AS TEXT);");
    const auto messages = store.run({"--json", "messages", kChat, "--as", kOwner});
    ASSERT_EQ(messages.status, 0) << messages.err;
    EXPECT_EQ(messages.json()["messages"][0]["text"], "ok\xef\xbf\xbd");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "user", "list"},
                                                 std::vector<std::string>{"--json", "user", "show", kOwner},
                                                 std::vector<std::string>{"--json", "session", "list"}}) {
        const auto run = store.run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(run.json().is_discarded()) << run.out;
    }
    const auto shown = store.run({"--json", "user", "show", kOwner}).json();
    EXPECT_EQ(shown["first_name"], "\xef\xbf\xbd");
    EXPECT_EQ(store.run({"user", "show", kOwner}).status, 0);
}

// ---------------------------------------------------------------------------------------------------------
// The answer's writer

/// A standard output that refuses every byte (a full disk, a closed pipe).
class RefusingBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }

    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(SimFidelity, AFailedAnswerNeverHidesACommittedChange)
{
    RefusingBuffer refusing;
    for (const bool json_mode : {true, false}) {
        SCOPED_TRACE(json_mode ? "--json" : "text");
        std::ostream out(&refusing);
        std::vector<std::string> args{
            "post", "text", kChat, json_mode ? "once in json" : "once in text", "--as", kOwner};
        if (json_mode)
            args.insert(args.begin(), "--json");
        const auto before = all_messages().size();
        const auto posted = store.run(args, &out);
        // Done: a script sees success and does not post it again.
        EXPECT_EQ(posted.status, 0);
        EXPECT_EQ(all_messages().size(), before + 1);
        EXPECT_NE(posted.err.find("done"), std::string::npos) << posted.err;
        if (json_mode) {
            const auto note = posted.json(true);
            ASSERT_TRUE(note.is_object()) << posted.err;
            EXPECT_EQ(note["done"], true);
            EXPECT_EQ(note["answer"]["text"], "once in json");
        }
    }

    // Nothing changed: a lost answer of a listing is a plain failure.
    std::ostream out(&refusing);
    const auto before = store.state();
    const auto listing = store.run({"--json", "messages", kChat, "--as", kOwner}, &out);
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.json(true).value("error", ""), "IO");
    EXPECT_EQ(store.state(), before);
}

} // namespace
