/*
 * Shows the phone backup page, either embedded in the window or as a separate dialog, with an
 * introduction and a dashboard in one stack. User actions go to the coordinator, and its signals
 * come back to set_devices, set_busy, on_progress, on_completed and show_error, which repaint the
 * widgets. The file and album figures come from DashboardSummaryWorker, a thread that queries the
 * store and is tied to a generation number so that late answers are ignored. The constructor must
 * build the widgets before scaling them, and scaling also places the controls and figures in their
 * grids. The owner ends the page with dispose, since closing only hides it.
 */
#include "pages/smartphone/import_page.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>

#include "pages/smartphone/dashboard_format.h"
#include "pages/smartphone/device_card.h"
#include "pages/smartphone/import_coordinator.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::smartphone {

namespace {

constexpr char kPlaceholderKey[] = "qv_placeholder";
// Each activity row keeps its key under this role, so rows can be compared without their time
// stamp.
constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kMaxActivityLines = 6;

// Gives an empty string for a value that is not an object or has no id. Ids are trimmed here for
// the selector, the cards and the comparisons alike, so one stray space cannot make a device fail
// to match itself.
QString device_id_of(const nlohmann::json& device)
{
    return json_text(device.is_object() ? device.value("device_id", nlohmann::json()) : nlohmann::json())
        .trimmed();
}

QPixmap icon_pixmap(const QString& asset, int size)
{
    return QIcon(gui_asset(asset)).pixmap(size, size);
}

} // namespace

// --- the figures' worker ------------------------------------------------------------------------------

DashboardSummaryWorker::DashboardSummaryWorker(int generation,
                                               std::shared_ptr<SmartphoneStore> store,
                                               std::vector<std::string> device_ids,
                                               std::vector<std::string> known_device_ids,
                                               QObject* parent)
    : QThread(parent)
    , m_generation(generation)
    , m_store(std::move(store))
    , m_device_ids(std::move(device_ids))
    , m_known_device_ids(std::move(known_device_ids))
{}

// Runs on its own thread, because the store calls block. Every store failure is turned into an
// exception, so there is one exit for errors and the page gets a single loaded signal carrying
// either data or a message.
void DashboardSummaryWorker::run()
{
    if (before_query)
        before_query();
    try {
        // One row is enough: the page reads only the total from this answer, not the items.
        auto page = m_store->list_saved_messages(m_device_ids, 1);
        if (!page)
            throw std::runtime_error(page.error().message);
        nlohmann::json out = page->is_object() ? *page : nlohmann::json::object();
        nlohmann::json collections = nlohmann::json::array();
        // Collections are listed per device. With no selection the known ids are walked instead,
        // so known devices a and b mean two calls, while a selection of b means one.
        for (const auto& id : m_device_ids.empty() ? m_known_device_ids : m_device_ids) {
            auto rows = m_store->list_collections(id);
            if (!rows)
                throw std::runtime_error(rows.error().message);
            for (auto row : *rows) {
                if (!row.is_object())
                    continue;
                // Added only when absent, so an id supplied by the store is kept.
                if (!row.contains("device_id"))
                    row["device_id"] = id;
                collections.push_back(std::move(row));
            }
        }
        out["collections"] = std::move(collections);
        Q_EMIT loaded(m_generation, SmartphoneObject{std::move(out)}, QString());
    } catch (const std::exception& e) {
        // Partial results are thrown away: if the second device fails, the collections of the
        // first are not reported either.
        Q_EMIT loaded(m_generation, SmartphoneObject{nlohmann::json::object()}, QString::fromUtf8(e.what()));
    }
}

// --- the page -----------------------------------------------------------------------------------------

SmartphoneImportDialog::SmartphoneImportDialog(SmartphoneImportCoordinator& coordinator,
                                               QWidget* parent,
                                               SmartphonePageOptions options)
    : QDialog(parent)
    , m_coordinator(&coordinator)
    , m_embedded(options.embedded)
    , m_on_close(std::move(options.on_close))
    , m_on_navigate(std::move(options.on_navigate))
    , m_prompter(options.prompter != nullptr ? options.prompter : &ui::qt_prompter())
    , m_icon(options.smartphone_icon)
    , m_settings(QStringLiteral("Quiverly"), QStringLiteral("Quiverly"))
{
    // loaded is emitted on the worker thread and delivered queued to the page, and Qt can queue an
    // argument type only if it is registered.
    qRegisterMetaType<SmartphoneObject>("qv::pages::smartphone::SmartphoneObject");
    m_store = coordinator.store_handle();
    setWindowTitle(QStringLiteral("Controlla backup del tuo account"));
    setObjectName(QStringLiteral("smartphoneImportDialog"));
    if (m_embedded) {
        setWindowFlags(Qt::Widget);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    } else {
        setModal(false);
        // Closing must not delete the dialog, as it is hidden and shown again; dispose is what
        // deletes it.
        setAttribute(Qt::WA_DeleteOnClose, false);
    }
    if (!m_icon.isNull())
        setWindowIcon(m_icon);
    m_active_ui_scale = ui::ui_scale();
    build();
    // Forced, because m_active_ui_scale already equals the current scale and the call would
    // otherwise return without setting any size.
    apply_scaled_metrics(true);
    if (!m_embedded)
        fit_to_screen();

    connect(&coordinator,
            &SmartphoneImportCoordinator::devices_changed,
            this,
            &SmartphoneImportDialog::set_devices);
    connect(&coordinator,
            &SmartphoneImportCoordinator::progress_changed,
            this,
            &SmartphoneImportDialog::on_progress);
    connect(
        &coordinator, &SmartphoneImportCoordinator::activity, this, &SmartphoneImportDialog::append_activity);
    connect(
        &coordinator, &SmartphoneImportCoordinator::busy_changed, this, &SmartphoneImportDialog::set_busy);
    connect(&coordinator, &SmartphoneImportCoordinator::failed, this, &SmartphoneImportDialog::show_error);
    connect(
        &coordinator, &SmartphoneImportCoordinator::completed, this, &SmartphoneImportDialog::on_completed);
    // The signals report only later changes, so the present state is read once here. Devices come
    // first because set_busy and the summary query both use m_devices.
    set_devices(coordinator.devices());
    set_busy(coordinator.busy());
    load_dashboard_summary();
    // The stored flag decides the opening view; it is missing on a first start, which leads to the
    // introduction.
    if (m_settings.value(QLatin1String(kOnboardingKey), false).toBool())
        show_dashboard(false);
    else
        show_onboarding();
}

