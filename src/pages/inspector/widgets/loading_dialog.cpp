/*
 * Builds a modeless dialog with a message label above a progress bar that has no value, and lets
 * the caller swap the message while it is open. The constructor and set_message share one default
 * text, so an empty message brings back the opening wording.
 */
#include "pages/inspector/widgets/loading_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace {

const QString kLoading = QStringLiteral("Caricamento...");

}

LoadingDialog::LoadingDialog(QWidget* parent)
    : QDialog(parent)
    , m_message(new QLabel(kLoading))
    , m_bar(new QProgressBar)
{
    setWindowTitle(QStringLiteral("Quiverly"));
    setModal(false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setMinimumWidth(ui::px(360, 300));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(ui::px(18), ui::px(14), ui::px(18), ui::px(14));
    column->setSpacing(ui::px(10, 8));
    m_message->setObjectName(QStringLiteral("sectionTitle"));
    m_message->setWordWrap(true);
    // An equal minimum and maximum of 0 put QProgressBar in its busy state, so no value has to be
    // fed.
    m_bar->setRange(0, 0);
    m_bar->setTextVisible(false);
    column->addWidget(m_message);
    column->addWidget(m_bar);
}

void LoadingDialog::set_message(const QString& text)
{
    m_message->setText(text.isEmpty() ? kLoading : text);
}

} // namespace qv::pages::inspector
