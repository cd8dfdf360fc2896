"""GitHub releases API stand-in: releases configured through the admin API,
served the way a self-update library reads them (list, latest, by tag, asset
metadata and downloads, with a generated checksums.txt)."""

import base64
import hashlib
import os
import re
import shutil
import time
import urllib.parse

from ds_http import HttpError, Route

REPO_RE = re.compile(r"^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$")


def _iso(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ts))


def _not_found():
    raise HttpError(404, "not_found", "Not Found",
                    extra={"message": "Not Found", "documentation_url": "https://docs.github.com/rest"})


class GithubMixin:
    github_routes = [
        Route("GET", r"/github/repos/(?P<owner>[^/]+)/(?P<repo>[^/]+)/releases", "github_releases", "h_gh_releases"),
        Route("GET", r"/github/repos/(?P<owner>[^/]+)/(?P<repo>[^/]+)/releases/latest", "github_latest",
              "h_gh_latest"),
        Route("GET", r"/github/repos/(?P<owner>[^/]+)/(?P<repo>[^/]+)/releases/tags/(?P<tag>[^/]+)", "github_tag",
              "h_gh_tag"),
        Route("GET", r"/github/repos/(?P<owner>[^/]+)/(?P<repo>[^/]+)/releases/assets/(?P<asset_id>\d+)",
              "github_asset", "h_gh_asset"),
        Route("GET", r"/github-dl/(?P<owner>[^/]+)/(?P<repo>[^/]+)/releases/download/(?P<tag>[^/]+)/(?P<name>[^/]+)",
              "github_download", "h_gh_download"),
    ]

    def _gh_releases(self, owner, repo):
        with self.app.state.lock:
            rels = self.app.state.releases.get(f"{owner}/{repo}")
            if rels is None:
                _not_found()
            return [dict(r) for r in rels]

    @staticmethod
    def _gh_public(rel):
        return {k: v for k, v in rel.items() if not k.startswith("_")}

    def h_gh_releases(self, owner, repo):
        rels = [r for r in self._gh_releases(owner, repo) if not r["draft"]]
        try:
            per_page = max(1, min(100, int(self.query_one("per_page", "30"))))
            page = max(1, int(self.query_one("page", "1")))
        except ValueError:
            raise HttpError(400, "bad_request", "per_page and page must be integers")
        chunk = rels[(page - 1) * per_page: page * per_page]
        self.send_json(200, [self._gh_public(r) for r in chunk])

    def h_gh_latest(self, owner, repo):
        for r in self._gh_releases(owner, repo):
            if not r["draft"] and not r["prerelease"]:
                self.send_json(200, self._gh_public(r))
                return
        _not_found()

    def h_gh_tag(self, owner, repo, tag):
        for r in self._gh_releases(owner, repo):
            if r["tag_name"] == tag:
                self.send_json(200, self._gh_public(r))
                return
        _not_found()

    def h_gh_asset(self, owner, repo, asset_id):
        with self.app.state.lock:
            asset = self.app.state.assets.get(int(asset_id))
        if asset is None or asset["repo"] != f"{owner}/{repo}":
            _not_found()
        accept = self.headers.get("Accept") or ""
        if "application/octet-stream" in accept:
            # GitHub answers with a redirect to a storage host of its own; the
            # same download on another host name (127.0.0.1 for localhost)
            # shows whether a client carries its token across the redirect.
            url = asset["public"]["browser_download_url"]
            parts = urllib.parse.urlsplit(url)
            if parts.hostname == "localhost":
                url = parts._replace(netloc=parts.netloc.replace("localhost", "127.0.0.1", 1)).geturl()
            self.send_raw(302, b"", "text/plain", {"Location": url})
        else:
            self.send_json(200, asset["public"])

    def h_gh_download(self, owner, repo, tag, name):
        with self.app.state.lock:
            found = None
            for asset in self.app.state.assets.values():
                if asset["repo"] == f"{owner}/{repo}" and asset["tag"] == tag and asset["public"]["name"] == name:
                    found = asset
        if found is None:
            _not_found()
        self.send_file(200, found["path"], "application/octet-stream",
                       {"Content-Disposition": f"attachment; filename={name}"})


