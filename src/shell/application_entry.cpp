#include "shell/application_entry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <QApplication>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>
#include <QVBoxLayout>

#include "base/blocking_check.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/logging.h"
#include "launcher/signal_quit.h"
#include "shell/gui_job.h"
#include "shell/lock/keyless_index_prompt.h"
#include "shell/login/login_dialog.h"
#include "shell/main_window.h"
#include "shell/sp.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "ui/gui_application.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/stylesheets.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

constexpr int kFlagsPerRow = 4;
constexpr auto kRestartPause = std::chrono::milliseconds(500);

std::shared_ptr<qv::log::Logger> entry_logger()
{
    static const auto logger = [] {
        auto l = log::get("main");
        l->set_error_handler([](const std::string&) {});
        return l;
    }();
    return logger;
}

/// `UI_SCALE` of the settings; nullopt when it is missing or zero.
std::optional<double> configured_scale(const nlohmann::json& config)
{
    const auto it = config.find("UI_SCALE");
    if (it == config.end())
        return std::nullopt;
    const auto scale = storage::settings::decimal_value(*it);
    if (!scale || *scale == 0.0)
        return std::nullopt;
    return scale;
}

bool configured_dark_mode(const nlohmann::json& config)
{
    const auto it = config.find("DARK_MODE");
    return it != config.end() && storage::settings::switch_value(*it, false);
}

std::string read_text_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

QString path_text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

/// A relative resource path as the data root has it, else as the resource directory has it.
QString logo_path(const fs::path& relative)
{
    std::error_code ec;
    if (fs::is_regular_file(relative, ec))
        return path_text(relative);
    return path_text(ui::resource_dir() / relative);
}

} // namespace

void apply_entry_theme(QApplication* app)
{
    try {
        const nlohmann::json config = storage::settings::get_config();
        const double scale = configured_scale(config).value_or(ui::recommended_scale_for_screen(app));
        ui::apply_quiverly_theme(app, scale, configured_dark_mode(config));
        return;
    } catch (const std::exception& e) {
        entry_logger()->warn("tema non applicato: {}", e.what());
    }
    try {
        const double scale =
            ui::normalize_ui_scale(configured_scale(storage::settings::get_config()).value_or(1.0));
        app->setProperty(ui::kScaleProperty, scale);
        app->setStyleSheet(QString::fromStdString(ui::legacy_settings_stylesheet(scale)));
        return;
    } catch (const std::exception& e) {
        entry_logger()->warn("foglio di stile legacy non applicato: {}", e.what());
    }
    const fs::path css = ui::resource_dir() / "frontend" / "style_settings.css";
    std::error_code ec;
    if (fs::is_regular_file(css, ec))
        app->setStyleSheet(QString::fromStdString(read_text_file(css)));
}

nlohmann::json load_translations()
{
    const std::string code = storage::settings::settings_constants().text("lenguages", "it");
    const fs::path file = translations_file(code);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return nlohmann::json::object();
    return nlohmann::json::parse(read_text_file(file));
}

std::string normalize_phone(const std::optional<std::string>& phone)
{
    if (!phone)
        return {};
    const QString text = QString::fromStdString(*phone);
    QString out;
    for (const QChar c : text)
        if (!c.isSpace())
            out.append(c);
    return out.toStdString();
}

std::optional<std::string>
prompt_phone(ui::Prompter& prompter, QWidget* parent, const QString& title, const QString& label)
{
    while (true) {
        const std::optional<QString> input = prompter.ask_text(parent, title, label);
        if (!input)
            return std::nullopt;
        const std::string phone = normalize_phone(input->toStdString());
        if (phone.empty()) {
            prompter.show_box(ui::BoxKind::information,
                              parent,
                              QStringLiteral("Attenzione"),
                              QStringLiteral("Numero di telefono vuoto."));
            continue;
        }
        const QString question = QStringLiteral("Hai inserito:\n\n<b>%1</b>\n\nVuoi confermare?")
                                     .arg(QString::fromStdString(phone));
        if (prompter.ask_yes_no(parent, QStringLiteral("Conferma numero"), question, true))
            return phone;
    }
}

QString app_icon_path(bool prefer_ico)
{
    std::vector<const char*> candidates = {
        "img/quiverly-app.png", "img/quiverly-app.ico", "img/icon.ico", "img/icon.png"};
    if (prefer_ico)
        std::swap(candidates[0], candidates[1]);
    const fs::path root = ui::resource_dir();
    for (const char* candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(root / candidate, ec))
            return path_text(root / candidate);
    }
    return {};
}

QString read_version(const fs::path& file)
{
    try {
        std::string text = read_text_file(file);
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        const nlohmann::json doc = nlohmann::json::parse(text);
        const auto it = doc.find("version");
        if (it == doc.end() || it->is_null())
            return {};
        return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
    } catch (const std::exception&) {
        return {};
    }
}

