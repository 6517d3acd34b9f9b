#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The companion streaming app: where to download its Android TV package, and the bot's /app answer.
namespace qv::bot {

/// The product's home page and the package link used without a release manifest (src/README.md);
/// QUIVERLY_APP_HOME_URL and QUIVERLY_APP_APK_URL override them.
inline constexpr const char* kAppHomeUrl = "https://quiverly.app";
inline constexpr const char* kAppApkUrl = "https://quiverly.app/release/Quiverly-AndroidTV.apk";

[[nodiscard]] std::string app_home_url();

/// Where release/apk/android-tv/QUIVERLY_APK_UPDATE.txt is looked for, in order: QUIVERLY_ROOT when set,
/// then the program's install root.
[[nodiscard]] std::vector<std::filesystem::path> apk_manifest_bases();

/// "<home>/release/<apk_name>" from the first manifest naming a package; else the default link. The
/// manifests are read at every call.
[[nodiscard]] std::string latest_android_apk_url();
[[nodiscard]] std::string latest_android_apk_url(const std::vector<std::filesystem::path>& bases);

/// The /app answer (Markdown).
[[nodiscard]] std::string app_streaming_message();

} // namespace qv::bot
