/*
 * Builds a styled, read-only dialog from a content record and opens it window-modal. The
 * constructor turns the record's strings into Qt labels and text boxes, so nothing refers back to
 * the record once it returns; just the text for the clipboard is kept as a member.
 * show_info_dialog() is the usual way in: it constructs the dialog, sets how it is deleted and
 * what it blocks, shows it and returns at once without waiting for an answer.
 */
#include "pages/file_manager/dialogs/info_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::pages::file_manager {

namespace {

// The selectors match on object names, so they must agree with the setObjectName() calls below. Qt
// reports nothing when a name has no match; the widget just loses its style.
constexpr char kStyle[] =
    "QDialog#qvInfoDialog { background: #f5f8fc; color: #172033; }"
    "QFrame#qvInfoHeader { background: #eef6ff; border: 1px solid #d6e5f5; border-radius: 8px; }"
    "QFrame#qvInfoCard { background: #ffffff; border: 1px solid #d8e4f0; border-radius: 8px; }"
    "QLabel#qvInfoTitle { font-size: 16px; font-weight: bold; color: #101827; }"
    "QLabel#qvInfoSubtitle { font-size: 12px; color: #4b6078; }"
    "QLabel#qvInfoLabel, QLabel#qvInfoSectionTitle { font-weight: bold; color: #26374d; }"
    "QPlainTextEdit#qvInfoText { background: #fbfdff; padding: 8px; selection-background-color: #b8d9f5; }"
    "QPushButton { min-width: 92px; padding: 9px 14px; }"
    "QPushButton:hover { background: #eef6ff; }";

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// Makes a wrapping label whose text can be marked with the mouse. `object` becomes the object
// name, which is how kStyle finds the title and the subtitle.
QLabel* selectable(const QString& text, const char* object, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

InfoDialog::InfoDialog(const qv::file_manager::InfoDialogContent& content, QWidget* parent)
    : QDialog(parent)
    , m_copy_text(qt(content.copy_text))
{
    setObjectName(QStringLiteral("qvInfoDialog"));
    setWindowTitle(qt(content.window_title));
    setStyleSheet(QString::fromLatin1(kStyle));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 16, 18, 14);
    column->setSpacing(12);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("qvInfoHeader"));
    auto* header_column = new QVBoxLayout(header);
    // An empty title falls back to the window title, so the header card has a heading even then.
    // An empty subtitle adds no label at all.
    header_column->addWidget(
        selectable(qt(content.title.empty() ? content.window_title : content.title), "qvInfoTitle", header));
    if (!content.subtitle.empty())
        header_column->addWidget(selectable(qt(content.subtitle), "qvInfoSubtitle", header));
    column->addWidget(header);

    auto* scroll = new QScrollArea(this);
    // Lets the body follow the width of the viewport, so that long values wrap again when the
    // dialog is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* body_column = new QVBoxLayout(body);
    body_column->setSpacing(12);
    auto* card = new QFrame(body);
    card->setObjectName(QStringLiteral("qvInfoCard"));
    auto* grid = new QGridLayout(card);
    int row = 0;
    for (const auto& field : content.fields) {
        auto* label = new QLabel(qt(field.label), card);
        label->setObjectName(QStringLiteral("qvInfoLabel"));
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        // An empty value is shown as "-", so the row doesn't look as if its value failed to load.
        grid->addWidget(
            selectable(field.value.empty() ? QStringLiteral("-") : qt(field.value), "qvInfoValue", card),
            row,
            1);
        ++row;
    }
    // Gives the spare width to the values; the label column stays as wide as its longest label.
    grid->setColumnStretch(1, 1);
    body_column->addWidget(card);
    for (const auto& section : content.sections) {
        auto* section_card = new QFrame(body);
        section_card->setObjectName(QStringLiteral("qvInfoCard"));
        auto* section_column = new QVBoxLayout(section_card);
        auto* title = new QLabel(qt(section.title), section_card);
        title->setObjectName(QStringLiteral("qvInfoSectionTitle"));
        section_column->addWidget(title);
        auto* text =
            new QPlainTextEdit(section.text.empty() ? QStringLiteral("-") : qt(section.text), section_card);
        text->setObjectName(QStringLiteral("qvInfoText"));
        text->setReadOnly(true);
        // The heights of the sections add up inside the scroll area, so many sections make the
        // body scroll and don't force the dialog to grow.
        text->setMinimumHeight(section.min_height);
        section_column->addWidget(text);
        body_column->addWidget(section_card);
    }
    // Takes up spare height below the last card; without it the cards would be stretched to fill
    // the view.
    body_column->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copia info"), this);
    copy->setObjectName(QStringLiteral("copyInfoButton"));
    auto* close = new QPushButton(QStringLiteral("Chiudi"), this);
    close->setObjectName(QStringLiteral("closeInfoButton"));
    buttons->addWidget(copy);
    buttons->addWidget(close);
    column->addLayout(buttons);
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(m_copy_text); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // The minimum is set first and bounds the resize: with a minimum width of 600, a requested
    // width of 500 gives 600.
    setMinimumSize(content.min_width, content.min_height);
    resize(content.width, content.height);
    // On its own this makes the dialog application-modal; show_info_dialog() narrows it to
    // window-modal afterwards.
    setModal(true);
}

InfoDialog* show_info_dialog(const qv::file_manager::InfoDialogContent& content, QWidget* parent)
{
    // The dialog deletes itself when it is closed, also through accept(), so a caller that keeps
    // the returned pointer must expect it to dangle after that. The modality has to be set before
    // show(), since a change on a visible window has no effect until it is shown again.
    auto* dialog = new InfoDialog(content, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    return dialog;
}

} // namespace qv::pages::file_manager
