// The grammar of media request references and their resolution against a media database: source forms,
// library forms, legacy multi-part tokens, delivery packages and the channel lists.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/formats/multipart_group.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_requests.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

// Flattens a parse result into one string, so a table row can state the whole expected list, order
// included. An empty list gives "", which the tables below use for a refused request.
std::string pairs_text(const std::vector<SourcePair>& pairs)
{
    std::string out;
    for (const auto& p : pairs)
        out += (out.empty() ? "" : ",") + p.channel_id + ":" + p.message_id;
    return out;
}

// repeated("5:6", 3) gives "5:6,5:6,5:6". No comma may trail, since an empty last chunk would
// refuse the list for a reason other than its length.
std::string repeated(const std::string& pair, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + pair;
    return out;
}

// Message ids count from 1 because message 0 is refused: distinct_pairs(2) is
// "-1001234567890:1,-1001234567890:2".
std::string distinct_pairs(int n)
{
    std::string out;
    for (int i = 1; i <= n; ++i)
        out += (i > 1 ? "," : "") + std::string("-1001234567890:") + std::to_string(i);
    return out;
}

// Runs the source parser without a database. A refusal is an empty list whatever its reason, so
// the notes beside the rows say which rule a row is about.
TEST(MediaRequestGrammar, SourcePairs)
{
    struct Case
    {
        std::string text;
        std::string pairs; // as channel:message, comma-joined; empty: no pairs
    };

    // Prefixes match in any letter case and end in a colon or an underscore; a leading command and
    // the qvfile_ wrapper are dropped first. The row "qvsrcs_5:6, 5:7" fails because its first
    // word is "qvsrcs_5:6,", whose trailing comma leaves an empty chunk.
    const Case cases[] = {
        {"qvsrc:-1001234567890:42", "-1001234567890:42"},
        {"qvsrc_-1001234567890:42", "-1001234567890:42"},
        {"QVSRC:1234567890:42", "1234567890:42"},
        {"QvSrC_1234567890:42", "1234567890:42"},
        {"/file qvsrc:-100123:7 qvreq:abcdefgh", "-100123:7"},
        {"/start qvfile_qvsrc:5:6", "5:6"},
        {"qvsrc:5:6,5:6", "5:6"}, // a repeat is one distinct pair
        {"qvsrc:5:6,5:7", ""},    // two distinct pairs are no qvsrc
        {"qvsrcs:5:6,5:7", "5:6,5:7"},
        {"qvsrcs_5:6,5:7 qvreq:abcdefgh", "5:6,5:7"},
        {"qvsrcs_5:6, 5:7", ""}, // the reference is the first word
        {"QVSRCS:5:6,5:6,7:8", "5:6,7:8"},
        {"qvsrcs:5:0", ""}, // message 0
        {"qvsrcs:0:5", ""}, // channel 0
        {"qvsrcs:-0:5", ""},
        {"qvsrcs:5:6,0:5", ""}, // one bad pair spoils all
        {"qvsrcs:5:6,", ""},    // an empty chunk lacks a colon
        {"qvsrcs:abc:5", ""},
        {"qvsrcs:5:-6", ""},
        {"qvsrcs:5:007", "5:007"}, // leading zeros stay as written
        {"qvsrcs:-5:6", "-5:6"},
        {"qvsrcx:5:6", ""},
        {"qvsrc", ""},
        {"", ""},
        {"/file", ""},
        {"qvsrcs:" + repeated("5:6", 128), "5:6"},
        {"qvsrcs:" + repeated("5:6", 129), ""}, // counted before repeats merge
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairs_text(parse_telegram_source_request(c.text)), c.pairs) << c.text;
    // The limit of 128 is inclusive, and distinct pairs meet the same limit as the repeated ones
    // above: one more empties the whole result instead of cutting it to 128.
    EXPECT_EQ(parse_telegram_source_request("qvsrcs:" + distinct_pairs(128)).size(), 128u);
    EXPECT_TRUE(parse_telegram_source_request("qvsrcs:" + distinct_pairs(129)).empty());
}

