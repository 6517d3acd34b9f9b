/*
 * Pins how a page's own style sheet is turned into its dark form. Text goes through an ordered
 * table of replacements first, then through a colour rule that judges what is left by property,
 * luminance, hue and alpha, and finally the component layer is appended. The tests cover the whole
 * path through adapt_local_stylesheet, then the colour parser and the table by themselves. Because
 * the rule sees the table's output, a changed row can alter results that look like the rule's own.
 */
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/theme/component_layer.h"
#include "ui/theme/dark_rewrite.h"
#include "unit/ui/theme_fixture.h"

namespace qv::ui {
namespace {

using DarkRewrite = test::ThemeTest;

TEST_F(DarkRewrite, ColourRuleExamples)
{
    struct Case
    {
        std::string css;
        std::string dark;
    };

    // The same grey can be treated differently by property: #c0c0c0 stays as a background and as a
    // border, but #c8c8c8 as a border is already light enough to be replaced. Coloured text keeps
    // its meaning by hue, so #c62828 at hue 0 becomes the light red #fca5a5 and #2e7d32 at hue 123
    // the light green #86efac.
    const Case cases[] = {
        {"QFrame { background: #fafafa; }", "QFrame { background: #172033; }"}, // L 0.956
        {"QFrame { background: #eeeeee; }", "QFrame { background: #111a2d; }"}, // L 0.855
        {"QFrame { background: #e0e0e0; }", "QFrame { background: #1e2b43; }"}, // L 0.745
        {"QFrame { background: #c0c0c0; }", "QFrame { background: #c0c0c0; }"}, // L 0.527 stays
        {"QFrame { border: 2px dashed #c8c8c8; }", "QFrame { border: 2px dashed #33445f; }"},
        {"QFrame { border: 2px dashed #c0c0c0; }", "QFrame { border: 2px dashed #c0c0c0; }"},
        {"QLabel { color: #1a1a1a; }", "QLabel { color: #e5eefc; }"},
        {"QLabel { color: #c62828; }", "QLabel { color: #fca5a5; }"}, // hue 0
        {"QLabel { color: #e65100; }", "QLabel { color: #fca5a5; }"}, // hue 21
        {"QLabel { color: #2e7d32; }", "QLabel { color: #86efac; }"}, // hue 123
        {"QLabel { color: #1565c0; }", "QLabel { color: #93c5fd; }"}, // hue 212
        {"QLabel { color: #ad1457; }", "QLabel { color: #93c5fd; }"}, // hue 334
        {"QLabel { color: #999999; }", "QLabel { color: #e5eefc; }"}, // L 0.319
        {"QLabel { color: #9e9e9e; }", "QLabel { color: #9e9e9e; }"}, // L 0.342 stays
        {"QLabel { color: white; }", "QLabel { color: white; }"},
        {"QLabel { background: white; }", "QLabel { background: #172033; }"}, // row 7
        {"QLabel { background: rgba(0, 0, 0, 30%); }",
         "QLabel { background: rgba(0, 0, 0, 30%); }"}, // alpha 76
        {"QLabel { background: rgba(255, 255, 255, 0.92); }", "QLabel { background: #172033; }"},
        {"QFrame { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #eeeeee); }",
         "QFrame { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #172033, stop:1 #111a2d); }"},
        {"QFrame { border-color: #64748b; }", "QFrame { border-color: #33445f; }"}, // row 63, then the rule
        {"QFrame { background: #ffffff; border: 1px solid #dfe7f2; }",
         "QFrame { background: #172033; border: 1px solid #33445f; }"}, // rows 7 and 32
        {"QFrame { Background-Color : #FAFAFA; }", "QFrame { Background-Color : #172033; }"},
        // Row 56 meets "color: #333333" inside background-color; the rule then darkens #e5eefc (L 0.84).
        {"QFrame { background-color: #333333; }", "QFrame { background-color: #111a2d; }"},
        {"QLabel { selection-color: #10223d; }", "QLabel { selection-color: #ffffff; }"}, // row 4 first
        {"QLabel { color: #12345g; border-radius: 4px; }", "QLabel { color: #12345g; border-radius: 4px; }"},
        {"QLabel#colorCard { min-width: 8px; }", "QLabel#colorCard { min-width: 8px; }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.css);
        const std::string adapted = adapt_local_stylesheet(c.css, true);
        const std::string layer = component_override_stylesheet(true);
        // The subtraction below is unsigned, so the suffix has to be confirmed first; a failure
        // here ends the whole test, not just this case.
        ASSERT_TRUE(adapted.ends_with(layer));
        EXPECT_EQ(adapted.substr(0, adapted.size() - layer.size()), c.dark);
    }
}

TEST_F(DarkRewrite, LightModeOnlyAppendsTheLayer)
{
    // Both declarations are ones the dark mode rewrites to #172033 and #33445f, so finding them
    // unchanged shows that neither the table nor the colour rule ran.
    const std::string css = "QFrame { background: #ffffff; border: 1px solid #dfe7f2; }";
    EXPECT_EQ(adapt_local_stylesheet(css, false), css + component_override_stylesheet(false));
    EXPECT_EQ(adapt_local_stylesheet("", true), "") << "an empty sheet gets no layer";
}

TEST_F(DarkRewrite, ColourParsing)
{
    struct Case
    {
        std::string raw;
        bool valid;
        int r, g, b, a;
    };

    // Channels are clamped and cut to whole numbers: 300 gives 255, -5 gives 0 and 12.5 gives 12.
    // Alpha is read in two ways: 0.5 is a fraction and gives 128, 1 is full opacity and gives 255,
    // but 200 is taken as it stands. In the eight-digit form the alpha comes first, so #80ff0000
    // is red at 128.
    const Case cases[] = {
        {"rgb(10, 20, 30)", true, 10, 20, 30, 255},
        {" RGBA(100%, 0%, 50%, 50%) ", true, 255, 0, 127, 127}, // 50 × 2.55 is just below 127.5
        {"rgba(1, 2, 3, 0.5)", true, 1, 2, 3, 128},
        {"rgba(1, 2, 3, 200)", true, 1, 2, 3, 200},
        {"rgba(300, -5, 12.5, 1)", true, 255, 0, 12, 255},
        {"rgb(1, 2)", false, 0, 0, 0, 0},
        {"rgb(1, x, 3)", false, 0, 0, 0, 0},
        {"#abc", true, 0xaa, 0xbb, 0xcc, 255},
        {"#80ff0000", true, 255, 0, 0, 128},
        {"black", true, 0, 0, 0, 255},
        {"nonsense", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const QColor color = css_qcolor(c.raw);
        ASSERT_EQ(color.isValid(), c.valid);
        if (c.valid) {
            // The extra parentheses keep the preprocessor from splitting the macro's arguments at
            // the commas inside the braces.
            EXPECT_EQ((std::array{color.red(), color.green(), color.blue(), color.alpha()}),
                      (std::array{c.r, c.g, c.b, c.a}));
        }
    }
    EXPECT_NEAR(relative_luminance(QColor("#fafafa")), 0.956, 0.001);
    EXPECT_NEAR(relative_luminance(QColor("#9e9e9e")), 0.342, 0.001);
}

TEST_F(DarkRewrite, TableIsAppliedInOrderWithoutRegardToCase)
{
    EXPECT_EQ(dark_style_replacements().size(), 117U);
    // The match begins at "Color" inside the property name, and the replacement brings its own
    // lower-case "color", which is why only that C changes case.
    EXPECT_EQ(apply_dark_replacements("QFrame { Background-Color: #333333; }"),
              "QFrame { Background-color: #e5eefc; }");
    for (const DarkReplacement& r : dark_style_replacements()) {
        SCOPED_TRACE(std::string(r.light));
        // A later row never undoes an earlier one: each source, alone, ends as its replacement.
        const std::string upper =
            QString::fromLatin1(r.light.data(), int(r.light.size())).toUpper().toStdString();
        EXPECT_EQ(apply_dark_replacements("x{" + upper + ";}"), "x{" + std::string(r.dark) + ";}");
    }
}

} // namespace
} // namespace qv::ui
