// The POSIX side of the platform layer.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace platform {
namespace {

// The C library's text for |error|, with its first letter in lower case, as
// in "no such file or directory".
std::string reasonText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int descriptor(File file) {
  return static_cast<int>(file.handle);
}

bool writeDescriptor(int fd, const char* data, size_t size, std::string* reason) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (reason) *reason = reasonText(errno);
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool openForReading(const std::string& path, File* file, std::string* reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = reasonText(errno);
    return false;
  }
  struct stat status;
  const bool known = ::fstat(fd, &status) == 0;
  if (known && S_ISDIR(status.st_mode)) {
    ::close(fd);
    *reason = reasonText(EISDIR);
    return false;
  }
#ifdef F_SETPIPE_SZ
  // A pipe's buffer of 64 KiB makes its writer and reader take turns a
  // block at a time; 1 MiB lets each run on (reading 200 MB through one took
  // a quarter of the time). Where the system refuses, the pipe stays as it is.
  if (known && S_ISFIFO(status.st_mode)) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  file->handle = fd;
  return true;
}

namespace {

bool isFifo(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// |emptying| is O_TRUNC, or 0 to keep what an existing file holds.
CreateResult createForWriting(const std::string& path, int emptying, File* file,
                              std::string* reason) {
  // Non-blocking only while opening. A FIFO of that name is opened once, for
  // writing alone, so that one nobody reads fails at once (ENXIO) instead of
  // taking writes that block for ever; opening it for reading too, even
  // briefly, would wake a waiting reader that then sees the end at once.
  const int flags = O_CLOEXEC | O_NONBLOCK;
  int fd = isFifo(path) ? ::open(path.c_str(), O_WRONLY | flags)
                        : ::open(path.c_str(), O_RDWR | O_CREAT | emptying | flags, 0666);
  if (fd < 0) {
    int error = errno;
    *reason = reasonText(error);
    return (error == EMFILE || error == ENFILE) ? CreateResult::outOfHandles : CreateResult::failed;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file->handle = fd;
  return CreateResult::created;
}

}  // namespace

CreateResult createOrTruncate(const std::string& path, File* file, std::string* reason) {
  return createForWriting(path, O_TRUNC, file, reason);
}

CreateResult createOrOpen(const std::string& path, File* file, std::string* reason) {
  return createForWriting(path, 0, file, reason);
}

bool createTemporaryFile(const std::string& directory, File* file, std::string* reason) {
  const std::string folder = directory.empty() ? "." : directory;
#ifdef O_TMPFILE
  // Nameless from the start, where the file system can.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file->handle = fd;
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *reason = reasonText(errno);
    return false;
  }
#endif
  // Else named for as long as it takes to unlink it.
  std::string path = folder + "/.clustsplit-XXXXXX";
  int named = ::mkostemp(&path[0], O_CLOEXEC);
  if (named < 0) {
    *reason = reasonText(errno);
    return false;
  }
  ::unlink(path.c_str());
  file->handle = named;
  return true;
}

std::string environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool makeDirectories(const std::string& path, std::string* reason) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;  // the root, or a doubled separator
    bool existed = false;
    if (!makeDirectory(path.substr(0, end), &existed, reason)) return false;
  }
  return true;
}

PathKind kindOfPath(const std::string& path, std::string* reason) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (reason != nullptr && error != ENOENT && error != ENOTDIR) *reason = reasonText(error);
    return PathKind::none;
  }
  if (S_ISREG(status.st_mode)) return PathKind::regularFile;
  return S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::other;
}

