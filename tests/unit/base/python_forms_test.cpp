#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/python_forms.h"
#include "support/test_data.h"

namespace qv::pyforms {
namespace {

using nlohmann::json;

const nlohmann::ordered_json& table()
{
    static const nlohmann::ordered_json data =
        qv::json::parse_ordered(test::read_text_file(test::test_data_path("base/python_forms.json"))).value();
    return data;
}

TimePoint at_micros(std::int64_t micros)
{
    return TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds{micros})};
}

TEST(PythonForms, WholeNumberRuleFollowsTheFixedTable)
{
    ASSERT_FALSE(table()["safe_int"].empty());
    for (const auto& row : table()["safe_int"]) {
        const json value = json::parse(row["value"].dump());
        SCOPED_TRACE(row["value"].dump());
        EXPECT_EQ(safe_int(value, row["default"].get<std::int64_t>()), row["expected"].get<std::int64_t>());
    }
    EXPECT_EQ(safe_int(json("+-5"), -1), -1);
    EXPECT_EQ(safe_int(json(1e300), -1), -1);
    EXPECT_EQ(safe_int(json(" \u00a012\u2003"), -1), 12); // Unicode blanks, as str.strip() removes them
}

TEST(PythonForms, TruthinessAndSwitchValues)
{
    for (const auto& row : table()["truthy"]) {
        SCOPED_TRACE(row["value"].dump());
        EXPECT_EQ(truthy(json::parse(row["value"].dump())), row["expected"].get<bool>());
    }
    EXPECT_TRUE(truthy(json("false")));
    EXPECT_FALSE(switch_on(json("false")));
    EXPECT_FALSE(switch_on(json("off")));
    EXPECT_FALSE(switch_on(json("")));
    EXPECT_TRUE(switch_on(json("sì")));
    EXPECT_TRUE(switch_on(json("maybe")));
    EXPECT_FALSE(switch_on(json(0)));
    EXPECT_TRUE(switch_on(json(2)));
}

TEST(PythonForms, TimeTextsOfTheFixedTable)
{
    ASSERT_FALSE(table()["times"].empty());
    for (const auto& row : table()["times"]) {
        const TimePoint when = at_micros(row["epoch_us"].get<std::int64_t>());
        SCOPED_TRACE(row["iso_micro"].get<std::string>());
        EXPECT_EQ(iso_seconds(when), row["iso_seconds"]);
        EXPECT_EQ(iso_micro(when), row["iso_micro"]);
        EXPECT_EQ(iso_auto(when), row["iso_auto"]);
        EXPECT_EQ(iso_seconds_z(when), row["iso_seconds_z"]);
    }
}

TEST(PythonForms, ParseIsoConvertsZonesToNaiveUtc)
{
    for (const auto& row : table()["parse_iso"]) {
        const std::string text = row["text"];
        SCOPED_TRACE(text);
        const auto parsed = parse_iso(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(parsed->time_since_epoch()).count(),
                  row["epoch_us"].get<std::int64_t>());
    }
    for (const auto& bad : table()["parse_iso_invalid"]) {
        SCOPED_TRACE(bad.get<std::string>());
        EXPECT_FALSE(parse_iso(bad.get<std::string>()).has_value());
    }
}

TEST(PythonForms, JsonPresetsOnNestedKeysAndNonAsciiText)
{
    const auto& ordered = table()["json_value"];
    const json sorted = json::parse(ordered.dump());
    const auto& expected = table()["json_presets"];
    EXPECT_EQ(compact_sorted_raw(ordered), expected["compact_sorted_raw"]);
    EXPECT_EQ(compact_sorted_raw(sorted), expected["compact_sorted_raw"]);
    EXPECT_EQ(compact_ascii(ordered), expected["compact_ascii"]);
    EXPECT_EQ(spaced_sorted_raw(ordered), expected["spaced_sorted_raw"]);
    EXPECT_EQ(spaced_sorted_raw(sorted), expected["spaced_sorted_raw"]);
    EXPECT_EQ(indent2_sorted_raw(ordered), expected["indent2_sorted_raw"]);
    EXPECT_EQ(indent2_sorted_raw(sorted), expected["indent2_sorted_raw"]);
    EXPECT_EQ(indent2_raw(ordered), expected["indent2_raw"]);
    EXPECT_EQ(indent4_raw(ordered), expected["indent4_raw"]);
    // The sorted type writes its keys in order whatever the preset.
    EXPECT_EQ(indent2_raw(sorted), expected["indent2_sorted_raw"]);
}

TEST(PythonForms, SimilarityRatioOfTheFixedTable)
{
    EXPECT_DOUBLE_EQ(similarity_ratio("Matrix", "The Matrix"), 0.75);
    for (const auto& row : table()["similarity_ratio"]) {
        SCOPED_TRACE(row["a"].get<std::string>() + " / " + row["b"].get<std::string>());
        EXPECT_DOUBLE_EQ(similarity_ratio(row["a"].get<std::string>(), row["b"].get<std::string>()),
                         row["expected"].get<double>());
    }
}

} // namespace
} // namespace qv::pyforms
