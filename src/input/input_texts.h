// The texts an input's bytes give rise to, as ByteSource::error() hands
// them out: why a format is not read and what to do about it, and why
// reading stopped. They are worded here, beneath the console, because the
// byte source gives them; the run puts the input's path before each
// ("m.txt.xz: xz-compressed; ...").
#ifndef CLUSTSPLIT_INPUT_INPUT_TEXTS_H_
#define CLUSTSPLIT_INPUT_INPUT_TEXTS_H_

#include <string>

#include "input/input_format.h"

// Why an input of |format| is not read, and what to do about it.
std::string formatRefusal(InputFormat format);

// Why an HDF5 file read as a stream, from a pipe, is not read: its reader
// needs to seek in it.
std::string hdf5StreamRefusal();

// Why an input compressed in the |outer| format whose content is of the
// compressed |inner| format (gzip, xz, bzip2, zstd or zip) or an HDF5 file
// is not read, and what to do.
std::string compressedInsideRefusal(InputFormat outer, InputFormat inner);

// "read error: REASON": reading failed with the system's |reason|.
std::string readErrorProblem(const std::string& reason);

// "corrupt gzip data: REASON" for the compressed |format|, |reason| in its
// library's words.
std::string corruptDataProblem(InputFormat format, const std::string& reason);

// Why an input file, one of several a matrix is read from, gives nothing:
// "cannot be opened: REASON".
std::string unopenedFileProblem(const std::string& reason);

#endif  // CLUSTSPLIT_INPUT_INPUT_TEXTS_H_
