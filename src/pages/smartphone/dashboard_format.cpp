#include "pages/smartphone/dashboard_format.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>

#include "ui/theme/theme_tokens.h"

namespace qv::pages::smartphone {

namespace {

double json_number(const nlohmann::json& value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        bool ok = false;
        const double parsed = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        return ok && std::isfinite(parsed) ? parsed : 0.0;
    }
    return 0.0;
}

bool json_is_number(const nlohmann::json& value)
{
    if (value.is_number() || value.is_boolean())
        return true;
    if (!value.is_string())
        return false;
    bool ok = false;
    (void)QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    return ok;
}

nlohmann::json field(const nlohmann::json& device, const char* key)
{
    if (!device.is_object())
        return nullptr;
    const auto it = device.find(key);
    return it == device.end() ? nlohmann::json() : *it;
}

QString local_minute(const QDateTime& when)
{
    return when.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

QString group_digits(QString digits)
{
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char('.'));
    return digits;
}

} // namespace

std::int64_t json_int(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    const double number = json_number(value);
    if (number >= 9.2e18 || number <= -9.2e18)
        return 0;
    return static_cast<std::int64_t>(number);
}

QString json_text(const nlohmann::json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return {};
    if (value.is_number_integer())
        return QString::number(value.get<std::int64_t>());
    return QString::fromStdString(value.dump());
}

double dashboard_scale_for(double ui)
{
    return std::clamp(1.0 + (ui - 1.0) * 0.46, 0.92, 1.45);
}

double dashboard_scale()
{
    return dashboard_scale_for(ui::ui_scale());
}

int sp(double value, int minimum)
{
    return std::max(minimum, ui::near(value * dashboard_scale()));
}

QString gui_asset(const QString& relative_path)
{
    QString base = qEnvironmentVariable("QUIVERLY_RES_DIR").trimmed();
    if (base.isEmpty())
        base = QCoreApplication::applicationDirPath();
    return QDir(base).filePath(relative_path);
}

QString interval_label(const nlohmann::json& seconds)
{
    const double value = std::max(0.0, json_number(seconds));
    for (const auto& choice : SMARTPHONE_INTERVALS) {
        if (static_cast<double>(choice.seconds) == value)
            return QString::fromUtf8(choice.label);
    }
    return QStringLiteral("Ogni %1 ore").arg(QString::asprintf("%g", value / 3600.0));
}

QString readable_timestamp(const nlohmann::json& value)
{
    const QString never = QStringLiteral("Mai");
    if (value.is_null())
        return never;
    if (value.is_string()) {
        QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        if (text.isEmpty() || text == QLatin1String("0"))
            return never;
        QString iso = text;
        if (iso.size() > 10 && iso.at(10) == QLatin1Char(' '))
            iso[10] = QLatin1Char('T');
        const QDateTime when = QDateTime::fromString(iso, Qt::ISODate);
        return when.isValid() ? local_minute(when) : text;
    }
    if (!value.is_number() && !value.is_boolean())
        return QString::fromStdString(value.dump());
    double seconds = json_number(value);
    if (seconds == 0.0)
        return never;
    if (seconds > 10000000000.0)
        seconds /= 1000.0;
    if (std::abs(seconds) < 1e14) {
        const QDateTime when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(seconds)) * 1000);
        if (when.isValid())
            return local_minute(when);
    }
    return json_text(value);
}

QString device_title(const nlohmann::json& device)
{
    const QString name = json_text(field(device, "device_name")).trimmed();
    const QString id = json_text(field(device, "device_id")).trimmed();
    if (!name.isEmpty() && !id.isEmpty())
        return name + QStringLiteral(" · ") + id.left(12);
    if (!name.isEmpty())
        return name;
    if (!id.isEmpty())
        return id;
    return QStringLiteral("Smartphone");
}

QString friendly_device_name(const nlohmann::json& value)
{
    QStringList words =
        json_text(value).trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.size() >= 2 && words.at(0).compare(words.at(1), Qt::CaseInsensitive) == 0)
        words.removeFirst();
    const QString joined = words.join(QLatin1Char(' '));
    return joined.isEmpty() ? QStringLiteral("Smartphone") : joined;
}

QString readable_count(const nlohmann::json& value)
{
    if (!json_is_number(value))
        return QStringLiteral("0");
    return group_digits(QString::number(std::max<std::int64_t>(0, json_int(value))));
}

