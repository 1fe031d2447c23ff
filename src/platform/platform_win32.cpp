// The Windows side of the platform layer. Paths and arguments are UTF-8
// inside the program and UTF-16 at the system's door; files are raw handles,
// so nothing is ever translated to CR LF.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <algorithm>
#include <new>

#include "platform/platform.h"

namespace platform {
namespace {

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces.
constexpr size_t kMaxTransfer = 1u << 30;

std::wstring wideFromUtf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
  return wide;
}

std::string utf8FromWide(std::wstring_view text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], size,
                      nullptr, nullptr);
  return narrow;
}

// The system's text for |error| without its line end, first letter in lower
// case as on the POSIX side: "access is denied.".
std::string reasonText(DWORD error) {
  wchar_t* message = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length > 0 ? utf8FromWide(std::wstring_view(message, length))
                                : "error " + std::to_string(error);
  LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The reason a file operation on |path| failed with |error|. Windows says
// "access denied" when the path is a directory; the message says what it is.
std::string pathFailureReason(const std::wstring& path, DWORD error) {
  return isDirectory(path) ? "is a directory" : reasonText(error);
}

HANDLE handleOf(File file) {
  return reinterpret_cast<HANDLE>(file.handle);
}

File fileOf(HANDLE handle) {
  return File{reinterpret_cast<intptr_t>(handle)};
}

// Others may read, write, rename or delete a file while the program holds it,
// as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool writeHandle(HANDLE handle, const char* data, size_t size, std::string* reason) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(std::min(size, kMaxTransfer)), &written,
                   nullptr)) {
      if (reason) *reason = reasonText(GetLastError());
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

// A console shows UTF-16 text whatever its code page; a file or pipe gets the
// UTF-8 bytes unchanged.
bool writeStandardBytes(HANDLE handle, std::string_view text) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return writeHandle(handle, text.data(), text.size(), nullptr);
  std::wstring wide = wideFromUtf8(text);
  DWORD written = 0;
  return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) &&
         written == wide.size();
}

bool writeStandard(DWORD which, std::string_view text, WriteFailure* failure) {
  if (writeStandardBytes(GetStdHandle(which), text)) return true;
  if (failure != nullptr) {
    DWORD error = GetLastError();
    failure->closedPipe = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
    failure->reason = reasonText(error);
  }
  return false;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // argv is in the ANSI code page, which cannot hold every file name.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

bool openForReading(const std::string& path, File* file, std::string* reason) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all.
  std::wstring wide = wideFromUtf8(path);
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *reason = pathFailureReason(wide, GetLastError());
    return false;
  }
  *file = fileOf(handle);
  return true;
}

namespace {

// |emptying|: whether an existing file is cut to nothing.
CreateResult createForWriting(const std::string& path, bool emptying, File* file,
                              std::string* reason) {
  // OPEN_ALWAYS and then truncating, rather than CREATE_ALWAYS, so that an
  // existing hidden or system file is emptied like any other.
  std::wstring wide = wideFromUtf8(path);
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    *reason = pathFailureReason(wide, error);
    return error == ERROR_TOO_MANY_OPEN_FILES ? CreateResult::outOfHandles : CreateResult::failed;
  }
  // Only a file on disk has a length to cut; a device reached through a link
  // is written as it is, as O_TRUNC leaves it on POSIX.
  if (emptying && GetFileType(handle) == FILE_TYPE_DISK && !SetEndOfFile(handle)) {
    *reason = reasonText(GetLastError());
    CloseHandle(handle);
    return CreateResult::failed;
  }
  *file = fileOf(handle);
  return CreateResult::created;
}

}  // namespace

CreateResult createOrTruncate(const std::string& path, File* file, std::string* reason) {
  return createForWriting(path, true, file, reason);
}

CreateResult createOrOpen(const std::string& path, File* file, std::string* reason) {
  return createForWriting(path, false, file, reason);
}

bool createTemporaryFile(const std::string& directory, File* file, std::string* reason) {
  // Delete-on-close: the system removes the file when its last handle goes,
  // the process's end included. A name taken by another is tried again.
  const std::wstring folder = wideFromUtf8(directory.empty() ? "." : directory);
  const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
  DWORD error = ERROR_FILE_EXISTS;
  for (unsigned attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    const std::wstring path = folder + L"\\.clustsplit-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(GetTickCount64() + attempt);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *file = fileOf(handle);
      return true;
    }
    error = GetLastError();
  }
  *reason = reasonText(error);
  return false;
}

std::string environmentVariable(const char* name) {
  const std::wstring wide = wideFromUtf8(name);
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::string();
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide.c_str(), &value[0], size);
  value.resize(length < size ? length : 0);
  return utf8FromWide(value);
}

bool makeDirectories(const std::string& path, std::string* reason) {
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  size_t start = 0;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // \\server\share: the share is there or not, it cannot be made.
    start = 2;
    for (int part = 0; part < 2 && start < path.size(); ++part) {
      while (start < path.size() && !isSeparator(path[start])) ++start;
      if (part == 0 && start < path.size()) ++start;
    }
  } else if (path.size() >= 2 && path[1] == ':') {
    start = 2;  // the drive
  }
  for (size_t end = start + 1; end <= path.size(); ++end) {
    if (end < path.size() && !isSeparator(path[end])) continue;
    if (isSeparator(path[end - 1])) continue;  // the root, or a doubled separator
    bool existed = false;
    if (!makeDirectory(path.substr(0, end), &existed, reason)) return false;
  }
  return true;
}