QString window_title_for(const QString& version, bool simulated_telegram)
{
    QString title = QStringLiteral("Quiverly v ") + version;
    if (simulated_telegram)
        title += QStringLiteral(" – ") + QLatin1String(kSimulatedTelegramNote);
    return title;
}

std::vector<QTranslator*> install_qt_translations(QCoreApplication& app, const QString& code)
{
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    std::vector<QTranslator*> installed;
    for (const char* catalogue : {"qtbase_", "qt_"}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(QLatin1String(catalogue) + code, folder) &&
            QCoreApplication::installTranslator(translator))
            installed.push_back(translator);
        else
            delete translator;
    }
    return installed;
}

QSize entry_window_size(const QSize& screen, const QSize& available, const QSize& whole)
{
    // 80 % leaves the columns and the card cut on a laptop screen: the page's whole size wins while the
    // screen has the room.
    const int width = std::max(static_cast<int>(screen.width() * 0.8), whole.width());
    const int height = std::max(static_cast<int>(screen.height() * 0.8), whole.height());
    return {std::min(width, available.width()), std::min(height, available.height())};
}

QPoint centred_window_position(const QSize& size, const QRect& available)
{
    // Halved before adding: the sum of a far-off origin and the extent must not overflow.
    const auto offset = [](int origin, int area, int extent) {
        return origin + std::max(0, (area - extent) / 2);
    };
    return {offset(available.x(), available.width(), size.width()),
            offset(available.y(), available.height(), size.height())};
}

void place_entry_window(QWidget& window)
{
    QRect screen(0, 0, 1280, 800);
    QRect available = screen;
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        screen = primary->geometry();
        available = primary->availableGeometry();
    }
    // The window was centred at its smaller first size; the corner it kept would leave the larger window
    // off-centre and, on a short screen, partly under the task bar. Centred at the size it took (its
    // minimum size may exceed 80 %).
    window.resize(
        entry_window_size(screen.size(), available.size(), QSize(sp(kWholePageWidth), sp(kWholePageHeight))));
    window.move(centred_window_position(window.size(), available));
}

void place_entry_window(MainWindow& window)
{
    if (!window.geometry_restored())
        place_entry_window(static_cast<QWidget&>(window));
}

RestartCommand restart_command(const std::vector<std::string>& argv)
{
    RestartCommand command;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    command.program = ec ? (argv.empty() ? std::string() : argv.front()) : self.string();
    command.args = argv;
    if (command.args.empty())
        command.args.push_back(command.program);
    return command;
}

void restart_app(const std::vector<std::string>& argv)
{
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::quit();
    std::this_thread::sleep_for(kRestartPause);
    const RestartCommand command = restart_command(argv);
    std::vector<char*> args;
    std::vector<std::string> storage = command.args;
    for (std::string& arg : storage)
        args.push_back(arg.data());
    args.push_back(nullptr);
    entry_logger()->info("riavvio: {}", command.program);
    log::close_log_file();
    std::fflush(nullptr);
    // The new image starts its own servers: our listening sockets must not stay open in it.
    close_on_exec_from(3);
    ::execv(command.program.c_str(), args.data());
    // Only reached when the replacement failed.
    log::get("main")->error("riavvio non riuscito: {}", std::strerror(errno));
}

LanguageSelectionDialog::LanguageSelectionDialog(ui::Prompter& prompter, QWidget* parent)
    : QDialog(parent)
    , m_prompter(prompter)
    , m_grid(new QGridLayout)
{
    setObjectName(QStringLiteral("LanguageSelectionDialog"));
    setWindowTitle(QStringLiteral("Seleziona Lingua - Quiverly"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("languageLogo"));
    logo->setAlignment(Qt::AlignCenter);
    const QPixmap picture(logo_path(fs::path("img") / "gui" / "quiverly-login.png"));
    if (!picture.isNull())
        logo->setPixmap(picture);
    layout->addWidget(logo, 0, Qt::AlignCenter);
    auto* title = new QLabel(QStringLiteral("<h1>Quiverly</h1>"), this);
    title->setObjectName(QStringLiteral("languageTitle"));
    title->setTextFormat(Qt::RichText);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addLayout(m_grid);

    const fs::path folder = ui::resource_dir() / "translate";
    std::vector<QString> codes;
    try {
        // The listing's own order: the languages are offered as the folder yields them.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const fs::path& file = entry.path();
            if (file.extension() == ".json")
                codes.push_back(QString::fromStdString(file.stem().string()));
        }
    } catch (const fs::filesystem_error& e) {
        m_listing_error = QString::fromStdString(e.what());
        codes.clear();
    }
    const int icon_side = sp(120, 96);
    const int button_side = sp(130, 106);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const QString& code = codes[i];
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("languageButton_") + code);
        button->setIcon(
            QIcon(path_text(ui::resource_dir() / "img" / "lingue" / (code.toStdString() + ".png"))));
        button->setIconSize(QSize(icon_side, icon_side));
        button->setFixedSize(button_side, button_side);
        button->setToolTip(code);
        connect(button, &QPushButton::clicked, this, [this, code] { choose(code); });
        const int index = static_cast<int>(i);
        m_grid->addWidget(button, index / kFlagsPerRow, index % kFlagsPerRow);
        m_buttons.push_back(button);
    }
}

