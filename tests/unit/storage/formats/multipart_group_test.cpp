#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "storage/formats/multipart_group.h"

namespace qv::storage {
namespace {

constexpr std::string_view kRoot = "0000000000";

MultipartRow
row(std::string mid, std::string name, std::int64_t size, std::string caption = {}, std::string ext = {})
{
    MultipartRow r;
    r.message_id = std::move(mid);
    r.file_name = std::move(name);
    r.peso = size;
    r.date = "2024-01-0" + r.message_id.substr(r.message_id.size() - 1);
    r.channel_id = "-1001";
    r.ext = std::move(ext);
    r.parent_id = std::string(kRoot);
    r.caption = std::move(caption);
    return r;
}

std::string raw_token(std::string_view json)
{
    return crypto::base64url_encode(json, false);
}

TEST(Multipart, TokensMatchTheWorkedExamples)
{
    EXPECT_EQ(encode_token(kRoot, "a.mkv"), "eyJwIjoiMDAwMDAwMDAwMCIsImIiOiJhLm1rdiJ9");
    EXPECT_EQ(encode_token(kRoot, "a.mkv", "multipart:X1"),
              "eyJwIjoiMDAwMDAwMDAwMCIsImIiOiJhLm1rdiIsImciOiJtdWx0aXBhcnQ6WDEifQ");
    EXPECT_EQ(encode_token(kRoot, "a.mkv", "   "), encode_token(kRoot, "a.mkv"));

    // Escapes: quote, reverse solidus, the short control escapes, \u00xx, solidus and UTF-8 kept as is.
    auto bytes = crypto::base64url_decode(encode_token("", "a\"\\\b\f\n\r\t\x01/\xc3\xa8"),
                                          crypto::Base64Padding::omitted);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), "{\"p\":\"\",\"b\":\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001/\xc3\xa8\"}");

    for (const auto& form : {std::string("eyJwIjoiMDAwMDAwMDAwMCIsImIiOiJhLm1rdiJ9"),
                             std::string("qvmulti:eyJwIjoiMDAwMDAwMDAwMCIsImIiOiJhLm1rdiJ9")}) {
        SCOPED_TRACE(form);
        auto decoded = decode_token_identity(form);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded.value(), (TokenFields{"0000000000", "a.mkv", ""}));
    }
    auto with_identity = decode_token("eyJwIjoiMDAwMDAwMDAwMCIsImIiOiJhLm1rdiIsImciOiJtdWx0aXBhcnQ6WDEifQ");
    ASSERT_TRUE(with_identity.ok());
    EXPECT_EQ(with_identity.value().second, "a.mkv");
    EXPECT_TRUE(is_virtual_message_id("qvmulti:abc"));
    EXPECT_FALSE(is_virtual_message_id("qvmulti"));
    EXPECT_EQ(virtual_token_from_message_id("qvmulti:abc"), "abc");
    EXPECT_EQ(virtual_token_from_message_id("abc"), "abc");
}

