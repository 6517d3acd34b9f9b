#pragma once

#include <memory>

#include "launcher/launcher.h"

class QCoreApplication;

namespace qv::app {

/// The stand-in application entry until the tray main window lands: a plain window titled
/// "Quiverly <version>" that comes forward on every activation request and quits on SIGTERM.
[[nodiscard]] launcher::LauncherEntry minimal_launcher_entry();

} // namespace qv::app
