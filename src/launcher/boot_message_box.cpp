#include "launcher/boot_message_box.h"

#include <iostream>
#include <vector>

#include "base/env.h"
#include "launcher/platform_windows.h"
#include "launcher/process_tools.h"

namespace qv::launcher {

namespace {

bool has_display()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (auto value = env_text(name); value && !value->empty())
            return true;
    }
    return false;
}

} // namespace

void show_boot_message_box(const std::string& title, const std::string& message)
{
    if (windows::show_message_box(title, message).ok())
        return;
    if (has_display()) {
        const std::vector<std::vector<std::string>> tools = {
            {"zenity", "--warning", "--title", title, "--text", message},
            {"kdialog", "--title", title, "--sorry", message},
            {"xmessage", "-center", "-title", title, message},
            {"notify-send", title, message},
        };
        for (const auto& argv : tools) {
            if (find_on_path(argv[0]) && spawn_detached(argv))
                return;
        }
    }
    std::cerr << title << ": " << message << std::endl;
}

} // namespace qv::launcher
