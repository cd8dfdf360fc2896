#include "support/pyinspect.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace wyrl::testing {

std::string runPython(const std::string& script, const std::string& arg) {
  std::string cmd = "python3 -c '" + script + "' '" + arg + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "python3 failed on " << arg << ": " << out;
    return "";
  }
  return out;
}

std::string describeTar(const std::string& path) {
  static const char* script = R"PY(
import base64, json, sys, tarfile
with tarfile.open(sys.argv[1], "r:*") as t:
    for m in t.getmembers():
        data = t.extractfile(m).read() if m.isfile() else b""
        print(json.dumps({"name": m.name, "size": m.size, "mode": m.mode, "uid": m.uid, "gid": m.gid,
                          "uname": m.uname, "gname": m.gname, "mtime": m.mtime, "type": m.type.decode(),
                          "pax": m.pax_headers, "data_b64": base64.b64encode(data).decode()}, sort_keys=True))
)PY";
  return runPython(script, path);
}

}  // namespace wyrl::testing