SmartphoneImportDialog::~SmartphoneImportDialog()
{
    // Destroyed without dispose (its parent went first): a query still running ends on its own.
    if (m_summary_worker && m_summary_worker->isRunning()) {
        DashboardSummaryWorker* worker = m_summary_worker.data();
        // Cuts the queued results and the finished handler, which would otherwise reach a page
        // that no longer exists.
        worker->disconnect(this);
        // As a child the thread would be deleted with the page, and Qt aborts the program when a
        // running QThread is destroyed. Once detached, it deletes itself after finishing; it holds
        // its own reference to the store.
        worker->setParent(nullptr);
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    }
}

// Creates the widgets and connects them, without sizes. The summary figures and the controls are
// not added to their grids here: arrange_summary and arrange_controls do that once the width is
// known.
void SmartphoneImportDialog::build()
{
    m_shell = new QVBoxLayout(this);
    m_shell->setContentsMargins(0, 0, 0, 0);
    m_shell->setSpacing(0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("qvDashboardScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_shell->addWidget(m_scroll, 1);

    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    m_page = new QWidget;
    m_page->setObjectName(QStringLiteral("qvDashboardPage"));
    m_page_layout = new QVBoxLayout(m_page);
    m_scroll->setWidget(m_page);

    m_title_row = new QHBoxLayout;
    m_title_row->setContentsMargins(0, 0, 0, 0);
    m_title_icon = new QLabel(m_page);
    m_title_icon->setAlignment(Qt::AlignCenter);
    m_title_row->addWidget(m_title_icon);
    auto* title = new QLabel(QStringLiteral("Backup smartphone"), m_page);
    title->setObjectName(QStringLiteral("qvPageTitle"));
    m_title_row->addWidget(title);
    m_title_row->addStretch();
    m_page_layout->addLayout(m_title_row);

    m_stack = new QStackedWidget(m_page);
    m_page_layout->addWidget(m_stack, 1);

    // Onboarding.
    m_onboarding = new QWidget;
    auto* onboarding_outer = new QVBoxLayout(m_onboarding);
    onboarding_outer->setContentsMargins(0, 0, 0, 0);
    m_onboarding_panel = new QFrame(m_onboarding);
    m_onboarding_panel->setObjectName(QStringLiteral("qvOnboardingPanel"));
    m_onboarding_layout = new QVBoxLayout(m_onboarding_panel);
    auto* heading = new QLabel(QStringLiteral("Inizia in tre passaggi"), m_onboarding_panel);
    heading->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    m_onboarding_layout->addWidget(heading);
    auto* intro =
        new QLabel(QStringLiteral("Il primo controllo è guidato e non modifica i messaggi Telegram. Le "
                                  "scansioni successive saranno incrementali: verranno letti soltanto i "
                                  "nuovi backup."),
                   m_onboarding_panel);
    intro->setWordWrap(true);
    m_onboarding_layout->addWidget(intro);
    m_steps_row = new QHBoxLayout;
    m_steps_row->addWidget(step_card(QStringLiteral("1"),
                                     QStringLiteral("Account"),
                                     QStringLiteral("Usa esclusivamente i tuoi Messaggi salvati.")));
    m_steps_row->addWidget(
        step_card(QStringLiteral("2"),
                  QStringLiteral("Rilevamento"),
                  QStringLiteral("Cerca solo caption Quiverly-Media, non tutte le chat.")));
    m_steps_row->addWidget(step_card(QStringLiteral("3"),
                                     QStringLiteral("Organizzazione"),
                                     QStringLiteral("Ricrea smartphone, cartelle e album senza duplicati.")));
    m_onboarding_layout->addLayout(m_steps_row);
    auto* onboarding_buttons = new QHBoxLayout;
    onboarding_buttons->addStretch();
    m_open_panel_button = new QPushButton(QStringLiteral("Apri pannello"), m_onboarding_panel);
    m_open_panel_button->setObjectName(QStringLiteral("qvSecondaryAction"));
    onboarding_buttons->addWidget(m_open_panel_button);
    m_guided_button = new QPushButton(QStringLiteral("Controlla i backup"), m_onboarding_panel);
    m_guided_button->setObjectName(QStringLiteral("qvSmartphonePrimary"));
    onboarding_buttons->addWidget(m_guided_button);
    m_onboarding_layout->addLayout(onboarding_buttons);
    onboarding_outer->addWidget(m_onboarding_panel);
    onboarding_outer->addStretch();
    m_stack->addWidget(m_onboarding);
    connect(m_open_panel_button, &QPushButton::clicked, this, [this] { show_dashboard(); });
    // The dashboard is opened first, so the progress and any refusal from discover appear on a
    // visible view.
    connect(m_guided_button, &QPushButton::clicked, this, [this] {
        show_dashboard();
        if (m_coordinator)
            (void)m_coordinator->discover();
    });

    // Dashboard.
    m_dashboard = new QWidget;
    m_dashboard_layout = new QVBoxLayout(m_dashboard);
    m_dashboard_layout->setContentsMargins(0, 0, 0, 0);

    m_summary_card = new QFrame(m_dashboard);
    m_summary_card->setObjectName(QStringLiteral("qvSummaryCard"));
    m_summary_grid = new QGridLayout(m_summary_card);
    // The order of these calls fixes the indexes used elsewhere in m_stat_values: 0 devices, 1
    // files, 2 albums and collections, 3 last check. Inserting a card in between would send
    // figures to the wrong place.
    stat_card(QStringLiteral("0"), QStringLiteral("Dispositivi"), QLatin1String(kPhoneIconAsset), 0);
    stat_card(QStringLiteral("0"), QStringLiteral("File totali"), QLatin1String(kFilesIconAsset), 1);
    stat_card(QStringLiteral("0"), QStringLiteral("Album e raccolte"), QLatin1String(kAlbumsIconAsset), 2);
    stat_card(
        QStringLiteral("Mai"), QStringLiteral("Ultimo controllo"), QLatin1String(kCalendarIconAsset), 3);
    for (int i = 0; i < 3; ++i)
        m_dividers.push_back(divider());
    m_dashboard_layout->addWidget(m_summary_card);

    m_controls_card = new QFrame(m_dashboard);
    m_controls_card->setObjectName(QStringLiteral("qvControlCard"));
    m_controls_grid = new QGridLayout(m_controls_card);
    m_device_label = new QLabel(QStringLiteral("Dispositivo"), m_controls_card);
    m_device_label->setObjectName(QStringLiteral("qvControlLabel"));
    m_device_box = new QComboBox(m_controls_card);
    m_device_box->setAccessibleName(QStringLiteral("Dispositivo smartphone"));
    m_interval_label = new QLabel(QStringLiteral("Controllo automatico"), m_controls_card);
    m_interval_label->setObjectName(QStringLiteral("qvControlLabel"));
    m_interval_box = new QComboBox(m_controls_card);
    m_interval_box->setAccessibleName(QStringLiteral("Intervallo controllo automatico"));
    // The seconds are stored as qlonglong; sync_selected_device_controls searches with the same
    // type.
    for (const auto& choice : SMARTPHONE_INTERVALS)
        m_interval_box->addItem(QString::fromUtf8(choice.label),
                                QVariant::fromValue<qlonglong>(choice.seconds));
    m_start_button = new QPushButton(QStringLiteral("↻  Avvia controllo"), m_controls_card);
    m_start_button->setObjectName(QStringLiteral("qvSmartphonePrimary"));
    m_dashboard_layout->addWidget(m_controls_card);
    connect(m_start_button, &QPushButton::clicked, this, [this] {
        if (m_coordinator)
            (void)m_coordinator->discover();
    });
    // Fires for changes made by code as well as by the user, so handlers must check
    // m_updating_controls.
    connect(m_device_box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        on_device_selection_changed();
    });
    connect(m_interval_box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        on_interval_changed();
    });

    auto* devices_title = new QLabel(QStringLiteral("Dispositivi"), m_dashboard);
    devices_title->setObjectName(QStringLiteral("qvSectionTitle"));
    m_dashboard_layout->addWidget(devices_title);
    m_card_area = new QWidget(m_dashboard);
    m_card_grid = new QGridLayout(m_card_area);
    m_card_grid->setContentsMargins(0, 0, 0, 0);
    // Lives in the same grid as the cards and stays hidden until relayout_device_cards finds none.
    m_empty_state =
        new QLabel(QStringLiteral("Nessun dispositivo trovato. Avvia un controllo per cercare i backup "
                                  "Quiverly Media nei tuoi Messaggi salvati."),
                   m_card_area);
    m_empty_state->setObjectName(QStringLiteral("qvEmptyState"));
    m_empty_state->setAlignment(Qt::AlignCenter);
    m_empty_state->setWordWrap(true);
    m_empty_state->hide();
    m_dashboard_layout->addWidget(m_card_area);

    auto* activity_title = new QLabel(QStringLiteral("Scansione e attività"), m_dashboard);
    activity_title->setObjectName(QStringLiteral("qvSectionTitle"));
    m_dashboard_layout->addWidget(activity_title);
    m_activity_card = new QFrame(m_dashboard);
    m_activity_card->setObjectName(QStringLiteral("qvActivityCard"));
    m_activity_layout = new QVBoxLayout(m_activity_card);
    m_activity_header = new QHBoxLayout;
    m_scan_icon = new QLabel(QStringLiteral("↻"), m_activity_card);
    m_scan_icon->setObjectName(QStringLiteral("qvScanIcon"));
    m_scan_icon->setAlignment(Qt::AlignCenter);
    m_activity_header->addWidget(m_scan_icon);
    m_state = new QLabel(QStringLiteral("Nessuna scansione attiva"), m_activity_card);
    m_state->setObjectName(QStringLiteral("qvScanState"));
    m_activity_header->addWidget(m_state);
    m_progress = new QProgressBar(m_activity_card);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setToolTip(QStringLiteral("Pronto"));
    m_activity_header->addWidget(m_progress, 3);
    m_percent = new QLabel(QStringLiteral("—"), m_activity_card);
    m_percent->setObjectName(QStringLiteral("qvScanPercent"));
    m_percent->setAlignment(Qt::AlignCenter);
    m_activity_header->addWidget(m_percent);
    m_activity_header->addWidget(divider());
    m_progress_text = new QLabel(QStringLiteral("Pronto"), m_activity_card);
    m_progress_text->setObjectName(QStringLiteral("qvSectionHint"));
    m_activity_header->addWidget(m_progress_text, 1);
    m_cancel_button = new QPushButton(QStringLiteral("Interrompi"), m_activity_card);
    m_cancel_button->setObjectName(QStringLiteral("qvCompactAction"));
    m_cancel_button->hide();
    m_activity_header->addWidget(m_cancel_button);
    m_activity_layout->addLayout(m_activity_header);
    connect(m_cancel_button, &QPushButton::clicked, this, [this] {
        if (m_coordinator)
            m_coordinator->cancel();
    });
    m_activity = new QListWidget(m_activity_card);
    m_activity->setObjectName(QStringLiteral("qvActivityList"));
    m_activity->setAccessibleName(QStringLiteral("Riepilogo attività smartphone"));
    m_activity->setAlternatingRowColors(false);
    m_activity->setSelectionMode(QAbstractItemView::NoSelection);
    // The row is marked with its own key, so append_activity can recognise it and remove it when
    // the first real message arrives.
    auto* placeholder = new QListWidgetItem(QStringLiteral("●  Nessuna attività recente"), m_activity);
    placeholder->setData(kKeyRole, QLatin1String(kPlaceholderKey));
    m_activity_layout->addWidget(m_activity);
    m_dashboard_layout->addWidget(m_activity_card);
    m_dashboard_layout->addStretch();
    m_stack->addWidget(m_dashboard);

    // Action bar.
    m_actions = new QWidget(this);
    m_actions->setObjectName(QStringLiteral("qvDashboardActions"));
    m_actions_layout = new QHBoxLayout(m_actions);
    m_actions_layout->addStretch();
    m_close_button = new QPushButton(
        m_embedded ? QStringLiteral("Torna al File Manager") : QStringLiteral("Chiudi"), m_actions);
    m_close_button->setObjectName(QStringLiteral("qvLinkAction"));
    m_actions_layout->addWidget(m_close_button);
    m_import_button = new QPushButton(QStringLiteral("⇧  Importa ora"), m_actions);
    m_import_button->setObjectName(QStringLiteral("qvSecondaryAction"));
    m_actions_layout->addWidget(m_import_button);
    m_shell->addWidget(m_actions);
    // An embedded page has to give its place back through the owner's callback, while a separate
    // dialog can just hide itself.
    connect(m_close_button, &QPushButton::clicked, this, [this] {
        if (m_embedded)
            request_close();
        else
            hide();
    });
    connect(m_import_button, &QPushButton::clicked, this, [this] { start_import(); });
}

