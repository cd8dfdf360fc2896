"""`wyrl uninstall` on a copy of the built binary: hooks, configuration and
the binary go; logins are revoked first; files that are not the program's
survive wherever the configuration directory points."""

import json
import os
import shutil
import subprocess
import tempfile

from devservice import DevServiceCase
from support import WYRL_BIN, Result


class UninstallTest(DevServiceCase):
    def setUp(self):
        super().setUp()
        self.bin_root = tempfile.mkdtemp(prefix="wyrl-e2e-bin-")
        self.addCleanup(shutil.rmtree, self.bin_root, True)
        self.exe = self.copy_binary("bin")
        self.claude = os.path.join(self.home, ".claude", "settings.json")

    def copy_binary(self, rel):
        target = os.path.join(self.bin_root, rel, "wyrl")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(WYRL_BIN, target)
        return os.path.realpath(target)

    def run_copy(self, exe, *args, stdin="", env=None):
        """Runs a copy of the binary the way self.wyrl runs the built one."""
        e = dict(self.env)
        e.update(env or {})
        proc = subprocess.run([exe, *args], input=stdin.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=e, timeout=60, cwd=self.home)
        return Result(proc)

    def install(self, exe, env=None):
        """The user's own Claude Code settings, then the program's hooks and a login."""
        os.makedirs(os.path.dirname(self.claude), exist_ok=True)
        with open(self.claude, "w") as f:
            json.dump({"theme": "dark", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}}, f)
        r = self.run_copy(exe, "init", "setup-hooks", stdin="\n", env=env)
        self.assertEqual(r.code, 0, r)
        self.assertIn(exe + " hook claude", self.read(self.claude))

    def plan(self, config_dir, binary_line):
        return ("This will remove Wyrlhaven from your system:\n"
                "  • wyrl hooks from Claude Code, Codex, and Cursor configs\n"
                f"  • Wyrlhaven config/state directory: {config_dir}\n"
                f"  • wyrl binary: {binary_line}\n\n")

    def test_removes_hooks_revokes_the_login_and_deletes_config_and_binary(self):
        self.install(self.exe)
        creds = self.store_login()
        r = self.run_copy(self.exe, "uninstall", stdin="y\n")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(r.out, self.plan(self.config_dir, self.exe)
                         + "Continue? [y/N]: \n"
                         "Removing hooks...\n"
                         f"Claude Code: hooks removed from {self.claude}\n"
                         f"Cursor: hooks removed from {os.path.join(self.home, '.cursor', 'hooks.json')}\n"
                         f"Codex: hooks removed from {os.path.join(self.home, '.codex', 'config.toml')}\n\n"
                         "Revoking stored logins...\n"
                         "  Revoked the login of dev@example.com\n\n"
                         "Removing Wyrlhaven config and state directory...\n"
                         f"  Deleted {self.config_dir}\n\n"
                         f"Removing wyrl binary: {self.exe}\n"
                         f"  Deleted {self.exe}\n\n"
                         "Wyrlhaven has been removed from your system.\n")
        self.assertFalse(os.path.exists(self.exe))
        self.assertFalse(os.path.exists(self.config_dir))
        # The user's own settings and hook stay.
        self.assertEqual(json.loads(self.read(self.claude)),
                         {"theme": "dark", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}})
        # The refresh token no longer works at the identity provider.
        revokes = self.requests_of("revoke")
        self.assertEqual(len(revokes), 1)
        status, _ = self.ds.service_get("/api/me", token=creds["access_token"])
        self.assertEqual(status, 401)

    def test_a_failed_revocation_is_a_warning_and_removal_goes_on(self):
        self.store_login()
        self.ds.fault("revoke", status=500, body={"error": "server_error", "message": "down"})
        r = self.run_copy(self.exe, "uninstall", "--yes")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.err, r"^  warning: could not revoke the login of dev@example\.com: .*500")
        self.assertIn("Revoking stored logins...\n\nRemoving Wyrlhaven config and state directory...\n", r.out)
        self.assertFalse(os.path.exists(self.config_dir))
        self.assertFalse(os.path.exists(self.exe))

    def test_answers(self):
        self.install(self.exe)
        for answer in ("n\n", "\n", "", "nope\n"):
            r = self.run_copy(self.exe, "uninstall", stdin=answer)
            self.assertEqual((r.code, r.err), (0, ""), (answer, r))
            self.assertEqual(r.out, self.plan(self.config_dir, self.exe) + "Continue? [y/N]: Aborted.\n", answer)
            self.assertTrue(os.path.exists(self.exe))
            self.assertTrue(os.path.exists(os.path.join(self.config_dir, "settings.toml")))
            self.assertIn(self.exe + " hook claude", self.read(self.claude))
        r = self.run_copy(self.exe, "uninstall", stdin="  YES \n")
        self.assertEqual(r.code, 0, r)
        self.assertFalse(os.path.exists(self.exe))

    def test_a_directory_the_user_named_keeps_everything_not_wyrls(self):
        for name in ("home", "scratch"):
            with self.subTest(name):
                exe = self.copy_binary(name)
                target = self.home if name == "home" else os.path.join(self.home, "scratch")
                env = {"WYRL_WYRLHAVEN_DIR": target}
                os.makedirs(os.path.join(target, "projects"), exist_ok=True)
                with open(os.path.join(target, "projects", "notes.md"), "w") as f:
                    f.write("mine")
                with open(os.path.join(target, "wyrl.cfg"), "w") as f:
                    f.write("mine too")
                # Named like a dev profile's login, but another program's.
                with open(os.path.join(target, "credentials-aws.json"), "w") as f:
                    f.write('{"aws_access_key_id": "AKIA0000", "refresh_token": "x"}')
                with open(os.path.join(target, "settings.toml"), "w") as f:
                    f.write(f'[api]\nurl = "{self.ds.service_url}"\n')
                # A command run puts state, log and example files there.
                self.assertEqual(self.run_copy(exe, "init", "--no-hooks", "--no-auth", env=env).code, 0)
                self.assertTrue(os.path.exists(os.path.join(target, "wyrl.log")))

                r = self.run_copy(exe, "uninstall", "--yes", env=env)
                self.assertEqual(r.code, 0, r)
                self.assertIn(f"  Deleted wyrl's files from {target}; kept the directory, which holds other files\n",
                              r.out)
                for gone in ("settings.toml", "settings.example.toml", "state.json", "wyrl.log"):
                    self.assertFalse(os.path.exists(os.path.join(target, gone)), gone)
                self.assertEqual(self.read(os.path.join(target, "wyrl.cfg")), "mine too")
                self.assertIn("AKIA0000", self.read(os.path.join(target, "credentials-aws.json")))
                self.assertEqual(r.err, "", r)
                self.assertEqual(self.read(os.path.join(target, "projects", "notes.md")), "mine")
                self.assertFalse(os.path.exists(exe))

    def test_package_manager_keeps_the_binary(self):
        exe = self.copy_binary("lib/node_modules/@wyrlhaven/cli/bin")
        r = self.run_copy(exe, "uninstall", "--yes")
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(self.plan(
            self.config_dir, "managed by npm (run npm uninstall -g @wyrlhaven/cli to remove it)")), r.out)
        self.assertTrue(r.out.endswith("wyrl was installed via npm. To remove the binary, run:\n"
                                       "  npm uninstall -g @wyrlhaven/cli\n\n"
                                       "Wyrlhaven has been removed from your system.\n"), r.out)
        self.assertTrue(os.path.exists(exe))
        self.assertFalse(os.path.exists(self.config_dir))

    def test_a_failing_agent_still_removes_the_rest(self):
        os.makedirs(os.path.dirname(self.claude))
        with open(self.claude, "w") as f:
            f.write("{broken")
        r = self.run_copy(self.exe, "uninstall", "--yes")
        self.assertEqual(r.code, 1, r)
        self.assertTrue(r.out.endswith("\nWyrlhaven was partially removed.\n"), r.out)
        self.assertIn("Error: uninstall incomplete: Claude Code hooks: invalid JSON in", r.err)
        self.assertFalse(os.path.exists(self.exe))
        self.assertFalse(os.path.exists(self.config_dir))
        self.assertEqual(self.read(self.claude), "{broken")