TEST(Multipart, MalformedTokensAreErrors)
{
    const std::string good = "eyJwIjoiMDAwMDAwMDAwMCIsImIiOiJhLm1rdiJ9";

    struct Case
    {
        const char* name;
        std::string token;
        bool ok;
    };

    const Case cases[] = {
        {"padded form", good + "==", false}, // 40 chars is already a multiple of 4: '==' is wrong padding
        {"remainder 1", good + "A", false},
        {"truncated", good.substr(0, 20), false},
        {"bad character", good.substr(0, 10) + "*" + good.substr(11), false},
        {"empty", "", false},
        {"prefix only", "qvmulti:", false},
        {"not utf-8", crypto::base64url_encode("{\"p\":\"\",\"b\":\"\xff\"}", false), false},
        {"not json", raw_token("hello"), false},
        {"array", raw_token(R"(["0000000000","a"])"), false},
        {"number parent", raw_token(R"({"p":5,"b":"a"})"), false},
        {"control character in the folder id", raw_token(R"({"p":"00000\u000a00000","b":"a"})"), false},
        {"folder id past 128 bytes",
         raw_token("{\"p\":\"" + std::string(129, 'a') + "\",\"b\":\"a\"}"),
         false},
        {"an upload's 32-digit folder id",
         raw_token(R"({"p":"0123456789abcdef0123456789abcdef","b":"a"})"),
         true},
        {"folder id of 128 bytes", raw_token("{\"p\":\"" + std::string(128, 'a') + "\",\"b\":\"a\"}"), true},
        {"empty base", raw_token(R"({"p":"0000000000","b":""})"), false},
        {"missing base", raw_token(R"({"p":"0000000000"})"), false},
        {"object identity", raw_token(R"({"p":"0000000000","b":"a","g":{}})"), false},
        {"unknown key", raw_token(R"({"p":"0000000000","b":"a","x":1})"), false},
        {"null identity", raw_token(R"({"p":"0000000000","b":"a","g":null})"), true},
        {"empty parent", raw_token(R"({"p":"","b":"a"})"), true},
        {"padded odd length", raw_token(R"({"p":"","b":"ab"})") + "=", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_token_identity(c.token);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
            EXPECT_EQ(r.error().code, ErrorCode::invalid_argument);
        }
    }
}

TEST(Multipart, RecognisesPartNames)
{
    struct Case
    {
        const char* name;
        const char* caption;
        const char* ext;
        std::optional<PartName> expected;
    };

    const Case cases[] = {
        {"movie.mkv.001", "", "", PartName{"movie.mkv", 1, std::nullopt}},
        {"movie.mkv.07", "", "", PartName{"movie.mkv", 7, std::nullopt}},
        {"movie.mkv.7", "", "", std::nullopt},
        {"movie.mkv.7", "", "7", PartName{"movie.mkv", 7, std::nullopt}},
        {"movie.mkv.7", "", ".7", PartName{"movie.mkv", 7, std::nullopt}},
        {"x.LPART-002", "", "", PartName{"x", 2, std::nullopt}},
        {"x.part--2", "", "", std::nullopt},
        {"x.part 3", "", "", PartName{"x", 3, std::nullopt}},
        {"x.part\xe2\x80\x83"
         "3",
         "",
         "",
         PartName{"x", 3, std::nullopt}},                           // em space
        {"x.part\xd9\xa3", "", "", PartName{"x", 3, std::nullopt}}, // Arabic-Indic three
        {"a.part1.part2", "", "", PartName{"a", 2, std::nullopt}},
        {"dir/sub/film.mkv.002", "", "", PartName{"film.mkv", 2, std::nullopt}},
        {"film.1234567", "", "", std::nullopt},
        {"abc123.part001", "FileName: Movie (2020).mkv\npart: 1/3", "", PartName{"Movie (2020).mkv", 1, 3}},
        {"whole.mkv", "Parte 2 di 4", "", PartName{"whole.mkv", 2, 4}},
        {"whole.mkv", "compart 2/4", "", std::nullopt}, // no word boundary before "part"
        {"whole.mkv", "fileName: other.mkv", "", std::nullopt},
        {"   ", "part 1/2", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" | ") + c.caption);
        EXPECT_EQ(parse_part_name(c.name, c.caption, c.ext, PartPatterns::builtin()), c.expected);
    }
}

