#pragma once

#include <string>

namespace qv::launcher {

/// A message before any Qt application exists: a desktop tool when a display is set (not waited for),
/// else "<title>: <message>" on standard error.
void show_boot_message_box(const std::string& title, const std::string& message);

} // namespace qv::launcher
