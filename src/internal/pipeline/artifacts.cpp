#include "internal/pipeline/artifacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "internal/archive/archive.hpp"
#include "internal/common/fileutil.hpp"
#include "internal/common/strutil.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"
#include "internal/progress/progress.hpp"

namespace wyrl::pipeline {
namespace {

void walkAgents(const std::string& dir, std::vector<std::string>& out) {
  auto names = common::ListDir(dir);
  if (!names) return;
  for (const auto& n : *names) {
    std::string full = dir + "/" + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkAgents(full, out);
    } else if (n.starts_with("agent-") && n.ends_with(".jsonl")) {
      out.push_back(full);
    }
  }
}

std::vector<std::string> subagentFiles(const std::string& path) {
  std::vector<std::string> out;
  walkAgents(platform::StripExt(path) + "/subagents", out);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the redactor, turning an escaped exception into an error value.
Result<types::RedactInfo> guardedRedact(const types::Redactor& redactor, const std::string& path,
                                        const types::Config& cfg, common::ByteSink& out,
                                        bool& panicked) {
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

struct Staged {
  std::string name;
  common::TempFile file;
};

// Redacts the sub-agent transcripts and the main file into temporary files,
// then packs them.
Result<std::string> buildArtifact(const std::string& path, const types::Redactor& redactor,
                                  const types::Config& cfg, common::ByteSink& out,
                                  const std::string& tempDir) {
  auto mainTmp = common::TempFile::Create(tempDir, ".wyrl-redact-");
  if (!mainTmp) return fail(mainTmp.error());
  bool panicked = false;
  auto info = guardedRedact(redactor, path, cfg, mainTmp->sink(), panicked);
  if (!info) {
    if (panicked) return fail(info.error());
    return failWrap("redaction failed", info.error());
  }
  std::string base = info->SessionID.empty() ? platform::StripExt(platform::BaseName(path)) : info->SessionID;

  struct stat st;
  int64_t mtime = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec)
                                                 : common::NowUnix();

  std::vector<Staged> staged;
  for (const auto& sub : subagentFiles(path)) {
    auto tmp = common::TempFile::Create(tempDir, ".wyrl-redact-");
    if (!tmp) return fail(tmp.error());
    auto r = guardedRedact(redactor, sub, cfg, tmp->sink(), panicked);
    if (!r) {
      if (panicked) return fail(r.error());
      logger::Warn("skipping sub-agent transcript (redaction failed)", "file", sub, "err", r.error());
      continue;
    }
    staged.push_back({platform::BaseName(sub), std::move(*tmp)});
  }
  staged.push_back({base + ".jsonl", std::move(*mainTmp)});

  archive::GzipWriter gz(out);
  archive::TarWriter tw(gz);
  for (const auto& s : staged) {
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
  return artifactName(info->SessionStart, base);
}

}  // namespace

std::string artifactName(const std::string& start, const std::string& base) {
  std::string s(common::TrimSpace(start));
  if (s.empty()) s = "notimestamp";
  return s + "-" + base + ".jsonl.tar.gz";
}

Result<std::string> buildRawSessionArtifactTo(const std::string& path, const types::Redactor& redactor,
                                              const types::Config& cfg, common::ByteSink& out,
                                              const std::string& tempDir) {
  return buildArtifact(path, redactor, cfg, out, tempDir);
}

Result<std::pair<std::string, std::string>> buildRawSessionArtifactBytes(
    const std::string& path, const types::Redactor& redactor, const types::Config& cfg) {
  common::StringSink sink;
  auto name = buildArtifact(path, redactor, cfg, sink, common::TempDir());
  if (!name) return fail(name.error());
  return std::make_pair(*name, sink.take());
}

Result<std::string> buildRawSessionArtifact(const std::string& dir, const std::string& path,
                                            const types::Redactor& redactor, const types::Config& cfg) {
  auto tmp = common::TempFile::Create(dir, ".wyrl-artifact-");
  if (!tmp) return failWrap("writing raw artifact", tmp.error());
  auto name = buildArtifact(path, redactor, cfg, tmp->sink(), dir);
  if (!name) return fail(name.error());
  std::string target = platform::JoinPath(dir, *name);
  if (::fchmod(tmp->fd(), 0644) != 0 || ::rename(tmp->path().c_str(), target.c_str()) != 0) {
    return failWrap("writing raw artifact", common::ErrnoError("rename", target));
  }
  return target;
}

Result<std::pair<std::string, std::string>> packRawArtifactEntries(
    const std::string& base, const std::string& start, const std::vector<ArtifactEntry>& entries,
    int64_t mtimeSec, int32_t mtimeNsec) {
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

Result<std::vector<std::string>> writeRawSessionBundle(const std::string& batchPath,
                                                       const std::string& provider,
                                                       const std::vector<std::string>& files,
                                                       const types::Redactor& redactor,
                                                       const types::Config& cfg) {
  int fd = ::open(batchPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failWrap("creating batch file", common::ErrnoError("open", batchPath));
  common::FdSink fileSink(fd, batchPath);
  archive::TarWriter tw(fileSink);
  const std::string tempDir = platform::DirName(batchPath);
  progress::Bar bar("Processing " + provider + " sessions", static_cast<int64_t>(files.size()));
  std::vector<std::string> included;
  int skipped = 0;
  auto finish = [&](Status st) -> Result<std::vector<std::string>> {
    bar.Finish();
    ::close(fd);
    if (!st) return fail(st.error());
    return included;
  };
  for (const auto& f : files) {
    bar.Increment();
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      logger::Warn("skipping raw file (stat failed)", "file", f, "err", common::ErrnoError("stat", f));
      ++skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    auto artifact = common::TempFile::Create(tempDir, ".wyrl-artifact-");
    if (!artifact) return finish(Status(std::unexpected(wrap("creating batch file", artifact.error()))));
    auto name = buildArtifact(f, redactor, cfg, artifact->sink(), tempDir);
    if (!name) {
      logger::Warn("skipping raw file (artifact build failed)", "file", f, "err", name.error());
      ++skipped;
      continue;
    }
    auto size = artifact->Size();
    if (!size) return finish(fail(wrap("writing tar header for " + f, size.error())));
    archive::TarEntry entry{*name, *size, 0644, static_cast<int64_t>(st.st_mtim.tv_sec),
                            static_cast<int32_t>(st.st_mtim.tv_nsec)};
    if (auto r = tw.WriteHeader(entry); !r) return finish(fail(wrap("writing tar header for " + f, r.error())));
    archive::TarEntrySink sink(tw);
    if (auto r = artifact->CopyTo(sink); !r) return finish(fail(wrap("writing tar entry " + *name, r.error())));
    included.push_back(f);
  }
  if (auto r = tw.Close(); !r) return finish(fail(wrap("closing tar writer", r.error())));
  if (skipped > 0) {
    logger::Warn("bundled raw sessions with skips", "provider", provider, "skipped", skipped, "total",
                 static_cast<int64_t>(files.size()), "included", static_cast<int64_t>(included.size()));
  }
  return finish({});
}

Status writeSingleArtifactBatch(const std::string& batchPath, const std::string& name,
                                const std::string& bytes) {
  int fd = ::open(batchPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failWrap("creating agentKv batch file", common::ErrnoError("open", batchPath));
  common::FdSink sink(fd, batchPath);
  archive::TarWriter tw(sink);
  Status result;
  if (auto r = tw.WriteHeader({name, bytes.size(), 0644, 0, 0}); !r) {
    result = fail(wrap("writing agentKv tar header", r.error()));
  } else if (auto w = tw.Write(bytes); !w) {
    result = fail(wrap("writing agentKv tar entry", w.error()));
  } else if (auto c = tw.Close(); !c) {
    result = fail(wrap("closing agentKv tar writer", c.error()));
  }
  ::close(fd);
  return result;
}

}  // namespace wyrl::pipeline
