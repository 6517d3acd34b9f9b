#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace qv::pages::inspector {

/// The small modeless window the inspector shows while a slow task runs: a message over a busy bar.
/// Thread: the GUI thread.
class LoadingDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoadingDialog)

public:
    explicit LoadingDialog(QWidget* parent = nullptr);

    /// An empty text shows "Caricamento...".
    void set_message(const QString& text);

    QLabel* message() const { return m_message; }

    QProgressBar* bar() const { return m_bar; }

private:
    QLabel* m_message;
    QProgressBar* m_bar;
};

} // namespace qv::pages::inspector
