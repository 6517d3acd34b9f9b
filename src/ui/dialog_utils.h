#pragma once

#include <optional>

#include <QRect>
#include <QSize>

class QDialog;

/// Dialogs sized from their content within a share of the screen. Thread: the GUI thread.
namespace qv::ui {

struct DialogFit
{
    QSize size;
    QSize minimum;
};

/// The size rule: without a screen the hint raised to the minimums; with one, the hint plus 48 px raised
/// to the minimums and capped at max(480 × 360, the ratios of the available area).
[[nodiscard]] DialogFit dialog_fit(QSize hint,
                                   std::optional<QRect> available,
                                   int min_width,
                                   int min_height,
                                   double width_ratio,
                                   double height_ratio);

/// Sizes `dialog` by dialog_fit for the screen under it (else the primary screen), shows its size grip
/// and makes it application-modal.
void fit_dialog_to_screen(QDialog* dialog,
                          int min_width = 920,
                          int min_height = 620,
                          double width_ratio = 0.86,
                          double height_ratio = 0.84);

} // namespace qv::ui
