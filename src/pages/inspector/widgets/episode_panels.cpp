#include "pages/inspector/widgets/episode_panels.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/panels.h"
#include "pages/inspector/widgets/row_text.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using rows::q;
using ui::px;

QLabel* named_label(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

/// A content card: object name contentCard, margins 14 and 12, spacing 10.
QVBoxLayout* card_column(QFrame* frame)
{
    frame->setObjectName(QStringLiteral("contentCard"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(px(14), px(12), px(14), px(12));
    column->setSpacing(px(10));
    return column;
}

Record extra_of(const Record& row)
{
    const Record extra = mi::safe_json(rows::field(row, "metadata_extra"));
    return extra.is_object() ? extra : Record::object();
}

QString joined(const Record& list)
{
    QStringList parts;
    for (const auto& entry : list)
        parts << q(mi::compact(entry, ""));
    return parts.join(QStringLiteral(", "));
}

Record text_list(const QStringList& parts)
{
    Record out = Record::array();
    for (const auto& part : parts)
        out.push_back(part.toStdString());
    return out;
}

} // namespace

// ---- pure rules

QStringList comma_list(const QString& text)
{
    QStringList out;
    for (const auto& part : text.split(QLatin1Char(',')))
        if (const QString trimmed = part.trimmed(); !trimmed.isEmpty())
            out << trimmed;
    return out;
}

MetadataFields metadata_fields(const Record& episode)
{
    const Record extra = extra_of(episode);
    MetadataFields f;
    f.title = q(mi::title(episode));
    f.original_title = q(rows::text(episode, "display_original_title"));
    f.overview = q(rows::text(episode, "metadata_overview"));
    f.season = rows::two_digits(rows::number(episode, "season_number"));
    f.episode = rows::two_digits(rows::number(episode, "episode_number"));
    f.release_date = q(rows::text(episode, "release_date"));
    auto duration = rows::text(episode, "runtime");
    f.duration = q(duration.empty() ? rows::text(episode, "duration") : duration);
    f.genres = joined(mi::list_from_json(rows::field(episode, "genres")));
    f.provider_id = q(rows::text(episode, "metadata_provider_id"));
    auto episode_id = rows::text(extra, "episode_id");
    f.provider_episode_id = episode_id.empty() ? f.provider_id : q(episode_id);
    const auto& tags = rows::field(extra, "tags");
    f.tags = tags.is_array() ? joined(tags) : q(mi::compact(tags, ""));
    return f;
}

QString matching_line(const Record& episode)
{
    return QStringLiteral("Stato matching: ") +
           (rows::flag(episode, "metadata_ok") ? QStringLiteral("Esatto") : QStringLiteral("Da correggere")) +
           QStringLiteral(" - ultima validazione ") + q(rows::text(episode, "updated_at", "-"));
}

Record metadata_values(const Record& episode, const MetadataFields& fields)
{
    const QString release = fields.release_date.trimmed();
    const QString duration = fields.duration.trimmed();
    Record extra = extra_of(episode);
    extra["original_title"] = fields.original_title.trimmed().toStdString();
    extra["episode_id"] = fields.provider_episode_id.trimmed().toStdString();
    extra["tags"] = text_list(comma_list(fields.tags));
    Record values = Record::object();
    values["title"] = fields.title.trimmed().toStdString();
    values["year"] = mi::year_from_date(Record(release.toStdString()));
    values["overview"] = fields.overview.trimmed().toStdString();
    values["genres"] = text_list(comma_list(fields.genres));
    const auto rating = mi::float_or_none(rows::field(episode, "rating"));
    values["rating"] = rating ? Record(*rating) : Record();
    values["provider_id"] = fields.provider_id.trimmed().toStdString();
    values["season_number"] = fields.season.trimmed().toStdString();
    values["episode_number"] = fields.episode.trimmed().toStdString();
    values["release_date"] = release.toStdString();
    values["duration"] = duration.toStdString();
    values["runtime"] = duration.toStdString();
    values["extra"] = std::move(extra);
    return values;
}

QString matching_state(const Record& episode)
{
    const bool ok = rows::flag(episode, "metadata_ok");
    return QStringLiteral("Stato attuale: ") +
           (ok ? QStringLiteral("Esatto") : QStringLiteral("Da associare")) + QStringLiteral("\nFonte: ") +
           q(rows::text(episode, "metadata_provider", "-")) + QStringLiteral("\nMatch score: ") +
           QString::number(ok ? 100 : 0) + QLatin1Char('%');
}

QString match_result_text(const Record& match)
{
    return q(rows::raw_text(match, "title")) + QStringLiteral(" - ") + q(rows::raw_text(match, "subtitle")) +
           QStringLiteral("    ") + QString::number(rows::number(match, "score")) + QLatin1Char('%');
}

// ---- MetadataEditor

MetadataEditor::MetadataEditor(QWidget* parent)
    : QFrame(parent)
    , m_row(Record::object())
    , m_title(new QLineEdit)
    , m_provider_id(new QLineEdit)
    , m_original(new QLineEdit)
    , m_provider_episode(new QLineEdit)
    , m_overview(new QPlainTextEdit)
    , m_tags(new QLineEdit)
    , m_season(new QLineEdit)
    , m_episode(new QLineEdit)
    , m_release(new QLineEdit)
    , m_duration(new QLineEdit)
    , m_genres(new QLineEdit)
    , m_matching(named_label(QStringLiteral("Stato matching: -"), "muted"))
{
    auto* column = card_column(this);
    auto* sections = new QHBoxLayout;
    bool first = true;
    for (const char* name : {"Metadata", "Informazioni episodio", "File && Percorso", "Note"}) {
        auto* section = new QPushButton(QString::fromUtf8(name));
        section->setFlat(true);
        section->setProperty("tab_active", first ? QStringLiteral("true") : QStringLiteral("false"));
        sections->addWidget(section);
        first = false;
    }
    sections->addStretch(1);
    column->addLayout(sections);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(px(12));
    grid->setVerticalSpacing(px(8));
    const auto place = [grid](const char* caption, QWidget* editor, int row, int col, int span = 1) {
        auto* label = named_label(QString::fromUtf8(caption), "formLabel");
        label->setBuddy(editor);
        editor->setProperty("qv_form_caption", QString::fromUtf8(caption));
        grid->addWidget(label, 2 * row, col, 1, span);
        grid->addWidget(editor, 2 * row + 1, col, 1, span);
    };
    m_overview->setMinimumHeight(px(96, 84));
    place("Titolo", m_title, 0, 0);
    place("TMDB Episodio ID", m_provider_id, 0, 2);
    place("Titolo originale", m_original, 1, 0);
    place("Provider Episodio ID", m_provider_episode, 1, 2);
    place("Overview", m_overview, 2, 0, 2);
    place("Tags", m_tags, 2, 2);
    place("Stagione", m_season, 3, 0);
    place("Episodio", m_episode, 3, 1);
    place("Data prima trasmissione", m_release, 4, 0);
    place("Durata (min)", m_duration, 4, 1);
    place("Generi", m_genres, 5, 0);
    column->addLayout(grid);

    auto* footer = new QHBoxLayout;
    footer->addWidget(m_matching);
    footer->addStretch(1);
    auto* cancel = button(QStringLiteral("Annulla"));
    auto* save = button(QStringLiteral("Salva modifiche"), "edit", true);
    cancel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    save->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(cancel, &QPushButton::clicked, this, [this] { fill(); });
    connect(save, &QPushButton::clicked, this, [this] {
        Q_EMIT save_requested(metadata_values(m_row, fields()));
    });
    footer->addWidget(cancel);
    footer->addWidget(save);
    column->addLayout(footer);
}

void MetadataEditor::set_row(const Record& episode)
{
    m_row = episode.is_object() ? episode : Record::object();
    fill();
}

void MetadataEditor::fill()
{
    const auto f = metadata_fields(m_row);
    m_title->setText(f.title);
    m_original->setText(f.original_title);
    m_overview->setPlainText(f.overview);
    m_season->setText(f.season);
    m_episode->setText(f.episode);
    m_release->setText(f.release_date);
    m_duration->setText(f.duration);
    m_genres->setText(f.genres);
    m_provider_id->setText(f.provider_id);
    m_provider_episode->setText(f.provider_episode_id);
    m_tags->setText(f.tags);
    m_matching->setText(matching_line(m_row));
}

MetadataFields MetadataEditor::fields() const
{
    MetadataFields f;
    f.title = m_title->text();
    f.original_title = m_original->text();
    f.overview = m_overview->toPlainText();
    f.tags = m_tags->text();
    f.provider_id = m_provider_id->text();
    f.provider_episode_id = m_provider_episode->text();
    f.season = m_season->text();
    f.episode = m_episode->text();
    f.release_date = m_release->text();
    f.duration = m_duration->text();
    f.genres = m_genres->text();
    return f;
}

QWidget* MetadataEditor::editor(const QString& caption) const
{
    for (auto* widget : findChildren<QWidget*>())
        if (widget->property("qv_form_caption").toString() == caption)
            return widget;
    return nullptr;
}

// ---- ArtworkPanel

ArtworkPanel::ArtworkPanel(QWidget* parent)
    : QFrame(parent)
    , thumb(new CroppedImageLabel(16.0 / 9.0))
    , backdrop(new CroppedImageLabel(16.0 / 9.0))
    , m_stills(new QHBoxLayout)
{
    auto* column = card_column(this);
    column->addWidget(named_label(QStringLiteral("Immagini episodio"), "sectionTitle"));
    thumb->setFixedSize(px(190, 160), px(108, 92));
    backdrop->setFixedSize(px(210, 178), px(108, 92));
    auto* blocks = new QHBoxLayout;
    const auto block =
        [&](const char* caption, CroppedImageLabel* picture, const QString& label, const char* kind) {
            auto* inner = new QVBoxLayout;
            inner->addWidget(named_label(QString::fromUtf8(caption), "muted"));
            inner->addWidget(picture);
            auto* change = button(label, "image");
            connect(change, &QPushButton::clicked, this, [this, kind] {
                Q_EMIT image_requested(QString::fromLatin1(kind));
            });
            inner->addWidget(change);
            blocks->addLayout(inner);
        };
    block("Thumb episodio", thumb, QStringLiteral("Cambia thumb"), "thumb");
    block("Backdrop episodio", backdrop, QStringLiteral("Cambia ") + QStringLiteral("backdrop"), "backdrop");
    blocks->addStretch(1);
    column->addLayout(blocks);
    column->addWidget(named_label(QStringLiteral("Stills episodio"), "muted"));
    column->addLayout(m_stills);
    set_images({});
}

void ArtworkPanel::set_images(const Records& images)
{
    clear_layout(m_stills);
    int shown = 0;
    for (const auto& image : images) {
        const auto type = rows::text(image, "type");
        if (shown >= 4 || (type != "still" && type != "thumb" && type != "backdrop"))
            continue;
        auto* still = new CroppedImageLabel(16.0 / 9.0);
        still->setFixedSize(px(100, 86), px(58, 50));
        m_stills->addWidget(still);
        ++shown;
    }
    auto* add = button(QStringLiteral("Aggiungi still"), "add");
    add->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_stills->addWidget(add);
    m_stills->addStretch(1);
}

QList<QWidget*> ArtworkPanel::stills_widgets() const
{
    QList<QWidget*> out;
    for (int i = 0; i < m_stills->count(); ++i)
        if (QWidget* widget = m_stills->itemAt(i)->widget())
            out << widget;
    return out;
}

// ---- MatchingPanel

MatchingPanel::MatchingPanel(QWidget* parent)
    : QFrame(parent)
    , m_state(named_label(QString(), "muted"))
    , m_results(new QVBoxLayout)
{
    auto* column = card_column(this);
    column->addWidget(named_label(QStringLiteral("Associazioni & Matching"), "sectionTitle"));
    column->addWidget(m_state);
    auto* actions = new QHBoxLayout;
    actions->addWidget(button(QStringLiteral("Associazione automatica"), "sync", true));
    actions->addWidget(button(QStringLiteral("Associazione manuale"), "scan"));
    column->addLayout(actions);
    column->addWidget(new QLabel(QStringLiteral("Risultati suggeriti")));
    column->addLayout(m_results);
}

void MatchingPanel::set_matches(const Record& episode, const Records& matches)
{
    m_state->setText(matching_state(episode));
    clear_layout(m_results);
    for (const auto& match : matches)
        m_results->addWidget(named_label(match_result_text(match), "matchResult"));
}

QStringList MatchingPanel::result_texts() const
{
    QStringList out;
    for (int i = 0; i < m_results->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(m_results->itemAt(i)->widget()))
            out << label->text();
    return out;
}

// ---- ActivityLogPanel

ActivityLogPanel::ActivityLogPanel(QWidget* parent)
    : QFrame(parent)
    , m_table(new QTableWidget(0, 7))
{
    setObjectName(QStringLiteral("contentCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(px(14), px(12), px(14), px(12));
    column->addWidget(named_label(QStringLiteral("Attivita recenti"), "sectionTitle"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Data/Ora"),
                                        QStringLiteral("Utente"),
                                        QStringLiteral("Azione"),
                                        QStringLiteral("Campo"),
                                        QStringLiteral("Valore precedente"),
                                        QStringLiteral("Nuovo valore"),
                                        QStringLiteral("Esito")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    column->addWidget(m_table);
    ui::configure_responsive_table(m_table);
}

void ActivityLogPanel::set_activity(const Records& entries)
{
    m_table->setRowCount(0);
    for (const auto& entry : entries) {
        const int r = m_table->rowCount();
        m_table->insertRow(r);
        int c = 0;
        for (const char* key : {"time", "user", "action", "field", "old", "new", "result"})
            m_table->setItem(r, c++, new QTableWidgetItem(q(rows::raw_text(entry, key))));
    }
}

// ---- BottomStatusBar

BottomStatusBar::BottomStatusBar(QWidget* parent)
    : QFrame(parent)
    , server(named_label(QStringLiteral("Stato server: Online"), "statusText"))
    , db(named_label(QStringLiteral("DB locale: Aggiornato"), "statusText"))
    , scan(named_label(QStringLiteral("Ultimo scan: -"), "statusText"))
    , next_scan(named_label(QStringLiteral("Prossimo scan: -"), "statusText"))
    , queue(named_label(QStringLiteral("Operazioni in coda: 0"), "statusText"))
    , page(named_label(QStringLiteral("Pagina 1 di 4"), "statusText"))
{
    setObjectName(QStringLiteral("bottomStatus"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(px(14), px(6), px(14), px(6));
    row->setSpacing(px(22));
    for (auto* label : {server, db, scan, next_scan, queue})
        row->addWidget(label);
    row->addStretch(1);
    row->addWidget(page);
}

} // namespace qv::pages::inspector
