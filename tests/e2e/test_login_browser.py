"""The login as a person sees it: a real headless Chromium is the $BROWSER of
the login that `wyrl init` runs (no agent is installed in the scratch home,
so it asks about no hooks). It opens the stand-in's authorize URL, follows its redirect to
the loopback callback, and the page it ends on must tell the user how the
login went and that the window can be closed. Each page is kept as a
screenshot (and its text) under <build dir>/e2e-outputs/login/."""

import base64
import hashlib
import html.parser
import os
import shutil
import stat
import subprocess
import sys

from devservice import DevServiceCase
from support import WYRL_BIN, require

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# The $BROWSER: runs Chromium headless on the URL it is given (optionally
# with a forged state parameter, as a cross-site request would carry), and
# writes the final page's DOM and a screenshot of it.
BROWSER_SCRIPT = r'''#!/usr/bin/env python3
import os, subprocess, sys, urllib.parse
url = sys.argv[1]
out = os.environ["WYRL_E2E_CHROMIUM_OUT"]
if os.environ.get("WYRL_E2E_BROWSER_MODE") == "tamper-state":
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qs(parts.query)
    query["state"] = ["forged-state"]
    url = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query, doseq=True)))
args = [os.environ["WYRL_E2E_CHROMIUM"], "--headless=new", "--no-sandbox", "--disable-gpu",
        "--disable-dev-shm-usage", "--no-first-run", "--window-size=900,500",
        "--user-data-dir=" + os.path.join(out, "profile"),
        # Trust exactly the stand-in's self-signed certificate, nothing more.
        "--ignore-certificate-errors-spki-list=" + os.environ["WYRL_E2E_SPKI"],
        "--screenshot=" + os.path.join(out, "page.png"), "--dump-dom", url]
with open(os.path.join(out, "page.html"), "wb") as dom, open(os.path.join(out, "chromium.log"), "wb") as log:
    code = subprocess.run(args, stdout=dom, stderr=log, stdin=subprocess.DEVNULL, timeout=180).returncode
with open(os.path.join(out, "done"), "w") as f:
    f.write(str(code))
'''


def spki_hash(cert_path):
    """base64 SHA-256 of the certificate's public key, the form Chromium's
    --ignore-certificate-errors-spki-list takes."""
    pem = subprocess.run(["openssl", "x509", "-in", cert_path, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pem, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def page_text(document):
    class Text(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.parts = []

        def handle_data(self, data):
            self.parts.append(data)

    p = Text()
    p.feed(document)
    return " ".join(" ".join(p.parts).split())


class ChromiumLoginTest(DevServiceCase):
    def setUp(self):
        super().setUp()
        require(self, CHROMIUM, "chromium (scripts/install-deps.sh installs it)")
        self.outputs = os.path.join(os.path.dirname(os.path.abspath(WYRL_BIN)), "e2e-outputs", "login")
        os.makedirs(self.outputs, exist_ok=True)
        script = os.path.join(self.home, "chromium-browser.py")
        with open(script, "w") as f:
            f.write(BROWSER_SCRIPT.replace("#!/usr/bin/env python3", "#!" + sys.executable, 1))
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        self.env["BROWSER"] = script
        self.env["WYRL_E2E_CHROMIUM"] = CHROMIUM
        self.env["WYRL_E2E_SPKI"] = spki_hash(self.ds.cert)

    def login(self, case, mode="follow"):
        """Runs `wyrl init` (its login, then the default mode) with
        Chromium as the browser; returns the result, the text of the page
        Chromium ended on, and where its screenshot is."""
        out = os.path.join(self.home, "chromium-" + case)
        os.makedirs(out)
        r = self.wyrl("init", stdin="\n",
                      env={"WYRL_E2E_CHROMIUM_OUT": out, "WYRL_E2E_BROWSER_MODE": mode}, timeout=300)
        self.assertIn("Waiting for authentication in browser...\n", r.out, r)
        self.assertTrue(self.wait_for(lambda: os.path.exists(os.path.join(out, "done")), timeout=180),
                        "chromium did not finish")
        # Chromium's exit status is not judged (it can report trouble shutting
        # down after the page was taken); the page and its picture are.
        with open(os.path.join(out, "chromium.log"), errors="replace") as log:
            self.assertTrue(os.path.exists(os.path.join(out, "page.png")), log.read()[-2000:])
        with open(os.path.join(out, "page.html"), encoding="utf-8", errors="replace") as f:
            dom = f.read()
        shot = os.path.join(self.outputs, case + ".png")
        shutil.copyfile(os.path.join(out, "page.png"), shot)
        with open(os.path.join(self.outputs, case + ".html"), "w") as f:
            f.write(dom)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG image")
        return r, page_text(dom), shot

    def test_successful_login_page_says_so_and_that_the_window_can_close(self):
        r, text, _ = self.login("success")
        self.assertEqual(r.code, 0, r)
        self.assertIn("\nLogged in as dev@example.com (Dev Org)\n", r.out)
        self.assertEqual(text, "Authentication successful! You can close this window.")
        self.assertIsNotNone(self.credentials(), "the login saved no credentials")

    def test_failed_login_pages_say_so_and_save_nothing(self):
        cases = [
            ("state-mismatch", "tamper-state", None, "Error: state mismatch"),
            ("provider-error", "follow", dict(route="authorize", oauth_error="access_denied"),
             "Error: oauth error: access_denied"),
        ]
        for case, mode, fault, error in cases:
            with self.subTest(case):
                self.ds.reset()
                if fault:
                    self.ds.fault(**fault)
                r, text, _ = self.login(case, mode)
                self.assertEqual(r.code, 1, r)
                # init says how to finish the set-up, then the error ends the run.
                self.assertIn('run "wyrl auth" to finish the set-up', r.err)
                self.assertTrue(r.err.splitlines()[-1].startswith(error), r)
                self.assertEqual(text, "Authentication failed. You can close this window.")
                self.assertIsNone(self.credentials())


if __name__ == "__main__":
    import unittest
    unittest.main()
