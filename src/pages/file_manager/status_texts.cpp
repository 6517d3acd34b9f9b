/*
 * Builds the page's display strings and hands out its loggers. The number forms do not depend on
 * the user's Qt locale. Translated texts come from one section of the table, with the caller's
 * fallback for whatever it lacks.
 */
#include "pages/file_manager/status_texts.h"

#include <array>
#include <cstdio>
#include <string>

#include "base/logging.h"

namespace qv::pages::file_manager {

namespace {

std::shared_ptr<log::Logger> quiet(const std::string& name)
{
    auto logger = log::get(name);
    // A line that cannot be written is dropped: never thrown into a slot, never noise on the console.
    logger->set_error_handler([](const std::string&) {});
    return logger;
}

} // namespace

QString indexes_ready_text(int elapsed_ms)
{
    return QStringLiteral("Indici pronti (%1 ms)").arg(elapsed_ms);
}

QString format_size(std::int64_t bytes)
{
    // Negative values also leave here, as plain bytes.
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static constexpr std::array<const char*, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Divides until the value is below 1024 or the last unit is reached: 1536 gives "1.50 KB", and
    // anything beyond PB stays in PB.
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]); // the C locale: a decimal point
    return QString::fromLatin1(text);
}

QString group_thousands(std::int64_t value)
{
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest int64 has no positive counterpart.
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out = negative ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A point goes in where the digits left are a multiple of three: for 1234567, before the 2
        // and the 5.
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += '.';
        out += digits[i];
    }
    return QString::fromLatin1(out.c_str());
}

PageTexts::PageTexts(const nlohmann::json& translations)
{
    if (translations.is_object()) {
        const auto it = translations.find("filemanager_gui");
        // Copies the section; otherwise it stays null and fallbacks are used.
        if (it != translations.end() && it->is_object())
            m_section = *it;
    }
}

QString PageTexts::text(const char* key, const char* fallback) const
{
    if (m_section.is_object()) {
        const auto it = m_section.find(key);
        if (it != m_section.end() && it->is_string())
            return QString::fromStdString(it->get<std::string>());
    }
    return QString::fromUtf8(fallback);
}

std::shared_ptr<log::Logger> startup_log()
{
    // Static, so the handler is set once.
    static const auto logger = quiet("quiverly.startup");
    return logger;
}

std::shared_ptr<log::Logger> page_log()
{
    static const auto logger = quiet("frontend.filemanager_gui");
    return logger;
}

} // namespace qv::pages::file_manager
