#!/usr/bin/env python3
"""The layer check itself: each probe include in a scratch tree is refused or let through as the link graph
of CONVENTIONS.md says."""
import pathlib
import subprocess
import sys
import tempfile

CHECKER = pathlib.Path(sys.argv[1])

# (file below src/, include, allowed)
CASES = [
    ("launcher/probe.cpp", "identities/account_login.h", False),  # launcher links storage only
    ("launcher/probe.cpp", "storage/data_root.h", True),
    ("launcher/probe.cpp", "base/loop.h", True),                  # through storage
    ("launcher/probe.cpp", "ui/theme/theme_tokens.h", False),
    ("ui/probe.cpp", "storage/settings/settings_store.h", True),   # the recorded edge
    ("ui/probe.cpp", "identities/bot_tokens.h", False),
    ("storage/probe.cpp", "mtproto/client.h", False),
    ("mtproto/probe.cpp", "storage/sqlite/connection.h", True),   # bot session files: the factory
    ("mtproto/tl/probe.cpp", "storage/data_root.h", False),       # the codec links qv_base only
    ("mtproto/probe.cpp", "mtproto/sim/server.h", False),
    ("mtproto/sim/probe.cpp", "storage/sqlite/connection.h", True),
    ("identities/probe.cpp", "mtproto/sim/sim_client.h", False),  # the simulator: composition root only
    ("identities/probe.cpp", "mtproto/tl/codec.h", True),         # through qv_mtproto
    ("file_manager/probe.cpp", "identities/bot_access.h", False),
    ("channels/probe.cpp", "file_manager/listing.h", True),
    ("smartphone/probe.cpp", "storage/index/trash.h", True),      # smartphone -> channels -> ... -> storage
    ("backup/probe.cpp", "streaming/http/router.h", False),
    ("shell/probe.cpp", "launcher/launcher.h", True),
    ("shell/probe.cpp", "pages/file_manager/page.h", False),
    ("pages/trash/probe.cpp", "shell/telegram_auth_worker.h", False),
    ("pages/trash/probe.cpp", "pages/trash/trash_page.h", True),
    ("app/probe.cpp", "mtproto/sim/default_factory.h", True),
    ("base/probe.cpp", "storage/data_root.h", False),
    ("streaming/probe.cpp", "<QObject>", False),                  # domain libraries speak standard C++
    ("mtproto/tl/probe.cpp", "<QByteArray>", False),
    ("mtproto/sim/probe.cpp", "<QImage>", True),                  # the simulator decodes images
    ("launcher/probe.cpp", "<QLocalSocket>", True),
]


def run(tree):
    return subprocess.run([sys.executable, str(CHECKER), "--src", str(tree)], capture_output=True, text=True)


failures = []
for file, include, allowed in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        probe = pathlib.Path(tmp) / file
        probe.parent.mkdir(parents=True)
        line = include if include.startswith("<") else f'"{include}"'
        probe.write_text(f"#include <vector>\n#include {line}\n")
        result = run(tmp)
        refused = result.returncode != 0
        if refused == allowed or (refused and file not in result.stdout):
            failures.append(f"{file} including {include}: exit {result.returncode}, output {result.stdout!r}")

with tempfile.TemporaryDirectory() as tmp:  # a tree without any include passes
    (pathlib.Path(tmp) / "launcher").mkdir()
    (pathlib.Path(tmp) / "launcher" / "clean.cpp").write_text("int main() { return 0; }\n")
    if run(tmp).returncode != 0:
        failures.append("a clean tree was refused")

print("\n".join(failures) or "every probe judged as the link graph says")
sys.exit(1 if failures else 0)
