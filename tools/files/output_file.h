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
//  - a name with nothing at it (not even a symlink) is created at once, as
//    the shell's ">" creates it (mode 0666 less the umask) but exclusively, so
//    the name is the run's from the start and nobody else can take it; the
//    data goes straight into that file, and nothing is left to do at the end;
//  - any other name is opened as the shell's ">" opens it for the same user
//    (the kernel follows a symlink, or refuses to in a sticky directory), but
//    without truncating. A character device or a FIFO is then written
//    directly; a block device, a socket or a directory is refused;
//  - an old regular file is replaced by whole data only, and only once it is
//    written: until then the data goes to a temporary file beside the name.
//    Where the name is the file itself (one link, not reached through a
//    symlink) Commit renames the temporary file over it with the file's
//    owner, group and mode; otherwise, or where the replacement cannot have
//    those, Commit reserves the data's space in the file (fallocate) before
//    the first byte there changes, and copies the data in. Where no file can
//    be made beside the name, or the space cannot be reserved (no room, or a
//    file system that cannot reserve), the old file stays as it was.
// What a run made and has not committed (its new file, or its temporary file)
// is removed by Abandon, the destructor, or a signal that ends the run (a
// signal ignored at start stays ignored). Once the data is written, a final
// step that fails never removes it: it stays under a name the sentence gives.
// Temporary files are named .NAME.velkio-XXXXXX and locked while their run
// lives; a run removes those of its user that no run holds any more. Data
// kept after a failed replacement is renamed NAME.velkio-XXXXXX, which no run
// removes.
// A streamed acquisition commits what it holds when it is stopped (see
// stream.h): it holds the ending signals back and takes them between blocks,
// so the handler that removes the run's file never runs meanwhile.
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
  // Makes the written data the file's content: the whole data, or what a
  // stopped run kept. Throws Failure.
  void Commit();
  // Ends a run whose writing failed after the data now in the file, a whole
  // document cut short, which a new file keeps: an old file keeps its own
  // content, and the data is kept beside it as NAME.velkio-XXXXXX. Returns
  // the path that holds the data.
  std::string KeepWritten();
  // Gives up after writing to stream() failed with error: what the run made
  // goes, an old file stays as it was. Throws Failure.
  [[noreturn]] void Abandon(int error);

 private:
  // kNew: the file the run created at the name, written directly; kReplace: a
  // temporary file renamed over the name; kInPlace: a temporary file copied
  // into the file; kDirect: a FIFO, a device or a descriptor, written as it is.
  enum class Mode { kNew, kReplace, kInPlace, kDirect };

  void OpenDescriptor(int number);
  void OpenNamed();
  bool OpenNew();
  void OpenTarget();
  [[noreturn]] void RefuseKind();
  void OpenBeside();
  void Made(int fd, const std::string &name);
  void Stream(int fd, const char *mode);
  void CommitNew();
  void CommitReplace();
  void CommitInPlace();
  std::string KeepAside();
  [[noreturn]] void FailKeeping(const std::string &cause);
  void Discard();
  [[noreturn]] void FailWith(int error);

  std::string path_;
  Mode mode_ = Mode::kDirect;
  int dir_fd_ = -1;        // the directory of the name, held open
  std::string name_;       // the name's last component, in that directory
  int target_fd_ = -1;     // kInPlace, kReplace: the file the kernel opened for the name
  struct stat target_ {};  // its status then
  std::string made_name_;  // what the run made in that directory and has not committed
  struct stat made_ {};    // its status, so that only that file is ever removed
  std::FILE *stream_ = nullptr;
};

}  // namespace velk::tool