PathKind kindOfPath(const std::string& path, std::string* reason) {
  DWORD attributes = GetFileAttributesW(wideFromUtf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                        error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH ||
                        error == ERROR_INVALID_DRIVE;
    if (reason != nullptr && !absent) *reason = reasonText(error);
    return PathKind::none;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::directory;
  return (attributes & FILE_ATTRIBUTE_DEVICE) ? PathKind::other : PathKind::regularFile;
}

int64_t readSome(File file, char* buffer, size_t size, std::string* reason) {
  DWORD got = 0;
  if (ReadFile(handleOf(file), buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &got,
               nullptr)) {
    return got;
  }
  DWORD error = GetLastError();
  // A pipe whose writer has closed ends like a file.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  *reason = reasonText(error);
  return -1;
}

int64_t readAt(File file, uint64_t offset, char* buffer, size_t size, std::string* reason) {
  // A read at an offset moves the position of a handle opened for
  // synchronous reads: it is put back.
  HANDLE handle = handleOf(file);
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    *reason = reasonText(GetLastError());
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const BOOL read =
      ReadFile(handle, buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &got, &at);
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  if (read || error == ERROR_HANDLE_EOF) return got;
  *reason = reasonText(error);
  return -1;
}

bool seekTo(File file, uint64_t offset, std::string* reason) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(handleOf(file), position, nullptr, FILE_BEGIN)) return true;
  *reason = reasonText(GetLastError());
  return false;
}

bool writeAll(File file, const char* data, size_t size, std::string* reason) {
  return writeHandle(handleOf(file), data, size, reason);
}

bool writeAt(File file, uint64_t offset, const char* data, size_t size, std::string* reason) {
  HANDLE handle = handleOf(file);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(std::min(size, kMaxTransfer)), &put, &at)) {
      *reason = reasonText(GetLastError());
      return false;
    }
    data += put;
    size -= put;
    offset += put;
  }
  return true;
}

bool makeDirectory(const std::string& path, bool* existed, std::string* reason) {
  *existed = false;
  const std::wstring wide = wideFromUtf8(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  // One that is there may refuse for another reason than that it is.
  if (isDirectory(wide)) {
    *existed = true;
    return true;
  }
  *reason = error == ERROR_ALREADY_EXISTS ? "not a directory" : reasonText(error);
  return false;
}

bool renameReplacing(const std::string& from, const std::string& to, std::string* reason) {
  if (MoveFileExW(wideFromUtf8(from).c_str(), wideFromUtf8(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  *reason = reasonText(GetLastError());
  return false;
}

void removeFile(const std::string& path) {
  DeleteFileW(wideFromUtf8(path).c_str());
}

void removeEmptyDirectory(const std::string& path) {
  RemoveDirectoryW(wideFromUtf8(path).c_str());
}

bool closeFile(File* file, std::string* reason) {
  if (!file->isOpen()) return true;
  BOOL closed = CloseHandle(handleOf(*file));
  file->handle = -1;
  if (!closed) {
    *reason = reasonText(GetLastError());
    return false;
  }
  return true;
}

int64_t fileSize(File file) {
  LARGE_INTEGER size;
  if (GetFileType(handleOf(file)) != FILE_TYPE_DISK || !GetFileSizeEx(handleOf(file), &size)) {
    return -1;
  }
  return size.QuadPart;
}

bool identifyPath(const std::string& path, FileIdentity* identity) {
  // No access asked, so a file open elsewhere or without read permission can
  // still be identified; backup semantics admit directories. Links are
  // followed, as FILE_FLAG_OPEN_REPARSE_POINT is not given.
  HANDLE handle = CreateFileW(wideFromUtf8(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  BOOL known = GetFileInformationByHandle(handle, &information);
  CloseHandle(handle);
  if (!known) return false;
  identity->volume = information.dwVolumeSerialNumber;
  identity->index =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

bool writeStdout(std::string_view text, WriteFailure* failure) {
  return writeStandard(STD_OUTPUT_HANDLE, text, failure);
}

bool writeStderr(std::string_view text) {
  return writeStandard(STD_ERROR_HANDLE, text, nullptr);
}

bool stderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// A process has at most one console, so two console handles share it.
bool stdoutSharesStderrTerminal() {
  DWORD mode = 0;
  return stderrIsTerminal() && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Writing to a closed pipe is an ordinary error on Windows; there is no signal.
void ignoreBrokenPipe() {}

// Files opened with CreateFileW never take the place of a standard handle.
void reserveStandardStreams() {}

void setUpAllocator() {
  // The Windows heap reserves no address space per thread, and grows and
  // shrinks as it sees fit.
}

size_t raiseOpenFileLimit() {
  // Handles from CreateFileW have no small per-process limit; this is past
  // the largest batch the run loop forms.
  return 8192;
}

namespace {

struct ThreadStart {
  void (*run)(void*);
  void* context;
};

DWORD WINAPI runThread(LPVOID start) {
  ThreadStart what = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  what.run(what.context);
  return 0;
}

}  // namespace

bool startThread(void (*run)(void*), void* context, Thread* thread) {
  ThreadStart* start = new (std::nothrow) ThreadStart{run, context};
  if (start == nullptr) return false;
  HANDLE handle = CreateThread(nullptr, kThreadStackBytes, runThread, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == nullptr) {
    delete start;
    return false;
  }
  thread->handle = reinterpret_cast<uintptr_t>(handle);
  return true;
}

void joinThread(Thread thread) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

uint64_t memoryLimit() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

size_t usableCpuCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  size_t count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

}  // namespace platform
