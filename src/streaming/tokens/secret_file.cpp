/*
 * Keeps a secret in a file private to its owner: an existing file is read, an absent one is filled
 * with random bytes, and none is returned when neither works. The same code looks up the bot
 * token, first in the plug-in's JSON file and then in the general settings.
 */
#include "streaming/tokens/secret_file.h"

#include <system_error>

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/text/unicode.h"
#include "storage/data_root.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"

namespace qv::streaming::tokens {

namespace fs = std::filesystem;

namespace {

std::string json_text_value(const nlohmann::json& document, const char* key)
{
    if (!document.is_object())
        return {};
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string())
        return {};
    return std::string(text::trim_unicode(found->get_ref<const std::string&>()));
}

} // namespace

std::optional<std::string> read_secret_file(const fs::path& file, std::size_t min_size)
{
    // A file shorter than min_size is refused as a whole; a longer one is returned with all its
    // bytes, not cut to size.
    auto bytes = read_file(file);
    if (!bytes.ok() || bytes->size() < min_size)
        return std::nullopt;
    (void)::chmod(file.c_str(), 0600);
    return std::move(bytes).value();
}

std::optional<std::string> load_or_create_secret_file(const fs::path& file, std::size_t size)
{
    std::error_code ec;
    // An error while testing for the file also leads to the read, so a file that cannot be
    // examined is not taken for an absent one and given a new secret.
    if (fs::exists(file, ec) || ec)
        return read_secret_file(file, size);
    auto secret = crypto::random_bytes(size);
    if (!secret.ok())
        return std::nullopt;
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    options.replace_existing = false; // a process that lost the race reads the winner's file
    const auto written = write_file_atomic(file, *secret, options);
    // The new secret is handed out only after its write succeeded, so no caller works with bytes
    // that the next process could not read back.
    if (written.ok())
        return std::move(secret).value();
    if (written.error().code == ErrorCode::already_exists)
        return read_secret_file(file, size);
    return std::nullopt;
}

fs::path current_data_root()
{
    return storage::runtime_data_root(storage::DataRootInputs{});
}

std::optional<std::string> bot_config_text(const char* key)
{
    auto bytes = read_file(storage::settings::get_config_path());
    if (!bytes.ok())
        return std::nullopt;
    const auto document = json::parse(*bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    return json_text_value(*document, key);
}

std::string configured_bot_token()
{
    // The value is tested as well as the optional, so a blank bot_token still lets BOT_TOKEN be
    // used.
    if (const auto token = bot_config_text("bot_token"); token && !token->empty())
        return *token;
    try {
        return json_text_value(storage::settings::get_config(), "BOT_TOKEN");
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace qv::streaming::tokens
