#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qv::launcher {

/// A request to end the process with a code, raised anywhere in the application entry; it passes
/// through start_quiverly_main unchanged.
class ExitRequest final : public std::exception
{
public:
    explicit ExitRequest(int code)
        : m_code(code)
    {}

    [[nodiscard]] int code() const { return m_code; }

    [[nodiscard]] const char* what() const noexcept override { return "exit requested"; }

private:
    int m_code;
};

enum class BoxKind
{
    information,
    warning,
    critical,
};

/// The application entry the launcher hands over to, and how it shows a box (no parent window).
struct ApplicationEntry
{
    std::function<void()> load;               // builds the entry's module-level state
    std::function<std::optional<int>()> main; // empty: the entry offers no main; nullopt: not an integer
    std::function<void(BoxKind, const std::string& title, const std::string& text)> show_box;
};

/// Loads the entry, turns the database guard's messages into boxes and runs `main`: its code, 1 when the
/// database is not accessible or the entry fails to start.
[[nodiscard]] int start_quiverly_main(const ApplicationEntry& entry);

} // namespace qv::launcher