TEST(MediaRequestGrammar, FormsAndFields)
{
    // A row names only the fields its form fills. The rest stay at 0 or empty and are still
    // compared, so a parser that leaves stray values in an unrelated field fails.
    struct Case
    {
        std::string text;
        MediaRequestForm form;
        // "0" is still an item_id with the value 0, while "qvitem:0" is no form at all. The form,
        // not the number, tells whether an item was named.
        std::int64_t item = 0;
        // Filled by qvref and by qvmulti with a numeric library. The id must be above 0:
        // "qvref:0:5:6" ends as none.
        std::int64_t library = 0;
        // qvmulti is lenient where qvsrcs is strict: "5:6,5:7,,x,5:6" loses its empty chunk, the x
        // and the repeat and gives "5:6,5:7", whereas one bad chunk empties a qvsrcs list.
        std::string pairs = {};
        // Only the legacy form fills it. Percent codes are decoded and the query, fragment and
        // closing slash cut, so "tok%2Den?x=1#y" yields "tok-en"; letter case is kept.
        std::string token = {};
    };

    using F = MediaRequestForm;
    // What follows qvmulti decides between two forms: a number and a colon, as in "qvmulti:4:5:6",
    // name a library and its sources, while "qvmulti:abc_DEF-1" is a legacy token.
    const Case cases[] = {
        {"123", F::item_id, 123},
        {"/file qvfile_123", F::item_id, 123},
        {"/start item_123", F::item_id, 123},
        {"/get file:77", F::item_id, 77},
        {"0", F::item_id, 0},
        {"000123", F::item_id, 123},
        {"qvitem:9", F::qvitem, 9},
        {"QVITEM_9", F::qvitem, 9},
        {"/file qvitem:9", F::qvitem, 9},
        {"qvitem:0", F::none},
        {"QVFILE_123", F::none}, // the wrapper is case-sensitive
        {"qvref:3:-1001234567890:42", F::qvref, 0, 3, "-1001234567890:42"},
        {"qvref_3:1234567890:42", F::qvref, 0, 3, "1234567890:42"},
        {"QVREF:3:a:b:42", F::qvref, 0, 3, "a:b:42"},
        {"qvref:0:5:6", F::none},
        {"qvref:3:42", F::none},
        {"qvmulti:4:5:6,5:7,,x,5:6", F::qvmulti, 0, 4, "5:6,5:7"},
        {"QVMULTI_4:5:6", F::qvmulti, 0, 4, "5:6"},
        {"qvmulti:abc_DEF-1", F::legacy, 0, 0, "", "abc_DEF-1"},
        {"qvmulti_abc", F::legacy, 0, 0, "", "abc"},
        {"multi:abc", F::legacy, 0, 0, "", "abc"},
        {"multi_abc", F::legacy, 0, 0, "", "abc"},
        {"http://h:8080/stream/multi/tok%2Den?x=1#y", F::legacy, 0, 0, "", "tok-en"},
        {"multi/tok?x=1#y", F::legacy, 0, 0, "", "tok"},
        {"/a/multi/tok/", F::legacy, 0, 0, "", "tok"},
        {"qvsrc:5:6", F::qvsrc, 0, 0, "5:6"},
        {"qvsrcs:5:6,7:8", F::qvsrcs, 0, 0, "5:6,7:8"},
        {"hello", F::none},
        {"   ", F::none},
    };
    for (const auto& c : cases) {
        const auto r = parse_media_request(c.text);
        // Comparing names instead of enum values makes a failure readable, and the std::string on
        // one side makes it a comparison of text.
        EXPECT_EQ(media_request_form_name(r.form), std::string(media_request_form_name(c.form))) << c.text;
        EXPECT_EQ(r.item_id, c.item) << c.text;
        EXPECT_EQ(r.library_id, c.library) << c.text;
        EXPECT_EQ(pairs_text(r.pairs), c.pairs) << c.text;
        EXPECT_EQ(r.token, c.token) << c.text;
    }
}

