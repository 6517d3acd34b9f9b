// Callback data: the builders and their 64-byte rule, the short keys, labels, the one table every wire
// input is parsed against, and the deep-link payloads.

#include <string>

#include <gtest/gtest.h>

#include "bot/conversation/callback_data.h"
#include "bot/conversation/callback_families.h"
#include "support/fake_clock.h"

namespace {

using namespace qv::bot;
using Status = ParsedCallback::Status;

// The lengths of these two matter more than their content, as the byte counts below are built on
// 48 characters for a reference and 24 for a token.
const std::string kRef48(48, 'a');
const std::string kToken24 = "0123456789abcdef01234567";

TEST(CallbackData, BuildsWithinSixtyFourBytes)
{
    // The prefix "lib:f:1:" takes 8 bytes, which with the 48 of the reference makes 56. Likewise
    // "sa:" with two four-digit numbers and their colons gives 3 + 48 + 5 + 5 = 61.
    EXPECT_EQ(callback_data("lib:f", {"1", kRef48}).size(), 56U);
    EXPECT_EQ(callback_data("sa", {kRef48, "1000", "2000"}).size(), 61U);
    // The prefix and the parts are trimmed before joining, so stray blanks do not use up the 64
    // bytes.
    EXPECT_EQ(callback_data(" br ", {" x ", " 3 "}), "br:x:3");
    // Six-digit numbers give 3 + 48 + 7 + 7 = 65, one byte too many. The builder throws instead of
    // cutting, since shortened data would point somewhere else.
    try {
        (void)callback_data("sa", {kRef48, "100000", "200000"});
        FAIL() << "65 bytes accepted";
    } catch (const CallbackDataError& e) {
        EXPECT_STREQ(e.what(), "callback Telegram oltre 64 byte");
    }
    // A part made of blanks counts as missing, because trimming leaves nothing of it.
    for (const std::string blank : {"", "   "}) {
        try {
            (void)callback_data("lib:o", {blank});
            FAIL() << "blank part accepted";
        } catch (const CallbackDataError& e) {
            EXPECT_STREQ(e.what(), "callback incompleta");
        }
    }
    // Where callback_data throws on a blank part, inline_button returns no button, so a caller has
    // to test the result before using it.
    EXPECT_FALSE(inline_button("x", "lib:o", {""}).has_value());
    const auto styled = inline_button("x", "lib:a", {kRef48});
    ASSERT_TRUE(styled.has_value());
    EXPECT_EQ(styled->style, mtproto::ButtonStyle::primary);
    // The style follows from the action in the data: lib:f is success, lib:a primary, and lib:o
    // carries none.
    EXPECT_EQ(inline_button("x", "lib:f", {"1", kRef48})->style, mtproto::ButtonStyle::success);
    EXPECT_FALSE(inline_button("x", "lib:o", {kRef48})->style.has_value());
}

TEST(CallbackData, LabelsAndIdents)
{
    const std::string sixty(60, 'x');
    const auto cut = ellipsize_label(sixty, 48);
    // The three dots count towards the limit: 45 kept characters and 3 dots make 48.
    EXPECT_EQ(cut, std::string(45, 'x') + "...");
    // Runs of blanks, tabs and line breaks become one space, so a label stays on one line.
    EXPECT_EQ(ellipsize_label("due\nrighe\t  qui"), "due righe qui");
    // The limit counts characters and not bytes. The five accented letters take ten bytes, yet
    // they fit with the dots in a limit of 8.
    EXPECT_EQ(ellipsize_label("àèìòù àèìòù", 8), "àèìòù...");
    // After the "file:" prefix the split falls at the last colon, so a message id such as
    // qvmulti:abc keeps its own.
    EXPECT_EQ(split_file_ident("file:qvmulti:abc:qvmulti"),
              (std::pair<std::string, std::string>{"qvmulti:abc", "qvmulti"}));
    EXPECT_EQ(split_file_ident("file:12:-1001"), (std::pair<std::string, std::string>{"12", "-1001"}));
    EXPECT_EQ(item_icon("file:1:2", "a.mkv"), "🎬");
    // An identifier without the file: prefix gets the folder icon even if its name ends like a
    // video's.
    EXPECT_EQ(item_icon("123", "a.mkv"), "📁");
}

TEST(CallbackData, ShortKeysStandForLongAndVirtualReferences)
{
    qv::FakeClock clock;
    CallbackKeyMaps maps;
    // A plain numeric pair travels in the data itself and needs no entry in the maps. The virtual
    // reference below is replaced by a key.
    EXPECT_EQ(sendfile_callback_data(maps, clock, "12", "-1001"), "sendfile:12:-1001");
    const auto virtual_data = sendfile_callback_data(maps, clock, "qvmulti:abc", "qvmulti");
    ASSERT_TRUE(virtual_data.starts_with("sendvfile:"));
    // "sendvfile:" is 10 characters long, so what follows is the bare key under which the map
    // holds the reference.
    const auto key = virtual_data.substr(10);
    EXPECT_EQ(key.size(), 16U);
    EXPECT_EQ(maps.virtual_files.at(key).mid, "qvmulti:abc");
    // Building the same reference twice gives two different keys, so a key cannot be worked out
    // from the file it stands for.
    EXPECT_NE(sendfile_callback_data(maps, clock, "qvmulti:abc", "qvmulti"), virtual_data); // unpredictable

    EXPECT_EQ(app_package_callback_data(maps, clock, " 42 "), "apppkg:42");
    // With the seven bytes of "apppkg:" these 60 characters would make 67, over the limit, so the
    // folder goes behind a key.
    const auto long_folder = std::string(60, 'f');
    const auto folder_key = app_package_callback_data(maps, clock, long_folder);
    ASSERT_TRUE(folder_key.starts_with("apppkgkey:"));
    EXPECT_EQ(resolve_app_package_callback(maps, folder_key), long_folder);
    // The raw form carries the folder itself and is trimmed on reading.
    EXPECT_EQ(resolve_app_package_callback(maps, "apppkg: 7 "), "7");

    // A channel with a colon cannot travel raw: the key keeps it whole.
    const auto file_key = app_package_file_callback_data(maps, clock, "9", "5", "qvmulti:x", "a.mkv");
    ASSERT_TRUE(file_key.starts_with("apppkgfkey:"));
    const auto file = resolve_app_package_file_callback(maps, file_key);
    EXPECT_EQ(file.cid, "qvmulti:x");
    // The file name is not among the fields of the raw form, so it comes back from the stored
    // entry.
    EXPECT_EQ(file.file_name, "a.mkv");
    // Raw data from the wire keeps any further colon in the channel field.
    const auto raw = resolve_app_package_file_callback(maps, "apppkgfile:9:5:-100:7");
    EXPECT_EQ(raw.folder_id, "9");
    // Folder and message take the first two fields and the channel takes the rest, so "-100:7" is
    // not cut at its colon.
    EXPECT_EQ(raw.cid, "-100:7");

    // One second past two hours, after which prune drops the entries. An old button then resolves
    // to empty fields and not to an exception, so callers must check for empty.
    clock.advance(std::chrono::seconds(7201));
    maps.prune(std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count());
    EXPECT_TRUE(maps.virtual_files.empty());
    EXPECT_EQ(resolve_app_package_callback(maps, folder_key), "");
    EXPECT_EQ(resolve_app_package_file_callback(maps, file_key).mid, "");
}

TEST(CallbackData, EveryBuiltFamilyParsesBack)
{
    qv::FakeClock clock;
    CallbackKeyMaps maps;
    // Most entries come from the builders themselves, so a change to a builder that the parsing
    // table does not follow fails here. Short plain ids lead to the raw families, long or virtual
    // ones to the key families.
    const std::vector<std::pair<std::string, CallbackFamily>> built{
        {"ui:start:recent", CallbackFamily::ui_start_recent},
        {"membership:check", CallbackFamily::membership_check},
        {callback_data("cfg", {"t", kToken24}), CallbackFamily::cfg},
        {callback_data("lib:o", {kRef48}), CallbackFamily::lib_open},
        {callback_data("lib:b", {kRef48}), CallbackFamily::lib_browse},
        {callback_data("lib:c", {kRef48}), CallbackFamily::lib_copy},
        {callback_data("lib:a", {kRef48}), CallbackFamily::lib_app},
        {callback_data("lib:f", {"1", kRef48}), CallbackFamily::lib_favourite},
        {callback_data("br", {kRef48, "15"}), CallbackFamily::browse_ref},
        {callback_data("sr", {kRef48}), CallbackFamily::search_root},
        {callback_data("sa", {kRef48, "0", "15"}), CallbackFamily::send_all_ref},
        {callback_data("scope", {"10"}), CallbackFamily::scope},
        {"fav:root", CallbackFamily::fav_root},
        {callback_data("fav:l", {"s", "8"}), CallbackFamily::fav_list},
        {callback_data("fav:o", {"3"}), CallbackFamily::fav_open},
        {callback_data("fav:r", {"3", "m", "0"}), CallbackFamily::fav_remove},
        {callback_data("cw:l", {"4"}), CallbackFamily::cw_list},
        {callback_data("cw:o", {"2"}), CallbackFamily::cw_open},
        {callback_data("profile:recent", {"0"}), CallbackFamily::profile_recent},
        {"close", CallbackFamily::close},
        {"card:close", CallbackFamily::card_close},
        {callback_data("cmd", {"/start"}), CallbackFamily::cmd},
        {callback_data("browse", {"monitored", "0"}), CallbackFamily::browse},
        {callback_data("searchopen", {"12"}), CallbackFamily::search_open},
        {"searchclose", CallbackFamily::search_close},
        {callback_data("searchnav", {"10"}), CallbackFamily::search_nav},
        {app_package_file_callback_data(maps, clock, "9", "5", "-1001"), CallbackFamily::app_package_file},
        {app_package_file_callback_data(maps, clock, "9", "5", "qvmulti"), CallbackFamily::app_package_file},
        {app_package_file_callback_data(maps, clock, "9", "qvmulti:a", "qvmulti"),
         CallbackFamily::app_package_file_key},
        {app_package_callback_data(maps, clock, "9"), CallbackFamily::app_package},
        {app_package_callback_data(maps, clock, std::string(60, 'f')), CallbackFamily::app_package_key},
        {sendfile_callback_data(maps, clock, "5", "-1001"), CallbackFamily::send_file},
        {sendfile_callback_data(maps, clock, "qvmulti:a", "qvmulti"), CallbackFamily::send_virtual_file},
        {callback_data("sendall", {"9"}), CallbackFamily::send_all},
        {callback_data("sendall", {"9", "0", "15"}), CallbackFamily::send_all},
        {"cleanup", CallbackFamily::cleanup},
        {callback_data("listscope", {"root", "12"}), CallbackFamily::list_scope},
        {callback_data("cat", {kRef48}), CallbackFamily::catalog_ref},
        {callback_data("listcat", {kRef48}), CallbackFamily::list_catalog_ref},
        {callback_data("catalog", {"9"}), CallbackFamily::catalog},
        {callback_data("admin", {"page", "2"}), CallbackFamily::admin},
        {callback_data("help", {"user", "view", "4"}), CallbackFamily::help},
    };
    for (const auto& [data, family] : built) {
        const auto parsed = parse_callback(data);
        EXPECT_TRUE(parsed.ok()) << data;
        EXPECT_TRUE(parsed.is(family)) << data;
    }
    const auto browse = parse_callback("browse:a:b:7");
    // The offset is taken from the end, so the root keeps its colon: "a:b" and 7.
    EXPECT_EQ(browse.fields, (std::vector<std::string>{"a:b", "7"}));
    EXPECT_EQ(browse.integer(1), 7);
    // What follows "admin:" arrives as one field, so "page:2" still has to be split by whoever
    // handles it.
    EXPECT_EQ(parse_callback("admin:page:2").fields, std::vector<std::string>{"page:2"});
}

TEST(CallbackData, WireInputsParseAgainstTheTable)
{
    // One wire input with the verdict expected for it; the parsed fields are not looked at here.
    struct Case
    {
        std::string bytes;
        Status status;
    };

    // Invalid means a known prefix with unacceptable content, foreign a prefix or word that the
    // table does not claim, such as "cleanupx". The first two rows sit on the size limit: "br:",
    // the reference and a colon take 52 bytes, so 12 digits reach 64 and 13 reach 65.
    const std::vector<Case> cases{
        {"br:" + kRef48 + ":" + std::string(64 - 4 - 48, '1'), Status::ok},      // 64 bytes
        {"br:" + kRef48 + ":" + std::string(65 - 4 - 48, '1'), Status::invalid}, // 65 bytes
        {"sa:" + kRef48 + "::15", Status::invalid},                              // an empty field
        {"browse:x", Status::invalid},                                           // no offset
        {"browse:x:-3", Status::ok},
        {"br:" + kRef48 + ":abc", Status::invalid},  // not an integer
        {"lib:o:" + kRef48 + ":x", Status::invalid}, // a field too many
        {"cfg:t", Status::invalid},
        {"cfg:q:" + kToken24, Status::invalid},
        {"cfg:t:" + kToken24, Status::ok},
        {"sendall:9:0", Status::invalid},
        {"approve:1", Status::foreign},
        {"setrole:2:5", Status::foreign},
        {"cleanupx", Status::foreign},
        {"cust:media:plugin/bot/config.json", Status::invalid},
        {"cust:media:/etc/passwd", Status::invalid},
        {"cust:text:ciao", Status::invalid},
        {"pay:premium_1m", Status::invalid},
        {"close", Status::ok},
        {"help", Status::ok},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_callback(c.bytes).status, c.status) << c.bytes;

    // Undecodable bytes are dropped before the data is read.
    const std::string broken = std::string("clo") + '\xff' + "se";
    const auto parsed = parse_callback(broken);
    // The parsed data is the cleaned text, so later comparisons see "close" without the stray
    // byte.
    EXPECT_EQ(parsed.data, "close");
    EXPECT_TRUE(parsed.is(CallbackFamily::close));
    // 0xC3 announces a two-byte character but "(" cannot continue it, so the lead byte goes and
    // the bracket stays. The last two bytes begin a three-byte character that never ends, and both
    // are dropped.
    EXPECT_EQ(decode_callback_bytes("a\xc3(b\xe2\x82"), "a(b");
    EXPECT_EQ(decode_callback_bytes("\xef\xbf\xbd"), "\xef\xbf\xbd"); // a real U+FFFD stays

    // The rewrite is the only road to the families that name a text, a file or a payment.
    const auto rewritten = rewritten_callback(CallbackFamily::cust_text, "Ciao");
    EXPECT_TRUE(rewritten.ok());
    // The rewritten form gets its family prefix back, although the same kind of text is invalid
    // when it arrives from the wire.
    EXPECT_EQ(rewritten.data, "cust:text:Ciao");
}

TEST(CallbackData, ExemptionsAndUploadActionComeFromTheTable)
{
    for (const auto* data :
         {"close", "cleanup", "searchclose", "card:close", "cmd:/start", "membership:check"})
        EXPECT_TRUE(callback_is_membership_exempt(data)) << data;
    // Exemption needs the exact data: one extra letter, as in "closex", or a bot name after /start
    // loses it.
    for (const auto* data : {"cmd:/file", "browse:monitored:0", "closex", "cmd:/start@bot"})
        EXPECT_FALSE(callback_is_membership_exempt(data)) << data;
    for (const auto* data : {"lib:c:x",
                             "lib:a:x",
                             "sa:x:0:1",
                             "sendfile:1:2",
                             "sendvfile:k",
                             "sendall:9",
                             "forwardall:9",
                             "apppkg:9",
                             "apppkgkey:k",
                             "apppkgfile:1:2:3",
                             "apppkgfkey:k"})
        EXPECT_TRUE(callback_wants_upload_action(data)) << data;
    // lib:o shares its prefix with lib:c and lib:a yet wants no upload action, so the table
    // decides by the full family and not by "lib".
    for (const auto* data : {"lib:o:x", "close", "cmd:/start", "approve:1"})
        EXPECT_FALSE(callback_wants_upload_action(data)) << data;
}

TEST(CallbackData, DeepLinksInColonAndCapitalSpellings)
{
    using Kind = StartPayload::Kind;

    // value holds the first part of the payload; the channel of a file reference is a separate
    // field, checked after the loop.
    struct Case
    {
        std::string text;
        Kind kind;
        std::string value;
    };

    // Prefixes match in either case and with "_" or ":" after them. "f_12_x" has the shape of a
    // file reference, but its channel is no number, so it ends as none with an empty value.
    const std::vector<Case> cases{
        {"/start lib_" + kRef48, Kind::content, kRef48},
        {"/start LIB:" + kRef48, Kind::content, kRef48},
        {"/start qvc_tok", Kind::catalog, "tok"},
        {"/start QVC:tok", Kind::catalog, "tok"},
        {"/start qvf_tok", Kind::file, "tok"},
        {"/start Qvf:tok", Kind::file, "tok"},
        {"/start f_12_-1001", Kind::file_ref, "12"},
        {"/start F:12:-1001", Kind::file_ref, "12"},
        {"/start f_12_x", Kind::none, ""},
        {"/start 12345", Kind::tv_app, ""},
        {"/start qvitem_5", Kind::tv_app, ""},
        {"/start QVSRC:abc", Kind::tv_app, ""},
        {"/start file:1:2", Kind::tv_app, ""},
        {"/start hello", Kind::none, ""},
    };
    for (const auto& c : cases) {
        const auto payload = parse_start_payload(c.text);
        ASSERT_TRUE(payload.has_value()) << c.text;
        EXPECT_EQ(payload->kind, c.kind) << c.text;
        EXPECT_EQ(payload->value, c.value) << c.text;
    }
    EXPECT_EQ(parse_start_payload("/start f_12_-1001")->channel, "-1001");
    // No payload at all gives nullopt, and blanks count as no payload. An unrecognised one such as
    // "hello" still gives a result, of kind none.
    EXPECT_FALSE(parse_start_payload("/start").has_value());
    EXPECT_FALSE(parse_start_payload("/start   ").has_value());
}

} // namespace
