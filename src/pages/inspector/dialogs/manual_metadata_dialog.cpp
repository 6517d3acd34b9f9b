/*
 * Builds a form prefilled from one item's row and metadata, and turns the typed text back into
 * checked values. The constructor gets its starting texts from manual_prefill. From then on the
 * widgets are the only state: fields() reads them as plain strings and manual_values() parses
 * those strings. OK runs that parse and closes the dialog only when it succeeds, so an opener that
 * calls values() after acceptance parses the same text again and gets the result that passed.
 */
#include "pages/inspector/dialogs/manual_metadata_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "ui/prompter.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;

// QString and std::string are converted as UTF-8 in both directions, so accented titles survive
// the round trip through the widgets.
QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string ss(const QString& text)
{
    return text.toStdString();
}

} // namespace

ManualMetadataDialog::ManualMetadataDialog(const nlohmann::json& row,
                                           const std::optional<nlohmann::json>& meta,
                                           QWidget* parent,
                                           ui::Prompter* prompter)
    : QDialog(parent)
    , m_prompter(prompter)
{
    setWindowTitle(QStringLiteral("✏️ Modifica metadata media"));
    resize(760, 560);
    // Computed once, before any widget exists; later changes to row or meta do not reach the form.
    const auto start = mi::manual_prefill(row, meta);
    auto* root = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // The edits start without a parent. They get one when their layout is attached to the dialog
    // or to a holder widget, and from then on Qt deletes them with it.
    const auto line = [](const char* name, const std::string& text) {
        auto* edit = new QLineEdit(qs(text));
        edit->setObjectName(QString::fromLatin1(name));
        return edit;
    };
    title_edit = line("metadataTitleLineEdit", start.title);
    year_edit = line("metadataYearLineEdit", start.year);
    overview_edit = new QTextEdit;
    overview_edit->setObjectName(QStringLiteral("metadataOverviewTextEdit"));
    overview_edit->setPlainText(qs(start.overview));
    genres_edit = line("metadataGenresLineEdit", start.genres);
    rating_edit = line("metadataRatingLineEdit", start.rating);
    provider_edit = line("metadataProviderLineEdit", start.provider_id);
    // Both image fields start empty, whatever pictures the item already has; text gets in by
    // typing or through pick_image.
    poster_edit = line("metadataPosterLineEdit", {});
    backdrop_edit = line("metadataBackdropLineEdit", {});
    extra_edit = new QTextEdit;
    extra_edit->setObjectName(QStringLiteral("metadataExtraTextEdit"));
    // Pasted formatted text is reduced to plain characters, so what the user sees is what the JSON
    // check receives.
    extra_edit->setAcceptRichText(false);
    extra_edit->setPlainText(qs(start.extra));
    const auto with_chooser = [this](QLineEdit* edit) {
        auto* holder = new QWidget;
        auto* row_layout = new QHBoxLayout(holder);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->addWidget(edit, 1);
        auto* choose = new QPushButton(QStringLiteral("Scegli..."));
        // Captures the edit pointer by value, so each button fills its own field although both
        // share pick_image.
        connect(choose, &QPushButton::clicked, this, [this, edit] { pick_image(edit); });
        row_layout->addWidget(choose);
        return holder;
    };
    form->addRow(QStringLiteral("Titolo"), title_edit);
    form->addRow(QStringLiteral("Anno"), year_edit);
    form->addRow(QStringLiteral("Descrizione"), overview_edit);
    form->addRow(QStringLiteral("Genere"), genres_edit);
    form->addRow(QStringLiteral("Rating"), rating_edit);
    form->addRow(QStringLiteral("Provider ID"), provider_edit);
    form->addRow(QStringLiteral("Poster/copertina locale"), with_chooser(poster_edit));
    form->addRow(QStringLiteral("Backdrop/sfondo locale"), with_chooser(backdrop_edit));
    form->addRow(QStringLiteral("Extra JSON"), extra_edit);
    root->addLayout(form, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok_button = buttons->button(QDialogButtonBox::Ok);
    // OK leads to accept_values and not straight to QDialog::accept; otherwise unparsable text
    // would close the dialog as accepted.
    connect(buttons, &QDialogButtonBox::accepted, this, &ManualMetadataDialog::accept_values);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);
}

mi::ManualFields ManualMetadataDialog::fields() const
{
    // Positional initialisation: the order must follow the member order of ManualFields. The
    // entries are all strings, so two swapped lines would still compile and put text in the wrong
    // field.
    return {ss(title_edit->text()),
            ss(year_edit->text()),
            ss(overview_edit->toPlainText()),
            ss(genres_edit->text()),
            ss(rating_edit->text()),
            ss(provider_edit->text()),
            ss(poster_edit->text()),
            ss(backdrop_edit->text()),
            ss(extra_edit->toPlainText())};
}

mi::ManualValues ManualMetadataDialog::values() const
{
    // A failed parse gives default-constructed values and no error, so before acceptance the
    // caller cannot tell bad input from an empty form.
    auto got = mi::manual_values(fields());
    return got.ok() ? *got : mi::ManualValues{};
}

void ManualMetadataDialog::accept_values()
{
    const auto got = mi::manual_values(fields());
    // Returning without accept() keeps the dialog open with the typed text intact, so the user can
    // correct it and press OK again.
    if (!got.ok()) {
        ui::Prompter& prompter = m_prompter != nullptr ? *m_prompter : ui::qt_prompter();
        prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("Extra JSON"), qs(got.error().message));
        return;
    }
    accept();
}

void ManualMetadataDialog::pick_image(QLineEdit* target)
{
    ui::Prompter& prompter = m_prompter != nullptr ? *m_prompter : ui::qt_prompter();
    const auto chosen =
        prompter.ask_open_file(this,
                               QStringLiteral("Seleziona immagine"),
                               QString(),
                               QStringLiteral("Immagini (*.jpg *.jpeg *.png *.webp);;Tutti i file (*)"));
    // A cancelled chooser gives no value; that case and an empty path both leave the field's
    // present text alone.
    if (chosen && !chosen->isEmpty())
        target->setText(*chosen);
}

} // namespace qv::pages::inspector
