/*
 * Builds per-session artifacts (a gzip-compressed tar holding the redacted session and its
 * redacted sub-agent transcripts) and batch files (a plain tar whose entries are such artifacts).
 * buildArtifact is the core. It redacts the main file into a temporary file first, then each
 * sub-agent transcript, then streams every staged file through a tar writer layered on a gzip
 * writer into the caller's sink. The public wrappers only choose the sink: the caller's, an
 * in-memory string, or an atomic file renamed once the artifact name is known.
 * writeRawSessionBundle calls buildArtifact once per candidate and appends each result to the
 * batch tar, recording the file key from the status taken just before that file was read.
 */
#include "internal/pipeline/artifacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <set>

#include "internal/archive/archive.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/filestate/filestate.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"
#include "internal/progress/progress.hpp"

namespace wyrl::pipeline {
namespace {

// Matches names of the form "agent-*.jsonl"; uniqueEntryName relies on the ".jsonl" suffix this
// guarantees.
bool isSubagentTranscript(std::string_view name) {
  return name.starts_with("agent-") && name.ends_with(".jsonl");
}

std::vector<std::string> subagentFiles(const std::string& path) {
  std::vector<std::string> out;
  (void)common::WalkFiles(platform::StripExt(path) + "/subagents", isSubagentTranscript, out);
  // Sorting fixes the entry order, and so which of two same-named transcripts keeps its name,
  // whatever order the walk returns them in.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the redactor, turning an escaped exception into an error value.
Result<types::RedactInfo> guardedRedact(const types::Redactor& redactor, const std::string& path,
                                        const types::Config& cfg, common::ByteSink& out,
                                        bool& panicked) {
  // `panicked` is set only when an exception escapes. buildArtifact uses it to abort the whole
  // artifact rather than skip a single transcript.
  try {
    return redactor(path, cfg, out);
  } catch (const std::exception& e) {
    panicked = true;
    return fail(std::string("redaction panicked: ") + e.what());
  } catch (...) {
    panicked = true;
    return fail("redaction panicked: unknown failure");
  }
}

// A finished entry: its name inside the artifact and the temporary file holding its redacted
// bytes, kept until packing.
struct Staged {
  std::string name;
  common::TempFile file;
};

// A sub-agent entry name no other entry of the artifact has: the first
// transcript of a name keeps it, later ones (same name in another folder)
// get ".2", ".3", ... before ".jsonl".
std::string uniqueEntryName(std::string name, std::set<std::string>& taken) {
  // Example: with "agent-a.jsonl" already taken, the stem is "agent-a", and the loop tries
  // "agent-a.2.jsonl", then "agent-a.3.jsonl", until one is free.
  if (taken.insert(name).second) return name;
  const std::string stem = name.substr(0, name.size() - std::string_view(".jsonl").size());
  for (int n = 2;; ++n) {
    std::string candidate = stem + "." + std::to_string(n) + ".jsonl";
    if (taken.insert(candidate).second) return candidate;
  }
}

// Redacts the sub-agent transcripts and the main file into temporary files,
// then packs them.
Result<BuiltArtifact> buildArtifact(const std::string& path, const types::Redactor& redactor,
                                    const types::Config& cfg, common::ByteSink& out,
                                    const std::string& tempDir) {
  // The main file goes first because its RedactInfo supplies the session id for the base name and
  // the start text for the artifact name.
  auto mainTmp = common::TempFile::Create(tempDir, ".wyrl-redact-");
  if (!mainTmp) return fail(mainTmp.error());
  bool panicked = false;
  auto info = guardedRedact(redactor, path, cfg, mainTmp->sink(), panicked);
  if (!info) {
    // Errors from an exception are passed on as they are; ordinary redactor failures are wrapped.
    if (panicked) return fail(info.error());
    return failWrap("redaction failed", info.error());
  }
  // Example: for "/logs/abc.jsonl" with an empty session id, the base is "abc" and the main entry
  // is "abc.jsonl".
  const std::string base = SafeEntryName(
      info->SessionID.empty() ? platform::StripExt(platform::BaseName(path)) : info->SessionID);

  struct stat st;
  // Every entry in the artifact gets the main file's modification time, or the current time when
  // stat fails.
  int64_t mtime =
      ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : common::NowUnix();

  BuiltArtifact built;
  // Starts from the redactor's Partial flag; a skipped sub-agent transcript also clears it.
  built.Complete = !info->Partial;
  std::vector<Staged> staged;
  // Reserving the main entry's name means a transcript with the same name gets a numbered suffix
  // instead of colliding.
  std::set<std::string> taken{base + ".jsonl"};
  for (const auto& sub : subagentFiles(path)) {
    auto tmp = common::TempFile::Create(tempDir, ".wyrl-redact-");
    if (!tmp) return fail(tmp.error());
    auto r = guardedRedact(redactor, sub, cfg, tmp->sink(), panicked);
    if (!r) {
      // An exception aborts the whole artifact. An ordinary failure skips only this transcript,
      // and its temporary file is dropped at the end of the iteration.
      if (panicked) return fail(r.error());
      logger::Warn("skipping sub-agent transcript (redaction failed)", "file", sub, "err",
                   r.error());
      built.Complete = false;
      continue;
    }
    staged.push_back(
        {uniqueEntryName(SafeEntryName(platform::BaseName(sub)), taken), std::move(*tmp)});
  }
  // The main entry comes last, after the sub-agent entries in sorted order.
  staged.push_back({base + ".jsonl", std::move(*mainTmp)});

  // The tar writer is closed before the gzip writer, so the tar trailer is compressed before the
  // gzip stream ends.
  archive::GzipWriter gz(out);
  archive::TarWriter tw(gz);
  for (const auto& s : staged) {
    // A tar header needs the body size up front, so it is read from the finished temporary file.
    auto size = s.file.Size();
    if (!size) return failWrap("writing artifact header", size.error());
    if (auto r = tw.WriteHeader({s.name, *size, 0644, mtime, 0}); !r) {
      return failWrap("writing artifact header", r.error());
    }
    archive::TarEntrySink entry(tw);
    if (auto r = s.file.CopyTo(entry); !r) return failWrap("writing artifact body", r.error());
  }
  if (auto r = tw.Close(); !r) return failWrap("closing artifact tar writer", r.error());
  if (auto r = gz.Close(); !r) return failWrap("closing artifact gzip writer", r.error());
  // The name needs the session start from the main file's RedactInfo.
  built.Name = artifactName(info->SessionStart, base);
  built.Info = std::move(*info);
  return built;
}

Result<platform::Fd> createBatchFile(const std::string& batchPath, const char* what) {
  // O_TRUNC empties any earlier file left at the same path.
  auto fd = platform::Fd::Open(batchPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return failWrap(what, fd.error());
  return fd;
}

}  // namespace

// Bytes 0x80 and above are kept, so UTF-8 names survive. Example: "a/b\n" becomes "a_b_" and ".."
// becomes "_..".
std::string SafeEntryName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool bad = c < 0x20 || c == 0x7f || c == '/' || c == '\\';
    out += bad ? '_' : static_cast<char>(c);
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

std::string artifactName(const std::string& start, const std::string& base) {
  // Example: start "  " with base "abc" gives "notimestamp-abc.jsonl.tar.gz".
  std::string s(common::TrimSpace(start));
  if (s.empty()) s = "notimestamp";
  return s + "-" + base + ".jsonl.tar.gz";
}

Result<BuiltArtifact> buildRawSessionArtifactTo(const std::string& path,
                                                const types::Redactor& redactor,
                                                const types::Config& cfg, common::ByteSink& out,
                                                const std::string& tempDir) {
  return buildArtifact(path, redactor, cfg, out, tempDir);
}

Result<std::pair<std::string, std::string>> buildRawSessionArtifactBytes(
    const std::string& path, const types::Redactor& redactor, const types::Config& cfg) {
  common::StringSink sink;
  // Scratch files go to the system temporary directory, while the artifact itself builds up in the
  // string.
  auto built = buildArtifact(path, redactor, cfg, sink, common::TempDir());
  if (!built) return fail(built.error());
  return std::make_pair(built->Name, sink.take());
}

Result<std::string> buildRawSessionArtifact(const std::string& dir, const std::string& path,
                                            const types::Redactor& redactor,
                                            const types::Config& cfg, BuiltArtifact* builtOut) {
  // The final name is known once the session is read: write under a
  // temporary name beside it, then rename.
  auto file = common::AtomicFile::Create(platform::JoinPath(dir, ".wyrl-artifact"), 0644);
  if (!file) return failWrap("writing raw artifact", file.error());
  // Scratch files go into the target directory as well. The artifact is committed only once the
  // build succeeds, because the name exists only then.
  auto built = buildArtifact(path, redactor, cfg, file->sink(), dir);
  if (!built) return fail(built.error());
  std::string target = platform::JoinPath(dir, built->Name);
  if (auto r = file->CommitAs(target); !r) return failWrap("writing raw artifact", r.error());
  // builtOut is filled only on success.
  if (builtOut != nullptr) *builtOut = std::move(*built);
  return target;
}

Result<std::pair<std::string, std::string>> packRawArtifactEntries(
    const std::string& base, const std::string& start, const std::vector<ArtifactEntry>& entries,
    int64_t mtimeSec, int32_t mtimeNsec) {
  // Everything is built in memory. Entry names are used as given: they are not made safe or
  // unique, and every entry gets the same modification time.
  common::StringSink sink;
  archive::GzipWriter gz(sink);
  archive::TarWriter tw(gz);
  for (const auto& e : entries) {
    if (auto r = tw.WriteHeader({e.Name, e.Data.size(), 0644, mtimeSec, mtimeNsec}); !r) {
      return failWrap("writing artifact header", r.error());
    }
    if (auto r = tw.Write(e.Data); !r) return failWrap("writing artifact body", r.error());
  }
  if (auto r = tw.Close(); !r) return failWrap("closing artifact tar writer", r.error());
  if (auto r = gz.Close(); !r) return failWrap("closing artifact gzip writer", r.error());
  return std::make_pair(artifactName(start, base), sink.take());
}

Result<Bundle> writeRawSessionBundle(const std::string& batchPath, const std::string& provider,
                                     const std::vector<std::string>& files,
                                     const types::Redactor& redactor, const types::Config& cfg) {
  // Converts the plain paths into candidates and delegates.
  return writeRawSessionBundle(batchPath, provider, types::CandidatesOf(files), redactor, cfg);
}

Result<Bundle> writeRawSessionBundle(const std::string& batchPath, const std::string& provider,
                                     const std::vector<types::Candidate>& files,
                                     const types::Redactor& redactor, const types::Config& cfg) {
  auto fd = createBatchFile(batchPath, "creating batch file");
  if (!fd) return fail(fd.error());
  // The batch tar itself is not compressed, since its entries are already gzip files. Scratch
  // files share the batch's directory.
  common::FdSink fileSink(fd->get(), batchPath);
  archive::TarWriter tw(fileSink);
  const std::string tempDir = platform::DirName(batchPath);
  progress::Bar bar("Processing " + provider + " sessions", static_cast<int64_t>(files.size()));
  Bundle bundle;
  std::set<std::string> names;
  // Always finishes the bar and closes the fd. A close error replaces the status only if it was
  // otherwise ok, so the first error is the one reported.
  auto finish = [&](Status st) -> Result<Bundle> {
    bar.Finish();
    if (auto c = fd->Close(); st && !c) st = failWrap("closing batch file", c.error());
    if (!st) return fail(st.error());
    return std::move(bundle);
  };
  for (size_t index = 0; index < files.size(); ++index) {
    const std::string& f = files[index].Path;
    // The bar advances for every file, including the ones skipped below.
    bar.Increment();
    // The status (and so the key recorded after the upload) is taken right
    // before the file is read, never from the listing: a line appended in
    // between is part of what goes, one appended later leaves it pending.
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      // errno is captured before the logging call can change it.
      const bool gone = errno == ENOENT;
      logger::Warn("skipping raw file (stat failed)", "file", f, "err",
                   common::ErrnoError("stat", f));
      if (!gone) ++bundle.Skipped;  // a file deleted since the listing is no loss
      continue;
    }
    // Directories are skipped silently and not counted in Skipped.
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or device would block or never end: never opened.
      logger::Warn("skipping raw file (not a regular file)", "file", f);
      // Not counted in Skipped either.
      continue;
    }
    // Each artifact gets its own scratch file, which is released at the end of the iteration.
    auto artifact = common::TempFile::Create(tempDir, ".wyrl-artifact-");
    if (!artifact)
      return finish(Status(std::unexpected(wrap("creating batch file", artifact.error()))));
    auto built = buildArtifact(f, redactor, cfg, artifact->sink(), tempDir);
    if (!built) {
      // Not counted as a skip and not in Included, so it is never marked as done.
      if (is(built.error(), types::ErrNoContentYet)) {
        // Nothing to send yet: left pending, it goes once it has content.
        logger::Info("skipping raw file (no content yet)", "file", f);
        continue;
      }
      logger::Warn("skipping raw file (artifact build failed)", "file", f, "err", built.error());
      ++bundle.Skipped;
      continue;
    }
    auto size = artifact->Size();
    // A size failure here aborts the whole batch, unlike a failed build, which only skips its
    // file.
    if (!size) return finish(fail(wrap("writing tar header for " + f, size.error())));
    // Two sessions may pack to the same artifact name (the same session id
    // in two folders): the service would keep only one, so the later one
    // waits for the next batch.
    if (!names.insert(built->Name).second) {
      logger::Warn("deferring raw file (artifact name already in this batch)", "file", f,
                   "artifact", built->Name);
      continue;
    }
    // The batch entry's time comes from the stat taken before reading, including nanoseconds.
    archive::TarEntry entry{built->Name, *size, 0644, static_cast<int64_t>(st.st_mtim.tv_sec),
                            static_cast<int32_t>(st.st_mtim.tv_nsec)};
    if (auto r = tw.WriteHeader(entry); !r)
      return finish(fail(wrap("writing tar header for " + f, r.error())));
    archive::TarEntrySink sink(tw);
    if (auto r = artifact->CopyTo(sink); !r)
      return finish(fail(wrap("writing tar entry " + built->Name, r.error())));
    // Index refers to `files`, so callers can recover the candidate. The key comes from the same
    // stat as the entry time.
    bundle.Included.push_back(
        {f, index, built->Name, built->Complete, filestate::FileStateKeyOf(f, st)});
  }
  // The tar trailer must be written before finish closes the fd.
  if (auto r = tw.Close(); !r) return finish(fail(wrap("closing tar writer", r.error())));
  if (bundle.Skipped > 0) {
    logger::Warn("bundled raw sessions with skips", "provider", provider, "skipped", bundle.Skipped,
                 "total", static_cast<int64_t>(files.size()), "included",
                 static_cast<int64_t>(bundle.Included.size()));
  }
  return finish({});
}

Status writeSingleArtifactBatch(const std::string& batchPath, const std::string& name,
                                const std::string& bytes) {
  auto fd = createBatchFile(batchPath, "creating agentKv batch file");
  if (!fd) return fail(fd.error());
  common::FdSink sink(fd->get(), batchPath);
  archive::TarWriter tw(sink);
  // Modification time 0, unlike the raw batches, which carry the session file's time.
  if (auto r = tw.WriteHeader({name, bytes.size(), 0644, 0, 0}); !r) {
    return fail(wrap("writing agentKv tar header", r.error()));
  }
  if (auto w = tw.Write(bytes); !w) return fail(wrap("writing agentKv tar entry", w.error()));
  if (auto c = tw.Close(); !c) return fail(wrap("closing agentKv tar writer", c.error()));
  // The close result is checked, so a write error the close reports is not lost.
  if (auto c = fd->Close(); !c) return failWrap("closing agentKv batch file", c.error());
  return {};
}

}  // namespace wyrl::pipeline
