#pragma once

#include <QString>

// The media library page's look: lengths scaled by the interface scale, and its one style sheet (the
// light rules, then the dark mode's recolouring when the theme is dark). Thread: the GUI thread.
namespace qv::pages::media_library {

/// The application property `quiverly_ui_scale` clamped to 0.85..2.0; 1.0 when unset, 0 or unreadable.
[[nodiscard]] double page_ui_scale();
/// sc(value, minimum): value × scale to the nearest integer (ties to even), never below `minimum`.
[[nodiscard]] int page_px(double value, int minimum = 1);

/// The page's sheet at the current scale; with `dark` the dark block is appended.
[[nodiscard]] QString media_library_style_sheet(bool dark);

} // namespace qv::pages::media_library
