#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace qv::pages::file_manager {

/// The progress of one permanent delete: phase, detail, the main bar, the wait bar, a log of at most 500
/// lines, and pause (only while Telegram deletes), stop and close. It does not close while it runs:
/// Escape or the window's close ask for a stop instead.
class PermanentTelegramDeleteDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit PermanentTelegramDeleteDialog(QWidget* parent = nullptr);

    void set_phase(const QString& phase, const QString& detail = {});
    void set_progress(int done, int total);
    void append_log(const QString& line);
    void set_delete_running(bool running);
    void set_pause_progress(int percent, const QString& text);
    void mark_finished(const QString& text = {});
    void reject() override;

    [[nodiscard]] bool finished() const { return m_finished; }
    [[nodiscard]] QString phase_text() const;
    [[nodiscard]] QString detail_text() const;
    [[nodiscard]] QString log_text() const;

Q_SIGNALS:
    void pause_toggled(bool paused);
    void stop_requested();

private:
    void request_stop();

    QLabel* m_phase;
    QLabel* m_detail;
    QProgressBar* m_bar;
    QProgressBar* m_wait_bar;
    QPlainTextEdit* m_log;
    QPushButton* m_pause;
    QPushButton* m_stop;
    QPushButton* m_close;
    bool m_finished = false;
    bool m_paused = false;
    bool m_delete_running = false;
};

} // namespace qv::pages::file_manager