// The card is also kept in m_step_cards, because its margins are set again whenever the scale
// changes.
QFrame* SmartphoneImportDialog::step_card(const QString& number, const QString& title, const QString& body)
{
    auto* card = new QFrame(m_onboarding_panel);
    card->setObjectName(QStringLiteral("qvStepCard"));
    auto* layout = new QVBoxLayout(card);
    auto* n = new QLabel(number, card);
    n->setObjectName(QStringLiteral("qvStepNumber"));
    layout->addWidget(n);
    auto* t = new QLabel(title, card);
    t->setStyleSheet(QStringLiteral("font-weight: 800;"));
    layout->addWidget(t);
    auto* b = new QLabel(body, card);
    b->setObjectName(QStringLiteral("qvMeta"));
    b->setWordWrap(true);
    layout->addWidget(b);
    layout->addStretch();
    m_step_cards.push_back(card);
    return card;
}

// Builds the segment without placing it. The icon's asset name is remembered so that
// apply_scaled_metrics can draw the picture again at a new size; the four lists filled here share
// one index.
QWidget*
SmartphoneImportDialog::stat_card(const QString& value, const QString& caption, const QString& asset, int)
{
    auto* segment = new QWidget(m_summary_card);
    segment->setObjectName(QStringLiteral("qvStatSegment"));
    auto* row = new QHBoxLayout(segment);
    auto* icon = new QLabel(segment);
    icon->setObjectName(QStringLiteral("qvStatIcon"));
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* v = new QLabel(value, segment);
    v->setObjectName(QStringLiteral("qvStatValue"));
    texts->addWidget(v);
    auto* c = new QLabel(caption, segment);
    c->setObjectName(QStringLiteral("qvStatLabel"));
    texts->addWidget(c);
    row->addLayout(texts, 1);
    m_stat_segments.push_back(segment);
    m_stat_icons.push_back(icon);
    m_stat_assets.push_back(asset);
    m_stat_values.push_back(v);
    return segment;
}