int64_t readSome(File file, char* buffer, size_t size, std::string* reason) {
  for (;;) {
    ssize_t got = ::read(descriptor(file), buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *reason = reasonText(errno);
    return -1;
  }
}

int64_t readAt(File file, uint64_t offset, char* buffer, size_t size, std::string* reason) {
  for (;;) {
    ssize_t got = ::pread(descriptor(file), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *reason = reasonText(errno);
    return -1;
  }
}

bool seekTo(File file, uint64_t offset, std::string* reason) {
  if (::lseek(descriptor(file), static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
  *reason = reasonText(errno);
  return false;
}

bool writeAll(File file, const char* data, size_t size, std::string* reason) {
  return writeDescriptor(descriptor(file), data, size, reason);
}

bool writeAt(File file, uint64_t offset, const char* data, size_t size, std::string* reason) {
  while (size > 0) {
    ssize_t put = ::pwrite(descriptor(file), data, size, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      *reason = reasonText(errno);
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

bool makeDirectory(const std::string& path, bool* existed, std::string* reason) {
  *existed = false;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int error = errno;
  // One that is there may refuse mkdir for another reason than that it is
  // (a read-only file system).
  struct stat status;
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    *existed = true;
    return true;
  }
  *reason = reasonText(error == EEXIST ? ENOTDIR : error);
  return false;
}

bool renameReplacing(const std::string& from, const std::string& to, std::string* reason) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *reason = reasonText(errno);
  return false;
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

void removeEmptyDirectory(const std::string& path) {
  ::rmdir(path.c_str());
}

bool closeFile(File* file, std::string* reason) {
  if (!file->isOpen()) return true;
  int result = ::close(descriptor(*file));
  file->handle = -1;
  if (result != 0 && errno != EINTR) {
    *reason = reasonText(errno);
    return false;
  }
  return true;
}

int64_t fileSize(File file) {
  struct stat status;
  if (::fstat(descriptor(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<int64_t>(status.st_size);
}

bool identifyPath(const std::string& path, FileIdentity* identity) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  identity->volume = static_cast<uint64_t>(status.st_dev);
  identity->index = static_cast<uint64_t>(status.st_ino);
  return true;
}

bool writeStdout(std::string_view text, WriteFailure* failure) {
  std::string reason;
  if (writeDescriptor(STDOUT_FILENO, text.data(), text.size(), &reason)) return true;
  if (failure != nullptr) {
    failure->closedPipe = errno == EPIPE;
    failure->reason = reason;
  }
  return false;
}

bool writeStderr(std::string_view text) {
  return writeDescriptor(STDERR_FILENO, text.data(), text.size(), nullptr);
}

bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool stdoutSharesStderrTerminal() {
  struct stat out, err;
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
         ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void reserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Read-only, so that writes fail as they did on the closed descriptor.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
}

void setUpAllocator() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 1);
  int pad = 64 << 20;
  struct rlimit space;
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    pad = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(pad), space.rlim_cur / 64));
  }
  ::mallopt(M_TOP_PAD, pad);
#endif
}

size_t raiseOpenFileLimit() {
  // Beyond this many files a batch gains nothing, while its buffers shrink.
  const rlim_t kEnough = 65536;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kEnough : std::min(limit.rlim_max, kEnough);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kEnough) return kEnough;
  return static_cast<size_t>(limit.rlim_cur);
}

namespace {

struct ThreadStart {
  void (*run)(void*);
  void* context;
};

void* runThread(void* start) {
  ThreadStart what = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  what.run(what.context);
  return nullptr;
}

}  // namespace

bool startThread(void (*run)(void*), void* context, Thread* thread) {
  ThreadStart* start = new (std::nothrow) ThreadStart{run, context};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  ::pthread_attr_setstacksize(&attributes, std::max<size_t>(kThreadStackBytes, PTHREAD_STACK_MIN));
  pthread_t id;
  const int failed = ::pthread_create(&id, &attributes, runThread, start);
  ::pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete start;
    return false;
  }
  thread->handle = static_cast<uintptr_t>(id);
  return true;
}

void joinThread(Thread thread) {
  ::pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
}

namespace {

// The number in the file |path| (a control group's limit), 0 when it holds
// none ("max", or no such file).
uint64_t numberInFile(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  return read ? value : 0;
}

uint64_t leastKnown(uint64_t a, uint64_t b) {
  if (a == 0) return b;
  return b == 0 ? a : std::min(a, b);
}

}  // namespace

uint64_t memoryLimit() {
  uint64_t limit = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) limit = uint64_t(pages) * uint64_t(pageSize);
#ifdef __linux__
  // Version 2 of control groups, then version 1, which says "no limit"
  // with a number past any memory.
  limit = leastKnown(limit, numberInFile("/sys/fs/cgroup/memory.max"));
  limit = leastKnown(limit, numberInFile("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
#endif
  struct rlimit space;
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    limit = leastKnown(limit, static_cast<uint64_t>(space.rlim_cur));
  }
  return limit;
}

size_t usableCpuCount() {
#ifdef __linux__
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<size_t>(std::max(1, CPU_COUNT(&cpus)));
  }
#endif
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace platform
