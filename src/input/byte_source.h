// The bytes of an input file, decoded on the way when the file is gzip-,
// xz-, zstd- or bzip2-compressed (the last three where the build has their
// libraries). The format is recognised by the file's first bytes, never by
// its name; concatenated members or streams read as one stream, and formats
// clustsplit does not read (input_format.h) are refused, as is a compressed
// file inside a compressed one: one layer of compression is read. A source may instead
// hand out text that a generator makes on demand, for inputs that stand for a
// text they do not hold.
#ifndef CLUSTSPLIT_INPUT_BYTE_SOURCE_H_
#define CLUSTSPLIT_INPUT_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/gzip_chunks.h"
#include "input/inflater.h"
#include "input/input_format.h"
#include "platform/platform.h"

// Told of the bytes an input gives as they are read, a block at a time: the
// progress line follows the reading this way.
class ReadObserver {
 public:
  virtual void bytesRead(uint64_t bytes) = 0;

 protected:
  ~ReadObserver() = default;
};

// Makes text block by block: fills |buffer| with up to |size| bytes (at
// least one while any are left) and returns how many, 0 at the end.
class TextGenerator {
 public:
  virtual ~TextGenerator() = default;
  virtual size_t generate(char* buffer, size_t size) = 0;
};

// The most bytes one read of a compressed file asks for.
constexpr size_t kCompressedReadBytes = 256 * 1024;

class DecodingAhead;
class MemberDecoder;
struct DecoderStart;
class SizedGzipMembers;

class ByteSource {
 public:
  // |file|, read from its start, may be none: the source is then empty.
  // |progress|, when given, is told of every block read from the file. A
  // gzip file is inflated by |backEnd|, the fastest there is unless a test
  // asks for another; whichever it is, a damaged or truncated file gives the
  // bytes and the report that zlib gives. Other compressed formats have one
  // decoder each. Tests may have the file read
  // in smaller pieces than |fileReadBytes|, at least 1, to cut it anywhere.
  // With |inflateThreads|, the threads the caller may use, above 1, gzip
  // members that say their size are inflated ahead of the reads on a share
  // of them (gzip_members.h), as is a regular file's first gzip member
  // otherwise (gzip_chunks.h), and xz, zstd and bzip2 are decoded ahead on
  // a thread of their own (member_decoder.h).
  // Tests may cut the first member into smaller chunks (|chunks|).
  explicit ByteSource(platform::File file = {}, ReadObserver* progress = nullptr,
                      InflateBackEnd backEnd = inflateBackEnds().front(),
                      size_t fileReadBytes = kCompressedReadBytes, size_t inflateThreads = 1,
                      const GzipChunkSettings& chunks = {});
  // The text |generator| makes; |progress| is told of every block made.
  explicit ByteSource(std::unique_ptr<TextGenerator> generator, ReadObserver* progress = nullptr);
  // A source over a file that could not be opened for |reason|: its reads
  // fail, error() saying so ("cannot be opened: ...").
  static ByteSource unopened(const std::string& reason);
  ~ByteSource();
  ByteSource(ByteSource&&) noexcept;
  ByteSource& operator=(ByteSource&&) noexcept;

  // Reads up to |size| bytes of content. Returns the number read, 0 at the
  // end, or -1 when reading failed, the compressed data is damaged or the
  // format is refused; error() then says why ("read error: ...", "corrupt
  // gzip data: ...", "xz-compressed; ..."). The content before damage is
  // delivered first, the same whatever sizes the reads ask for.
  int64_t read(char* buffer, size_t size);
  // Or, where bytes are decoded ahead in chunks (by SizedGzipMembers or
  // DecodingAhead), takes the next chunk's bytes whole, as
  // DecodedQueue::take does, with its headroom before them to fill; false
  // when the source has no chunk to give now, and read() is to be asked
  // instead: it gives the rest, and tells the end or the error.
  bool takeDecoded(std::vector<char>& into, size_t* begin, size_t* size);
  const std::string& error() const { return error_; }

  // The input's format, known once the first read has been made.
  InputFormat format() const { return format_; }
  // The format, reading the input's first bytes for it when no read has yet;
  // the content is still all to be read.
  InputFormat readFormat();

  // The file, once the first read has been made, when the content is its
  // bytes as they are and may be read at any offset (platform::readAt): a
  // regular file of text, not compressed. None otherwise.
  platform::File plainFile() const;
  ReadObserver* progress() const { return progress_; }

 private:
  int64_t readFile(char* buffer, size_t size);
  void start();
  void startDecoding(std::vector<char> firstBlock, uint64_t offset, bool fileEnded);
  DecoderStart decoderStart(uint64_t offset) const;
  void decodeAfterChunks();
  void decodeAheadWhenThreadsAllow();
  int64_t decodeInto(char* buffer, size_t size);
  int64_t decodeStaged(char* buffer, size_t size);
  void refuseCompressedContent();

  platform::File file_;
  ReadObserver* progress_;
  InflateBackEnd backEnd_;
  size_t fileReadBytes_;
  size_t inflateThreads_ = 1;
  GzipChunkSettings chunkSettings_;
  bool started_ = false;
  InputFormat format_ = InputFormat::text;
  std::vector<char> head_;  // the first bytes, read to tell the format
  size_t headServed_ = 0;
  std::unique_ptr<SizedGzipMembers> members_;  // inflating ahead, until they stop
  std::unique_ptr<GzipChunks> chunks_;         // or the first member, likewise
  std::unique_ptr<MemberDecoder> decoding_;    // then, or else, one member after another,
  std::unique_ptr<DecodingAhead> ahead_;       // which may be running ahead
  std::vector<char> staging_;                  // see decodeStaged
  std::unique_ptr<TextGenerator> generator_;
  std::string error_;
};

#endif  // CLUSTSPLIT_INPUT_BYTE_SOURCE_H_