// The line starts as a child of the dialog and moves to the card that owns the layout it is added
// to.
QFrame* SmartphoneImportDialog::divider()
{
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setStyleSheet(QStringLiteral("color:#dde6f1;"));
    return line;
}

bool SmartphoneImportDialog::onboarding_shown() const
{
    return m_stack->currentWidget() == m_onboarding;
}

void SmartphoneImportDialog::show_onboarding()
{
    if (m_disposing)
        return;
    m_stack->setCurrentWidget(m_onboarding);
    m_actions->hide();
}

// store_flag records that the introduction is over. Callers pass false where the flag has already
// been read as true, which saves a needless write.
void SmartphoneImportDialog::show_dashboard(bool store_flag)
{
    if (m_disposing)
        return;
    m_stack->setCurrentWidget(m_dashboard);
    m_actions->show();
    if (store_flag)
        m_settings.setValue(QLatin1String(kOnboardingKey), true);
}

// Shows the page at once with the figures it has. The refresh only starts a read, and the new list
// comes in through set_devices.
void SmartphoneImportDialog::show_and_refresh()
{
    if (m_disposing)
        return;
    if (!m_embedded)
        fit_to_screen();
    if (m_coordinator)
        (void)m_coordinator->refresh_local_devices();
    load_dashboard_summary();
    show();
    if (!m_embedded) {
        raise();
        activateWindow();
    }
}

// Rebuilds the selector and the cards from a new list while keeping the user's selection if that
// device still exists.
void SmartphoneImportDialog::set_devices(const std::vector<nlohmann::json>& devices)
{
    // Read before the selector is cleared, as the selection is lost from then on.
    const QString selected = current_device_id();
    m_devices.clear();
    for (const auto& d : devices) {
        if (d.is_object())
            m_devices.push_back(d);
    }
    // Clearing and filling the box emits index changes. Without this flag they would be taken for
    // user choices and start summary queries.
    m_updating_controls = true;
    m_device_box->clear();
    m_device_box->addItem(QStringLiteral("Tutti i dispositivi"), QString());
    const QIcon phone = m_icon.isNull() ? QIcon(gui_asset(QLatin1String(kPhoneIconAsset))) : m_icon;
    for (const auto& d : m_devices)
        m_device_box->addItem(phone, device_title(d), device_id_of(d));
    // findData gives -1 for a device that is gone; the box then stays on the first entry, which
    // stands for all devices and carries an empty id.
    const int again = m_device_box->findData(selected);
    if (!selected.isEmpty() && again >= 0)
        m_device_box->setCurrentIndex(again);
    m_updating_controls = false;

    rebuild_device_cards();
    // Quick total from the cached list, with negative counts taken as 0: counts of 120, -1 and 30
    // give 150. The summary query later replaces it with the store's own total.
    std::int64_t files = 0;
    for (const auto& d : m_devices)
        files += std::max<std::int64_t>(0, json_int(d.value("catalog_count", nlohmann::json())));
    m_stat_values[0]->setText(readable_count(static_cast<std::int64_t>(m_devices.size())));
    m_stat_values[1]->setText(readable_count(files));
    // New devices lead to the dashboard only if the introduction was already completed, so a
    // first-time user is not pulled away from it.
    if (!m_devices.empty() && m_settings.value(QLatin1String(kOnboardingKey), false).toBool())
        show_dashboard(false);
    sync_selected_device_controls();
    // The cards have just been recreated, so the disabled buttons and the active mark must be
    // applied again for a run in progress.
    render_cards(m_busy);
}

QString SmartphoneImportDialog::current_device_id() const
{
    if (m_device_box == nullptr || m_device_box->currentIndex() < 0)
        return {};
    return m_device_box->currentData().toString();
}

// Replaces the cards rather than updating them. The old ones go through deleteLater, because a
// click or an open menu on one of them may still be on the call stack.
void SmartphoneImportDialog::rebuild_device_cards()
{
    for (auto* card : m_device_cards) {
        m_card_grid->removeWidget(card);
        card->hide();
        card->setParent(nullptr);
        card->deleteLater();
    }
    m_device_cards.clear();
    // Read by index below, so it has to hold one entry for each device.
    const std::vector<int> palettes = choose_palettes(m_devices, m_settings);
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        auto* card = new SmartphoneDeviceCard(m_devices[i], palettes[i], m_card_area);
        connect(
            card, &SmartphoneDeviceCard::menu_requested, this, &SmartphoneImportDialog::show_device_actions);
        connect(card,
                &SmartphoneDeviceCard::details_requested,
                this,
                &SmartphoneImportDialog::show_device_actions);
        m_device_cards.push_back(card);
    }
    // Forced, since the column count is often unchanged while the cards themselves are new.
    relayout_device_cards(true);
}

int SmartphoneImportDialog::desired_columns() const
{
    return desired_card_columns(m_card_area->width(), width());
}

