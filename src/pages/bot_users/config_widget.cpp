/*
 * Shows the bot's config.json as a form, writes the edited values back and, after a save, can
 * verify the required channels. The constructor builds the widgets and starts a threaded load; its
 * result fills m_loaded and m_session, from which show_config sets the form. A save runs the other
 * way: on_save validates, collect_fields lays the form over a copy of m_loaded, and write stores
 * it on a thread, rereads the file and shows it again. Flags for loading, saving, checking and
 * testing gate the buttons and idle(). m_shown_credentials and m_shown_numbers remember what the
 * form displayed, so that values nobody touched go back as they were loaded.
 */
#include "pages/bot_users/config_widget.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/text/bool_text.h"
#include "base/text/unicode.h"
#include "bot/admin/catalog_url.h"
#include "identities/bot_tokens.h"
#include "pages/bot_users/bot_ui_helpers.h"
#include "pages/settings/save_thread.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/bot_plugin_config.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"

namespace qv::pages::bot_users {

namespace {

namespace doc = storage::settings;
using ojson = nlohmann::ordered_json;

const QString kGuideColour = QStringLiteral("color: #5b6b84;");

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// Turns a JSON value into the text of a line edit: a string comes without its quotes, null or a
// missing key as empty text, anything else as its JSON form, so the number 12345 gives "12345".
// Strings must be taken before dump(), which would put them in quotes.
std::string text_of(const ojson& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

// Reads a check box state leniently, since a hand-edited file may hold 1 or a text where a boolean
// is expected. Numbers count as true unless they are zero; null, a missing key, an array or an
// object count as false.
bool flag_of(const ojson& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        // A text that parse_bool_or does not recognise falls back to false.
        return text::parse_bool_or(text::trim_unicode(value.get<std::string>()), false);
    }
    return false;
}

/// A number, or a numeric text; none otherwise.
std::optional<double> number_of(const ojson& value)
{
    if (value.is_number())
        return value.get<double>();
    // Booleans are accepted too, as 1 and 0.
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        // std::stod throws on text without a leading number and on values out of range; both end
        // as "no number" through the empty catch.
        try {
            std::size_t used = 0;
            const std::string text(text::trim_unicode(value.get<std::string>()));
            const double parsed = std::stod(text, &used);
            // stod stops at the first character it cannot use, so "12abc" parses as 12 with used
            // == 2; comparing with the full length of 5 rejects it. The isfinite test rejects
            // "inf" and "nan", which stod accepts.
            if (used == text.size() && std::isfinite(parsed))
                return parsed;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Gives null for a missing key, so callers handle an absent key and an explicit null alike. The
// result is a copy: changing it does not change the document.
ojson value_at(const ojson& config, const std::string& key)
{
    const auto it = config.find(key);
    return it == config.end() ? ojson() : *it;
}

// Returns a form without a parent. The caller must hand it to a widget with setLayout or to
// another layout with addLayout, which then owns it and adopts the widgets in its rows.
QFormLayout* make_form()
{
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setHorizontalSpacing(px(12));
    form->setVerticalSpacing(px(8));
    return form;
}

QLabel* guide_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(kGuideColour);
    return label;
}

// A known outcome wins over busy. Comparing the optional with a bool is false while it is empty,
// so the hourglass or the bare message is reached when no outcome is given.
QString prefixed(const QString& message, std::optional<bool> ok, bool busy)
{
    if (ok == true)
        return QStringLiteral("✅ ") + message;
    if (ok == false)
        return QStringLiteral("⚠️ ") + message;
    if (busy)
        return QStringLiteral("⏳ ") + message;
    return message;
}

// One row of the anti-spam box. build() makes a spin box from it, and its key ties that box to the
// entry under "anti_spam" in the document.
struct AntiSpamRow
{
    const char* label;
    // Also the suffix of the box's object name.
    const char* key;
    // Chooses between QDoubleSpinBox and QSpinBox; collect_fields later tells by the box's class
    // whether to save an integer.
    bool decimal;
    // Read for decimal rows, as is step; a whole-number box keeps Qt's default step of 1.
    int decimals;
    double min;
    double max;
    double step;
};

// The order here is the order on the page. A new row needs a numeric default under "anti_spam" in
// default_plugin_config(), because show_config reads it from a const object without looking
// whether the key exists. The two jitter keys are also named in collect_fields.
constexpr AntiSpamRow kAntiSpamRows[] = {
    {"Messaggi globali/sec:", "global_msgs_per_sec", true, 2, 1.0, 200.0, 0.5},
    {"Messaggi per chat/sec:", "per_chat_msgs_per_sec", true, 3, 0.1, 5.0, 0.05},
    {"Messaggi per gruppo/min:", "per_group_msgs_per_min", false, 0, 1, 200, 1},
    {"Jitter minimo (ms):", "jitter_ms_min", false, 0, 0, 5000, 1},
    {"Jitter massimo (ms):", "jitter_ms_max", false, 0, 0, 5000, 1},
    {"Retry consecutivi (RPCError):", "max_consecutive_retries", false, 0, 0, 10, 1},
    {"Finestra antiflood utente (sec):", "user_window_seconds", false, 0, 5, 600, 1},
    {"Azioni max per finestra (utente):", "user_max_hits", false, 0, 1, 100, 1},
    {"Adaptive decay (sec):", "adaptive_decay_secs", false, 0, 10, 3600, 1},
    {"Adaptive min rate (chat/sec):", "adaptive_min_rate", true, 3, 0.05, 5.0, 0.05},
    {"Adaptive step down (x):", "adaptive_step_down", true, 2, 0.1, 1.0, 0.05},
    {"Adaptive step up (x):", "adaptive_step_up", true, 2, 1.0, 2.0, 0.01},
    {"Adaptive max rate (chat/sec):", "adaptive_max_rate", true, 3, 0.1, 5.0, 0.05},
};

// Reads either kind of spin box as a double, which holds every int exactly; any other widget gives
// 0.
double box_value(const QWidget* box)
{
    if (const auto* real = qobject_cast<const QDoubleSpinBox*>(box))
        return real->value();
    if (const auto* whole = qobject_cast<const QSpinBox*>(box))
        return whole->value();
    return 0.0;
}

// The counterpart of box_value. A decimal box also rounds to its number of decimals, so what it
// reads back can differ from the value passed in; show_config relies on reading it back.
void set_box_value(QWidget* box, double value)
{
    // A value outside the range shows as the nearest bound (the spin boxes clamp).
    if (auto* real = qobject_cast<QDoubleSpinBox*>(box))
        real->setValue(value);
    else if (auto* whole = qobject_cast<QSpinBox*>(box))
        whole->setValue(static_cast<int>(std::lround(std::clamp(value, -2e9, 2e9))));
}

// The default reader of the account's credentials, called on the load thread by reload(). It gives
// nothing when the row cannot be read (logged), when there is no row, or when the store returns no
// session.
std::optional<AccountCredentials> credentials_from_index()
{
    auto store = storage::sessions::TelegramSessionStore::current();
    const auto stored = store.load_stored_row();
    if (!stored.ok()) {
        log::get("bot")->error("Errore caricamento session da DB: {}", stored.error().message);
        return std::nullopt;
    }
    if (!stored.value())
        return std::nullopt;
    const auto login = store.load_session();
    if (!login)
        return std::nullopt;
    AccountCredentials out;
    out.phone = login->phone;
    out.api_id = login->api_id;
    out.api_hash = login->api_hash;
    // Taken from the phone as the stored row holds it, not from the login above. When set,
    // collect_fields does not put the account's API pair into config.json.
    out.encrypted = stored.value()->phone.rfind("gAAAAA", 0) == 0;
    return out;
}

/// What the editor reads at its opening, on its thread.
struct Opening
{
    doc::LoadedPluginConfig loaded;
    // Empty when the reader found no account; the form then works from config.json alone.
    std::optional<AccountCredentials> session;
};

// What the save thread hands back to the GUI thread.
struct Written
{
    // Starts as an error, so a Written that never reached save_whole reads as a failed save.
    Result<doc::SaveWholeOutcome> saved = Error(ErrorCode::unknown, "not run");
    // Filled after a successful save; a failed one leaves it empty and the form keeps its old
    // m_loaded.
    doc::LoadedPluginConfig reread;
};

} // namespace

// Fills in the services that were left empty, then builds the form before anything touches it:
// reload() at once calls update_enabled, which needs the buttons. The form shows its initial
// values until the load answers.
ConfigWidget::ConfigWidget(ConfigWidgetServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    m_path = m_services.config_path.empty() ? doc::get_config_path() : m_services.config_path;
    if (!m_services.read_credentials)
        m_services.read_credentials = credentials_from_index;
    if (!m_services.hand_token)
        m_services.hand_token = [](const std::string& token, bool auto_start) {
            return identities::save_primary_bot_token(token, auto_start, false);
        };
    // Must equal the text that build() puts into the three credential fields; otherwise
    // collect_fields would take the mask for something typed.
    m_shown_credentials[0] = m_shown_credentials[1] = m_shown_credentials[2] = QString::fromLatin1(MASK);
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T")), this);
    // Fires while the focus is on this page or one of its children, so other pages can use the
    // same keys.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &ConfigWidget::toggle_editable);
    build();
    // A new check box is unchecked and has sent no toggled signal, so the dependent auto-approve
    // box is disabled by hand here.
    on_toggle_registration(m_allow_registration->isChecked());
    reload();
}

ConfigWidget::~ConfigWidget() = default;

// False while any of the four background jobs runs: load, save, channel check or catalog test.
bool ConfigWidget::idle() const
{
    return !m_loading && !m_saving && !m_checking && !m_testing;
}

// Creates the widgets and their connections, once, from the constructor. Most widgets are made
// without a parent and get one when their layout is installed on a widget. The object names are
// part of the style: the sheet below selects several of them by name.
void ConfigWidget::build()
{
    setObjectName(QStringLiteral("botConfigRoot"));
    const auto tokens = ui::theme_tokens(ui::is_dark_mode());
    // The length is passed explicitly, so the colour text need not end in a null character.
    const auto c = [&](std::string_view name) {
        const auto v = tokens.color(name);
        return QString::fromUtf8(v.data(), static_cast<int>(v.size()));
    };
    // Each arg() call fills the lowest placeholder numbers still left, so the order of the calls
    // has to follow the numbering: the first call fills %1 to %4, radius_lg %5, the two px(12) %6
    // and %7, and so on to %16. Adding a placeholder in the middle means renumbering the later
    // ones.
    setStyleSheet(
        QStringLiteral(
            "QWidget#botConfigRoot, QWidget#botConfigContent { background: %1; color: %2; }"
            "QScrollArea#botConfigScroll { background: %1; border: none; }"
            "QScrollArea#botConfigScroll > QWidget > QWidget { background: %1; }"
            "QGroupBox { background: %3; border: 1px solid %4; border-radius: %5px; margin-top: %6px;"
            " padding: %7px; color: %8; font-weight: 700; }"
            "QGroupBox::title { subcontrol-origin: margin; left: %7px; padding: 0px %9px; background: %1;"
            " color: %8; }"
            "QLabel { color: %2; }"
            "QPushButton[active=\"true\"], QPushButton:checked { background: %10; border-color: %11; color: "
            "%12; }"
            "QProgressBar#botMembershipProgress { min-height: %13px; border: 1px solid %4; border-radius: "
            "%14px;"
            " background: %15; color: %8; font-weight: 700; text-align: center; }"
            "QProgressBar#botMembershipProgress::chunk { border-radius: %14px; background: %16; }")
            .arg(c("app_bg"), c("text"), c("surface"), c("border_soft"))
            .arg(tokens.radius_lg)
            .arg(px(12))
            .arg(px(12))
            .arg(c("title"))
            .arg(px(6))
            .arg(c("primary_soft"), c("info_border"), c("info_text"))
            .arg(px(30))
            .arg(tokens.radius)
            .arg(c("surface_alt"), c("warning_border")));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);
    root->setSpacing(10);
    root->addWidget(
        bot_header(QStringLiteral("Configurazione Bot"),
                   QStringLiteral("Token, avvio automatico, registrazione utenti e limiti di invio."),
                   "config"));
    // Stays hidden unless show_config finds that the file does not parse.
    m_banner = new QLabel;
    m_banner->setObjectName(QStringLiteral("botConfigBanner"));
    m_banner->setWordWrap(true);
    m_banner->setProperty("qv_role", QStringLiteral("warning"));
    m_banner->setStyleSheet(QStringLiteral("QLabel#botConfigBanner { background: %1; border: 1px solid %2;"
                                           " border-radius: %3px; padding: %4px; color: %5; }")
                                .arg(c("warning_bg"), c("warning_border"))
                                .arg(tokens.radius)
                                .arg(px(8))
                                .arg(c("title")));
    m_banner->hide();
    root->addWidget(m_banner);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("botConfigScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root->addWidget(scroll, 1);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("botConfigContent"));
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(px(10), px(8), px(10), px(12));
    column->setSpacing(px(10));
    scroll->setWidget(content);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* view = icon_button(QStringLiteral("Visualizza dati"), "info", "info");
    view->setObjectName(QStringLiteral("botViewData"));
    connect(view, &QPushButton::clicked, this, &ConfigWidget::on_view_data);
    actions->addWidget(view);
    column->addLayout(actions);

    auto* form = make_form();
    form->setFormAlignment(Qt::AlignTop);
    // A credential field starts locked and holds the mask text; on_view_data or toggle_editable
    // opens it. None of the three is filled by show_config.
    const auto credential = [&](const char* name) {
        auto* edit = new QLineEdit(QString::fromLatin1(MASK));
        edit->setObjectName(QString::fromLatin1(name));
        edit->setReadOnly(true);
        edit->setEchoMode(QLineEdit::Password);
        return edit;
    };
    m_phone = credential("botPhone");
    m_api_id = credential("botApiId");
    m_api_hash = credential("botApiHash");
    form->addRow(QStringLiteral("Telefono:"), m_phone);
    form->addRow(QStringLiteral("API ID:"), m_api_id);
    form->addRow(QStringLiteral("API Hash:"), m_api_hash);

    m_token = new QLineEdit;
    m_token->setObjectName(QStringLiteral("botTokenEdit"));
    m_token->setEchoMode(QLineEdit::Password);
    // The line edit owns this action, so it lives as long as the field it reveals.
    auto* reveal = m_token->addAction(make_icon("security"), QLineEdit::TrailingPosition);
    reveal->setObjectName(QStringLiteral("botTokenReveal"));
    reveal->setText(QStringLiteral("Mostra"));
    reveal->setToolTip(QStringLiteral("Mostra"));
    reveal->setCheckable(true);
    connect(reveal, &QAction::toggled, this, [this, reveal](bool shown) {
        m_token->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setText(shown ? QStringLiteral("Nascondi") : QStringLiteral("Mostra"));
        reveal->setToolTip(reveal->text());
    });
    form->addRow(QStringLiteral("Bot Token:"), m_token);
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("botNameEdit"));
    form->addRow(QStringLiteral("Bot Name:"), m_name);
    m_auto_start = new QCheckBox(QStringLiteral("Avvia bot all'apertura di Quiverly"));
    m_auto_start->setObjectName(QStringLiteral("botAutoStart"));
    form->addRow(QStringLiteral("Avvio automatico:"), m_auto_start);
    m_mode = new QComboBox;
    m_mode->setObjectName(QStringLiteral("botMode"));
    // show_config and collect_fields use the positions: index 0 is "private", index 1 "public".
    // Reordering the items would change the saved mode.
    m_mode->addItems({QStringLiteral("Privato"), QStringLiteral("Pubblico")});
    form->addRow(QStringLiteral("Modalità:"), m_mode);

