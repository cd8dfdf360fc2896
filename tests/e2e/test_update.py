"""Self-update end to end: release packages made by scripts/package.sh from the
built binary (stamped 1.0.0 and 1.0.1), served by the stand-in's releases API,
installed over a copy of the 1.0.0 binary; and the Debian package."""

import fcntl
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

from devservice import DevServiceCase
from support import SOURCE_DIR, WYRL_BIN, require

PACKAGE_SH = os.path.join(SOURCE_DIR, "scripts", "package.sh")
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)


def tarball_name(version):
    return f"wyrl_{version}_linux_{ARCH}.tar.gz"


def inputs_digest():
    """The binary and the packaging scripts: what the packages are made of."""
    h = hashlib.sha256()
    for path in (WYRL_BIN, PACKAGE_SH, os.path.join(SOURCE_DIR, "packaging", "CMakeLists.txt")):
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    return h.hexdigest()[:16]


def build_packages(version):
    """scripts/package.sh <version> on the built binary. Packaging stamps the
    version into a copy of the binary, so no second build is needed; the
    packages are kept beside the build, keyed by what they are made of, and
    made again only when that changes."""
    root = os.path.join(os.path.dirname(os.path.abspath(WYRL_BIN)), "e2e-packages")
    digest = inputs_digest()
    cache = os.path.join(root, f"{digest}-{version}")
    if os.path.isdir(root):
        for old in os.listdir(root):  # packages of earlier builds
            if not old.startswith(digest):
                shutil.rmtree(os.path.join(root, old), ignore_errors=True)
    if not os.path.exists(os.path.join(cache, "checksums.txt")):
        shutil.rmtree(cache, ignore_errors=True)
        env = dict(os.environ, WYRL_PACKAGE_BINARY=WYRL_BIN, WYRL_DIST_DIR=cache,
                   WYRL_PACKAGE_MAINTAINER="wyrl tests <tests@wyrl.test>")
        env.pop("WYRL_SIGNING_KEY", None)
        proc = subprocess.run(["bash", PACKAGE_SH, version], env=env, capture_output=True, text=True,
                              timeout=900)
        if proc.returncode != 0:
            shutil.rmtree(cache, ignore_errors=True)
            raise AssertionError(f"package.sh {version} failed:\n{proc.stdout}\n{proc.stderr}")
        # What package.sh warned about, for the tests to read.
        with open(os.path.join(cache, "package.log"), "w") as f:
            f.write(proc.stderr)
    return cache


def read(path):
    with open(path, "rb") as f:
        return f.read()


def binary_member(version):
    """The binary's path in the release tarball: under one folder named like it."""
    return f"wyrl_{version}_linux_{ARCH}/wyrl"


def member(tar_gz, name):
    with tarfile.open(fileobj=io.BytesIO(tar_gz), mode="r:gz") as t:
        return t.extractfile(name).read()


