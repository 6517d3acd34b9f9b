/*
 * Checks how a catalogue becomes Telegraph pages at three depths: the text, label and link helpers
 * alone, the whole layout against a recording sink, and publication against a scripted server.
 * Layout tests build items with folder_item or folders, hand them to lay_out_catalog with the
 * recorder's callback, and then look pages up by key. Publishing tests go through
 * publish_catalog_page with a config path in a temporary root, so a second call in the same test
 * meets the cache and the tokens that the first one left.
 */
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bot/delivery/telegraph/catalog_pages.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/telegraph/telegraph_store.h"
#include "support/must.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "unit/bot_telegraph/telegraph_fixture.h"

namespace qv::bot::telegraph {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ScriptedTelegraph;

// The expected links in the tests below spell this name out, so changing it here alone breaks
// them.
constexpr const char* kBot = "qv_main_bot";

// With link false the URL is empty, and the entry is then written as plain text instead of an
// anchor. The name passes through the same 170-character cleaning that the naming test pins down.
CatalogItem folder_item(const std::string& id, const std::string& name, bool link = true)
{
    return {"folder",
            id,
            "\xF0\x9F\x93\x81",
            _clean_text(name, 170),
            link ? "https://t.me/qv_main_bot?start=qvc_" + id : ""};
}

// Ids differ from item to item, so the set can be split into shards. For i = 0 and prefix "A" the
// id is 000000000000a000 and the name "A 0000"; the zero padding makes text order equal numeric
// order. A one-letter prefix puts the whole set in one alphabetical bucket.
std::vector<CatalogItem> folders(int count, const std::string& prefix, int first = 0)
{
    std::vector<CatalogItem> items;
    for (int i = first; i < first + count; ++i)
        items.push_back(folder_item(fmt::format("{:016x}", 0xA000 + i), fmt::format("{} {:04d}", prefix, i)));
    _sort_catalog_items(items);
    return items;
}

/// Records every page the layout would send; URLs are the pages' keys.
struct RecordingSink
{
    // Kept in sending order, which is what lets a test ask which page went last.
    std::vector<LogicalPage> pages;

    PageSink sink()
    {
        // The callback holds a pointer to this recorder, so the recorder must outlive it and must
        // not move while a layout runs.
        return [this](const LogicalPage& page) {
            pages.push_back(page);
            return "https://telegra.ph/" + page.key;
        };
    }

    // If a key were sent twice, the later content would win here, while find returns the earlier
    // page.
    [[nodiscard]] std::map<std::string, std::string> contents() const
    {
        std::map<std::string, std::string> out;
        for (const auto& page : pages)
            out[page.key] = page.content;
        return out;
    }