TEST(Multipart, GroupingEdgeCases)
{
    struct Case
    {
        const char* name;
        std::vector<MultipartRow> rows;
        std::size_t groups;
        std::vector<std::string> part_ids; // of the first group
        std::int64_t total_size;
        std::size_t hidden;
    };

    const std::string cap_name = "FileName: x.mkv";
    const Case cases[] = {
        {"single part stays a file", {row("1", "movie.mkv.001", 5)}, 0, {}, 0, 0},
        {"two part 1 rows make a one-part group",
         {row("1", "m.mkv.001", 5), row("2", "m.mkv.001", 9)},
         1,
         {"2"},
         9,
         2},
        {"missing index 3", {row("1", "m.001", 1), row("2", "m.002", 1), row("4", "m.004", 1)}, 0, {}, 0, 0},
        {"starts at 0",
         {row("1", "m.part0", 1), row("2", "m.part1", 2), row("3", "m.part2", 3)},
         1,
         {"1", "2", "3"},
         6,
         3},
        {"caption total caps the set",
         {row("1", "m.001", 1, "part 1/3"),
          row("2", "m.002", 1, "part 2/3"),
          row("3", "m.003", 1, "part 3/3"),
          row("4", "m.004", 100)},
         1,
         {"1", "2", "3"},
         3,
         4},
        {"caption total larger than the rows",
         {row("1", "m.001", 1, "part 1/3"), row("2", "m.002", 1)},
         0,
         {},
         0,
         0},
        {"larger duplicate wins",
         {row("1", "m.001", 1), row("2", "m.002", 5), row("3", "m.002", 7)},
         1,
         {"1", "3"},
         8,
         3},
        {"caption name wins a size tie",
         {row("1", "x.mkv.001", 1), row("2", "x.mkv.002", 5), row("3", "x.mkv.002", 5, cap_name)},
         1,
         {"1", "3"},
         6,
         3},
        {"part suffix in the stored name wins next",
         {row("1", "x.mkv.001", 1), row("2", "x.mkv.2", 5, {}, "2"), row("3", "x.mkv.002", 5)},
         1,
         {"1", "3"},
         6,
         3},
        {"one-digit suffixes group through ext",
         {row("1", "m.mkv.1", 1, {}, "1"), row("2", "m.mkv.2", 2, {}, "2")},
         1,
         {"1", "2"},
         3,
         2},
        {"then the lower message id as text",
         {row("1", "x.mkv.001", 1), row("99", "x.mkv.002", 5), row("100", "x.mkv.002", 5)},
         1,
         {"1", "100"},
         6,
         3},
        {"different multipart ids never meet",
         {row("1", "v.mkv.001", 1, "part 1/2\nqvg-version: 1\nMultipart: A"),
          row("2", "v.mkv.002", 1, "part 2/2\nqvg-version: 1\nMultipart: B")},
         0,
         {},
         0,
         0},
        {"same identity joins other names",
         {row("1", "IMG_1.jpg.001", 1, "part 1/2\nqvg-version: 1\nqvg-backup-id: K"),
          row("2", "renamed.bin", 1, "part 2/2\nqvg-version: 1\nqvg-backup-id: K")},
         1,
         {"1", "2"},
         2,
         2},
        {"negative sizes count as 0", {row("1", "n.001", -5), row("2", "n.002", 3)}, 1, {"1", "2"}, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GroupedRows grouped = group_rows(c.rows, kRoot, PartPatterns::builtin());
        ASSERT_EQ(grouped.groups.size(), c.groups);
        EXPECT_EQ(grouped.hidden.size(), c.hidden);
        if (c.groups == 0) {
            continue;
        }
        const MultipartGroup& g = grouped.groups.front();
        std::vector<std::string> ids;
        for (const auto& p : g.parts) {
            ids.push_back(p.message_id);
        }
        EXPECT_EQ(ids, c.part_ids);
        EXPECT_EQ(g.total_size(), c.total_size);
    }
}

TEST(Multipart, GroupValuesAndIdentity)
{
    std::vector<MultipartRow> rows = {
        row("2", "Film.MKV.002", 10, "part 2/2\nqvg-version: 1\nqvg-backup-id: B7"),
        row("1", "Film.MKV.001", 20, "part 1/2\nqvg-version: 1\nqvg-backup-id: B7"),
    };
    rows[0].date = "2024-05-02";
    rows[1].date = "";
    const GroupedRows grouped = group_rows(rows, "", PartPatterns::builtin());
    ASSERT_EQ(grouped.groups.size(), 1U);
    const MultipartGroup& g = grouped.groups[0];
    EXPECT_EQ(g.identity, "multipart:B7");
    EXPECT_EQ(g.base_name, "Film.MKV");
    EXPECT_EQ(g.ext(), ".mkv");
    EXPECT_EQ(g.mime_type(), "video/x-matroska");
    EXPECT_EQ(g.date(), "2024-05-02");
    EXPECT_EQ(g.parts.front().message_id, "1");
    EXPECT_EQ(g.parts.front().multipart_id, "B7");
    EXPECT_EQ(g.virtual_message_id(), "qvmulti:" + encode_token(kRoot, "Film.MKV", "multipart:B7"));
    auto back = decode_token_identity(g.virtual_message_id());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().identity, "multipart:B7");

    EXPECT_EQ(caption_group_identity("qvg-version: 1\nStable-ID: S"), "stable:S");
    EXPECT_EQ(caption_group_identity("qvg-version: 1\nMultipart: none\nStable-ID: S"), "stable:S");
    EXPECT_EQ(caption_group_identity("qvg-version: 1\nMultipart: M\nStable-ID: S"), "multipart:M");
    EXPECT_EQ(caption_group_identity("qvg-version: 1\nMultipart: FALSE\nqvg-backup-id: B\nStable-ID: S"),
              "stable:S");
    EXPECT_EQ(mime_type_for_name("x.unknownext"), "application/octet-stream");
    EXPECT_EQ(mime_type_for_name(".mkv"), "application/octet-stream"); // a leading dot starts no extension
}

