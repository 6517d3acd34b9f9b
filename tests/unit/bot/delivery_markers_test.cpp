// The delivery markers at the end of a delivered file's caption and the request tag, against golden cases.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/library/delivery_markers.h"
#include "support/test_data.h"

namespace qv::bot {
namespace {

// Returns a fresh copy on each call, so a test has to keep it in a local variable while it refers
// to parts of it.
nlohmann::json golden()
{
    return nlohmann::json::parse(qv::test::read_text_file(qv::test::test_data_path("bot/markers.json")));
}

TEST(DeliveryMarkers, Markers)
{
    const auto cases = golden();
    for (const auto& c : cases["markers"])
        EXPECT_EQ(delivery_marker(c["item"].get<std::int64_t>(),
                                  c["index"].get<int>(),
                                  c["total"].get<int>(),
                                  c["tag"].get<std::string>()),
                  c["expected"].get<std::string>());
}

TEST(DeliveryMarkers, CaptionsAreCutAroundAWholeMarker)
{
    const auto all = golden();
    // A reference into `all`; taken straight from golden() it would dangle.
    const auto& cases = all["captions"];
    // With an empty list the loop would check nothing and still pass.
    ASSERT_GE(cases.size(), 8u);
    for (const auto& c : cases) {
        const std::string got =
            append_delivery_marker(c["caption"].get<std::string>(), c["marker"].get<std::string>());
        EXPECT_EQ(got, c["expected"].get<std::string>()) << c["name"];
        const std::string marker = c["marker"].get<std::string>();
        // Also guards the golden file: an expected caption with a damaged marker fails here. The
        // size is compared first, because the subtraction would wrap for a caption shorter than
        // its marker.
        EXPECT_TRUE(got.size() >= marker.size() &&
                    got.compare(got.size() - marker.size(), marker.size(), marker) == 0)
            << c["name"];
    }
}

TEST(DeliveryMarkers, RequestTags)
{
    const auto cases = golden();
    // Compares the whole tag; the text is printed on failure to identify the case.
    for (const auto& c : cases["tags"])
        EXPECT_EQ(parse_delivery_request_tag(c["text"].get<std::string>()), c["tag"].get<std::string>())
            << c["text"];
}

} // namespace
} // namespace qv::bot
