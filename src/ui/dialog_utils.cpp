/*
 * Keeps the size arithmetic apart from the widgets: dialog_fit only computes, while
 * fit_dialog_to_screen finds the screen, passes its usable area in and applies the result to the
 * dialog.
 */
#include "ui/dialog_utils.h"

#include <algorithm>

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>

namespace qv::ui {

DialogFit dialog_fit(QSize hint,
                     std::optional<QRect> available,
                     int min_width,
                     int min_height,
                     double width_ratio,
                     double height_ratio)
{
    int width = 0;
    int height = 0;
    if (!available) {
        width = std::max(min_width, hint.width());
        height = std::max(min_height, hint.height());
    } else {
        const int max_width = std::max(480, static_cast<int>(available->width() * width_ratio));
        const int max_height = std::max(360, static_cast<int>(available->height() * height_ratio));
        // The cap comes last and so beats the minimum: with 1000 px available and a ratio of 0.5
        // the cap is 500, and a min_width of 920 still gives 500.
        width = std::min(max_width, std::max(min_width, hint.width() + 48));
        height = std::min(max_height, std::max(min_height, hint.height() + 48));
    }
    // The minimum is lowered to the chosen size, otherwise setMinimumSize would push the dialog
    // back over the cap.
    return {QSize(width, height), QSize(std::min(min_width, width), std::min(min_height, height))};
}

void fit_dialog_to_screen(
    QDialog* dialog, int min_width, int min_height, double width_ratio, double height_ratio)
{
    if (dialog == nullptr)
        return;
    // Null when the dialog's position lies on no screen.
    QScreen* screen = QGuiApplication::screenAt(dialog->pos());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    const std::optional<QRect> available =
        screen != nullptr ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt;
    const DialogFit fit =
        dialog_fit(dialog->sizeHint(), available, min_width, min_height, width_ratio, height_ratio);
    dialog->setMinimumSize(fit.minimum);
    dialog->resize(fit.size);
    dialog->setSizeGripEnabled(true);
    dialog->setWindowModality(Qt::ApplicationModal);
}

} // namespace qv::ui