// The variants are compared as ordered lists: the id as written comes first, then its other
// spellings.
TEST(MediaRequestGrammar, ChannelVariantsAndMatching)
{
    // Removing "-100" from the marked form gives the bare id; the next line goes the opposite way.
    EXPECT_EQ(channel_variants("-1001234567890"), (std::vector<std::string>{"-1001234567890", "1234567890"}));
    EXPECT_EQ(channel_variants("1234567890"), (std::vector<std::string>{"1234567890", "-1001234567890"}));
    // Thirteen digits starting with 100 may be a marked id without its minus sign, so both the
    // form with the sign and the one without "-100" follow.
    EXPECT_EQ(channel_variants("1001234567890"),
              (std::vector<std::string>{"1001234567890", "-1001234567890", "1234567890"}));
    // Nine digits are too few for a marked form to be added, and "-12345" has no "-100" to remove,
    // so both stand alone.
    EXPECT_EQ(channel_variants("123456789"), (std::vector<std::string>{"123456789"}));
    EXPECT_EQ(channel_variants("-12345"), (std::vector<std::string>{"-12345"}));
    EXPECT_TRUE(channel_variants("  ").empty());
    EXPECT_TRUE(telegram_ref_matches({"1234567890", "5"}, {"-1001234567890", "5"}));
    EXPECT_TRUE(telegram_ref_matches({"-1001234567890", "5"}, {"1234567890", "5"}));
    // Only channels have variants. Message ids must be the same text, so "5" and "05" differ.
    EXPECT_FALSE(telegram_ref_matches({"-1001234567890", "5"}, {"1234567890", "05"}));
    // A minus sign alone does not relate two ids; only the "-100" mark does.
    EXPECT_FALSE(telegram_ref_matches({"-12345", "5"}, {"12345", "5"}));
    // An empty message id matches nothing, not even another empty one.
    EXPECT_FALSE(telegram_ref_matches({"5", ""}, {"5", ""}));
}

// Gives each test a new media database. The helpers write rows by plain SQL, so a test can build
// states such as a disabled library directly, and resolve() then reads them through MediaDb.
class MediaRequestResolve : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running against a database that was not
    // created.
    void SetUp() override { ASSERT_TRUE(m_media.init_media_db().ok()); }

    void sql(const std::string& statements) { test::exec(m_media.file(), statements); }

    std::string one(const std::string& query) { return test::scalar(m_media.file(), query); }

    // The bot goes in as the responsible key only; a link row needs link() as well. Text is pasted
    // into the statement unescaped, so names must hold no single quote.
    std::int64_t library(const std::string& name, const std::string& bot = "", bool enabled = true)
    {
        sql("INSERT INTO media_libraries (name, type, root_folder_id, enabled, responsible_bot_key, "
            "created_at, "
            "updated_at) VALUES ('" +
            name + "', 'movie', 'r', " + (enabled ? "1" : "0") + ", " +
            (bot.empty() ? "NULL" : "'" + bot + "'") + ", 'x', 'x')");
        // The newest row has the highest id because these tests delete none. Unlike
        // last_insert_rowid(), MAX(id) does not depend on which connection did the insert.
        return std::stoll(one("SELECT MAX(id) FROM media_libraries"));
    }

    // A grouped item takes "qvmulti" as its channel and a virtual message id such as
    // "qvmulti:tok"; its real places are added with part(). Pass a later updated value where a
    // test depends on which item is newest.
    std::int64_t item(std::int64_t lib,
                      const std::string& channel,
                      const std::string& message,
                      const std::string& updated = "2026-01-01 00:00:00",
                      const std::string& file_name = "f.mkv",
                      const std::string& folder = "")
    {
        sql("INSERT INTO media_items (library_id, type, file_channel_id, file_message_id, file_name, "
            "folder_id, "
            "created_at, updated_at) VALUES (" +
            std::to_string(lib) + ", 'movie', '" + channel + "', '" + message + "', '" + file_name + "', '" +
            folder + "', 'x', '" + updated + "')");
        return std::stoll(one("SELECT MAX(id) FROM media_items"));
    }

    // The index is given by the caller and not counted, so parts can be inserted out of order.
    void part(std::int64_t item_id, int index, const std::string& channel, const std::string& message)
    {
        sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, file_name, "
            "created_at, "
            "updated_at) VALUES (" +
            std::to_string(item_id) + ", " + std::to_string(index) + ", '" + channel + "', '" + message +
            "', 'p" + std::to_string(index) + ".mkv', 'x', 'x')");
    }

    // An empty username is stored as NULL, the case the delivery test uses for a bot without a
    // name.
    void bot(const std::string& key, const std::string& username = "")
    {
        sql("INSERT INTO media_library_bots (bot_key, token_hint, username, created_at, updated_at) VALUES "
            "('" +
            key + "', 'hint', " + (username.empty() ? "NULL" : "'" + username + "'") + ", 'x', 'x')");
    }

    // A link row refers to a bot's key, so the tests call bot() for that key first.
    void link(std::int64_t lib, const std::string& key, int enabled = 1)
    {
        sql("INSERT INTO media_library_bot_links (library_id, bot_key, enabled, created_at, updated_at) "
            "VALUES (" +
            std::to_string(lib) + ", '" + key + "', " + std::to_string(enabled) + ", 'x', 'x')");
    }

    // Separates an error from an unanswered request: an error fails the test here, while "nothing
    // found" comes back as an empty optional. It uses EXPECT because a fatal assertion cannot
    // stand in a function that returns a value. An empty bot_key sets no limit on libraries.
    std::optional<std::int64_t> resolve(const std::string& text, const std::string& bot_key = "")
    {
        auto r = resolve_media_item_request(m_media, text, bot_key);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? *r : std::nullopt;
    }

    // Declared before m_media, whose path is built from it, and therefore also destroyed after it.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
};

