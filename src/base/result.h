#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "base/assert.h"

namespace qv {

/// The kinds of expected failure every module reports; callers branch on the kind, never on the text.
enum class ErrorCode
{
    unknown,
    invalid_argument, // bad input from a caller, a file or a peer
    not_found,
    already_exists,
    io,       // file system failure
    database, // SQLite failure other than busy/locked
    busy,     // SQLite busy/locked after every retry
    corrupt,  // unreadable or inconsistent stored data
    permission_denied,
    timeout,
    canceled,
    unavailable, // a service, a program or a peer that cannot be reached now
    flood_wait,  // Telegram flood wait: see Error::retry_after
    telegram,    // any other Telegram error
    crypto,      // bad key, bad token, failed authentication
    unsupported,
};

[[nodiscard]] const char* error_code_name(ErrorCode code);

struct Error
{
    ErrorCode code = ErrorCode::unknown;
    std::string message;
    std::optional<std::chrono::seconds> retry_after;

    Error() = default;

    Error(ErrorCode c, std::string msg)
        : code(c)
        , message(std::move(msg))
    {}

    Error(ErrorCode c, std::string msg, std::chrono::seconds retry)
        : code(c)
        , message(std::move(msg))
        , retry_after(retry)
    {}
};

/// A value or an Error. Check ok() before value(); value() on an error is a bug (QV_ASSERT).
template <class T> class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {}

    Result(Error error)
        : m_state(std::in_place_index<1>, std::move(error))
    {}

    [[nodiscard]] bool ok() const { return m_state.index() == 0; }

    explicit operator bool() const { return ok(); }

    [[nodiscard]] T& value() &
    {
        QV_ASSERT(ok());
        return std::get<0>(m_state);
    }

    [[nodiscard]] const T& value() const&
    {
        QV_ASSERT(ok());
        return std::get<0>(m_state);
    }

    /// By value: a reference into a temporary Result would dangle in `for (x : f().value())`.
    [[nodiscard]] T value() &&
    {
        QV_ASSERT(ok());
        return std::get<0>(std::move(m_state));
    }

    T& operator*() & { return value(); }

    const T& operator*() const& { return value(); }

    T operator*() && { return std::move(*this).value(); }

    T* operator->() { return &value(); }

    const T* operator->() const { return &value(); }

    [[nodiscard]] const Error& error() const
    {
        QV_ASSERT(!ok());
        return std::get<1>(m_state);
    }

    template <class U> [[nodiscard]] T value_or(U&& fallback) const&
    {
        return ok() ? std::get<0>(m_state) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> m_state;
};

template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;

    Result(Error error)
        : m_error(std::move(error))
    {}

    [[nodiscard]] bool ok() const { return !m_error.has_value(); }

    explicit operator bool() const { return ok(); }

    [[nodiscard]] const Error& error() const
    {
        QV_ASSERT(!ok());
        return *m_error;
    }

private:
    std::optional<Error> m_error;
};

/// An Error thrown inside a coroutine body; the coroutine's owner (Loop::submit, for one) hands the Error
/// on as it is.
class ErrorException final : public std::runtime_error
{
public:
    explicit ErrorException(Error error)
        : std::runtime_error(error.message)
        , m_error(std::move(error))
    {}

    [[nodiscard]] const Error& error() const { return m_error; }

private:
    Error m_error;
};

/// Success of a Result<void>.
[[nodiscard]] inline Result<void> ok_result()
{
    return {};
}

} // namespace qv

/// Propagates an error: `QV_TRY(auto x, f());` or `QV_TRY_VOID(g());`.
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
#define QV_TRY_VOID(expr)                                                                                    \
    do {                                                                                                     \
        auto&& qv_try_result_ = (expr);                                                                      \
        if (!qv_try_result_.ok())                                                                            \
            return qv_try_result_.error();                                                                   \
    } while (false)
#define QV_TRY_IMPL(tmp, decl, expr)                                                                         \
    auto tmp = (expr);                                                                                       \
    if (!tmp.ok())                                                                                           \
        return tmp.error();                                                                                  \
    decl = std::move(tmp).value()
#define QV_TRY(decl, expr) QV_TRY_IMPL(QV_CONCAT(qv_try_tmp_, __LINE__), decl, expr)
