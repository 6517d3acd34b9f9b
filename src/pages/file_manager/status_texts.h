#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include <QString>

namespace qv::log {
class Logger;
} // namespace qv::log

// The File Manager page's own texts: the status line's messages, the size and count forms, the look-up of
// translated texts in the "filemanager_gui" section, and its loggers. Thread: the GUI thread (the loggers:
// any).
namespace qv::pages::file_manager {

inline constexpr char kStatusLoading[] = "FileManager in caricamento...";
inline constexpr char kPlaceholderRow[] = "Caricamento contenuto in background...";
inline constexpr char kStatusReadingDatabase[] = "Lettura database...";
inline constexpr char kStatusReadingFolder[] = "Lettura cartella...";
inline constexpr char kStatusContentError[] = "FileManager non caricato: errore lettura contenuto";
inline constexpr char kStatusTreeError[] = "FileManager non caricato: errore lettura albero";
inline constexpr char kStatusNextPageError[] = "Pagina successiva non letta: riprova scorrendo o con F5";
inline constexpr char kStatusIndexesReady[] = "Indici gia' pronti";
inline constexpr char kStatusIndexesUnverified[] = "Indici non verificati (DB grande)";
inline constexpr char kStatusIndexesBuilding[] = "Indici in background...";
inline constexpr char kStatusIndexesFailed[] = "Indici non aggiornati";
inline constexpr char kSavedOnDbTooltip[] = "Contenuto salvato direttamente nel DB (SaveOnDb).";

/// "Indici pronti (<ms> ms)".
[[nodiscard]] QString indexes_ready_text(int elapsed_ms);

/// A byte count: "<n> B" below 1024, else two decimals (a point) and KB, MB, GB, TB or PB.
[[nodiscard]] QString format_size(std::int64_t bytes);
/// "1.234.567": groups of three digits separated by ".".
[[nodiscard]] QString group_thousands(std::int64_t value);

/// The section's text for `key`, else `fallback`.
class PageTexts final
{
public:
    /// `translations`: the window's whole table; the page's texts are in "filemanager_gui".
    explicit PageTexts(const nlohmann::json& translations);

    [[nodiscard]] QString text(const char* key, const char* fallback) const;

private:
    nlohmann::json m_section;
};

/// "quiverly.startup": the page's construction and load timings (they reach logs/startup.log).
[[nodiscard]] std::shared_ptr<qv::log::Logger> startup_log();
/// "frontend.filemanager_gui": the page's failures.
[[nodiscard]] std::shared_ptr<qv::log::Logger> page_log();

} // namespace qv::pages::file_manager
