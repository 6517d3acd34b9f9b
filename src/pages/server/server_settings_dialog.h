#pragma once

#include <filesystem>
#include <functional>

#include <QDialog>
#include <QPointer>

#include "streaming/http/server_settings.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qv::ui {
class Prompter;
}

namespace qv::pages::exports {
class PageWorker;
}

namespace qv::pages::server {

class ServerConnectionTestWorker;

/// "Impostazioni Server Stream": the device's address, ports and bind address with three presets, a
/// preview that warns when the server would listen beyond this machine, and "Testa connessione". Saving a
/// bind beyond this machine asks first (No preselected). Thread: the GUI thread.
class ServerSettingsDialog final : public QDialog
{
    Q_OBJECT
public:
    ServerSettingsDialog(const streaming::http::ServerSettings& current,
                         std::function<std::filesystem::path()> index_path,
                         ui::Prompter* prompter = nullptr,
                         QWidget* parent = nullptr);
    ~ServerSettingsDialog() override;

    /// normalize_server_settings of the five fields as they stand.
    [[nodiscard]] streaming::http::ServerSettings settings() const;

    void apply_local_preset();
    void apply_docker_preset();
    void apply_network_preset();
    void start_connection_test();

    /// The address guess of the network preset (blocking); tests give a fixed one.
    void set_address_guess(std::function<std::string()> guess) { m_guess = std::move(guess); }

    /// Replaces the test's run (tests).
    void set_test_run(
        std::function<streaming::http::ConnectionTestOutcome(const streaming::http::ConnectionTestInputs&)>
            run)
    {
        m_test_run = std::move(run);
    }

    QLineEdit* address_edit() const { return m_address; }

    QSpinBox* port_spin() const { return m_port; }

    QLineEdit* bind_edit() const { return m_bind; }

    QSpinBox* bind_port_spin() const { return m_bind_port; }

    QSpinBox* threshold_spin() const { return m_threshold; }

    QLabel* strm_preview() const { return m_preview_strm; }

    QLabel* local_preview() const { return m_preview_local; }

    QLabel* hint_line() const { return m_hint; }

    QPushButton* test_button() const { return m_test; }

    [[nodiscard]] bool test_running() const { return m_test_running; }

public Q_SLOTS:
    void accept() override;

private:
    void load(const streaming::http::ServerSettings& values);
    void update_preview();
    void finish_network_preset(const std::string& guessed);

    ui::Prompter& m_prompter;
    std::function<std::filesystem::path()> m_index_path;
    std::function<std::string()> m_guess;
    std::function<streaming::http::ConnectionTestOutcome(const streaming::http::ConnectionTestInputs&)>
        m_test_run;
    exports::PageWorker* m_worker;
    bool m_test_running = false;

    QLineEdit* m_address = nullptr;
    QSpinBox* m_port = nullptr;
    QLineEdit* m_bind = nullptr;
    QSpinBox* m_bind_port = nullptr;
    QSpinBox* m_threshold = nullptr;
    QLabel* m_preview_strm = nullptr;
    QLabel* m_preview_local = nullptr;
    QLabel* m_hint = nullptr;
    QLabel* m_exposure = nullptr;
    QPushButton* m_test = nullptr;
};

} // namespace qv::pages::server
