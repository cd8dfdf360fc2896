"""Independent reader of what the collector uploads.

Checks batches (plain tar of per-session artifacts), single artifacts (gzip of a
tar) and skeleton payloads with Python's own tarfile/gzip/json, unpacks them next
to the stored upload and reports what they hold. Anything malformed raises
Invalid with a reason that the HTTP layer returns as a 400 body.
"""

import base64
import binascii
import gzip
import json
import os
import re
import shutil
import tarfile
import zlib

PROVIDERS = ("claude", "codex", "cursor")

UPLOAD_TYPES = (
    "raw-sync",
    "raw-backfill",
    "raw-sync-cursordb",
    "raw-backfill-cursordb",
    "raw-sync-cursor-agentkv",
    "raw-backfill-cursor-agentkv",
    "raw-sync-claude-statusline",
    "raw-backfill-claude-statusline",
    "raw-hook",
    "raw-migration",
    "raw-migration-cursordb",
    "raw-migration-cursor-agentkv",
)
STATUSLINE_TYPES = frozenset({"raw-sync-claude-statusline", "raw-backfill-claude-statusline"})
AGENTKV_TYPES = frozenset(
    {"raw-sync-cursor-agentkv", "raw-backfill-cursor-agentkv", "raw-migration-cursor-agentkv"}
)
CURSOR_ONLY_TYPES = frozenset(
    {"raw-sync-cursordb", "raw-backfill-cursordb", "raw-migration-cursordb"}
) | AGENTKV_TYPES
FILE_PROVIDER_TYPES = frozenset({"raw-sync", "raw-backfill", "raw-migration"})
# Uploads of these types do not describe sessions, so they never feed the
# per-account session lists.
NON_SESSION_TYPES = STATUSLINE_TYPES | AGENTKV_TYPES

MAX_SKELETON_SESSIONS = 500
COPY_CHUNK = 1 << 20

ARTIFACT_NAME_RE = re.compile(
    r"^(notimestamp|\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}Z)-(.+)\.jsonl\.tar\.gz$", re.S
)
PROJECT_HASH_RE = re.compile(r"^[0-9a-f]{16}$")


class Invalid(Exception):
    """The uploaded bytes do not have the expected shape; str() is the reason."""


def provider_accepts(provider, upload_type):
    """Which upload types make sense for which provider; None when they match."""
    if upload_type in STATUSLINE_TYPES and provider != "claude":
        return f"upload type {upload_type} is only valid for provider claude"
    if upload_type in CURSOR_ONLY_TYPES and provider != "cursor":
        return f"upload type {upload_type} is only valid for provider cursor"
    if upload_type in FILE_PROVIDER_TYPES and provider == "cursor":
        return f"upload type {upload_type} is not valid for provider cursor (use the -cursordb type)"
    return None


def check_file_name(name, upload_type):
    """The upload file name must say what the upload is; None when it does."""
    if not isinstance(name, str) or not name:
        return "file_name must be a non-empty string"
    if len(name.encode("utf-8", "surrogatepass")) > 255:
        return "file_name is longer than 255 bytes"
    if "/" in name or "\\" in name or name in (".", "..") or any(ord(c) < 0x20 for c in name):
        return f"file_name {name!r} must be a plain file name"
    if upload_type == "raw-hook":
        if not ARTIFACT_NAME_RE.match(name):
            return f"file_name {name!r} is not a session artifact name (<start>-<base>.jsonl.tar.gz)"
        return None
    if not re.fullmatch(re.escape(upload_type) + r"-\d+-\d+\.tar", name):
        return f"file_name {name!r} is not a batch name for {upload_type} (<type>-<unix>-<pid>.tar)"
    return None


def _safe_entry_name(name):
    return bool(name) and "/" not in name and "\\" not in name and name not in (".", "..") and "\0" not in name