// Places the cards anew only if the column count changed or the caller insists, which keeps small
// resizes cheap.
void SmartphoneImportDialog::relayout_device_cards(bool force)
{
    const int columns = desired_columns();
    if (columns == m_card_columns && !force)
        return;
    m_card_columns = columns;
    // Deleting a layout item frees the item and not the widget in it, so the cards survive and can
    // be added again. The stretch of up to three earlier columns is reset for the same reason of a
    // fresh start.
    while (m_card_grid->count() > 0)
        delete m_card_grid->takeAt(0);
    for (int c = 0; c < 3; ++c)
        m_card_grid->setColumnStretch(c, 0);
    if (m_device_cards.empty()) {
        m_empty_state->show();
        m_card_grid->addWidget(m_empty_state, 0, 0, 1, columns);
        return;
    }
    m_empty_state->hide();
    // A lone card keeps the width of one column: the empty columns get an equal stretch, so the
    // card does not spread over the whole row.
    if (m_device_cards.size() == 1 && columns > 1) {
        m_card_grid->addWidget(m_device_cards.front(), 0, 0);
        for (int c = 0; c < columns; ++c)
            m_card_grid->setColumnStretch(c, 1);
        m_device_cards.front()->show();
        return;
    }
    // Fills row by row: with 2 columns, card 4 goes to row 2, column 0.
    for (std::size_t i = 0; i < m_device_cards.size(); ++i) {
        const int row = static_cast<int>(i) / columns;
        const int column = static_cast<int>(i) % columns;
        m_card_grid->addWidget(m_device_cards[i], row, column);
        m_card_grid->setColumnStretch(column, 1);
        m_device_cards[i]->show();
    }
}

// Makes the interval box and the last check figure follow the selection. It writes to the box
// under m_updating_controls, so showing an interval is never mistaken for choosing one.
void SmartphoneImportDialog::sync_selected_device_controls()
{
    m_updating_controls = true;
    m_interval_box->setEnabled(!m_devices.empty() && !(m_coordinator && m_coordinator->busy()));
    const QString selected = current_device_id();
    // An interval that is not among the choices selects the first entry instead of leaving the box
    // blank.
    const auto select_interval = [this](std::int64_t seconds) {
        const int index = m_interval_box->findData(QVariant::fromValue<qlonglong>(seconds));
        m_interval_box->setCurrentIndex(index >= 0 ? index : 0);
    };
    if (m_devices.empty()) {
        m_interval_box->setCurrentIndex(0);
        m_stat_values[3]->setText(QStringLiteral("Mai"));
    } else if (!selected.isEmpty()) {
        const auto it =
            std::find_if(m_devices.begin(), m_devices.end(), [&selected](const nlohmann::json& d) {
                return device_id_of(d) == selected;
            });
        if (it != m_devices.end()) {
            select_interval(json_int(it->value("interval_seconds", nlohmann::json())));
            m_stat_values[3]->setText(readable_timestamp(it->value("last_import_at", nlohmann::json())));
        }
    } else {
        const std::int64_t first = json_int(m_devices.front().value("interval_seconds", nlohmann::json()));
        // With all devices selected, an interval is shown only if they agree: 3600 and 3600 select
        // that entry, 3600 and 86400 fall back to the first one.
        const bool shared = std::all_of(m_devices.begin(), m_devices.end(), [first](const nlohmann::json& d) {
            return json_int(d.value("interval_seconds", nlohmann::json())) == first;
        });
        if (shared)
            select_interval(first);
        else
            m_interval_box->setCurrentIndex(0);
        // The newest import of any device counts; it stays 0 if none has a time.
        std::int64_t latest = 0;
        for (const auto& d : m_devices)
            latest = std::max(latest, json_int(d.value("last_import_at", nlohmann::json())));
        m_stat_values[3]->setText(readable_timestamp(latest));
    }
    m_updating_controls = false;
}

void SmartphoneImportDialog::on_device_selection_changed()
{
    if (m_updating_controls)
        return;
    sync_selected_device_controls();
    // The call above sets the box from the coordinator's state. The page's own flag is applied on
    // top, so the box stays locked until the end of the run has been announced here.
    if (m_busy)
        m_interval_box->setEnabled(false);
    load_dashboard_summary();
}

// Writes the chosen interval to the selected device, or to each listed device with an id when none
// is selected.
void SmartphoneImportDialog::on_interval_changed()
{
    if (m_updating_controls || !m_coordinator)
        return;
    const QString selected = current_device_id();
    std::vector<std::string> targets;
    if (!selected.isEmpty()) {
        targets.push_back(selected.toStdString());
    } else {
        for (const auto& d : m_devices) {
            const QString id = device_id_of(d);
            if (!id.isEmpty())
                targets.push_back(id.toStdString());
        }
    }
    if (targets.empty())
        return;
    const std::int64_t seconds = m_interval_box->currentData().toLongLong();
    DeviceSettingsChange change;
    // Choosing an interval also switches the automatic import on for these devices; cache_enabled
    // is left unset because the user did not touch it.
    change.enabled = true;
    change.interval_seconds = seconds;
    // Composed now, because the device list is reloaded before the callback runs and the box could
    // show something else by then.
    const QString line = QStringLiteral("Intervallo di %1 aggiornato: %2.")
                             .arg(m_device_box->currentText(), interval_label(seconds));
    // The callback comes after a write on another thread, and the page may have been deleted in
    // the meantime; the guarded pointer then reads as null.
    QPointer<SmartphoneImportDialog> self(this);
    // The line follows the write, so it never reports a change the store refused.
    (void)m_coordinator->update_devices(std::move(targets), change, [self, line](bool ok) {
        if (self && ok && !self->m_disposing)
            self->append_activity(line);
    });
}

// No selection means a call without ids, which imports from every device.
void SmartphoneImportDialog::start_import()
{
    if (!m_coordinator)
        return;
    const QString selected = current_device_id();
    if (selected.isEmpty())
        (void)m_coordinator->import_now();
    else
        (void)m_coordinator->import_now({selected.toStdString()});
}

// Serves both the menu and the details button of a card.
void SmartphoneImportDialog::show_device_actions(const nlohmann::json& device, QPushButton* anchor)
{
    const QString id = device_id_of(device);
    if (id.isEmpty() || anchor == nullptr)
        return;
    QMenu menu(this);
    QAction* import = menu.addAction(QStringLiteral("Importa ora"));
    QAction* check = menu.addAction(QStringLiteral("Controlla nuovi backup"));
    // exec runs its own event loop, in which a new device list can replace the cards. The id was
    // therefore copied beforehand, and neither device nor anchor is used afterwards.
    QAction* chosen = menu.exec(anchor->mapToGlobal(anchor->rect().bottomLeft()));
    if (!m_coordinator || chosen == nullptr)
        return;
    if (chosen == import) {
        (void)m_coordinator->import_now({id.toStdString()});
    } else if (chosen == check) {
        // Selecting the device moves the figures and the interval to it. The search itself takes
        // no device and covers them all.
        const int index = m_device_box->findData(id);
        if (index >= 0)
            m_device_box->setCurrentIndex(index);
        (void)m_coordinator->discover();
    }
}

