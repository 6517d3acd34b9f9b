/*
 * Edits the HTTP server's address, ports, bind address and part threshold, and hands the result
 * back without saving it. The form fields hold the only copy of the edited values: presets write
 * into them, and settings() reads them through one normalising call for the preview, the
 * connection test and the save question alike. Field changes drive update_preview through signals
 * connected once the first values are loaded. The address guess runs on a worker and comes back
 * through closures that check the dialog still exists. A caller reads settings() after the dialog
 * is accepted and before it is destroyed.
 */
#include "pages/server/server_settings_dialog.h"

#include <nlohmann/json.hpp>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/text/ascii.h"
#include "pages/exports/page_worker.h"
#include "pages/server/workers/connection_test_worker.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server {

namespace {

// Builds the label side of a form row. The title is escaped because it goes inside bold markup,
// where a "<" or "&" would otherwise be read as HTML.
QWidget* titled(const QString& title, const QString& help, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* head = new QLabel(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()), box);
    auto* line = new QLabel(help, box);
    line->setWordWrap(true);
    line->setStyleSheet(
        QStringLiteral("color: %1;").arg(QString::fromUtf8(ui::theme_tokens().color("muted").data())));
    layout->addWidget(head);
    layout->addWidget(line);
    return box;
}

QSpinBox* spin(int min, int max, int value, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    // The range must come before the value: a new QSpinBox stops at 99, so 8083 set first would be
    // cut to 99.
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

} // namespace

