// The thin layer over the operating system: opening and creating files with
// the system's reason text for a failure, raw reads and writes, file identity,
// the process's arguments and console output. Everything else in the program
// reaches the system only through these functions; platform_posix.cpp and
// platform_win32.cpp implement them.
#ifndef CLUSTSPLIT_PLATFORM_PLATFORM_H_
#define CLUSTSPLIT_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace platform {

// An open file, or none. The value is a file descriptor or a HANDLE.
struct File {
  intptr_t handle = -1;
  bool isOpen() const { return handle != -1; }
};

// What tells two paths apart: the same identity means the same file, however
// it was reached (hard links, symbolic links, different spellings).
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};

// The process's arguments as UTF-8 text, the program name first.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Opens an existing file for reading. A directory is refused. On failure
// returns false and sets |reason| to the system's text, starting in lower case.
bool openForReading(const std::string& path, File* file, std::string* reason);

enum class CreateResult { created, failed, outOfHandles };

// Creates |path|, or empties it if it exists, for reading and writing with
// permission bits 0666 before the file-creation mask. |outOfHandles| means the
// process holds as many files as it may; |reason| is then set as for |failed|.
CreateResult createOrTruncate(const std::string& path, File* file, std::string* reason);

// As createOrTruncate, but an existing file is opened as it is, not emptied:
// for an output that nothing will be written to, whose creation must fail
// where createOrTruncate's would.
CreateResult createOrOpen(const std::string& path, File* file, std::string* reason);

// Creates a file in |directory| that no name reaches: it is gone once
// closed, and when the process ends however it ends, so that no exit path
// leaves it behind. For data set aside while a run works.
bool createTemporaryFile(const std::string& directory, File* file, std::string* reason);

// The value of the environment variable |name| as UTF-8 text, empty when
// it is not set.
std::string environmentVariable(const char* name);

// Makes the directory |path| with the directories on its way that are
// missing (both / and \ separate them on Windows); one that is there
// already is fine. On failure returns false and sets |reason| to the system's
// text for the directory that could not be made.
bool makeDirectories(const std::string& path, std::string* reason);
// Makes the directory |path| (its parent must exist). Returns false with
// |reason| set when it could not be made; |existed| tells whether a
// directory was there already, which is no failure.
bool makeDirectory(const std::string& path, bool* existed, std::string* reason);

// Renames the file |from| to |to|, replacing a file |to| names. Returns
// false with |reason| set on failure.
bool renameReplacing(const std::string& from, const std::string& to, std::string* reason);

// Removes the file |path|, or the empty directory |path|; failures are
// ignored, as for the leftovers of a failed output.
void removeFile(const std::string& path);
void removeEmptyDirectory(const std::string& path);

enum class PathKind { none, regularFile, directory, other };

// What |path| names, following symbolic links: "other" is a pipe, a device
// and the like, which opening and closing may disturb. When |reason| is given
// and |path| cannot be looked up for another cause than there being nothing
// there (a folder on the way that may not be searched), it is set to the
// system's text and the kind is none.
PathKind kindOfPath(const std::string& path, std::string* reason = nullptr);

// Reads up to |size| bytes. Returns the number read, 0 at the end of the
// input, or -1 with |reason| set when reading failed.
int64_t readSome(File file, char* buffer, size_t size, std::string* reason);

// Reads up to |size| bytes of a regular file from byte |offset| of it,
// leaving the position that readSome goes on from as it was. Returns the
// number read, 0 at the end of the file, or -1 with |reason| set. Several
// threads may read one file so at once; the position is then left unsaid
// (Windows moves it for each read and puts it back).
int64_t readAt(File file, uint64_t offset, char* buffer, size_t size, std::string* reason);

// Moves |file|'s position, which readSome() reads from, to |offset|: a
// regular file's.
bool seekTo(File file, uint64_t offset, std::string* reason);

// Writes all |size| bytes, or returns false with |reason| set.
bool writeAll(File file, const char* data, size_t size, std::string* reason);

// Writes all |size| bytes at byte |offset| of the regular |file|, or
// returns false with |reason| set. Where later writes go is left unsaid.
bool writeAt(File file, uint64_t offset, const char* data, size_t size, std::string* reason);

// Closes |file| if it is open and marks it as none. Returns false with
// |reason| set when the system reports an error (for example a delayed
// write that failed).
bool closeFile(File* file, std::string* reason);

// The size of the open |file| in bytes, or -1 when it has none (a pipe).
int64_t fileSize(File file);

// The identity of the file |path| names, following symbolic links. Returns
// false when there is no such file.
bool identifyPath(const std::string& path, FileIdentity* identity);

// Why writing to a standard stream failed: the system's text, and whether
// the stream is a pipe whose reader has gone.
struct WriteFailure {
  std::string reason;
  bool closedPipe = false;
};

// Hands |text| to standard output, or standard error, in one write. Returns
// false when it could not be written; |failure|, when given, then says why.
bool writeStdout(std::string_view text, WriteFailure* failure = nullptr);
bool writeStderr(std::string_view text);

// Whether standard error is a terminal, where a progress display may go.
bool stderrIsTerminal();

// Whether standard output goes to the same terminal as standard error, so
// that a line written to it would land on the progress display's line.
bool stdoutSharesStderrTerminal();

// Makes writing to a closed pipe an ordinary write error rather than a
// signal that ends the process, so a reader that stops early (head) does not
// cut the run short.
void ignoreBrokenPipe();

// Makes sure standard input, output and error are taken: one that the caller
// left closed would be the next file opened, and messages would be written
// into it. A stream that was closed stays unusable: writing to it fails.
void reserveStandardStreams();

// Sets the memory allocator up for this program's use of it. It serves every
// thread from one pool rather than reserve address space for a pool of each
// thread's own (64 MiB apiece with the GNU C library), so that the address
// space stays near the memory used. That pool grows and shrinks in steps
// of up to 64 MiB (a sixty-fourth of a limit on address space, when there
// is one), not just what each request needs: the store of a sparse matrix
// and the blocks in flight otherwise grew and gave back the pool's end
// some 300 times a run. Called before any thread starts.
void setUpAllocator();

// Raises the limit on open files as far as the system allows and returns how
// many files the process may hold open at once.
size_t raiseOpenFileLimit();

// A thread started by startThread, to be joined once.
struct Thread {
  uintptr_t handle = 0;
};

// The stack each thread started by startThread gets: the program's threads
// keep little on their stacks, and under an address-space limit (ulimit -v)
// the system's default of several MiB a thread would count against it.
constexpr size_t kThreadStackBytes = 1 << 20;

// Starts run(context) on a new thread with a stack of kThreadStackBytes.
// Returns false when the system gives no thread (too many threads or
// processes, or no memory for its stack).
bool startThread(void (*run)(void*), void* context, Thread* thread);

// Waits for |thread| to end and releases it.
void joinThread(Thread thread);

// How many CPUs the process may run on: those of its affinity mask, at
// least 1.
size_t usableCpuCount();

// The most memory the process can count on: the least of the physical
// memory, the limit of the control group it runs in (Linux) and its limit
// on address space (ulimit -v); 0 when none of them is known.
uint64_t memoryLimit();

// Tells the CPU that this thread spins, waiting for another.
inline void pauseCpu() {
#if defined(__SSE2__) || defined(_M_X64)
  _mm_pause();
#endif
}

}  // namespace platform

#endif  // CLUSTSPLIT_PLATFORM_PLATFORM_H_
