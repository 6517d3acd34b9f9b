#pragma once

namespace qv::crypto {

/// Frees the calling thread's OpenSSL state (its random generators) now rather than in the thread's exit
/// handlers. A thread whose owner stops waiting before the thread has fully exited (QThread::wait) calls it
/// last: otherwise a process ending right then frees OpenSSL first and that state is lost.
void release_thread_state();

} // namespace qv::crypto
