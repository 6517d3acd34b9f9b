/*
 * Takes a person, or an unattended run, through a queue of media rows, searching TMDb for the
 * current row and having a worker apply the chosen result. A load worker fills the queue,
 * load_current shows one row and starts a search, and associate hands over the choice, after which
 * the queue is refreshed and load_current runs again. Slow work sits in workers that are given
 * copies and answer through signals. The steps share m_queue with m_index, the m_results of the
 * latest search, and m_associating, which blocks moving, searching and a second association. A
 * generation counter discards answers that belong to a superseded search.
 */
#include "pages/inspector/dialogs/manual_identify_dialog.h"

#include <algorithm>
#include <exception>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/inspector/identification.h"
#include "pages/inspector/workers/busy_task_worker.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "storage/media/media_settings.h"
#include "ui/icon_helpers.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using nlohmann::json;

auto logger()
{
    return log::get("media_inspector_tab");
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string text_of(const json& row, const char* key)
{
    if (!row.is_object())
        return {};
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number_integer())
        return std::to_string(found->get<std::int64_t>());
    if (found->is_number())
        return QString::number(found->get<double>()).toStdString();
    return found->dump();
}

// Gives 0 when the row is not an object or its "id" is missing or not an integer; a number stored
// as a string also counts as missing.
std::int64_t id_of(const json& row)
{
    const auto found = row.is_object() ? row.find("id") : row.end();
    return found != row.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

QString dash(const std::string& text)
{
    return text.empty() ? QStringLiteral("—") : qs(text);
}

/// The file name without its extension.
std::string stem(const std::string& name)
{
    // Only the last dot counts, so "a.b.mkv" gives "a.b". A name whose only dot comes first, such
    // as ".mkv", is kept whole, since cutting there would leave nothing to search for.
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

// An item id of 0 is treated as no item. The order in the body matters: build_ui makes the status
// label written to below, and both timers must exist before a queue arrives, because load_current
// stops one and restarts the other. Both are single shot, so one start leads to at most one skip
// or one association.
ManualIdentifyDialog::ManualIdentifyDialog(IdentifyDialogServices services,
                                           std::optional<std::int64_t> library_id,
                                           std::optional<std::int64_t> item_id,
                                           QWidget* parent,
                                           std::optional<std::vector<json>> queue_rows,
                                           bool automatic)
    : QDialog(parent)
    , m_services(std::move(services))
    , m_library_id(library_id)
    , m_item_id(item_id && *item_id != 0 ? item_id : std::nullopt)
    , m_handed(std::move(queue_rows))
    , m_automatic(automatic)
{
    setWindowTitle(QStringLiteral("🧠 Associazione guidata TMDb"));
    resize(980, 680);
    build_ui();
    m_skip_timer = new QTimer(this);
    m_skip_timer->setSingleShot(true);
    m_skip_timer->setInterval(m_services.skip_interval_ms);
    connect(m_skip_timer, &QTimer::timeout, this, &ManualIdentifyDialog::auto_skip_current);
    m_auto_timer = new QTimer(this);
    m_auto_timer->setSingleShot(true);
    m_auto_timer->setInterval(m_services.auto_associate_ms);
    connect(m_auto_timer, &QTimer::timeout, this, [this] { associate(true); });
    status->setText(QStringLiteral("Carico coda associazioni..."));
    start_loading(false);
}

// A QThread must not be destroyed while it runs, so a worker that is a child of the dialog has to
// be detached before the base class deletes its children. Cutting only the connections to this
// dialog keeps late results away from a half-destroyed object, while the worker's own link from
// finished to deleteLater stays. The wait is up to three seconds for each worker in turn, and it
// blocks the calling thread.
ManualIdentifyDialog::~ManualIdentifyDialog()
{
    // Workers still running are left to end on their own: they hold copies only and delete themselves.
    for (const auto& worker : m_workers) {
        if (worker == nullptr)
            continue;
        disconnect(worker, nullptr, this, nullptr);
        worker->setParent(nullptr);
        if (!worker->wait(3000))
            logger()->info("Associazione: un lavoro in background continua dopo la chiusura");
    }
}

void ManualIdentifyDialog::build_ui()
{
    auto* root = new QVBoxLayout(this);
    status = new QLabel;
    status->setObjectName(QStringLiteral("identifyStatusLabel"));
    status->setWordWrap(true);
    root->addWidget(status);

    auto* form = new QFormLayout;
    title_edit = new QLineEdit;
    title_edit->setObjectName(QStringLiteral("identifyTitleLineEdit"));
    year_edit = new QLineEdit;
    year_edit->setObjectName(QStringLiteral("identifyYearLineEdit"));
    tmdb_id_edit = new QLineEdit;
    tmdb_id_edit->setObjectName(QStringLiteral("identifyTmdbIdLineEdit"));
    tmdb_id_edit->setPlaceholderText(QStringLiteral("opzionale, es. 25013"));
    form->addRow(QStringLiteral("Titolo ricerca"), title_edit);
    form->addRow(QStringLiteral("Anno"), year_edit);
    form->addRow(QStringLiteral("TMDb ID"), tmdb_id_edit);
    root->addLayout(form);

    auto* buttons = new QHBoxLayout;
    // The button is stored through the reference straight into the member, so the connections
    // below and set_associating work on the same object. The layout is given to root afterwards,
    // which makes the dialog the owner of the buttons.
    const auto make = [&](QPushButton*& slot, const char* text, const char* icon, const char* name) {
        slot = new QPushButton(ui::make_icon(icon), QString::fromUtf8(text));
        slot->setIconSize(QSize(16, 16));
        slot->setObjectName(QString::fromLatin1(name));
        buttons->addWidget(slot);
    };
    make(prev_btn, "Indietro", "restore", "identifyPrevButton");
    make(search_btn, "Cerca TMDb", "scan", "identifySearchButton");
    make(associate_btn, "Associa", "allow", "identifyAssociateButton");
    make(skip_btn, "Salta", "next", "identifySkipButton");
    make(next_btn, "Avanti", "next", "identifyNextButton");
    make(complete_btn, "Completa ora", "allow", "identifyCompleteButton");
    root->addLayout(buttons);
    connect(prev_btn, &QPushButton::clicked, this, &ManualIdentifyDialog::prev_item);
    connect(search_btn, &QPushButton::clicked, this, [this] { search(false); });
    connect(associate_btn, &QPushButton::clicked, this, [this] { associate(false); });
    connect(skip_btn, &QPushButton::clicked, this, &ManualIdentifyDialog::skip_item);
    connect(next_btn, &QPushButton::clicked, this, &ManualIdentifyDialog::next_item);
    connect(complete_btn, &QPushButton::clicked, this, &ManualIdentifyDialog::complete_now);

    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("identifyProgressBar"));
    progress->setRange(0, 100);
    progress->hide();
    root->addWidget(progress);

    auto* splitter = new QSplitter(Qt::Horizontal);
    results_list = new QListWidget;
    results_list->setObjectName(QStringLiteral("identifyResultsListWidget"));
    results_list->setIconSize(QSize(90, 135));
    details = new QTextEdit;
    details->setObjectName(QStringLiteral("identifyDetailsTextEdit"));
    details->setReadOnly(true);
    splitter->addWidget(results_list);
    splitter->addWidget(details);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    root->addWidget(splitter, 1);
    connect(results_list, &QListWidget::currentRowChanged, this, &ManualIdentifyDialog::show_result);

    auto* box_buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(box_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(box_buttons);
}

// ---- queue

void ManualIdentifyDialog::start_loading(bool after_association)
{
    // Everything the task needs is copied into locals first, because the lambda runs in the worker
    // and must not read members that the dialog may change or destroy meanwhile.
    auto media = m_services.media;
    const auto library = m_library_id;
    const auto item = m_item_id;
    // The handed rows serve the first load only. After an association none are passed, so the
    // queue comes from the database, and m_associated tells the loader which keys are already
    // done.
    const auto handed = after_association ? std::optional<std::vector<json>>() : m_handed;
    const auto associated = m_associated;
    // Settings are read until a first load has succeeded; later loads leave m_settings as it is,
    // so a key changed elsewhere while the dialog is open is not picked up here.
    const bool read_settings = !m_loaded;
    auto* worker =
        new BusyTaskWorker([media, library, item, handed, associated, read_settings]() -> QVariant {
            json out = json::object();
            if (read_settings) {
                auto settings = storage::media::get_settings(media);
                // Throwing is how the task reports an error: the message is meant for the failed
                // signal handled below, which shows it in the status line and enables the buttons
                // again.
                if (!settings.ok())
                    throw std::runtime_error(settings.error().message);
                out["settings"] = *settings;
            }
            auto queue = mi::load_identify_queue(media, library, item, handed, associated);
            if (!queue.ok())
                throw std::runtime_error(queue.error().message);
            out["rows"] = queue->rows;
            out["index"] = queue->index;
            // Rows, index and settings travel as one JSON string inside the QVariant, which
            // on_loaded parses back.
            return QString::fromStdString(out.dump());
        });
    connect(worker, &BusyTaskWorker::finished_ok, this, [this, after_association](const QVariant& payload) {
        on_loaded(payload, after_association);
    });
    connect(worker, &BusyTaskWorker::failed, this, [this](const QString& message) {
        status->setText(QStringLiteral("Coda associazioni non disponibile: ") + message);
        progress->hide();
        set_associating(false);
    });
    track(worker);
    worker->start();
}

// Unpacks what the load worker sent. The first load takes the starting index from the payload,
// whereas a reload after an association keeps m_index and leaves it to finish_association to bring
// it back into range.
void ManualIdentifyDialog::on_loaded(const QVariant& payload, bool after_association)
{
    // Parsing with exceptions off marks bad text as discarded. It is replaced by an empty object
    // because value() throws on anything that is not an object; the result is then an empty queue.
    json loaded = json::parse(payload.toString().toStdString(), nullptr, false);
    if (loaded.is_discarded())
        loaded = json::object();
    if (loaded.contains("settings"))
        for (const auto& [key, value] : loaded["settings"].items())
            if (value.is_string())
                m_settings[key] = value.get<std::string>();
    std::vector<json> rows;
    for (const auto& row : loaded.value("rows", json::array()))
        rows.push_back(row);
    if (after_association) {
        // The next item takes the place of the associated one.
        m_queue = std::move(rows);
        finish_association();
        return;
    }
    m_loaded = true;
    m_queue = std::move(rows);
    m_index = loaded.value("index", std::size_t{0});
    load_current();
}

// The pointer leads into m_queue and is valid only until the queue is changed, so copy the row if
// it is needed after that. An index past the end gives the last row, and an empty queue gives
// null.
const json* ManualIdentifyDialog::current_row() const
{
    if (m_queue.empty())
        return nullptr;
    return &m_queue[std::min(m_index, m_queue.size() - 1)];
}

// An empty queue counts as being at the end. Adding one to the index rather than subtracting one
// from the size avoids unsigned wraparound when the size is 0.
bool ManualIdentifyDialog::at_last_entry() const
{
    return m_queue.empty() || m_index + 1 >= m_queue.size();
}

// Resets everything tied to the previous item, then shows the row at m_index and searches for it
// at once. Callers must have cleared m_associating beforehand, since search and restart_skip_timer
// both return early while it is set.
void ManualIdentifyDialog::load_current()
{
    // A pending automatic association belongs to the item being left; if it fired later it would
    // act on the new one.
    m_auto_timer->stop();
    results_list->clear();
    details->clear();
    m_results = json::array();
    ++m_search_generation; // an older search's answer is dropped
    m_searching = false;
    if (m_queue.empty()) {
        status->setText(QStringLiteral("Nessun media in coda per associazione manuale."));
        // An unattended run ends here when its queue is empty, whether it was so from the start or
        // the last item has just been associated.
        if (m_automatic)
            finish_automatic();
        return;
    }
    m_index = std::min(m_index, m_queue.size() - 1);
    const auto& row = m_queue[m_index];
    // The status line prefers the file name and falls back to the title, while the search text
    // below prefers the title and falls back to the file name without its extension. The position
    // is shown from one, so index 0 of 3 reads "1/3".
    auto name = text_of(row, "file_name");
    if (name.empty())
        name = text_of(row, "title");
    status->setText(QStringLiteral("Elemento %1/%2 - %3").arg(m_index + 1).arg(m_queue.size()).arg(qs(name)));
    auto title = text_of(row, "title");
    if (title.empty())
        title = stem(text_of(row, "file_name"));
    const auto normal = mi::normalized_query_and_year(title, text_of(row, "year"));
    title_edit->setText(qs(normal.query));
    year_edit->setText(qs(normal.year));
    tmdb_id_edit->clear();
    progress->hide();
    progress->setRange(0, 100);
    progress->setValue(0);
    // The skip timer starts after the search has been launched, so its interval also covers the
    // time TMDb takes to answer. A failed answer stops it again in on_searched.
    search(true);
    restart_skip_timer();
}

// Gives the current item a fresh full interval, since starting a running QTimer begins it anew.
// Nothing is started for an empty queue or during an association.
void ManualIdentifyDialog::restart_skip_timer()
{
    if (m_queue.empty() || m_associating)
        return;
    const auto key = m_settings.find("tmdb_api_key");
    if (key == m_settings.end() || text::trim_unicode(key->second).empty())
        return; // without a key nothing would happen at the next item either
    m_skip_timer->start();
}

// Runs when the skip timer expires. An unattended run counts the item as having no result and
// moves on, or concludes at the last one. In guided mode the last item simply stays on screen, and
// the single-shot timer is not started again.
void ManualIdentifyDialog::auto_skip_current()
{
    if (m_associating || m_queue.empty())
        return;
    if (at_last_entry()) {
        // The end of the queue: automatic mode concludes; guided mode waits for the person.
        if (m_automatic) {
            ++m_auto_without_result;
            finish_automatic();
        }
        return;
    }
    status->setText(QStringLiteral("Nessuna interazione per 15 secondi: salto e passo al prossimo."));
    if (m_automatic)
        ++m_auto_without_result;
    next_item();
}

// ---- search

void ManualIdentifyDialog::search(bool automatic_search)
{
    if (!automatic_search)
        m_skip_timer->stop();
    if (m_associating)
        return;
    const auto key = m_settings.find("tmdb_api_key");
    if (key == m_settings.end() || text::trim_unicode(key->second).empty()) {
        m_skip_timer->stop();
        // The warning box appears once per dialog. Without this flag each move to another item
        // would open it again, as load_current searches every time.
        if (!m_key_warned) {
            m_key_warned = true;
            box(int(ui::BoxKind::warning),
                QStringLiteral("TMDb"),
                QStringLiteral("Inserisci prima una TMDb API key nelle impostazioni media."));
        }
        return;
    }
    const auto normal =
        mi::normalized_query_and_year(title_edit->text().toStdString(), year_edit->text().toStdString());
    // The cleaned text is written back only when it differs, because setText moves the cursor to
    // the end. A year that normalises to nothing leaves the field as typed, and that field's text
    // is what the worker receives.
    if (qs(normal.query) != title_edit->text())
        title_edit->setText(qs(normal.query));
    if (!normal.year.empty() && qs(normal.year) != year_edit->text())
        year_edit->setText(qs(normal.year));
    const auto* row = current_row();
    const std::string type =
        row != nullptr && !text_of(*row, "type").empty() ? text_of(*row, "type") : "movie";
    // A range of 0 to 0 makes the bar show activity without a percentage; on_searched sets 0 to
    // 100 again.
    progress->setRange(0, 0);
    progress->show();
    QString text = QStringLiteral("Cerco TMDb: ") + qs(normal.query);
    if (!normal.year.empty())
        text += QStringLiteral(" (%1)").arg(qs(normal.year));
    status->setText(text);
    results_list->clear();
    m_results = json::array();
    m_searching = true;
    // Each search takes a new number and its answer is accepted only while that number is current.
    // If search 4 is under way and the person moves on, load_current raises the counter to 5 and
    // answer 4 is ignored.
    const int generation = ++m_search_generation;
    auto* worker = new TmdbSearchWorker(generation,
                                        m_settings,
                                        normal.query,
                                        year_edit->text().trimmed().toStdString(),
                                        type,
                                        m_services.tmdb_endpoints);
    connect(worker,
            &TmdbSearchWorker::searched,
            this,
            [this, automatic_search](int gen,
                                     const QString& query,
                                     const QString& year,
                                     const QString& results,
                                     const QString& failure) {
                // This test comes before m_searching is cleared, so a late answer cannot mark a
                // newer search as finished.
                if (gen != m_search_generation)
                    return;
                m_searching = false;
                // on_searched has to run first: it fills m_results, selects the first row and
                // replaces the details text. Appending the notes below before it would lose them.
                on_searched(gen, query, year, results, failure);
                if (failure.isEmpty() && !m_results.empty() && automatic_search && !m_associating) {
                    // An unattended run accepts the first of any number of results, while guided
                    // mode goes ahead alone only when there is exactly one. With two or more,
                    // guided mode waits for a choice until the skip timer expires. The short timer
                    // leaves time to read the note and step in.
                    if (m_automatic) {
                        details->append(QStringLiteral("\nAssociazione automatica: uso il primo risultato."));
                        m_auto_timer->start();
                    } else if (m_results.size() == 1) {
                        details->append(QStringLiteral("\nRisultato unico: associo automaticamente."));
                        m_auto_timer->start();
                    }
                }
            });
    track(worker);
    worker->start();
}

// Shows the answer to the current search; stale ones are filtered out by the caller. An empty
// result list leaves the skip timer as it was, so an item searched automatically is still skipped
// later, whereas a failure stops the timer and the item stays.
void ManualIdentifyDialog::on_searched(
    int, const QString& query, const QString& year, const QString& results, const QString& failure)
{
    progress->setRange(0, 100);
    if (!failure.isEmpty()) {
        // Not "no result": the item is neither skipped nor associated.
        m_skip_timer->stop();
        progress->hide();
        const QString text = QStringLiteral("TMDb non raggiungibile: ") + failure;
        status->setText(text);
        details->setPlainText(text);
        return;
    }
    if (query != title_edit->text())
        title_edit->setText(query);
    if (!year.isEmpty() && year != year_edit->text())
        year_edit->setText(year);
    // Anything that is not a JSON array is treated as no results. One list row is added per result
    // in the same order, so a list row can be used directly as an index into m_results;
    // show_result, associate and on_poster depend on this.
    m_results = json::parse(results.toStdString(), nullptr, false);
    if (!m_results.is_array())
        m_results = json::array();
    progress->setValue(25);
    for (const auto& result : m_results) {
        QString first = qs(text_of(result, "title"));
        if (!text_of(result, "year").empty())
            first += QStringLiteral(" (%1)").arg(qs(text_of(result, "year")));
        const QString second = QStringLiteral("Score %1 - Rating %2")
                                   .arg(qs(text_of(result, "score")), dash(text_of(result, "rating")));
        const QString third = qs(text_of(result, "overview")).left(180);
        results_list->addItem(
            new QListWidgetItem(first + QLatin1Char('\n') + second + QLatin1Char('\n') + third));
    }
    if (m_results.empty()) {
        progress->hide();
        details->setPlainText(QStringLiteral(
            "Nessun risultato TMDb. Correggi titolo/anno, oppure inserisci direttamente il TMDb ID."));
        return;
    }
    // Selecting the first row triggers show_result, which fills the details, and it is also what
    // lets an automatic association find a result to use.
    results_list->setCurrentRow(0);
    load_posters();
}

void ManualIdentifyDialog::load_posters()
{
    ImageLoadWorker::Sources sources;
    QHash<QString, QSize> targets;
    const std::string base = m_services.tmdb_endpoints ? m_services.tmdb_endpoints->image
                                                       : media::scrapers::tmdb_endpoints_from_env().image;
    for (std::size_t i = 0; i < m_results.size(); ++i) {
        const auto path = text_of(m_results[i], "poster_path");
        if (path.empty())
            continue;
        // The token is the index in m_results, not a running count of posters. If results 0 and 2
        // have a poster and 1 has none, the tokens are "0" and "2", and each image still reaches
        // its own row.
        const QString token = QString::number(i);
        sources.emplace_back(token, qs(mi::tmdb_image_url(base, path, "w342")));
        targets.insert(token, QSize(90, 135));
    }
    if (sources.empty())
        return;
    auto* worker = new ImageLoadWorker(m_services.media, m_search_generation, std::move(sources), targets);
    connect(worker, &ImageLoadWorker::loaded, this, &ManualIdentifyDialog::on_poster);
    track(worker);
    worker->start();
}

void ManualIdentifyDialog::on_poster(int generation, const QString& payload, const QImage& image)
{
    // Posters carry the number of the search they were requested for, so an image from an earlier
    // search cannot land on a row of the present list.
    if (generation != m_search_generation || image.isNull())
        return;
    // The first line of the payload is the token set in load_posters, read back as the row number.
    const int row = payload.section(QLatin1Char('\n'), 0, 0).toInt();
    if (auto* item = results_list->item(row))
        item->setIcon(
            QIcon(QPixmap::fromImage(image.scaled(90, 135, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
}

void ManualIdentifyDialog::show_result(int row)
{
    // Clearing the list reports row -1, and a row may be reported while m_results holds fewer
    // entries; neither has anything to show.
    if (row < 0 || row >= static_cast<int>(m_results.size()))
        return;
    const auto& result = m_results[static_cast<std::size_t>(row)];
    QStringList lines{QStringLiteral("Titolo: ") + qs(text_of(result, "title")),
                      QStringLiteral("Titolo originale: ") + dash(text_of(result, "original_title")),
                      QStringLiteral("Anno: ") + dash(text_of(result, "year")),
                      QStringLiteral("Score match: ") + qs(text_of(result, "score")),
                      QStringLiteral("Rating: ") + dash(text_of(result, "rating")),
                      QStringLiteral("Provider ID: ") + qs(text_of(result, "provider_id")),
                      QString()};
    const auto overview = text_of(result, "overview");
    lines << (overview.empty() ? QStringLiteral("Nessuna descrizione.") : qs(overview));
    details->setPlainText(lines.join(QLatin1Char('\n')));
}

// ---- association

void ManualIdentifyDialog::associate(bool automatic_association)
{
    if (m_associating)
        return;
    // Both timers stop before anything else, so the item cannot be skipped or associated a second
    // time while its details are being fetched.
    m_skip_timer->stop();
    m_auto_timer->stop();
    std::string tmdb_id = tmdb_id_edit->text().trimmed().toStdString();
    std::string media_type;
    const int current = results_list->currentRow();
    // An id typed by hand wins over the selected result. In that case media_type stays empty and
    // is derived from the row's own type further down, as no search result vouches for it.
    if (tmdb_id.empty() && current >= 0 && current < static_cast<int>(m_results.size())) {
        tmdb_id = text_of(m_results[static_cast<std::size_t>(current)], "provider_id");
        media_type = text_of(m_results[static_cast<std::size_t>(current)], "media_type");
    }
    const auto* row = current_row();
    if (row == nullptr || tmdb_id.empty()) {
        if (automatic_association) {
            next_item();
            return;
        }
        box(int(ui::BoxKind::information),
            QStringLiteral("Associazione"),
            QStringLiteral("Seleziona un risultato TMDb."));
        return;
    }
    if (media_type.empty())
        media_type = media::scrapers::tmdb_type(text_of(*row, "type"));
    set_associating(true);
    progress->setRange(0, 100);
    progress->setValue(35);
    progress->show();
    status->setText(QStringLiteral("Scarico dettagli TMDb..."));
    // The row is copied because on_associated needs exactly the one this request was made for, not
    // whatever m_index points to when the answer comes.
    m_association_row = *row;
    mi::AssociationRequest request;
    request.row = *row;
    request.tmdb_id = tmdb_id;
    request.media_type = media_type;
    request.query = title_edit->text().toStdString();
    bool year_ok = false;
    const int year = year_edit->text().trimmed().toInt(&year_ok);
    // The year is passed on only when the whole field reads as a number: "2010" is sent, while an
    // empty field or "2010?" leaves it unset.
    if (year_ok)
        request.year = year;
    request.settings = m_settings;
    auto* worker = new TmdbAssociationWorker(m_services.media, std::move(request), m_services.tmdb_endpoints);
    connect(worker, &TmdbAssociationWorker::progress, this, [this](int percent, const QString& text) {
        progress->setValue(percent);
        status->setText(text);
    });
    connect(worker, &TmdbAssociationWorker::associated, this, &ManualIdentifyDialog::on_associated);
    track(worker);
    worker->start();
}

// Handles the outcome of an association. On failure m_associating is cleared at once, since
// next_item would otherwise do nothing; on success it stays set until finish_association, so
// nobody can move while the queue is being refreshed.
void ManualIdentifyDialog::on_associated(int failure, const QString& message, const QString& details_json)
{
    const auto kind = static_cast<mi::AssociationFailure>(failure);
    if (kind != mi::AssociationFailure::none) {
        set_associating(false);
        progress->hide();
        status->setText(message);
        // An unreachable service stops here even in an unattended run: no timer is started, and
        // the item stays current until someone acts.
        if (kind == mi::AssociationFailure::unreachable) {
            details->setPlainText(message); // neither skipped nor associated
            return;
        }
        if (m_automatic) {
            // The item keeps its place and its tasks; the run goes on with the next one.
            details->setPlainText(message);
            ++m_auto_without_result;
            if (at_last_entry())
                finish_automatic();
            else
                next_item();
            return;
        }
        box(int(ui::BoxKind::warning),
            QStringLiteral("Associazione"),
            kind == mi::AssociationFailure::no_details
                ? QStringLiteral("Impossibile scaricare i dettagli TMDb.")
                : message);
        return;
    }
    const json row = m_association_row;
    const json details_record = json::parse(details_json.toStdString(), nullptr, false);
    // The key is remembered before any reload, because start_loading copies m_associated for the
    // loader.
    m_associated.insert(mi::queue_key(row));
    if (m_automatic)
        ++m_auto_associated;
    const auto item_id = id_of(row);
    Q_EMIT item_associated(item_id);
    const auto library = row.contains("library_id") && row["library_id"].is_number_integer()
                             ? row["library_id"].get<std::int64_t>()
                             : std::int64_t{0};
    auto* sync =
        new ImmediateImageSyncWorker(m_services.media,
                                     library,
                                     {item_id},
                                     m_services.cover_sync ? m_services.cover_sync() : CoverSyncFactory());
    // Image sync and the series work below run on in the background. Their results are only
    // logged, and the dialog moves on without waiting for them.
    connect(sync, &ImmediateImageSyncWorker::finished_result, this, [](bool ok, const QString& text) {
        logger()->info("Sync immagini associazione: {} - {}", ok ? "True" : "False", text.toStdString());
    });
    track(sync);
    sync->start();
    if (text_of(row, "type") == "series") {
        progress->setValue(68);
        status->setText(QStringLiteral("Accodo stagioni ed episodi in background..."));
        auto* series =
            new SeriesMetadataApplyWorker(m_services.media,
                                          row,
                                          details_record.is_discarded() ? json::object() : details_record,
                                          m_settings,
                                          m_services.tmdb_endpoints);
        connect(series, &SeriesMetadataApplyWorker::finished_result, this, [](bool ok, const QString& text) {
            logger()->info(
                "Associazione serie background: {} - {}", ok ? "True" : "False", text.toStdString());
        });
        track(series);
        series->start();
    }
    progress->setValue(90);
    status->setText(QStringLiteral("Chiudo attività manuale e passo oltre..."));
    // The item the dialog was opened for is forgotten, so a reload is no longer tied to it.
    m_item_id.reset();
    // Rows handed in by the caller are not read again from the database; the finished one is
    // removed from memory. Erasing also advances: with A, B, C and index 1, removing B leaves
    // index 1 on C.
    if (m_handed && !m_handed->empty()) {
        const auto key = mi::queue_key(row);
        const auto found = std::find_if(
            m_queue.begin(), m_queue.end(), [&](const json& r) { return mi::queue_key(r) == key; });
        if (found != m_queue.end())
            m_queue.erase(found);
        finish_association();
        return;
    }
    start_loading(true); // the database's queue read again, without the associated keys
}

// Common end of both refresh paths, called once m_queue no longer holds the finished row.
// Associating the last of three leaves two rows, so index 2 is brought down to 1. The association
// flag must be cleared before load_current, or the next search would not start.
void ManualIdentifyDialog::finish_association()
{
    if (!m_queue.empty()) {
        m_index = std::min(m_index, m_queue.size() - 1);
        status->setText(QStringLiteral("Metadata e immagini salvati. Passo al prossimo elemento..."));
    } else {
        m_index = 0;
        status->setText(QStringLiteral("Metadata e immagini salvati. Coda associazioni completata."));
        schedule_media_db_backup(QStringLiteral("associazione guidata completata"));
    }
    progress->setValue(100);
    set_associating(false);
    load_current();
}

// Several paths can reach the end of an unattended run, so m_automatic_done makes sure the totals
// are reported and the signal sent only once.
void ManualIdentifyDialog::finish_automatic()
{
    if (!m_automatic || m_automatic_done)
        return;
    m_automatic_done = true;
    m_skip_timer->stop();
    m_auto_timer->stop();
    schedule_media_db_backup(QStringLiteral("associazione guidata completata"));
    const QString text = QStringLiteral("Associazione automatica conclusa: %1 associati, %2 senza risultato.")
                             .arg(m_auto_associated)
                             .arg(m_auto_without_result);
    status->setText(text);
    details->append(QStringLiteral("\n") + text);
    Q_EMIT automatic_finished(m_auto_associated, m_auto_without_result);
}

void ManualIdentifyDialog::schedule_media_db_backup(const QString& reason)
{
    if (m_backup_requested)
        return;
    // The flag is set before the attempt, so a missing hook or an exception also uses up the
    // request and is not retried. An exception is logged and goes no further, because a backup
    // that cannot be scheduled must not disturb the association.
    m_backup_requested = true;
    try {
        ui::MediaLibraryHooks* hooks = m_services.media_library ? m_services.media_library() : nullptr;
        if (hooks != nullptr)
            hooks->schedule_auto_backup(reason, true);
    } catch (const std::exception& e) {
        logger()->debug("Backup DB media post-associazione non schedulabile: {}", e.what());
    }
}

// ---- navigation

void ManualIdentifyDialog::next_item()
{
    if (m_associating)
        return;
    m_skip_timer->stop();
    if (m_automatic && at_last_entry() && !m_queue.empty()) {
        finish_automatic();
        return;
    }
    if (!m_queue.empty() && m_index + 1 < m_queue.size())
        ++m_index;
    load_current();
}

void ManualIdentifyDialog::skip_item()
{
    next_item();
}

// On the first item the index stays at 0 and the item is loaded afresh, which also discards edits
// in the search fields.
void ManualIdentifyDialog::prev_item()
{
    if (m_associating)
        return;
    m_skip_timer->stop();
    if (m_index > 0)
        --m_index;
    load_current();
}

void ManualIdentifyDialog::complete_now()
{
    m_skip_timer->stop();
    m_auto_timer->stop();
    status->setText(QStringLiteral("Completo procedura: salvo stato e avvio backup DB finale..."));
    m_backup_requested = false; // the person's own request always goes out
    schedule_media_db_backup(QStringLiteral("associazione guidata completata"));
    accept();
}

// The button for completing now is left out of the list, so the person can still close the
// procedure while an association runs.
void ManualIdentifyDialog::set_associating(bool on)
{
    m_associating = on;
    for (QPushButton* b : {prev_btn, associate_btn, skip_btn, next_btn, search_btn})
        b->setEnabled(!on);
}

// ---- workers

void ManualIdentifyDialog::track(QThread* worker)
{
    m_workers.erase(std::remove_if(m_workers.begin(),
                                   m_workers.end(),
                                   [](const QPointer<QThread>& w) { return w.isNull(); }),
                    m_workers.end());
    m_workers.emplace_back(worker);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &QObject::destroyed, this, [this] {
        // Counted once the pointer to the destroyed worker is cleared.
        QTimer::singleShot(0, this, [this] {
            if (m_delete_when_idle && running_workers() == 0)
                deleteLater();
        });
    });
}

// Counts workers that still exist, so one that has finished but whose deferred deletion is pending
// is included.
int ManualIdentifyDialog::running_workers() const
{
    int n = 0;
    for (const auto& worker : m_workers)
        n += worker != nullptr ? 1 : 0;
    return n;
}

// True also before the first queue has been loaded and while background image or series work
// continues, even though the person could already move on.
bool ManualIdentifyDialog::busy() const
{
    return m_associating || m_searching || !m_loaded || running_workers() > 0;
}

// Deletes the dialog without blocking on its workers. With none left the deletion is scheduled at
// once; otherwise the handler set up in track does it after the last worker is destroyed. The
// dialog must therefore be on the heap, and callers must not use it afterwards.
void ManualIdentifyDialog::delete_when_idle()
{
    m_delete_when_idle = true;
    m_skip_timer->stop();
    m_auto_timer->stop();
    if (running_workers() == 0)
        deleteLater();
}

// Boxes go through the injected prompter when there is one, which lets a caller answer them
// without a window; otherwise the Qt prompter is used.
void ManualIdentifyDialog::box(int kind, const QString& title, const QString& text)
{
    ui::Prompter& prompter = m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
    prompter.show_box(static_cast<ui::BoxKind>(kind), this, title, text);
}

// ---- state for tests

QString ManualIdentifyDialog::status_text() const
{
    return status->text();
}

QString ManualIdentifyDialog::details_text() const
{
    return details->toPlainText();
}

int ManualIdentifyDialog::result_count() const
{
    return results_list->count();
}

bool ManualIdentifyDialog::skip_timer_active() const
{
    return m_skip_timer->isActive();
}

} // namespace qv::pages::inspector
