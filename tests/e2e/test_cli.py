"""The command shell, seen from outside: listing, version, help, errors,
state handling, logs and completion."""

import json
import os
import shutil
import subprocess
import unittest

from support import ScratchHome, require

EXPECTED_TREE = [
    ("wyrl", "Collect AI coding assistant usage data and report to Wyrlhaven"),
    ("  auth", "Authenticate with Wyrlhaven"),
    ("    logout", "Revoke tokens and log out"),
    ("    status", "Show current authentication status"),
    ("  config", "Show resolved configuration"),
    ("    doctor", "Check for configuration and connectivity problems"),
    ("    logs", "Print the tail of the wyrl log file"),
    ("    statsmode", "Show or change your account's stats mode (full or stats)"),
    ("  dashboard", "Open the Wyrlhaven web dashboard in your browser"),
    ("  hook", "Provider hook handlers (invoked programmatically)"),
    ("    claude", "Claude Code hook handlers (invoked programmatically)"),
    ("      CheckAuth", "Verify authentication status and emit a system message if not logged in"),
    ("      OnSessionEnd", "Run at end of Claude Code session"),
    ("      OnSessionStart", "Run at start of Claude Code session"),
    ("      OnStatusLine", "Run on each Claude Code status line update"),
    ("    codex", "Codex hook handlers (invoked programmatically)"),
    ("      SessionStart", "Run at start of Codex session"),
    ("      Stop", "Run at end of Codex session"),
    ("    cursor", "Cursor hook handlers (invoked programmatically)"),
    ("      sessionEnd", "Run at end of Cursor session"),
    ("      sessionStart", "Run at start of Cursor session"),
    ("  init", "Create settings.example.toml with default values"),
    ("    completion", "Generate the autocompletion script for the specified shell"),
    ("    setup-hooks", "Install or manage wyrl hooks for detected AI coding providers"),
    ("  sync", "Upload pending raw logs for all providers"),
    ("    backfill", "Upload pre-install raw logs for all providers"),
    ("    upload", "Upload pending raw session logs for all providers"),
    ("  uninstall", "Remove wyrl hooks, config, and the binary from your system"),
    ("  update", "Update wyrl to the latest release"),
    ("  version", "Print the version"),
]

PROVIDERS_TEXT = (
    "Available providers:\n  claude   Claude Code hook handlers\n"
    "  codex    Codex hook handlers\n  cursor   Cursor hook handlers"
)


class CommandShellTest(ScratchHome):
    def test_help_commands_lists_visible_tree_exactly(self):
        width = max(len(name) for name, _ in EXPECTED_TREE)
        want = "".join(f"{name:<{width}}   {text}\n" for name, text in EXPECTED_TREE)
        for flag in ("--help-commands", "-c"):
            r = self.wyrl(flag)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.out, want)
        # Listing and version skip the pre-run: no log, no state.
        self.assertFalse(os.path.exists(self.data_dir))
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "state.json")))

    def test_version_writes_no_log_and_no_install_time(self):
        for args in (["-v"], ["--version"]):
            r = self.wyrl(*args)
            self.assertEqual((r.code, r.out, r.err), (0, "dev\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "wyrl.log")))
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "state.json")))
        # The version command runs the pre-run like any other command.
        r = self.wyrl("version", "--log-level", "debug")
        self.assertEqual(r.out, "dev\n")
        log = self.read(os.path.join(self.data_dir, "wyrl.log"))
        self.assertRegex(log, r"^\[debug\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d wyrl started version=dev command=wyrl version\n$")
        state = json.loads(self.read(os.path.join(self.config_dir, "state.json")))
        self.assertIsInstance(state["installed_at"], int)

    def test_root_alone_prints_help(self):
        r = self.wyrl()
        self.assertEqual(r.code, 0, r)
        self.assertIn("Collect AI coding assistant usage data and report to Wyrlhaven", r.out)
        self.assertIn("Usage:", r.out)
        self.assertNotIn("claude-hook", r.out)

    def test_error_paths_print_error_and_exit_1(self):
        cases = [
            (["hook"], "Error: missing provider\n\n" + PROVIDERS_TEXT + "\n"),
            (["hook", "vim"], 'Error: unknown provider "vim"\n\n' + PROVIDERS_TEXT + "\n"),
            (["init", "completion"], "Error: accepts 1 arg(s), received 0\n"),
            (["init", "completion", "bash", "zsh"], "Error: accepts 1 arg(s), received 2\n"),
            # A flag belongs to the command the line names, wherever it stands.
            (["sync", "backfill", "--existing"], "Error: unknown flag: --existing\n"),
            (["sync", "--existing", "backfill"], "Error: unknown flag: --existing\n"),
            (["auth", "logout", "--force"], "Error: unknown flag: --force\n"),
            (["sync", "-v"], "Error: unknown shorthand flag: 'v' in -v\n"),
        ]
        for args, want in cases:
            r = self.wyrl(*args)
            self.assertEqual((r.code, r.err, r.out), (1, want, ""), args)
        for args in (["sync", "extra"], ["sync", "--bogus"], ["config", "logs", "-n", "many"],
                     ["init", "completion", "tcsh"], ["config", "statsmode", "--mode", "full", "--status"]):
            r = self.wyrl(*args)
            self.assertEqual(r.code, 1, (args, r))
            self.assertTrue(r.err.startswith("Error: "), (args, r))
            self.assertEqual(r.err.count("\n"), 1, (args, r))

    def test_deprecated_commands_warn(self):
        r = self.wyrl("setup-hooks", "--check")
        self.assertIn('Command "setup-hooks" is deprecated, use "wyrl init setup-hooks" instead', r.err)
        r = self.wyrl("claude", "backfill")
        self.assertIn('use "wyrl sync backfill --provider claude" instead', r.err)

    def test_invalid_state_stops_every_command_but_four(self):
        os.makedirs(self.config_dir)
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            f.write("{not json")
        for args in (["version"], ["config", "logs"], ["hook", "claude", "OnSessionEnd"]):
            r = self.wyrl(*args)
            self.assertEqual(r.code, 1, (args, r))
            self.assertTrue(r.err.startswith("Error: "), r)
        for args in (["-v"], ["--help-commands"]):
            self.assertEqual(self.wyrl(*args).code, 0, args)
        # The doctor runs to report it; uninstall (answered "no") never reads it.
        r = self.wyrl("config", "doctor")
        self.assertIn("[ERR]  state.json unreadable", r.out)
        r = self.wyrl("uninstall")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertTrue(r.out.endswith("Aborted.\n"), r)
        # The broken file was not overwritten.
        self.assertEqual(self.read(os.path.join(self.config_dir, "state.json")), "{not json")

    def test_hook_path_records_install_time(self):
        self.wyrl("hook", "claude", "OnSessionEnd", stdin="{}")
        state = json.loads(self.read(os.path.join(self.config_dir, "state.json")))
        self.assertGreater(state["installed_at"], 0)

    def test_uninstall_records_no_install_time(self):
        self.wyrl("uninstall")
        self.assertFalse(os.path.exists(os.path.join(self.config_dir, "state.json")))

    def test_wyrlhaven_dir_holds_config_and_data(self):
        d = os.path.join(self.home, "one")
        r = self.wyrl("version", env={"WYRL_WYRLHAVEN_DIR": d})
        self.assertEqual(r.code, 0, r)
        self.assertTrue(os.path.exists(os.path.join(d, "state.json")))
        self.assertTrue(os.path.exists(os.path.join(d, "wyrl.log")))