TEST_F(MediaRequestResolve, StoredAndWantedChannelFormsMatchEitherWay)
{
    const auto lib = library("Film");

    struct Case
    {
        std::string stored;
        std::string wanted;
        bool matches;
    };

    // The results follow from the variants of the wanted id. "-100123456789" also stands for
    // "123456789" and finds it stored bare, but a wanted "123456789" stands only for itself and
    // misses the marked row.
    const Case cases[] = {
        {"1234567890", "-1001234567890", true}, // 10 digits, bare stored
        {"-1001234567890", "1234567890", true},
        {"1234567890123", "-1001234567890123", true}, // 13 digits
        {"-1001234567890123", "1234567890123", true},
        {"123456789", "-100123456789", true},  // 9 digits stored bare, the marked form still reduces
        {"-100123456789", "123456789", false}, // a bare 9-digit id gets no marked form
    };
    // Every row gets its own message id. With a shared one, the first two rows would find each
    // other's items, since their channels are spellings of the same id.
    int message = 1;
    for (const auto& c : cases) {
        const std::string m = std::to_string(message++);
        const auto id = item(lib, c.stored, m);
        const auto got = resolve("/file qvsrc:" + c.wanted + ":" + m);
        if (c.matches)
            EXPECT_EQ(got, id) << c.stored << " vs " << c.wanted;
        else
            EXPECT_EQ(got, std::nullopt) << c.stored << " vs " << c.wanted;
    }
    // Message ids compare as text.
    EXPECT_EQ(resolve("qvsrc:1234567890:01"), std::nullopt);
}