    // The pointer leads into the vector, so another page sent to the sink may invalidate it. A
    // missing key gives null, hence the ASSERT_NE checks before it is dereferenced.
    [[nodiscard]] const LogicalPage* find(const std::string& key) const
    {
        for (const auto& page : pages)
            if (page.key == key)
                return &page;
        return nullptr;
    }
};

TEST(CatalogPages, ALeafPageIsSerialisedByteForByte)
{
    // The first name mixes a quote, a backslash, control characters and a two-byte letter, which
    // take different escaping paths; the last item has no URL and so exercises the line without an
    // anchor.
    const std::vector<CatalogItem> items = {
        {"folder",
         "F1",
         "\xF0\x9F\x93\x81",
         "Ciao/\"mondo\" \\ \x01\x1f\b\f\n\r\t \xC3\xA8",
         "https://t.me/qv_main_bot?start=qvc_0123abcd"},
        {"file",
         "-1001:7",
         "\xF0\x9F\x8E\x9E\xEF\xB8\x8F",
         "Film (2001).mkv",
         "https://t.me/qv_main_bot?start=qvf_x/y"},
        {"file", "-1001:8", "\xF0\x9F\x8E\x9E\xEF\xB8\x8F", "Senza link", ""},
    };
    const std::string bytes =
        serialise_nodes(_build_leaf_nodes("Film / Serie", items, 1, "A \xC2\xB7 0/1", kBot));
    EXPECT_EQ(bytes, test::read_text_file(test::test_data_path("bot/telegraph_leaf.json")));
    // The size function has to agree with the real serialised length, since page limits are
    // checked against it.
    EXPECT_EQ(_content_size(_build_leaf_nodes("Film / Serie", items, 1, "A \xC2\xB7 0/1", kBot)),
              bytes.size());
    EXPECT_EQ(_leaf_content("Film / Serie", items, 1, "A \xC2\xB7 0/1", kBot), bytes) << "the assembled form";
    EXPECT_EQ(_leaf_content("Film", {}, 1, "", ""),
              serialise_nodes(_build_leaf_nodes("Film", {}, 1, "", "")));
    // A name with bad bytes, with and without a link, takes the serialiser's own path for its line.
    const std::vector<CatalogItem> bad = {
        {"folder", "F2", "\xF0\x9F\x93\x81", "Rotto \xC3\x28 \xFF", "https://t.me/qv_main_bot?start=qvc_1"},
        {"file", "-1001:9", "\xF0\x9F\x8E\x9E\xEF\xB8\x8F", "\xE2\x82", ""},
    };
    // Only agreement between the two forms is required here: the first name has a lead byte
    // followed by a non-continuation byte, the second a three-byte sequence cut after two.
    EXPECT_EQ(_leaf_content("Film", bad, 1, "", kBot),
              serialise_nodes(_build_leaf_nodes("Film", bad, 1, "", kBot)));
    // Key order as Telegraph shows it, "/" and raw UTF-8 unescaped, control characters in lower case.
    EXPECT_NE(bytes.find(R"({"tag":"a","attrs":{"href":"https://t.me/qv_main_bot?start=qvc_0123abcd"},)"),
              std::string::npos);
    // In a raw string the backslashes are literal, so this looks for the six characters of the
    // JSON escape, not for the control byte itself.
    EXPECT_NE(bytes.find(R"(\u0001\u001f\b\f\n\r\t è)"), std::string::npos);
}

TEST(CatalogPages, NamesAreCleanedSortedAndBucketed)
{
    struct Case
    {
        std::string name;
        std::string clean;
        std::string bucket;
    };

    // The bucket is computed from the raw name, not from the cleaned one. Leading blanks and
    // punctuation are skipped, so "...zeta" falls under Z, while "(500) Days" reaches a digit
    // first and goes to 09#. Accented Latin letters fold to their base; Greek and Cyrillic names
    // share the digits' bucket.
    const std::vector<Case> cases = {
        {"  The   Matrix  ", "The Matrix", "T"},
        {"(500) Days of Summer", "(500) Days of Summer", "09#"},
        {"\xC3\x89lan", "\xC3\x89lan", "E"},     // Élan
        {"\xC3\x98rsted", "\xC3\x98rsted", "R"}, // Ørsted: ø is dropped
        {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1",
         "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1",
         "09#"}, // Αθήνα
        {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
         "09#"},
        {"", "", "09#"},
        {"...zeta", "...zeta", "Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_clean_text(c.name, 170), c.clean) << c.name;
        EXPECT_EQ(_alpha_bucket(c.name), c.bucket) << c.name;
    }
    // The literal is cut in two because a hex escape takes every hex digit that follows: joined,
    // the "e" would become part of \x9F.
    EXPECT_EQ(_sort_text("  \xC3\x89LAN  Stra\xC3\x9F"
                         "e "),
              "elan strasse");
    // Digits and symbols sort ahead of the letters, and an unknown bucket lands just past Z
    // instead of failing.
    EXPECT_EQ(_bucket_order("09#"), 0U);
    EXPECT_EQ(_bucket_order("Z"), 26U);
    EXPECT_EQ(_bucket_order("??"), 27U);

    // 200 characters: the first 169, less trailing blanks, full stops and hyphens, then the ellipsis.
    const std::string long_name = std::string(166, 'x') + " .-" + std::string(31, 'y');
    // 166 letters plus " .-" make 169, so the cut falls right after the hyphen and trimming takes
    // those three characters away again.
    EXPECT_EQ(_clean_text(long_name, 170), std::string(166, 'x') + "\xE2\x80\xA6");
    // Exactly at the limit nothing is cut and no ellipsis is added.
    EXPECT_EQ(_clean_text(std::string(170, 'z'), 170), std::string(170, 'z'));

    std::vector<CatalogItem> items = {folder_item("1", "zeta"),
                                      folder_item("2", "(500) Days"),
                                      folder_item("3", "\xC3\x89lan"),
                                      folder_item("4", "alfa"),
                                      folder_item("5", "Alfa")};
    // "alfa" and "Alfa" have the same sort text, so 4 stays before 5; "Élan" sorts as "elan" and
    // comes between them and "zeta".
    _sort_catalog_items(items);
    std::vector<std::string> order;
    for (const auto& item : items)
        order.push_back(item.ref);
    EXPECT_EQ(order, (std::vector<std::string>{"2", "4", "5", "3", "1"})) << "stable among equal sort texts";
}

TEST(CatalogPages, ShardLabelsReadTheBitsAsLeftAlignedHex)
{
    // The bits are padded with zeros on the right to whole hex digits, and the number after the
    // slash is the bit count before padding. So "10000" becomes 1000 0000, that is 80/5, and nine
    // ones become 1111 1111 1000, that is ff8/9. The count keeps "1" (8/1) distinct from a longer
    // prefix with the same digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "0/0"},
        {"0", "0/1"},
        {"1", "8/1"},
        {"01", "4/2"},
        {"11", "c/2"},
        {"0110", "6/4"},
        {"10000", "80/5"},
        {"00001", "08/5"},
        {"111111111", "ff8/9"},
    };
    for (const auto& [bits, label] : cases)
        EXPECT_EQ(_stable_shard_label(bits), label) << bits;
}

TEST(CatalogPages, DeepLinksStayWithinTelegramsLimit)
{
    EXPECT_EQ(_bot_url(" @qv_main_bot "), "https://t.me/qv_main_bot");
    EXPECT_EQ(_bot_url(""), "");
    // A run of characters not allowed in a payload collapses into one underscore: the blank gives
    // one, and "!!" gives one, not two.
    EXPECT_EQ(_bot_start_url(kBot, "qvc_ab c!!d"), "https://t.me/qv_main_bot?start=qvc_ab_c_d");
    EXPECT_EQ(_bot_start_url(kBot, ""), "https://t.me/qv_main_bot");
    EXPECT_EQ(_bot_start_url("", "qvc_abc"), "");
    EXPECT_EQ(_bot_start_url(kBot, std::string(64, 'a')),
              "https://t.me/qv_main_bot?start=" + std::string(64, 'a'));
    // 64 bytes pass just above; one more has to throw, since a shortened payload would carry a
    // different token.
    try {
        (void)_bot_start_url(kBot, std::string(65, 'a'));
        FAIL() << "a 65-byte payload was accepted";
    } catch (const TelegraphError& e) {
        EXPECT_STREQ(e.what(), "Deep-link Telegram oltre il limite di 64 byte");
    }
}

TEST(CatalogPages, FourHundredEntriesThatFitShareOnePage)
{
    RecordingSink rec;
    auto items = folders(400, "B");
    // Without links the entries stay small, so the byte limit is not what decides and the number
    // of entries alone could force a split.
    for (auto& item : items)
        item.url.clear();
    const auto layout = lay_out_catalog("Film", items, kBot, rec.sink());
    ASSERT_EQ(rec.pages.size(), 1U);
    EXPECT_EQ(rec.pages[0].key, "root");
    EXPECT_EQ(rec.pages[0].title, "Film");
    EXPECT_EQ(rec.pages[0].entries, 400U);
    EXPECT_LE(rec.pages[0].bytes, MAX_CONTENT_BYTES);
    EXPECT_EQ(layout.pages, 1);
    EXPECT_EQ(layout.total, 400);
}

TEST(CatalogPages, FiveHundredEntriesOfOneLetterGetTwoShardsAndATree)
{
    RecordingSink rec;
    const auto items = folders(500, "A");
    const auto layout = lay_out_catalog("Grande", items, kBot, rec.sink());
    // A shard's key ends in the bits that select it, h0 and h1 here; the title shows the same bits
    // as a label, so "1" reads 8/1.
    ASSERT_NE(rec.find("leaf:A:h0"), nullptr);
    ASSERT_NE(rec.find("leaf:A:h1"), nullptr);
    ASSERT_NE(rec.find("bucket:A:root"), nullptr);
    EXPECT_EQ(rec.find("leaf:A:h0")->entries + rec.find("leaf:A:h1")->entries, 500U);
    EXPECT_EQ(rec.find("leaf:A:h1")->title, "Grande \xC2\xB7 A \xC2\xB7 Sezione 8/1");
    // Counts the two leaves only: the bucket's tree page and the root index were sent as well but
    // are not included.
    EXPECT_EQ(layout.pages, 2);
    EXPECT_EQ(layout.url, "https://telegra.ph/root");
    // A page's address is known only once the sink has returned it, so a page that links to others
    // has to follow them.
    EXPECT_EQ(rec.pages.back().key, "root") << "the alphabetical index goes last";
    EXPECT_EQ(rec.pages.back().title, "Grande \xC2\xB7 Indice");
    const std::string tree = rec.find("bucket:A:root")->content;
    EXPECT_NE(tree.find("\xF0\x9F\x93\x9A Catalogo completo \xC2\xB7 Grande \xC2\xB7 A"), std::string::npos);
    const std::string index = rec.pages.back().content;
    EXPECT_NE(index.find("A \xC2\xB7 500 elementi \xC2\xB7 2 pagine"), std::string::npos);
    EXPECT_NE(rec.find("leaf:A:h0")->content.find("Pagina 1 \xC2\xB7 "), std::string::npos);
}

TEST(CatalogPages, OneAddedEntryChangesOneShard)
{
    RecordingSink before;
    RecordingSink after;
    // All 900 share one bucket, so they are spread over shards by their refs rather than by
    // letter.
    auto items = folders(900, "A");
    (void)lay_out_catalog("Grande", items, kBot, before.sink());
    items.push_back(folder_item("ffffffffffff0001", "A nuovo"));
    _sort_catalog_items(items);
    (void)lay_out_catalog("Grande", items, kBot, after.sink());
    const auto old_pages = before.contents();
    int leaves_changed = 0;
    int leaves_new = 0;
    for (const auto& [key, content] : after.contents()) {
        // Index and tree pages are skipped because they carry totals, which change with any added
        // entry.
        if (key.rfind("leaf:", 0) != 0)
            continue;
        const auto it = old_pages.find(key);
        leaves_new += it == old_pages.end() ? 1 : 0;
        leaves_changed += it != old_pages.end() && it->second != content ? 1 : 0;
    }
    // Guards the premise: with everything on a single page, one changed leaf would prove nothing.
    EXPECT_GE(before.contents().size(), 4U);
    // The sum covers both outcomes, an existing shard rewritten or a new one opened for the entry.
    EXPECT_EQ(leaves_changed + leaves_new, 1) << "only the shard that takes the entry changes";
}

TEST(CatalogPages, AnEmptyRootAndAMissingBotName)
{
    RecordingSink empty;
    // An empty folder still gets one page, so the caller has a URL to hand out.
    const auto layout = lay_out_catalog("Vuota", {}, kBot, empty.sink());
    ASSERT_EQ(empty.pages.size(), 1U);
    EXPECT_EQ(layout.pages, 1);
    EXPECT_EQ(layout.total, 0);
    EXPECT_NE(empty.pages[0].content.find("Questa cartella non contiene elementi visibili."),
              std::string::npos);

    RecordingSink bare;
    (void)lay_out_catalog("Film", {folder_item("1", "Uno", false)}, "", bare.sink());
    // The whole content is compared, which also proves that without a bot name no bot link or
    // other extra node slips in.
    EXPECT_EQ(bare.pages.at(0).content,
              R"([{"tag":"h3","children":["📂 Film"]},{"tag":"p","children":["1 elementi"]},)"
              R"({"tag":"ol","children":[{"tag":"li","children":["📁 Uno"]}]}])");
}

TEST(CatalogPages, IdenticalEntriesThatCannotBeSplitFailBeforeAnyPage)
{
    // Every item has the same ref, so the bits that choose a shard are equal for all 351 and no
    // further split can separate them.
    std::vector<CatalogItem> items(351, folder_item("same", "A doppione " + std::string(120, 'd')));
    RecordingSink rec;
    try {
        (void)lay_out_catalog("Doppi", items, kBot, rec.sink());
        FAIL() << "351 duplicates were laid out";
    } catch (const TelegraphError& e) {
        EXPECT_STREQ(e.what(), "Catalogo contiene troppi riferimenti duplicati per creare shard stabili");
    }
    // The error has to surface while shards are still being planned; a page in the recorder would
    // mean part of a failed catalogue had already been published.
    EXPECT_TRUE(rec.pages.empty());
}

TEST(CatalogPages, AnIndexIsMeasuredWithTheHeadingItCarries)
{
    std::vector<LinkEntry> links;
    for (int i = 0; i < 300; ++i)
        links.push_back({fmt::format("A \xC2\xB7 Sezione {:02x}/8", i),
                         fmt::format("https://telegra.ph/P-{}", i),
                         {},
                         0,
                         {}});
    const std::size_t base = _content_size(_build_index_nodes("Grande", links, 1, kBot));
    // Also protects the next subtraction: the sizes are unsigned, and a larger base would wrap to
    // an enormous padding length.
    ASSERT_LT(base, MAX_CONTENT_BYTES - 1);
    // Each ASCII letter adds one byte to the serialised page, so the padding brings the size to
    // exactly the limit minus one.
    links[0].url += std::string(MAX_CONTENT_BYTES - 1 - base, 'x');
    // "Indice catalogo" fits with a byte to spare; "Catalogo completo" is two bytes longer.
    ASSERT_EQ(_content_size(_build_index_nodes("Grande", links, 1, kBot)), MAX_CONTENT_BYTES - 1);
    ASSERT_EQ(_content_size(_build_index_nodes("Grande", links, 0, kBot)), MAX_CONTENT_BYTES + 1);

    // The same links give one group with argument 1 and several with 0, so the split must measure
    // with the heading that the page will really carry.
    EXPECT_EQ(_split_links_for_index("Grande", links, 1, kBot).size(), 1U);
    const auto groups = _split_links_for_index("Grande", links, 0, kBot);
    ASSERT_GE(groups.size(), 2U) << "a top page one byte over the limit was kept whole";
    std::size_t placed = 0;
    for (const auto& group : groups) {
        EXPECT_LE(_content_size(_build_index_nodes("Grande", group, 1, kBot)), MAX_CONTENT_BYTES);
        placed += group.size();
    }
    // Splitting may regroup the links, but their number has to come out unchanged.
    EXPECT_EQ(placed, links.size());
}

class CatalogPagesPublish : public ::testing::Test
{
protected:
    // Members are built in declaration order: config needs root, and the scripted server needs
    // config, so these three lines cannot be reordered.
    test::TempDataRoot root;
    fs::path config = root / "plugin" / "bot" / "config.json";
    ScriptedTelegraph telegraph{config};

    void SetUp() override { telegraph.answer_pages(); }
};

TEST_F(CatalogPagesPublish, UnchangedItemsAreAnsweredFromTheCache)
{
    const std::vector<CatalogFolder> subfolders = {{"F1", "Uno"}, {"F2", "Due"}};
    const auto first = publish_catalog_page(config, "Film", subfolders, {}, kBot, "ROOT");
    EXPECT_FALSE(first.cached);
    EXPECT_EQ(first.mode, "cartelle");
    EXPECT_EQ(first.total, 2);
    EXPECT_EQ(telegraph.calls("createPage"), 1U);
    // Counts requests of every method, so an edit or an account call by the second publication
    // would show up too.
    const std::size_t before = telegraph.total_calls();
    const auto second = publish_catalog_page(config, "Film", subfolders, {}, kBot, "ROOT");
    EXPECT_TRUE(second.cached);
    EXPECT_EQ(second.url, first.url);
    EXPECT_EQ(telegraph.total_calls(), before);
    const auto cache = nlohmann::json::parse(test::read_text_file(cache_path(config)));
    EXPECT_EQ(cache["version"], 6);
    EXPECT_EQ(cache["entries"].size(), 1U);

    // The page links the folders through tokens that resolve back to them.
    const auto request = telegraph.server.requests().back();
    // Asking the store again for F1 yields the token already placed in the page. The request
    // searched is the createPage of the first publication, since the second sent none.
    const auto token = test::must(storage::telegraph::token_for_folder(config, "F1"));
    EXPECT_NE(request.body.find("qvc_" + token), std::string::npos);
}

TEST_F(CatalogPagesPublish, AnOldRootUrlIsEditedInsteadOfCreatedAgain)
{
    // The path is taken from the given URL without its trailing slash, and the page behind it is
    // edited, so links already handed out keep working.
    const auto result = publish_catalog_page(
        config, "Film", {{"F1", "Uno"}}, {}, kBot, "ROOT", "https://telegra.ph/Old-Page-01/");
    EXPECT_EQ(result.url, "https://telegra.ph/Old-Page-01");
    EXPECT_EQ(telegraph.calls("createPage"), 0U);
    ASSERT_EQ(telegraph.calls("editPage"), 1U);
    EXPECT_NE(telegraph.server.requests().back().body.find("path=Old-Page-01"), std::string::npos);
}

TEST_F(CatalogPagesPublish, FilesLinkThroughFileTokens)
{
    const auto result = publish_catalog_page(
        config, "Doc", {}, {{"7", "b.mkv", "-1001"}, {"8", "a.mkv", "-1001"}}, kBot, "R");
    EXPECT_EQ(result.mode, "file");
    // The store knows a file by its id together with "-1001", and returns for that pair the token
    // that the page link already uses.
    const auto tokens = storage::telegraph::tokens_for_files(config, {{"7", "-1001"}});
    ASSERT_TRUE(tokens.ok());
    ASSERT_EQ(tokens.value().size(), 1U);
    EXPECT_NE(telegraph.server.requests().back().body.find("qvf_" + tokens.value()[0].second),
              std::string::npos);
}

} // namespace
} // namespace qv::bot::telegraph
