// Inflating gzip members, behind one interface with two back ends: ISA-L's
// igzip, several times faster, where the build found it, and zlib everywhere.
// zlib is the reference: what it delivers of a damaged or truncated member,
// and its words for the damage ("incorrect data check", "incorrect header
// check", ...), are what is reported. A faster back end only finds that a
// member is not whole; ByteSource has zlib inflate that member again.
#ifndef CLUSTSPLIT_INPUT_INFLATER_H_
#define CLUSTSPLIT_INPUT_INFLATER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

enum class InflateBackEnd { zlib, isal };

// What one call works on; inflate() advances both sides past what it used.
struct InflateBuffers {
  const unsigned char* in = nullptr;
  size_t inSize = 0;
  char* out = nullptr;
  size_t outSize = 0;
};

enum class InflateStatus {
  more,       // went as far as the buffers allow; the member goes on
  memberEnd,  // the member and its trailer are complete
  damaged,    // for zlib, damage() says what is wrong
};

class Inflater {
 public:
  virtual ~Inflater() = default;
  // Forgets the member so far: the next input starts a new member's header.
  virtual void reset() = 0;
  virtual InflateStatus inflate(InflateBuffers& buffers) = 0;
  // zlib's reason for the last damaged status; empty for other back ends.
  const std::string& damage() const { return damage_; }

 protected:
  std::string damage_;
};

// The back ends this build has, the fastest first.
std::vector<InflateBackEnd> inflateBackEnds();

// An inflater of |backEnd|, which must be one of inflateBackEnds().
std::unique_ptr<Inflater> makeInflater(InflateBackEnd backEnd);

#endif  // CLUSTSPLIT_INPUT_INFLATER_H_
