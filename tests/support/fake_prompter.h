/*
 * Stands in for the user in UI tests: each call records what would have been shown and returns at
 * once with a scripted answer. A test fills the public queues before it triggers the code, then
 * reads the records afterwards. Message boxes, confirmations and choices are recorded in one list,
 * inputs and file dialogs in another. Answers are taken from the front of a queue, so they must be
 * queued in the order the code asks. When a queue runs out, confirmations are accepted and the
 * queued inputs, file dialogs and choices count as cancelled.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

#include "ui/prompter.h"

namespace qv::test {

/// Answers boxes and inputs from a script and records what was shown.
class FakePrompter final : public qv::ui::Prompter
{
public:
    void show_box(qv::ui::BoxKind kind, QWidget*, const QString& title, const QString& text) override
    {
        boxes.emplace_back(title.toStdString() + " | " + text.toStdString());
        box_kinds.push_back(kind);
    }

    bool ask_yes_no(QWidget*, const QString& title, const QString& text, bool) override
    {
        boxes.emplace_back(title.toStdString() + " | " + text.toStdString());
        // An empty script means yes, so a test needs to queue an answer only when it wants a no or
        // a certain sequence.
        const bool answer = yes_no.empty() ? true : yes_no.front();
        if (!yes_no.empty())
            yes_no.pop_front();
        return answer;
    }

    std::optional<QString> ask_text(QWidget*, const QString& title, const QString&) override
    {
        asked.push_back(title.toStdString());
        // A computed answer is returned before the queue is touched, so texts keeps its entries
        // for the other titles.
        if (const auto it = computed.find(title.toStdString()); it != computed.end())
            return it->second();
        return next(texts);
    }

    std::optional<QString>
    ask_text_from(QWidget*, const QString& title, const QString&, const QString& text) override
    {
        // The starting text is recorded as well, so a test can check what was pre-filled: title
        // "Name" with text "old" gives "Name = old".
        asked.push_back(title.toStdString() + " = " + text.toStdString());
        if (const auto it = computed.find(title.toStdString()); it != computed.end())
            return it->second();
        return next(texts);
    }

    std::optional<int>
    ask_int(QWidget*, const QString& title, const QString& label, int value, int, int) override
    {
        // The offered value is recorded, but the two bounds after it are ignored: a scripted
        // number is returned even if it lies outside them.
        asked.push_back(title.toStdString() + " " + label.toStdString() + " " + std::to_string(value));
        if (numbers.empty())
            return std::nullopt;
        const std::optional<int> answer = numbers.front();
        numbers.pop_front();
        return answer;
    }

    // Unlike the queued answers, color is not used up: each call returns the same one until the
    // test changes it, and an unset color means cancelled.
    std::optional<QColor> ask_color(QWidget*, const QString& title, const QColor& initial) override
    {
        asked.push_back(title.toStdString() + " " + initial.name().toStdString());
        return color;
    }

    std::optional<QString> ask_secret(QWidget*, const QString& title, const QString&) override
    {
        // Only the title and a marker are recorded, so the secret given as the answer does not end
        // up in asked.
        asked.push_back(title.toStdString() + " (masked)");
        if (const auto it = computed.find(title.toStdString()); it != computed.end())
            return it->second();
        return next(secrets);
    }

    std::optional<QString>
    ask_secret_from(QWidget*, const QString& title, const QString&, const QString& text) override
    {
        // The starting text is a secret too: only its presence is recorded.
        asked.push_back(title.toStdString() + (text.isEmpty() ? " (masked)" : " (masked, pre-filled)"));
        if (const auto it = computed.find(title.toStdString()); it != computed.end())
            return it->second();
        return next(secrets);
    }

    bool ask_ok_cancel(qv::ui::BoxKind,
                       QWidget*,
                       const QString& title,
                       const QString& text,
                       const QString&,
                       const QString&) override
    {
        boxes.emplace_back(title.toStdString() + " | " + text.toStdString());
        // Same rule as for yes_no, but with a queue of its own, so the two kinds of question can
        // be scripted independently.
        const bool answer = ok_cancel.empty() ? true : ok_cancel.front();
        if (!ok_cancel.empty())
            ok_cancel.pop_front();
        return answer;
    }

    std::optional<QString>
    ask_save_file(QWidget*, const QString& title, const QString& proposed, const QString&) override
    {
        asked.push_back(title.toStdString() + " <- " + proposed.toStdString());
        // Save and open dialogs draw from the same queue, so their answers must be queued in the
        // order in which both kinds appear.
        return next(files);
    }

    std::optional<QString>
    ask_open_file(QWidget*, const QString& title, const QString& folder, const QString&) override
    {
        asked.push_back(title.toStdString() + " <- " + folder.toStdString());
        return next(files);
    }

    std::optional<int> ask_choice(qv::ui::BoxKind,
                                  QWidget*,
                                  const QString& title,
                                  const QString& text,
                                  const QString& informative,
                                  const std::vector<qv::ui::ChoiceButton>& buttons,
                                  int default_button,
                                  int) override
    {
        std::string shown =
            title.toStdString() + " | " + text.toStdString() + " | " + informative.toStdString() + " |";
        // With buttons "Save" and "Discard" and default_button 1, this appends " Save *Discard". A
        // default_button that matches no index leaves every button without a star.
        for (std::size_t i = 0; i < buttons.size(); ++i)
            shown += std::string(static_cast<int>(i) == default_button ? " *" : " ") +
                     buttons[i].text.toStdString();
        boxes.push_back(shown);
        // The answer is used up even if no button carries its text.
        const std::optional<QString> answer = next(choices);
        // The script names a button by its exact text and the caller gets its index, so a test
        // does not depend on the button order. If two buttons share a text, the first one is
        // pressed.
        for (std::size_t i = 0; answer && i < buttons.size(); ++i)
            if (buttons[i].text == *answer)
                return static_cast<int>(i);
        return std::nullopt;
    }

    std::optional<QString> ask_directory(QWidget*, const QString& title) override
    {
        asked.push_back(title.toStdString());
        return next(directories);
    }

    /// Every box and question, "<title> | <text>", in order; a choice adds " | <informative> | <buttons>"
    /// with a star before the default one.
    std::vector<std::string> boxes;
    /// The kind of each plain box (show_box), in order.
    std::vector<qv::ui::BoxKind> box_kinds;
    /// Every input and file dialog by title, in order.
    std::vector<std::string> asked;
    std::deque<bool> yes_no;
    std::deque<bool> ok_cancel;
    // Shared by ask_text and ask_text_from. An entry of std::nullopt cancels that one input and
    // leaves the later answers in place.
    std::deque<std::optional<QString>> texts;
    // Shared by ask_secret and ask_secret_from, apart from texts, so a masked input cannot take a
    // plain answer by mistake.
    std::deque<std::optional<QString>> secrets;
    std::deque<std::optional<QString>> files;
    std::deque<std::optional<QString>> directories;
    /// The button each choice presses, by its text (none or an unknown text: the box is closed).
    std::deque<std::optional<QString>> choices;
    // Answers for ask_int; a std::nullopt entry is a cancelled input, the same result as an empty
    // queue.
    std::deque<std::optional<int>> numbers;
    std::optional<QColor> color;
    /// Answers known only when asked (a login code), by the input's title; they take precedence.
    std::map<std::string, std::function<std::optional<QString>()>> computed;

private:
    // Takes the front answer off the queue. The empty check must come first, because front() on an
    // empty deque is undefined; the caller sees the same std::nullopt for a used-up script as for
    // a scripted cancel.
    static std::optional<QString> next(std::deque<std::optional<QString>>& queue)
    {
        if (queue.empty())
            return std::nullopt;
        std::optional<QString> answer = queue.front();
        queue.pop_front();
        return answer;
    }
};

} // namespace qv::test
