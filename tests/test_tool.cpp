// Runs the built qelm-cache on fixture directories, through pipes, into a
// full device and on a pseudo-terminal, and checks its output, its
// messages and its exit status; and holds its dry run against what the
// library's purge then does, with the same faults on both sides (the fault
// shim preloaded into the tool, the interposer here).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <utmp.h>
#include <yyjson.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "fixtures.h"
#include "sys_hook.h"
#include "utf8.h"

using namespace qelm_test;

namespace {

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
std::string g_tool = QELM_TOOL_PATH;

// Copies `from` to `to` with mode 0755.
void copy_executable(const char *from, const std::string &to) {
  const std::string bytes = read_all(from);
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

// The tool, the library and the fault shim copied into a directory open to
// every user, once per test process, with the library found there first
// (LD_LIBRARY_PATH comes before the tool's build-tree run path).
const TempDir &copies_for_anyone() {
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

const std::string &tool_for_anyone() {
  static const std::string tool = copies_for_anyone() / "qelm-cache";
  return tool;
}

// A preloaded library is not AddressSanitizer's runtime, which wants to be
// first in line: these options let it be second.
std::string asan_after_preload() {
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

std::string joined(const std::vector<std::string> &names) {
  std::string all;
  for (const auto &n : names) all += (all.empty() ? "" : "/") + n;
  return all;
}

// The environment of a run of the tool with these faults (tool_fault_shim.cpp).
std::vector<std::string> faults_env(const Faults &f, const std::vector<std::string> &more = {}) {
  const std::string shim = geteuid() == 0 ? copies_for_anyone() / "tool_fault_shim.so" : QELM_FAULT_SHIM_PATH;
  std::vector<std::string> env = {"LD_PRELOAD=" + shim, "QELM_TOOL_EIO_READS=" + joined(f.eio_reads),
                                  "QELM_TOOL_EPERM_OPENS=" + joined(f.eperm_opens), asan_after_preload()};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

std::vector<std::string> reads_failing_for(const std::string &name) { return faults_env({{name}, {}}); }

// Arms this thread's interposer as the fault shim arms the tool.
void fail_here(const Faults &f) {
  std::vector<qelm_sys::Fault> faults;
  for (const auto &n : f.eio_reads) faults.push_back({qelm_sys::Call::kRead, 1, EIO, qelm_sys::kForever, n});
  for (const auto &n : f.eperm_opens) faults.push_back({qelm_sys::Call::kOpenat, 1, EPERM, qelm_sys::kForever, n});
  qelm_sys::arm(faults);
}

std::vector<char *> argv_of(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(g_tool.c_str())};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Runs `work` as an unprivileged user (see as_unprivileged), with the tool
// that user can reach.
std::string unprivileged(const TempDir &d, const std::function<std::string()> &work) {
  const std::string tool = geteuid() == 0 ? tool_for_anyone() : g_tool;
  return as_unprivileged(d.path(), [&] {
    g_tool = tool;
    return work();
  });
}

void finish(pid_t pid, ToolRun &r) {
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Reads both pipes to their end at once, so that neither can fill up.
void drain(int out_fd, int err_fd, ToolRun &r) {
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
ToolRun run(const std::vector<std::string> &args, const RunOptions &opt = {}) {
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
ToolRun run_on_terminal(const std::vector<std::string> &args, const std::string &answer, const std::string &cwd = "",
                        const std::vector<std::string> &env = {}) {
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
std::string pack(const ToolRun &r) {
  return std::to_string(r.status) + " " + std::to_string(r.out.size()) + " " + std::to_string(r.err.size()) + "\n" +
         r.out + r.err;
}

ToolRun unpack(const std::string &text) {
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
ToolRun run_unprivileged(const TempDir &d, const std::vector<std::string> &args, const RunOptions &opt = {}) {
  return unpack(unprivileged(d, [&] { return pack(run(args, opt)); }));
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The first code point in `text` that a terminal would not show as itself
// (utf8.h's list, a byte outside UTF-8), other than a line end; "" if none.
std::string first_unseen(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = utf8_decode(p + i, text.size() - i, &cp);
    if (len == 0) return "byte " + std::to_string(p[i]) + " at " + std::to_string(i);
    if (cp != '\n' && cp != '\r' && utf8_is_unseen(cp)) return "U+" + std::to_string(cp) + " at " + std::to_string(i);
    i += len;
  }
  return "";
}

std::vector<std::string> visible_names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void make_cache(const TempDir &d) {
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "b.flac", header_for(QELM_FORMAT_FLAC), 15369751);
  write_file(d / "junk.bin", bytes_of("junk"), 500);
  write_file(d / ".hidden", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
}

// One entry of every kind. Link targets live in a hidden directory, which
// a scan never examines, so that no removal changes another entry's fate.
void make_every_kind(const TempDir &d) {
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "short.bin", bytes_of("junk"), 500);
  write_file(d / "page.mp3", header_for(0), 5000);
  write_file(d / "locked.mp3", header_for(QELM_FORMAT_MP3), 4096);
  chmod((d / "locked.mp3").c_str(), 0);
  write_file(d / ".hidden", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
  write_file(d / "sub/junk", bytes_of("junk"), 10);
  mkfifo((d / "fifo").c_str(), 0600);
  mkdir((d / ".store").c_str(), 0755);
  write_file(d / ".store/valid", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / ".store/invalid", bytes_of("junk"), 700);
  if (symlink(".store/valid", (d / "link-valid").c_str()) != 0 ||
      symlink(".store/invalid", (d / "link-invalid").c_str()) != 0 ||
      symlink(".store/none", (d / "dangling").c_str()) != 0)
    abort();
}

// The rows of the table under the line `heading` in `text`: the lines after
// the column header, up to the first line without the two-space gap between
// columns. (Line ends of a terminal are taken off.)
std::vector<std::string> rows_under(const std::string &text, const std::string &heading) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  bool found = false, header = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!found) {
      found = line == heading;
      header = found;
    } else if (header) {
      header = false;
    } else if (has(line, "  ")) {
      rows.push_back(line);
    } else {
      break;
    }
  }
  return rows;
}

// The NAME column of the table under `heading`, sorted.
std::vector<std::string> names_under(const std::string &text, const std::string &heading) {
  std::vector<std::string> names;
  for (const std::string &row : rows_under(text, heading)) names.push_back(row.substr(row.rfind("  ") + 2));
  std::sort(names.begin(), names.end());
  return names;
}

// The row of a table whose NAME column is `name`, without its line end.
std::string row_of(const std::string &text, const std::string &name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.size() > name.size() + 2 &&
        line.compare(line.size() - name.size() - 2, std::string::npos, "  " + name) == 0)
      return line;
  return "";
}

// What a dry run lists under "a purge removes:", or a purge under "removed N files:".
std::vector<std::string> planned_removals(const std::string &dry_run) {
  return names_under(dry_run, "a purge removes:");
}
std::vector<std::string> left_by_plan(const std::string &dry_run) { return names_under(dry_run, "a purge leaves:"); }
std::vector<std::string> removed_rows(const std::string &purge, size_t n) {
  return names_under(purge, "removed " + std::to_string(n) + (n == 1 ? " file:" : " files:"));
}

std::vector<std::string> minus(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The entries of dir in the order a walk of it reads them.
std::vector<std::string> walk_order(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Links to invalid files of their own directory, and leftovers carrying
// the names of invalid files, by what a walk of the directory reaches
// first. Each group i is a target t<i>.bin, a link l<i>
// to it, a chain c<i> -> l<i> -> t<i>.bin and a roundabout r<i> ->
// ./sub/../t<i>.bin.
struct WalkOrders {
  std::vector<std::string> link_first;        // l<i> before t<i>.bin: the purge removes the link
  std::vector<std::string> target_first;      // t<i>.bin first: l<i> dangles, and stays
  std::vector<std::string> chain_after;       // c<i> after t<i>.bin, l<i> not removed by then: only
                                              // following l<i> shows that c<i> dangles
  std::vector<std::string> roundabout_after;  // r<i> after t<i>.bin, through a directory and ".."
  // Leftovers carrying the name d<i>.mp3 of an invalid file, by whether
  // the walk reaches that file first (the purge removes it, and the
  // leftover comes back under its name) or the leftover (which comes back
  // as "d<i> (1).mp3").
  std::vector<std::string> name_freed_first, leftover_first;
  bool complete() const {
    return !link_first.empty() && !target_first.empty() && !chain_after.empty() && !roundabout_after.empty() &&
           !name_freed_first.empty() && !leftover_first.empty();
  }
};

// The hidden name that the n-th removal of a scan of process `pid`, begun
// at `start_s` (seconds of CLOCK_REALTIME), gives the entry `name`.
std::string leftover_name(int64_t pid, int64_t start_s, int n, const std::string &name) {
  return QELM_HIDDEN_PREFIX + std::to_string(pid) + "-7-" + std::to_string(start_s) + "123456789-" + std::to_string(n) +
         "-" + name;
}

// Times of removals: now, longer ago than any removal takes, and as far
// after the clock.
struct RemovalTimes {
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t old = now - QELM_LEFTOVER_AGE_SECONDS - 60;
  int64_t future = now + QELM_LEFTOVER_AGE_SECONDS + 60;
};

// A live process other than this one, whose names a purge leaves while
// they are young.
constexpr int64_t kLivePid = 1;

struct RealCache {
  WalkOrders orders;
  Faults faults;
  size_t leftovers_put_back = 0;            // how many leftovers a purge gives back
  std::vector<std::string> leftovers_left;  // leftovers that a purge leaves, sorted
  std::vector<std::string> never_touched;   // hidden names that only look like a removal's
};

// Leftovers of interrupted removals: of an ended process and, by their
// age, of a live one, holding an invalid file, a short one, valid files
// (one whose name is free, one whose name a valid file holds, one whose
// name an invalid file holds until the purge removes it), a directory and
// a link that leads nowhere; one whose reads fail; a young one of a live
// process; and names that are not a removal's.
void make_leftovers(const TempDir &d, const RemovalTimes &t, int64_t gone, RealCache *cache) {
  write_file(d / leftover_name(gone, t.now, 1, "error-page.mp3"), header_for(0), 5000);
  write_file(d / leftover_name(kLivePid, t.old, 2, "cut.m4a"), header_for(QELM_FORMAT_M4A), 100);
  write_file(d / leftover_name(gone, t.now, 3, "back.m4a"), header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / leftover_name(kLivePid, t.future, 4, "good.m4a"), header_for(QELM_FORMAT_MP3), 4096);
  write_file(d / leftover_name(gone, t.now, 5, "page.mp3"), header_for(QELM_FORMAT_MP3), 8192);
  const std::string album = leftover_name(kLivePid, t.old, 6, "album");
  mkdir((d / album).c_str(), 0755);
  write_file(d / album / "x.m4a", header_for(QELM_FORMAT_M4A), 2048);
  if (symlink("nowhere", (d / leftover_name(gone, t.now, 7, "gone-link")).c_str()) != 0) abort();
  cache->leftovers_put_back = 5;  // back.m4a, good.m4a, page.mp3, album, gone-link; and those of WalkOrders
  const std::string unread = leftover_name(gone, t.now, 8, "unread.m4a");
  write_file(d / unread, header_for(QELM_FORMAT_M4A), 4096);
  cache->faults.eio_reads.push_back(unread);
  const std::string young = leftover_name(kLivePid, t.now, 9, "young.m4a");
  write_file(d / young, header_for(0), 4096);
  cache->leftovers_left = {unread, young};
  std::sort(cache->leftovers_left.begin(), cache->leftovers_left.end());
  cache->never_touched = {QELM_HIDDEN_PREFIX + std::to_string(gone) + "-7-1-1-",
                          QELM_HIDDEN_PREFIX + std::to_string(gone) + "-7-1-1-.song.m4a",
                          QELM_HIDDEN_PREFIX + std::string("0-7-1-1-song.m4a")};
  for (const auto &name : cache->never_touched) write_file(d / name, header_for(0), 4096);
}

// A cache as a real one is: an entry of every kind (a socket, links to a
// device, to a directory and to a file whose reads fail when kFailingFile's
// reads are made to fail, files whose opens an on-access scanner refuses),
// leftovers of interrupted removals, and groups of links to invalid files
// of the same directory and of leftovers carrying an invalid file's name,
// made in every order of creation (a directory that lists the newest first
// walks them backwards) and added until the walk reaches them in each of
// the orders of WalkOrders.
RealCache make_real_cache(const TempDir &d) {
  RealCache cache;
  make_every_kind(d);
  write_file(d / kFailingFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedShortFile, bytes_of("junk"), 500);
  cache.faults = {{kFailingFile}, {kRefusedFile, kRefusedShortFile}};
  const RemovalTimes times;
  const int64_t gone = ended_process();
  make_leftovers(d, times, gone, &cache);
  write_file(d / "note.txt", bytes_of("not audio at all, but long enough"), 3000);
  make_socket(d / "sock");
  if (symlink(kFailingFile, (d / "link-eio").c_str()) != 0 || symlink("/dev/null", (d / "link-device").c_str()) != 0 ||
      symlink("sub", (d / "link-dir").c_str()) != 0)
    abort();
  WalkOrders &orders = cache.orders;
  std::vector<int> creation = {0, 1, 2, 3};  // target, link, chain, roundabout
  const auto displaced = [&](int i) {
    return leftover_name(gone, times.now, 100 + i, "d" + std::to_string(i) + ".mp3");
  };
  int groups = 0;
  for (int i = 0; i < 96 && (i < 8 || !orders.complete()); i++, groups++) {
    const std::string n = std::to_string(i), t = "t" + n + ".bin", l = "l" + n, c = "c" + n, r = "r" + n;
    for (int what : {i % 2, 1 - i % 2}) {
      if (what == 0) write_file(d / ("d" + n + ".mp3"), header_for(0), 4096);
      if (what == 1) write_file(d / displaced(i), header_for(QELM_FORMAT_M4A), 4096);
    }
    for (int what : creation) {
      if (what == 0) write_file(d / t, bytes_of("junk"), 100 + i);
      if ((what == 1 && symlink(t.c_str(), (d / l).c_str()) != 0) ||
          (what == 2 && symlink(l.c_str(), (d / c).c_str()) != 0) ||
          (what == 3 && symlink(("./sub/../" + t).c_str(), (d / r).c_str()) != 0))
        abort();
    }
    std::next_permutation(creation.begin(), creation.end());
    orders = WalkOrders{};
    const std::vector<std::string> order = walk_order(d.path());
    const auto at = [&](const std::string &name) {
      return std::find(order.begin(), order.end(), name) - order.begin();
    };
    for (int k = 0; k <= i; k++) {
      const std::string m = std::to_string(k), tk = "t" + m + ".bin", lk = "l" + m, ck = "c" + m, rk = "r" + m;
      const bool link_removed = at(lk) < at(tk);
      (link_removed ? orders.link_first : orders.target_first).push_back(lk);
      if (at(tk) < at(ck) && !(link_removed && at(lk) < at(ck))) orders.chain_after.push_back(ck);
      if (at(tk) < at(rk)) orders.roundabout_after.push_back(rk);
      (at("d" + m + ".mp3") < at(displaced(k)) ? orders.name_freed_first : orders.leftover_first)
          .push_back(displaced(k));
    }
  }
  cache.leftovers_put_back += static_cast<size_t>(groups);
  return cache;
}

// The size of what each entry leads to, links followed; -1 for none.
std::map<std::string, int64_t> sizes_of(const std::string &dir) {
  std::map<std::string, int64_t> sizes;
  for (const auto &name : walk_order(dir)) {
    struct stat st;
    sizes[name] = stat((dir / name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  return sizes;
}

// Each entry of dir, by name, as the entry itself (links not followed).
using Identity = std::pair<dev_t, ino_t>;
std::map<std::string, Identity> identities(const std::string &dir) {
  std::map<std::string, Identity> ids;
  for (const auto &name : walk_order(dir)) {
    struct stat st;
    if (lstat((dir / name).c_str(), &st) == 0) ids[name] = {st.st_dev, st.st_ino};
  }
  return ids;
}

// The names of `before` that no longer lead to the same entry in `after`, sorted.
std::vector<std::string> changed(const std::map<std::string, Identity> &before,
                                 const std::map<std::string, Identity> &after) {
  std::vector<std::string> names;
  for (const auto &[name, id] : before) {
    const auto now = after.find(name);
    if (now == after.end() || now->second != id) names.push_back(name);
  }
  return names;
}

// The rows of the table under `heading` that give an entry back: each
// NAME with the name after its "as".
std::map<std::string, std::string> put_back_under(const std::string &text, const std::string &heading) {
  std::map<std::string, std::string> back;
  for (const std::string &row : rows_under(text, heading)) {
    const size_t as = row.rfind("  as ");
    if (as == std::string::npos) continue;
    const std::string head = row.substr(0, as);
    back[head.substr(head.rfind("  ") + 2)] = row.substr(as + 5);
  }
  return back;
}

std::vector<std::string> keys_of(const std::map<std::string, std::string> &m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto &kv : m) keys.push_back(kv.first);
  return keys;
}

// A report's numbers and names.
struct Report {
  bool present = false;
  uint64_t purged = 0;
  std::vector<std::string> listed;
};

Report read_report(const std::string &json) {
  Report r;
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  if (doc == nullptr) return r;
  yyjson_val *root = yyjson_doc_get_root(doc);
  r.present = true;
  r.purged = yyjson_get_uint(yyjson_obj_get(root, "purgedCount"));
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(yyjson_obj_get(root, "files"), idx, max, f) {
    r.listed.push_back(yyjson_get_str(yyjson_obj_get(f, "name")));
  }
  yyjson_doc_free(doc);
  std::sort(r.listed.begin(), r.listed.end());
  return r;
}
}  // namespace

// ---- Output that cannot lie -------------------------------------------

TEST(ToolOutput, WriteErrorsAreReported) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "junk", bytes_of("junk"), 10);
  const std::vector<std::vector<std::string>> cases = {
      {"scan", d.path()},
      {"scan", d.path(), "--json"},
      {"scan", d.path(), "--dry-run"},
      {"scan", d.path(), "--recursive"},
      {"check", d / "a.m4a"},
      {"name", "https://h/x.m4a"},
      {"size", "1536"},
      {"selftest"},
      {"--version"},
      {"--help"},
      {"scan", "--help"},
  };
  for (const auto &args : cases) {
    ToolRun r = run(args, {"", "/dev/full", {}});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "qelm-cache: cannot write the output: No space left on device\n") << args[0];
  }
  // A purge into a full device still happens; its status says the report was lost.
  ToolRun purge = run({"scan", d.path(), "--purge", "--yes"}, {"", "/dev/full", {}});
  EXPECT_EQ(purge.status, 1);
  EXPECT_TRUE(has(purge.err, "cannot write the output")) << purge.err;
  EXPECT_FALSE(exists_nofollow(d / "junk"));
}

// As `qelm-cache ... | head -1` does: the reader takes one line and goes.
TEST(ToolOutput, ClosedPipeEndsQuietly) {
  std::vector<std::string> args{"size"};
  for (int i = 0; i < 30000; i++) args.push_back("1536");  // far more than a pipe holds
  for (bool ignore_sigpipe : {false, true}) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      execv(g_tool.c_str(), argv_of(args).data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string first;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
    close(out[0]);
    ToolRun r;
    drain(-1, err[0], r);
    finish(pid, r);
    EXPECT_EQ(first, "1.5 KB");
    EXPECT_EQ(r.err, "") << "SIGPIPE ignored: " << ignore_sigpipe;
    if (ignore_sigpipe)
      EXPECT_EQ(r.status, 1);
    else
      EXPECT_EQ(r.signal, SIGPIPE);
  }
}

// ---- A purge the user can judge first ---------------------------------

TEST(ToolPurge, DryRunListsWhatThePurgeThenRemoves) {
  TempDir d;
  make_every_kind(d);
  const std::vector<std::string> before = visible_names(d.path());

  ToolRun dry = run_unprivileged(d, {"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "a purge removes:\n"
            "  SIZE  REASON                            NAME\n"
            " 700 B  file below minimum size           link-invalid\n"
            "4.0 KB  fopen failed (permission denied)  locked.mp3\n"
            "4.9 KB  unrecognized audio header         page.mp3\n"
            " 500 B  file below minimum size           short.bin\n"
            "a purge leaves:\n"
            "WHY                             NAME\n"
            "stat failed (a dangling link)   dangling\n"
            "not regular file (a FIFO)       fifo\n"
            "not regular file (a directory)  sub\n"
            "a purge would remove 4 files, 10.1 KB; nothing was removed\n");
  EXPECT_EQ(visible_names(d.path()), before) << "a dry run removed something";

  ToolRun purge = run_unprivileged(d, {"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  std::vector<std::string> gone;
  const std::vector<std::string> after = visible_names(d.path());
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  EXPECT_EQ(planned_removals(dry.out), gone);
  EXPECT_EQ(removed_rows(purge.out, 4), gone) << purge.out;
  EXPECT_TRUE(has(purge.out, "removed 4 files:\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "2 valid files (2 m4a), 4.0 KB; 4 purged\n")) << purge.out;
  EXPECT_TRUE(exists_nofollow(d / ".store/invalid")) << "a link's target was removed";

  ToolRun again = run_unprivileged(d, {"scan", d.path(), "--dry-run"});
  EXPECT_EQ(planned_removals(again.out), std::vector<std::string>{});
}

// The dry run is the purge's plan: the same entries, the same count and
// bytes, the same leftovers given back under the same names, in a cache
// that holds every kind of entry, links reached before and after their
// targets, leftovers of interrupted removals, a file whose reads fail and
// files whose opens are refused with EPERM. The tool's side runs with the
// fault shim, the library's purge here through the interposer, both with
// the same faults. Entries are told apart by identity: a name that a
// leftover comes back under may be one whose file the purge removed.
TEST(ToolPurge, DryRunIsThePurgesPlan) {
  TempDir d;
  const RealCache cache = make_real_cache(d);
  ASSERT_TRUE(cache.orders.complete());
  const WalkOrders &orders = cache.orders;
  const std::map<std::string, int64_t> sizes = sizes_of(d.path());
  const std::map<std::string, Identity> before = identities(d.path());

  const ToolRun dry =
      run_unprivileged(d, {"scan", d.path(), "--dry-run", "--bytes"}, {"", "", faults_env(cache.faults)});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::vector<std::string> plan = planned_removals(dry.out), left = left_by_plan(dry.out);
  const std::map<std::string, std::string> back = put_back_under(dry.out, "a purge puts back:");

  const Report report = read_report(as_unprivileged(d.path(), [&] {
    fail_here(cache.faults);
    char *json = qelm_scan_dir_json(d.path().c_str(), 1);
    qelm_sys::disarm();
    std::string text = json != nullptr ? json : "";
    qelm_free(json);
    return text;
  }));
  ASSERT_TRUE(report.present);
  const std::map<std::string, Identity> after = identities(d.path());
  const std::vector<std::string> gone = changed(before, after);

  // What went: the planned removals, and the leftovers given back.
  EXPECT_EQ(plan, minus(gone, keys_of(back))) << dry.out;
  EXPECT_EQ(report.purged, plan.size());
  EXPECT_EQ(back.size(), cache.leftovers_put_back) << dry.out;
  for (const auto &[hidden, name] : back) {
    EXPECT_TRUE(std::binary_search(gone.begin(), gone.end(), hidden)) << hidden;
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == before.at(hidden)) << hidden << " as " << name;
  }
  int64_t bytes = 0;
  for (const auto &name : plan) bytes += sizes.at(name);
  EXPECT_TRUE(has(dry.out, "a purge would remove " + std::to_string(plan.size()) + " files, " + std::to_string(bytes) +
                               " bytes, and put back " + std::to_string(back.size()) +
                               " leftovers; nothing was removed\n"))
      << dry.out;
  // Everything else is listed by the report, or named as left, with why.
  std::vector<std::string> unchanged_examined;
  for (const auto &name : cache.leftovers_left)
    if (after.count(name) == 1 && after.at(name) == before.at(name)) unchanged_examined.push_back(name);
  for (const auto &name : minus(visible_names(d.path()), report.listed))
    if (before.count(name) == 1 && after.at(name) == before.at(name)) unchanged_examined.push_back(name);
  std::sort(unchanged_examined.begin(), unchanged_examined.end());
  EXPECT_EQ(left, unchanged_examined) << dry.out;
  for (const auto &name : cache.never_touched) {
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == before.at(name)) << name;
    EXPECT_FALSE(has(dry.out, name + "\n")) << name;
  }

  for (const auto &link : orders.link_first) EXPECT_FALSE(exists_nofollow(d / link)) << link;
  for (const auto *leftovers : {&orders.name_freed_first, &orders.leftover_first})
    for (const auto &hidden : *leftovers) {
      const std::string name = hidden.substr(hidden.rfind('-') + 1);
      const std::string beside = name.substr(0, name.size() - 4) + " (1).mp3";
      EXPECT_EQ(back.count(hidden) ? back.at(hidden) : "", leftovers == &orders.leftover_first ? beside : name);
    }
  for (const auto *links : {&orders.target_first, &orders.chain_after, &orders.roundabout_after})
    for (const auto &link : *links)
      EXPECT_EQ(row_of(dry.out, link).rfind("a link whose target the purge removes first  ", 0), 0u) << link;
  EXPECT_EQ(row_of(dry.out, kFailingFile).rfind("not judged: could not be read now (Input/output error)  ", 0), 0u)
      << dry.out;
  for (const char *refused : {kRefusedFile, kRefusedShortFile}) {
    EXPECT_EQ(row_of(dry.out, refused).rfind("not judged: fopen failed (Operation not permitted)  ", 0), 0u) << dry.out;
    EXPECT_TRUE(exists_nofollow(d / refused)) << refused;
  }
  EXPECT_TRUE(exists_nofollow(d / kFailingFile));
}

// The purge that the tool makes says what its plan said, and nothing else:
// the question's count is the count that goes, the leftovers it gives back
// are named with the names they came back under, and files whose reads or
// opens fail are left without a word of alarm.
TEST(ToolPurge, PurgeDoesWhatItsPlanSays) {
  TempDir d;
  const RealCache cache = make_real_cache(d);
  ASSERT_TRUE(cache.orders.complete());
  const std::map<std::string, Identity> before = identities(d.path());
  const std::vector<std::string> env = faults_env(cache.faults);
  const ToolRun r = unpack(unprivileged(d, [&] {
    return pack(run_on_terminal({"scan", d.path(), "--purge"}, "y\n", "", env));
  }));
  const std::map<std::string, Identity> after = identities(d.path());
  const std::string put_back = std::to_string(cache.leftovers_put_back) + " leftovers";
  const std::map<std::string, std::string> back = put_back_under(r.out, "put back " + put_back + ":");
  const std::vector<std::string> removed = minus(changed(before, after), keys_of(back));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, " removes " + std::to_string(removed.size()) + " files, ")) << r.out;
  EXPECT_TRUE(has(r.out, ", and puts back " + put_back + " of interrupted removals:\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, " and put back these " + put_back + "? [y/N]")) << r.out;
  EXPECT_EQ(removed_rows(r.out, removed.size()), removed) << r.out;
  EXPECT_EQ(back.size(), cache.leftovers_put_back) << r.out;
  for (const auto &[hidden, name] : back)
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == before.at(hidden)) << hidden << " as " << name;
  EXPECT_TRUE(has(r.out, "; " + std::to_string(removed.size()) + " purged\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "still there")) << r.out;
  EXPECT_FALSE(has(r.out, "plan")) << r.out;
  for (const char *kept : {kFailingFile, kRefusedFile, kRefusedShortFile}) EXPECT_TRUE(exists_nofollow(d / kept));
  for (const auto &name : cache.leftovers_left) EXPECT_TRUE(exists_nofollow(d / name)) << name;
}

// What was removed is read off the directory, not off the prediction: in a
// directory the user may read but not write, the purge removes nothing.
TEST(ToolPurge, ShowsWhatTheDirectoryLost) {
  TempDir top;
  const std::string cache = top / "cache";
  mkdir(cache.c_str(), 0755);
  write_file(cache / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(cache / "short.bin", bytes_of("junk"), 500);
  chmod(cache.c_str(), 0555);
  ToolRun dry = run_unprivileged(top, {"scan", cache, "--dry-run"});
  EXPECT_EQ(planned_removals(dry.out), std::vector<std::string>{"short.bin"}) << dry.out;
  ToolRun purge = run_unprivileged(top, {"scan", cache, "--purge", "--yes"});
  EXPECT_EQ(purge.status, 1);
  EXPECT_EQ(purge.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     good.m4a\n"
            "1 valid file (1 m4a), 2.0 KB; 0 purged\n");
  EXPECT_EQ(purge.err, "qelm-cache: " + cache / "short.bin" +
                           ": invalid, and still there after the purge (can the directory be written?)\n");
  EXPECT_TRUE(exists_nofollow(cache / "short.bin"));
}

TEST(ToolPurge, QuestionShowsWhatGoes) {
  TempDir d;
  make_every_kind(d);
  // As an unprivileged user, so that one file is unreadable.
  auto answered = [&](const std::string &answer) {
    return unpack(unprivileged(d, [&] { return pack(run_on_terminal({"scan", d.path(), "--purge"}, answer)); }));
  };
  const ToolRun declined = answered("n\n");

  EXPECT_EQ(declined.status, 1) << declined.out;
  for (const char *part : {"a purge of ", " removes 4 files, 10.1 KB in all:", "link-invalid", "locked.mp3", "page.mp3",
                           "short.bin", QELM_ERR_UNRECOGNIZED, "Unreadable files count as invalid", "(1 here)",
                           "wrong permissions", "Remove these 4 files? [y/N]", "nothing was removed"})
    EXPECT_TRUE(has(declined.out, part)) << part << " in\n" << declined.out;
  EXPECT_FALSE(has(declined.out, "good.m4a")) << declined.out;
  EXPECT_TRUE(exists_nofollow(d / "short.bin"));
  EXPECT_TRUE(exists_nofollow(d / "locked.mp3"));

  const ToolRun accepted = answered("y\n");
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_TRUE(has(accepted.out, "removed 4 files:")) << accepted.out;
  EXPECT_TRUE(has(accepted.out, "4 purged")) << accepted.out;
  EXPECT_FALSE(exists_nofollow(d / "short.bin"));
  EXPECT_FALSE(exists_nofollow(d / "locked.mp3"));
  EXPECT_TRUE(exists_nofollow(d / "good.m4a"));
  EXPECT_TRUE(exists_nofollow(d / ".hidden"));

  // Nothing left to purge: no question, and nothing removed without one.
  ToolRun nothing = run_on_terminal({"scan", d.path(), "--purge"}, "y\n");
  EXPECT_EQ(nothing.status, 0) << nothing.out;
  EXPECT_TRUE(has(nothing.out, "nothing to purge")) << nothing.out;
  EXPECT_FALSE(has(nothing.out, "[y/N]"));
}

TEST(ToolPurge, RefusedWithoutTerminalOrYes) {
  TempDir d;
  make_cache(d);
  for (const auto &args :
       {std::vector<std::string>{"scan", d.path(), "--purge"}, {"scan", "--purge", "--recursive", d.path()}}) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "stdin is not a terminal; add --yes")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(exists_nofollow(d / "junk.bin"));
  ToolRun yes = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(yes.status, 0);
  EXPECT_TRUE(has(yes.out, "removed 1 file:\n")) << yes.out;
  EXPECT_FALSE(exists_nofollow(d / "junk.bin"));
}

// ---- What a scan leaves ---------------------------------------------------

// Subdirectories, FIFOs, sockets, devices and dangling links are never
// listed nor removed; the tool names them all the same.
TEST(ToolLeft, WhatAScanLeavesIsNamed) {
  TempDir d;
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / ".pending.m4a", header_for(QELM_FORMAT_M4A), 2048);
  mkdir((d / "sub").c_str(), 0755);
  mkdir((d / "art").c_str(), 0755);
  mkfifo((d / "fifo").c_str(), 0600);
  ASSERT_EQ(symlink("gone.m4a", (d / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d / "device").c_str()), 0);
  make_socket(d / "sock");

  const ToolRun scan = run({"scan", d.path()});
  EXPECT_EQ(scan.status, 0);
  EXPECT_EQ(scan.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     good.m4a\n"
            "1 valid file (1 m4a), 2.0 KB; 0 invalid files\n"
            "also here: 2 subdirectories, 1 FIFO, 1 socket, 1 device, 1 dangling link\n");

  const ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.out,
            "a purge leaves:\n"
            "WHY                             NAME\n"
            "not regular file (a directory)  art\n"
            "stat failed (a dangling link)   dangling\n"
            "not regular file (a device)     device\n"
            "not regular file (a FIFO)       fifo\n"
            "not regular file (a socket)     sock\n"
            "not regular file (a directory)  sub\n"
            "a purge would remove 0 files, 0 B; nothing was removed\n");

  // check DIR names each entry; those a scan leaves are not failures.
  const ToolRun check = run({"check", d.path()});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, d / "art: not regular file (a directory); a purge leaves it\n" +
                           d / "dangling: stat failed (a dangling link); a purge leaves it\n" +
                           d / "device: not regular file (a device); a purge leaves it\n" +
                           d / "fifo: not regular file (a FIFO); a purge leaves it\n" + d / "good.m4a: m4a\n" +
                           d / "sock: not regular file (a socket); a purge leaves it\n" +
                           d / "sub: not regular file (a directory); a purge leaves it\n");
}

// ---- Leftovers of interrupted removals ----------------------------------

namespace {

std::string padded(const std::string &text, size_t width) { return text + std::string(width - text.size(), ' '); }

}  // namespace

// Each leftover is shown as a purge treats it: by the dry run under what it
// removes, puts back (with the name it comes back under) and leaves, by
// check, by a plain scan on its "also here" line, and by the purge itself;
// hidden names that are not a removal's are never shown, and every name is
// escaped.
TEST(ToolLeftovers, ShownAsThePurgeTreatsThem) {
  TempDir d;
  const RemovalTimes t;
  const int64_t gone = ended_process();
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  const std::string invalid = leftover_name(gone, t.now, 1, "page.mp3");
  const std::string valid = leftover_name(gone, t.now, 2, "back.m4a");
  const std::string taken = leftover_name(kLivePid, t.future, 3, "good.m4a");
  const std::string album = leftover_name(kLivePid, t.old, 4, "album");
  const std::string young = leftover_name(kLivePid, t.now, 5, "young.m4a");
  const std::string hostile = leftover_name(gone, t.now, 6, "x\x1B[2J\xE2\x80\xAE.m4a");
  const std::string hostile_shown = leftover_name(gone, t.now, 6, "x\\x1B[2J\\u{202E}.m4a");
  const std::string malformed = QELM_HIDDEN_PREFIX + std::to_string(gone) + "-7-1-1-";
  write_file(d / invalid, header_for(0), 5000);
  write_file(d / valid, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / taken, header_for(QELM_FORMAT_MP3), 4096);
  ASSERT_EQ(mkdir((d / album).c_str(), 0755), 0);
  write_file(d / album / "x.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / young, header_for(0), 4096);
  write_file(d / hostile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / malformed, header_for(0), 4096);

  const ToolRun scan = run({"scan", d.path()});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     good.m4a\n"
            "1 valid file (1 m4a), 2.0 KB; 0 invalid files\n"
            "also here: 1 leftover of a removal in progress, 5 leftovers of interrupted removals, which a purge "
            "finishes\n");

  const std::string put_back_table = padded("WHAT", 30) + "  NAME\n" + "not regular file (a directory)  " + album +
                                     "  as album\n" + padded("mp3", 30) + "  " + taken + "  as good (1).m4a\n" +
                                     padded("m4a", 30) + "  " + valid + "  as back.m4a\n" + padded("m4a", 30) + "  " +
                                     hostile_shown + "  as x\\x1B[2J\\u{202E}.m4a\n";
  const std::string removal_table =
      "  SIZE  " + padded("REASON", 25) + "  NAME\n" + "4.9 KB  unrecognized audio header  " + invalid + "\n";
  const ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "a purge removes:\n" + removal_table + "a purge puts back:\n" + put_back_table +
                         "a purge leaves:\n" + padded("WHY", 33) + "  NAME\n" + "leftover of a removal in progress  " +
                         young + "\n" +
                         "a purge would remove 1 file, 4.9 KB, and put back 4 leftovers; nothing was removed\n");

  struct Case {
    std::string name, line;
    int status;
  };
  const Case cases[] = {
      {invalid, invalid + ": invalid: " QELM_ERR_UNRECOGNIZED "; a purge removes it\n", 1},
      {valid, valid + ": m4a, left by an interrupted removal; a purge puts it back as back.m4a\n", 0},
      {taken, taken + ": mp3, left by an interrupted removal; a purge puts it back as good (1).m4a\n", 0},
      {young, young + ": leftover of a removal in progress; a purge leaves it\n", 1},
      {hostile,
       hostile_shown + ": m4a, left by an interrupted removal; a purge puts it back as x\\x1B[2J\\u{202E}.m4a\n", 0},
      {malformed, malformed + ": hidden: a scan never examines it\n", 1},
  };
  for (const Case &c : cases) {
    const ToolRun check = run({"check", "--", c.name}, {d.path(), "", {}});
    EXPECT_EQ(check.out, c.line);
    EXPECT_EQ(check.status, c.status) << c.line;
  }
  const ToolRun check_dir = run({"check", "."}, {d.path(), "", {}});
  EXPECT_EQ(check_dir.status, 1);
  EXPECT_EQ(check_dir.out,
            "./" + album +
                ": not regular file (a directory), left by an interrupted removal; a purge puts it back as album\n" +
                "./" + young + ": leftover of a removal in progress; a purge leaves it\n" + "./" + taken +
                ": mp3, left by an interrupted removal; a purge puts it back as good (1).m4a\n" + "./" + invalid +
                ": invalid: " QELM_ERR_UNRECOGNIZED "; a purge removes it\n" + "./" + valid +
                ": m4a, left by an interrupted removal; a purge puts it back as back.m4a\n" + "./" + hostile_shown +
                ": m4a, left by an interrupted removal; a purge puts it back as x\\x1B[2J\\u{202E}.m4a\n" +
                "./good.m4a: m4a\n");

  const std::map<std::string, Identity> before = identities(d.path());
  const ToolRun purge = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_EQ(purge.err, "");
  EXPECT_TRUE(has(purge.out, "removed 1 file:\n" + removal_table)) << purge.out;
  EXPECT_TRUE(has(purge.out, "put back 4 leftovers:\n" + put_back_table)) << purge.out;
  EXPECT_TRUE(has(purge.out, "; 1 purged\nalso here: 1 leftover of a removal in progress\n")) << purge.out;
  const std::map<std::string, Identity> after = identities(d.path());
  const std::pair<std::string, std::string> moves[] = {
      {valid, "back.m4a"}, {taken, "good (1).m4a"}, {album, "album"},        {hostile, "x\x1B[2J\xE2\x80\xAE.m4a"},
      {young, young},      {malformed, malformed},  {"good.m4a", "good.m4a"}};
  for (const auto &[from, to] : moves) EXPECT_TRUE(after.count(to) == 1 && after.at(to) == before.at(from)) << to;
  EXPECT_EQ(after.size(), std::size(moves));
  EXPECT_TRUE(exists_nofollow(d / "album/x.m4a"));

  // With only a leftover to put back, a purge still has something to do, and asks.
  TempDir only;
  write_file(only / valid, header_for(QELM_FORMAT_M4A), 4096);
  const ToolRun asked = run_on_terminal({"scan", only.path(), "--purge"}, "y\n");
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_TRUE(has(asked.out, "a purge of " + only.path() + " puts back 1 leftover of an interrupted removal:\r\n"))
      << asked.out;
  EXPECT_TRUE(has(asked.out, "\r\nPut back this 1 leftover? [y/N] ")) << asked.out;
  EXPECT_FALSE(has(asked.out, "Unreadable")) << asked.out;
  EXPECT_TRUE(exists_nofollow(only / "back.m4a"));

  const ToolRun again = run({"scan", d.path()});
  EXPECT_TRUE(has(again.out, "\nalso here: 1 subdirectory, 1 leftover of a removal in progress\n")) << again.out;
  for (const ToolRun *r : {&scan, &dry, &check_dir, &purge, &again})
    EXPECT_EQ(first_unseen(r->out + r->err), "") << r->out << r->err;
}

// The name a leftover comes back under is the one the library gives it:
// its own name when free, or when it already is that very entry; else the
// first free numbered sibling, the number before the final extension (one
// within the name's last 16 bytes); else a sibling after the leftover's own
// tag, its name shortened to fit 255 bytes without splitting a character.
TEST(ToolLeftovers, ComeBackUnderTheNameTheLibraryGives) {
  TempDir d;
  const RemovalTimes t;
  const int64_t gone = ended_process();
  const Bytes m4a = header_for(QELM_FORMAT_M4A);
  // 217 bytes, then a two-byte character: the name of a leftover as long
  // as one can be, with the tag of removal 1 of pid 1.
  const std::string long_stem = std::string(217, 'L') + "\xC3\xA9";
  const std::string long_name = long_stem + ".m4a";
  const std::string long_hidden = leftover_name(kLivePid, t.old, 1, long_name);
  ASSERT_EQ(long_hidden.size(), 255u);
  struct Case {
    std::string hidden, back_as;
    std::vector<std::string> taken;  // valid files already there
  };
  std::vector<Case> cases = {
      {leftover_name(gone, t.now, 1, "free.m4a"), "free.m4a", {}},
      {leftover_name(gone, t.now, 2, "song.m4a"), "song (1).m4a", {"song.m4a"}},
      {leftover_name(gone, t.now, 3, "album"), "album (2)", {"album", "album (1)"}},
      {leftover_name(gone, t.now, 4, "a.b.c.ogg"), "a.b.c (1).ogg", {"a.b.c.ogg"}},
      {leftover_name(gone, t.now, 5, "x.extension-too-long"), "x.extension-too-long (1)", {"x.extension-too-long"}},
      {leftover_name(gone, t.now, 6, "full.m4a"),
       "full (qelm-" + std::to_string(gone) + "-7-" + std::to_string(t.now) + "123456789-6).m4a",
       {"full.m4a"}},
      {long_hidden, std::string(217, 'L') + " (qelm-1-7-" + std::to_string(t.old) + "123456789-1).m4a", {long_name}},
  };
  for (int n = 1; n <= 99; n++) {
    cases[5].taken.push_back("full (" + std::to_string(n) + ").m4a");
    cases[6].taken.push_back(long_stem + " (" + std::to_string(n) + ").m4a");
  }
  for (const Case &c : cases) {
    write_file(d / c.hidden, m4a, 4096);
    for (const auto &name : c.taken) write_file(d / name, m4a, 2048);
  }
  // A leftover that is a hard link of the file under its name: the hidden
  // name goes, the name stays.
  write_file(d / "same.m4a", m4a, 4096);
  const std::string same = leftover_name(gone, t.now, 7, "same.m4a");
  ASSERT_EQ(link((d / "same.m4a").c_str(), (d / same).c_str()), 0);
  cases.push_back({same, "same.m4a", {}});

  const ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const std::map<std::string, std::string> back = put_back_under(dry.out, "a purge puts back:");
  const std::map<std::string, Identity> before = identities(d.path());
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  qelm_free(report);
  const std::map<std::string, Identity> after = identities(d.path());
  for (const Case &c : cases) {
    EXPECT_EQ(back.count(c.hidden) ? back.at(c.hidden) : "", c.back_as) << c.hidden;
    EXPECT_TRUE(after.count(c.back_as) == 1 && after.at(c.back_as) == before.at(c.hidden)) << c.back_as;
    EXPECT_EQ(after.count(c.hidden), 0u) << c.hidden;
  }
  EXPECT_EQ(back.size(), cases.size()) << dry.out;
}

// After a purge, a leftover that did not go or come back as the plan said
// is named, and the exit status is 1: in a directory that cannot be
// written, and on a file system without hard links or renameat2's flags
// (exFAT through FUSE), where a file comes back under its tag instead.
TEST(ToolLeftovers, APurgeThatDidOtherwiseIsSaid) {
  const RemovalTimes t;
  const int64_t gone = ended_process();
  const std::string valid = leftover_name(gone, t.now, 1, "back.m4a");
  const std::string invalid = leftover_name(gone, t.now, 2, "page.mp3");

  TempDir top;
  const std::string cache = top / "cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  write_file(cache / valid, header_for(QELM_FORMAT_M4A), 4096);
  write_file(cache / invalid, header_for(0), 4096);
  ASSERT_EQ(chmod(cache.c_str(), 0555), 0);
  const ToolRun locked = run_unprivileged(top, {"scan", cache, "--purge", "--yes"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(has(locked.err, "qelm-cache: " + cache / valid +
                                  ": left by an interrupted removal, and still there after the purge (can the "
                                  "directory be written?)\n"))
      << locked.err;
  EXPECT_TRUE(has(locked.err, "qelm-cache: " + cache / invalid +
                                  ": invalid, and still there after the purge (can the directory be written?)\n"))
      << locked.err;
  EXPECT_TRUE(exists_nofollow(cache / valid));
  EXPECT_TRUE(exists_nofollow(cache / invalid));

  TempDir fat;
  write_file(fat / valid, header_for(QELM_FORMAT_M4A), 4096);
  const ToolRun no_links =
      run({"scan", fat.path(), "--purge", "--yes"}, {"", "", faults_env({}, {"QELM_TOOL_NO_LINKS=1"})});
  const std::string tagged = "back (qelm-" + std::to_string(gone) + "-7-" + std::to_string(t.now) + "123456789-1).m4a";
  EXPECT_EQ(no_links.status, 1);
  EXPECT_EQ(no_links.err,
            "qelm-cache: " + fat / valid + ": put back as " + tagged + ", where the plan said back.m4a\n");
  EXPECT_TRUE(exists_nofollow(fat / tagged));
}

// ---- The table ---------------------------------------------------------

TEST(ToolTable, SortedRightAlignedWithTotals) {
  TempDir d;
  make_cache(d);
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  const Case cases[] = {
      {{},
       "   SIZE  FORMAT  NAME\n"
       " 2.0 KB  m4a     a.m4a\n"
       "14.7 MB  flac    b.flac\n"
       "2 valid files (1 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B\n"
       "also here: 1 subdirectory\n"},
      {{"--bytes"},
       "    SIZE  FORMAT  NAME\n"
       "    2048  m4a     a.m4a\n"
       "15369751  flac    b.flac\n"
       "2 valid files (1 m4a, 1 flac), 15371799 bytes; 1 invalid file, 500 bytes\n"
       "also here: 1 subdirectory\n"},
      {{"--sort=size"},
       "   SIZE  FORMAT  NAME\n"
       "14.7 MB  flac    b.flac\n"
       " 2.0 KB  m4a     a.m4a\n"
       "2 valid files (1 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B\n"
       "also here: 1 subdirectory\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"scan", d.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
  // An empty table is no table: the totals alone.
  ToolRun empty = run({"scan", d / "sub"});
  EXPECT_EQ(empty.out, "0 valid files; 0 invalid files\n");
  ToolRun nothing_to_purge = run({"scan", d / "sub", "--dry-run"});
  EXPECT_EQ(nothing_to_purge.out, "a purge would remove 0 files, 0 B; nothing was removed\n");
}

TEST(ToolTable, SortOrders) {
  TempDir d;
  // Byte order puts capitals and '_' before small letters, as LC_ALL=C ls does.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"b.m4a", 4096}, {"B.m4a", 2048}, {"_x.m4a", 8192}, {"a.m4a", 2048}, {"Z.m4a", 3000}};
  for (const auto &f : files) write_file(d / f.first, header_for(QELM_FORMAT_M4A), f.second);
  auto names = [](const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (has(line, "  m4a  ")) v.push_back(line.substr(line.rfind(' ') + 1));
    return v;
  };
  EXPECT_EQ(names(run({"scan", d.path()}).out),
            (std::vector<std::string>{"B.m4a", "Z.m4a", "_x.m4a", "a.m4a", "b.m4a"}));
  EXPECT_EQ(names(run({"scan", d.path(), "--sort", "name"}).out),
            (std::vector<std::string>{"B.m4a", "Z.m4a", "_x.m4a", "a.m4a", "b.m4a"}));
  EXPECT_EQ(names(run({"scan", d.path(), "--sort=size"}).out),
            (std::vector<std::string>{"_x.m4a", "b.m4a", "Z.m4a", "B.m4a", "a.m4a"}));
  // none: the library's order, which is the report's.
  std::vector<std::string> report_order;
  char *report = qelm_scan_dir_json(d.path().c_str(), 0);
  ASSERT_NE(report, nullptr);
  for (const char *p = report; (p = strstr(p, "\"name\":\"")) != nullptr;) {
    p += 8;
    report_order.emplace_back(p, strchr(p, '"'));
  }
  qelm_free(report);
  EXPECT_EQ(names(run({"scan", d.path(), "--sort=none"}).out), report_order);
}

TEST(ToolTable, JsonIsTheLibraryReport) {
  TempDir d;
  make_cache(d);
  write_file(d / "rlo\xE2\x80\xAEgnp.m4a", header_for(QELM_FORMAT_MP3), 4096);
  char *report = qelm_scan_dir_json(d.path().c_str(), 0);
  ASSERT_NE(report, nullptr);
  const std::string expected = std::string(report) + "\n";
  qelm_free(report);
  ToolRun r = run({"scan", "--json", d.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);  // byte for byte, the override included

  // On a terminal the same JSON value, with the override as a JSON escape.
  ToolRun tty = run_on_terminal({"scan", "--json", d.path()}, "");
  EXPECT_EQ(first_unseen(tty.out), "") << tty.out;
  EXPECT_TRUE(has(tty.out, "rlo\\u202egnp.m4a")) << tty.out;
  yyjson_doc *doc = yyjson_read(tty.out.data(), tty.out.size(), 0);
  ASSERT_NE(doc, nullptr) << tty.out;
  bool found = false;
  yyjson_val *f;
  size_t idx, max;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "files"), idx, max, f) {
    found = found || strcmp(yyjson_get_str(yyjson_obj_get(f, "name")), "rlo\xE2\x80\xAEgnp.m4a") == 0;
  }
  yyjson_doc_free(doc);
  EXPECT_TRUE(found);
}

// ---- Arguments ---------------------------------------------------------

TEST(ToolArguments, OptionsOperandsAndDoubleDash) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "-h", bytes_of("junk"), 500);
  write_file(d / "--help", bytes_of("junk"), 500);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // all of stdout, or a part of it when it ends in "..."
  };
  const std::string short_h = "-h: invalid: file below minimum size (500 bytes; at least 1024); a purge removes it\n";
  // Judged by another minimum than the scan's, a file's fate in a purge goes unsaid.
  const std::string unrecognised_h = "-h: invalid: unrecognized audio header\n";
  const Case cases[] = {
      // Among operands, -h and --help are names: `check *` checks every file.
      {{"check", "-h", "a.m4a"}, 1, short_h + "a.m4a: m4a\n"},
      {{"check", "a.m4a", "-h"}, 1, "a.m4a: m4a\n" + short_h},
      {{"check", "--help", "a.m4a"},
       1,
       "--help: invalid: file below minimum size (500 bytes; at least 1024); a purge removes it\n"
       "a.m4a: m4a\n"},
      {{"check", "--", "-h"}, 1, short_h},
      {{"check", "a.m4a", "--"}, 0, "a.m4a: m4a\n"},
      // Alone, or with options only, they ask for help.
      {{"check", "-h"}, 0, "usage: qelm-cache check..."},
      {{"check", "--recursive", "--help"}, 0, "usage: qelm-cache check..."},
      {{"scan", "--json", "-h"}, 0, "usage: qelm-cache scan..."},
      {{"-h"}, 0, "usage: qelm-cache COMMAND..."},
      // --opt=value and --opt value, before or after the operands.
      {{"check", "--min-bytes=100", "--", "-h"}, 1, unrecognised_h},
      {{"check", "--min-bytes", "100", "--", "-h"}, 1, unrecognised_h},
      {{"check", "--", "-h", "--min-bytes=100"}, 1, short_h},  // and "--min-bytes=100" is missing
      {{"check", "a.m4a", "--min-bytes=4096"},
       1,
       "a.m4a: invalid: file below minimum size (2048 bytes; at least 4096)\n"},
      {{"check", "a.m4a", "--min-bytes=1024"}, 0, "a.m4a: m4a\n"},
      {{"check", "--min-bytes=0", "a.m4a"}, 0, "a.m4a: m4a\n"},
      {{"name", "--", "-x"}, 0, "-x\n"},
      {{"size", "--", "0", "1536"}, 0, "0 B\n1.5 KB\n"},
      {{"scan", "--sort", "size", "--", "."}, 0, "  SIZE  FORMAT  NAME\n2.0 KB  m4a     a.m4a\n..."},
  };
  for (const Case &c : cases) {
    ToolRun r = run(c.args, {d.path(), "", {}});
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    if (c.out.size() >= 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << label << "\n" << r.out;
    else
      EXPECT_EQ(r.out, c.out) << label;
  }
}

TEST(ToolArguments, UsageErrors) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  const std::string &dir = d.path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--version", "extra"},
      {"-h", "scan"},
      {"scan"},
      {"scan", dir, dir},
      {"scan", "--bogus", dir},
      {"scan", "-x", dir},
      {"scan", dir, "--yes"},
      {"scan", dir, "--json=yes"},
      {"scan", dir, "--sort"},
      {"scan", dir, "--sort=date"},
      {"scan", dir, "--json", "--recursive"},
      {"scan", dir, "--json", "--dry-run"},
      {"scan", dir, "--json", "--sort=size"},  // --json is the report as it is: no table to shape
      {"scan", dir, "--json", "--sort", "name"},
      {"scan", dir, "--bytes", "--json"},
      {"check"},
      {"check", "--min-bytes"},
      {"check", "a", "--min-bytes", "ten"},
      {"check", "a", "--min-bytes="},
      {"check", "a", "--min-bytes=-1"},
      {"check", "a", "--min-bytes", "-1"},
      {"check", "a", "--min-bytes=+5"},
      {"check", "a", "--recursive=1"},
      {"name"},
      {"size"},
      {"size", "12kb"},
      {"size", ""},
      {"size", "-5"},
      {"size", "--", "-5"},
      {"size", "99999999999999999999"},
      {"selftest", "extra"},
  };
  for (const auto &args : cases) {
    ToolRun r = run(args);
    std::string label;
    for (const auto &a : args) label += a + " ";
    EXPECT_EQ(r.status, 2) << label << r.err;
    EXPECT_TRUE(has(r.err, "\nusage: qelm-cache ")) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_TRUE(exists_nofollow(d / "a.m4a"));
}

// ---- One escaper ------------------------------------------------------

TEST(ToolEscaping, HostileNames) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"-\x1B]0;owned\x07\x1B[2J", "-\\x1B]0;owned\\x07\\x1B[2J"},  // retitles and clears a terminal
      {"tab\there", "tab\\x09here"},
      {"line\nbreak", "line\\x0Abreak"},
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u{009B}31m"},  // C1 CSI, well-formed UTF-8
      {"nel\xC2\x85", "nel\\u{0085}"},
      {"rlo\xE2\x80\xAEgnp.m4a", "rlo\\u{202E}gnp.m4a"},  // shows as "rloa4m.png"
      {"lre\xE2\x80\xAA", "lre\\u{202A}"},
      {"lri\xE2\x81\xA6", "lri\\u{2066}"},
      {"pdi\xE2\x81\xA9", "pdi\\u{2069}"},
      {"rlm\xE2\x80\x8F", "rlm\\u{200F}"},
      {"alm\xD8\x9C", "alm\\u{061C}"},
      {"zwsp\xE2\x80\x8B", "zwsp\\u{200B}"},
      {"zwj\xE2\x80\x8D", "zwj\\u{200D}"},
      {"wj\xE2\x81\xA0", "wj\\u{2060}"},
      {"invisible+\xE2\x81\xA4", "invisible+\\u{2064}"},
      {"bom\xEF\xBB\xBF", "bom\\u{FEFF}"},
      {"shy\xC2\xAD", "shy\\u{00AD}"},
      {"ls\xE2\x80\xA8", "ls\\u{2028}"},
      {"filler\xE3\x85\xA4", "filler\\u{3164}"},
      {"tag\xF3\xA0\x81\x81", "tag\\u{E0041}"},
      {"latin1 caf\xE9", "latin1 caf\\xE9"},
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"cut \xE2\x80", "cut \\xE2\\x80"},
      {"stray \x80", "stray \\x80"},
      {"back\\slash", "back\\\\slash"},
      // Printable text passes as it is.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"heart\xE2\x9D\xA4\xEF\xB8\x8F", "heart\xE2\x9D\xA4\xEF\xB8\x8F"},
      {"nbsp\xC2\xA0x", "nbsp\xC2\xA0x"},
  };
  TempDir d;
  std::vector<std::string> args{"check", "--"};
  for (const Case &c : cases) {
    write_file(d / c.raw, bytes_of("junk"), 10);
    args.push_back(c.raw);
  }
  ToolRun r = run(args, {d.path(), "", {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_unseen(r.out), "") << r.out;
  std::istringstream lines(r.out);
  for (const Case &c : cases) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, c.shown + ": invalid: file below minimum size (10 bytes; at least 1024); a purge removes it");
  }
}

// Every way a name reaches the screen goes through the escaper.
TEST(ToolEscaping, EveryChannel) {
  const std::string hostile = "x\x1B]0;owned\x07\xE2\x80\xAE\xC2\x9B";
  const std::string shown = "x\\x1B]0;owned\\x07\\u{202E}\\u{009B}";
  TempDir d;
  write_file(d / (hostile + ".m4a"), header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / (hostile + ".bin"), bytes_of("junk"), 10);
  mkdir((d / hostile).c_str(), 0755);
  write_file(d / hostile / "inner.bin", bytes_of("junk"), 10);
  TempDir bad;
  write_file(bad / (hostile + "\xE9.m4a"), header_for(QELM_FORMAT_M4A), 2048);

  struct Case {
    const char *channel;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"usage error", {"check", "-" + hostile}, 2},
      {"usage error, option value", {"scan", "--sort=" + hostile, d.path()}, 2},
      {"usage error, extra operand", {"scan", d.path(), hostile}, 2},
      {"unknown command", {hostile}, 2},
      {"path problem", {"check", "--", d / hostile / "missing"}, 1},
      {"path problem, scan", {"scan", d / (hostile + ".bin")}, 1},
      {"scan table", {"scan", d.path()}, 0},
      {"dry run", {"scan", d.path(), "--dry-run"}, 0},
      {"recursive headers", {"scan", d.path(), "--recursive"}, 0},
      {"check verdicts", {"check", "--recursive", d.path()}, 1},
      {"name not UTF-8", {"scan", bad.path()}, 1},
  };
  for (const Case &c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.channel << ": " << r.err;
    EXPECT_EQ(first_unseen(r.out + r.err), "") << c.channel << ":\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, shown)) << c.channel << ":\n" << r.out << r.err;
  }
  ToolRun question = run_on_terminal({"scan", d.path(), "--purge", "--recursive"}, "y\n");
  EXPECT_EQ(question.status, 0) << question.out;
  EXPECT_EQ(first_unseen(question.out), "") << question.out;
  EXPECT_TRUE(has(question.out, shown + ".bin")) << question.out;  // the question
  EXPECT_TRUE(has(question.out, shown + "/inner.bin")) << question.out;
  EXPECT_EQ(count_of(question.out, "  " + shown + ".bin\r\n"), 2u) << question.out;  // and what went
}

// ---- Errors in one voice ----------------------------------------------

TEST(ToolErrors, PathProblems) {
  TempDir d;
  write_file(d / "file", bytes_of("x"), 1);
  mkdir((d / "locked").c_str(), 0755);
  write_file(d / "locked/a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  chmod((d / "locked").c_str(), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = d / "missing";
  const std::string locked = d / "locked";
  const Case cases[] = {
      {{"scan", missing}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"scan", missing, "--dry-run"}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"scan", missing, "--json"}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"check", missing}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"check", ""}, "qelm-cache: '': No such file or directory\n"},
      {{"scan", ""}, "qelm-cache: '': No such file or directory\n"},
      {{"scan", d / "file"}, "qelm-cache: " + d / "file" + ": Not a directory\n"},
      {{"check", d / "file/x"}, "qelm-cache: " + d / "file/x" + ": Not a directory\n"},
      {{"scan", locked}, "qelm-cache: " + locked + ": Permission denied\n"},
      {{"check", locked}, "qelm-cache: " + locked + ": Permission denied\n"},
  };
  for (const Case &c : cases) {
    ToolRun r = run_unprivileged(d, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // In a tree, the directory that cannot be read is named; the others are reported.
  ToolRun tree = run_unprivileged(d, {"scan", "--recursive", d.path()});
  EXPECT_EQ(tree.status, 1);
  EXPECT_EQ(tree.err, "qelm-cache: " + locked + ": Permission denied\n");
  EXPECT_TRUE(has(tree.out, "in all, 1 directory: 0 valid files; 1 invalid file, 1 B\n")) << tree.out;
}

// In the library's own words, which the app logs, with the tool's detail
// and what a purge does.
TEST(ToolErrors, VerdictsInWords) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "short", header_for(QELM_FORMAT_M4A), 100);
  write_file(d / "page.mp3", header_for(0), 4096);
  write_file(d / "locked.mp3", header_for(QELM_FORMAT_MP3), 4096);
  chmod((d / "locked.mp3").c_str(), 0);
  write_file(d / kFailingFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedShortFile, bytes_of("junk"), 500);
  write_file(d / ".pending.m4a", header_for(QELM_FORMAT_M4A), 4096);
  mkfifo((d / "fifo").c_str(), 0600);
  ASSERT_EQ(symlink("none", (d / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d / "device").c_str()), 0);
  struct Case {
    std::string name, line;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"a.m4a", "a.m4a: m4a\n", {}},
      {"short", "short: invalid: " QELM_ERR_TOO_SMALL " (100 bytes; at least 1024); a purge removes it\n", {}},
      {"page.mp3", "page.mp3: invalid: " QELM_ERR_UNRECOGNIZED "; a purge removes it\n", {}},
      {"locked.mp3", "locked.mp3: invalid: " QELM_ERR_OPEN_FAILED " (permission denied); a purge removes it\n", {}},
      // Validation says "unrecognized audio header" when the read fails; a purge leaves such a file.
      {kFailingFile,
       std::string(kFailingFile) + ": not judged: could not be read now (Input/output error); a purge leaves it\n",
       reads_failing_for(kFailingFile)},
      // An on-access scanner's refusal leaves a file, even a short one, which a purge opens to hold it.
      {kRefusedFile,
       std::string(kRefusedFile) + ": not judged: " QELM_ERR_OPEN_FAILED
                                   " (Operation not permitted); a purge leaves it\n",
       faults_env({{}, {kRefusedFile}})},
      {kRefusedShortFile,
       std::string(kRefusedShortFile) + ": not judged: " QELM_ERR_OPEN_FAILED
                                        " (Operation not permitted); a purge leaves it\n",
       faults_env({{}, {kRefusedShortFile}})},
      {"fifo", "fifo: " QELM_ERR_NOT_REGULAR " (a FIFO); a purge leaves it\n", {}},
      {"device", "device: " QELM_ERR_NOT_REGULAR " (a device); a purge leaves it\n", {}},
      {"dangling", "dangling: " QELM_ERR_STAT_FAILED " (a dangling link); a purge leaves it\n", {}},
      {".pending.m4a", ".pending.m4a: hidden: a scan never examines it\n", {}},
  };
  for (const Case &c : cases) {
    ToolRun r = run_unprivileged(d, {"check", c.name}, {d.path(), "", c.env});
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.status, c.name == "a.m4a" ? 0 : 1) << c.name;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolErrors, ValidNamesThatAreNotUtf8AreNamed) {
  TempDir d;
  write_file(d / "ok.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "caf\xE9.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "na\xEFve.flac", header_for(QELM_FORMAT_FLAC), 2048);
  write_file(d / "bad\xFF", bytes_of("junk"), 10);  // invalid: never listed, never in the way
  // The library gives no report; the listing comes from its validation of
  // each file, the names it could not report marked.
  ToolRun r = run({"scan", d.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     caf\\xE9.m4a  <- name not UTF-8\n"
            "2.0 KB  flac    na\\xEFve.flac  <- name not UTF-8\n"
            "2.0 KB  m4a     ok.m4a\n"
            "3 valid files (2 m4a, 1 flac), 6.0 KB; 1 invalid file, 10 B\n");
  EXPECT_TRUE(has(r.err, "qelm-cache: " + d / "caf\\xE9.m4a" + ": valid, but its name is not UTF-8")) << r.err;
  EXPECT_TRUE(has(r.err, "qelm-cache: " + d / "na\\xEFve.flac" + ": valid, but its name is not UTF-8")) << r.err;
  EXPECT_TRUE(has(r.err, "rename those files to UTF-8 names and scan again")) << r.err;
  EXPECT_FALSE(has(r.err, "bad")) << r.err;
  EXPECT_FALSE(has(r.err, "ok.m4a")) << r.err;

  // The purge still happens in the library; what went is shown.
  ToolRun purge = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(purge.status, 1);
  EXPECT_TRUE(has(purge.out, "removed 1 file:\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "  bad\\xFF\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "  ok.m4a\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "\n3 valid files (2 m4a, 1 flac), 6.0 KB; 1 purged\n")) << purge.out;
  EXPECT_FALSE(exists_nofollow(d / "bad\xFF"));
}

// ---- --recursive -----------------------------------------------------

TEST(ToolRecursive, EachDirectoryAndAGrandTotal) {
  TempDir d, outside;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "junk", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
  write_file(d / "sub/c.ogg", header_for(QELM_FORMAT_OGG), 4096);
  write_file(d / "sub/bad", bytes_of("junk"), 20);
  mkdir((d / "sub/deeper").c_str(), 0755);
  write_file(d / "sub/deeper/d.flac", header_for(QELM_FORMAT_FLAC), 2048);
  mkdir((d / ".hidden").c_str(), 0755);
  write_file(d / ".hidden/e.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / ".hidden/junk", bytes_of("junk"), 10);
  write_file(outside / "f.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(outside / "junk", bytes_of("junk"), 10);
  ASSERT_EQ(symlink(outside.path().c_str(), (d / "link-to-dir").c_str()), 0);

  ToolRun scan = run({"scan", "--recursive", d.path()});
  EXPECT_EQ(scan.status, 0) << scan.err;
  const std::string top = d.path() + ":\n", sub = "\n" + d / "sub" + ":\n", deeper = "\n" + d / "sub/deeper" + ":\n";
  EXPECT_EQ(scan.out.find(top), 0u) << scan.out;
  EXPECT_LT(scan.out.find(top), scan.out.find(sub)) << scan.out;
  EXPECT_LT(scan.out.find(sub), scan.out.find(deeper)) << scan.out;
  EXPECT_TRUE(has(scan.out, sub + "  SIZE  FORMAT  NAME\n"
                                  "4.0 KB  ogg     c.ogg\n"
                                  "1 valid file (1 ogg), 4.0 KB; 1 invalid file, 20 B\n"))
      << scan.out;
  EXPECT_FALSE(has(scan.out, "hidden")) << scan.out;
  EXPECT_FALSE(has(scan.out, "link-to-dir:")) << scan.out;
  EXPECT_FALSE(has(scan.out, "f.m4a")) << scan.out;
  EXPECT_TRUE(has(scan.out,
                  "\nin all, 3 directories: 3 valid files (1 m4a, 1 flac, 1 ogg), 8.0 KB; "
                  "2 invalid files, 30 B\n"))
      << scan.out;

  ToolRun check = run({"check", d.path(), "--recursive"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            d / "a.m4a: m4a\n" +
                d / "junk: invalid: file below minimum size (10 bytes; at least 1024); a purge removes it\n" +
                d / "link-to-dir: not regular file (a directory); a purge leaves it\n" +
                d / "sub/bad: invalid: file below minimum size (20 bytes; at least 1024); a purge removes it\n" +
                d / "sub/c.ogg: ogg\n" + d / "sub/deeper/d.flac: flac\n");
  ToolRun flat = run({"check", d.path()});
  EXPECT_FALSE(has(flat.out, "sub/")) << flat.out;

  ToolRun dry = run({"scan", "--recursive", "--dry-run", d.path()});
  EXPECT_TRUE(has(dry.out, "\nin all, 3 directories: a purge would remove 2 files, 30 B; nothing was removed\n"))
      << dry.out;

  ToolRun purge = run_on_terminal({"scan", "--recursive", "--purge", d.path()}, "y\n");
  EXPECT_EQ(purge.status, 0) << purge.out;
  EXPECT_EQ(count_of(purge.out, "[y/N]"), 1u) << purge.out;
  EXPECT_TRUE(has(purge.out, " removes 2 files, 30 B in all:")) << purge.out;
  EXPECT_TRUE(has(purge.out, "  sub/bad\r\n")) << purge.out;
  EXPECT_FALSE(exists_nofollow(d / "junk"));
  EXPECT_FALSE(exists_nofollow(d / "sub/bad"));
  EXPECT_TRUE(exists_nofollow(d / ".hidden/junk"));
  EXPECT_TRUE(exists_nofollow(outside / "junk"));
  EXPECT_TRUE(has(purge.out, "in all, 3 directories: 3 valid files (1 m4a, 1 flac, 1 ogg), 8.0 KB; 2 purged"))
      << purge.out;
}

// ---- Version, the other commands, help ----------------------------------

TEST(ToolFrame, VersionAndAbiCheck) {
  ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qelm-cache 1.0.0\nlibrary 1.0.0, ABI 1, libvantrel-dulmora-offline-cache-model.so\n");

  TempDir d;
  write_file(d / "junk", bytes_of("junk"), 10);
  const RunOptions other_abi{"", "", {"LD_PRELOAD=" QELM_ABI_SHIM_PATH, asan_after_preload()}};
  for (const auto &args : {std::vector<std::string>{"--version"}, {"scan", d.path(), "--purge", "--yes"}}) {
    ToolRun r = run(args, other_abi);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "qelm-cache: the loaded libvantrel-dulmora-offline-cache-model.so has ABI 2, but this tool was built "
              "for ABI 1; use the tool and the library of one build\n");
  }
  EXPECT_TRUE(exists_nofollow(d / "junk"));
}

TEST(ToolFrame, NamesSizesSelftest) {
  ToolRun names = run({"name", "https://h.example/music/Song%20%232.m4a?v=1", "", "a%FF", "b%E2%80%AEc"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out, "Song #2.m4a\ntrack.m4a\na\\xFF\nb\\u{202E}c\n");
  ToolRun sizes = run({"size", "0", "1536", "15369751", "9223372036854775807"});
  EXPECT_EQ(sizes.status, 0);
  EXPECT_EQ(sizes.out, "0 B\n1.5 KB\n14.7 MB\n8589934592.00 GB\n");
  ToolRun selftest = run({"selftest"});
  EXPECT_EQ(selftest.status, 0);
  EXPECT_EQ(selftest.out, "self-test passed\n");
}

TEST(ToolFrame, HelpCoversEveryOptionAndMatchesTheReadme) {
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"scan", {"--json", "--bytes", "--sort=", "--recursive", "--dry-run", "--purge", "--yes"}},
      {"check", {"--min-bytes=", "--recursive"}},
      {"name", {}},
      {"size", {}},
      {"selftest", {}},
  };
  for (const auto &cmd : options) {
    ToolRun own = run({cmd.first, "--help"});
    EXPECT_EQ(own.status, 0) << cmd.first;
    EXPECT_EQ(own.out.rfind("usage: qelm-cache " + cmd.first, 0), 0u) << own.out;
    EXPECT_TRUE(has(help.out, "\nqelm-cache " + cmd.first)) << cmd.first;
    for (const auto &opt : cmd.second) {
      EXPECT_TRUE(has(own.out, "  " + opt)) << cmd.first << " " << opt;
      EXPECT_TRUE(has(help.out, "  " + opt)) << opt;
    }
    EXPECT_TRUE(has(own.out, "Exit status: 0 done; 1 ")) << cmd.first;
  }
  EXPECT_TRUE(has(help.out, "qelm_validate_file"));
  EXPECT_TRUE(has(help.out, "qelm_scan_dir_json"));

  // The tool's page in docs/ shows exactly this text, as its first block.
  std::ifstream in(QELM_TOOL_DOC_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const size_t open = doc.find("\n```\n");
  const size_t close = doc.find("\n```\n", open + 1);
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(doc.substr(open + 5, close + 1 - (open + 5)), help.out);
}
