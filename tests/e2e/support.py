"""Shared helpers for the end-to-end tests: a scratch HOME and a runner for
the built wyrl binary."""

import os
import shutil
import subprocess
import tempfile
import unittest

WYRL_BIN = os.environ.get("WYRL_BIN", "")
SOURCE_DIR = os.environ.get("WYRL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CORPUS_DIR = os.environ.get("WYRL_CORPUS_DIR", os.path.join(SOURCE_DIR, "..", "shared", "corpus"))
# CTest sets this: a run that cannot do what it was registered for must fail,
# never pass having skipped. Run by hand without it, a test whose
# prerequisite is missing is skipped and says why.
REQUIRE_PREREQUISITES = os.environ.get("WYRL_REQUIRE_PREREQUISITES") == "1"


def require(test, present, what):
    """Stops the test when a prerequisite (a built binary, the corpus, a
    system tool) is missing: a failure under CTest, a skip by hand."""
    if present:
        return
    if REQUIRE_PREREQUISITES:
        test.fail(f"missing prerequisite: {what}")
    test.skipTest(what)


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"exit={self.code}\nstdout:\n{self.out}\nstderr:\n{self.err}"


class ScratchHome(unittest.TestCase):
    """A test case with a fresh HOME and data directory per test."""

    def setUp(self):
        require(self, WYRL_BIN and os.path.exists(WYRL_BIN),
                "WYRL_BIN is not set to the built executable")
        self.home = tempfile.mkdtemp(prefix="wyrl-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "halt_on_error=1"),
        }

    @property
    def config_dir(self):
        return os.path.join(self.home, ".config", "wyrlhaven")

    @property
    def data_dir(self):
        return os.path.join(self.home, ".wyrlhaven")

    def wyrl(self, *args, stdin=None, env=None, timeout=60):
        e = dict(self.env)
        if env:
            e.update(env)
        # Without input the child reads an empty stdin (never the runner's,
        # which CI closes).
        if stdin is None:
            stdin = b""
        proc = subprocess.run(
            [WYRL_BIN, *args],
            input=stdin.encode() if isinstance(stdin, str) else stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=e,
            timeout=timeout,
            cwd=self.home,
        )
        return Result(proc)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
