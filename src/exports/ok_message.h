#pragma once

#include <string>

namespace qv::exports {

/// What the mount starts and stops answer: whether they reached their goal, and the text for the user.
struct OkMessage
{
    bool ok = false;
    std::string message;
};

} // namespace qv::exports
