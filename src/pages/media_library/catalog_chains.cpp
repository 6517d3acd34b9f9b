/*
 * Turns phase reports and alignment counters into the values that drive the two chains, and lets
 * the user pick the libraries of a sync. The progress functions map each phase onto its own band
 * of one 0-100 bar, while the two tests on the statistics look for positive counters by name. The
 * dialog keeps no copy of the library list: each row's first cell carries the id and the tick, and
 * both the selection and the check behind OK are read back from there.
 */
#include "pages/media_library/catalog_chains.h"

#include <algorithm>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QVariant>

#include "ui/prompter.h"

namespace qv::pages::media_library {

namespace {

// A key missing from the map reads as 0, so a statistic that was not reported counts as nothing
// having happened.
bool any_positive(const QVariantMap& stats, std::initializer_list<const char*> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const char* key) {
        return stats.value(QString::fromLatin1(key)).toLongLong() > 0;
    });
}

/// (i + p / 100) / n of `span`, rounded down.
int share(int index, int percent, int count, int span)
{
    // Index 1 at 50 percent of 4 steps over a span of 50 gives 150 * 50 / 400 = 18. The product is
    // built in 64 bits so that a large index cannot overflow. The count must not be 0, which both
    // callers check first.
    return static_cast<int>((static_cast<std::int64_t>(index) * 100 + percent) * span /
                            (static_cast<std::int64_t>(count) * 100));
}

} // namespace

// The index counts from 0: "scan" at 50 percent of index 1 of 4 shows 35 + 18 = 53. A phase name
// other than "align" or "scan" lands in the last band, 85 to 100.
int catalog_sync_progress(std::string_view phase, int percent, int index, int count)
{
    const int p = std::clamp(percent, 0, 100);
    if (phase == "align")
        return p * 35 / 100;
    // Without steps the scan band counts as done. The cap holds the bar at 85 when the index
    // reaches the count: index 4 of 4 at 50 percent would otherwise give 35 + 56 = 91 and run into
    // the backup band.
    if (phase == "scan")
        return count <= 0 ? 85 : std::min(85, 35 + share(index, p, count, 50));
    return 85 + p * 15 / 100;
}

int refresh_all_progress(std::string_view phase, int percent, int index, int count)
{
    const int p = std::clamp(percent, 0, 100);
    // Without a count the percent alone fills the band, unlike the scan phase above, which jumps
    // to its end. Index 2 of 3 at 50 percent gives 250 * 85 / 300 = 70.
    if (phase == "metadata")
        return count <= 0 ? p * 85 / 100 : std::min(85, share(index, p, count, 85));
    return 85 + p * 15 / 100;
}

// Moved and removed items are not in this list: an alignment that found nothing else changes the
// catalogue but asks for no scan.
bool catalog_sync_needs_scan(const QVariantMap& stats)
{
    return any_positive(stats,
                        {"added_items",
                         "updated_items",
                         "renamed_items",
                         "added_series",
                         "added_seasons",
                         "missing_metadata",
                         "queued_scrape"});
}

// Holds each key of catalog_sync_needs_scan plus the moves and removals, so a library that needs a
// scan also counts as changed. A key added there belongs here too, or that no longer holds.
bool catalog_sync_db_changed(const QVariantMap& stats)
{
    return any_positive(stats,
                        {"added_items",
                         "updated_items",
                         "moved_items",
                         "renamed_items",
                         "added_series",
                         "added_seasons",
                         "missing_metadata",
                         "queued_scrape",
                         "removed_items",
                         "removed_multipart_items",
                         "removed_orphan_seasons",
                         "removed_orphan_series"});
}

QString refresh_all_question(const std::vector<QString>& names)
{
    QStringList lines{
        QStringLiteral(
            "Aggiornare i metadati di tutte le librerie e poi rigenerare/pubblicare il DB app Android/TV?"),
        QString(),
        QStringLiteral("Il processo farà:"),
        QStringLiteral("• refresh metadata su ogni libreria configurata;"),
        QStringLiteral("• recupero dei nuovi campi TMDB/NFO/TIDAL disponibili;"),
        QStringLiteral("• esportazione clearlogo, trailer, tema/sigla, trama, cast e payload dettaglio;"),
        QStringLiteral("• pubblicazione snapshot full, no_music, manifest e patch incrementali."),
        QString(),
        QStringLiteral(
            "Non riallinea il file system: se hai aggiunto nuovi file usa prima Allinea/Scansiona o "
            "Sincronizza."),
        QString(),
        QStringLiteral("Librerie coinvolte (%1):").arg(names.size()),
    };
    // Twelve names give ten bullets and "• ... altre 2"; exactly ten give no such line. The
    // heading above counts the full list either way.
    for (std::size_t i = 0; i < names.size() && i < 10; ++i)
        lines << QStringLiteral("• ") + names[i];
    if (names.size() > 10)
        lines << QStringLiteral("• ... altre %1").arg(names.size() - 10);
    lines << QString() << QStringLiteral("Avviare?");
    return lines.join(QLatin1Char('\n'));
}

