#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <QDialog>
#include <QVariantMap>

#include "storage/index/blacklist.h"

class QLabel;
class QTabWidget;
class QTableWidget;

namespace qv::ui {
class Prompter;
}

namespace qv::pages::exports {
class PageWorker;
}

namespace qv::pages::server {

/// "Blacklist Manager": the bans of the index's blacklist table in two lists (active or permanent, and
/// expired temporary ones), the delete of one ban and the clearing of the expired ones. The table is read
/// and changed on the dialog's worker; the lists are rebuilt after every change. Thread: the GUI thread.
class BlacklistManagerDialog final : public QDialog
{
    Q_OBJECT
public:
    /// `translations`: the section `blacklist` (missing keys: the English defaults). `now` empty: the
    /// system clock.
    BlacklistManagerDialog(std::function<std::filesystem::path()> index_path,
                           ui::Prompter* prompter = nullptr,
                           QWidget* parent = nullptr,
                           QVariantMap translations = {},
                           std::function<std::chrono::system_clock::time_point()> now = {});
    ~BlacklistManagerDialog() override;

    void load_data();
    void delete_record(std::int64_t id);
    void clear_expired();

    [[nodiscard]] QTableWidget* active_table() const { return m_active; }

    [[nodiscard]] QTableWidget* expired_table() const { return m_expired; }

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

    [[nodiscard]] QLabel* error_line() const { return m_error; }

    /// No read or change is running.
    [[nodiscard]] bool idle() const;

Q_SIGNALS:
    void loaded();

private:
    [[nodiscard]] QString text(const char* key, const char* fallback) const;
    void fill(const std::vector<storage::index::BlacklistRow>& rows);
    void run(std::function<void()> change);
    [[nodiscard]] std::filesystem::path db_path() const;

    std::function<std::filesystem::path()> m_index_path;
    ui::Prompter& m_prompter;
    QVariantMap m_translations;
    std::function<std::chrono::system_clock::time_point()> m_now;
    exports::PageWorker* m_worker;
    QTabWidget* m_tabs = nullptr;
    QTableWidget* m_active = nullptr;
    QTableWidget* m_expired = nullptr;
    QLabel* m_error = nullptr;
};

} // namespace qv::pages::server
