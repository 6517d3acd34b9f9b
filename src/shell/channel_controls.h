#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include <QDialog>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include "shell/header_ports.h"

class QCheckBox;

namespace qv::ui {
class Prompter;
class WorkerHolder;
} // namespace qv::ui

namespace qv::shell {

class ChannelListWorker;
class MainWindow;
class MainWindowHeader;

/// Asks how to scan: "fast" (new messages only) or "accurate" (the whole channel), and two options.
/// Thread: the GUI thread.
class ScanModeDialog final : public QDialog
{
    Q_OBJECT

public:
    ScanModeDialog(QWidget* parent, const nlohmann::json& translations);

    /// "fast" or "accurate" once confirmed; empty otherwise.
    [[nodiscard]] const QString& selected_mode() const { return m_mode; }

    [[nodiscard]] bool use_caption_paths() const;
    [[nodiscard]] bool save_on_db_files() const;

private:
    QString m_mode;
    QCheckBox* m_caption_paths = nullptr;
    QCheckBox* m_save_on_db = nullptr;
};

/// The states of the header's scan controls.
enum class ScanState
{
    idle,
    scanning,
    paused,
    finalising,
};

/// The header's channel controls: the channel combo filled from the channel list cache, the channel
/// field, and the channel scan with its pause, stop and two progress bars. At most one scan runs, never
/// beside a smartphone import. Thread: the GUI thread.
/// Owns: the channel list worker and the running scanner.
class ChannelControls final : public QObject
{
    Q_OBJECT

public:
    ChannelControls(MainWindow& window,
                    MainWindowHeader& header,
                    ui::Prompter& prompter,
                    std::shared_ptr<ChannelScanPort> scan,
                    std::shared_ptr<FolderPickerPort> picker);
    ~ChannelControls() override;

    /// Whether the smartphone import is busy (the header tools answer it).
    void set_smartphone_busy(std::function<bool()> busy) { m_smartphone_busy = std::move(busy); }

    void load_channels();
    void on_channel_selected(int index);
    void scan_channel();
    void pause_scan_channel();
    void stop_scan_channel();

    void on_progress_update(qint64 current, qint64 total);
    void on_scan_post_update(int percent, const QString& message);
    void on_scan_completed(const QString& text);
    void on_scan_cancelled(const QString& text);
    /// The scanner's own failure: its run is over.
    void on_scan_error(const QString& text);

    [[nodiscard]] bool channel_scan_is_running() const;
    void set_scan_ui_running(bool running, bool paused = false);
    void set_scan_finalize_ui(bool running, int percent = 0, const QString& message = {});

    [[nodiscard]] ScanState scan_state() const { return m_state; }

    [[nodiscard]] ChannelScanner* scanner() const { return m_scanner.get(); }

    [[nodiscard]] bool channel_list_loading() const;

    /// The channel reference the scan would use now (step 3 of a scan); empty when there is none.
    [[nodiscard]] QString selected_channel_reference() const;
    /// The header's channel as its list names it (the typed reference when none is chosen); empty: none.
    [[nodiscard]] QString selected_channel_title() const;
    /// When the selected channel's last scan of this session completed ("dd/MM/yyyy HH:mm"); empty: none.
    [[nodiscard]] QString last_scan_text() const;

Q_SIGNALS:
    /// The channel list was applied to the combo (after a load, with or without an error).
    void channels_loaded();

private:
    void on_channels_result(const QVariantList& entries, const QString& error, int ms);
    void forget_scanner();
    void refresh_file_manager_after_scan();
    [[nodiscard]] QString ui(std::string_view key, const QString& fallback) const;
    [[nodiscard]] bool smartphone_busy() const;

    MainWindow& m_window;
    MainWindowHeader& m_header;
    ui::Prompter& m_prompter;
    std::shared_ptr<ChannelScanPort> m_scan;
    std::shared_ptr<FolderPickerPort> m_picker;
    std::function<bool()> m_smartphone_busy;
    const std::unique_ptr<ui::WorkerHolder> m_channels_worker;
    std::unique_ptr<ChannelScanner> m_scanner;
    ScanState m_state = ScanState::idle;
    QMap<QString, QString> m_last_scans; // channel reference -> completion time, this session
};

} // namespace qv::shell
