#include "ui/operation_dialog.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QVBoxLayout>

#include "ui/icon_helpers.h"

namespace qv::ui {

namespace {

/// A relative path as the working directory has it, else as the resource directory has it: the program
/// runs inside its data root, where no animation lies.
QString animation_file(const QString& path)
{
    const QFileInfo info(path);
    if (info.isAbsolute() || info.exists())
        return path;
    return QString::fromStdString((resource_dir() / path.toStdString()).string());
}

} // namespace

OperationDialog::OperationDialog(const QString& message, const QString& gif_path, QWidget* parent)
    : QDialog(parent)
    , m_message(new QLabel(message))
    , m_animation_label(new QLabel)
    , m_movie(new QMovie(animation_file(gif_path), QByteArray(), this))
{
    setModal(true);
    setWindowTitle(QStringLiteral("Attendere..."));
    auto* layout = new QVBoxLayout(this);
    m_message->setAlignment(Qt::AlignCenter);
    m_animation_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_message);
    layout->addWidget(m_animation_label);
    if (m_movie->isValid()) {
        m_animation_label->setMovie(m_movie);
        m_movie->start();
    } else {
        m_animation_label->setText(QStringLiteral("Loading..."));
    }
    resize(300, 200);
}

void OperationDialog::setMessage(const QString& new_message)
{
    m_message->setText(new_message);
}

void OperationDialog::keyPressEvent(QKeyEvent* event)
{
    event->accept();
    accept();
}

} // namespace qv::ui