TEST_F(MediaRequestResolve, SourceFormsKeepToTheCallingBotsLibraries)
{
    bot("A");
    bot("B");
    const auto films = library("Film", "A");
    const auto series = library("Serie", "B");
    const auto film = item(films, "-1001111111111", "10");
    // The item's own channel is only the marker, so messages 20 and 21 can be found through its
    // part rows alone.
    const auto episode = item(series, "qvmulti", "qvmulti:tok");
    part(episode, 1, "-1002222222222", "20");
    part(episode, 2, "-1002222222222", "21");
    // One request under three callers: the bot of the library finds the episode, the other bot
    // does not, and no bot at all searches both libraries.
    EXPECT_EQ(resolve("/file qvsrc:2222222222:20", "B"), episode);
    EXPECT_EQ(resolve("/file qvsrc:2222222222:20", "A"), std::nullopt);
    EXPECT_EQ(resolve("/file qvsrc:2222222222:20"), episode);
    EXPECT_EQ(resolve("qvsrc:-1001111111111:10", "A"), film);
    // An enabled link serves as well as the responsible key; an unknown bot has no library.
    link(films, "B");
    EXPECT_EQ(resolve("qvsrc:-1001111111111:10", "B"), film);
    // An unknown bot gets nothing, which differs from the empty key, where no restriction applies.
    EXPECT_EQ(resolve("qvsrc:-1001111111111:10", "C"), std::nullopt);
    // A disabled library is no source.
    sql("UPDATE media_libraries SET enabled = 0 WHERE id = " + std::to_string(films));
    // Asked without a bot, so that the disabled library is the only reason for the empty answer.
    EXPECT_EQ(resolve("qvsrc:-1001111111111:10"), std::nullopt);
}

TEST_F(MediaRequestResolve, SeveralSourcesNameTheNewestItemHoldingAll)
{
    const auto lib = library("Serie");
    const auto older = item(lib, "qvmulti", "qvmulti:a", "2026-01-01 00:00:00");
    part(older, 1, "-1003333333333", "1");
    part(older, 2, "-1003333333333", "2");
    const auto newer = item(lib, "qvmulti", "qvmulti:b", "2026-02-01 00:00:00");
    part(newer, 1, "-1003333333333", "1");
    part(newer, 2, "-1003333333333", "2");
    // The latest date of the three, but it holds message 1 alone.
    const auto only_one = item(lib, "-1003333333333", "1", "2026-03-01 00:00:00");
    // Both groups hold messages 1 and 2, so the February one wins over January's; the March item
    // lacks message 2. The second pair is written bare to show that variants apply to each pair.
    EXPECT_EQ(resolve("qvsrcs:-1003333333333:1,3333333333:2"), newer);
    // All three items hold message 1, so here the date alone decides.
    EXPECT_EQ(resolve("qvsrcs:-1003333333333:1"), only_one);
    // Nobody holds message 9, and holding only part of the list is not enough.
    EXPECT_EQ(resolve("qvsrcs:-1003333333333:1,-1003333333333:9"), std::nullopt);
    (void)older;
}

TEST_F(MediaRequestResolve, LibraryFormsPreferTheExactPartCount)
{
    const auto lib = library("Serie", "", false); // the library forms ignore enabled
    const auto longer = item(lib, "qvmulti", "qvmulti:l", "2026-05-01 00:00:00");
    part(longer, 1, "-1004444444444", "1");
    part(longer, 2, "-1004444444444", "2");
    part(longer, 3, "-1004444444444", "3");
    const auto exact = item(lib, "qvmulti", "qvmulti:e", "2026-01-01 00:00:00");
    part(exact, 1, "-1004444444444", "1");
    part(exact, 2, "-1004444444444", "2");
    const std::string l = std::to_string(lib);
    // Two pairs are asked for and this item has exactly two parts, so it wins although the
    // three-part one is four months newer.
    EXPECT_EQ(resolve("qvmulti:" + l + ":4444444444:1,-1004444444444:2"), exact);
    // The two-part item lacks message 3, so the longer one is the only one holding both.
    EXPECT_EQ(resolve("qvmulti:" + l + ":4444444444:1,-1004444444444:3"), longer);
    EXPECT_EQ(resolve("qvref:" + l + ":4444444444:3"), longer);
    EXPECT_EQ(resolve("QVREF_" + l + ":-1004444444444:2"), longer); // newest first
    EXPECT_EQ(resolve("qvref:0:4444444444:3"), std::nullopt);
    // No item 77 exists: an id named in the text is returned without a look at the items.
    EXPECT_EQ(resolve("qvitem:77"), 77);
    EXPECT_EQ(resolve("/file qvfile_77"), 77);
}

