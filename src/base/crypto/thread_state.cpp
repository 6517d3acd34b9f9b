/*
 * Ends OpenSSL's per-thread state for whichever thread makes the call.
 */
#include "base/crypto/thread_state.h"

#include <openssl/crypto.h>

namespace qv::crypto {

void release_thread_state()
{
    OPENSSL_thread_stop();
}

} // namespace qv::crypto