def tar_gz(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class UpdateTest(DevServiceCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dist = {}
        if WYRL_BIN and os.path.exists(WYRL_BIN) and shutil.which("objcopy") and shutil.which("cpack"):
            cls.dist = {v: build_packages(v) for v in ("1.0.0", "1.0.1")}

    def setUp(self):
        super().setUp()
        require(self, self.dist, "objcopy and cpack to build release packages")
        self.env["WYRL_GITHUB_API_URL"] = self.ds.service_url + "/github"
        self.tarballs = {v: read(os.path.join(d, tarball_name(v))) for v, d in self.dist.items()}
        self.old = member(self.tarballs["1.0.0"], binary_member("1.0.0"))
        self.bin = os.path.join(self.home, "bin", "wyrl")
        os.makedirs(os.path.dirname(self.bin))
        with open(self.bin, "wb") as f:
            f.write(self.old)
        os.chmod(self.bin, 0o755)

    def run_installed(self, *args, env=None):
        e = dict(self.env)
        e.update(env or {})
        proc = subprocess.run([self.bin, *args], input=b"", capture_output=True, env=e, cwd=self.home,
                              timeout=300)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def release(self, version, assets, **extra):
        """A release for the stand-in; asset bytes go through files (they are
        too large for an admin request body)."""
        specs = []
        for name, data in assets.items():
            path = tempfile.mktemp(dir=self.home, prefix="asset-")
            with open(path, "wb") as f:
                f.write(data)
            specs.append({"name": name, "path": path})
        return dict(version=version, assets=specs, **extra)

    def serve(self, *releases):
        self.ds.admin("POST", "releases", {"repo": "wyrlhaven/cli", "releases": list(releases)})

    def real_release(self, version):
        d = self.dist[version]
        return self.release(version, {tarball_name(version): self.tarballs[version]},
                            checksums_text=read(os.path.join(d, "checksums.txt")).decode())

    def github_requests(self, since=None):
        return [r for r in self.requests_of(None, since) if r["path"].startswith("/github")]

    def test_update_installs_the_newer_release_and_sends_the_token_only_to_the_api(self):
        self.serve(self.real_release("1.0.1"), self.real_release("1.0.0"))

        code, out, err = self.run_installed("update", "--check")
        self.assertEqual((code, out), (0, "Update available: 1.0.0 → 1.0.1\n"), err)
        self.assertEqual(read(self.bin), self.old, "--check changed the binary")

        code, out, err = self.run_installed("update", env={"GITHUB_TOKEN": "gh-secret-token"})
        self.assertEqual((code, out), (0, "Updated wyrl to 1.0.1\n"), err)
        self.assertEqual(read(self.bin), member(self.tarballs["1.0.1"], binary_member("1.0.1")))
        self.assertEqual(os.listdir(os.path.dirname(self.bin)), ["wyrl"], "a temporary file was left")
        code, out, _ = self.run_installed("version")
        self.assertEqual((code, out), (0, "1.0.1 (latest)\n"))
        code, out, _ = self.run_installed("update")
        self.assertEqual((code, out), (0, "Already up to date (1.0.1)\n"))

        auth = {}
        for r in self.github_requests():
            headers = {k.lower(): v for k, v in r["headers"].items()}
            auth.setdefault(r["path"].split("/")[1], set()).add(headers.get("authorization"))
        self.assertEqual(auth["github"], {"Bearer gh-secret-token", None})
        self.assertEqual(auth["github-dl"], {None}, "the token followed a redirect")

        # The update's lock is the program's own file: uninstall takes it with
        # the rest, and the folder goes.
        self.assertTrue(os.path.exists(os.path.join(self.config_dir, "update.lock")))
        code, out, err = self.run_installed("uninstall", "--yes")
        self.assertEqual(code, 0, out + err)
        self.assertFalse(os.path.exists(self.config_dir), out)

    def test_refused_releases_leave_the_old_binary(self):
        new_tar = self.tarballs["1.0.1"]
        name = tarball_name("1.0.1")
        good_sums = f"{hashlib.sha256(new_tar).hexdigest()}  {name}\n"
        tampered = bytearray(new_tar)
        tampered[len(tampered) // 2] ^= 0xFF
        failing = tar_gz({"wyrl": b"#!/bin/sh\nexit 3\n"})
        cases = [
            ("tampered archive", self.release("1.0.1", {name: bytes(tampered)}, checksums_text=good_sums),
             "Error: applying update: checksum mismatch for " + name),
            ("no checksums.txt", self.release("1.0.1", {name: new_tar}, checksums=False),
             "Error: applying update: release v1.0.1 has no checksums.txt"),
            ("archive listed twice", self.release("1.0.1", {name: new_tar}, checksums_text=good_sums * 2),
             "Error: applying update: checksums.txt lists " + name + " more than once"),
            ("archive not listed", self.release("1.0.1", {name: new_tar},
                                                checksums_text=good_sums.replace(name, "other.tar.gz")),
             "Error: applying update: checksums.txt does not list " + name),
            ("binary that does not run", self.release("1.0.1", {name: failing}),
             "Error: applying update: the new binary failed to run: exit status 3"),
            ("binary of another version",
             self.release("1.0.1", {name: tar_gz({binary_member("1.0.1"): self.old})}),
             "Error: applying update: the new binary reports version \"1.0.0"),
        ]
        for label, rel, message in cases:
            with self.subTest(label):
                self.serve(rel)
                code, out, err = self.run_installed("update")
                self.assertEqual(code, 1, label)
                self.assertTrue(err.startswith(message), f"{label}: {err!r}")
                self.assertEqual(read(self.bin), self.old, label)
                self.assertEqual(os.listdir(os.path.dirname(self.bin)), ["wyrl"], label)

    def test_one_update_at_a_time(self):
        self.serve(self.real_release("1.0.1"))
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "update.lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            code, out, err = self.run_installed("update")
        self.assertEqual((code, err), (1, "Error: applying update: another wyrl update is in progress\n"))
        self.assertEqual(read(self.bin), self.old)
        code, out, err = self.run_installed("update")
        self.assertEqual((code, out), (0, "Updated wyrl to 1.0.1\n"), err)

    def test_no_permission_to_replace_the_binary_is_named_with_the_way_out(self):
        self.serve(self.real_release("1.0.1"))
        env = dict(self.env)
        target = self.bin
        if os.geteuid() == 0:
            # root writes anywhere: run as nobody instead, with a home of its
            # own and the binary in a directory only root may change.
            require(self, shutil.which("setpriv"), "setpriv")
            root = tempfile.mkdtemp(prefix="wyrl-e2e-nobody-")
            self.addCleanup(shutil.rmtree, root, True)
            os.chmod(root, 0o755)
            target = os.path.join(root, "bin", "wyrl")
            os.makedirs(os.path.dirname(target))
            shutil.copyfile(self.bin, target)
            os.chmod(target, 0o755)
            home = os.path.join(root, "home")
            os.makedirs(home)
            os.chown(home, 65534, 65534)
            env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", target, "update"]
        else:
            os.chmod(os.path.dirname(target), 0o555)
            self.addCleanup(os.chmod, os.path.dirname(target), 0o755)
            cmd = [target, "update"]
        proc = subprocess.run(cmd, input=b"", capture_output=True, env=env, timeout=300)
        self.assertEqual((proc.returncode, proc.stderr.decode()),
                         (1, "Error: permission denied \u2014 try: sudo wyrl update\n"))
        self.assertEqual(read(target), self.old)
        self.assertEqual(os.listdir(os.path.dirname(target)), ["wyrl"])

    def test_plain_http_beyond_this_machine_is_refused(self):
        code, out, err = self.run_installed(
            "update", "--check", env={"WYRL_GITHUB_API_URL": "http://releases.example.invalid/github"})
        self.assertEqual((code, err), (1, "Error: checking for update: refusing to download over http: "
                                          "http://releases.example.invalid/github/repos/wyrlhaven/cli/releases\n"))
        self.serve(self.real_release("1.0.1"))
        self.ds.fault("github_asset", status=302, count=5,
                      headers={"Location": "http://downloads.example.invalid/wyrl.tar.gz"})
        code, out, err = self.run_installed("update")
        self.assertEqual(code, 1, err)
        self.assertIn("refusing to download over http: http://downloads.example.invalid/wyrl.tar.gz", err)
        self.assertEqual(read(self.bin), self.old)

    def state(self):
        with open(os.path.join(self.config_dir, "state.json")) as f:
            return json.load(f)

    def write_state(self, **fields):
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump(fields, f)

    def test_automatic_update_runs_at_most_daily_and_the_version_notice_reuses_its_lookup(self):
        self.serve(self.real_release("1.0.1"))
        now = int(time.time())

        self.write_state(installed_at=now, update_checked_at=now - 23 * 3600)
        code, out, err = self.run_installed("auth", "status")
        self.assertEqual(self.github_requests(), [], "looked up within a day of the last attempt")
        self.assertNotIn("Updated wyrl", out)

        self.write_state(installed_at=now, update_checked_at=now - 24 * 3600)
        code, out, err = self.run_installed("auth", "status")
        self.assertTrue(out.startswith("Updated wyrl to 1.0.1\n"), out + err)
        self.assertEqual(read(self.bin), member(self.tarballs["1.0.1"], binary_member("1.0.1")))
        self.assertGreaterEqual(self.state()["update_checked_at"], now)
        example = os.path.join(self.config_dir, "settings.example.toml")
        self.assertIn("(wyrl 1.0.1)", read(example).decode())

        # The version output answers from that lookup, without asking again.
        seen = len(self.github_requests())
        code, out, _ = self.run_installed("version")
        self.assertEqual(out, "1.0.1 (latest)\n")
        self.assertEqual(len(self.github_requests()), seen)

    def test_failed_automatic_lookup_waits_a_day_and_the_notice_names_the_newer_release(self):
        now = int(time.time())
        self.write_state(installed_at=now, update_checked_at=now - 25 * 3600)
        self.ds.fault("github_releases", status=500)
        code, out, err = self.run_installed("auth", "status")
        self.assertNotIn("Updated", out)
        self.assertGreaterEqual(self.state()["update_checked_at"], now)
        self.assertEqual(read(self.bin), self.old)

        self.serve(self.real_release("1.0.1"))
        code, out, _ = self.run_installed("version")
        self.assertEqual(out, "1.0.0\nNew version available: 1.0.1\nRun wyrl update to update\n")
        seen = len(self.github_requests())
        code, out, _ = self.run_installed("-v")
        self.assertEqual(out, "1.0.0\nNew version available: 1.0.1\nRun wyrl update to update\n")
        self.assertEqual(len(self.github_requests()), seen, "the notice asked again within a day")

    def test_automatic_update_is_not_tried_where_it_must_not_run(self):
        self.serve(self.real_release("1.0.1"))
        cases = [
            ("turned off in settings", "[updater]\nauto_update = false\n", {}, ("auth", "status")),
            ("detached child of a hook", "", {"WYRL_HOOK_DETACHED": "1"}, ("auth", "status")),
            ("background migration", "", {}, ("__raw-logs-migration",)),
            ("hook handler", "", {}, ("hook", "claude", "CheckAuth")),
        ]
        for label, settings, env, args in cases:
            with self.subTest(label):
                self.write_settings(settings)
                self.write_state(installed_at=int(time.time()), update_checked_at=1)
                seen = len(self.github_requests())
                self.run_installed(*args, env=env)
                self.assertEqual(len(self.github_requests()), seen, label)
                self.assertEqual(read(self.bin), self.old, label)

    def test_debian_package_installs_a_binary_of_its_version(self):
        require(self, shutil.which("dpkg-deb"), "dpkg-deb")
        deb = os.path.join(self.dist["1.0.1"], f"wyrl_1.0.1_{subprocess.check_output(['dpkg', '--print-architecture'], text=True).strip()}.deb")
        info = subprocess.run(["dpkg-deb", "--info", deb], capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("Package: wyrl", info.stdout)
        self.assertIn("Version: 1.0.1", info.stdout)
        # dpkg -i into a scratch root with its own database: the system's own
        # files and package database are never touched.
        root = tempfile.mkdtemp(prefix="wyrl-dpkg-root-")
        self.addCleanup(shutil.rmtree, root, True)
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        inst = subprocess.run(["dpkg", f"--root={root}", "--force-not-root", "--force-depends",
                               "--force-script-chrootless", "--log=/dev/null", "-i", deb],
                              capture_output=True, text=True)
        self.assertEqual(inst.returncode, 0, inst.stdout + inst.stderr)
        installed = os.path.join(root, "usr", "bin", "wyrl")
        self.assertTrue(os.path.exists(os.path.join(root, "usr/share/bash-completion/completions/wyrl")))
        self.bin = installed
        self.serve(self.real_release("1.0.1"))
        code, out, err = self.run_installed("version")
        self.assertEqual((code, out), (0, "1.0.1 (latest)\n"), err)

    def test_release_tarball_unpacks_into_one_folder(self):
        folder = f"wyrl_1.0.1_linux_{ARCH}"
        with tarfile.open(fileobj=io.BytesIO(self.tarballs["1.0.1"]), mode="r:gz") as t:
            names = t.getnames()
        self.assertEqual([n for n in names if n != folder and not n.startswith(folder + "/")], [], names)
        for name in ("wyrl", "README.md", "completions/wyrl.bash", "completions/_wyrl",
                     "completions/wyrl.fish"):
            self.assertIn(f"{folder}/{name}", names)
        # The test build has no built-in service URL: package.sh says so.
        with open(os.path.join(self.dist["1.0.1"], "package.log")) as f:
            self.assertIn("package.sh: warning: this release has no service URL", f.read())


if __name__ == "__main__":
    unittest.main()
