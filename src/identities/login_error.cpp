/*
 * Turns a caught login exception into a message for callers and flags that say how much of the
 * stored session to discard. The exception is first reduced to kind, text and optional RPC code,
 * and the flags are then decided from the code alone.
 */
#include "identities/login_error.h"

#include <algorithm>

#include <boost/system/system_error.hpp>

#include "mtproto/errors.h"

namespace qv::identities {

namespace {

struct Described
{
    std::string kind, text;
    std::optional<std::string> code;
};

Described describe(std::exception_ptr error)
{
    try {
        // The first matching handler wins, so std::exception has to come after the specific types.
        // Only RpcError supplies a code, so no other failure can set a flag.
        std::rethrow_exception(error);
    } catch (const mtproto::RpcError& e) {
        return {std::string(e.kind_name()), e.what(), e.raw_name()};
    } catch (const mtproto::Error& e) {
        return {std::string(e.kind_name()), e.what(), std::nullopt};
    } catch (const boost::system::system_error& e) {
        return {"SystemError", e.what(), std::nullopt};
    } catch (const std::exception& e) {
        return {"Exception", e.what(), std::nullopt};
    } catch (...) {
        return {"Exception", "unknown error", std::nullopt};
    }
}

bool is_fatal_code(std::string_view code)
{
    return std::find(std::begin(FATAL_RPC_MESSAGES), std::end(FATAL_RPC_MESSAGES), code) !=
           std::end(FATAL_RPC_MESSAGES);
}

} // namespace

LoginFailure describe_login_failure(std::string_view title, std::exception_ptr error)
{
    LoginFailure out;
    if (!error) {
        out.message = std::string(title);
        return out;
    }
    auto d = describe(error);
    // A prefix match accepts a code with extra text after it. The code is then cut back to the
    // constant, so callers can compare rpc_code for equality.
    out.duplicated_key = d.code && d.code->starts_with(kAuthKeyDuplicated);
    if (out.duplicated_key)
        d.code = std::string(kAuthKeyDuplicated);
    out.fatal = d.code && is_fatal_code(*d.code);
    out.rpc_code = d.code;
    out.message =
        "[" + d.kind + (d.code ? "|" + *d.code : std::string()) + "] " + std::string(title) + ": " + d.text;
    return out;
}

} // namespace qv::identities
