#pragma once

#include <array>
#include <string_view>

namespace qv::storage::settings {

/// The backup categories a backup includes by default, in order. The tenth category,
/// "runtime_cache", is offered but never selected by default.
inline constexpr std::array<std::string_view, 9> DEFAULT_CATEGORY_IDS = {
    "settings",
    "security_cloud",
    "telegram_account",
    "file_manager",
    "media_server",
    "bot_data",
    "bot_runtime",
    "transfer",
    "translations",
};

} // namespace qv::storage::settings
