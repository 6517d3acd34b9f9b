#pragma once

#include <string>
#include <string_view>

namespace qv::exports {

/// What the mount starts and stops answer: whether they reached their goal, and the text for the user.
struct OkMessage
{
    bool ok = false;
    std::string message;
};

/// A start's success text naming the other mount it ended first (only one mount runs at a time), so the
/// user is not left to find it gone; `ended` is that mount's stop answer, `not_running` its "nothing to stop"
/// (an empty message also names nothing).
[[nodiscard]] inline std::string
naming_ended_mount(std::string started, const OkMessage& ended, std::string_view not_running = {})
{
    if (ended.message.empty() || ended.message == not_running)
        return started;
    return started + " (" + ended.message + ")";
}

} // namespace qv::exports
