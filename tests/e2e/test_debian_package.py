"""The release's Debian package on a clean system: a scratch root holding the
package's files and those of the packages it declares (with their own
dependencies), copied from this machine's installed packages, in which wyrl
runs through chroot. A library the package needs but does not declare is
missing there, as it would be on a user's machine. Also the release tarball's
layout and what package.sh says while making the packages."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from devservice import DevServiceCase
from support import WYRL_BIN, require
from test_update import binary_member, build_packages, member, tarball_name

# Libraries the program opens at run time (dlopen), which no tool reads from
# the binary: the package must declare them by hand.
RUNTIME_LIBRARIES = ("libcurl.so.4", "libcrypto.so.3")


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def installed_packages(arch):
    """name -> (Depends and Pre-Depends, Provides) of this machine's installed
    packages of its architecture (or "all")."""
    out = run("dpkg-query", "-W", "-f",
              "${Package}\t${Architecture}\t${db:Status-Abbrev}\t${Depends}, ${Pre-Depends}\t${Provides}\n")
    packages = {}
    for line in out.splitlines():
        name, pkg_arch, status, depends, provides = line.split("\t")
        if status.startswith("ii") and pkg_arch in (arch, "all"):
            packages[name] = (depends, provides)
    return packages


def alternatives(field):
    """A Depends field as a list of alternative groups of package names
    (versions and architecture qualifiers dropped)."""
    groups = []
    for group in field.split(","):
        names = [re.sub(r"\(.*?\)|:\w+", "", alt).strip() for alt in group.split("|")]
        names = [n for n in names if n]
        if names:
            groups.append(names)
    return groups


def dependency_closure(field, packages):
    """The installed packages that satisfy `field`, with theirs in turn; and
    the groups nothing installed satisfies."""
    providers = {}
    for name, (_, provides) in packages.items():
        for virtual in alternatives(provides):
            providers.setdefault(virtual[0], name)
    chosen, missing, todo = set(), [], alternatives(field)
    while todo:
        group = todo.pop()
        pick = next((n for n in group if n in packages), None) or \
            next((providers[n] for n in group if n in providers), None)
        if pick is None:
            missing.append(" | ".join(group))
        elif pick not in chosen:
            chosen.add(pick)
            todo.extend(alternatives(packages[pick][0]))
    return chosen, missing


def copy_package_files(package, root):
    """The files of an installed package, as they are on this machine, into
    root (directories, files and symbolic links; paths dpkg was told to leave
    out, like documentation in slim images, are absent here too)."""
    for path in run("dpkg-query", "-L", package).splitlines():
        if not path.startswith("/") or path == "/.":
            continue
        dst = root + path
        if os.path.lexists(dst):
            continue
        if os.path.islink(path):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.symlink(os.readlink(path), dst)
        elif os.path.isdir(path):
            os.makedirs(dst, exist_ok=True)
        elif os.path.isfile(path):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(path, dst)


def base_root(deb, arch):
    """A scratch root with what a clean system gives every package (the
    merged-/usr links of the top directory, /tmp, /etc/hosts) and the files
    of the packages the .deb declares, with their dependencies."""
    fields = run("dpkg-deb", "-f", deb, "Depends", "Pre-Depends")
    declared = ", ".join(line.partition(": ")[2] for line in fields.splitlines())
    chosen, missing = dependency_closure(declared, installed_packages(arch))
    root = tempfile.mkdtemp(prefix="wyrl-clean-root-")
    os.chmod(root, 0o755)
    for name in os.listdir("/"):
        if os.path.islink("/" + name) and not os.path.isabs(os.readlink("/" + name)):
            os.makedirs(os.path.join(root, os.readlink("/" + name)), exist_ok=True)
            os.symlink(os.readlink("/" + name), os.path.join(root, name))
    for d in ("tmp", "etc", "proc", "home/user", "var/lib/dpkg/info", "var/lib/dpkg/updates",
              "var/lib/dpkg/triggers"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    with open(os.path.join(root, "etc", "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    for package in sorted(chosen):
        copy_package_files(package, root)
    return root, declared, missing


class DebianPackageTest(DevServiceCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dist = cls.deb_arch = cls.base = None
        tools = ("objcopy", "cpack", "dpkg", "dpkg-deb", "dpkg-query", "dpkg-shlibdeps", "chroot",
                 "unshare", "mount")
        if WYRL_BIN and os.path.exists(WYRL_BIN) and all(shutil.which(t) for t in tools) \
                and os.geteuid() == 0:
            cls.dist = {v: build_packages(v) for v in ("1.0.0", "1.0.1")}
            cls.deb_arch = run("dpkg", "--print-architecture").strip()
            cls.base = base_root(cls.deb("1.0.0"), cls.deb_arch)

    @classmethod
    def tearDownClass(cls):
        if cls.base:
            shutil.rmtree(cls.base[0], ignore_errors=True)
        super().tearDownClass()

    @classmethod
    def deb(cls, version):
        return os.path.join(cls.dist[version], f"wyrl_{version}_{cls.deb_arch}.deb")

    def setUp(self):
        super().setUp()
        require(self, self.base, "root, chroot, unshare, objcopy, cpack and dpkg's tools "
                                 "to run the Debian package in a scratch root")
        base, self.declared, missing = self.base
        require(self, not missing, f"declared dependencies not installed here: {missing}")
        self.root = tempfile.mkdtemp(prefix="wyrl-clean-root-")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copytree(base, self.root, symlinks=True, dirs_exist_ok=True)
        inst = subprocess.run(["dpkg", f"--root={self.root}", "--force-not-root", "--force-depends",
                               "--force-script-chrootless", "--log=/dev/null", "-i",
                               self.deb("1.0.0")], capture_output=True, text=True)
        self.assertEqual(inst.returncode, 0, inst.stdout + inst.stderr)
        self.user_config = os.path.join(self.root, "home/user/.config/wyrlhaven")
        os.makedirs(self.user_config)
        with open(os.path.join(self.user_config, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{self.ds.service_url}"\n')
        self.ds.admin("POST", "releases", {"repo": "wyrlhaven/cli", "releases": [self.release_1_0_1()]})

    def release_1_0_1(self):
        d = self.dist["1.0.1"]
        with open(os.path.join(d, "checksums.txt")) as f:
            checksums = f.read()
        return {"version": "1.0.1", "checksums_text": checksums,
                "assets": [{"name": tarball_name("1.0.1"), "path": os.path.join(d, tarball_name("1.0.1"))}]}

    def in_root(self, *args, stdin=""):
        """/usr/bin/wyrl inside the scratch root, with /proc of its own (the
        sanitizers of a test build read it)."""
        env = {"HOME": "/home/user", "PATH": "/usr/bin:/bin", "LANG": "C",
               "WYRL_GITHUB_API_URL": self.ds.service_url + "/github",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "halt_on_error=1")}
        script = '"$1" -t proc proc "$0/proc" && exec "$2" "$0" /usr/bin/wyrl "${@:3}"'
        proc = subprocess.run([shutil.which("unshare"), "--mount", "--propagation", "private", "--",
                               shutil.which("bash"), "-c", script, self.root, shutil.which("mount"),
                               shutil.which("chroot"), *args],
                              input=stdin, capture_output=True, text=True, env=env, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr

    def installed_binary(self):
        with open(os.path.join(self.root, "usr/bin/wyrl"), "rb") as f:
            return f.read()

    def github_requests(self):
        return [r for r in self.requests_of(None) if r["path"].startswith("/github")]

    def test_the_package_starts_with_only_what_it_declares(self):
        code, out, err = self.in_root("-v")
        # The release lookup shows that libcurl, opened at run time, is there.
        self.assertEqual((code, out), (0, "1.0.0\nNew version available: 1.0.1\nRun wyrl update to update\n"),
                         f"declared: {self.declared}\n{err}")
        found = {name for dirpath, _, files in os.walk(self.root) for name in files}
        self.assertEqual([lib for lib in RUNTIME_LIBRARIES if lib not in found], [],
                         f"libraries opened at run time are not declared: {self.declared}")

        info = run("dpkg-deb", "-f", self.deb("1.0.0"), "Maintainer", "Description")
        self.assertRegex(info, r"(?m)^Maintainer: [^<>\n]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, _, extended = info.partition("Description: ")[2].partition("\n")
        self.assertTrue(summary.strip(), info)
        self.assertGreater(len(extended.strip()), len(summary), "no extended description:\n" + info)

    def test_an_install_from_the_package_is_left_to_apt(self):
        # Ready for the daily automatic update, which a package install never runs.
        with open(os.path.join(self.user_config, "state.json"), "w") as f:
            json.dump({"installed_at": int(time.time()), "update_checked_at": 1}, f)
        code, out, err = self.in_root("config")
        self.assertEqual(code, 0, err)
        self.assertNotIn("Updated wyrl", out)
        self.assertEqual(self.github_requests(), [])
        with open(os.path.join(self.dist["1.0.0"], tarball_name("1.0.0")), "rb") as f:
            self.assertEqual(self.installed_binary(), member(f.read(), binary_member("1.0.0")))

        code, out, err = self.in_root("uninstall", "--yes")
        self.assertEqual(code, 0, out + err)
        self.assertIn("  \u2022 wyrl binary: managed by apt (run sudo apt remove wyrl to remove it)\n\n", out)
        self.assertTrue(out.endswith("wyrl was installed via apt. To remove the binary, run:\n"
                                     "  sudo apt remove wyrl\n\n"
                                     "Wyrlhaven has been removed from your system.\n"), out)
        self.assertTrue(os.path.exists(os.path.join(self.root, "usr/bin/wyrl")))
        self.assertFalse(os.path.exists(os.path.join(self.user_config, "settings.toml")))