def _asset_bytes(spec):
    if "path" in spec:
        with open(spec["path"], "rb") as f:
            return f.read()
    if "content_b64" in spec:
        try:
            return base64.b64decode(spec["content_b64"], validate=True)
        except (ValueError, TypeError) as e:
            raise ValueError(f"asset {spec.get('name')!r}: content_b64 is not base64: {e}")
    if "content" in spec:
        return spec["content"].encode("utf-8")
    raise ValueError(f"asset {spec.get('name')!r} needs path, content_b64 or content")


def configure_releases(app, repo, releases):
    """Replaces the releases of one repository. Each release: tag_name (or
    version, tagged "v"+version), optional name/body/draft/prerelease, assets
    [{name, path|content_b64|content}], checksums (default true: add a
    checksums.txt of "<sha256>  <name>" lines) or checksums_text (used verbatim)."""
    if not REPO_RE.match(repo or ""):
        raise ValueError("repo must be owner/name")
    if not isinstance(releases, list):
        raise ValueError("releases must be an array")
    # Read every asset before anything changes, so a bad request leaves the
    # previous releases in place.
    prepared = []
    for spec in releases:
        if not isinstance(spec, dict):
            raise ValueError("each release must be an object")
        tag = spec.get("tag_name") or ("v" + spec["version"] if spec.get("version") else None)
        if not tag or "/" in tag or tag in (".", ".."):
            raise ValueError("each release needs tag_name or version")
        files = []
        for a in spec.get("assets") or []:
            name = a.get("name") if isinstance(a, dict) else None
            if not name or "/" in name or name in (".", ".."):
                raise ValueError("each asset needs a plain name")
            files.append((name, _asset_bytes(a)))
        prepared.append((spec, tag, files))
    state = app.state
    root = os.path.join(app.data_dir, "github", repo.replace("/", "__"))
    shutil.rmtree(root, ignore_errors=True)
    api = f"{app.service_url}/github/repos/{repo}"
    dl = f"{app.service_url}/github-dl/{repo}/releases/download"
    built = []
    with state.lock:
        for asset_id in [i for i, a in state.assets.items() if a["repo"] == repo]:
            del state.assets[asset_id]
        base_time = time.time()
        for idx, (spec, tag, files) in enumerate(prepared):
            # The list is served newest first, in the order given.
            published = _iso(base_time - idx * 60)
            state.asset_seq += 1
            rel_id = 1000 + state.asset_seq
            if "checksums_text" in spec:
                files.append(("checksums.txt", spec["checksums_text"].encode("utf-8")))
            elif spec.get("checksums", True) and files:
                lines = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files)
                files.append(("checksums.txt", lines.encode("utf-8")))
            assets = []
            tag_dir = os.path.join(root, tag)
            os.makedirs(tag_dir, exist_ok=True)
            for name, data in files:
                path = os.path.join(tag_dir, name)
                with open(path, "wb") as f:
                    f.write(data)
                state.asset_seq += 1
                asset_id = state.asset_seq
                public = {
                    "id": asset_id,
                    "name": name,
                    "label": "",
                    "content_type": "text/plain" if name.endswith(".txt") else "application/octet-stream",
                    "state": "uploaded",
                    "size": len(data),
                    "download_count": 0,
                    "created_at": published,
                    "updated_at": published,
                    "url": f"{api}/releases/assets/{asset_id}",
                    "browser_download_url": f"{dl}/{urllib.parse.quote(tag)}/{urllib.parse.quote(name)}",
                }
                state.assets[asset_id] = {"repo": repo, "tag": tag, "path": path, "public": public}
                assets.append(public)
            built.append({
                "id": rel_id,
                "tag_name": tag,
                "name": spec.get("name", tag),
                "body": spec.get("body", ""),
                "draft": bool(spec.get("draft", False)),
                "prerelease": bool(spec.get("prerelease", False)),
                "target_commitish": "main",
                "created_at": published,
                "published_at": published,
                "url": f"{api}/releases/{rel_id}",
                "html_url": f"{app.service_url}/github-dl/{repo}/releases/tag/{tag}",
                "assets_url": f"{api}/releases/{rel_id}/assets",
                "assets": assets,
            })
        state.releases[repo] = built
    return built