    auto* registration = new QWidget;
    auto* registration_row = new QHBoxLayout(registration);
    registration_row->setContentsMargins(0, 0, 0, 0);
    registration_row->setSpacing(px(14));
    m_allow_registration = new QCheckBox;
    m_allow_registration->setObjectName(QStringLiteral("botAllowRegistration"));
    m_auto_approve = new QCheckBox(QStringLiteral("Autoapprova utenti"));
    m_auto_approve->setObjectName(QStringLiteral("botAutoApprove"));
    m_auto_approve->setToolTip(
        QStringLiteral("Approva automaticamente solo utenti standard. I Premium restano sempre manuali."));
    registration_row->addWidget(m_allow_registration);
    registration_row->addWidget(m_auto_approve);
    registration_row->addStretch(1);
    // Keeps the auto-approve box in step both for clicks and when show_config changes the state.
    connect(m_allow_registration, &QCheckBox::toggled, this, &ConfigWidget::on_toggle_registration);
    form->addRow(QStringLiteral("Permetti registrazione:"), registration);

    // "Accesso obbligatorio da canale"
    auto* membership = new QGroupBox(QStringLiteral("Accesso obbligatorio da canale"));
    auto* membership_form = make_form();
    m_membership_enabled = new QCheckBox(QStringLiteral("Rendi obbligatorio per accedere al bot"));
    m_membership_enabled->setObjectName(QStringLiteral("botMembershipEnabled"));
    m_membership_enabled->setToolTip(
        QStringLiteral("Se attivo, ogni comando o pulsante oltre /start richiede che "
                       "l'utente sia membro dei canali indicati."));
    membership_form->addRow(QStringLiteral("Controllo iscrizione:"), m_membership_enabled);
    m_channels = new QPlainTextEdit;
    m_channels->setObjectName(QStringLiteral("botMembershipChannels"));
    m_channels->setMinimumHeight(px(88));
    m_channels->setPlaceholderText(QStringLiteral("-1001234567890\n@nomecanale\nhttps://t.me/nomecanale"));
    m_channels->setToolTip(
        QStringLiteral("Inserisci un canale per riga o separali con virgole. Il bot deve essere "
                       "nel canale, meglio se admin, per verificare gli utenti."));
    membership_form->addRow(QStringLiteral("Canali richiesti:"), m_channels);
    auto* check = new QWidget;
    auto* check_column = new QVBoxLayout(check);
    check_column->setContentsMargins(0, 0, 0, 0);
    check_column->setSpacing(px(6));
    m_membership_label =
        new QLabel(QStringLiteral("Il controllo parte automaticamente dopo il salvataggio."));
    m_membership_label->setObjectName(QStringLiteral("botMembershipStatus"));
    m_membership_label->setWordWrap(true);
    m_membership_label->hide();
    // Serves twice: as progress during the channel check, with one step per channel, and
    // afterwards as a full or empty bar with a result text. For that reason each use sets range,
    // value and format anew.
    m_membership_bar = new QProgressBar;
    m_membership_bar->setObjectName(QStringLiteral("botMembershipProgress"));
    m_membership_bar->setRange(0, 100);
    m_membership_bar->setValue(0);
    m_membership_bar->setTextVisible(true);
    m_membership_bar->hide();
    check_column->addWidget(m_membership_label);
    check_column->addWidget(m_membership_bar);
    membership_form->addRow(QStringLiteral("Verifica canali:"), check);
    membership->setLayout(membership_form);
    form->addRow(membership);

