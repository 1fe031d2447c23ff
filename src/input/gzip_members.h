// Gzip members that say their own size, as bgzip writes them (the BC field
// of the header's extra field; clustsplit's --gzip outputs have it too),
// inflated on several threads ahead of the reader. Such a member can be cut
// from the file without inflating it, so the claims of an ordered pipeline
// read whole members and its workers inflate them side by side; the bytes
// are handed to the reader in file order.
//
// Only members that inflate whole, to their trailer's check and size, and
// end exactly where their size field says, are delivered this way. At the
// first member that does not (damage, a size that lies, the file ending
// inside it), or at the first bytes that are not such a member (another
// kind of member, NUL padding, anything else), the members stop: the reader
// gets the file's bytes from there on, to decode them one after another as
// it does any gzip file. What it delivers and reports is thus the same as if
// it had decoded the whole file itself.
#ifndef CLUSTSPLIT_INPUT_GZIP_MEMBERS_H_
#define CLUSTSPLIT_INPUT_GZIP_MEMBERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/inflater.h"
#include "platform/platform.h"

class ReadObserver;

// The size a member header at |bytes| gives its member, header and trailer
// included; 0 when the |size| bytes are not the start of a member header
// with a BC field (or hold too little of it to tell).
size_t sizedMemberBytes(const unsigned char* bytes, size_t size);

class SizedGzipMembers {
 public:
  // Starts inflating the members of |file| on a share of |threads|, the
  // threads the caller may use (half, at most two), on a thread of their
  // own however many that is: first
  // those in |head|, the bytes read from the file so far, which start at
  // its offset |headOffset|. |progress|, when given, is told of the bytes
  // read from the file, on the reader's thread. Null when no thread could
  // be started.
  static std::unique_ptr<SizedGzipMembers> start(platform::File file, std::vector<char> head,
                                                 uint64_t headOffset, ReadObserver* progress,
                                                 InflateBackEnd backEnd, size_t fileReadBytes,
                                                 size_t threads);
  // Stops the workers, if they have not finished, and waits for them.
  ~SizedGzipMembers();
  SizedGzipMembers(const SizedGzipMembers&) = delete;
  SizedGzipMembers& operator=(const SizedGzipMembers&) = delete;

  // Copies up to |size| inflated bytes to |buffer|, waiting for them;
  // returns how many, 0 once the members have stopped. Memory running out
  // on a worker is thrown again here.
  size_t read(char* buffer, size_t size);
  // Or takes the next inflated bytes not read yet whole, as
  // DecodedQueue::take does; false once the members have stopped.
  bool take(std::vector<char>& into, size_t* begin, size_t* size);

  // Once read() gave 0 or take() false: the bytes read from the file that the members did
  // not take, and the offset of the first of them; the file's position is
  // right after them. |fileEnded| says whether a read found its end.
  std::vector<char> takeRest(uint64_t* offset, bool* fileEnded);

  struct Shared;

 private:
  explicit SizedGzipMembers(std::unique_ptr<Shared> shared);

  std::unique_ptr<Shared> shared_;
};

#endif  // CLUSTSPLIT_INPUT_GZIP_MEMBERS_H_
