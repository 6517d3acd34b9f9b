#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

// The pieces of moving through the drive that hold no widget: the back and forward history, the letter a
// row files under on the jump bar, and the key and scroll record by which a folder comes back where it was.
namespace qv::pages::file_manager {

/// Typing pauses, letter jumps and scroll restores are bounded by these.
inline constexpr int kLetterJumpMaxPages = 240;
inline constexpr int kScrollRestoreMaxPages = 80;
inline constexpr int kNoLetterClearMs = 1800;

/// The folders behind and ahead of the one shown; the last element is the most recent.
class FolderHistory
{
public:
    /// Going into `target` from `current`: recorded (and the forward list emptied) only when they differ.
    void enter(const std::string& current, const std::string& target);
    /// The folder to show going back from `current`, which moves ahead; none at the start.
    [[nodiscard]] std::optional<std::string> back(const std::string& current);
    /// The folder to show going forward from `current`, which moves behind; none at the end.
    [[nodiscard]] std::optional<std::string> forward(const std::string& current);

    [[nodiscard]] const std::vector<std::string>& behind() const { return m_back; }

    [[nodiscard]] const std::vector<std::string>& ahead() const { return m_forward; }

private:
    std::vector<std::string> m_back;
    std::vector<std::string> m_forward;
};

/// The first character of the trimmed name, upper-cased, when it is "A" to "Z"; otherwise "#" (an empty
/// name, a digit, punctuation, an accented or a non-Latin letter).
[[nodiscard]] QString row_letter(const QString& name);
/// row_letter() of a stored (UTF-8) name, read from its bytes when it starts in ASCII.
[[nodiscard]] QString stored_name_letter(const std::string& name);
/// stored_name_letter() as one character: 'A' to 'Z' or '#'.
[[nodiscard]] char stored_name_letter_code(const std::string& name);

/// The jump bar's letters ("#", "A" to "Z") as bits: a page of rows adds its letters without a QString
/// per row, and two sets compare in one step.
class LetterSet
{
public:
    void add(char letter) { m_bits |= bit(letter); }

    void add_name(const std::string& name) { add(stored_name_letter_code(name)); }

    [[nodiscard]] bool contains(char letter) const { return (m_bits & bit(letter)) != 0; }

    [[nodiscard]] std::set<QString> letters() const;

    friend bool operator==(const LetterSet&, const LetterSet&) = default;

private:
    [[nodiscard]] static std::uint32_t bit(char letter)
    {
        return letter >= 'A' && letter <= 'Z' ? 1U << (letter - 'A' + 1) : 1U;
    }

    std::uint32_t m_bits = 0;
};

/// A row's identity across reloads: ("file", message id, channel id) or ("folder", folder id); none for
/// anything else.
[[nodiscard]] std::optional<QStringList> row_key(const QVariant& item);

/// Where a folder's table was scrolled when the user left it.
struct ScrollRecord
{
    int value = 0;
    int horizontal = 0;
    std::optional<QStringList> top_row; // the row at the top of the viewport
};

} // namespace qv::pages::file_manager