// The prompter is kept as a plain pointer and not owned, so it must outlive the dialog; null is
// allowed and makes try_accept use the Qt one.
CatalogSyncLibrariesDialog::CatalogSyncLibrariesDialog(
    const std::vector<storage::media::MediaLibrary>& libraries, QWidget* parent, ui::Prompter* prompter)
    : QDialog(parent)
    , m_prompter(prompter)
{
    setObjectName(QStringLiteral("catalogSyncLibrariesDialog"));
    setWindowTitle(QStringLiteral("Allinea e pubblica DB"));
    resize(760, 460);
    auto* layout = new QVBoxLayout(this);
    auto* intro =
        new QLabel(QStringLiteral("Scegli le librerie da sincronizzare. Il processo allinea il catalogo al "
                                  "file system, scansiona le novità con gli scraper della libreria e carica "
                                  "il DB media su Telegram."),
                   this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    // The rows exist from the start, so the loop below only has to place items in them.
    m_table = new QTableWidget(static_cast<int>(libraries.size()), 5, this);
    m_table->setObjectName(QStringLiteral("catalogSyncTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Usa"),
                                        QStringLiteral("Nome"),
                                        QStringLiteral("Tipo"),
                                        QStringLiteral("Cartella"),
                                        QStringLiteral("Elementi")});
    m_table->verticalHeader()->setVisible(false);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The folder column takes the spare width, since paths are the longest text.
    for (int c = 0; c < 5; ++c)
        m_table->horizontalHeader()->setSectionResizeMode(
            c, c == 3 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        const auto& library = libraries[i];
        const int row = static_cast<int>(i);
        auto* use = new QTableWidgetItem;
        // Setting the flags outright leaves out the editable one, so the cell can be ticked but
        // not typed into.
        use->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        use->setCheckState(Qt::Checked);
        // The id travels with the row, so selected_library_ids needs neither the library list nor
        // the row number to find it.
        use->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(library.id));
        m_table->setItem(row, 0, use);
        const auto text = [&](int column, const std::string& value) {
            auto* item = new QTableWidgetItem(QString::fromStdString(value));
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            m_table->setItem(row, column, item);
        };
        text(1, library.name);
        text(2, library.type);
        text(3, library.root_path);
        text(4, std::to_string(library.item_count));
    }
    layout->addWidget(m_table, 1);
    auto* row = new QHBoxLayout;
    auto* all = new QPushButton(QStringLiteral("Seleziona tutto"), this);
    auto* none = new QPushButton(QStringLiteral("Deseleziona tutto"), this);
    connect(all, &QPushButton::clicked, this, [this] { set_all(true); });
    connect(none, &QPushButton::clicked, this, [this] { set_all(false); });
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch(1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK goes through try_accept instead of straight to accept, so an empty choice leaves the
    // dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &CatalogSyncLibrariesDialog::try_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Relies on an item in column 0 of each row, as the constructor places it; item() returns null for
// an empty cell.
void CatalogSyncLibrariesDialog::set_all(bool checked)
{
    for (int r = 0; r < m_table->rowCount(); ++r)
        m_table->item(r, 0)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

std::vector<std::int64_t> CatalogSyncLibrariesDialog::selected_library_ids() const
{
    std::vector<std::int64_t> out;
    for (int r = 0; r < m_table->rowCount(); ++r) {
        const QTableWidgetItem* use = m_table->item(r, 0);
        bool ok = false;
        // A cell whose data does not convert to a number is skipped even when ticked, so it cannot
        // slip in as id 0.
        const qlonglong id = use->data(Qt::UserRole).toLongLong(&ok);
        if (use->checkState() == Qt::Checked && ok)
            out.push_back(id);
    }
    return out;
}

void CatalogSyncLibrariesDialog::try_accept()
{
    // Counts only rows with a usable id. With an empty library list OK therefore shows the message
    // each time, and Cancel is the way out.
    if (selected_library_ids().empty()) {
        const QString title = QStringLiteral("Allinea e pubblica DB");
        const QString text = QStringLiteral("Seleziona almeno una libreria.");
        if (m_prompter != nullptr)
            m_prompter->show_box(ui::BoxKind::information, this, title, text);
        else
            ui::qt_prompter().show_box(ui::BoxKind::information, this, title, text);
        return;
    }
    accept();
}

} // namespace qv::pages::media_library
