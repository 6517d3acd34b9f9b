/*
 * Checks that the main window's header fits at several window sizes and at a display scale of 1.5.
 * For each case the test starts a virtual X screen and a window manager, then runs a separate
 * probe program that writes a JSON report and a screenshot; the test itself does not touch the
 * window and judges the report. The order matters: the screen and the environment must be in place
 * before the children start. Rectangles read from the report are compared for containment and
 * overlap, button texts for clipping, and colours for a visible change between the disabled and
 * enabled state.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "launcher/process_tools.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "support/x_display.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rect
{
    int x = 0, y = 0, w = 0, h = 0;

    [[nodiscard]] bool contains(const Rect& inner) const
    {
        // Edges may coincide: a window of 800x600 at the origin contains a box 100 wide at x =
        // 700, as 800 <= 800, but not at 701.
        return inner.x >= x && inner.y >= y && inner.x + inner.w <= x + w && inner.y + inner.h <= y + h;
    }

    [[nodiscard]] bool overlaps(const Rect& other) const
    {
        // Strict on all four sides, so neighbours that merely touch do not overlap: a box from 0
        // to 100 and one starting at 100 fail at 100 < 100.
        return x < other.x + other.w && other.x < x + w && y < other.y + other.h && other.y < y + h;
    }
};

Rect rect_of(const nlohmann::json& value)
{
    return Rect{value.at("x"), value.at("y"), value.at("w"), value.at("h")};
}

std::string text_of(const Rect& r)
{
    return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

struct Case
{
    const char* name;
    const char* screen;
    const char* scale; // QT_SCALE_FACTOR
    int width, height; // the window, in logical pixels
};

// Each window fits its screen in device pixels: at scale 1.5, 800x600 logical pixels take 1200x900
// of 1920x1200.
const Case kCases[] = {
    {"1280x800", "1440x900x24", "1", 1280, 800},
    {"1000x700", "1440x900x24", "1", 1000, 700},
    {"800x600", "1440x900x24", "1", 800, 600},
    {"800x600-scale-1.5", "1920x1200x24", "1.5", 800, 600},
};

/// Buttons must show their whole text, or an elided one with the whole text in the tooltip.
void expect_whole_or_elided(const nlohmann::json& button)
{
    const std::string name = button.at("name");
    const std::string text = button.at("text");
    const std::string full = button.at("full_text");
    const Rect r = rect_of(button.at("rect"));
    SCOPED_TRACE(name + " \"" + text + "\" in " + text_of(r));
    if (text == full) {
        // A text shown in full must also fit; equality of the strings alone would miss one that is
        // painted wider than its button.
        EXPECT_GE(r.w, button.at("needed").get<int>()) << "cut without elision";
    } else {
        EXPECT_NE(text.find("…"), std::string::npos) << "shortened without an ellipsis";
        EXPECT_NE(button.at("tooltip").get<std::string>().find(full), std::string::npos)
            << "the whole text is in the tooltip";
    }
}

// gtest finds this by the namespace of Case and prints the name in messages; without it the
// parameter would be dumped as bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class WindowFit : public ::testing::TestWithParam<Case>
{
};

TEST_P(WindowFit, EveryHeaderControlLiesWholeInsideTheWindowAfterTheLogin)
{
    const Case& c = GetParam();
    const auto xvfb = launcher::find_on_path("Xvfb");
    const auto openbox = launcher::find_on_path("openbox");
    ASSERT_TRUE(xvfb && openbox && launcher::find_on_path("import"))
        << "Xvfb, openbox or ImageMagick's import is missing (scripts/install-deps installs them)";
    TempDataRoot scratch;
    auto display = start_display(*xvfb, c.screen);
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    test::OnDisplay on_display(*display);
    ScopedEnv xcb("QT_QPA_PLATFORM", "xcb");
    ScopedEnv scale("QT_SCALE_FACTOR", c.scale);
    // X and font caches live until exit; xkbcommon strndup()s counted, unterminated names, which the
    // strict string check would take for an overflow.
    ScopedEnv no_leak_report("LSAN_OPTIONS", "detect_leaks=0");
    ScopedEnv x_libraries("ASAN_OPTIONS", "detect_leaks=0:strict_string_checks=0");
    const auto window_manager = start_window_manager(*openbox, scratch.path());
    ASSERT_NE(window_manager, nullptr) << "openbox did not take the screen";

    fs::create_directories(QV_ARTEFACT_DIR);
    const fs::path shot = fs::path(QV_ARTEFACT_DIR) / (std::string("window-") + c.name + ".png");
    const fs::path report_file = scratch / "report.json";
    Child probe(spawn({QV_WINDOW_PROBE_EXE,
                       std::to_string(c.width),
                       std::to_string(c.height),
                       report_file.string(),
                       shot.string()}));
    ASSERT_GT(probe.pid(), 0);
    const auto status = probe.wait_exit(180s);
    ASSERT_TRUE(status.has_value()) << "the probe did not finish";
    // The status is in waitpid form, and its exit code means something just when WIFEXITED holds;
    // a probe killed by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the window never showed";
    const nlohmann::json report = nlohmann::json::parse(read_text_file(report_file));
    EXPECT_TRUE(report.at("screenshot").get<bool>()) << "no screenshot at " << shot;

    const Rect window = rect_of(report.at("window"));
    const Rect header = rect_of(report.at("header"));
    const Rect nav = rect_of(report.at("nav"));
    const Rect controls = rect_of(report.at("channel_controls"));
    EXPECT_TRUE(window.contains(header)) << text_of(header);
    EXPECT_TRUE(header.contains(nav)) << text_of(nav);
    EXPECT_TRUE(header.contains(controls)) << text_of(controls);
    EXPECT_FALSE(rect_of(report.at("logo")).overlaps(controls)) << "the logo block and the controls";
    EXPECT_FALSE(rect_of(report.at("logo")).overlaps(nav)) << "the logo block and the navigation";

    const auto& buttons = report.at("nav_buttons");
    ASSERT_EQ(buttons.size(), 8u) << "File Manager and the seven pages of the account";
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const Rect r = rect_of(buttons[i].at("rect"));
        SCOPED_TRACE(buttons[i].at("text").get<std::string>() + " at " + text_of(r));
        EXPECT_TRUE(buttons[i].at("visible").get<bool>());
        EXPECT_TRUE(window.contains(r));
        EXPECT_TRUE(nav.contains(r)) << "inside its row of the navigation";
        expect_whole_or_elided(buttons[i]);
        // Starting at i + 1 compares each pair once, 28 for the eight buttons.
        for (std::size_t j = i + 1; j < buttons.size(); ++j)
            EXPECT_FALSE(r.overlaps(rect_of(buttons[j].at("rect"))))
                << buttons[j].at("text").get<std::string>();
    }

    std::vector<Rect> shown;
    for (const auto& control : report.at("controls")) {
        if (!control.at("visible").get<bool>())
            continue;
        const Rect r = rect_of(control.at("rect"));
        SCOPED_TRACE(control.at("name").get<std::string>() + " at " + text_of(r));
        EXPECT_TRUE(controls.contains(r));
        // shown holds the visible controls met so far, so each pair is compared once and hidden
        // ones take no part.
        for (const Rect& other : shown)
            EXPECT_FALSE(r.overlaps(other)) << text_of(other);
        shown.push_back(r);
        if (control.contains("full_text"))
            expect_whole_or_elided(control);
    }
    EXPECT_GE(shown.size(), 6u) << "combo, address book, admin, notes, smartphone import, scan";

    // Off until the login, and looking it. The plain ones turn grey on a softer ground (the kit's look); the
    // coloured ones, whose own colours would hide that, fade as a whole.
    const std::map<std::string, double> kApart = {{"qvChannelScan", 4.0},
                                                  {"qvChannelCombo", 4.0},
                                                  {"qvChannelAdmin", 12.0},
                                                  {"qvChannelAddressBook", 12.0},
                                                  {"qvSmartphoneImport", 12.0}};
    for (const auto& control : report.at("login_controls")) {
        const std::string name = control.at("name");
        SCOPED_TRACE(name);
        EXPECT_FALSE(control.at("enabled_before").get<bool>());
        EXPECT_TRUE(control.at("enabled_after").get<bool>());
        double apart = 0;
        // Takes the largest change among the three numbers: from 200, 200, 200 to 190, 205, 200 it
        // is 10, enough for a threshold of 4 but not of 12.
        for (std::size_t i = 0; i < 3; ++i)
            apart = std::max(
                apart,
                std::abs(control.at("before")[i].get<double>() - control.at("after")[i].get<double>()));
        // at() throws for a name without an entry, so a control newly added to the report needs
        // its own threshold in kApart.
        EXPECT_GT(apart, kApart.at(name)) << "a disabled control is told apart at a glance";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowFit, ::testing::ValuesIn(kCases), [](const auto& param_info) {
    // gtest accepts letters, digits and underscores in these names and wants them unique:
    // "800x600-scale-1.5" becomes "800x600_scale_1_5". The cast is needed because isalnum is
    // undefined for negative char values.
    std::string name;
    for (const char ch : std::string(param_info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

} // namespace
} // namespace qv::test
