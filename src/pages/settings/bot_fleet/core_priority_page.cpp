/*
 * Builds the form for the scheduler's priorities and carries its values between the boxes and the
 * runtime configuration, which it reaches only through the hooks. Loading turns the configuration
 * into PriorityValues and sets the boxes; saving collects the boxes into PriorityValues and sends
 * them as a change; resetting stores the recommended values and then loads again. Each edit of a
 * box refreshes the summary cards and the two text lines, so these follow the form and not what is
 * stored. The constructor creates all widgets, then connects them, then loads, and that order
 * matters.
 */
#include "pages/settings/bot_fleet/core_priority_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/logging.h"
#include "identities/scheduler/runtime_config.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using identities::fleet::PriorityValues;
using nlohmann::json;

// The object name is shared by labels of the same kind, so it cannot single one out; labels that
// need a name of their own also get the qv_name property.
QLabel* wrapped(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

// Returns the card and hands its value label back through the reference, which sets the caller's
// member. The label shows "-" until the first preview fills it. All cards share their object
// names, so the individual name goes into qv_name.
QWidget* summary_card(const QString& label, QLabel*& value, const char* name, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("prioritySummaryCard"));
    auto* layout = new QVBoxLayout(card);
    value = new QLabel(QStringLiteral("-"), card);
    value->setObjectName(QStringLiteral("prioritySummaryValue"));
    value->setProperty("qv_name", QString::fromLatin1(name));
    layout->addWidget(value);
    layout->addWidget(wrapped(label, "prioritySummaryLabel", card));
    return card;
}

} // namespace

