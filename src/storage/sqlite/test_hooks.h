#pragma once

// Commit points of whole processes for the crash and race tests (a qvctl child killed at a commit, or held
// before a write transaction while another process runs): with QUIVERLY_SQLITE_HOOK set, every SQLite
// connection the process opens from then on reports its write transactions here. Only test builds carry
// it (QV_STORE_TEST_HOOKS); elsewhere the variable is ignored.
//
//   kill-at-commit:N      the process kills itself (SIGKILL) as its N-th write transaction is about to
//                         commit, before anything of it is durable
//   pause-at-begin:N:DIR  before its N-th BEGIN IMMEDIATE runs (no lock held yet) the process writes "N\n"
//                         into the FIFO DIR/reached, then waits until the FIFO DIR/go is opened for
//                         writing and closed
namespace qv::storage::sqlite {

/// Reads QUIVERLY_SQLITE_HOOK once and installs the hook it names for the connections opened afterwards.
void install_test_hooks_once();

} // namespace qv::storage::sqlite
