#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "pages/settings/account/account_tab.h"

namespace mtproto {
class ClientFactory;
} // namespace mtproto

namespace qv::shell {
class LoginWorker;
} // namespace qv::shell

// The Account tab's login and the start-up step of a pending switch, as this build makes them.
namespace qv::app {

/// The switch's login over the account login worker (its failures never clear the saved login).
[[nodiscard]] std::unique_ptr<pages::settings::SwitchLogin>
make_switch_login(const std::shared_ptr<mtproto::ClientFactory>& factory,
                  std::int64_t api_id,
                  const QString& api_hash,
                  const QString& phone);
/// The same over a worker made elsewhere (tests).
[[nodiscard]] std::unique_ptr<pages::settings::SwitchLogin>
wrap_switch_login(std::unique_ptr<shell::LoginWorker> worker);

/// The launcher's step right after a pending restore: applies a reset journal left by an account switch.
/// Returns the line the boot log keeps (empty: nothing was pending), or why it could not be finished.
[[nodiscard]] Result<std::string> recover_account_switch_at_start(const std::filesystem::path& root);

} // namespace qv::app