// The hooks are moved into the member before the body runs, and the body already uses them for the
// info button and the first load. Widgets are owned through Qt parents, so the raw pointers stay
// valid as long as the page keeps its children.
CorePriorityPage::CorePriorityPage(Hooks hooks, QWidget* parent)
    : QWidget(parent)
    , m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("corePriorityPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ui::px(8, 6), ui::px(8, 6), ui::px(8, 6), ui::px(8, 6));
    layout->setSpacing(ui::px(8, 6));
    layout->addWidget(wrapped(QStringLiteral("Priorità Operazioni"), "priorityPageTitle", this));
    layout->addWidget(wrapped(
        QStringLiteral(
            "Dashboard del Resource Manager centrale: qui imposti priorita e aging. Le risorse restano "
            "work-conserving: se un servizio non usa i bot, gli altri li possono prendere in prestito."),
        "priorityIntro",
        this));
    layout->addWidget(wrapped(
        QStringLiteral(
            "Quiverly raccomanda di lasciare Server Stream come priorita piu alta. Se Streaming non resta "
            "prioritario, Emby o Jellyfin possono avere avvii lenti, seek meno reattivi o buffering "
            "quando altre code stanno usando i bot."),
        "priorityWarning",
        this));

    // This layout starts without a parent; addLayout below hands it to the page's layout. The
    // stretch of 1 given to each card lets all of them share the width equally.
    auto* cards = new QHBoxLayout();
    cards->addWidget(summary_card(QStringLiteral("Server Stream"),
                                  lbl_core_priority_streaming_value,
                                  "lbl_core_priority_streaming_value",
                                  this),
                     1);
    cards->addWidget(
        summary_card(
            QStringLiteral("Upload"), lbl_core_priority_upload_value, "lbl_core_priority_upload_value", this),
        1);
    // Captions and deletions share one card, which the preview fills with both numbers, such as
    // "200 / 150".
    cards->addWidget(summary_card(QStringLiteral("Caption/Delete"),
                                  lbl_core_priority_messages_value,
                                  "lbl_core_priority_messages_value",
                                  this),
                     1);
    cards->addWidget(summary_card(QStringLiteral("Download"),
                                  lbl_core_priority_download_value,
                                  "lbl_core_priority_download_value",
                                  this),
                     1);
    layout->addLayout(cards);

    auto* group = new QGroupBox(QStringLiteral("Regole del pool centrale"), this);
    group->setObjectName(QStringLiteral("sectionCard"));
    auto* box = new QVBoxLayout(group);
    auto* grid = new QGridLayout();
    // Only the control and note columns stretch, so the role column keeps the width its text
    // needs.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    // Places one line of the form: role, control, note. Row numbers are passed by hand, so a row
    // inserted in the middle means renumbering those after it. The lambda captures local variables
    // by reference and must not be kept beyond the constructor.
    const auto add_row = [&](int row, const QString& role, QWidget* control, const QString& note) {
        grid->addWidget(wrapped(role, "priorityRoleLabel", group), row, 0);
        grid->addWidget(control, row, 1);
        grid->addWidget(wrapped(note, "priorityRecommended", group), row, 2);
    };
    chk_core_scheduler_enabled = new QCheckBox(QStringLiteral("Scheduler dinamico"), group);
    chk_core_scheduler_enabled->setObjectName(QStringLiteral("chk_core_scheduler_enabled"));
    chk_core_scheduler_enabled->setToolTip(QStringLiteral(
        "Se attivo, il Resource Manager usa quote dinamiche, borrowing elastico e preemption cooperativa."));
    add_row(0,
            QStringLiteral("Scheduler centrale"),
            chk_core_scheduler_enabled,
            QStringLiteral("Consigliato attivo"));
    // The five priorities share the range 1 to 999 in steps of 10, so an arrow click moves 400 to
    // 410 and no priority can be set to 0. The "Consigliato" numbers beside the boxes are fixed
    // text, while a reset takes its values from DEFAULT_RUNTIME_CONFIG; a change there means
    // updating these notes and the info text too.
    spin_core_priority_streaming = priority_box(
        "spin_core_priority_streaming",
        QStringLiteral(
            "Server stream HTTP usato da Emby/Jellyfin e player: dovrebbe restare il valore piu alto."),
        1,
        999,
        10);
    add_row(1, QStringLiteral("Streaming"), spin_core_priority_streaming, QStringLiteral("Consigliato 400"));
    spin_core_priority_upload = priority_box(
        "spin_core_priority_upload",
        QStringLiteral("Upload Telegram/Quiverly: importante, ma deve cedere allo stream interattivo."),
        1,
        999,
        10);
    add_row(2, QStringLiteral("Upload"), spin_core_priority_upload, QStringLiteral("Consigliato 300"));
    spin_core_priority_caption =
        priority_box("spin_core_priority_caption",
                     QStringLiteral("Cambio caption e manutenzione dei metadati Telegram."),
                     1,
                     999,
                     10);
    add_row(
        3, QStringLiteral("Modifica caption"), spin_core_priority_caption, QStringLiteral("Consigliato 200"));
    spin_core_priority_delete = priority_box(
        "spin_core_priority_delete",
        QStringLiteral(
            "Pulizia file e cartelle Telegram: usa i bot liberi e cede alle operazioni piu urgenti."),
        1,
        999,
        10);
    add_row(4,
            QStringLiteral("Cancellazione messaggi"),
            spin_core_priority_delete,
            QStringLiteral("Consigliato 200"));
    spin_core_priority_download = priority_box(
        "spin_core_priority_download",
        QStringLiteral("Download guidati: priorita piu bassa per non disturbare streaming e upload."),
        1,
        999,
        10);
    add_row(5, QStringLiteral("Download"), spin_core_priority_download, QStringLiteral("Consigliato 100"));
    // Unlike the priorities, aging may be 0, and it moves in steps of 1 up to 200.
    spin_core_aging_step = priority_box(
        "spin_core_aging_step",
        QStringLiteral("Bonus periodico che aumenta la priorita delle code in attesa, evitando starvation."),
        0,
        200,
        1);
    add_row(6,
            QStringLiteral("Aging anti-starvation"),
            spin_core_aging_step,
            QStringLiteral("Consigliato 25 ogni 30s"));
    // The boxes were created with the page as parent; attaching the grid to the group's layout
    // makes them children of the group.
    box->addLayout(grid);

    // Both labels start empty. The order label gets its text from the preview, while the status
    // label also carries load errors and the reset message, so whichever writes last is what the
    // user reads.
    lbl_core_bot_order = wrapped(QString(), "hintText", group);
    lbl_core_bot_order->setProperty("qv_name", QStringLiteral("lbl_core_bot_order"));
    lbl_core_bot_status = wrapped(QString(), "hintText", group);
    lbl_core_bot_status->setProperty("qv_name", QStringLiteral("lbl_core_bot_status"));
    box->addWidget(lbl_core_bot_order);
    box->addWidget(lbl_core_bot_status);

    auto* actions = new QHBoxLayout();
    auto* save = new QPushButton(QStringLiteral("Salva priorità"), group);
    save->setObjectName(QStringLiteral("btn_save_core_bot"));
    save->setProperty("qv_role", QStringLiteral("success"));
    ui::set_button_icon(save, "config");
    auto* reset = new QPushButton(QStringLiteral("Ripristina priorità raccomandate"), group);
    reset->setObjectName(QStringLiteral("btn_reset_core_bot"));
    ui::set_button_icon(reset, "refresh");
    actions->addWidget(save);
    actions->addWidget(reset);
    actions->addStretch(1);
    // The info button is optional: without the hook the row simply ends after the stretch. Added
    // after the stretch, it sits at the far end, away from save and reset.
    if (m_hooks.info_button)
        actions->addWidget(m_hooks.info_button(
            QStringLiteral("Priorita Operazioni"),
            QStringLiteral(
                "Valore piu alto significa priorita maggiore. Configurazione raccomandata: Streaming 400, "
                "Upload 300, Caption 200, Cancellazione 200, Download 100, aging 25 punti. Il manager "
                "assegna solo bot liberi tramite lease; ogni sottosistema conserva la propria logica "
                "interna.")));
    box->addLayout(actions);
    layout->addWidget(group);
    layout->addStretch(1);

    // Connections come after every widget exists. Setting the range 1 to 999 moves a new box from
    // 0 to 1 and emits a change, which would otherwise run the preview on a half-built form.
    // Passing the page as context ends the connections with it.
    connect(save, &QPushButton::clicked, this, [this] { save_core_bot_settings(); });
    connect(reset, &QPushButton::clicked, this, [this] { reset_core_bot_settings(); });
    connect(chk_core_scheduler_enabled, &QCheckBox::toggled, this, [this] {
        update_core_bot_priority_preview();
    });
    for (QSpinBox* spin : {spin_core_priority_streaming,
                           spin_core_priority_upload,
                           spin_core_priority_caption,
                           spin_core_priority_delete,
                           spin_core_priority_download,
                           spin_core_aging_step})
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, [this] {
            update_core_bot_priority_preview();
        });
    // Loading comes last because it writes to the boxes and to the status label, even when it
    // fails.
    load_core_bot_settings();
}

