// Debug files (logs and dumps) on a disk that fills up or a file that may
// grow no further: a writer goes on without a file it can no longer write and
// says so once, naming the file and the system's reason. The helpers answer
// the errno of a failure, so that the reason is taken before anything else
// can change it.
//
// Thread-safety: free of shared state; a stream is used by one writer at a
// time.
#ifndef ORV_CORE_WRITE_FAILURE_H_
#define ORV_CORE_WRITE_FAILURE_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace orv {

// Appends `size` bytes to `file` and, with `flush`, hands the stream's
// buffer to the system; 0, or the errno of the write that failed.
int WriteToFile(FILE* file, const void* data, size_t size, bool flush);
// Hands the stream's buffer to the system; 0, or the errno of the failure.
int FlushFile(FILE* file);
// Closes `file`; 0, or the errno when its buffered bytes could not be
// written. The stream is closed in either case.
int CloseFile(FILE* file);
// The line a writer logs the first time `path` cannot be written:
// "write <path> failed: <reason>; going on without it".
std::string WriteFailureText(const std::string& path, int error);

}  // namespace orv

#endif  // ORV_CORE_WRITE_FAILURE_H_