    // "Guarda su App"
    auto* app = new QGroupBox(QStringLiteral("Guarda su App"));
    auto* app_form = make_form();
    m_app_access = new QComboBox;
    m_app_access->setObjectName(QStringLiteral("botAppAccess"));
    // The second argument is the value stored in config.json; loading finds the item through it
    // and saving writes it, so the visible text can change freely. The first item is also the
    // fallback for a value that is not in the list.
    m_app_access->addItem(QStringLiteral("Disattivato"), QStringLiteral("disabled"));
    m_app_access->addItem(QStringLiteral("Solo utenti Premium"), QStringLiteral("premium"));
    m_app_access->addItem(QStringLiteral("Utenti classici e Premium"), QStringLiteral("approved"));
    m_app_access->setToolTip(
        QStringLiteral("Decide chi vede e puo' usare il pulsante Guarda su App nelle cartelle "
                       "Film/Serie TV esportabili."));
    app_form->addRow(QStringLiteral("Visibilita' pulsante:"), m_app_access);
    app_form->addRow(
        QStringLiteral("Regola:"),
        guide_label(QStringLiteral(
            "Con 'Disattivato' il bot non mostra Guarda su App ne' App Streaming. Con 'Solo utenti "
            "Premium' il pulsante non compare agli utenti classici. Con 'Utenti classici e Premium' "
            "basta che l'utente sia registrato, approvato e non bannato.")));
    app->setLayout(app_form);
    form->addRow(app);