// Creates a box with the page as temporary parent. The range is set before any value arrives, so
// later setValue calls are held within it.
QSpinBox*
CorePriorityPage::priority_box(const char* name, const QString& tooltip, int minimum, int maximum, int step)
{
    auto* spin = new QSpinBox(this);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setRange(minimum, maximum);
    spin->setSingleStep(step);
    spin->setSuffix(QStringLiteral(" punti"));
    spin->setToolTip(tooltip);
    // The upper limit of 999 is what marks a priority box here: the aging box, with 200, gets no
    // minimum width. Changing the limit of a priority box also drops its minimum width unless this
    // test changes as well.
    if (maximum == 999)
        spin->setMinimumWidth(ui::px(130, 104));
    spin->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return spin;
}

// Single source of the recommended numbers, used both as the second input when reading a
// configuration and as the content of a reset.
PriorityValues CorePriorityPage::core_bot_recommended_values() const
{
    return identities::fleet::recommended_priority_values(identities::scheduler::DEFAULT_RUNTIME_CONFIG());
}

// Takes the boxes as they stand, saved or not. It dereferences all of them, so it may be called
// only once the form is built.
PriorityValues CorePriorityPage::core_bot_priority_values_from_ui() const
{
    PriorityValues values;
    values.enabled = chk_core_scheduler_enabled->isChecked();
    values.aging = spin_core_aging_step->value();
    values.streaming = spin_core_priority_streaming->value();
    values.upload = spin_core_priority_upload->value();
    values.caption = spin_core_priority_caption->value();
    values.deletion = spin_core_priority_delete->value();
    values.download = spin_core_priority_download->value();
    return values;
}

// Shows the current form, including edits not yet saved. It also overwrites the status label, so a
// message meant to stay there has to be set after this call.
void CorePriorityPage::update_core_bot_priority_preview()
{
    // Value changes while the page is being built arrive before every box exists.
    if (spin_core_priority_streaming == nullptr || spin_core_priority_upload == nullptr ||
        spin_core_priority_caption == nullptr || spin_core_priority_delete == nullptr ||
        spin_core_priority_download == nullptr || spin_core_aging_step == nullptr ||
        lbl_core_bot_order == nullptr)
        return;
    const PriorityValues v = core_bot_priority_values_from_ui();
    lbl_core_priority_streaming_value->setText(QString::number(v.streaming));
    lbl_core_priority_upload_value->setText(QString::number(v.upload));
    lbl_core_priority_messages_value->setText(QString::number(v.caption) + QStringLiteral(" / ") +
                                              QString::number(v.deletion));
    lbl_core_priority_download_value->setText(QString::number(v.download));
    lbl_core_bot_order->setText(QString::fromStdString(identities::fleet::priority_order_line(v)));
    lbl_core_bot_status->setText(QString::fromStdString(identities::fleet::priority_status_line(v)));
}

