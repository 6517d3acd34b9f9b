/*
 * Pins the exact text the JSON writer produces for each style, what the parsers accept, and how a
 * loose value is read as a whole number or a switch. The writer tests build an nlohmann value,
 * pick or adjust a json::Style and compare the whole output, often parsing it back as well. The
 * last two tests stand outside namespace qv and bring in nlohmann's json under that short name, so
 * they write qv::json in full.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace qv {
namespace {

using nlohmann::ordered_json;

/// {"k": {"k": … 1 …}}: the value 1 inside `depth` objects.
std::string nested_objects(int depth)
{
    // A depth of 2 gives {"k": {"k": 1}}; a depth of 0 gives the bare 1.
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += "{\"k\": ";
    out += "1";
    return out + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(JsonText, StylesOnKnownDocuments)
{
    // An ordered_json keeps insertion order, so "p" before "b" in the output shows that the
    // compact style does not sort.
    ordered_json token = ordered_json::object();
    token["p"] = "0000000000";
    token["b"] = "Film.mkv";
    EXPECT_EQ(json::write(token, json::compact()), R"({"p":"0000000000","b":"Film.mkv"})");

    ordered_json column = ordered_json::object();
    column["b"] = ordered_json::array({1, 2});
    column["a"] = 1;
    EXPECT_EQ(json::write(column, json::spaced_sorted()), R"({"a": 1, "b": [1, 2]})");
    // The presets are plain values: a copy can be changed field by field without touching the
    // preset.
    json::Style given_order = json::spaced_sorted();
    given_order.sort_keys = false;
    EXPECT_EQ(json::write(column, given_order), R"({"b": [1, 2], "a": 1})");

    // In nlohmann's initialiser lists, a list made up only of pairs that start with a string
    // becomes an object and other lists become arrays. NESTED is therefore an object, and its "a"
    // an array of two booleans.
    const nlohmann::json settings = {
        {"UI_SCALE", 1.0},
        {"LANGUAGE", "it"},
        {"NOTE", "caff\xc3\xa8"},
        {"EMPTY_LIST", nlohmann::json::array()},
        {"EMPTY_MAP", nlohmann::json::object()},
        {"NESTED", {{"z", nullptr}, {"a", {true, false}}}},
    };
    // Empty containers stay on one line, text beyond ASCII is written raw, 1.0 keeps its decimal,
    // and the document ends in a newline.
    EXPECT_EQ(json::write(settings, json::document()),
              "{\n"
              "  \"EMPTY_LIST\": [],\n"
              "  \"EMPTY_MAP\": {},\n"
              "  \"LANGUAGE\": \"it\",\n"
              "  \"NESTED\": {\n"
              "    \"a\": [\n"
              "      true,\n"
              "      false\n"
              "    ],\n"
              "    \"z\": null\n"
              "  },\n"
              "  \"NOTE\": \"caff\xc3\xa8\",\n"
              "  \"UI_SCALE\": 1.0\n"
              "}\n");

    // Indentation changes only the line breaks; the separators stay those of the compact style, so
    // no space follows the colon.
    json::Style indented_compact = json::compact();
    indented_compact.indent = 1;
    EXPECT_EQ(json::write(nlohmann::json{{"k", {1}}}, indented_compact), "{\n \"k\":[\n  1\n ]\n}");
    json::Style indent_zero = json::compact();
    // Zero is not the same as no indentation: each element still gets its own line, only without
    // leading spaces.
    indent_zero.indent = 0;
    EXPECT_EQ(json::write(nlohmann::json::array({1, 2}), indent_zero), "[\n1,\n2\n]");
}

TEST(JsonText, SortKeysByCodePoint)
{
    ordered_json value = ordered_json::object();
    // The last two keys in sorted order tell code points from UTF-16 units. U+1F600 comes after
    // U+FFFD, but its first surrogate, d83d, would sort before it.
    for (const char* key : {"\xc3\xa8", "b", "B", "a", "\xf0\x9f\x98\x80", "ab", "\xef\xbf\xbd"})
        value[key] = 0;
    EXPECT_EQ(json::write(value, json::spaced_sorted()),
              R"({"B": 0, "a": 0, "ab": 0, "b": 0, "\u00e8": 0, "\ufffd": 0, "\ud83d\ude00": 0})");
}

TEST(JsonText, StringEscapes)
{
    struct Case
    {
        std::string text;
        const char* ascii;
        const char* raw;
    };

    // The string with control characters is built with an explicit length, as the literal alone
    // would end at its zero byte. 0x7f is escaped only in the ASCII style. Invalid input gives one
    // U+FFFD for each bad byte: the two bytes of a cut-off sequence become two, the three of an
    // encoded surrogate three.
    const Case cases[] = {
        {"\xc3\xa8", R"("\u00e8")", "\"\xc3\xa8\""},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
        {"\x7f", R"("\u007f")", "\"\x7f\""},
        {"\xe2\x82\xac", R"("\u20ac")", "\"\xe2\x82\xac\""},
        // Invalid UTF-8 (stray continuation, truncated sequence, overlong, surrogate) becomes U+FFFD.
        {"a\x80z", R"("a\ufffdz")", "\"a\xef\xbf\xbdz\""},
        {"\xe2\x82", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    // ascii differs from compact() in this one field, so each pair of expectations isolates what
    // ensure_ascii does.
    json::Style ascii = json::compact();
    ascii.ensure_ascii = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ascii);
        EXPECT_EQ(json::write(nlohmann::json(c.text), ascii), c.ascii);
        EXPECT_EQ(json::write(nlohmann::json(c.text), json::compact()), c.raw);
        // Every written text parses back (the invalid ones as their replacement).
        EXPECT_TRUE(json::parse(json::write(nlohmann::json(c.text), ascii)).has_value());
    }
}

TEST(JsonText, InvalidBytesKeptAsTheyAreWhenAsked)
{
    json::Style keep = json::compact();
    keep.keep_invalid_bytes = true;
    // A stray continuation and a truncated sequence go out as their bytes; a real U+FFFD and escapes stay.
    EXPECT_EQ(json::write(nlohmann::json("a\x80z\xe2\x82"), keep), "\"a\x80z\xe2\x82\"");
    // The input holds a valid U+FFFD, a quote and a stray 0xff. Only the quote changes, so keeping
    // bad bytes does not turn off the normal escapes.
    EXPECT_EQ(json::write(nlohmann::json("\xef\xbf\xbd\"\xff"), keep), "\"\xef\xbf\xbd\\\"\xff\"");
    keep.ensure_ascii = true; // escapes win: the bytes become \ufffd as before
    EXPECT_EQ(json::write(nlohmann::json("a\x80"), keep), R"("a\ufffd")");
}

TEST(JsonText, NumbersLikePythonRepr)
{
    struct Case
    {
        double value;
        const char* text;
    };

    // The text is the shortest one that reads back as the same double. Exponents start at 1e16 and
    // below 0.0001, so 1e15 is written out in full and 0.00001 is 1e-05. Whole values keep ".0",
    // so they read back as floating point and not as integers.
    const Case cases[] = {
        {3.0, "3.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "1e+20"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456789.125, "123456789.125"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::write(nlohmann::json(c.value), json::compact()), c.text);
        // NaN and the infinities are skipped, since JSON has no form for them and the null written
        // instead cannot come back as the number.
        if (std::isfinite(c.value)) {
            auto back = json::parse(c.text);
            ASSERT_TRUE(back.has_value());
            // Compared exactly and not within a tolerance: losing even the last bit would be an
            // error. The sign of -0.0 is covered by the text check, as the two zeros compare
            // equal.
            EXPECT_EQ(back->get<double>(), c.value);
        }
    }
    // The smallest int64 is written as a subtraction because its positive half,
    // 9223372036854775808, does not fit the type as a literal.
    EXPECT_EQ(json::write(nlohmann::json(std::int64_t{-9223372036854775807 - 1}), json::compact()),
              "-9223372036854775808");
    // This value is above the int64 range, so it must go out as unsigned; as signed it would read
    // -1.
    EXPECT_EQ(json::write(nlohmann::json(std::uint64_t{18446744073709551615u}), json::compact()),
              "18446744073709551615");
}

TEST(JsonText, ParseNeverThrows)
{
    struct Case
    {
        std::string text;
        bool ok;
    };

    // The bound applies to values, and an empty innermost container is itself a value inside the
    // others. So 513 empty brackets pass, the last one lying inside 512, while 514 do not.
    const Case cases[] = {
        {R"({"a": [1, 2.5, "x"], "b": null})", true},
        {" [] ", true},
        {"", false},
        {"{", false},
        {"{\"a\":1,}", false},
        {"[1] [2]", false},
        {"NaN", false},
        {"\"\xff\"", false},
        {"\"\xc3\"", false},
        {R"("\ud800")", false},
        {std::string(600, '[') + std::string(600, ']'), false},
        {std::string(100, '[') + std::string(100, ']'), true},
        // The depth bound: a value inside 512 open containers is read, one inside 513 refused.
        {std::string(512, '[') + "1" + std::string(512, ']'), true},
        {std::string(513, '[') + "1" + std::string(513, ']'), false},
        {std::string(513, '[') + std::string(513, ']'), true},
        {std::string(514, '[') + std::string(514, ']'), false},
        {nested_objects(512), true},
        {nested_objects(513), false},
        // Brackets inside strings, escaped quotes included, are text.
        {"[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]", true},
        {"{\"a\": \"]]]\", \"b\": " + std::string(513, '[') + std::string(513, ']') + "}", false},
    };
    for (const auto& c : cases) {
        // Some of the texts run past a thousand brackets, so a failure shows only the start.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json::parse(c.text).has_value(), c.ok);
        // Both parsers have to agree on what is valid, or a document could be accepted by one
        // reader and refused by the other.
        EXPECT_EQ(json::parse_ordered(c.text).has_value(), c.ok);
    }
    // For a repeated key the last value wins but the first position stays, so "z" comes out first
    // and holds 3.
    auto ordered = json::parse_ordered(R"({"z": 1, "a": 2, "z": 3})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(json::write(*ordered, json::compact()), R"({"z":3,"a":2})");
}

} // namespace
} // namespace qv

TEST(JsonText, WholeNumberOnlyForExactInt64Values)
{
    using nlohmann::json;

    struct Case
    {
        json value;
        std::optional<std::int64_t> want;
    };

    // The edges are uneven: 9223372036854775808.0 is one past the largest int64, while its
    // negative is exactly the smallest and is accepted. Converting a double outside the range to
    // an integer is undefined in C++, so such values and NaN need refusing before a cast. Digits
    // in a string count, a boolean does not.
    const Case cases[] = {
        {json(42), 42},
        {json(-7), -7},
        {json(3.0), 3},
        {json(3.5), std::nullopt},
        {json(1e300), std::nullopt},
        {json(-1e300), std::nullopt},
        {json(9223372036854775808.0), std::nullopt},
        {json(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {json(std::numeric_limits<double>::infinity()), std::nullopt},
        {json(std::uint64_t{18446744073709551615u}), std::nullopt},
        {json(std::uint64_t{9223372036854775807u}), std::numeric_limits<std::int64_t>::max()},
        {json("12"), 12},
        {json("x"), std::nullopt},
        {json(true), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::json::whole_number(c.value), c.want) << c.value.dump();
}

TEST(JsonText, ASwitchIsABooleanANonZeroNumberOrSwitchText)
{
    using nlohmann::json;
    // Text is compared without regard to case or surrounding spaces, so " Yes " is on, and an
    // unknown word is off. Arrays and objects are off whatever they hold, even [1].
    const std::pair<json, bool> cases[] = {
        {json(true), true},
        {json(false), false},
        {json(1), true},
        {json(0), false},
        {json(0.5), true},
        {json("1"), true},
        {json(" Yes "), true},
        {json("TRUE"), true},
        {json("0"), false},
        {json("maybe"), false},
        {json(""), false},
        {json(nullptr), false},
        {json::array({1}), false},
        {json::object(), false},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(qv::json::switch_value(value), want) << value.dump();
        // Repeated for ordered_json, which is a separate type in nlohmann, so switch_value has to
        // handle both.
        EXPECT_EQ(qv::json::switch_value(nlohmann::ordered_json(value)), want) << value.dump();
    }
}
