#pragma once

#include <string>
#include <vector>

#include "base/result.h"

// Windows-only steps of the start. This build targets Linux: each returns `unsupported` here.
namespace qv::launcher::windows {

/// A system message box with a warning icon and an OK button; waits until it is closed.
[[nodiscard]] Result<void> show_message_box(const std::string& title, const std::string& message);

/// SetForegroundWindow on the main window of the process.
[[nodiscard]] Result<void> focus_process_window(long pid);

/// Asks the shell to start the own executable elevated ("runas") with `arguments` in `working_dir`.
[[nodiscard]] Result<void> start_elevated(const std::vector<std::string>& arguments,
                                          const std::string& working_dir);

/// True when the process already has administrator rights.
[[nodiscard]] Result<bool> has_admin_rights();

/// Ends one process by its id (TerminateProcess).
[[nodiscard]] Result<void> terminate_process(long pid);

} // namespace qv::launcher::windows
