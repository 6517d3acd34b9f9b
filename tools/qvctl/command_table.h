#pragma once

#include "command_line/command_line.h"

namespace qv::qvctl {

/// qvctl's command line: each group's commands with their switches and options (`--json` everywhere).
/// Words after a command are counted by the command itself, and no mistake repeats one: a token pasted
/// as an argument must not reach the terminal or a log.
[[nodiscard]] const tools::Grammar& grammar();

/// The usage text: every command of the grammar with its words, switches and options.
[[nodiscard]] const char* usage();

} // namespace qv::qvctl