// The device a run is shown against: the selected one, or the only one known. With several devices
// and no selection it is empty, and no card is marked.
QString SmartphoneImportDialog::active_device_id() const
{
    const QString selected = current_device_id();
    if (!selected.isEmpty())
        return selected;
    if (m_devices.size() == 1)
        return device_id_of(m_devices.front());
    return {};
}

// Locks the card buttons during a run and marks the active card. It has to be repeated whenever
// the cards are rebuilt.
void SmartphoneImportDialog::render_cards(bool busy)
{
    const QString active = active_device_id();
    for (auto* card : m_device_cards) {
        card->menu_button()->setEnabled(!busy);
        card->details_button()->setEnabled(!busy);
        const bool marked = busy && !active.isEmpty() && device_id_of(card->device()) == active;
        card->update_device(card->device(), marked);
    }
}

// The controls are set on every call, but the progress display is touched only when a run begins.
// A repeated true therefore keeps the measured progress, and false leaves the text for
// on_completed or show_error to write.
void SmartphoneImportDialog::set_busy(bool busy)
{
    const bool changed = busy != m_busy;
    m_busy = busy;
    m_import_button->setEnabled(!busy);
    m_start_button->setEnabled(!busy);
    m_device_box->setEnabled(!busy);
    m_cancel_button->setEnabled(busy);
    m_cancel_button->setVisible(busy);
    // Idle with devices, whatever the selection: "Tutti i dispositivi" sets every device's interval.
    m_interval_box->setEnabled(!busy && !m_devices.empty());
    render_cards(busy);
    const QString active = active_device_id();
    nlohmann::json active_device;
    for (const auto& d : m_devices) {
        if (!active.isEmpty() && device_id_of(d) == active)
            active_device = d;
    }
    if (!busy || !changed)
        return;
    const QString name = active_device.is_object()
                             ? json_text(active_device.value("device_name", nlohmann::json())).trimmed()
                             : QString();
    m_state->setText(
        QStringLiteral("Scansione %1").arg(name.isEmpty() ? QStringLiteral("backup smartphone") : name));
    // Equal limits of 0 put a QProgressBar into its moving busy form, used until a total is known.
    m_progress->setRange(0, 0);
    m_percent->setText(QStringLiteral("…"));
    m_progress_text->setText(QStringLiteral("Controllo in corso…"));
    m_progress_text->setStyleSheet(QString());
    m_progress->setToolTip(QStringLiteral("Avanzamento non ancora misurabile"));
}

// Negative values are raised to 0, and a total of 0 means the amount is unknown, which also
// protects the division below.
void SmartphoneImportDialog::on_progress(int current, int total, const QString& message)
{
    current = std::max(0, current);
    total = std::max(0, total);
    m_progress_text->setStyleSheet(QString());
    if (total == 0) {
        m_progress->setRange(0, 0);
        const QString text = message.isEmpty() ? QStringLiteral("Controllo in corso…") : message;
        m_progress_text->setText(text);
        m_progress->setToolTip(text);
        m_percent->setText(QStringLiteral("…"));
        return;
    }
    m_progress->setRange(0, total);
    m_progress->setValue(std::min(current, total));
    // Widened before multiplying, since 30000000 * 100 would overflow an int. The division rounds
    // down: 45 of 60 gives 75, and 2 of 3 gives 66.
    const qint64 percent = static_cast<qint64>(current) * 100 / total;
    const QString text = message.isEmpty() ? QStringLiteral("Elaborazione messaggi e media…") : message;
    m_progress_text->setText(text);
    m_percent->setText(QStringLiteral("%1%").arg(percent));
    m_progress->setToolTip(QStringLiteral("%1 · %2/%3 (%4%)").arg(text).arg(current).arg(total).arg(percent));
}

void SmartphoneImportDialog::on_completed(const nlohmann::json&)
{
    // The range is restored first, because the bar may still be in its busy form or count up to a
    // number of messages.
    m_progress->setRange(0, 100);
    m_progress->setValue(100);
    m_percent->setText(QStringLiteral("100%"));
    m_state->setText(QStringLiteral("Controllo completato"));
    m_progress_text->setText(QStringLiteral("Backup smartphone aggiornato"));
    m_progress_text->setStyleSheet(QString());
    m_progress->setToolTip(QStringLiteral("Controllo completato"));
    // The run may have changed the catalogue, so the file and album figures are queried again.
    load_dashboard_summary();
}

// Puts the failure in the progress row in red; the next progress or run start removes the colour
// again.
void SmartphoneImportDialog::show_error(const QString& message)
{
    const QString text = message.isEmpty() ? QStringLiteral("Controllo non completato") : message;
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_percent->setText(QStringLiteral("!"));
    m_state->setText(QStringLiteral("Controllo non completato"));
    m_progress_text->setText(text);
    m_progress->setToolTip(text);
    m_progress_text->setStyleSheet(QStringLiteral("color:#b42318; font-weight:700;"));
    // The box is opened after the labels are set, so they already show the failure behind it. An
    // embedded page relies on the labels alone.
    if (!m_embedded && !m_disposing)
        m_prompter->show_box(ui::BoxKind::warning, this, QStringLiteral("Importa file smartphone"), text);
}

// Adds a line with the time, or refreshes the last one when the message has the same key, so a
// counting message does not fill the list. Only the last row is compared: an A, B, A sequence
// gives three rows.
void SmartphoneImportDialog::append_activity(const QString& message)
{
    const QString trimmed = message.trimmed();
    if (trimmed.isEmpty())
        return;
    if (m_activity->count() == 1 &&
        m_activity->item(0)->data(kKeyRole).toString() == QLatin1String(kPlaceholderKey))
        m_activity->clear();
    const QString line = QStringLiteral("●  %1  %2")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")), trimmed);
    const QString key = activity_key(trimmed);
    QListWidgetItem* last = m_activity->count() > 0 ? m_activity->item(m_activity->count() - 1) : nullptr;
    if (last != nullptr && last->data(kKeyRole).toString() == key) {
        last->setText(line);
    } else {
        auto* item = new QListWidgetItem(line, m_activity);
        item->setData(kKeyRole, key);
    }
    // Oldest rows go first. takeItem hands the row over to the caller, so it has to be deleted
    // here.
    while (m_activity->count() > kMaxActivityLines)
        delete m_activity->takeItem(0);
    m_activity->scrollToBottom();
}