def _check_tar_end(path, members, what):
    """tarfile stops quietly at a bad header; insist on real end-of-archive blocks."""
    size = os.path.getsize(path)
    end = 0
    if members:
        last = members[-1]
        end = last.offset_data + ((last.size + 511) // 512) * 512
    if end > size:
        raise Invalid(f"{what}: archive is truncated")
    tail = size - end
    if tail < 1024:
        raise Invalid(f"{what}: missing end-of-archive blocks")
    with open(path, "rb") as f:
        f.seek(end)
        while True:
            chunk = f.read(COPY_CHUNK)
            if not chunk:
                break
            if chunk.count(0) != len(chunk):
                raise Invalid(f"{what}: unreadable data after the last entry (bad header or trailing garbage)")


def _open_tar_members(path, what):
    try:
        tf = tarfile.open(path, "r:")
    except (tarfile.TarError, OSError, EOFError) as e:
        raise Invalid(f"{what}: not a tar archive: {e}")
    try:
        members = list(tf)
    except (tarfile.TarError, OSError, EOFError) as e:
        tf.close()
        raise Invalid(f"{what}: corrupt tar archive: {e}")
    return tf, members


def _copy_member(tf, member, dest, what):
    src = tf.extractfile(member)
    if src is None:
        raise Invalid(f"{what}: entry {member.name!r} has no data")
    try:
        with src, open(dest, "wb") as out:
            copied = 0
            while True:
                chunk = src.read(COPY_CHUNK)
                if not chunk:
                    break
                out.write(chunk)
                copied += len(chunk)
    except (tarfile.TarError, OSError, EOFError) as e:
        raise Invalid(f"{what}: entry {member.name!r} unreadable: {e}")
    if copied != member.size:
        raise Invalid(f"{what}: entry {member.name!r} is truncated ({copied} of {member.size} bytes)")


def _check_gzip_header(path, what):
    with open(path, "rb") as f:
        head = f.read(10)
    if len(head) < 10 or head[0:2] != b"\x1f\x8b":
        raise Invalid(f"{what}: not a gzip stream")
    if head[2] != 8:
        raise Invalid(f"{what}: gzip stream does not use deflate")
    if head[3] & 0x08:
        raise Invalid(f"{what}: gzip header carries a file name")
    if head[4:8] != b"\0\0\0\0":
        raise Invalid(f"{what}: gzip header carries a time stamp")


def _gunzip(path, dest, what):
    try:
        with gzip.open(path, "rb") as src, open(dest, "wb") as out:
            shutil.copyfileobj(src, out, COPY_CHUNK)
    except (OSError, EOFError, zlib.error) as e:
        raise Invalid(f"{what}: gzip: {e}")


def jsonl_stats(path):
    """Line counts of a JSON-lines entry. Lines are decoded leniently: a line whose
    strings hold invalid UTF-8 is still JSON."""
    lines = invalid = 0
    first_invalid = None
    ends_with_newline = True
    with open(path, "rb") as f:
        for raw in f:
            lines += 1
            ends_with_newline = raw.endswith(b"\n")
            text = raw.decode("utf-8", "surrogateescape").strip()
            if not text:
                continue
            try:
                json.loads(text)
            except ValueError:
                invalid += 1
                if first_invalid is None:
                    first_invalid = lines
    return {
        "lines": lines,
        "invalid_json_lines": invalid,
        "first_invalid_line": first_invalid,
        "ends_with_newline": ends_with_newline if lines else True,
    }


def _codex_session_id(path):
    """The rollout's session id: the first session_meta payload's id, or, in
    the older format without record types, the id of its first record."""
    with open(path, "rb") as f:
        first = True
        for raw in f:
            try:
                obj = json.loads(raw.decode("utf-8", "surrogateescape"))
            except ValueError:
                first = False
                continue
            if not isinstance(obj, dict):
                first = False
                continue
            if first and "type" not in obj and isinstance(obj.get("id"), str) and obj["id"]:
                return obj["id"]
            first = False
            if obj.get("type") == "session_meta":
                payload = obj.get("payload")
                if isinstance(payload, dict) and isinstance(payload.get("id"), str) and payload["id"]:
                    return payload["id"]
    return None


def validate_artifact(path, artifact_name, provider, upload_type, unpack_dir):
    """Checks one <start>-<base>.jsonl.tar.gz and unpacks its entries into unpack_dir.

    Returns a description: name, start, base, session_id (None for uploads that
    do not describe a session) and the entries with their line statistics."""
    what = f"artifact {artifact_name}"
    m = ARTIFACT_NAME_RE.match(artifact_name)
    if not m:
        raise Invalid(f"{what}: name is not <start>-<base>.jsonl.tar.gz")
    start, base = m.group(1), m.group(2)
    _check_gzip_header(path, what)
    os.makedirs(unpack_dir, exist_ok=True)
    inner = os.path.join(unpack_dir, ".inner.tar")
    try:
        _gunzip(path, inner, what)
        tf, members = _open_tar_members(inner, what)
        with tf:
            if not members:
                raise Invalid(f"{what}: holds no entries")
            _check_tar_end(inner, members, what)
            entries = []
            seen = set()
            for i, mem in enumerate(members):
                ename = mem.name
                if not _safe_entry_name(ename):
                    raise Invalid(f"{what}: entry name {ename!r} must be a plain file name")
                if not mem.isreg():
                    raise Invalid(f"{what}: entry {ename!r} is not a regular file")
                if mem.mode & 0o7777 != 0o644:
                    raise Invalid(f"{what}: entry {ename!r} has mode {mem.mode & 0o7777:o}, want 644")
                if mem.uid != 0 or mem.gid != 0 or mem.uname or mem.gname:
                    raise Invalid(f"{what}: entry {ename!r} must carry uid/gid 0 and no owner names")
                if ename in seen:
                    raise Invalid(f"{what}: entry {ename!r} appears twice")
                seen.add(ename)
                is_main = i == len(members) - 1
                if is_main:
                    if ename != base + ".jsonl":
                        raise Invalid(f"{what}: last entry is {ename!r}, want {base + '.jsonl'!r}")
                elif not (ename.startswith("agent-") and ename.endswith(".jsonl")):
                    raise Invalid(f"{what}: entry {ename!r} before the main entry is not an agent-*.jsonl transcript")
                if upload_type not in AGENTKV_TYPES and mem.mtime != int(mem.mtime):
                    raise Invalid(f"{what}: entry {ename!r} has a fractional modification time")
                dest = os.path.join(unpack_dir, ename)
                _copy_member(tf, mem, dest, what)
                info = {"name": ename, "size": mem.size, "mtime": mem.mtime}
                info.update(jsonl_stats(dest))
                entries.append(info)
    finally:
        if os.path.exists(inner):
            os.unlink(inner)

    if upload_type in AGENTKV_TYPES:
        if len(entries) != 1 or not base.startswith("agentkv-") or start != "notimestamp":
            raise Invalid(f"{what}: a blob stream is one notimestamp-agentkv-<hash> entry")
        if entries[0]["invalid_json_lines"]:
            raise Invalid(f"{what}: blob stream line {entries[0]['first_invalid_line']} is not JSON")

    session_id = None
    if upload_type not in NON_SESSION_TYPES:
        session_id = base
        if provider == "codex":
            session_id = _codex_session_id(os.path.join(unpack_dir, base + ".jsonl")) or base
    return {
        "name": artifact_name,
        "start": start,
        "base": base,
        "session_id": session_id,
        "entries": entries,
        "unpacked_dir": unpack_dir,
    }


def validate_batch(path, batch_name, provider, upload_type, unpack_dir):
    """Checks a plain tar of artifacts; every artifact is stored and unpacked under
    unpack_dir (<artifact> and <artifact minus .tar.gz>/)."""
    what = f"batch {batch_name}"
    tf, members = _open_tar_members(path, what)
    warnings = []
    artifacts = []
    with tf:
        if not members:
            raise Invalid(f"{what}: holds no entries")
        _check_tar_end(path, members, what)
        if upload_type in AGENTKV_TYPES and len(members) != 1:
            raise Invalid(f"{what}: a blob-stream batch holds exactly one entry, found {len(members)}")
        os.makedirs(unpack_dir, exist_ok=True)
        seen = set()
        for mem in members:
            name = mem.name
            if not _safe_entry_name(name):
                raise Invalid(f"{what}: entry name {name!r} must be a plain file name")
            if not mem.isreg():
                raise Invalid(f"{what}: entry {name!r} is not a regular file")
            if mem.mode & 0o7777 != 0o644:
                raise Invalid(f"{what}: entry {name!r} has mode {mem.mode & 0o7777:o}, want 644")
            if not name.endswith(".jsonl.tar.gz"):
                raise Invalid(f"{what}: entry {name!r} is not a .jsonl.tar.gz artifact")
            if upload_type in AGENTKV_TYPES and mem.mtime != 0:
                raise Invalid(f"{what}: blob-stream entry must carry modification time 0, has {mem.mtime}")
            if name in seen:
                warnings.append(f"artifact {name} appears more than once; the last copy is unpacked")
            seen.add(name)
            dest = os.path.join(unpack_dir, name)
            _copy_member(tf, mem, dest, what)
            art = validate_artifact(dest, name, provider, upload_type, dest[: -len(".tar.gz")])
            art["batch_mtime"] = mem.mtime
            art["size"] = mem.size
            artifacts.append(art)
    return {"kind": "batch", "artifacts": artifacts, "warnings": warnings}


def validate_upload(path, file_name, provider, upload_type, unpack_dir):
    """Dispatches on the upload type: a hook upload is one artifact, every other
    type a batch."""
    if upload_type == "raw-hook":
        art = validate_artifact(path, file_name, provider, upload_type, unpack_dir)
        art["size"] = os.path.getsize(path)
        return {"kind": "artifact", "artifacts": [art], "warnings": []}
    return validate_batch(path, file_name, provider, upload_type, unpack_dir)


def _optional_text(sess, key, where):
    if key not in sess:
        return None
    v = sess[key]
    if not isinstance(v, str):
        raise Invalid(f"{where}: {key} must be a string")
    if v == "":
        raise Invalid(f"{where}: {key} must be omitted when empty")
    return v


def validate_skeleton_post(body):
    """Checks a skeleton post; returns (provider, decoded sessions)."""
    provider = body.get("provider")
    if provider not in PROVIDERS:
        raise Invalid(f"provider must be one of {', '.join(PROVIDERS)}, got {provider!r}")
    sessions = body.get("sessions")
    if not isinstance(sessions, list):
        raise Invalid("sessions must be an array")
    if not sessions:
        raise Invalid("sessions must not be empty")
    if len(sessions) > MAX_SKELETON_SESSIONS:
        raise Invalid(f"at most {MAX_SKELETON_SESSIONS} sessions per post, got {len(sessions)}")
    out = []
    for i, sess in enumerate(sessions):
        where = f"sessions[{i}]"
        if not isinstance(sess, dict):
            raise Invalid(f"{where}: must be an object")
        session_id = _optional_text(sess, "session_id", where)
        recorded_at = _optional_text(sess, "recorded_at", where)
        project_hash = _optional_text(sess, "project_hash", where)
        if project_hash is not None and provider != "cursor" and not PROJECT_HASH_RE.match(project_hash):
            raise Invalid(f"{where}: project_hash must be 16 lowercase hex digits, got {project_hash!r}")
        b64 = sess.get("skeleton_gz_b64")
        if not isinstance(b64, str) or not b64:
            raise Invalid(f"{where}: skeleton_gz_b64 must be a non-empty string")
        try:
            packed = base64.b64decode(b64, validate=True)
        except (binascii.Error, ValueError) as e:
            raise Invalid(f"{where}: skeleton_gz_b64 is not standard padded base64: {e}")
        try:
            raw = gzip.decompress(packed)
        except (OSError, EOFError, zlib.error) as e:
            raise Invalid(f"{where}: skeleton is not gzip: {e}")
        text = raw.decode("utf-8", "surrogateescape")
        if not text.strip():
            raise Invalid(f"{where}: skeleton is empty")
        count = 0
        for n, line in enumerate(text.split("\n"), 1):
            if not line.strip():
                continue
            try:
                obj = json.loads(line)
            except ValueError as e:
                raise Invalid(f"{where}: skeleton line {n} is not JSON: {e}")
            if not isinstance(obj, dict):
                raise Invalid(f"{where}: skeleton line {n} is not a JSON object")
            count += 1
        out.append(
            {
                "session_id": session_id,
                "recorded_at": recorded_at,
                "project_hash": project_hash,
                "skeleton_lines": count,
                "skeleton": text,
            }
        )
    return provider, out