ServerSettingsDialog::ServerSettingsDialog(const streaming::http::ServerSettings& current,
                                           std::function<std::filesystem::path()> index_path,
                                           ui::Prompter* prompter,
                                           QWidget* parent)
    : QDialog(parent)
    , m_prompter(prompter ? *prompter : ui::qt_prompter())
    , m_index_path(std::move(index_path))
    , m_guess(&streaming::http::guess_reachable_address)
    , m_worker(new exports::PageWorker(this))
{
    setObjectName(QStringLiteral("serverSettingsDialog"));
    setWindowTitle(QStringLiteral("Impostazioni Server Stream"));
    setModal(true);
    setMinimumWidth(ui::px(620, 560));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("<b>Impostazioni per questo dispositivo</b>"), this);
    auto* intro = new QLabel(
        QStringLiteral("Questi valori vengono salvati nel profilo locale di Quiverly. Ogni PC, VPS o build "
                       "Windows puo' avere il proprio endpoint senza modificare il codice."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(intro);

    auto* presets = new QHBoxLayout();
    auto* local = new QPushButton(QStringLiteral("Solo questo dispositivo"), this);
    auto* docker = new QPushButton(QStringLiteral("Docker stesso host"), this);
    auto* network = new QPushButton(QStringLiteral("Rete / VPS"), this);
    local->setObjectName(QStringLiteral("presetLocal"));
    docker->setObjectName(QStringLiteral("presetDocker"));
    network->setObjectName(QStringLiteral("presetNetwork"));
    for (auto* button : {local, docker, network}) {
        // Push buttons in a QDialog are auto-default, so Enter on a focused preset would press it
        // and overwrite the fields.
        button->setAutoDefault(false);
        presets->addWidget(button);
    }
    layout->addLayout(presets);
    connect(local, &QPushButton::clicked, this, &ServerSettingsDialog::apply_local_preset);
    connect(docker, &QPushButton::clicked, this, &ServerSettingsDialog::apply_docker_preset);
    connect(network, &QPushButton::clicked, this, &ServerSettingsDialog::apply_network_preset);

    auto* form = new QFormLayout();
    m_address = new QLineEdit(this);
    m_address->setPlaceholderText(
        QStringLiteral("quiverly.local, 127.0.0.1, 192.168.1.10, https://media.example.org"));
    m_port = spin(1, 65535, 8083, this);
    m_bind = new QLineEdit(this);
    m_bind->setPlaceholderText(QStringLiteral("127.0.0.1 oppure 0.0.0.0"));
    m_bind_port = spin(1, 65535, 8083, this);
    m_threshold = spin(0, 100, 2, this);
    form->addRow(titled(QStringLiteral("Endpoint STRM/API"),
                        QStringLiteral("Indirizzo scritto nei file .strm e usato da altri dispositivi."),
                        this),
                 m_address);
    form->addRow(titled(QStringLiteral("Porta pubblica"),
                        QStringLiteral("Porta che compare nell'URL generato."),
                        this),
                 m_port);
    form->addRow(titled(QStringLiteral("Ascolto locale"),
                        QStringLiteral("127.0.0.1 limita al dispositivo; 0.0.0.0 accetta anche rete/Docker."),
                        this),
                 m_bind);
    form->addRow(titled(QStringLiteral("Porta di ascolto"),
                        QStringLiteral("Porta reale su cui parte il server HTTP integrato."),
                        this),
                 m_bind_port);
    form->addRow(titled(QStringLiteral("Multi stream part"),
                        QStringLiteral("Multipart fino a questo numero di parti usa sempre un solo bot. I "
                                       "probe usano sempre un solo bot."),
                        this),
                 m_threshold);
    layout->addLayout(form);

    auto* preview_title = new QLabel(QStringLiteral("<b>Anteprima</b>"), this);
    m_preview_strm = new QLabel(this);
    m_preview_local = new QLabel(this);
    m_hint = new QLabel(this);
    m_exposure = new QLabel(this);
    m_preview_strm->setObjectName(QStringLiteral("previewStrm"));
    m_preview_local->setObjectName(QStringLiteral("previewLocal"));
    m_hint->setObjectName(QStringLiteral("previewHint"));
    m_exposure->setObjectName(QStringLiteral("previewExposure"));
    for (auto* label : {m_preview_strm, m_preview_local, m_hint, m_exposure}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
    }
    const auto tokens = ui::theme_tokens();
    m_exposure->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 4px; padding: 4px;")
            .arg(QString::fromUtf8(tokens.color("warning_text").data()),
                 QString::fromUtf8(tokens.color("warning_bg").data()),
                 QString::fromUtf8(tokens.color("warning_border").data())));
    layout->addWidget(preview_title);
    layout->addWidget(m_preview_strm);
    layout->addWidget(m_preview_local);
    layout->addWidget(m_hint);
    layout->addWidget(m_exposure);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    auto* reset = buttons->addButton(QStringLiteral("Ripristina default"), QDialogButtonBox::ResetRole);
    m_test = buttons->addButton(QStringLiteral("Testa connessione"), QDialogButtonBox::ActionRole);
    m_test->setObjectName(QStringLiteral("serverTestButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ServerSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(reset, &QPushButton::clicked, this, &ServerSettingsDialog::apply_local_preset);
    connect(m_test, &QPushButton::clicked, this, &ServerSettingsDialog::start_connection_test);
    layout->addWidget(buttons);

    // The fields are filled before their signals are connected, so the preview is not rebuilt from
    // a half-loaded form. The single update_preview call at the end then draws it, and by that
    // point the four labels it writes to exist.
    load(current);
    connect(m_address, &QLineEdit::textChanged, this, &ServerSettingsDialog::update_preview);
    connect(m_bind, &QLineEdit::textChanged, this, &ServerSettingsDialog::update_preview);
    for (auto* box : {m_port, m_bind_port, m_threshold})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, &ServerSettingsDialog::update_preview);
    update_preview();
}

ServerSettingsDialog::~ServerSettingsDialog()
{
    // Stopped here, while the members are still alive, because the worker is a child object that
    // Qt deletes only later, in the QObject destructor.
    m_worker->stop();
}

// Fills the fields and replaces missing values. With port 0 and bind port 0 both boxes show the
// default port; with port 9000 and bind port 0 the server is shown listening on 9000 too.
void ServerSettingsDialog::load(const streaming::http::ServerSettings& values)
{
    m_address->setText(QString::fromStdString(values.address.empty() ? "localhost" : values.address));
    const auto port = values.port > 0 ? values.port : streaming::http::kDefaultServerPort;
    m_port->setValue(static_cast<int>(port));
    m_bind->setText(QString::fromStdString(values.bind_address.empty() ? "127.0.0.1" : values.bind_address));
    m_bind_port->setValue(static_cast<int>(values.bind_port > 0 ? values.bind_port : port));
    m_threshold->setValue(
        static_cast<int>(streaming::http::normalize_single_bot_part_threshold(values.threshold)));
}

// Computed afresh from the widgets on each call, so the result changes with the next edit. Callers
// that need one consistent set of values keep the returned copy.
streaming::http::ServerSettings ServerSettingsDialog::settings() const
{
    return streaming::http::normalize_server_settings(m_address->text().toStdString(),
                                                      m_port->value(),
                                                      m_bind->text().toStdString(),
                                                      m_bind_port->value(),
                                                      m_threshold->value());
}

void ServerSettingsDialog::update_preview()
{
    const auto values = settings();
    m_preview_strm->setText(QStringLiteral("STRM / altri dispositivi: ") +
                            QString::fromStdString(values.public_base_url));
    // The local player goes straight to the listening port, not the public one: with public port
    // 443 and bind port 8083 this line shows 8083.
    m_preview_local->setText(
        QStringLiteral("Player locale Quiverly: http://127.0.0.1:%1").arg(values.bind_port));
    QString hint;
    if (values.bind_address == "127.0.0.1")
        hint = QStringLiteral(
            "Modalita' locale: altri dispositivi e container non possono collegarsi direttamente.");
    else if (values.bind_address == "0.0.0.0")
        hint = QStringLiteral(
            "Modalita' rete: il server accetta connessioni esterne se firewall e routing lo permettono.");
    else
        hint = QStringLiteral("Modalita' avanzata: il server ascolta solo sull'indirizzo di bind indicato.");
    hint += QStringLiteral(" Multi stream part: %1; probe sempre a 1 bot.").arg(values.threshold);
    // During a connection test this line shows the test's progress, so the hint is dropped rather
    // than queued. The test result then stays until the next field change.
    if (!m_test_running)
        m_hint->setText(hint);
    // The warning depends on the normalised bind address, the same value accept() checks, so the
    // label and the question on saving agree.
    const bool exposed = streaming::http::binds_beyond_loopback(values.bind_address);
    m_exposure->setText(
        exposed ? QStringLiteral(
                      "Attenzione: qualsiasi dispositivo della rete potrà raggiungere il server su %1:%2; "
                      "gli stream non chiedono credenziali.")
                      .arg(QString::fromStdString(values.bind_address))
                      .arg(values.bind_port)
                : QString());
    m_exposure->setVisible(exposed);
}

// Also serves as the "Ripristina default" action. It only changes the fields; nothing is kept
// unless the dialog is then accepted.
void ServerSettingsDialog::apply_local_preset()
{
    m_address->setText(QStringLiteral("localhost"));
    m_port->setValue(8083);
    m_bind->setText(QStringLiteral("127.0.0.1"));
    m_bind_port->setValue(8083);
    m_threshold->setValue(2);
}

void ServerSettingsDialog::apply_docker_preset()
{
    // The public port chosen by the user is kept and copied to the listening port: 9000 in the
    // first box gives 9000 in both.
    const int port = m_port->value();
    m_address->setText(QString::fromLatin1(streaming::http::kDockerHostAlias));
    m_bind->setText(QStringLiteral("0.0.0.0"));
    m_bind_port->setValue(port);
    m_threshold->setValue(2);
}

// Keeps an address the user typed and looks for a new one only when the field is empty or holds a
// value that other devices cannot use as it stands, or the Docker alias. " LOCALHOST " is trimmed
// and lowered to "localhost" and so replaced; "Media.example.org" is kept with its capitals, since
// the lowered copy is used only for comparing.
void ServerSettingsDialog::apply_network_preset()
{
    const std::string entered = m_address->text().toStdString();
    const std::string trimmed(text::trim_ascii(entered));
    const std::string typed = text::to_lower_ascii(trimmed);
    const bool replace = typed.empty() || typed == "localhost" || typed == "0.0.0.0" ||
                         typed == "127.0.0.1" || typed == streaming::http::kDockerHostAlias;
    if (!replace) {
        finish_network_preset(trimmed);
        return;
    }
    // The guess opens a socket and may resolve the host name: off the GUI thread.
    QPointer<ServerSettingsDialog> self(this);
    // Copied so that the job on the worker thread does not read the dialog's members. The QPointer
    // is looked at only in the closures handed back.
    auto guess = m_guess;
    m_worker->run(
        [self, guess]() -> std::function<void()> {
            // Runs on the worker. An unset guess gives an empty string, which ends as "localhost"
            // just like a guess that found nothing.
            const std::string guessed = guess ? guess() : std::string();
            return [self, guessed] {
                if (self)
                    self->finish_network_preset(guessed.empty() ? "localhost" : guessed);
            };
        },
        [self](const QString&) {
            // A guess that throws still completes the preset, so the bind address and ports are
            // set whatever the outcome.
            if (self)
                self->finish_network_preset("localhost");
        });
}

void ServerSettingsDialog::finish_network_preset(const std::string& address)
{
    // Read here and not when the button was pressed, so a port edited while the guess was running
    // is respected.
    const int port = m_port->value();
    m_address->setText(QString::fromStdString(address));
    m_bind->setText(QStringLiteral("0.0.0.0"));
    m_bind_port->setValue(port);
    m_threshold->setValue(2);
    // "localhost" means no reachable address was found. The text is selected so that the user's
    // typing replaces it at once.
    if (address == "localhost") {
        m_address->setFocus();
        m_address->selectAll();
    }
}

// Returning without calling QDialog::accept keeps the dialog open with its fields untouched, so
// refusing the network warning lets the user correct the bind address. Binds that stay on this
// machine are accepted with no question.
void ServerSettingsDialog::accept()
{
    const auto values = settings();
    if (streaming::http::binds_beyond_loopback(values.bind_address) &&
        !m_prompter.ask_yes_no(
            this,
            QStringLiteral("Ascolto in rete"),
            QStringLiteral("Il server ascolterà su %1: qualsiasi dispositivo della rete potrà "
                           "raggiungere gli stream, che non chiedono credenziali. Salvare comunque?")
                .arg(QString::fromStdString(values.bind_address)),
            false))
        return;
    QDialog::accept();
}

// Tests the address as typed, saved or not. One test runs at a time: the flag blocks a second call
// from code, the disabled button a second click.
void ServerSettingsDialog::start_connection_test()
{
    if (m_test_running)
        return;
    m_test_running = true;
    m_test->setEnabled(false);
    const QString base = QString::fromStdString(settings().public_base_url);
    m_hint->setText(QStringLiteral("Test stream in corso su %1...").arg(base));
    streaming::http::ConnectionTestInputs inputs;
    inputs.base_url = base.toStdString();
    auto* worker = new ServerConnectionTestWorker(std::move(inputs), m_index_path, m_test_run);
    // With the dialog as context object, Qt drops the connection when the dialog is destroyed, so
    // the captured pointer is not used afterwards, and a signal sent from another thread is
    // delivered on the dialog's own.
    connect(
        worker, &ServerConnectionTestWorker::test_finished, this, [this](bool ok, const QString& message) {
            // The flag and the button are restored before the message box appears, so the dialog
            // is ready for another test whatever happens while the box is open.
            m_test_running = false;
            m_test->setEnabled(true);
            QString flat = message;
            // The hint shows the message with its line breaks turned into spaces; the box below
            // gets the text unchanged.
            flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
            m_hint->setText(flat);
            m_prompter.show_box(ok ? ui::BoxKind::information : ui::BoxKind::warning,
                                this,
                                QStringLiteral("Test connessione"),
                                message);
        });
    worker->start();
}

} // namespace qv::pages::server