// Starts a query for the current selection, with at most one running for this page. A request made
// during a query is only noted and served afterwards, so several quick changes of selection cost
// one further query.
void SmartphoneImportDialog::load_dashboard_summary()
{
    if (m_disposing || !m_store)
        return;
    if (m_summary_worker && m_summary_worker->isRunning()) {
        // Raising the number makes the running answer stale. If query 4 is running, this makes it
        // 5, answer 4 is ignored, and the follow-up query starts as 6.
        ++m_summary_generation;
        m_summary_reload_pending = true;
        return;
    }
    m_summary_reload_pending = false;
    ++m_summary_generation;
    std::vector<std::string> selected;
    if (const QString id = current_device_id(); !id.isEmpty())
        selected.push_back(id.toStdString());
    std::vector<std::string> known;
    for (const auto& d : m_devices) {
        const QString id = device_id_of(d);
        if (!id.isEmpty())
            known.push_back(id.toStdString());
    }
    // The worker gets copies of the ids and a shared reference to the store, so it never reads the
    // page's members from its own thread.
    auto* worker = new DashboardSummaryWorker(m_summary_generation, m_store, selected, known, this);
    m_summary_worker = worker;
    connect(worker, &DashboardSummaryWorker::loaded, this, &SmartphoneImportDialog::on_summary_loaded);
    connect(worker, &QThread::finished, this, [this, worker] {
        // A new query can start after the old thread has ended but before this handler runs, so
        // the pointer is cleared only if it still names this worker.
        if (m_summary_worker == worker)
            m_summary_worker = nullptr;
        worker->deleteLater();
        // Deferred to the next turn of the event loop, so the next query starts outside this
        // handler.
        if (m_summary_reload_pending && !m_disposing)
            QTimer::singleShot(0, this, [this] { load_dashboard_summary(); });
    });
    // Called before start, so a hook can still set before_query on a thread that is not yet
    // running.
    if (on_summary_worker)
        on_summary_worker(*worker);
    worker->start();
}

// Accepts only the answer to the latest request. An error leaves the old figures in place and adds
// an activity line instead of opening a box.
void SmartphoneImportDialog::on_summary_loaded(int generation,
                                               const SmartphoneObject& page,
                                               const QString& error)
{
    if (m_disposing || generation != m_summary_generation)
        return;
    if (!error.isEmpty()) {
        append_activity(QStringLiteral("Riepilogo non disponibile: %1").arg(error));
        return;
    }
    // Replaces the sum that set_devices took from the cached counts, and follows the selection,
    // which that sum does not.
    m_stat_values[1]->setText(readable_count(page.value.value("total", nlohmann::json(0))));
    const nlohmann::json collections = page.value.value("collections", nlohmann::json::array());
    m_stat_values[2]->setText(
        readable_count(static_cast<std::int64_t>(collections.is_array() ? collections.size() : 0)));
}

void SmartphoneImportDialog::request_close()
{
    if (m_on_close)
        m_on_close();
    else
        hide();
}

// The route is trimmed and case-folded only for the comparisons, so " Backup " counts as this page
// and is ignored. The callback receives the text as it was given; without one, the two known
// routes just close the page.
void SmartphoneImportDialog::navigate(const QString& route)
{
    const QString key = route.trimmed().toCaseFolded();
    if (key == QLatin1String("backup"))
        return;
    if (m_on_navigate) {
        m_on_navigate(route);
        return;
    }
    if (key == QLatin1String("gallery") || key == QLatin1String("file_manager"))
        request_close();
}

// Final end of the page; a second call does nothing. The flag and the raised generation make late
// answers harmless while the object still exists.
void SmartphoneImportDialog::dispose()
{
    if (m_disposing)
        return;
    m_disposing = true;
    ++m_summary_generation;
    hide();
    if (m_summary_worker && m_summary_worker->isRunning()) {
        // The GUI thread is held for at most 100 ms. If the query takes longer, the hidden page
        // stays alive and its deletion is tied to the end of the thread.
        if (!m_summary_worker->wait(100)) {
            connect(m_summary_worker.data(), &QThread::finished, this, &QObject::deleteLater);
            return;
        }
    }
    deleteLater();
}

// Refusing the event keeps the dialog and its connections, so it can be shown again with its
// activity list intact.
void SmartphoneImportDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
    hide();
}

// A style or font event is a sign that the interface scale may have changed; differences below
// 0.001 are ignored. The work is deferred because it sets a style sheet, which would raise further
// style events inside this one.
void SmartphoneImportDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    const auto type = event->type();
    if (type == QEvent::StyleChange || type == QEvent::FontChange || type == QEvent::ApplicationFontChange) {
        if (std::abs(ui::ui_scale() - m_active_ui_scale) >= 0.001)
            QTimer::singleShot(0, this, [this] { apply_scaled_metrics(); });
    }
}

void SmartphoneImportDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    apply_layouts();
    // The card area gets its new width only when the layouts have been processed, so the columns
    // are counted on the next turn of the event loop.
    QTimer::singleShot(0, this, [this] { relayout_device_cards(); });
}

// Rearranges a card only when its width limit is crossed. Where sp leaves the numbers unchanged, a
// width of 800 gives compact controls but a summary still in one row.
void SmartphoneImportDialog::apply_layouts()
{
    const bool controls_compact = width() < sp(860);
    if (m_controls_compact != controls_compact)
        arrange_controls(controls_compact);
    const bool summary_compact = width() < sp(700);
    if (m_summary_compact != summary_compact)
        arrange_summary(summary_compact);
}

// Moves the same widgets between one row and three rows. Old items and stretches are cleared
// first, as both forms use the same grid with different columns.
void SmartphoneImportDialog::arrange_controls(bool compact)
{
    m_controls_compact = compact;
    while (m_controls_grid->count() > 0)
        delete m_controls_grid->takeAt(0);
    for (int c = 0; c < 5; ++c)
        m_controls_grid->setColumnStretch(c, 0);
    if (!compact) {
        m_controls_grid->addWidget(m_device_label, 0, 0);
        m_controls_grid->addWidget(m_device_box, 0, 1);
        m_controls_grid->addWidget(m_interval_label, 0, 2);
        m_controls_grid->addWidget(m_interval_box, 0, 3);
        m_controls_grid->addWidget(m_start_button, 0, 4);
        m_controls_grid->setColumnStretch(1, 3);
        m_controls_grid->setColumnStretch(3, 1);
    } else {
        m_controls_grid->addWidget(m_device_label, 0, 0);
        m_controls_grid->addWidget(m_device_box, 0, 1, 1, 3);
        m_controls_grid->addWidget(m_interval_label, 1, 0);
        m_controls_grid->addWidget(m_interval_box, 1, 1, 1, 3);
        m_controls_grid->addWidget(m_start_button, 2, 0, 1, 4);
        m_controls_grid->setColumnStretch(1, 1);
        m_controls_grid->setColumnStretch(2, 1);
    }
}