TEST_F(MediaRequestResolve, LegacyTokensFallBackToFolderAndBaseName)
{
    const auto lib = library("Serie");
    const auto grouped = item(lib, "qvmulti", "qvmulti:virtual-tok");
    part(grouped, 1, "-100555", "1");
    // The token is built from a folder id and a file name, and no item carries it as its message
    // id, so only the folder and name stored with an item can lead to it.
    const std::string token = encode_token("0000000042", "Episodio.mkv");
    const auto by_name =
        item(lib, "qvmulti", "qvmulti:other", "2026-01-01 00:00:00", "Episodio.mkv", "0000000042");
    part(by_name, 1, "-100555", "2");
    item(lib, "-100555", "3", "2026-09-01 00:00:00", "Episodio.mkv", "0000000042"); // no parts: never chosen
    EXPECT_EQ(resolve("qvmulti_virtual-tok"), grouped);
    // The same token inside a stream address: whatever precedes "multi/" and follows the token has
    // no say.
    EXPECT_EQ(resolve("http://127.0.0.1:8080/stream/multi/virtual-tok?x=1#y"), grouped);
    EXPECT_EQ(resolve("qvmulti:" + token), by_name);
    EXPECT_EQ(resolve("multi/" + token + "?x=1#y"), by_name);
    EXPECT_EQ(resolve("multi:nothing-here"), std::nullopt);
}

TEST_F(MediaRequestResolve, DeliveryPackageNamesTheEffectiveBot)
{
    bot("LIBBOT", "@lib_bot");
    bot("OWN");
    const auto lib = library("Serie", "LIBBOT");
    const auto episode = item(lib, "qvmulti", "qvmulti:t");
    // Inserted as 3, 1, 2, so the order checked below must come from part_index and not from
    // insertion.
    part(episode, 3, "-100777", "30");
    part(episode, 1, "-100777", "10");
    part(episode, 2, "-100777", "20");
    auto package = get_media_item_delivery_package(m_media, episode);
    // Two layers are checked before the package is read: the call may fail, and a successful call
    // may still hold no package.
    ASSERT_TRUE(package.ok() && *package);
    const auto& it = (**package)["item"];
    EXPECT_EQ(it["library_name"], "Serie");
    EXPECT_EQ(it["library_type"], "movie");
    EXPECT_EQ(it["library_bot_key"], "LIBBOT");
    EXPECT_EQ(it["effective_bot_key"], "LIBBOT");
    EXPECT_EQ(it["effective_bot_username"], "@lib_bot");
    ASSERT_EQ((**package)["parts"].size(), 3u);
    EXPECT_EQ((**package)["parts"][0]["message_id"], "10");
    EXPECT_EQ((**package)["parts"][2]["message_id"], "30");
    EXPECT_EQ((**package)["bot"]["bot_key"], "LIBBOT");
    // The item's own key overrides the library's; a bot without username leaves the name empty.
    sql("UPDATE media_items SET responsible_bot_key = 'OWN' WHERE id = " + std::to_string(episode));
    package = get_media_item_delivery_package(m_media, episode);
    // Indexed afresh, because the assignment above replaced the package that "it" was taken from.
    EXPECT_EQ((**package)["item"]["effective_bot_key"], "OWN");
    // The name belongs to the effective bot: OWN has a NULL username, which comes out as empty
    // text and does not fall back to "@lib_bot".
    EXPECT_EQ((**package)["item"]["effective_bot_username"], "");
    EXPECT_EQ((**package)["bot"]["bot_key"], "OWN");
    // A missing item is no error but a successful result without a package.
    EXPECT_FALSE(*get_media_item_delivery_package(m_media, 9999));
}