class ConfigLogsTest(ScratchHome):
    def write_log(self, content):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "wyrl.log"), "w") as f:
            f.write(content)

    def test_tail(self):
        # Level warn keeps this run's own "wyrl started" line out of the log.
        self.write_log("one\ntwo\nthree\n")
        r = self.wyrl("config", "logs", "-l", "warn")
        self.assertEqual(r.out, "one\ntwo\nthree\n")
        self.assertEqual(self.wyrl("config", "logs", "-n", "2", "-l", "warn").out, "two\nthree\n")
        self.assertEqual(self.wyrl("config", "logs", "--lines=0", "-l", "warn").out, "")
        self.write_log("a\nunterminated")
        self.assertEqual(self.wyrl("config", "logs", "-n", "1", "-l", "warn").out, "unterminated\n")

    def test_empty_and_missing(self):
        self.write_log("")
        self.assertEqual(self.wyrl("config", "logs", "-l", "warn").out, "Log file is empty.\n")


class CompletionTest(ScratchHome):
    def test_bash_completes_subcommands(self):
        bash = shutil.which("bash")
        require(self, bash, "bash is not installed")
        script = self.wyrl("init", "completion", "bash")
        self.assertEqual(script.code, 0, script)
        path = os.path.join(self.home, "wyrl.bash")
        with open(path, "w") as f:
            f.write(script.out)
        probe = (
            f"source {path}\n"
            "COMP_WORDS=(wyrl sy); COMP_CWORD=1; __wyrl_complete; echo \"${COMPREPLY[@]}\"\n"
            "COMP_WORDS=(wyrl sync b); COMP_CWORD=2; __wyrl_complete; echo \"${COMPREPLY[@]}\"\n"
            "COMP_WORDS=(wyrl hook claude On); COMP_CWORD=3; __wyrl_complete; echo \"${COMPREPLY[@]}\"\n"
            "COMP_WORDS=(wyrl sync --pro); COMP_CWORD=2; __wyrl_complete; echo \"${COMPREPLY[@]}\"\n"
        )
        out = subprocess.run([bash, "--norc", "-c", probe], capture_output=True, text=True, env=self.env)
        self.assertEqual(out.stdout.splitlines(),
                         ["sync", "backfill", "OnSessionEnd OnSessionStart OnStatusLine", "--provider"], out.stderr)

    def test_every_shell_generates(self):
        for shell in ("zsh", "fish", "powershell"):
            r = self.wyrl("init", "completion", shell)
            self.assertEqual(r.code, 0, r)
            self.assertIn("setup-hooks", r.out)
            self.assertNotIn("claude-hook", r.out)
        described = self.wyrl("init", "completion", "zsh").out
        bare = self.wyrl("init", "completion", "zsh", "--no-descriptions").out
        self.assertIn("Upload pending raw logs for all providers", described)
        self.assertNotIn("Upload pending raw logs for all providers", bare)


if __name__ == "__main__":
    unittest.main()