QString readable_size(const nlohmann::json& value)
{
    double amount = std::max(0.0, json_number(value));
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (amount >= 1024.0 && unit < 4) {
        amount /= 1024.0;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(amount, 'f', 0) : QString::number(amount, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString import_status_label(const nlohmann::json& value)
{
    const QString key = json_text(value).trimmed().toCaseFolded();
    static const QStringList imported = {QStringLiteral("local"),
                                         QStringLiteral("active"),
                                         QStringLiteral("complete"),
                                         QStringLiteral("imported"),
                                         QStringLiteral("completed")};
    static const QStringList failed = {
        QStringLiteral("error"), QStringLiteral("failed"), QStringLiteral("invalid")};
    static const QStringList ignored = {QStringLiteral("ignored"), QStringLiteral("skipped")};
    if (imported.contains(key))
        return QStringLiteral("Importato");
    if (failed.contains(key))
        return QStringLiteral("Errore");
    if (ignored.contains(key))
        return QStringLiteral("Ignorato");
    return QStringLiteral("Nuovo");
}

QString message_range(const nlohmann::json& device)
{
    const nlohmann::json count = field(device, "catalog_count");
    if (!count.is_null())
        return QString::number(std::max<std::int64_t>(0, json_int(count)));
    const QString first = json_text(field(device, "last_message_id")).trimmed();
    const QString latest = json_text(field(device, "latest_message_id")).trimmed();
    if (first.isEmpty() && latest.isEmpty())
        return QStringLiteral("—");
    if (latest.isEmpty())
        return first;
    return (first.isEmpty() ? QStringLiteral("0") : first) + QStringLiteral(" / ") + latest;
}

DeviceStatus device_status(const nlohmann::json& last_result, bool active)
{
    const DeviceStatus running{
        QStringLiteral("↻  Backup in corso"), QStringLiteral("#075bd8"), QStringLiteral("#dbeafe")};
    if (active)
        return running;
    const QString text = json_text(last_result).trimmed().toCaseFolded();
    const auto any = [&text](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&text](const char* w) {
            return text.contains(QString::fromUtf8(w));
        });
    };
    if (any({"erro", "fall", "disconness", "interrott"}))
        return {QStringLiteral("!  Errore"), QStringLiteral("#b42318"), QStringLiteral("#fee4e2")};
    if (any({"complet", "success", "importati", "già presenti"}))
        return {QStringLiteral("✓  Backup completato"), QStringLiteral("#12813c"), QStringLiteral("#dcfce7")};
    if (any({"corso", "avvi", "import"}))
        return running;
    return {QStringLiteral("!  Da controllare"), QStringLiteral("#b45309"), QStringLiteral("#fff0cc")};
}

QString device_identity(const nlohmann::json& device)
{
    const QString id = json_text(field(device, "device_id"));
    if (!id.isEmpty())
        return id;
    return json_text(field(device, "device_name"));
}

std::vector<int> choose_palettes(const std::vector<nlohmann::json>& devices, QSettings& settings)
{
    std::set<int> given;
    std::vector<int> out;
    for (const auto& device : devices) {
        const QString identity = device_identity(device);
        const QString key = QLatin1String(kPaletteKeyPrefix) + identity;
        bool ok = false;
        int stored = settings.value(key).toInt(&ok);
        if (!ok)
            stored = -1;
        int chosen = stored;
        if (stored < 0 || stored > 2) {
            chosen = -1;
            for (int i = 0; i < 3; ++i) {
                if (!given.count(i)) {
                    chosen = i;
                    break;
                }
            }
            if (chosen < 0) {
                std::uint64_t sum = 0;
                for (const QChar c : identity)
                    sum += c.unicode();
                chosen = static_cast<int>(sum % 3);
            }
            settings.setValue(key, chosen);
        }
        given.insert(chosen);
        out.push_back(chosen);
    }
    return out;
}

int desired_card_columns(int area_width, int page_width)
{
    const int available = std::max(0, std::min(area_width, page_width - sp(60)));
    if (available >= sp(1060))
        return 3;
    if (available >= sp(680))
        return 2;
    return 1;
}

namespace {

/// A radius that follows the interface scale rather than the dashboard's.
int ui_radius(double value)
{
    return std::max(1, ui::near(value * ui::ui_scale()));
}

QString px(int value)
{
    return QString::number(value) + QStringLiteral("px");
}

} // namespace

QString scaled_stylesheet()
{
    const auto& t = SMARTPHONE_THEME;
    const QString page = QLatin1String(t.page);
    const QString text = QLatin1String(t.text);
    const QString muted = QLatin1String(t.muted);
    const QString border = QLatin1String(t.border);
    QString css;
    css += QStringLiteral(
               "QDialog#smartphoneImportDialog, QWidget#qvDashboardPage, QScrollArea#qvDashboardScroll "
               "{ background: %1; }\n")
               .arg(page);
    css += QStringLiteral("QWidget#qvDashboardActions { background: %1; border: none; }\n").arg(page);
    css += QStringLiteral("QLabel#qvPageTitle { color: %1; font-size: %2; font-weight: 900; }\n")
               .arg(text, px(sp(27)));
    css +=
        QStringLiteral("QFrame#qvOnboardingPanel, QFrame#qvControlCard, QFrame#qvSummaryCard, "
                       "QFrame#qvActivityCard { border: %1 solid %2; border-radius: %3; background: %4; }\n")
            .arg(px(sp(1)), border, px(sp(14)), QLatin1String(t.surface));
    css += QStringLiteral(
               "QFrame#qvStepCard { border: %1 solid #dce6f2; border-radius: %2; background: #fbfdff; }\n")
               .arg(px(sp(1)), px(sp(12)));
    css += QStringLiteral("QLabel#qvStepNumber { color: #5b21b6; font-size: %1; font-weight: 900; }\n")
               .arg(px(sp(18)));
    css += QStringLiteral("QWidget#qvStatSegment { background: transparent; border: none; }\n");
    css += QStringLiteral("QLabel#qvStatValue { color: %1; font-size: %2; font-weight: 900; }\n")
               .arg(text, px(sp(19)));
    css += QStringLiteral("QLabel#qvStatLabel { color: #344264; font-size: %1; }\n").arg(px(sp(13)));
    css += QStringLiteral(
               "QLabel#qvStatIcon { background: #edf5ff; border: none; border-radius: %1; padding: %2; }\n")
               .arg(px(sp(26)), px(sp(10)));
    css += QStringLiteral("QLabel#qvSectionTitle { color: %1; font-size: %2; font-weight: 900; }\n")
               .arg(text, px(sp(21)));
    css += QStringLiteral("QLabel#qvSectionHint { color: %1; font-size: %2; }\n").arg(muted, px(sp(12)));
    css += QStringLiteral("QLabel#qvControlLabel { color: %1; font-size: %2; }\n").arg(text, px(sp(14)));
    css += QStringLiteral("QLabel#qvScanIcon { color: #2368f2; background: #eef5ff; border: none; "
                          "border-radius: %1; font-size: %2; font-weight: 800; }\n")
               .arg(px(sp(18)), px(sp(22)));
    css += QStringLiteral(
               "QLabel#qvScanState, QLabel#qvScanPercent { color: %1; font-size: %2; font-weight: 800; }\n")
               .arg(text, px(sp(14)));
    css += QStringLiteral("QLabel#qvEmptyState { color: %1; background: #fbfdff; border: %2 dashed #cbd9eb; "
                          "border-radius: %3; padding: %4; }\n")
               .arg(muted, px(sp(1)), px(sp(14)), px(sp(24)));
    css +=
        QStringLiteral("QPushButton#qvSmartphonePrimary { color: white; background: %1; border: %2 solid %1; "
                       "border-radius: %3; padding: %4 %5; font-size: %6; font-weight: 800; }\n")
            .arg(QLatin1String(t.primary), px(sp(1)), px(sp(10)), px(sp(10)), px(sp(18)), px(sp(14)));
    css += QStringLiteral("QPushButton#qvSmartphonePrimary:hover { background: %1; }\n")
               .arg(QLatin1String(t.primary_hover));
    css += QStringLiteral(
        "QPushButton#qvSmartphonePrimary:disabled { background: #a9c2ef; border-color: #a9c2ef; "
        "color: #f8fbff; }\n");
    css +=
        QStringLiteral("QPushButton#qvSecondaryAction { color: #164dbd; background: white; border: %1 solid "
                       "#9dbbf4; border-radius: %2; padding: %3 %4; font-size: %5; font-weight: 700; }\n")
            .arg(px(sp(1)), px(sp(10)), px(sp(9)), px(sp(16)), px(sp(14)));
    css += QStringLiteral("QPushButton#qvLinkAction { color: #1458d4; background: transparent; border: none; "
                          "padding: %1 %2; font-size: %3; font-weight: 700; }\n")
               .arg(px(sp(9)), px(sp(10)), px(sp(14)));
    css += QStringLiteral("QPushButton#qvCompactAction { color: #344264; background: white; border: %1 solid "
                          "#cdd9e9; border-radius: %2; padding: %3 %4; font-size: %5; font-weight: 700; }\n")
               .arg(px(sp(1)), px(sp(8)), px(sp(6)), px(sp(10)), px(sp(12)));
    css += QStringLiteral("QComboBox { min-height: %1; border: %2 solid #cdd9e9; border-radius: %3; "
                          "padding: 0 %4; background: white; color: %5; font-size: %6; }\n")
               .arg(px(sp(38)), px(sp(1)), px(sp(9)), px(sp(11)), text, px(sp(14)));
    css +=
        QStringLiteral("QProgressBar { border: none; border-radius: %1; background: #e3eaf4; min-height: %2; "
                       "max-height: %2; text-align: center; color: transparent; }\n")
            .arg(px(sp(4)), px(sp(8)));
    css += QStringLiteral("QProgressBar::chunk { border-radius: %1; background: #3d82f4; }\n").arg(px(sp(4)));
    css += QStringLiteral("QListWidget#qvActivityList { border: none; border-top: %1 solid #e5ecf5; "
                          "background: transparent; outline: none; color: #344264; font-size: %2; }\n")
               .arg(px(sp(1)), px(sp(13)));
    css +=
        QStringLiteral("QListWidget#qvActivityList::item { min-height: %1; border-bottom: %2 solid #edf2f8; "
                       "padding: %3 %4; }\n")
            .arg(px(sp(28)), px(sp(1)), px(sp(3)), px(sp(4)));
    return css;
}

QString card_stylesheet(int palette_index, const DeviceStatus& status)
{
    const CardPalette& p = DEVICE_CARD_PALETTES[static_cast<std::size_t>(((palette_index % 3) + 3) % 3)];
    QString css;
    css += QStringLiteral("QFrame#qvDeviceCard { border: %1 solid %2; border-radius: %3; background: "
                          "qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %4, stop:1 %5); }\n")
               .arg(px(sp(1)),
                    QLatin1String(p.border),
                    px(ui_radius(18)),
                    QLatin1String(p.surface_a),
                    QLatin1String(p.surface_b));
    css += QStringLiteral("QLabel#qvPhoneDisc { background: transparent; border: none; }\n");
    css += QStringLiteral("QLabel#qvDeviceName { color: #10143d; background: transparent; border: none; "
                          "font-size: %1; font-weight: 800; }\n")
               .arg(px(sp(17)));
    css += QStringLiteral("QLabel#qvDeviceMeta { color: #344264; background: transparent; border: none; "
                          "font-size: %1; }\n")
               .arg(px(sp(13)));
    css +=
        QStringLiteral("QLabel#qvDeviceStatus { color: %1; background: %2; border: %3 solid %2; "
                       "border-radius: %4; padding: %5 %6; font-weight: 700; }\n")
            .arg(status.foreground, status.background, px(sp(1)), px(ui_radius(14)), px(sp(6)), px(sp(12)));
    css += QStringLiteral("QPushButton#qvCardMenu { color: #30446f; background: transparent; border: none; "
                          "font-size: %1; font-weight: 800; }\n")
               .arg(px(sp(22)));
    css += QStringLiteral(
               "QPushButton#qvCardArrow { color: %1; background: %2; border: none; border-radius: %3; "
               "font-size: %4; font-weight: 700; }\n")
               .arg(QLatin1String(p.accent), QLatin1String(p.button), px(ui_radius(21)), px(sp(28)));
    css += QStringLiteral("QPushButton#qvCardArrow:hover { background: %1; }\n").arg(QLatin1String(p.disc));
    return css;
}

QString activity_key(const QString& message)
{
    static const QRegularExpression runs(QStringLiteral("[\\d\\s/()%·.:_-]+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    QString key = message.toCaseFolded();
    key.replace(runs, QStringLiteral(" "));
    return key.trimmed();
}

} // namespace qv::pages::smartphone
