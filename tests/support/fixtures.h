// Fixtures shared by the test binaries: crafted audio headers
// (header_for), files of a given size and their content (write_file,
// read_all, exists_nofollow), a socket file (make_socket), temporary
// directories (TempDir), a census of
// open descriptors (open_fds), a descriptor limit (with_descriptors_left),
// work done without root's privileges (as_unprivileged), the pid of an
// ended process (ended_process), and a known last-error text (last_error,
// prime_last_error).
#ifndef QELM_TESTS_FIXTURES_H
#define QELM_TESTS_FIXTURES_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qelm.h"
#include "qelm_audio_headers.h"

namespace qelm_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const char *s) { return Bytes(s, s + strlen(s)); }

// The 12-byte header of each format (1 to 6) as a cached file starts; for
// any other code, the start of an HTML page.
inline Bytes header_for(int fmt) {
  if (fmt >= 1 && fmt <= QELM_FORMAT_LAST) {
    const uint8_t *h = kAudioHeaders[fmt - 1].bytes;
    return Bytes(h, h + sizeof kAudioHeaders[fmt - 1].bytes);
  }
  return bytes_of("<!DOCTYPE ht");
}

// A 32-bit off_t would cut a 5 GiB ftruncate to 1 GiB without a word, a
// 32-bit time_t a date after 2038 to one before 1970.
static_assert(sizeof(off_t) == 8, "the tests need 64-bit file offsets: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "the tests need 64-bit times: build with _TIME_BITS=64");

// Writes `head` and extends the file with zeros (sparse) to `size` bytes.
inline void write_file(const std::string &path, const Bytes &head, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t n = head.size() < static_cast<size_t>(size) ? head.size() : static_cast<size_t>(size);
  if (n > 0 && write(fd, head.data(), n) != static_cast<ssize_t>(n)) abort();
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // A file system that cannot extend a file this way (fusefat): zeros.
    static const char zeros[4096] = {};
    for (int64_t at = static_cast<int64_t>(n); at < size;) {
      const size_t chunk = size - at < 4096 ? static_cast<size_t>(size - at) : sizeof zeros;
      if (write(fd, zeros, chunk) != static_cast<ssize_t>(chunk)) {
        perror(path.c_str());
        abort();
      }
      at += static_cast<int64_t>(chunk);
    }
  }
  close(fd);
}

inline std::string read_all(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline std::string operator/(const std::string &dir, const std::string &name) { return dir + "/" + name; }

inline bool exists_nofollow(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Leaves a Unix socket file at `path`: bound, then closed, so that only the
// directory entry stays.
inline void make_socket(const std::string &path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "make_socket: path too long for a socket: %s\n", path.c_str());
    abort();
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
    perror(path.c_str());
    abort();
  }
  close(s);
}

// TMPDIR set to `dir` for a scope, then back to what it was: the
// file-system label runs the tests with TMPDIR on the file system under
// test, and every test after this one must still run there.
class TmpdirFor {
 public:
  explicit TmpdirFor(const char *dir) {
    const char *old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir, 1);
  }
  ~TmpdirFor() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TmpdirFor(const TmpdirFor &) = delete;
  TmpdirFor &operator=(const TmpdirFor &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A fresh directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/qelm-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path_ = buf.data();
  }
  ~TempDir() {
    chmod(path_.c_str(), 0700);
    remove_tree_at(AT_FDCWD, path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  // Removes everything inside the directory, keeping the directory.
  void clear() const {
    DIR *d = opendir(path_.c_str());
    if (d == nullptr) return;
    remove_entries(d);
    closedir(d);
  }

 private:
  static void remove_entries(DIR *d) {
    std::vector<std::string> names;
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    for (const auto &n : names) remove_tree_at(dirfd(d), n.c_str());
  }

  // Removes `name` and all below it relative to `parent`, so that trees
  // deeper than PATH_MAX go too.
  static void remove_tree_at(int parent, const char *name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      fchmod(fd, 0700);
      DIR *d = fdopendir(fd);
      if (d != nullptr) {
        remove_entries(d);
        closedir(d);
      } else {
        close(fd);
      }
      unlinkat(parent, name, AT_REMOVEDIR);
    } else {
      unlinkat(parent, name, 0);
    }
  }
  std::string path_;
};

// The descriptors this process has open, read off /proc/self/fd.
inline std::set<int> open_fds() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int self = dirfd(d);
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    const int fd = static_cast<int>(strtol(e->d_name, nullptr, 10));
    if (fd != self) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

inline std::string last_error() { return qelm_last_error(); }

// Runs `work` while the process may open only `room` more descriptors, and
// restores the limit afterwards.
inline void with_descriptors_left(int room, const std::function<void()> &work) {
  struct rlimit old;
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) abort();
  const std::set<int> fds = open_fds();
  int lowest_free = 0;
  while (fds.count(lowest_free)) lowest_free++;
  struct rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + static_cast<rlim_t>(room);
  if (setrlimit(RLIMIT_NOFILE, &tight) != 0) abort();
  work();
  if (setrlimit(RLIMIT_NOFILE, &old) != 0) abort();
}

// Runs `work` without root's power to read every file: as root, in a child
// process switched to the unprivileged user 65534, which is given `owned`
// (a directory) first; otherwise in this process. Returns what `work`
// returned ("child failed" when the child could not run it).
inline std::string as_unprivileged(const std::string &owned, const std::function<std::string()> &work) {
  if (geteuid() != 0) return work();
  const uid_t nobody = 65534;
  if (chown(owned.c_str(), nobody, nobody) != 0) return "chown failed";
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
    const std::string out = work();
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// The pid of a process that has ended (and been waited for).
// Whether the file system of d can give an entry back under its own name
// without the risk of replacing another: with hard links, or renameat2's
// flag (neither on FAT-like storage through FUSE). Leaves d empty.
inline bool can_give_back_in_place(const TempDir &d) {
  write_file(d / ".a", {}, 0);
  const bool ok = link((d / ".a").c_str(), (d / ".b").c_str()) == 0 ||
                  renameat2(AT_FDCWD, (d / ".a").c_str(), AT_FDCWD, (d / ".c").c_str(), RENAME_NOREPLACE) == 0;
  d.clear();
  return ok;
}

inline pid_t ended_process() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Leaves the calling thread's last-error text equal to `msg`, which must be
// one of the texts that a validation call can record.
inline void prime_last_error(const std::string &msg) {
  if (msg == QELM_ERR_EMPTY_PATH)
    qelm_validate_file(nullptr, 0);
  else if (msg == QELM_ERR_STAT_FAILED)
    qelm_validate_file("/nonexistent/qelm/path", 0);
  else if (msg == QELM_ERR_NOT_REGULAR)
    qelm_validate_file("/", 0);
  else
    abort();
}

}  // namespace qelm_test

#endif
