// Safe access to the board for a tool that may run with more privilege than
// its caller (a file capability or setuid: the kernel's secure-execution
// mode): where it finds its libraries and its configuration, which base
// addresses it may drive, and giving up the privilege for good.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tool {

// Whether the kernel started the tool in secure-execution mode (AT_SECURE):
// it holds more privilege than the user who runs it.
bool SecureExecution();

// Whether this process is the hardware helper: the tool installed a second
// time, as velkio-hw in the velkio directory of the library directory, to
// drive the board for the members of its group. It runs hardware commands
// only; the ordinary tool runs everything, and the helper for --board hw.
bool IsHardwareHelper();

// Whether the process may use port I/O: CAP_SYS_RAWIO in its effective set
// (root's, or the helper's file capability).
bool HoldsRawio();

// Where the tool's installation keeps the hardware helper.
std::string HardwareHelperFile();

// For --board hw: unless this is the helper or holds CAP_SYS_RAWIO, executes
// the installed helper with the same arguments, from a descriptor reached as
// the library directory is (only root may change any component of its path).
// Returns, doing nothing, when the helper is not installed (a build tree).
// Throws Failure with one sentence when it may not be trusted or the kernel
// will not run it, as for a user outside its group.
void RunHardwareHelper(char *const argv[]);

// The directory the installed tool loads its libraries from: the install's
// library directory, found relative to the tool's own file (the helper's, for
// the helper).
std::string InstalledLibraryDir();

// The configuration file listing the base addresses of the boards fitted in
// the machine: velkio.conf in the install's configuration directory (for
// /usr, /etc/velkio.conf), found relative to the tool's own file.
std::string ConfigFile();

// The base addresses --board hw may drive, as read from the configuration.
struct AllowedBases {
  std::string path;
  bool used = false;  // the file exists and may be trusted
  std::vector<uint16_t> bases;
  std::vector<std::string> warnings;  // a file ignored, or lines of it
};

// The base the library drives after loading, allowed when no file says otherwise.
inline constexpr uint16_t kDefaultAllowedBase = 0x300;

// The bases a configuration's text lists, one or more a line, # starting a
// comment; each word that is not a base the hardware library can drive is
// left out with a warning naming path and the line. Any text is accepted.
void ParseAllowedBases(std::string_view text, AllowedBases &allowed);

// Reads path. A file others than root may write is ignored with a warning, as
// is a line that is not a base address the hardware library can drive.
// Without a usable file only kDefaultAllowedBase is allowed. With more
// privilege than the caller, the file is read through its directory's
// descriptor, every component from "/" only root's to change: anything else
// but a missing file throws Failure.
AllowedBases ReadAllowedBases(const std::string &path);

// Throws Failure, with one sentence naming the cause and the remedy, unless
// base may be driven: its window lies clear of the motherboard's ports and
// the configuration lists it. Prints the configuration's warnings. Asks for
// no privilege and touches no port.
void RequireAllowedBase(uint16_t base);

// Gives up, for good, every capability and any setuid or setgid identity the
// tool was started with; nothing outside secure-execution mode. Throws Failure
// if the privilege could not all be dropped.
void DropPrivilege();

}  // namespace velk::tool
