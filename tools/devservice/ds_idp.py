"""OAuth 2 identity provider over HTTPS: authorization code with PKCE (S256),
refresh-token rotation and revocation. The browser step approves at once as the
configured default account."""

import ipaddress
import urllib.parse

from ds_http import Handler, HttpError, Route


def loopback_redirect(uri):
    """A redirect URI must be plain http on a loopback host; None when it is."""
    try:
        parts = urllib.parse.urlsplit(uri)
        port = parts.port
    except ValueError:
        return "redirect_uri is not a URL"
    if parts.scheme != "http":
        return "redirect_uri must use http"
    host = parts.hostname or ""
    if host != "localhost":
        try:
            if not ipaddress.ip_address(host).is_loopback:
                return "redirect_uri must point at a loopback address"
        except ValueError:
            return "redirect_uri must point at a loopback address"
    if port is None:
        return "redirect_uri must carry a port"
    if parts.fragment:
        return "redirect_uri must not carry a fragment"
    return None


def with_query(uri, params):
    parts = urllib.parse.urlsplit(uri)
    extra = urllib.parse.urlencode(params)
    query = parts.query + "&" + extra if parts.query else extra
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


class IdpHandler(Handler):
    routes = [
        Route("GET", r"/oauth/authorize", "authorize", "h_authorize"),
        Route("POST", r"/oauth/token", "token", "h_token"),
        Route("POST", r"/oauth/token/revoke", "revoke", "h_revoke"),
    ]

    def oauth_error(self, status, error, description):
        raise HttpError(status, error, description,
                        extra={"error_description": description}, headers={"Cache-Control": "no-store"})

    def h_authorize(self):
        q = {}
        for key in self.query:
            q[key] = self.query_one(key)
        client_id = q.get("client_id", "")
        redirect_uri = q.get("redirect_uri", "")
        # Without a trustworthy client and redirect target the error is shown
        # here instead of being sent anywhere.
        if client_id != self.app.client_id:
            self.send_text(400, f"Authorization failed: unknown client_id {client_id!r}.\n")
            return
        bad = loopback_redirect(redirect_uri)
        if bad:
            self.send_text(400, f"Authorization failed: {bad}.\n")
            return
        state = q.get("state")

        def fail(error, description):
            params = {"error": error, "error_description": description}
            if state:
                params["state"] = state
            self.send_raw(302, b"", None, {"Location": with_query(redirect_uri, params)})

        if self.fault is not None:
            fail(self.fault["oauth_error"], self.fault.get("error_description", "injected by the test"))
            return
        if q.get("response_type") != "code":
            return fail("unsupported_response_type", "response_type must be code")
        if not state:
            return fail("invalid_request", "state is required")
        if q.get("code_challenge_method") != "S256":
            return fail("invalid_request", "code_challenge_method must be S256")
        challenge = q.get("code_challenge", "")
        if len(challenge) != 43 or not all(c.isalnum() or c in "-_" for c in challenge):
            return fail("invalid_request", "code_challenge must be 43 base64url characters")
        account = None
        hint = q.get("login_hint")
        if hint:
            account = self.app.state.find_account(hint)
        if account is None:
            account = self.app.state.default_account()
        if account is None:
            return fail("access_denied", "no account to log in as")
        code = self.app.state.new_code(account, client_id, redirect_uri, challenge, q.get("scope", ""))
        self.send_raw(302, b"", None, {"Location": with_query(redirect_uri, {"code": code, "state": state})})

    def h_token(self):
        try:
            form = self.read_form()
        except HttpError as e:
            self.oauth_error(400, "invalid_request", e.message)
        grant_type = form.get("grant_type")
        client_id = form.get("client_id", "")
        if client_id != self.app.client_id:
            self.oauth_error(401, "invalid_client", f"unknown client_id {client_id!r}")
        state = self.app.state
        if grant_type == "authorization_code":
            for key in ("code", "code_verifier", "redirect_uri"):
                if not form.get(key):
                    self.oauth_error(400, "invalid_request", f"{key} is required")
            account, reason = state.redeem_code(form["code"], client_id, form["redirect_uri"], form["code_verifier"])
            if account is None:
                self.oauth_error(400, "invalid_grant", reason)
            answer = state.issue_tokens(account, client_id)
        elif grant_type == "refresh_token":
            if not form.get("refresh_token"):
                self.oauth_error(400, "invalid_request", "refresh_token is required")
            answer, reason = state.refresh(form["refresh_token"], client_id)
            if answer is None:
                self.oauth_error(400, "invalid_grant", reason)
        else:
            self.oauth_error(400, "unsupported_grant_type", f"grant_type {grant_type!r} is not supported")
        self.send_json(200, answer, {"Cache-Control": "no-store", "Pragma": "no-cache"})

    def h_revoke(self):
        try:
            form = self.read_form()
        except HttpError as e:
            self.oauth_error(400, "invalid_request", e.message)
        client_id = form.get("client_id", "")
        if client_id != self.app.client_id:
            self.oauth_error(401, "invalid_client", f"unknown client_id {client_id!r}")
        token = form.get("token")
        if not token:
            self.oauth_error(400, "invalid_request", "token is required")
        # Unknown tokens are not an error for revocation.
        self.app.state.revoke(token)
        self.send_json(200, {})
