#pragma once

/// Every pixel length of the main window, its dialogs and the application entry is sp(length, minimum).
/// Thread: the GUI thread (reads the application's properties).
namespace qv::shell {

/// The interface scale: with an application object its property `quiverly_ui_scale` (missing or zero:
/// 1.0), clamped to 0.85..2.0; without one the setting `UI_SCALE` (default 1.0) clamped the same way;
/// 1.0 when that fails too.
[[nodiscard]] double ui_scale();

/// `value` × ui_scale(), rounded half to even, never below `minimum`.
[[nodiscard]] int sp(double value, int minimum = 1);

} // namespace qv::shell
