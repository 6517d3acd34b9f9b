#pragma once

#include <nlohmann/json.hpp>

#include <QStringList>
#include <QWidget>

class QFrame;
class QLabel;
class QProgressBar;
class QTimer;

/// The two overlays laid over the main window while it is busy: the start-up splash (picture, message,
/// progress) and the page-loading overlay shown while a page is built or the mode changes. Both are
/// frameless, translucent children that cover the whole window and keep a centred card.
/// Thread: the GUI thread only.
namespace qv::shell {

class StartupSplashOverlay final : public QWidget
{
    Q_OBJECT

public:
    /// `gif_path` empty: img/start.gif of the resource directory, shown as a still picture.
    explicit StartupSplashOverlay(QWidget* parent = nullptr,
                                  const QString& gif_path = {},
                                  const nlohmann::json& translations = nlohmann::json::object());

    void set_progress(int value, const QString& message);
    /// Fades the card out over `duration_ms`, then hides the overlay. Each call starts its own animation.
    void fade_out(int duration_ms = 800);

    [[nodiscard]] QLabel* message_label() const { return m_message; }

    [[nodiscard]] QProgressBar* progress_bar() const { return m_progress; }

    [[nodiscard]] QLabel* picture_label() const { return m_picture; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void center_card();

    QFrame* m_card;
    QLabel* m_picture;
    QLabel* m_message;
    QProgressBar* m_progress;
};

class ElegantLoadingOverlay final : public QWidget
{
    Q_OBJECT

public:
    explicit ElegantLoadingOverlay(QWidget* parent = nullptr,
                                   const nlohmann::json& translations = nlohmann::json::object());

    /// Re-styles for the current mode, shows the title (empty: "Caricamento") and the detail, starts the
    /// progress at 8 and the 220 ms timer.
    void show_loading(const QString& title, const QString& detail = {});
    /// Stops the timer, sets 100, hides.
    void finish();

    [[nodiscard]] int progress_value() const { return m_value; }

    [[nodiscard]] QTimer* timer() const { return m_timer; }

    /// One timer step: +4 up to 92, the next tip at every multiple of 20.
    void tick();

    /// The overlay's sheet for one colour set.
    [[nodiscard]] static QString stylesheet(bool dark);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_style();
    void center_card();

    const QStringList m_tips;
    int m_value = 0;
    int m_tip_index = 0;
    QTimer* m_timer;
    QFrame* m_card;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_detail;
    QProgressBar* m_progress;
    QLabel* m_tip;
};

} // namespace qv::shell