int LanguageSelectionDialog::exec()
{
    if (m_listing_error) {
        m_prompter.show_box(
            ui::BoxKind::critical,
            this,
            QStringLiteral("Errore"),
            QStringLiteral("Impossibile leggere la cartella translate: %1").arg(*m_listing_error));
        setResult(QDialog::Rejected);
        return QDialog::Rejected;
    }
    return QDialog::exec();
}

void LanguageSelectionDialog::choose(const QString& code)
{
    m_selected = code;
    if (save_config_off_gui({{"lenguages", code.toStdString()}})) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Successo"),
                            QStringLiteral("Lingua impostata a '%1'. L'app verrà riavviata.").arg(code));
        accept();
    } else {
        m_prompter.show_box(ui::BoxKind::critical,
                            this,
                            QStringLiteral("Errore"),
                            QStringLiteral("Impossibile salvare la configurazione."));
    }
}

bool check_and_select_language(ui::Prompter& prompter, const std::function<void()>& restart)
{
    const nlohmann::json config = storage::settings::get_config();
    const auto it = config.find("lenguages");
    if (it != config.end() && it->is_string() &&
        !QString::fromStdString(it->get<std::string>()).trimmed().isEmpty())
        return true;
    LanguageSelectionDialog dialog(prompter);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    restart();
    return false; // only when the restart failed
}

int application_main(const EntryOptions& options)
{
    const PerfTime started = perf_now();
    ui::Prompter& prompter = options.prompter != nullptr ? *options.prompter : ui::qt_prompter();
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        entry_logger()->error("nessuna QApplication: la finestra non puo' essere creata");
        return 1;
    }
    app->setQuitOnLastWindowClosed(false);
    launcher::SignalQuit signal_quit;
    apply_entry_theme(app);

    const std::function<void()> restart =
        options.restart ? options.restart
                        : std::function<void()>([argv = options.argv] { restart_app(argv); });
    if (!check_and_select_language(prompter, restart))
        return 0;
    const nlohmann::json translations = load_translations();
    const QString language =
        QString::fromStdString(storage::settings::settings_constants().text("lenguages", "it"));
    if (install_qt_translations(*app, language).empty())
        entry_logger()->info("[startup] traduzioni Qt non trovate per '{}'", language.toStdString());
    if (options.check_password && !options.check_password(translations))
        return 0;
    // Ids and login of an encrypted index are unreadable without its key: stop here rather than run over
    // them (or make a new key) after a damaged config.json was replaced by the defaults.
    if (!settle_keyless_index(prompter, storage::settings::settings_store(), storage::index::DB_NAME()))
        return 1;
    std::error_code ec;
    if (!fs::exists(storage::index::DB_NAME(), ec))
        entry_logger()->info(
            "[startup] DB assente: salto il dialog ripristino pre-UI; MainWindow crea il DB minimo "
            "e apre il login in modo sicuro.");

    std::unique_ptr<MainWindow> window;
    {
        // Building and showing the window is GUI work like any handler's: nothing in it may block.
        const NoBlockingScope gui(ui::kGuiThreadRole);
        window = options.make_window();
    }
    window->setWindowTitle(window_title_for(read_version(ui::resource_dir() / "backend" / "v.json"),
                                            options.simulated_telegram));
    if (const QString icon = app_icon_path(); !icon.isEmpty()) {
        app->setWindowIcon(QIcon(icon));
        window->setWindowIcon(QIcon(icon));
    }
    place_entry_window(*window);
    QObject::connect(window.get(), &MainWindow::shutdown_finished, app, &QCoreApplication::quit);
    QObject::connect(app, &QCoreApplication::aboutToQuit, window.get(), &MainWindow::shut_down);

    window->show();
    entry_logger()->info("[startup] GUI mostrata in {:.1f} ms", ms_since(started));
    entry_logger()->info(
        "[startup] manutenzione globale contatori non avviata automaticamente; disponibile dai "
        "controlli FileManager quando serve");
    const int code = app->exec();
    window->shut_down();
    window.reset();
    return code;
}

} // namespace qv::shell
