/*
 * Drives the real message boxes of MessageBoxPortPrompter without a user and checks their texts,
 * icons, default button and answer. A prompter call blocks until its box is closed, so
 * press_when_shown must be called before it: it leaves a timer that fires inside the box's own
 * event loop, inspects the box and clicks a button.
 */
#include <functional>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "shell/port_guard_prompter.h"

namespace qv::shell {
namespace {

/// Once the box is up, records it and presses `button` (Ok when the box has no such button).
void press_when_shown(QMessageBox::StandardButton button, const std::function<void(QMessageBox&)>& inspect)
{
    // Has no parent and outlives this function; the handler deletes it once it has found a box.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button, inspect] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        // Stopped before the click, so it cannot fire again and press a button of the next box.
        // deleteLater puts off the deletion until the handler has returned, which keeps its
        // captures valid.
        timer->stop();
        timer->deleteLater();
        inspect(*box);
        auto* target = box->button(button) != nullptr ? box->button(button) : box->button(QMessageBox::Ok);
        target->click();
    });
    timer->start(10);
}

TEST(PortGuard, MessageBoxesAskWithYesPreselectedAndReturnTheAnswer)
{
    MessageBoxPortPrompter prompter;
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        QString title;
        QString text;
        bool yes_default = false;
        // Capturing the locals by reference works because ask_yes_no returns only after the box
        // was inspected and closed.
        press_when_shown(answer, [&](QMessageBox& box) {
            title = box.windowTitle();
            text = box.text();
            // Checked for both answers: Yes is the preselected button also when No gets clicked.
            yes_default = static_cast<QAbstractButton*>(box.defaultButton()) == box.button(QMessageBox::Yes);
        });
        EXPECT_EQ(prompter.ask_yes_no("Porta in uso", "La porta 8083 è ancora in uso."),
                  answer == QMessageBox::Yes);
        EXPECT_EQ(title, "Porta in uso");
        // The accented letter must come through the conversion from UTF-8 unchanged.
        EXPECT_EQ(text, QString::fromUtf8("La porta 8083 è ancora in uso."));
        EXPECT_TRUE(yes_default);
    }

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    press_when_shown(QMessageBox::Ok, [&icon](QMessageBox& box) { icon = box.icon(); });
    prompter.warn("Server Quiverly", "Così il plugin server non funzionerà.");
    EXPECT_EQ(icon, QMessageBox::Warning);
    press_when_shown(QMessageBox::Ok, [&icon](QMessageBox& box) { icon = box.icon(); });
    prompter.critical("Porta in uso", "Non sono riuscito a liberare la porta 8083.");
    EXPECT_EQ(icon, QMessageBox::Critical);
}

} // namespace
} // namespace qv::shell
