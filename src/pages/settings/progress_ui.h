#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <QPointer>
#include <QString>

class QProgressDialog;
class QWidget;

namespace qv {
class Clock;
} // namespace qv

namespace qv::pages::settings {

/// One reusable progress dialog of a parent widget, with a smoothed speed. The dialog counts in 32-bit
/// whole numbers, so a total beyond that range is shown scaled down. show() and update() let pending
/// events run, user input excepted, so a click cannot start a second operation inside them.
/// Thread: the GUI thread only.
class ProgressUI final
{
public:
    /// `clock` null: the system clock.
    explicit ProgressUI(QWidget* parent, const Clock* clock = nullptr);
    ~ProgressUI();
    ProgressUI(const ProgressUI&) = delete;
    ProgressUI& operator=(const ProgressUI&) = delete;

    void show(const QString& title, const QString& text, std::int64_t total = 0, bool cancellable = false);
    void update(std::int64_t done, const std::optional<QString>& text = std::nullopt);
    void update_bytes(std::int64_t done_bytes,
                      std::int64_t total_bytes,
                      const QString& base_text = {},
                      std::optional<double> speed_bps = std::nullopt);
    void hide();
    [[nodiscard]] bool is_canceled() const;

    /// The dialog, null before the first show().
    [[nodiscard]] QProgressDialog* dlg() const;

    [[nodiscard]] double ewma_bps() const { return m_ewma_bps; }

    [[nodiscard]] std::int64_t total() const { return m_total; }

private:
    [[nodiscard]] double now_seconds() const;
    void set_range_and_value(std::int64_t done);
    void process_events();

    QWidget* m_parent;
    const Clock* m_clock;
    QPointer<QProgressDialog> m_dialog;
    std::int64_t m_total = 0;
    double m_started = 0;
    double m_last_update = 0;
    std::int64_t m_last_done = 0;
    double m_ewma_bps = 0;
    bool m_processing = false;
};

} // namespace qv::pages::settings
