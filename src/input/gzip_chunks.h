// The first gzip member of a regular file inflated in chunks on several
// threads ahead of the reader, as GEO's and Cell Ranger's single-member
// .gz files need: one thread alone inflates slower than the split reads.
//
// The compressed bytes are cut into ranges of a fixed size. The claims of
// an ordered pipeline hand out the ranges; each worker finds the first
// deflate block that starts in its range (deflate_blocks.h) and decodes
// from there to the first block boundary past the range, not knowing the
// 32 KiB of text before it. In range order, each worker then takes the
// block boundary and the last 32 KiB of text its predecessor ended with.
// If its own decoding started there, it hands its own end and last 32 KiB
// on at once, and inflates its range again knowing the window (by ISA-L,
// where the build has it); if not (no block found, or found in the wrong
// place), it decodes from that boundary knowing the window, and hands on
// only then. The text is handed to the reader in order, its CRC checked
// against the trailer.
//
// zlib stays the reference. Wherever this decoding finds damage, the file
// ending inside the member or a trailer that does not match, it stops; the
// reader then has zlib inflate the member again from its start, giving
// what follows the bytes already delivered, and zlib's report, as if it had
// inflated the whole file itself.
#ifndef CLUSTSPLIT_INPUT_GZIP_CHUNKS_H_
#define CLUSTSPLIT_INPUT_GZIP_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/inflater.h"
#include "platform/platform.h"

class ReadObserver;

// How the member is cut: the compressed bytes of a range; and when it is
// inflated in chunks at all: when a compressed byte gives at most
// |mostRatio| bytes of text, on average over the file's first bytes, and
// the caller may use |leastThreads| (|leastThreadsWithZlib| where zlib
// inflates the file otherwise, as in a build without ISA-L). Beyond that
// ratio a range's text is so long that the few pieces memory allows in
// flight inflate no faster than one thread does, and with fewer threads
// the workers' two decodings of each range (the first three to four times
// slower than ISA-L) take longer than one thread inflating it: the file
// is then left to the reader. On 15 CPUs the split of a matrix of values
// that compresses 3.4:1 took, against ISA-L alone, 1.35× the time on 4
// threads, 0.94× on 8 and 0.93× on 15; against zlib alone, 0.70× on 4.
struct GzipChunkSettings {
  size_t chunkBytes = 128 * 1024;
  unsigned mostRatio = 8;
  size_t leastThreads = 8;
  size_t leastThreadsWithZlib = 4;
};

class GzipChunks {
 public:
  // Starts inflating the first member of |file|, a regular file whose
  // first bytes, read to tell its format, are |head| (the file's position
  // is right after them), by |backEnd| where it has a block inflater and
  // deflate_blocks.h otherwise, on a share of |threads|, the threads the caller
  // may use, on a thread of their own; |progress|, when given, is told of
  // the file's bytes after |head| on the reader's thread. Null when the
  // file is smaller than four ranges, its header is not one this decoding
  // takes, |settings| do not allow its ratio or the threads, or no thread
  // could be started.
  static std::unique_ptr<GzipChunks> start(platform::File file, const std::vector<char>& head,
                                           ReadObserver* progress, InflateBackEnd backEnd,
                                           size_t threads, const GzipChunkSettings& settings = {});
  // Stops the workers, if they have not finished, and waits for them.
  ~GzipChunks();
  GzipChunks(const GzipChunks&) = delete;
  GzipChunks& operator=(const GzipChunks&) = delete;

  // Copies up to |size| inflated bytes to |buffer|, waiting for them;
  // returns how many, 0 once the decoding has stopped. Memory running out
  // on a worker is thrown again here.
  size_t read(char* buffer, size_t size);
  // Or takes the next inflated bytes not read yet whole, as
  // DecodedQueue::take does; false once the decoding has stopped.
  bool take(std::vector<char>& into, size_t* begin, size_t* size);

  // Once read() gave 0 or take() false: how the decoding ended, the file's
  // position put where the reader is to read on.
  struct Ending {
    // The member inflated whole and matched its trailer: the file's bytes
    // go on at |offset| with |rest|, the bytes read from there on.
    bool whole = false;
    uint64_t offset = 0;
    std::vector<char> rest;
    // Otherwise: the member's first |delivered| bytes were delivered, and
    // the file's bytes before |offset| told to the progress.
    uint64_t delivered = 0;
  };
  Ending finish();

  struct Shared;

 private:
  explicit GzipChunks(std::unique_ptr<Shared> shared);

  std::unique_ptr<Shared> shared_;
};

#endif  // CLUSTSPLIT_INPUT_GZIP_CHUNKS_H_
