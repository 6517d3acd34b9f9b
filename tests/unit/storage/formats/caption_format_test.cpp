#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/formats/caption_format.h"

namespace qv::storage {
namespace {

std::string lines(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (const auto p : parts) {
        if (!out.empty()) {
            out.push_back('\n');
        }
        out.append(p);
    }
    return out;
}

TEST(Caption, RebuildsTheWorkedExampleByteForByte)
{
    const std::string live = lines({"FileName: a.mkv",
                                    "Path: Film",
                                    "tmdb: 603",
                                    "part: 1/2",
                                    "Quiverly-Media: 2",
                                    "Device-ID: X1",
                                    "Size: 100"});
    const std::string stored = lines({"fileName: a.mkv", "skip: 30-95"});
    auto built = build_caption({.telegram_caption = live,
                                .db_caption = stored,
                                .file_name = "b.mkv",
                                .path = "Film/2024",
                                .part_index = 1,
                                .part_total = 2});
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_EQ(built.value(),
              lines({"fileName: b.mkv",
                     "path: Film/2024",
                     "tmdb: 603",
                     "skip: 30-95",
                     "part: 1/2",
                     "Quiverly-Media: 2",
                     "Device-ID: X1",
                     "Size: 100"}));
}

TEST(Caption, ClassifiesEveryLine)
{
    struct Case
    {
        const char* line;
        const char* legacy_key; // nullptr: not a legacy field
        const char* legacy_value;
        std::int64_t part_index; // > 0: a valid part line
        std::int64_t part_total;
        bool unknown;
    };

    const std::string key65(65, 'k');
    const std::string key64_line = std::string(64, 'k') + ": v";
    const Case cases[] = {
        {"part: 1/1", nullptr, nullptr, 0, 0, true},
        {"Parte 2 di 3", nullptr, nullptr, 2, 3, false},
        {"PT-2 of 3", nullptr, nullptr, 2, 3, false},
        {"pt#2 of 5", nullptr, nullptr, 2, 5, false},
        {"parti 3/4", nullptr, nullptr, 3, 4, false},
        {"part: 3/1", nullptr, nullptr, 0, 0, true},
        {"part: 0/4", nullptr, nullptr, 0, 0, true},
        {"part: 2/3 bis", "part", "2/3 bis", 0, 0, false},
        {"part: 3", "part", "3", 0, 0, false},
        {"part: 1/99999999999999999999999", nullptr, nullptr, 0, 0, true},
        {"FILE-NAME: x", "filename", "x", 0, 0, false},
        {"file name: x", "filename", "x", 0, 0, false},
        {"path: a:b", "path", "a:b", 0, 0, false},
        {"Path :  spaced  ", "path", "spaced", 0, 0, false},
        {"no colon here", nullptr, nullptr, 0, 0, true},
        {": x", nullptr, nullptr, 0, 0, true},
        {"CopyFrom: 12", nullptr, nullptr, 0, 0, true},
        {"Backup-ID: B7", nullptr, nullptr, 0, 0, true},
        {"QVGVersion: 2", nullptr, nullptr, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const MediaCaption parsed = parse_caption(c.line);
        EXPECT_EQ(parsed.part_index, c.part_index);
        EXPECT_EQ(parsed.part_total, c.part_total);
        EXPECT_EQ(parsed.unknown_lines.size(), c.unknown ? 1U : 0U);
        if (c.legacy_key != nullptr) {
            ASSERT_TRUE(parsed.legacy_fields.contains(c.legacy_key));
            EXPECT_EQ(parsed.legacy_fields.at(c.legacy_key), c.legacy_value);
        } else {
            EXPECT_TRUE(parsed.legacy_fields.empty());
        }
    }
    EXPECT_EQ(parse_caption(key65 + ": v").unknown_lines.size(), 1U);
    EXPECT_TRUE(parse_caption(key64_line).unknown_lines.size() ==
                1U); // a 64-char key is a field, but unknown
    EXPECT_TRUE(parse_caption("Size: 1").unknown_lines.empty());
}

TEST(Caption, KeysAndAliases)
{
    struct Case
    {
        const char* key;
        const char* semantic;
    };

    const Case cases[] = {
        {"File Name", "filename"},
        {"file_name", "filename"},
        {"FileName", "filename"},
        {"qvg-version", "schema_version"},
        {"Quiverly-Media", "schema_version"},
        {"Quiverly_Gallery", "schema_version"},
        {"qvg-item-id", "stable_id"},
        {"Multipart", "multipart_id"},
        {"qvg-backup-id", "backup_id"},
        {"qvg-Custom-Thing", "qvg:customthing"},
        {"Original-Path", "original_path"},
        {"STRASSE", "strasse"},
        {"Straße", "strasse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(semantic_caption_key(compact_caption_key(c.key)), c.semantic);
    }
    const MediaCaption custom = parse_caption("qvg-Custom-Thing: 1");
    ASSERT_EQ(custom.media_fields.size(), 1U);
    EXPECT_EQ(custom.media_fields[0].semantic_key, "qvg:customthing");
    EXPECT_TRUE(custom.is_media());
}

TEST(Caption, DerivedMediaValues)
{
    const std::string upper(64, 'A');
    const MediaCaption c = parse_caption(lines({"qvg-version: 1",
                                                "Size: 100",
                                                "Size: 200",
                                                "SHA256: " + upper,
                                                "Part-SHA256: " + std::string(63, 'b'),
                                                "part: 2/3",
                                                "Multipart: single",
                                                "qvg-backup-id: B7",
                                                "fileName: x.jpg"}));
    EXPECT_TRUE(c.is_media());
    EXPECT_EQ(c.value("size"), "200");
    EXPECT_EQ(c.sha256(), std::string(64, 'a'));
    EXPECT_EQ(c.part_sha256(), "");
    EXPECT_TRUE(c.is_multipart());
    EXPECT_EQ(c.row_sha256(), ""); // a part never takes the whole file's hash
    ASSERT_TRUE(c.multipart_part_identity().has_value());
    EXPECT_EQ(*c.multipart_part_identity(), std::make_pair(std::string("B7"), std::int64_t{2}));

    const nlohmann::json meta = c.metadata();
    EXPECT_EQ(meta.at("size"), 200);
    EXPECT_EQ(meta.at("sha256"), std::string(64, 'a'));
    EXPECT_EQ(meta.at("file_name"), "x.jpg");
    EXPECT_EQ(meta.at("relative_path"), "");
    EXPECT_EQ(meta.at("part_index"), 2);
    EXPECT_EQ(meta.at("fields").size(), 7U); // both Size lines listed
    EXPECT_FALSE(meta.contains("part_sha256"));

    EXPECT_FALSE(parse_caption(lines({"part: 2/3", "qvg-version: 1"})).multipart_part_identity().has_value());

    // Media-like fields without a schema version are not a Media caption.
    const MediaCaption plain = parse_caption(lines({"fileName: a", "Size: 5"}));
    EXPECT_FALSE(plain.is_media());
    EXPECT_TRUE(plain.metadata().empty());
}

TEST(Caption, EmptyAndMalformedInputNeverFails)
{
    const MediaCaption empty = parse_caption("");
    EXPECT_EQ(empty.file_name, "");
    EXPECT_EQ(empty.part_total, 0);
    EXPECT_TRUE(empty.media_fields.empty() && empty.unknown_lines.empty() && empty.legacy_fields.empty());

    // CRLF and lone CR are line breaks; invalid UTF-8 lines stay unknown and nothing throws.
    const MediaCaption mixed =
        parse_caption("FileName: a\r\npath: p\rqvg-version: 1\nSize: \xff\xfe\n\xc3\n");
    EXPECT_EQ(mixed.file_name, "a");
    EXPECT_EQ(mixed.path, "p");
    EXPECT_EQ(mixed.unknown_lines.size(), 2U);
    EXPECT_NO_THROW((void)mixed.metadata().dump());
    EXPECT_NO_THROW((void)merge_additional_info(std::string("\xff"), mixed.metadata()));
}

TEST(Caption, BuildRefusesInsteadOfCutting)
{
    struct Case
    {
        const char* name;
        CaptionBuild args;
        const char* error; // nullptr: success
    };

    const std::string name_1000(1000 - 10, 'n');
    const std::string name_1010(1010 - 10, 'n');
    const Case cases[] = {
        {"no name", {.file_name = "  ", .path = "p"}, "nome file DB mancante"},
        {"no path", {.file_name = "a", .path = ""}, "path DB mancante"},
        {"bad part",
         {.file_name = "a", .path = "p", .part_index = 4, .part_total = 3},
         "parte multipart non affidabile: 4/3"},
        {"no name wanted", {.include_file_name = false, .include_path = false}, "caption vuota"},
        // "fileName: " (10) + name + "\npath: p" (8)
        {"1024 passes", {.file_name = std::string(1024 - 18, 'x'), .path = "p"}, nullptr},
        {"1025 fails",
         {.file_name = std::string(1025 - 18, 'x'), .path = "p"},
         "caption troppo lunga: 1025/1024"},
        {"counted in code points", {.file_name = std::string(), .path = "p"}, nullptr},
    };
    std::string accented;
    for (int i = 0; i < 1024 - 18; ++i) {
        accented += "\xc3\xa8";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionBuild args = c.args;
        if (std::string_view(c.name) == "counted in code points") {
            args.file_name = accented;
        }
        auto r = build_caption(args);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << r.error().message;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code, ErrorCode::invalid_argument);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    auto single = build_caption({.file_name = "a", .path = "p", .part_index = 1, .part_total = 1});
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single.value(), "fileName: a\npath: p");
}

TEST(Caption, ValuesFromOutsideCannotAddLines)
{
    auto r = build_caption({.telegram_caption = "qvg-version: 1",
                            .file_name = "evil.mkv\npart: 9/9\r\nqvg-device-id: X",
                            .path = "a\tb\x01"
                                    "c\xe2\x80\xa8"
                                    "d",
                            .original_path = std::string("/phone\n/DCIM"),
                            .update_original_path = true});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(),
              "fileName: evil.mkv part: 9/9  qvg-device-id: X\npath: a b c d\nqvg-version: 1\n"
              "Original-Path: /phone /DCIM");
    const MediaCaption back = parse_caption(r.value());
    EXPECT_EQ(back.part_total, 0);
    EXPECT_EQ(back.value("device_id"), "");
}

TEST(Caption, RebuildDropsUnknownLinesAndMergesMediaFields)
{
    const std::string live = lines({"qvg-version: 2", "Album-ID: L", "Size: 1"});
    const std::string stored =
        lines({"SaveOnDb: true", "CopyFrom: x", "Quiverly-Media: 1", "Device-ID: D", "Album-Name: old"});
    auto r = build_caption({.telegram_caption = live, .db_caption = stored, .file_name = "f", .path = "p"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(),
              lines({"fileName: f",
                     "path: p",
                     "qvg-version: 2",
                     "Device-ID: D",
                     "Album-Name: old",
                     "Album-ID: L",
                     "Size: 1"}));

    const auto updated = preserved_media_lines(live,
                                               stored,
                                               {{"album_name", std::string(" new ")},
                                                {"collection_type", std::string("trip")},
                                                {"device_name", std::string("ignored: no written key")},
                                                {"album_id", std::nullopt}});
    EXPECT_EQ(updated,
              (std::vector<std::string>{"qvg-version: 2",
                                        "Device-ID: D",
                                        "Album-Name: new",
                                        "Album-ID: L",
                                        "Size: 1",
                                        "Collection-Type: trip"}));
    EXPECT_TRUE(preserved_media_lines("Size: 1", "Device-ID: x").empty());
}

TEST(Caption, CoverCaptionRewriteKeepsTheLinesThatTieItToItsMedia)
{
    const std::string cover = lines({"FileName: poster.jpg",
                                     "Path: Film/Alien",
                                     "Quiverly-Media: image",
                                     "Media-Type: movie",
                                     "Media-Item: Alien",
                                     "Source-Message: -1001234:77",
                                     "Stray: dropped"});
    auto r = build_caption(
        {.telegram_caption = cover, .db_caption = cover, .file_name = "poster.jpg", .path = "New"});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(),
              lines({"fileName: poster.jpg",
                     "path: New",
                     "Quiverly-Media: image",
                     "Media-Type: movie",
                     "Media-Item: Alien",
                     "Source-Message: -1001234:77"}));
    // The live caption lost them (an older rewrite): the index's copy gives them back.
    const std::string stripped = lines({"FileName: poster.jpg", "Quiverly-Media: image"});
    r = build_caption(
        {.telegram_caption = stripped, .db_caption = cover, .file_name = "poster.jpg", .path = "New"});
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r.value().find("\nMedia-Item: Alien\nSource-Message: -1001234:77"), std::string::npos)
        << r.value();
    // Other captions keep dropping such lines: only a cover carries them.
    const std::string media = lines({"Quiverly-Media: 1", "Media-Item: x", "Source-Message: y"});
    r = build_caption({.telegram_caption = media, .file_name = "f", .path = "p"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), lines({"fileName: f", "path: p", "Quiverly-Media: 1"}));
}

TEST(Caption, MergesAdditionalInfo)
{
    const nlohmann::json meta = {{"b", 1}, {"a", "\xc3\xa8"}};

    struct Case
    {
        std::optional<std::string> existing;
        std::string expected;
    };

    const Case cases[] = {
        {std::nullopt, R"({"quiverly_media":{"a":"è","b":1}})"},
        {std::string("  "), R"({"quiverly_media":{"a":"è","b":1}})"},
        {std::string("abc"), R"({"legacy_value":"abc","quiverly_media":{"a":"è","b":1}})"},
        {std::string("[1,2]"), R"({"legacy_value":[1,2],"quiverly_media":{"a":"è","b":1}})"},
        {std::string(R"({"z":{"y":2,"x":1},"quiverly_media":{"old":true}})"),
         R"({"quiverly_media":{"a":"è","b":1},"z":{"x":1,"y":2}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing.value_or("<null>"));
        EXPECT_EQ(merge_additional_info(c.existing, meta), c.expected);
    }
    EXPECT_EQ(merge_additional_info(std::string(" keep me "), nlohmann::json::object()), " keep me ");
    EXPECT_EQ(merge_additional_info(std::nullopt, nlohmann::json::object()), "");
}

} // namespace
} // namespace qv::storage
