/*
 * Builds the download links and the Italian help text for the companion Android app. The package
 * link comes from the first release manifest that names a package, looked up under a list of base
 * folders, and otherwise from a configured default. Environment variables, manifests and links are
 * read again at each call, with nothing cached, so a changed manifest shows in the next message.
 */
#include "bot/runtime/app_links.h"

#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

// A variable that is unset, empty or only blanks counts as not given, so a blank value cannot
// produce an empty link.
std::string setting(const char* name, const char* fallback)
{
    std::string value(text::trim_ascii(env_text(name).value_or("")));
    return value.empty() ? std::string(fallback) : value;
}

} // namespace

std::string app_home_url()
{
    auto home = setting("QUIVERLY_APP_HOME_URL", kAppHomeUrl);
    while (home.ends_with('/'))
        home.pop_back();
    return home;
}

std::vector<std::filesystem::path> apk_manifest_bases()
{
    std::vector<std::filesystem::path> bases;
    const std::string root(text::trim_ascii(env_text("QUIVERLY_ROOT").value_or("")));
    if (!root.empty())
        bases.emplace_back(root);
    // bot_plugin_resource_dir() is <install root>/plugin/bot.
    bases.push_back(storage::settings::bot_plugin_resource_dir().parent_path().parent_path());
    // The environment root comes first because the lookup stops at the first manifest that names a
    // package.
    return bases;
}

std::string latest_android_apk_url()
{
    return latest_android_apk_url(apk_manifest_bases());
}

std::string latest_android_apk_url(const std::vector<std::filesystem::path>& bases)
{
    for (const auto& base : bases) {
        const auto manifest = base / "release" / "apk" / "android-tv" / "QUIVERLY_APK_UPDATE.txt";
        std::error_code ec;
        // The error_code overload makes an unreadable folder count as absent instead of throwing.
        if (!std::filesystem::exists(manifest, ec))
            continue;
        std::ifstream in(manifest, std::ios::binary);
        if (!in) {
            log::kept<"bot.core">()->debug("Lettura manifest APK fallita: {}", manifest.string());
            continue;
        }
        std::ostringstream buffer;
        buffer << in.rdbuf();
        std::istringstream lines(text::valid_utf8(buffer.str()));
        std::string line;
        while (std::getline(lines, line)) {
            // Only the first colon splits, so "apk_name: App-2.apk" gives ".../release/App-2.apk"
            // and a value may itself contain colons.
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            if (text::trim_unicode(std::string_view(line).substr(0, colon)) != "apk_name")
                continue;
            const auto value = text::trimmed_unicode(std::string_view(line).substr(colon + 1));
            // An empty value does not end the search: later lines and then the next base are still
            // tried.
            if (!value.empty())
                return app_home_url() + "/release/" + value;
        }
    }
    // This default is used as it stands; overriding only the home URL does not move it.
    return setting("QUIVERLY_APP_APK_URL", kAppApkUrl);
}

std::string app_streaming_message()
{
    return "📲 **App Streaming Quiverly**\n\n"
           "Guarda i contenuti del bot dentro Quiverly APK, con catalogo, copertine e streaming "
           "integrato.\n\n"
           "⬇️ **Download Android**\n" +
           latest_android_apk_url() +
           "\n\n"
           "🌐 **Pagina Quiverly**\n" +
           app_home_url() +
           "\n\n"
           "🛠️ **Installazione rapida**\n"
           "1. Scarica l'APK dal link sopra.\n"
           "2. Installa Quiverly sul telefono o TV Android.\n"
           "3. Apri l'app e fai login Telegram con lo stesso numero usato sul sito.\n\n"
           "📚 **Bot o Canale?**\n"
           "• Scegli **Bot** se stai usando questo servizio: entra nella chat del bot, apri una serie o un "
           "film e "
           "premi **Guarda su App**.\n"
           "• Scegli **Canale** solo se hai accesso diretto al canale Telegram che contiene il database.\n\n"
           "✅ Consiglio: per questo servizio seleziona il **Bot**, poi torna nell'app e premi importa o "
           "aggiorna "
           "catalogo bot.";
}

} // namespace qv::bot