    // "Catalogo MiniApp avanzato"
    auto* catalog = new QGroupBox(QStringLiteral("Catalogo MiniApp avanzato"));
    auto* catalog_form = make_form();
    auto* url_row_widget = new QWidget;
    auto* url_row = new QHBoxLayout(url_row_widget);
    url_row->setContentsMargins(0, 0, 0, 0);
    url_row->setSpacing(px(8));
    m_catalog_url = new QLineEdit;
    m_catalog_url->setObjectName(QStringLiteral("botCatalogUrl"));
    m_catalog_url->setClearButtonEnabled(true);
    m_catalog_url->setPlaceholderText(
        QStringLiteral("https://catalogo.example.com oppure https://media.example.org"));
    m_catalog_url->setToolTip(QStringLiteral(
        "Opzionale: serve solo per la MiniApp avanzata. La lista standard usa Telegraph automaticamente."));
    m_catalog_test = icon_button(QStringLiteral("Test connessione"), "search", "info");
    m_catalog_test->setObjectName(QStringLiteral("botCatalogTest"));
    m_catalog_test->setToolTip(
        QStringLiteral("Verifica HTTPS e raggiungibilita' del catalogo da questa macchina."));
    connect(m_catalog_test, &QPushButton::clicked, this, &ConfigWidget::on_catalog_url_test);
    url_row->addWidget(m_catalog_url, 1);
    url_row->addWidget(m_catalog_test);
    catalog_form->addRow(QStringLiteral("URL pubblico catalogo:"), url_row_widget);
    catalog_form->addRow(QStringLiteral("Guida:"),
                         guide_label(QStringLiteral(
                             "Opzionale: lascia vuoto per usare la lista Telegraph automatica, senza No-IP e "
                             "senza porte aperte. Se vuoi la MiniApp self-hosted, inserisci una base URL "
                             "HTTPS pubblica, esempio https://catalogo.example.com. Quiverly aggiunge "
                             "automaticamente /catalog.")));
    auto* catalog_state = new QWidget;
    auto* catalog_column = new QVBoxLayout(catalog_state);
    catalog_column->setContentsMargins(0, 0, 0, 0);
    catalog_column->setSpacing(px(6));
    m_catalog_label = new QLabel;
    m_catalog_label->setObjectName(QStringLiteral("botCatalogStatus"));
    m_catalog_label->setWordWrap(true);
    m_catalog_label->hide();
    m_catalog_bar = new QProgressBar;
    // A range of 0 to 0 makes Qt draw a moving busy bar, which fits a test that reports no steps.
    m_catalog_bar->setRange(0, 0);
    m_catalog_bar->setTextVisible(false);
    m_catalog_bar->hide();
    catalog_column->addWidget(m_catalog_label);
    catalog_column->addWidget(m_catalog_bar);
    catalog_form->addRow(QStringLiteral("Stato:"), catalog_state);
    catalog->setLayout(catalog_form);
    form->addRow(catalog);

    // "TMDB metadata bot"
    auto* tmdb = new QGroupBox(QStringLiteral("TMDB metadata bot"));
    auto* tmdb_form = make_form();
    m_tmdb_key = new QLineEdit;
    m_tmdb_key->setObjectName(QStringLiteral("botTmdbKey"));
    m_tmdb_key->setClearButtonEnabled(true);
    m_tmdb_key->setPlaceholderText(QStringLiteral("API key TMDB opzionale"));
    m_tmdb_key->setToolTip(
        QStringLiteral("Usata solo per arricchire nel bot le cartelle Film/Serie TV configurate."));
    tmdb_form->addRow(QStringLiteral("TMDB API Key:"), m_tmdb_key);
    m_tmdb_threshold = new QSpinBox;
    m_tmdb_threshold->setObjectName(QStringLiteral("botTmdbThreshold"));
    m_tmdb_threshold->setRange(50, 100);
    m_tmdb_threshold->setSuffix(QStringLiteral("%"));
    m_tmdb_threshold->setToolTip(
        QStringLiteral("Match minimo tra nome cartella e risultato TMDB. Default consigliato: 75%."));
    tmdb_form->addRow(QStringLiteral("Match minimo:"), m_tmdb_threshold);
    m_poster_cache = new QSpinBox;
    m_poster_cache->setObjectName(QStringLiteral("botPosterCache"));
    // A stored size outside this range is displayed at the nearest bound but saved as loaded
    // unless the box is changed: 20 in the file shows as 64 and stays 20.
    m_poster_cache->setRange(64, 102400);
    m_poster_cache->setSingleStep(128);
    m_poster_cache->setSuffix(QStringLiteral(" MB"));
    m_poster_cache->setToolTip(QStringLiteral(
        "Spazio massimo usato dalla cache locale delle copertine TMDB. Default consigliato: 1024 MB."));
    tmdb_form->addRow(QStringLiteral("Cache copertine:"), m_poster_cache);
    tmdb->setLayout(tmdb_form);
    form->addRow(tmdb);

    // "Pagamenti Telegram Stars"
    auto* stars = new QGroupBox(QStringLiteral("Pagamenti Telegram Stars"));
    auto* stars_form = make_form();
    m_stars = new QCheckBox(QStringLiteral("Abilita pagamenti Premium automatici con Telegram Stars"));
    m_stars->setObjectName(QStringLiteral("botStarsEnabled"));
    m_stars->setToolTip(QStringLiteral(
        "Se attivo, /premium mostra i piani configurati e attiva l'abbonamento dopo il pagamento Stars."));
    stars_form->addRow(QStringLiteral("Stato:"), m_stars);
    m_eur_per_star = new QDoubleSpinBox;
    m_eur_per_star->setObjectName(QStringLiteral("botEurPerStar"));
    m_eur_per_star->setDecimals(4);
    m_eur_per_star->setRange(0.0001, 100000.0);
    m_eur_per_star->setSingleStep(0.01);
    m_eur_per_star->setSuffix(QStringLiteral(" EUR / Star"));
    m_eur_per_star->setToolTip(QStringLiteral(
        "Valore contabile locale di una Star. Telegram incassa sempre in XTR; Quiverly lo usa per "
        "mostrare l'equivalente in euro e convertire i piani."));
    stars_form->addRow(QStringLiteral("Valore 1 Star:"), m_eur_per_star);
    stars_form->addRow(
        QStringLiteral("Guida:"),
        guide_label(QStringLiteral("Da qui abiliti solo il pagamento automatico. Prezzi, piani e "
                                   "offerte si gestiscono in Bot > Utenti Bot > Cassa.")));
    stars->setLayout(stars_form);
    form->addRow(stars);

