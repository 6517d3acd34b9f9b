/*
 * Answers the Windows-only start steps on this build with a failure: each function ignores its
 * arguments and returns an `unsupported` error that names the step, so a caller must treat failure
 * as the normal outcome here.
 */
#include "launcher/platform_windows.h"

namespace qv::launcher::windows {

namespace {

Error unsupported(const char* what)
{
    return Error(ErrorCode::unsupported, std::string(what) + ": Windows only");
}

} // namespace

Result<void> show_message_box(const std::string&, const std::string&)
{
    return unsupported("message box");
}

Result<void> focus_process_window(long)
{
    return unsupported("window focus");
}

Result<void> start_elevated(const std::vector<std::string>&, const std::string&)
{
    return unsupported("elevation");
}

Result<bool> has_admin_rights()
{
    return unsupported("admin rights");
}

Result<void> terminate_process(long)
{
    return unsupported("terminate process");
}

} // namespace qv::launcher::windows