TEST(Multipart, CollapseKeepsTheFirstRowPosition)
{
    const std::vector<MultipartRow> rows = {
        row("1", "a.txt", 3),
        row("2", "m.002", 4),
        row("3", "b.txt", 5),
        row("4", "m.001", 6),
    };
    const auto listed = collapse_file_rows(rows, kRoot, PartPatterns::builtin());
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].message_id, "1");
    EXPECT_EQ(listed[1].message_id, "qvmulti:" + encode_token(kRoot, "m"));
    EXPECT_EQ(listed[1].channel_id, "qvmulti");
    EXPECT_EQ(listed[1].file_name, "m");
    EXPECT_EQ(std::get<std::int64_t>(listed[1].size), 10);
    EXPECT_EQ(listed[2].message_id, "3");
}

TEST(Multipart, CustomSuffixSamples)
{
    struct Case
    {
        const char* sample;
        const char* normal; // nullptr: refused
    };

    const Case cases[] = {
        {".seg001", ".seg001"},
        {"seg001", ".seg001"},
        {"C:\\dl\\.XPART01", ".XPART01"},
        {"C:\\dl\\file.XPART01", nullptr},
        {".z01", ".z01"},
        {".5", nullptr},
        {".seg", nullptr},
        {".-x01", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        auto r = normalize_custom_multipart_suffix(c.sample);
        if (c.normal == nullptr) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "Formato non valido. Usa esempi come .seg001, .xpart001 o .z01.");
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value(), c.normal);
        }
    }
    EXPECT_EQ(normalize_custom_multipart_suffix("  ").error().message,
              "Inserisci un suffisso multipart, per esempio .seg001");

    EXPECT_EQ(custom_multipart_suffixes_from(".seg001; .PART001,\n.SEG001;bad;.z01"),
              (std::vector<std::string>{".seg001", ".z01"}));
    EXPECT_EQ(custom_multipart_suffixes_from(nlohmann::json::array({".seg001", 7, nullptr})),
              (std::vector<std::string>{".seg001"}));
    EXPECT_TRUE(custom_multipart_suffixes_from(42).empty());

    const auto patterns = PartPatterns::make({".seg001"});
    EXPECT_EQ(parse_part_name("film.mkv.SEG12", "", "", *patterns), (PartName{"film.mkv", 12, std::nullopt}));
    EXPECT_EQ(parse_part_name("film.mkv.SEG12", "", "", PartPatterns::builtin()), std::nullopt);
}

} // namespace
} // namespace qv::storage