    m_daily_enabled = new QCheckBox(QStringLiteral("Abilita limite download giornaliero"));
    m_daily_enabled->setObjectName(QStringLiteral("botDailyEnabled"));
    connect(m_daily_enabled, &QCheckBox::toggled, this, &ConfigWidget::on_toggle_daily);
    form->addRow(m_daily_enabled);
    m_daily_row = new QWidget;
    auto* daily = new QHBoxLayout(m_daily_row);
    daily->setContentsMargins(0, 0, 0, 0);
    daily->setSpacing(px(8));
    auto* daily_label = new QLabel(QStringLiteral("Limite download giornaliero per utente standard"));
    daily_label->setWordWrap(true);
    m_daily_limit = new QSpinBox;
    m_daily_limit->setObjectName(QStringLiteral("botDailyLimit"));
    m_daily_limit->setRange(1, 1000000);
    daily->addWidget(daily_label, 1);
    daily->addWidget(m_daily_limit);
    // The limit check box starts unchecked and sends no signal yet, so its row is hidden
    // explicitly.
    m_daily_row->setVisible(false);
    form->addRow(m_daily_row);
    column->addLayout(form);

    auto* anti = new QGroupBox(QStringLiteral("Anti-Spam & Rate Limit"));
    auto* anti_form = make_form();
    // One box for each table row, remembered in m_anti_spam with its key; loading and saving walk
    // that list and need no further code for a new row.
    for (const auto& row : kAntiSpamRows) {
        QWidget* box = nullptr;
        if (row.decimal) {
            auto* real = new QDoubleSpinBox;
            real->setDecimals(row.decimals);
            real->setRange(row.min, row.max);
            real->setSingleStep(row.step);
            box = real;
        } else {
            auto* whole = new QSpinBox;
            whole->setRange(static_cast<int>(row.min), static_cast<int>(row.max));
            box = whole;
        }
        box->setObjectName(QStringLiteral("botAntiSpam_") + QString::fromLatin1(row.key));
        auto* label = new QLabel(QString::fromUtf8(row.label));
        label->setWordWrap(true);
        anti_form->addRow(label, box);
        m_anti_spam.emplace_back(row.key, box);
    }
    anti->setLayout(anti_form);
    column->addWidget(anti);

