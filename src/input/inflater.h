// Inflating gzip members, behind one interface with two back ends: ISA-L's
// igzip, several times faster, where the build found it, and zlib everywhere.
// Both give the same bytes; a damaged member is reported in zlib's words
// ("incorrect data check", "incorrect header check", ...).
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
  damaged,    // damage() says what is wrong
};

class Inflater {
 public:
  virtual ~Inflater() = default;
  // Forgets the member so far: the next input starts a new member's header.
  virtual void reset() = 0;
  virtual InflateStatus inflate(InflateBuffers& buffers) = 0;
  const std::string& damage() const { return damage_; }

 protected:
  std::string damage_;
};

// The back ends this build has, the fastest first.
std::vector<InflateBackEnd> inflateBackEnds();

// An inflater of |backEnd|, which must be one of inflateBackEnds().
std::unique_ptr<Inflater> makeInflater(InflateBackEnd backEnd);

#endif  // CLUSTSPLIT_INPUT_INFLATER_H_
