// qv-tgsim: plays the user's other Telegram apps on the simulated Telegram's store.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tool.h"

int main(int argc, char** argv)
{
    // A closed pipe must show as a failed write that the tool reports, not kill it after a committed change.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return qv::tgsim::run_tool(args, std::cout, std::cerr);
}