TEST_F(MediaRequestResolve, FirstItemsLinksAndChannels)
{
    bot("A");
    const auto lib = library("Serie", "A");
    const auto single = item(lib, "-100888", "5", "2026-01-01 00:00:00");
    const auto grouped = item(lib, "qvmulti", "", "2026-01-02 00:00:00");
    part(grouped, 1, "-100999", "1");
    part(grouped, 2, "-100888", "6");
    // The grouped item is a day newer, yet the default call returns the one with a real message of
    // its own; the call with true returns the group.
    EXPECT_EQ(*first_deliverable_item_id(m_media, lib), single);
    EXPECT_EQ(*first_deliverable_item_id(m_media, lib, true), grouped);
    // Newer groups whose message id is a virtual one, in each form, never stand for a single item.
    const std::pair<std::string, std::string> virtual_ids[] = {{"qvmulti", "qvmulti:abc"},
                                                               {"-100888", "qvmulti:def"},
                                                               {"-100888", "qvmulti_ghi"},
                                                               {"-100888", "multi:jkl"}};
    // Makes each new item the latest in the library, dated 3 to 6 January. The text "2026-01-0"
    // leaves room for one digit, so more than seven rows would need another way to write the day.
    int day = 3;
    for (const auto& [channel, message] : virtual_ids) {
        const auto newer = item(lib, channel, message, "2026-01-0" + std::to_string(day++) + " 00:00:00");
        // The day has already advanced, so the item dated the 3rd gets message 4; the ids only
        // have to differ.
        part(newer, 1, "-100888", std::to_string(day));
        EXPECT_EQ(*first_deliverable_item_id(m_media, lib), single) << channel << " " << message;
        EXPECT_EQ(*first_deliverable_item_id(m_media, lib, true), newer);
    }
    // The library's item and part rows name the two channels several times, but each is listed
    // once and the marker "qvmulti" is left out.
    EXPECT_EQ(*library_channel_ids(m_media, lib), (std::vector<std::string>{"-100888", "-100999"}));
    // The responsible key alone is no association.
    EXPECT_FALSE(*bot_is_associated_with_library(m_media, lib, "A"));
    link(lib, "A");
    EXPECT_TRUE(*bot_is_associated_with_library(m_media, lib, "A"));
    item(library("Altro"), "-1001234567890", "1");
    // Stored marked and asked for bare. The library made one line above is the next after lib,
    // hence lib + 1.
    EXPECT_EQ(*library_ids_for_channel(m_media, "1234567890"), (std::vector<std::int64_t>{lib + 1}));
    // The marker of grouped items is no channel, although this database holds items stored under
    // it.
    EXPECT_TRUE(library_ids_for_channel(m_media, "qvmulti")->empty());
}

TEST_F(MediaRequestResolve, StreamingChannelsMergeLibraryNamesInBothOrders)
{
    // Item rows merge before part rows. A long name and then a shorter one it contains: the first alone.
    const auto longer = library("Film Classici");
    const auto shorter = library("Film");
    item(longer, "-100111", "1");
    part(item(shorter, "qvmulti", "qvmulti:f"), 1, "-100111", "2");
    // The other way round, on another channel: both names.
    const auto a = library("Doc");
    const auto b = library("Doc Natura");
    item(a, "-100222", "1");
    const auto grouped = item(b, "qvmulti", "qvmulti:d");
    part(grouped, 1, "-100222", "2");
    part(grouped, 2, "-100222", "3");
    // Nothing creates the second database of this call, and its absence must not be an error.
    const auto refs = list_streaming_channel_refs(m_media, m_root / "no-index.db");
    ASSERT_TRUE(refs.ok()) << refs.error().message;
    ASSERT_EQ(refs->size(), 2u);
    // Three rows stand on this channel: one item and two parts. "Doc" does not contain "Doc
    // Natura", so the second name is appended, while the first one stays the main name.
    EXPECT_EQ((*refs)[0], (StreamingChannel{"-100222", "Doc", "Doc, Doc Natura", 3}));
    // One item and one part make 2. "Film" is already contained in "Film Classici", so it adds
    // nothing.
    EXPECT_EQ((*refs)[1], (StreamingChannel{"-100111", "Film Classici", "Film Classici", 2}));
    // A limit below one is raised to one and does not mean "no limit" or "nothing".
    EXPECT_EQ(list_streaming_channel_refs(m_media, m_root / "no-index.db", -5)->size(), 1u);
}

} // namespace
} // namespace qv::storage::media
