/*
 * Runs python3 as an independent reader: runPython hands a script and one argument to
 * platform::RunCapture, and describeTar feeds it a tarfile script that prints one sorted-key JSON
 * line per member.
 */
#include "support/pyinspect.hpp"

#include <gtest/gtest.h>

#include "internal/platform/process.hpp"

namespace wyrl::testing {

std::string runPython(const std::string& script, const std::string& arg) {
  auto out = platform::RunCapture({"python3", "-c", script, arg});
  // ADD_FAILURE does not stop the test, so the caller still runs on and parses an empty string.
  if (!out) {
    ADD_FAILURE() << "python3 failed on " << arg << ": " << out.error().message();
    return "";
  }
  return *out;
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
