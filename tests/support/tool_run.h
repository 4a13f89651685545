// Runs the built qelm-cache as a program: through pipes (run), on a
// pseudo-terminal that answers its question (run_on_terminal), without
// root's privileges (run_unprivileged), and with failing system calls
// (faults_env arms the preloaded fault shim; fail_here arms this
// thread's interposer the same way). The test target defines
// QELM_TOOL_PATH, QELM_LIB_PATH and QELM_FAULT_SHIM_PATH.
#ifndef QELM_TESTS_TOOL_RUN_H
#define QELM_TESTS_TOOL_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sys_hook.h"

namespace qelm_test {

struct ToolRun {
  int status = -1;  // exit status, or -1 when a signal ended the tool
  int signal = 0;   // the signal that ended it, or 0
  std::string out, err;
};

struct RunOptions {
  std::string cwd;               // where the tool runs; this process's directory when empty
  std::string stdout_path;       // stdout goes to this file instead of a pipe
  std::vector<std::string> env;  // NAME=value added to the environment
};

// The tool that a run executes: the built one, or, in a child switched to
// an unprivileged user (as_unprivileged), a copy that such a user can
// reach, since a build tree under a home directory of mode 0700 (root's
// own, say) is closed to it.
inline std::string g_tool = QELM_TOOL_PATH;

// Copies `from` to `to` with mode 0755.
inline void copy_executable(const char *from, const std::string &to) {
  const std::string bytes = read_all(from);
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

// The tool, the library and the fault shim copied into a directory open to
// every user, once per test process, with the library found there first
// (LD_LIBRARY_PATH comes before the tool's build-tree run path).
inline const TempDir &copies_for_anyone() {
  static TempDir dir;
  static const bool copied = [] {
    if (chmod(dir.path().c_str(), 0755) != 0) abort();
    const std::string lib = QELM_LIB_PATH;
    copy_executable(QELM_LIB_PATH, dir / lib.substr(lib.rfind('/') + 1));
    copy_executable(QELM_TOOL_PATH, dir / "qelm-cache");
    copy_executable(QELM_FAULT_SHIM_PATH, dir / "tool_fault_shim.so");
    setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
    return true;
  }();
  (void)copied;
  return dir;
}

inline const std::string &tool_for_anyone() {
  static const std::string tool = copies_for_anyone() / "qelm-cache";
  return tool;
}

// A preloaded library is not AddressSanitizer's runtime, which wants to be
// first in line: these options let it be second.
inline std::string asan_after_preload() {
  const char *asan = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
}

// The file whose reads fail with EIO in the fixtures that have one, and
// the files whose opens an on-access scanner refuses with EPERM.
const char kFailingFile[] = "eio.m4a";
const char kRefusedFile[] = "eperm.m4a";
const char kRefusedShortFile[] = "eperm-short.bin";

// Files whose reads fail with EIO, and files whose opens fail with EPERM.
struct Faults {
  std::vector<std::string> eio_reads, eperm_opens;
};

inline std::string joined(const std::vector<std::string> &names) {
  std::string all;
  for (const auto &n : names) all += (all.empty() ? "" : "/") + n;
  return all;
}

// The environment of a run of the tool with these faults (tool_fault_shim.cpp).
inline std::vector<std::string> faults_env(const Faults &f, const std::vector<std::string> &more = {}) {
  const std::string shim = geteuid() == 0 ? copies_for_anyone() / "tool_fault_shim.so" : QELM_FAULT_SHIM_PATH;
  std::vector<std::string> env = {"LD_PRELOAD=" + shim, "QELM_TOOL_EIO_READS=" + joined(f.eio_reads),
                                  "QELM_TOOL_EPERM_OPENS=" + joined(f.eperm_opens), asan_after_preload()};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

inline std::vector<std::string> reads_failing_for(const std::string &name) { return faults_env({{name}, {}}); }

// Arms this thread's interposer as the fault shim arms the tool.
inline void fail_here(const Faults &f) {
  std::vector<qelm_sys::Fault> faults;
  for (const auto &n : f.eio_reads) faults.push_back({qelm_sys::Call::kRead, 1, EIO, qelm_sys::kForever, n});
  for (const auto &n : f.eperm_opens) faults.push_back({qelm_sys::Call::kOpenat, 1, EPERM, qelm_sys::kForever, n});
  qelm_sys::arm(faults);
}

inline std::vector<char *> argv_of(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(g_tool.c_str())};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Runs `work` as an unprivileged user (see as_unprivileged), with the tool
// that user can reach.
inline std::string unprivileged(const TempDir &d, const std::function<std::string()> &work) {
  const std::string tool = geteuid() == 0 ? tool_for_anyone() : g_tool;
  return as_unprivileged(d.path(), [&] {
    g_tool = tool;
    return work();
  });
}

// `tool` where a user without root's privileges can run it: as it is, or
// as root a copy beside copies_for_anyone()'s, made once.
inline std::string runnable_by_anyone(const std::string &tool) {
  if (geteuid() != 0) return tool;
  static std::map<std::string, std::string> copies;
  auto &copy = copies[tool];
  if (copy.empty()) {
    copy = copies_for_anyone() / ("tool-" + std::to_string(copies.size()));
    copy_executable(tool.c_str(), copy);
  }
  return copy;
}

// Runs `work` as an unprivileged user (see as_unprivileged), with `tool`
// as the tool it runs.
inline std::string unprivileged(const TempDir &d, const std::string &tool, const std::function<std::string()> &work) {
  const std::string runnable = runnable_by_anyone(tool), saved = g_tool;
  std::string out = as_unprivileged(d.path(), [&] {
    g_tool = runnable;
    return work();
  });
  g_tool = saved;
  return out;
}

inline void finish(pid_t pid, ToolRun &r) {
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Reads both pipes to their end at once, so that neither can fill up.
inline void drain(int out_fd, int err_fd, ToolRun &r) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  char buf[8192];
  for (int open = (out_fd >= 0) + (err_fd >= 0); open > 0;) {
    if (poll(fds, 2, -1) < 0) abort();
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
}

// Runs the tool with stdin from /dev/null (no terminal).
inline ToolRun run(const std::vector<std::string> &args, const RunOptions &opt = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!opt.stdout_path.empty()) {
      int fd = open(opt.stdout_path.c_str(), O_WRONLY);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    for (const auto &e : opt.env) putenv(const_cast<char *>(e.c_str()));
    execv(g_tool.c_str(), argv_of(args).data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun r;
  drain(out[0], err[0], r);
  finish(pid, r);
  return r;
}

// Runs the tool on a terminal; types `answer` at its question, if it asks.
// Everything it writes lands in `out`. This side keeps the terminal open:
// the kernel may drop what the tool wrote last if the tool's close ends the
// terminal before it is read. After the tool has exited, a mark written
// behind its output shows when all of it has been read.
inline ToolRun run_on_terminal(const std::vector<std::string> &args, const std::string &answer,
                               const std::string &cwd = "", const std::vector<std::string> &env = {}) {
  int master, terminal;
  if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    if (login_tty(terminal) != 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    execv(g_tool.c_str(), argv_of(args).data());
    _exit(127);
  }
  ToolRun r;
  char buf[4096];
  auto read_some = [&](int timeout_ms) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  };
  // The whole question, its closing space too, before the answer: else the
  // terminal's echo of the answer could land inside it.
  const std::string question_end = "[y/N] ";
  bool answered = false;
  for (siginfo_t exited{};;) {
    read_some(20);
    if (!answered && r.out.find(question_end) != std::string::npos) {
      if (write(master, answer.data(), answer.size()) < 0) abort();
      answered = true;
    }
    if (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) != 0) abort();
    if (exited.si_pid == pid) break;
  }
  const std::string end_mark = "<end of the tool's output>";
  if (write(terminal, end_mark.data(), end_mark.size()) < 0) abort();
  size_t at;
  while ((at = r.out.find(end_mark)) == std::string::npos) read_some(-1);
  r.out.erase(at, end_mark.size());
  close(terminal);
  close(master);
  finish(pid, r);
  return r;
}

// A run made in another process (as_unprivileged), carried back as text.
inline std::string pack(const ToolRun &r) {
  return std::to_string(r.status) + " " + std::to_string(r.out.size()) + " " + std::to_string(r.err.size()) + "\n" +
         r.out + r.err;
}

inline ToolRun unpack(const std::string &text) {
  ToolRun r;
  std::istringstream head(text);
  size_t out_size = 0, err_size = 0;
  if (!(head >> r.status >> out_size >> err_size)) {
    r.out = text;  // "child failed" and the like
    return r;
  }
  const size_t body = text.find('\n') + 1;
  r.out = text.substr(body, out_size);
  r.err = text.substr(body + out_size, err_size);
  return r;
}

// Runs the tool without root's power to read every file (see as_unprivileged).
inline ToolRun run_unprivileged(const TempDir &d, const std::vector<std::string> &args, const RunOptions &opt = {}) {
  return unpack(unprivileged(d, [&] { return pack(run(args, opt)); }));
}

}  // namespace qelm_test

#endif
