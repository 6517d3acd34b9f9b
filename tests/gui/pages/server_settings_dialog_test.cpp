/*
 * Works the server settings dialog through its widgets, without running it modally, and checks the
 * texts, presets, questions and connection test. open() builds it from given settings with a fake
 * prompter and a scripted address guess; edits then flow into the previews and the hint line, and
 * accept() decides whether a question is needed first. The guess and the connection test finish
 * later, so those tests wait for a visible result before they compare.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "pages/server/server_settings_dialog.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"

namespace qv::pages::server {
namespace {

namespace sh = streaming::http;

class SettingsDialog : public ::testing::Test
{
protected:
    std::unique_ptr<ServerSettingsDialog> open(sh::ServerSettings current = {})
    {
        auto dialog = std::make_unique<ServerSettingsDialog>(
            current, std::function<std::filesystem::path()>(), &prompter);
        // The member is read when the guess is asked for, not when the dialog is built, so a test
        // can change it between two presets.
        dialog->set_address_guess([this] { return guess; });
        return dialog;
    }

    test::FakePrompter prompter;
    std::string guess = "192.168.1.44";
};

TEST_F(SettingsDialog, ThePreviewFollowsTheFieldsAndWarnsOfABindBeyondThisMachine)
{
    // The bind port of 0 means that none is given, and the public port 8090 takes its place.
    auto dialog = open(sh::normalize_server_settings("nas.lan", 8090, "127.0.0.1", 0, 4));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Impostazioni Server Stream"));
    EXPECT_EQ(dialog->bind_port_spin()->value(), 8090) << "the bind port falls back to the public one";
    EXPECT_EQ(dialog->strm_preview()->text(),
              QStringLiteral("STRM / altri dispositivi: http://nas.lan:8090"));
    EXPECT_EQ(dialog->local_preview()->text(),
              QStringLiteral("Player locale Quiverly: http://127.0.0.1:8090"));
    EXPECT_EQ(
        dialog->hint_line()->text(),
        QStringLiteral("Modalita' locale: altri dispositivi e container non possono collegarsi direttamente. "
                       "Multi stream part: 4; probe sempre a 1 bot."));
    auto* exposure = dialog->findChild<QLabel*>(QStringLiteral("previewExposure"));
    EXPECT_TRUE(exposure->isHidden());
    dialog->bind_edit()->setText(QStringLiteral("0.0.0.0"));
    EXPECT_TRUE(dialog->hint_line()->text().startsWith(QStringLiteral("Modalita' rete:")));
    EXPECT_FALSE(exposure->isHidden());
    EXPECT_TRUE(exposure->text().contains(QStringLiteral("qualsiasi dispositivo della rete")));
    dialog->bind_edit()->setText(QStringLiteral("192.168.1.5"));
    EXPECT_TRUE(dialog->hint_line()->text().startsWith(QStringLiteral("Modalita' avanzata:")));
}

TEST_F(SettingsDialog, PresetsFillEveryFieldAndResetTheThreshold)
{
    auto dialog = open(sh::normalize_server_settings("nas.lan", 8090, "127.0.0.1", 8091, 7));
    dialog->apply_docker_preset();
    EXPECT_EQ(dialog->address_edit()->text(), QStringLiteral("host.docker.internal"));
    EXPECT_EQ(dialog->bind_edit()->text(), QStringLiteral("0.0.0.0"));
    // The public port stays at 8090 and the bind port moves from 8091 to match it, while the
    // threshold drops from 7 to 2.
    EXPECT_EQ(dialog->bind_port_spin()->value(), 8090);
    EXPECT_EQ(dialog->threshold_spin()->value(), 2);

    dialog->threshold_spin()->setValue(9);
    // The name counts as local in whatever case it is written, so the preset may replace it with
    // the guess.
    dialog->address_edit()->setText(QStringLiteral("LOCALHOST"));
    dialog->apply_network_preset(); // the guess runs off the GUI thread
    ASSERT_TRUE(
        test::wait_until([&] { return dialog->address_edit()->text() == QStringLiteral("192.168.1.44"); }));
    EXPECT_EQ(dialog->threshold_spin()->value(), 2);
    EXPECT_EQ(dialog->bind_edit()->text(), QStringLiteral("0.0.0.0"));

    // With nothing guessed and nothing typed, the address falls back to localhost.
    guess.clear();
    dialog->address_edit()->setText(QString());
    dialog->apply_network_preset();
    ASSERT_TRUE(
        test::wait_until([&] { return dialog->address_edit()->text() == QStringLiteral("localhost"); }));
    // No wait is needed here: a typed address is trimmed and kept at once, without asking for a
    // guess.
    dialog->address_edit()->setText(QStringLiteral(" vps.example.org "));
    dialog->apply_network_preset();
    EXPECT_EQ(dialog->address_edit()->text(), QStringLiteral("vps.example.org")) << "a typed address is kept";

    dialog->apply_local_preset();
    EXPECT_EQ(dialog->settings(), sh::normalize_server_settings("localhost", 8083, "127.0.0.1", 8083, 2));
}

TEST_F(SettingsDialog, SavingABindBeyondThisMachineAsksWithNoPreselected)
{
    auto dialog = open();
    dialog->bind_edit()->setText(QStringLiteral("0.0.0.0"));
    prompter.yes_no = {false};
    dialog->accept();
    // A refusal leaves the dialog unaccepted, and the same dialog can then be accepted again with
    // a different answer.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_TRUE(prompter.boxes[0].starts_with("Ascolto in rete | Il server ascolterà su 0.0.0.0"))
        << prompter.boxes[0];
    prompter.yes_no = {true};
    dialog->accept();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);

    auto local = open();
    local->accept();
    EXPECT_EQ(local->result(), QDialog::Accepted);
    // Both boxes belong to the first dialog, one for each accept().
    EXPECT_EQ(prompter.boxes.size(), 2u) << "a loopback bind saves without asking";
}

TEST_F(SettingsDialog, TheTestReportsInTheHintAndABoxAndOneRunsAtATime)
{
    auto dialog = open();
    // Atomic because the counter may be raised on a thread other than the one that reads it.
    std::atomic<int> runs{0};
    dialog->set_test_run([&runs](const sh::ConnectionTestInputs& inputs) {
        ++runs;
        EXPECT_EQ(inputs.base_url, "http://localhost:8083");
        return sh::ConnectionTestOutcome{
            false, "Test stream non riuscito sui primi tre video trovati.\n\n1. a.mkv: HTTP 404", 0};
    });
    dialog->start_connection_test();
    dialog->start_connection_test(); // ignored while the first runs
    EXPECT_FALSE(dialog->test_button()->isEnabled());
    ASSERT_TRUE(test::wait_until([&] { return !dialog->test_running(); }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(dialog->test_button()->isEnabled());
    // The hint is a single line, so the two line breaks of the message arrive as two spaces.
    EXPECT_EQ(dialog->hint_line()->text(),
              QStringLiteral("Test stream non riuscito sui primi tre video trovati.  1. a.mkv: HTTP 404"));
    // The outcome's false flag makes the box a warning.
    EXPECT_EQ(prompter.box_kinds.back(), ui::BoxKind::warning);
}

} // namespace
} // namespace qv::pages::server