// Each box that really changes emits its signal, so the preview may run several times on a mix of
// old and new values until the last one is set. The boxes clamp to their range: a stored priority
// of 1500 appears as 999, and a later save sends 999.
void CorePriorityPage::set_values(const PriorityValues& values)
{
    chk_core_scheduler_enabled->setChecked(values.enabled);
    spin_core_priority_streaming->setValue(static_cast<int>(values.streaming));
    spin_core_priority_upload->setValue(static_cast<int>(values.upload));
    spin_core_priority_caption->setValue(static_cast<int>(values.caption));
    spin_core_priority_delete->setValue(static_cast<int>(values.deletion));
    spin_core_priority_download->setValue(static_cast<int>(values.download));
    spin_core_aging_step->setValue(static_cast<int>(values.aging));
}

void CorePriorityPage::load_core_bot_settings()
{
    // A missing hook is turned into an error result, so it takes the same path as a failed read.
    Result<json> config = m_hooks.read_config
                              ? m_hooks.read_config()
                              : Result<json>(Error(ErrorCode::unavailable, "scheduler assente"));
    // On failure the boxes keep their current values and only the status label changes.
    if (!config.ok()) {
        lbl_core_bot_status->setText(QStringLiteral("Priorita operazioni non disponibile: ") +
                                     QString::fromStdString(config.error().message));
        return;
    }
    set_values(identities::fleet::priority_values_from_config(*config, core_bot_recommended_values()));
    // Needed although the boxes trigger the preview themselves: setValue emits nothing when the
    // value stays the same, and an earlier message would then remain in the status label.
    update_core_bot_priority_preview();
}

// Sends the form as it stands. If the write fails the boxes keep the user's edits, so saving can
// be tried again, and neither the log nor the runtime refresh is reached.
void CorePriorityPage::save_core_bot_settings()
{
    const auto saved =
        m_hooks.save_config
            ? m_hooks.save_config(identities::fleet::priority_change(core_bot_priority_values_from_ui()))
            : Result<json>(Error(ErrorCode::unavailable, "scheduler assente"));
    if (!saved.ok()) {
        if (m_hooks.prompter != nullptr)
            m_hooks.prompter->show_box(ui::BoxKind::critical,
                                       this,
                                       QStringLiteral("Priorità Operazioni"),
                                       QStringLiteral("Salvataggio priorita fallito:\n") +
                                           QString::fromStdString(saved.error().message));
        return;
    }
    // The boxes have not changed, so no signal fires; this call replaces an older status message,
    // such as the one left by a reset.
    update_core_bot_priority_preview();
    if (m_hooks.log)
        m_hooks.log(QStringLiteral("Priorita operazioni salvate nel runtime centrale."));
    if (m_hooks.refresh_runtime)
        m_hooks.refresh_runtime();
}

// Stores the recommended values at once, without asking, and edits not yet saved are lost when it
// succeeds. When the write fails the boxes are left untouched.
void CorePriorityPage::reset_core_bot_settings()
{
    const auto saved =
        m_hooks.save_config
            ? m_hooks.save_config(identities::fleet::priority_change(core_bot_recommended_values()))
            : Result<json>(Error(ErrorCode::unavailable, "scheduler assente"));
    if (!saved.ok()) {
        if (m_hooks.prompter != nullptr)
            m_hooks.prompter->show_box(ui::BoxKind::critical,
                                       this,
                                       QStringLiteral("Priorità Operazioni"),
                                       QStringLiteral("Ripristino priorita fallito:\n") +
                                           QString::fromStdString(saved.error().message));
        return;
    }
    // Reading back instead of setting the boxes directly makes the form show what the
    // configuration now returns.
    load_core_bot_settings();
    // Has to follow the load, whose preview writes the same label and would erase this message.
    lbl_core_bot_status->setText(
        QStringLiteral("Priorita ripristinate alla configurazione raccomandata della VPS."));
    if (m_hooks.log)
        m_hooks.log(QStringLiteral("Priorita operazioni ripristinate ai valori raccomandati."));
    // Runs only after a successful write, as in the save, so the refresh starts when the new
    // values are already stored.
    if (m_hooks.refresh_runtime)
        m_hooks.refresh_runtime();
}

} // namespace qv::pages::settings::bot_fleet
