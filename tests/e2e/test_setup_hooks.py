"""`wyrl init setup-hooks` seen from outside: the agents' real configuration
files in a scratch HOME, answers piped on standard input."""

import json
import os
import shutil
import subprocess
import unittest

from support import CORPUS_DIR, WYRL_BIN, Result, ScratchHome

HOOKS_CORPUS = os.path.join(CORPUS_DIR, "agents", "hooks")

CODEX_NOTICE = (
    "\n"
    "  ACTION REQUIRED FOR CODEX HOOKS\n"
    "  Open Codex, run /hooks, and approve the Wyrlhaven hooks.\n"
    "  Codex will not run these hooks until you approve them there.\n"
)


def corpus(rel):
    with open(os.path.join(HOOKS_CORPUS, rel), "rb") as f:
        return f.read().decode("utf-8")


class SetupHooksTest(ScratchHome):
    def setUp(self):
        super().setUp()
        # The program names itself by the resolved path of its executable.
        self.exe = os.path.realpath(WYRL_BIN)
        self.claude = os.path.join(self.home, ".claude", "settings.json")
        self.cursor = os.path.join(self.home, ".cursor", "hooks.json")
        self.codex = os.path.join(self.home, ".codex", "config.toml")

    def put(self, path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8"))

    def detect_all_with_corpus_files(self):
        self.put(self.claude, corpus("claude/pattern-stack-task-patterns/settings.json"))
        self.put(self.cursor, corpus("cursor/0000can0000-metalliksa/hooks.json"))
        self.put(self.codex, corpus("codex/xu-wentao-dotfile/config.toml"))

    def status_block(self, exe):
        """The status lines of a first install: (provider, [(event, command)])."""
        return [
            ("Claude Code", [("SessionEnd", f"{exe} hook claude OnSessionEnd"),
                             ("SessionStart", f"{exe} hook claude OnSessionStart"),
                             ("SessionStart", f"{exe} hook claude CheckAuth"),
                             ("StatusLine", f"{exe} hook claude OnStatusLine")]),
            ("Cursor", [("sessionEnd", f"{exe} hook cursor sessionEnd"),
                        ("sessionStart", f"{exe} hook cursor sessionStart")]),
            ("Codex", [("Stop", f"{exe} hook codex Stop"),
                       ("SessionStart", f"{exe} hook codex SessionStart")]),
        ]

    def expected_install(self, exe, already=False):
        paths = {"Claude Code": self.claude, "Cursor": self.cursor, "Codex": self.codex}
        out = ""
        for name, lines in self.status_block(exe):
            out += f"{name} detected.\n"
            for event, command in lines:
                label = f"{event}:".ljust(14)
                if already:
                    out += f"  {label} already installed: {command}\n"
                else:
                    out += f"  {label} not installed → {command}\n"
            out += f"Install hooks for {name}? [Y/n]:   Hooks installed → {paths[name]}\n"
            if name == "Codex":
                out += CODEX_NOTICE
            out += "\n"
        return out

    def expected_check(self, exe):
        out = ""
        for name, lines in self.status_block(exe):
            out += f"{name}:\n"
            for event, command in lines:
                out += f"  {(event + ':').ljust(14)} installed: {command}\n"
        return out

    def test_nothing_detected(self):
        r = self.wyrl("init", "setup-hooks", stdin="")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "Claude Code: not detected, skipping.\n"
                                "Cursor: not detected, skipping.\n"
                                "Codex: not detected, skipping.\n"
                                "No supported providers detected.\n")
        self.assertEqual(r.err, "")

    def test_install_check_remove_on_real_config_files(self):
        self.detect_all_with_corpus_files()
        originals = {p: self.read(p) for p in (self.claude, self.cursor, self.codex)}

        r = self.wyrl("init", "setup-hooks", stdin="\n\n\n")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "")
        self.assertEqual(r.out, self.expected_install(self.exe))
        log = self.read(os.path.join(self.data_dir, "wyrl.log"))
        for name, path in (("Claude Code", self.claude), ("Cursor", self.cursor), ("Codex", self.codex)):
            self.assertIn(f"hooks installed provider={name} file={path}\n", log)

        r = self.wyrl("init", "setup-hooks", "--check")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(r.out, self.expected_check(self.exe))

        # Everything current: the prompt is still asked, the files are
        # rewritten with the same content.
        installed = {p: self.read(p) for p in originals}
        r = self.wyrl("init", "setup-hooks", stdin="y\nyes\n\n")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, self.expected_install(self.exe, already=True))
        self.assertEqual({p: self.read(p) for p in originals}, installed)

        r = self.wyrl("init", "setup-hooks", "--remove")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(r.out, f"Claude Code: hooks removed from {self.claude}\n"
                                f"Cursor: hooks removed from {self.cursor}\n"
                                f"Codex: hooks removed from {self.codex}\n")
        for p in (self.claude, self.cursor):
            self.assertEqual(json.loads(self.read(p)), json.loads(originals[p]), p)
        # Codex keeps its text byte for byte; only the feature flag stays.
        self.assertEqual(self.read(self.codex),
                         originals[self.codex].replace("\n[plugins.", "\nhooks = true\n[plugins."))

        r = self.wyrl("init", "setup-hooks", "--check")
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("installed:", r.out)
        self.assertIn(f"  {'StatusLine:'.ljust(14)} not installed\n", r.out)

    def test_answers(self):
        self.detect_all_with_corpus_files()
        cursor_before = self.read(self.cursor)
        # "N" skips Claude Code, " no " skips Cursor, "nope" installs Codex.
        r = self.wyrl("init", "setup-hooks", stdin="N\n no \nnope\n")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("  Skipped.\n"), 2, r)
        self.assertIn("Install hooks for Claude Code? [Y/n]:   Skipped.\nCursor detected.\n", r.out)
        self.assertNotIn("wyrl hook", self.read(self.claude))
        self.assertEqual(self.read(self.cursor), cursor_before)
        self.assertIn("hook codex Stop", self.read(self.codex))

        # End of input means yes for every agent left.
        r = self.wyrl("init", "setup-hooks", stdin="")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out.count("Hooks installed → "), 3, r)
        self.assertIn("hook cursor sessionEnd", self.read(self.cursor))

    def test_legacy_and_conflicting_entries(self):
        self.put(self.claude, json.dumps({"hooks": {"SessionEnd": [{"hooks": [
            {"type": "command", "command": "/usr/local/bin/wyrl hook claude OnSessionEnd"}]}]}}))
        self.put(self.cursor, json.dumps({"version": 1, "hooks": {"sessionStart": [
            {"type": "command", "command": f"{self.exe} cursor-hook sessionStart"}]}}))
        r = self.wyrl("init", "setup-hooks", "--check")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"  {'SessionEnd:'.ljust(14)} conflicting wyrl hook: /usr/local/bin/wyrl hook claude OnSessionEnd\n", r.out)
        self.assertIn(f"  {'sessionStart:'.ljust(14)} installed (legacy form): {self.exe} cursor-hook sessionStart\n", r.out)

        r = self.wyrl("init", "setup-hooks", stdin="\n\n")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"  {'sessionStart:'.ljust(14)} installed (legacy form, will migrate): {self.exe} cursor-hook sessionStart\n", r.out)
        self.assertIn("Install hooks for Claude Code? [Y/n]:   Hooks not updated; conflicting wyrl entries remain.\n\n", r.out)
        self.assertIn(f"Install hooks for Cursor? [Y/n]:   Hooks installed → {self.cursor}\n\n", r.out)
        self.assertIn("Codex: not detected, skipping.\n", r.out)
        self.assertNotIn("cursor-hook", self.read(self.cursor))
        log = self.read(os.path.join(self.data_dir, "wyrl.log"))
        self.assertIn("hook conflict, different wyrl path registered provider=Claude Code event=SessionEnd", log)

    def test_unreadable_files_are_reported_and_kept(self):
        self.put(self.claude, '{"hooks": ')
        self.put(self.codex, "[features\n")
        r = self.wyrl("init", "setup-hooks", stdin="")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Claude Code: could not read current hooks: invalid JSON in {self.claude}: unexpected end of JSON input\n", r.err)
        self.assertIn(f"Codex: could not read current hooks: invalid TOML in {self.codex}: ", r.err)
        self.assertEqual(r.out, "Cursor: not detected, skipping.\n")

        r = self.wyrl("init", "setup-hooks", "--check")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Claude Code: invalid JSON in {self.claude}: unexpected end of JSON input\n", r.err)
        self.assertIn("Cursor:\n", r.out)

        r = self.wyrl("init", "setup-hooks", "--remove")
        self.assertEqual(r.code, 1, r)
        self.assertIn(f"Claude Code: failed to remove hooks: invalid JSON in {self.claude}: unexpected end of JSON input\n", r.err)
        self.assertIn(f"Cursor: hooks removed from {self.cursor}\n", r.out)
        self.assertIn(f"Error: Claude Code hooks: invalid JSON in {self.claude}: unexpected end of JSON input\n"
                      f"Codex hooks: invalid TOML in {self.codex}: ", r.err)
        self.assertEqual(self.read(self.claude), '{"hooks": ')
        self.assertEqual(self.read(self.codex), "[features\n")
        self.assertFalse(os.path.exists(self.cursor))

    def test_check_wins_over_remove_and_old_name_still_works(self):
        self.detect_all_with_corpus_files()
        self.wyrl("init", "setup-hooks", stdin="")
        before = {p: self.read(p) for p in (self.claude, self.cursor, self.codex)}
        for args in (["init", "setup-hooks", "--check", "--remove"], ["setup-hooks", "--remove", "--check"]):
            r = self.wyrl(*args)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(r.out, self.expected_check(self.exe))
            self.assertEqual({p: self.read(p) for p in before}, before)

    def test_executable_path_with_a_space(self):
        tools = os.path.join(self.home, "My Tools")
        os.makedirs(tools)
        exe = os.path.join(tools, "wyrl")
        shutil.copy2(WYRL_BIN, exe)
        for d in (".claude", ".cursor", ".codex"):
            os.makedirs(os.path.join(self.home, d))
        quoted = f'"{exe}"'

        r = self.run_exe(exe, "init", "setup-hooks", stdin="")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, self.expected_install(quoted))
        r = self.run_exe(exe, "init", "setup-hooks", "--check")
        self.assertEqual(r.out, self.expected_check(quoted))
        settings = json.loads(self.read(self.claude))
        self.assertEqual(settings["statusLine"]["command"], f"{quoted} hook claude OnStatusLine")
        self.assertIn(f'command = "\\"{exe}\\" hook codex Stop"\n', self.read(self.codex))

        # The installation elsewhere sees these entries as another installation's.
        r = self.wyrl("init", "setup-hooks", "--check")
        self.assertEqual(r.out.count("conflicting wyrl hook: " + quoted), 8, r)

        r = self.run_exe(exe, "init", "setup-hooks", "--remove")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(json.loads(self.read(self.claude)), {})
        self.assertEqual(json.loads(self.read(self.cursor)), {"version": 1})
        self.assertEqual(self.read(self.codex), "[features]\nhooks = true\n")

    def run_exe(self, exe, *args, stdin=""):
        """Runs a copy of the executable installed elsewhere."""
        proc = subprocess.run([exe, *args], input=stdin.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                              timeout=60, cwd=self.home)
        return Result(proc)


if __name__ == "__main__":
    unittest.main()
