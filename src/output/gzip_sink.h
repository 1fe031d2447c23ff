// Gzip-compressed outputs: the text cut into gzip members of at most
// kGzipMemberText bytes each, as bgzip writes them (each member says its
// own size, and an empty member ends the file), so that a reader may
// inflate them in parallel. Deflated at a fast level, with ISA-L where the
// build has it, else with zlib.
#ifndef CLUSTSPLIT_OUTPUT_GZIP_SINK_H_
#define CLUSTSPLIT_OUTPUT_GZIP_SINK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/output_sink.h"

// The text of one member at most: bgzip's, so that a member, compressed,
// always fits the 64 KiB its size field can say.
constexpr size_t kGzipMemberText = 0xff00;

enum class DeflateBackend { isal, zlib };

// ISA-L when the build has it, else zlib.
DeflateBackend defaultDeflateBackend();
// Whether the build has ISA-L's deflate.
bool haveIsalDeflate();

// Compresses texts of at most kGzipMemberText bytes into gzip members.
class GzipMembers {
 public:
  explicit GzipMembers(DeflateBackend backend);
  ~GzipMembers();
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  // Appends to |out| the member that holds the |size| bytes at |data|.
  void addMember(const char* data, size_t size, std::string* out);

  // The empty member that ends a file, as bgzip ends one.
  static const std::string& endMember();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The CRC-32 of gzip, of |size| bytes at |data|, going on from |crc|.
uint32_t gzipCrc(uint32_t crc, const char* data, size_t size);

// The text gzip-compressed into |to|, on the thread that writes it.
std::unique_ptr<OutputSink> gzipSink(std::unique_ptr<OutputSink> to,
                                     DeflateBackend backend = defaultDeflateBackend());

#endif  // CLUSTSPLIT_OUTPUT_GZIP_SINK_H_
