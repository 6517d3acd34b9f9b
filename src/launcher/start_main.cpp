/*
 * Runs the application entry and turns the texts found in four environment variables into message
 * boxes. run_entry loads the entry, shows the pending messages, then calls main and yields its
 * code; start_quiverly_main wraps it and turns exceptions into a logged error, a box and code 1.
 */
#include "launcher/start_main.h"

#include <chrono>

#include <stdlib.h>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "launcher/boot_log.h"

namespace qv::launcher {

namespace {

/// The variable's text, removed from the environment.
std::string take_env(const char* name)
{
    // A missing variable reads as empty, and the removal keeps a message from showing twice or
    // passing to child processes.
    std::string value = env_text(name).value_or("");
    ::unsetenv(name);
    return value;
}

bool blank(const std::string& text)
{
    return text::trim_ascii(text).empty();
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void show(const ApplicationEntry& entry, BoxKind kind, const std::string& title, const std::string& text)
{
    if (entry.show_box)
        entry.show_box(kind, title, text);
}

int run_entry(const ApplicationEntry& entry)
{
    boot_line("import main: inizio");
    const auto load_start = std::chrono::steady_clock::now();
    if (entry.load)
        entry.load();
    boot_line("import main: fine in " + format_ms(ms_since(load_start)) + " ms");

    if (std::string text = take_env("QUIVERLY_RESTORE_NOTICE"); !blank(text))
        show(entry, BoxKind::warning, "Ripristino", text);
    if (std::string text = take_env("QUIVERLY_DB_UNLOCKED"); !blank(text))
        show(entry, BoxKind::information, "Database sbloccato", text);
    if (std::string text = take_env("QUIVERLY_DB_ACCESS_ERROR"); !blank(text)) {
        // The start ends here before main runs, so a quarantine message that may also be set is
        // neither read nor removed.
        show(entry, BoxKind::critical, "Database non accessibile", text);
        return 1;
    }
    if (std::string text = take_env("QUIVERLY_DB_QUARANTINED"); !blank(text))
        show(entry,
             BoxKind::warning,
             "Database ripristinato",
             text + "\n\nQuiverly avvierà un database nuovo. Potrai recuperare il vecchio file dalla "
                    "cartella indicata.");

    if (!entry.main) {
        show(entry, BoxKind::critical, "Errore", "main non espone main().");
        return 1;
    }
    boot_line("main.main: inizio");
    const auto main_start = std::chrono::steady_clock::now();
    const std::optional<int> code = entry.main();
    boot_line("main.main: ritorno in " + format_ms(ms_since(main_start)) + " ms");
    // An entry whose main returned no integer counts as a success: nullopt gives 0.
    return code.value_or(0);
}

} // namespace

int start_quiverly_main(const ApplicationEntry& entry)
{
    try {
        return run_entry(entry);
    } catch (const ExitRequest&) {
        // ExitRequest derives from std::exception, so it needs its own handler ahead of the
        // general one; otherwise a requested exit would show up as a start error with code 1.
        throw;
    } catch (const std::exception& error) {
        log::get("quiverly")->error("Errore avvio main: {}", error.what());
        show(entry, BoxKind::critical, "Errore", std::string("Errore avvio Quiverly:\n\n") + error.what());
        return 1;
    }
}

} // namespace qv::launcher
