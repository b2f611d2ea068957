/*
 * Runs Python programs in a child process and hands back what they print, parsed as JSON. A batch
 * of texts is base64-encoded into one JSON array in a temporary file, whose path the child gets as
 * its argument; its standard output comes back through a pipe. One process serves a whole batch,
 * and the number of answers is checked, so callers can pair answers and texts by index.
 */
#include "internal/cloudinit/oracle_testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/encoding.h"

extern char** environ;

namespace tarno::cloudinit::testutil {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// list() drains the lazy loader inside the try, so an error in a later document of a text is
// caught too. A YAML error becomes that text's answer; other exceptions end Python with a non-zero
// status and fail the whole batch.
constexpr const char* kYAMLScript = R"py(
import base64, json, sys, yaml
def plain(o):  # what JSON cannot hold; sets sorted, as their order is random
    return sorted(map(str, o)) if isinstance(o, (set, frozenset)) else str(o)
out = []
for text in json.load(open(sys.argv[1])):
    try:
        out.append({"docs": list(yaml.safe_load_all(base64.b64decode(text)))})
    except yaml.YAMLError as e:
        out.append({"error": str(e)})
json.dump(out, sys.stdout, default=plain)
)py";

constexpr const char* kEmailScript = R"py(
import base64, email, json, re, sys
def b64(b): return base64.b64encode(b).decode()
def fold(v): return re.sub(r'\s+', ' ', str(v)).strip()
def defects(m): return [type(d).__name__ for d in m.defects]
out = []
for text in json.load(open(sys.argv[1])):
    m = email.message_from_bytes(base64.b64decode(text))
    r = {"multipart": m.is_multipart(), "type": m.get_content_type(),
         "boundary": m.get_boundary(), "defects": defects(m), "parts": []}
    if m.is_multipart():
        for p in m.get_payload():
            e = {"type": p.get_content_type(), "defects": defects(p),
                 "headers": [[k, fold(v)] for k, v in p.items()]}
            if p.is_multipart():
                e["subparts"] = len(p.get_payload())
            else:
                # The raw text as read (bytes beyond ASCII kept as surrogates).
                e["payload"] = b64(p._payload.encode("ascii", "surrogateescape"))
                e["decoded"] = b64(p.get_payload(decode=True))
            r["parts"].append(e)
    out.append(r)
json.dump(out, sys.stdout)
)py";

base::Result<std::vector<nlohmann::json>> RunBatch(const char* script,
                                                   const std::vector<std::string>& texts) {
  nlohmann::json input = nlohmann::json::array();
  // Texts may hold bytes that are not UTF-8, on which dump() would throw; base64 carries them
  // unchanged.
  for (const std::string& t : texts) input.push_back(B64(t));
  auto out = RunPython(script, input);
  if (!out) return base::Fail(out.error());
  // The type is checked first because size() is 1 for a bare number or string too, which would
  // pass for a batch of one.
  if (!out->is_array() || out->size() != texts.size()) {
    return base::Fail("python answered a different number of results");
  }
  return out->get<std::vector<nlohmann::json>>();
}

}  // namespace

std::string B64(const std::string& bytes) {
  return base::Base64Encode(bytes, base::Base64Variant::kStandard);
}

base::Result<nlohmann::json> RunPython(const std::string& script, const nlohmann::json& input) {
  char path[] = "/tmp/tarno-cloudinit-oracle-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return base::Fail(base::ErrnoError("mkstemp", errno));
  const std::string data = input.dump();
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  if (!written) {
    unlink(path);
    return base::Fail("write oracle input");
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    unlink(path);
    return base::Fail(base::ErrnoError("pipe", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string arg_c = "-c";
  // With -c, Python takes "-c" itself as sys.argv[0], so the path lands in sys.argv[1], where the
  // scripts look for it.
  std::vector<char*> argv = {const_cast<char*>(kPython), arg_c.data(),
                             const_cast<char*>(script.c_str()), path, nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so rc is what the message is
  // built from.
  const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the loop below, or read would never report the end of
  // the output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    unlink(path);
    return base::Fail(base::ErrnoError("start /usr/bin/python3", rc));
  }
  std::string out;
  char buf[65536];
  // The output is drained before waitpid: a child with more to print than the pipe holds would
  // block, and both sides would wait forever.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Python opens the file by name at its own pace, so the name is removed only once the child has
  // ended.
  unlink(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Failf("python exited with status {}", status);
  }
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return base::Fail("python printed no JSON");
  return parsed;
}

base::Result<std::vector<nlohmann::json>> PyYAMLLoad(const std::vector<std::string>& texts) {
  return RunBatch(kYAMLScript, texts);
}

base::Result<std::vector<nlohmann::json>> PyEmailParse(const std::vector<std::string>& texts) {
  return RunBatch(kEmailScript, texts);
}

}  // namespace tarno::cloudinit::testutil
