#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QMovie;

namespace qv::ui {

/// A modal busy dialog with a message and an animation. Callers show it without blocking, start their
/// worker and close it when the worker ends; any key closes it early while the work goes on.
class OperationDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OperationDialog)

public:
    /// A relative `gif_path` resolves against the working directory, else against the resource
    /// directory; without a valid animation the animation label reads "Loading...".
    explicit OperationDialog(const QString& message = QStringLiteral("Operazione in corso..."),
                             const QString& gif_path = QStringLiteral("img/loading.gif"),
                             QWidget* parent = nullptr);

    void setMessage(const QString& new_message);

    [[nodiscard]] QLabel* message_label() const { return m_message; }

    [[nodiscard]] QLabel* animation_label() const { return m_animation_label; }

    [[nodiscard]] QMovie* animation() const { return m_movie; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* const m_message;
    QLabel* const m_animation_label;
    QMovie* const m_movie;
};

} // namespace qv::ui
