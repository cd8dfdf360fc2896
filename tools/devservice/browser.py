#!/usr/bin/env python3
"""A stand-in web browser for logging in against the stand-in service.

Set BROWSER to this script: it fetches the authorize URL it is given
(trusting SSL_CERT_FILE like any OpenSSL client) without following
redirects, then requests the Location it answers, which is the collector's
loopback callback. WYRL_E2E_BROWSER_MODE changes what it does:
  follow        (default) as above
  tamper-state  replaces the state parameter of the callback before calling it
  ignore        does nothing (no callback ever arrives)
"""
import http.client
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

mode = os.environ.get("WYRL_E2E_BROWSER_MODE", "follow")
if mode == "ignore":
    sys.exit(0)
url = urllib.parse.urlsplit(sys.argv[1])
conn = http.client.HTTPSConnection(url.hostname, url.port, context=ssl.create_default_context(), timeout=30)
conn.request("GET", url.path + "?" + url.query)
resp = conn.getresponse()
location = resp.getheader("Location")
resp.read()
if not location:
    sys.exit(2)
if mode == "tamper-state":
    parts = urllib.parse.urlsplit(location)
    query = urllib.parse.parse_qs(parts.query)
    query["state"] = ["forged-state"]
    location = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query, doseq=True)))
try:
    urllib.request.urlopen(location, timeout=30).read()
except urllib.error.HTTPError:
    pass
