// The careful output file: what --output (or sim --save) names, written in full
// or not at all, and the ending signals held back around it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace velk::tool {

// The cause of a failed write or open, as a sentence fragment ("no space left
// on the device").
std::string Cause(int error);

// The file --output (or sim --save) names, written as a careful tool writes it:
//  - /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N and /proc/self/fd/N are
//    written through that descriptor, at its offset and in its append mode;
//  - a name with nothing at it (not even a symlink) gets a new file, made
//    beside it and renamed there by Commit: the name stays free until then;
//  - any other name is opened as the shell's ">" opens it for the same user
//    (the kernel follows a symlink, or refuses to in a sticky directory), but
//    without truncating. A character device or a FIFO is then written
//    directly; a block device, a socket or a directory is refused;
//  - a regular file is written in full or not at all. Where the name is the
//    file itself (one link, not reached through a symlink), the data goes to
//    a temporary file beside it, renamed over it by Commit with the file's
//    owner, group and mode. Otherwise, or where the replacement cannot have
//    those, the data is spooled beside the name and copied into the file the
//    kernel opened once its space is reserved; where nothing can be made
//    beside the name, it is written into the file directly.
// A temporary file not committed is removed, by the destructor or by a signal
// that ends the run (a signal ignored at start stays ignored).
// Temporary files are named .NAME.velkio-XXXXXX and locked while their run
// lives; a run removes those of its user that no run holds any more.
// A streamed acquisition commits what it holds when it is stopped (see
// stream.h): it holds the ending signals back and takes them between blocks,
// so the handler that removes the temporary file never runs meanwhile.
// Every failure names the path and the cause.
class OutputFile;

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, those not ignored
// when it is made (a signal ignored at start stays ignored: under nohup,
// SIGHUP ends nothing). A held signal that arrives stays pending: Take()
// takes it without running a handler, else it is delivered as the holder
// ends.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld &) = delete;
  EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

  // The number of a held signal that has arrived, now taken; 0 if none.
  int Take();

 private:
  sigset_t held_;
  sigset_t previous_;
};

class OutputFile {
 public:
  explicit OutputFile(const std::string &path);  // throws Failure
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  std::FILE *stream() { return stream_; }
  // Makes the written data the file's content. Throws Failure.
  void Commit();
  // Gives up after writing to stream() failed with error. Throws Failure.
  [[noreturn]] void Abandon(int error);

 private:
  // kReplace: a temporary file renamed over the name; kInPlace: a spool
  // copied into the file; kThrough: the file itself, cut at the end of the
  // data; kDirect: a FIFO, a device or a descriptor, written as it is.
  enum class Mode { kReplace, kInPlace, kThrough, kDirect };

  void OpenDescriptor(int number);
  void OpenNamed();
  void OpenFresh();
  void OpenTarget();
  [[noreturn]] void RefuseKind();
  bool OpenReplacement();
  void OpenSpool();
  void Stream(int fd, const char *mode);
  void CommitReplace();
  void CommitInPlace();
  void CommitThrough();
  void Discard();
  [[noreturn]] void FailWith(int error);

  std::string path_;
  Mode mode_ = Mode::kDirect;
  int dir_fd_ = -1;        // the directory of the name, held open
  std::string name_;       // the name's last component, in that directory
  int target_fd_ = -1;     // the file the kernel opened for the name
  struct stat target_ {};  // its status then
  bool fresh_ = false;     // kReplace: there was nothing at the name
  std::string temp_name_;  // kReplace: the temporary file beside the name
  std::FILE *stream_ = nullptr;
};

}  // namespace velk::tool
