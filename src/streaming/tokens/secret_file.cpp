#include "streaming/tokens/secret_file.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void sync_directory(const fs::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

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
    auto bytes = read_file(file);
    if (!bytes.ok() || bytes->size() < min_size)
        return std::nullopt;
    (void)::chmod(file.c_str(), 0600);
    return std::move(bytes).value();
}

std::optional<std::string>
load_or_create_secret_file(const fs::path& file, std::size_t size, const std::string& temp_prefix)
{
    std::error_code ec;
    if (fs::exists(file, ec) || ec)
        return read_secret_file(file, size);
    auto secret = crypto::random_bytes(size);
    if (!secret.ok())
        return std::nullopt;
    const fs::path dir = file.parent_path();
    if (!ensure_directory(dir, kPrivateDirMode).ok())
        return std::nullopt;
    std::string temp_name = (dir / (temp_prefix + "XXXXXX.tmp")).string();
    const int fd = ::mkstemps(temp_name.data(), 4);
    if (fd < 0)
        return std::nullopt;
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, *secret) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    std::optional<std::string> out;
    if (written && closed) {
        // link() never replaces a name: a process that lost the race reads the winner's file.
        if (::link(temp_name.c_str(), file.c_str()) == 0)
            out = std::move(secret).value();
        else if (errno == EEXIST)
            out = read_secret_file(file, size);
        sync_directory(dir);
    }
    ::unlink(temp_name.c_str());
    return out;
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
    if (const auto token = bot_config_text("bot_token"); token && !token->empty())
        return *token;
    try {
        return json_text_value(storage::settings::get_config(), "BOT_TOKEN");
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace qv::streaming::tokens