// In the wide form the figures take columns 0, 2, 4 and 6 and the dividers 1, 3 and 5. In the
// compact form they make a 2 by 2 grid, where figure 3 lands in row 1, column 1.
void SmartphoneImportDialog::arrange_summary(bool compact)
{
    m_summary_compact = compact;
    while (m_summary_grid->count() > 0)
        delete m_summary_grid->takeAt(0);
    for (int c = 0; c < 7; ++c)
        m_summary_grid->setColumnStretch(c, 0);
    if (!compact) {
        for (int i = 0; i < 4; ++i) {
            m_summary_grid->addWidget(m_stat_segments[static_cast<std::size_t>(i)], 0, i * 2);
            m_summary_grid->setColumnStretch(i * 2, 1);
            if (i < 3) {
                m_summary_grid->addWidget(m_dividers[static_cast<std::size_t>(i)], 0, i * 2 + 1);
                // Shown explicitly, because the compact form hides the dividers and adding them to
                // the grid does not undo that.
                m_dividers[static_cast<std::size_t>(i)]->show();
            }
        }
    } else {
        for (int i = 0; i < 4; ++i)
            m_summary_grid->addWidget(m_stat_segments[static_cast<std::size_t>(i)], i / 2, i % 2);
        m_summary_grid->setColumnStretch(0, 1);
        m_summary_grid->setColumnStretch(1, 1);
        for (auto* d : m_dividers)
            d->hide();
    }
}

// Takes a share of the free screen area within fixed limits, then cuts it to the screen. An area
// of 1920 x 1040 gives 1480 x 873. On 1024 x 600 the lower limits give 980 x 680, and the second
// step reduces the height to 600.
void SmartphoneImportDialog::fit_to_screen()
{
    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        resize(1180, 780);
        return;
    }
    const QRect area = screen->availableGeometry();
    int w = std::clamp(static_cast<int>(area.width() * 0.82), 980, 1480);
    int h = std::clamp(static_cast<int>(area.height() * 0.84), 680, 940);
    w = std::min(w, std::max(760, area.width() - 32));
    h = std::min(h, std::max(600, area.height() - 48));
    resize(w, h);
}

// Sets every size that depends on the interface scale, then has the grids laid out again. Without
// force it returns if the scale is unchanged, and m_in_metrics stops it from entering itself
// through events it causes.
void SmartphoneImportDialog::apply_scaled_metrics(bool force)
{
    if (m_in_metrics)
        return;
    const double scale = ui::ui_scale();
    if (!force && std::abs(scale - m_active_ui_scale) < 0.001)
        return;
    m_in_metrics = true;
    // Stored before the style sheet is set, so the style event that follows finds no difference in
    // scale and queues no second pass.
    m_active_ui_scale = scale;
    setStyleSheet(scaled_stylesheet());
    if (m_embedded)
        setMinimumSize(sp(420), sp(520));
    else
        setMinimumSize(sp(680), sp(620));
    m_page_layout->setContentsMargins(sp(30), sp(12), sp(30), sp(12));
    m_page_layout->setSpacing(sp(9));
    m_title_row->setSpacing(sp(9));
    m_title_icon->setFixedSize(sp(38), sp(38));
    const QIcon title_icon = m_icon.isNull() ? QIcon(gui_asset(QLatin1String(kPhoneIconAsset))) : m_icon;
    m_title_icon->setPixmap(title_icon.pixmap(sp(34), sp(34)));
    m_onboarding_layout->setContentsMargins(sp(24), sp(22), sp(24), sp(22));
    m_onboarding_layout->setSpacing(sp(16));
    m_steps_row->setSpacing(sp(12));
    for (auto* card : m_step_cards) {
        if (auto* layout = card->layout()) {
            layout->setContentsMargins(sp(15), sp(13), sp(15), sp(13));
            layout->setSpacing(sp(5));
        }
    }
    m_dashboard_layout->setSpacing(sp(12));
    m_summary_grid->setContentsMargins(sp(17), sp(10), sp(17), sp(10));
    m_summary_grid->setHorizontalSpacing(sp(5));
    m_summary_grid->setVerticalSpacing(sp(7));
    for (std::size_t i = 0; i < m_stat_segments.size(); ++i) {
        m_stat_segments[i]->setMinimumHeight(sp(68));
        if (auto* layout = m_stat_segments[i]->layout()) {
            layout->setContentsMargins(sp(12), sp(10), sp(12), sp(10));
            layout->setSpacing(sp(11));
        }
        m_stat_icons[i]->setFixedSize(sp(52), sp(52));
        m_stat_icons[i]->setPixmap(icon_pixmap(m_stat_assets[i], sp(27)));
    }
    m_controls_card->setFixedHeight(sp(70));
    m_controls_grid->setContentsMargins(sp(17), sp(11), sp(17), sp(11));
    m_controls_grid->setHorizontalSpacing(sp(10));
    m_controls_grid->setVerticalSpacing(sp(8));
    m_device_box->setMinimumWidth(sp(260));
    m_device_box->setMaximumWidth(sp(820));
    m_interval_box->setMinimumWidth(sp(170));
    m_card_grid->setSpacing(sp(12));
    m_activity_layout->setContentsMargins(sp(16), sp(12), sp(16), sp(12));
    m_activity_layout->setSpacing(sp(7));
    m_activity_card->setMinimumHeight(sp(112));
    m_activity_header->setSpacing(sp(12));
    m_scan_icon->setFixedSize(sp(36), sp(36));
    m_state->setMinimumWidth(sp(190));
    m_percent->setFixedWidth(sp(52));
    m_progress_text->setMinimumWidth(sp(220));
    m_activity->setMinimumHeight(sp(58));
    m_activity->setMaximumHeight(sp(76));
    m_actions_layout->setContentsMargins(sp(30), sp(6), sp(30), sp(12));
    for (auto* card : m_device_cards)
        card->apply_scaled_metrics();
    // With both states emptied, the comparisons in apply_layouts are unequal whatever the width,
    // so both grids are rebuilt for the new scale.
    m_controls_compact.reset();
    m_summary_compact.reset();
    apply_layouts();
    // Forced, because the cards have changed size even if the number of columns has not.
    relayout_device_cards(true);
    m_in_metrics = false;
}

} // namespace qv::pages::smartphone
