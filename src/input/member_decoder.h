// A compressed file's members (gzip members, xz streams, zstd frames,
// bzip2 streams) decoded one after another, as ByteSource reads them: on
// the reader's thread, or ahead of it on a thread of its own, which then
// decodes while the reader's caller works on what it was given.
#ifndef CLUSTSPLIT_INPUT_MEMBER_DECODER_H_
#define CLUSTSPLIT_INPUT_MEMBER_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/inflater.h"
#include "input/input_format.h"
#include "platform/platform.h"

class ReadObserver;

// Where a decoder starts: the file, of a compressed |format|, and the
// bytes already read from its offset |offset| on; the file's position is
// right after them, and |fileEnded| says whether a read found its end.
// |progress|, when given, is told of every block read from the file after
// them.
struct DecoderStart {
  platform::File file;
  InputFormat format = InputFormat::gzip;
  InflateBackEnd backEnd = InflateBackEnd::zlib;  // gzip's; zlib is the reference
  size_t fileReadBytes = 0;
  ReadObserver* progress = nullptr;
  std::vector<char> firstBlock;
  uint64_t offset = 0;
  bool fileEnded = false;
  // Set when another decoder delivered |firstMemberDelivered| bytes of the
  // gzip member at the file's start and then stopped: zlib inflates that
  // member again from the start, reading the file again up to |offset|,
  // and gives what follows those bytes, and its report.
  bool replayFirstMember = false;
  uint64_t firstMemberDelivered = 0;
};

class MemberDecoder {
 public:
  explicit MemberDecoder(DecoderStart start);
  ~MemberDecoder();
  MemberDecoder(const MemberDecoder&) = delete;
  MemberDecoder& operator=(const MemberDecoder&) = delete;

  // As ByteSource::read: up to |size| decoded bytes, 0 at the end, or -1
  // with error() saying why.
  int64_t read(char* buffer, size_t size);
  const std::string& error() const { return error_; }
  // Tells |progress|, none when null, of the blocks read from now on.
  void reportTo(ReadObserver* progress);

 private:
  struct State;
  struct Step;

  int64_t readFile(char* buffer, size_t size);
  bool refill();
  bool replayMember();
  void startMember();
  Step inflateStep();
  void memberNotWhole(const std::string& reason);
  void takeOverWithReference();

  std::unique_ptr<State> s_;
  std::string error_;
};

// A MemberDecoder run ahead of the reader on a thread of its own.
class DecodingAhead {
 public:
  // Takes |decoder| over, to decode ahead, its progress told to |progress|,
  // when given, on the reader's thread; null, with |decoder| as it was,
  // when no thread could be started.
  static std::unique_ptr<DecodingAhead> start(std::unique_ptr<MemberDecoder>& decoder,
                                              ReadObserver* progress);
  // Stops the decoding, if it has not finished, and waits for it.
  ~DecodingAhead();
  DecodingAhead(const DecodingAhead&) = delete;
  DecodingAhead& operator=(const DecodingAhead&) = delete;

  // As MemberDecoder::read, waiting for the bytes; memory running out on
  // the decoding thread is thrown again here.
  int64_t read(char* buffer, size_t size);
  // Or takes the next decoded bytes not read yet whole, as
  // DecodedQueue::take does; false at the end, or once the decoding failed
  // (read() then says so).
  bool take(std::vector<char>& into, size_t* begin, size_t* size);
  const std::string& error() const;

  struct Shared;

 private:
  explicit DecodingAhead(std::unique_ptr<Shared> shared);

  std::unique_ptr<Shared> shared_;
};

#endif  // CLUSTSPLIT_INPUT_MEMBER_DECODER_H_
