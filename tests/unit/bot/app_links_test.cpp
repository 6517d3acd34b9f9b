// The companion app's download link from the release manifest, and the /app answer.

#include <gtest/gtest.h>

#include "bot/runtime/app_links.h"
#include "bot/runtime/markdown_html.h"
#include "mtproto/text_format.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace {

using qv::bot::latest_android_apk_url;

// Walks through three states of two base directories: no manifest, one only in the second, then
// one in both. The home address ends in a slash, and the result must not double it.
TEST(AppLinks, ManifestNamesThePackageAfterAnEmptyLine)
{
    qv::test::TempDataRoot first, second;
    qv::test::ScopedEnv home("QUIVERLY_APP_HOME_URL", "https://example.org/");
    // The package override has to be out of the way, since a set one is returned as it is.
    qv::test::ScopedEnv apk("QUIVERLY_APP_APK_URL", nullptr);
    const auto manifest = [](const qv::test::TempDataRoot& root) {
        return root / "release" / "apk" / "android-tv" / "QUIVERLY_APK_UPDATE.txt";
    };
    EXPECT_EQ(latest_android_apk_url({first.path(), second.path()}), qv::bot::kAppApkUrl);
    // The first base has no manifest, so the search goes on to the second.
    qv::test::write_text_file(manifest(second), "version: 3\napk_name: Quiverly-3.apk\n");
    EXPECT_EQ(latest_android_apk_url({first.path(), second.path()}),
              "https://example.org/release/Quiverly-3.apk");
    // Now both bases have one and the first wins. Its second line also shows that blanks before
    // the key and before the colon are accepted.
    qv::test::write_text_file(manifest(first), "apk_name:   \n  apk_name : Quiverly-4.apk\n");
    EXPECT_EQ(latest_android_apk_url({first.path(), second.path()}),
              "https://example.org/release/Quiverly-4.apk")
        << "an empty apk_name is skipped, the later one used";
}

TEST(AppLinks, DefaultsAndOverrides)
{
    qv::test::TempDataRoot root;
    {
        // The block limits these two settings, so their guards end before the override below is
        // set.
        qv::test::ScopedEnv home("QUIVERLY_APP_HOME_URL", nullptr);
        qv::test::ScopedEnv apk("QUIVERLY_APP_APK_URL", nullptr);
        EXPECT_EQ(qv::bot::app_home_url(), qv::bot::kAppHomeUrl);
        EXPECT_EQ(latest_android_apk_url({root.path()}), qv::bot::kAppApkUrl);
    }
    // The override is returned unchanged, without the release folder being added.
    qv::test::ScopedEnv apk("QUIVERLY_APP_APK_URL", "https://example.org/tv.apk");
    EXPECT_EQ(latest_android_apk_url({root.path()}), "https://example.org/tv.apk");
    EXPECT_EQ(qv::bot::apk_manifest_bases().front(), root.path()) << "QUIVERLY_ROOT first";
}

TEST(AppLinks, AppMessageCarriesBothLinksAndConverts)
{
    // No line reads this root; it is held for what its constructor and destructor do.
    qv::test::TempDataRoot root;
    qv::test::ScopedEnv home("QUIVERLY_APP_HOME_URL", nullptr);
    qv::test::ScopedEnv apk("QUIVERLY_APP_APK_URL", nullptr);
    const auto text = qv::bot::app_streaming_message();
    // The expected text is built from the link constants, so a new address needs no change here,
    // while the headings, line breaks and closing words are fixed.
    EXPECT_TRUE(text.starts_with("📲 **App Streaming Quiverly**\n\nGuarda i contenuti"));
    EXPECT_NE(text.find("⬇️ **Download Android**\n" + std::string(qv::bot::kAppApkUrl) + "\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("🌐 **Pagina Quiverly**\n" + std::string(qv::bot::kAppHomeUrl) + "\n\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("importa o aggiorna catalogo bot."));
    // Takes the message through both conversions, Markdown to HTML and HTML to formatted text, and
    // looks for the package link in the final plain text.
    const auto formatted = mtproto::format(qv::bot::markdown_to_html(text), mtproto::ParseMode::html);
    EXPECT_NE(formatted.text.find(qv::bot::kAppApkUrl), std::string::npos) << "the links stay whole";
}

} // namespace