    m_save = icon_button(QStringLiteral("Salva"), "backup", "success");
    m_save->setObjectName(QStringLiteral("botConfigSave"));
    connect(m_save, &QPushButton::clicked, this, &ConfigWidget::on_save);
    column->addWidget(m_save);
    column->addStretch(1);
    // Comes last because it uses the Save and Test buttons created above.
    update_enabled();
}

// Reads the account and the file on the m_io worker, then refills the form, replacing whatever was
// typed meanwhile. A call during a load or a save does nothing, which keeps the two jobs that
// share m_io from overlapping; a running channel check does not stop it.
void ConfigWidget::reload()
{
    if (m_loading || m_saving)
        return;
    m_loading = true;
    update_enabled();
    // The worker gets copies of the path and the reader and works without touching the widget's
    // members; the second function puts the result into them.
    settings::run_save_thread(
        m_io,
        this,
        QStringLiteral("botConfigLoad"),
        [path = m_path, read = m_services.read_credentials] {
            Opening opening;
            opening.session = read();
            opening.loaded = doc::load_for_edit(path, true);
            return opening;
        },
        [this](Opening opening) {
            m_loading = false;
            // Both members are set before show_config and the signal, so the form and the
            // listeners of loaded_changed see the new document.
            m_loaded = std::move(opening.loaded);
            m_session = std::move(opening.session);
            show_config();
            update_enabled();
            Q_EMIT loaded_changed();
        });
}

// Fills the form from m_loaded, after a load and after a successful save. It does not touch the
// credential fields: what they show, masked or open, stays. Missing or odd values are replaced for
// display, and m_shown_numbers records the result so that a save can tell display from edit.
void ConfigWidget::show_config()
{
    const ojson& config = m_loaded.config;
    // A file that does not parse still gets a filled form, but the banner stays up and on_save
    // will ask before replacing it.
    if (m_loaded.state == doc::PluginFileState::invalid) {
        m_banner->setText(
            qt("config.json non valido: " + m_loaded.invalid_reason + ". Il file non verrà sovrascritto."));
        m_banner->show();
    } else {
        m_banner->clear();
        m_banner->hide();
    }
    m_token->setText(qt(text_of(value_at(config, "bot_token"))));
    m_name->setText(qt(text_of(value_at(config, "bot_name"))));
    m_auto_start->setChecked(flag_of(value_at(config, "auto_start")));
    // Everything except exactly "private", a missing key included, shows as public.
    m_mode->setCurrentIndex(text_of(value_at(config, "mode")) == "private" ? 0 : 1);
    const bool allow = flag_of(value_at(config, "allow_registration"));
    m_allow_registration->setChecked(allow);
    // Auto-approval counts only together with registration; a file with registration off and
    // auto-approval on shows both off.
    m_auto_approve->setChecked(allow && flag_of(value_at(config, "auto_approve_registration")));
    // setChecked sends toggled just when the state changes, so the dependent box is updated
    // directly for the case where it did not.
    on_toggle_registration(allow);
    m_membership_enabled->setChecked(flag_of(value_at(config, "required_membership_enabled")));
    QStringList channels;
    for (const auto& channel : doc::normalize_plugin_value("required_membership_channels",
                                                           value_at(config, "required_membership_channels")))
        channels << qt(text_of(channel));
    m_channels->setPlainText(channels.join(QLatin1Char('\n')));
    const QString access =
        qt(doc::normalize_plugin_value("app_package_access_mode", value_at(config, "app_package_access_mode"))
               .get<std::string>());
    // findData gives -1 for a value without an item; the first entry, "disabled", is then
    // selected.
    const int access_index = m_app_access->findData(access);
    m_app_access->setCurrentIndex(access_index < 0 ? 0 : access_index);
    m_catalog_url->setText(qt(text_of(value_at(config, "BOT_CATALOG_PUBLIC_BASE_URL"))));
    m_tmdb_key->setText(qt(std::string(text::trim_unicode(text_of(value_at(config, "tmdb_api_key"))))));

    // Emptied first, since the list is rebuilt at each display and an old entry would let a save
    // compare against an outdated number.
    m_shown_numbers.clear();
    const auto show_number = [this](QWidget* box, double value) {
        set_box_value(box, value);
        // Records what the box reads after its own rounding and clamping, not the document's
        // number. With 0.12345 in a box of three decimals, 0.123 is recorded; at save time the box
        // still reads 0.123, so 0.12345 is kept.
        m_shown_numbers.emplace_back(box, box_value(box));
    };
    const auto threshold = number_of(value_at(config, "tmdb_match_threshold")).value_or(0.0);
    // Zero is treated like a missing or unreadable threshold and shows as 75, rather than as the
    // box's minimum of 50.
    show_number(m_tmdb_threshold, threshold == 0.0 ? 75.0 : threshold);
    show_number(m_poster_cache, number_of(value_at(config, "tmdb_poster_cache_mb")).value_or(1024.0));
    m_stars->setChecked(flag_of(value_at(config, "stars_payments_enabled")));
    show_number(m_eur_per_star,
                std::max(0.0001, number_of(value_at(config, "stars_eur_per_star")).value_or(0.01)));
    m_daily_enabled->setChecked(flag_of(value_at(config, "daily_download_limit_enabled")));
    // Called directly because an unchanged check box sends no signal.
    on_toggle_daily(m_daily_enabled->isChecked());
    show_number(m_daily_limit, number_of(value_at(config, "daily_download_limit")).value_or(100.0));
    const ojson anti = value_at(config, "anti_spam");
    const ojson defaults = doc::default_plugin_config()["anti_spam"];
    for (const auto& [key, box] : m_anti_spam) {
        // The fallback is per key: a partly filled anti_spam object keeps its own entries and
        // takes the defaults for the rest. An entry that is no number takes its default as well.
        const ojson value = anti.is_object() && anti.contains(key) ? anti[key] : defaults[key];
        show_number(box, number_of(value).value_or(defaults[key].get<double>()));
    }
}

// Must be called after every change of the flags, as nothing else refreshes the buttons. Save
// waits for load, save and channel check; the catalog test depends on m_testing alone and can run
// beside them.
void ConfigWidget::update_enabled()
{
    const bool ready = !m_loading && !m_saving && !m_checking;
    m_save->setEnabled(ready);
    m_catalog_test->setEnabled(!m_testing);
}

// Reveals the credentials read-only. The account session comes first; config.json is consulted
// when the session yields none of the three values, and then supplies the ID and the hash, not the
// phone. An API ID of 0 counts as missing.
void ConfigWidget::on_view_data()
{
    QString phone;
    QString api_id;
    QString api_hash;
    if (m_session) {
        phone = qt(m_session->phone);
        api_id = m_session->api_id != 0 ? QString::number(m_session->api_id) : QString();
        api_hash = qt(m_session->api_hash);
    }
    if (phone.isEmpty() && api_id.isEmpty() && api_hash.isEmpty()) {
        const ojson id = value_at(m_loaded.config, "api_id");
        api_id = id.is_null() ? QString() : qt(text_of(id));
        api_hash = qt(text_of(value_at(m_loaded.config, "api_hash")));
    }
    if (phone.isEmpty() && api_id.isEmpty() && api_hash.isEmpty()) {
        m_services.prompter->show_box(ui::BoxKind::information,
                                      this,
                                      QStringLiteral("Nessuna sessione"),
                                      QStringLiteral("Nessun dato disponibile."));
        return;
    }
    const QString values[3] = {phone, api_id, api_hash};
    QLineEdit* fields[3] = {m_phone, m_api_id, m_api_hash};
    for (int i = 0; i < 3; ++i) {
        fields[i]->setText(values[i]);
        fields[i]->setEchoMode(QLineEdit::Normal);
        fields[i]->setReadOnly(true);
        // Shown, not typed: a save keeps the document's own values.
        m_shown_credentials[i] = values[i];
    }
}

// Switches each of the three fields by its own state. Unlocking leaves the text as it is, so a
// masked field shows the mask itself until it is overtyped. Locking throws the typed text away.
void ConfigWidget::toggle_editable()
{
    QLineEdit* fields[3] = {m_phone, m_api_id, m_api_hash};
    for (int i = 0; i < 3; ++i) {
        if (fields[i]->isReadOnly()) {
            fields[i]->setReadOnly(false);
            fields[i]->setEchoMode(QLineEdit::Normal);
        } else {
            fields[i]->setReadOnly(true);
            fields[i]->setEchoMode(QLineEdit::Password);
            fields[i]->setText(QString::fromLatin1(MASK));
            // Recorded with the mask it now shows, so a save after locking finds no edit and keeps
            // the document's value.
            m_shown_credentials[i] = QString::fromLatin1(MASK);
        }
    }
}

// Turning registration off also clears auto-approval; turning it on again does not bring the tick
// back.
void ConfigWidget::on_toggle_registration(bool checked)
{
    m_auto_approve->setEnabled(checked);
    if (!checked)
        m_auto_approve->setChecked(false);
}

void ConfigWidget::on_toggle_daily(bool checked)
{
    m_daily_row->setVisible(checked);
}

// An empty message hides the label, while the bar follows busy alone. Passing neither busy nor
// text therefore clears the whole status.
void ConfigWidget::set_catalog_status(const QString& message, std::optional<bool> ok, bool busy)
{
    const QString text = message.trimmed();
    m_catalog_label->setVisible(!text.isEmpty());
    m_catalog_bar->setVisible(busy);
    if (!text.isEmpty())
        m_catalog_label->setText(prefixed(text, ok, busy));
}

// Unlike the catalog status, the bar stays visible once an outcome is known, because it then
// carries the result text. Callers set its range, value and format themselves.
void ConfigWidget::set_membership_status(const QString& message, std::optional<bool> ok, bool busy)
{
    const QString text = message.trimmed();
    if (text.isEmpty()) {
        m_membership_label->hide();
        m_membership_bar->hide();
        return;
    }
    m_membership_label->setText(prefixed(text, ok, busy));
    m_membership_label->show();
    m_membership_bar->setVisible(busy || ok.has_value());
}

// isHidden() tells whether the label itself was hidden; isVisible() would also be false while the
// page is not on screen, and the status would read as empty then. The next two getters work alike.
QString ConfigWidget::catalog_status() const
{
    return m_catalog_label->isHidden() ? QString() : m_catalog_label->text();
}

QString ConfigWidget::membership_status() const
{
    return m_membership_label->isHidden() ? QString() : m_membership_label->text();
}

QString ConfigWidget::banner_text() const
{
    return m_banner->isHidden() ? QString() : m_banner->text();
}

// Normalises the address, writes it back so the user sees what is tested, and starts the network
// test if the address is valid. A bad address is reported at once, even while an earlier test
// runs; a second test does not start until the first has ended.
void ConfigWidget::on_catalog_url_test()
{
    const std::string url = bot::admin::normalize_catalog_public_url(m_catalog_url->text().toStdString());
    m_catalog_url->setText(qt(url));
    const auto check = bot::admin::validate_catalog_public_url(url);
    if (!check.valid) {
        set_catalog_status(qt(check.text), false);
        return;
    }
    if (m_testing)
        return;
    if (!m_services.catalog_test) {
        set_catalog_status(QStringLiteral("Test connessione non disponibile in questa build."), false);
        return;
    }
    m_testing = true;
    update_enabled();
    set_catalog_status(
        QStringLiteral("Verifico HTTPS e raggiungibilita' del catalogo..."), std::nullopt, true);
    settings::run_save_thread(
        m_catalog_worker,
        this,
        QStringLiteral("botCatalogTest"),
        [test = m_services.catalog_test, url] { return test(url); },
        [this](CheckOutcome outcome) { on_catalog_finished(outcome.ok, qt(outcome.message)); });
}

// Clears the flag before refreshing the buttons; the status call then stops the busy bar, since
// busy is not passed.
void ConfigWidget::on_catalog_finished(bool ok, const QString& message)
{
    m_testing = false;
    update_enabled();
    set_catalog_status(message, ok);
}

// Builds the document to save from the form. On a bad API ID it sets error and returns null, so
// the caller must look at error before using the result. The catalog address is left as loaded
// here; on_save adds it once it is validated.
ojson ConfigWidget::collect_fields(QString& error) const
{
    const ojson& loaded = m_loaded.config;
    // Starting from the loaded document carries along the keys that have no field on this page.
    ojson fields = loaded;
    // The credentials: only what was typed into an unlocked field; the document's own values otherwise, so a
    // save never copies the account's (possibly encrypted) pair into the plain file behind the owner's back.
    const QString typed_id = m_api_id->text().trimmed();
    // Equal to what was displayed means not edited, whether that was the mask, the revealed ID or
    // an empty field. Emptying a field that showed something counts as an edit and fails the
    // number test below.
    if (typed_id != m_shown_credentials[1].trimmed()) {
        bool ok = false;
        const qlonglong id = typed_id.toLongLong(&ok);
        if (!ok) {
            error = QStringLiteral("API ID non valido.");
            return {};
        }
        fields["api_id"] = static_cast<std::int64_t>(id);
    }
    const QString typed_hash = m_api_hash->text().trimmed();
    // An emptied hash is stored as empty text and can then be filled from the account a few lines
    // below.
    if (typed_hash != m_shown_credentials[2].trimmed())
        fields["api_hash"] = typed_hash.toStdString();
    // A document without the pair takes the account's, unless the index keeps it encrypted.
    if (m_session && !m_session->encrypted) {
        if (value_at(fields, "api_id").is_null() && m_session->api_id != 0)
            fields["api_id"] = m_session->api_id;
        if (text_of(value_at(fields, "api_hash")).empty() && !m_session->api_hash.empty())
            fields["api_hash"] = m_session->api_hash;
    }

    fields["bot_token"] = m_token->text().trimmed().toStdString();
    fields["bot_name"] = m_name->text().trimmed().toStdString();
    fields["auto_start"] = m_auto_start->isChecked();
    fields["mode"] = m_mode->currentIndex() == 0 ? "private" : "public";
    const bool allow = m_allow_registration->isChecked();
    fields["allow_registration"] = allow;
    // Registration is checked again, so the saved pair is consistent whatever the state of the
    // dependent box.
    fields["auto_approve_registration"] = allow && m_auto_approve->isChecked();
    fields["required_membership_enabled"] = m_membership_enabled->isChecked();
    // Passes the raw text of the field; the same normaliser serves the loaded value in
    // show_config, so both directions follow one rule for splitting the list.
    fields["required_membership_channels"] =
        doc::normalize_plugin_value("required_membership_channels", m_channels->toPlainText().toStdString());
    fields["app_package_access_mode"] = doc::normalize_plugin_value(
        "app_package_access_mode", m_app_access->currentData().toString().toStdString());
    fields["tmdb_api_key"] = m_tmdb_key->text().trimmed().toStdString();

    // An untouched box saves the loaded value (its own rounding or range is no edit).
    const auto number = [this](QWidget* box, const ojson& before, bool whole) -> ojson {
        for (const auto& [shown_box, shown] : m_shown_numbers)
            if (shown_box == box && shown == box_value(box) && !before.is_null())
                return before;
        // Stored as an integer, giving 75 in the file instead of 75.0.
        if (whole)
            return static_cast<std::int64_t>(std::llround(box_value(box)));
        return box_value(box);
    };
    fields["tmdb_match_threshold"] = number(m_tmdb_threshold, value_at(loaded, "tmdb_match_threshold"), true);
    fields["tmdb_poster_cache_mb"] = number(m_poster_cache, value_at(loaded, "tmdb_poster_cache_mb"), true);
    fields["stars_payments_enabled"] = m_stars->isChecked();
    fields["stars_eur_per_star"] = number(m_eur_per_star, value_at(loaded, "stars_eur_per_star"), false);
    fields["daily_download_limit_enabled"] = m_daily_enabled->isChecked();
    fields["daily_download_limit"] = number(m_daily_limit, value_at(loaded, "daily_download_limit"), true);
    const ojson anti_loaded = value_at(loaded, "anti_spam");
    // Built afresh from the table's rows, so it holds exactly their keys, in page order.
    ojson anti = ojson::object();
    for (const auto& [key, box] : m_anti_spam) {
        const ojson before =
            anti_loaded.is_object() && anti_loaded.contains(key) ? anti_loaded[key] : ojson();
        anti[key] = number(box, before, qobject_cast<QSpinBox*>(box) != nullptr);
    }
    // Read through number_of because an untouched entry may still be numeric text.
    const auto low = number_of(anti["jitter_ms_min"]);
    const auto high = number_of(anti["jitter_ms_max"]);
    // A reversed pair is put in order without a message: minimum 300 and maximum 100 are saved as
    // 100 and 300. Both keys exist by now thanks to the loop, so these lookups insert nothing;
    // ordered_json keeps its entries in a vector, and an insertion could invalidate the other
    // reference.
    if (low && high && *low > *high)
        std::swap(anti["jitter_ms_min"], anti["jitter_ms_max"]);
    fields["anti_spam"] = std::move(anti);
    return fields;
}

// Checks everything before writing: token, API ID, catalog address, and last the question about an
// unparsable file, so nobody is asked about replacing it for input that would be refused anyway.
// Each early return leaves the file alone and sends no save_finished.
void ConfigWidget::on_save()
{
    // Checked here too, since the method can be called without going through the disabled button.
    if (m_loading || m_saving || m_checking)
        return;
    const QString token = m_token->text().trimmed();
    if (token.isEmpty()) {
        m_services.prompter->show_box(ui::BoxKind::warning,
                                      this,
                                      QStringLiteral("Errore"),
                                      QStringLiteral("Il Bot Token non può essere vuoto."));
        return;
    }
    QString error;
    ojson fields = collect_fields(error);
    if (!error.isEmpty()) {
        m_services.prompter->show_box(ui::BoxKind::warning, this, QStringLiteral("Errore"), error);
        return;
    }
    const auto check = bot::admin::validate_catalog_public_url(m_catalog_url->text().toStdString());
    if (!check.valid) {
        m_services.prompter->show_box(
            ui::BoxKind::warning, this, QStringLiteral("Catalogo MiniApp"), qt(check.text));
        set_catalog_status(qt(check.text), false);
        return;
    }
    // The text field of the check has two roles: the error message for a refused address, the
    // address to store for an accepted one.
    m_catalog_url->setText(qt(check.text));
    fields["BOT_CATALOG_PUBLIC_BASE_URL"] = check.text;

    bool replace_invalid = false;
    if (m_loaded.state == doc::PluginFileState::invalid) {
        // The file holds bytes that do not parse (the token among them, perhaps): replaced only on a yes,
        // and kept aside first.
        replace_invalid = m_services.prompter->ask_yes_no(
            this,
            QStringLiteral("config.json non valido"),
            qt("config.json non valido: " + m_loaded.invalid_reason +
               ".\nSostituirlo con i valori mostrati? Il contenuto attuale verrà conservato in una copia."),
            false);
        if (!replace_invalid)
            return;
    }
    write(std::move(fields), replace_invalid, true);
}

// Saves on the m_io worker, then either reports the result or goes on to the channel check.
// Callers must have ruled out a running load or save. save_finished is sent once on each path:
// here on failure or when no check follows, otherwise by the membership methods.
void ConfigWidget::write(ojson fields, bool replace_invalid, bool check_after)
{
    m_saving = true;
    update_enabled();
    doc::SaveWholeOptions options;
    options.replace_invalid = replace_invalid;
    // The worker gets the form's values and a copy of the document they were based on; save_whole
    // takes both.
    settings::run_save_thread(
        m_io,
        this,
        QStringLiteral("botConfigSave"),
        [path = m_path,
         loaded = m_loaded,
         fields = std::move(fields),
         options,
         hand = m_services.hand_token] {
            Written out;
            out.saved = doc::save_whole(path, loaded, fields, options);
            if (out.saved.ok()) {
                const auto& written = out.saved.value().written;
                // Token and start flag come from the document that was written, not from the form,
                // so the registry is given what the file holds.
                const std::string token = text_of(value_at(written, "bot_token"));
                // Runs only after a successful save. A failure here is logged and the save still
                // counts as done, because the file is already written.
                if (!token.empty() && !hand(token, flag_of(value_at(written, "auto_start"))))
                    log::get("bot")->warn("Registry bot token non sincronizzato completamente.");
                // What the editor shows next: the file as it now stands, with its stamp.
                out.reread = doc::load_for_edit(path, false);
            }
            return out;
        },
        [this, check_after](Written out) {
            m_saving = false;
            if (!out.saved.ok()) {
                const std::string why = out.saved.error().message;
                log::get("bot")->error("Errore salvataggio config.json: {}", why);
                // Comes before the message box, so Save is enabled again for another try. m_loaded
                // and the typed values stay as they were.
                update_enabled();
                m_services.prompter->show_box(ui::BoxKind::critical,
                                              this,
                                              QStringLiteral("Errore"),
                                              QStringLiteral("Non posso salvare config.json:\n") + qt(why));
                Q_EMIT save_finished(false);
                return;
            }
            // The next save must start from the document as it now is; keeping the old one would
            // compare against a stamp the file no longer has.
            m_loaded = std::move(out.reread);
            show_config();
            update_enabled();
            // Marks the new document, not the end of the save: a channel check may still follow,
            // and save_finished comes after it.
            Q_EMIT loaded_changed();
            const ojson& written = m_loaded.config;
            std::vector<std::string> channels;
            // A missing key comes back as null, which iterates as empty, so the list stays empty
            // and no check starts.
            for (const auto& channel : value_at(written, "required_membership_channels"))
                channels.push_back(text_of(channel));
            if (check_after && flag_of(value_at(written, "required_membership_enabled")) &&
                !channels.empty()) {
                start_membership_check(text_of(value_at(written, "bot_token")), channels);
                return;
            }
            // An earlier check may have left the range at its number of channels, so it is reset
            // before 100 is set.
            m_membership_bar->setRange(0, 100);
            m_membership_bar->setValue(100);
            m_membership_bar->setFormat(QStringLiteral("Salvato"));
            set_membership_status(QStringLiteral("Configurazione salvata."), true);
            Q_EMIT save_finished(true);
        });
}

// Runs the channel check for the configuration just saved. The service is asked for a check each
// time, and it may have none to give; the save is then reported as successful with a warning in
// the status.
void ConfigWidget::start_membership_check(const std::string& token, const std::vector<std::string>& channels)
{
    MembershipCheck check = m_services.membership ? m_services.membership() : MembershipCheck();
    if (!check) {
        m_membership_bar->setRange(0, 100);
        m_membership_bar->setValue(0);
        m_membership_bar->setFormat(QStringLiteral("Client Telegram non disponibile"));
        set_membership_status(
            QStringLiteral("Configurazione salvata. Verifica canali non eseguita: il client "
                           "Telegram principale non è disponibile."),
            false);
        Q_EMIT save_finished(true);
        return;
    }
    // At least 1, because a maximum of 0 would turn the bar into Qt's busy indicator.
    const int total = std::max<int>(1, static_cast<int>(channels.size()));
    // Keeps Save disabled until on_membership_finished clears it.
    m_checking = true;
    update_enabled();
    m_membership_bar->setRange(0, total);
    m_membership_bar->setValue(0);
    m_membership_bar->setFormat(QStringLiteral("0%"));
    set_membership_status(
        QStringLiteral("Salvato. Controllo canali e nomina admin del bot in corso..."), std::nullopt, true);
    // Progress messages travel on their own and can arrive after the widget is destroyed; the
    // guarded pointer becomes null then.
    QPointer<ConfigWidget> self(this);
    settings::run_save_thread(
        m_membership_worker,
        this,
        QStringLiteral("botMembershipCheck"),
        [check = std::move(check), token, channels, self] {
            const MembershipProgress progress = [self](int done, int of, const std::string& message) {
                // The check reports from its worker, so each step is posted to the GUI thread
                // through the application object, which does not depend on this widget. The
                // pointer is tested on delivery, not when posting.
                ui::post_to_gui(QCoreApplication::instance(), [self, done, of, text = qt(message)] {
                    if (self)
                        self->on_membership_progress(done, of, text);
                });
            };
            return check(token, channels, progress);
        },
        [this](CheckOutcome outcome) { on_membership_finished(outcome.ok, qt(outcome.message)); });
}

void ConfigWidget::on_membership_progress(int done, int total, const QString& message)
{
    // Protects the division below and the bar's range from a total of 0. With the clamp that
    // follows, a report of 5 out of 3 shows 100%, and 1 out of 3 shows 33%.
    total = std::max(1, total);
    done = std::clamp(done, 0, total);
    m_membership_bar->setRange(0, total);
    m_membership_bar->setValue(done);
    m_membership_bar->setFormat(QString::number(std::lround(100.0 * done / total)) + QLatin1Char('%'));
    // A step without text moves the bar and leaves the last message standing.
    if (!message.trimmed().isEmpty())
        set_membership_status(message, std::nullopt, true);
}

// Ends the save that led to the check. ok concerns the channels alone: save_finished(true) is sent
// even when the check fails, as the configuration is already in the file.
void ConfigWidget::on_membership_finished(bool ok, const QString& message)
{
    m_checking = false;
    update_enabled();
    // Goes back from the count of channels to percent, so that 100 means a full bar.
    m_membership_bar->setRange(0, 100);
    m_membership_bar->setValue(ok ? 100 : 0);
    m_membership_bar->setFormat(ok ? QStringLiteral("OK") : QStringLiteral("Errore"));
    set_membership_status(message.trimmed().isEmpty() ? QStringLiteral("Verifica completata.") : message, ok);
    Q_EMIT save_finished(true);
}

} // namespace qv::pages::bot_users
