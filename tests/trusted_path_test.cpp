// The tool's trusted opening of files: what it refuses, and that what it
// loads is what it checked even when the path changes in between. Needs root
// (the files must be root's) and a working directory only root may change.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/common.h"
#include "files/trusted.h"

namespace velk::tool {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char *kName = "libvelkio-sim.so.1";

class TrustedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the files must be root's: run as root";
    const Trusted here = OpenTrustedDirectory(fs::current_path().string());
    if (!here.fd.valid())
      GTEST_SKIP() << "the working directory is not one only root may change: " << here.problem;
    std::string pattern = (fs::current_path() / "trusted-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path Dir(const std::string &name, mode_t mode = 0755) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(mode));
    return dir;
  }

  fs::path root_;
};

TEST_F(TrustedPath, DirectoriesOthersMayChangeAreNamed) {
  const fs::path good = Dir("good/inner");
  Dir("open", 01777);
  Dir("open/inner");
  Dir("group", 0775);
  ASSERT_EQ(chown((root_ / "group").c_str(), 0, 12345), 0);
  Dir("groupofroot", 0775);
  Dir("theirs");
  ASSERT_EQ(chown((root_ / "theirs").c_str(), kNobody, 0), 0);
  fs::create_directory_symlink(good, root_ / "link");
  std::ofstream(root_ / "file") << "";

  struct Case {
    std::string path;
    std::string problem;  // empty: trusted
    bool missing = false;
  };
  const std::string r = root_.string();
  const Case cases[] = {
      {r + "/good/inner", ""},
      {r + "/groupofroot", ""},  // a group that may write it must be root's
      {r + "/open/inner", r + "/open may be changed by others than root (owner uid 0, group gid 0, "
                              "mode 1777)"},
      {r + "/group", r + "/group may be changed by others than root (owner uid 0, group gid "
                         "12345, mode 0775)"},
      {r + "/theirs", r + "/theirs may be changed by others than root (owner uid 65534"},
      {r + "/link", r + "/link is a symbolic link"},
      {r + "/link/inner", r + "/link is a symbolic link"},
      {r + "/file/inner", r + "/file is not a directory"},
      {r + "/good/../good", "goes up a directory with '..'"},
      {"relative/path", "is not an absolute path"},
      {r + "/good/absent", "", true},
      // Nothing can be used past a missing component, trusted or not.
      {r + "/open/absent/more", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const Trusted got = OpenTrustedDirectory(c.path);
    EXPECT_EQ(got.missing, c.missing);
    EXPECT_EQ(got.fd.valid(), c.problem.empty() && !c.missing);
    if (c.problem.empty())
      EXPECT_EQ(got.problem, "");
    else
      EXPECT_NE(got.problem.find(c.problem), std::string::npos) << got.problem;
  }
}

TEST_F(TrustedPath, FilesAreCheckedOnTheirDescriptor) {
  const fs::path dir = Dir("dir");
  std::ofstream(dir / "good") << "x";
  std::ofstream(dir / "writable") << "x";
  fs::permissions(dir / "writable", fs::perms(0646));
  std::ofstream(dir / "theirs") << "x";
  ASSERT_EQ(chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
  fs::create_symlink("/proc/sys/net/core/somaxconn", dir / "proclink");
  fs::create_symlink(dir / "good", dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "subdir");

  const Trusted opened = OpenTrustedDirectory(dir.string());
  ASSERT_TRUE(opened.fd.valid()) << opened.problem;
  const std::string d = dir.string();
  const std::pair<std::string, std::string> cases[] = {
      {"good", ""},
      {"writable", d + "/writable may be changed by others than root"},
      {"theirs", d + "/theirs may be changed by others than root (owner uid 65534"},
      {"proclink", d + "/proclink is a symbolic link"},
      {"link", d + "/link is a symbolic link"},
      {"fifo", d + "/fifo is not a regular file"},  // and the open does not wait for a writer
      {"subdir", d + "/subdir is not a regular file"},
      {"../dir/good", "is not a file name"},
  };
  for (const int flags : {O_RDONLY, O_PATH}) {
    for (const auto &[name, problem] : cases) {
      SCOPED_TRACE(name + (flags == O_PATH ? " (O_PATH)" : ""));
      const Trusted got = OpenTrustedFile(opened.fd.get(), d, name, flags);
      EXPECT_FALSE(got.missing);
      EXPECT_EQ(got.fd.valid(), problem.empty()) << got.problem;
      EXPECT_NE(got.problem.find(problem), std::string::npos) << got.problem;
    }
  }
  EXPECT_TRUE(OpenTrustedFile(opened.fd.get(), d, "absent", O_RDONLY).missing);
}

// The race an attacker would run against a privileged load, made certain: the
// path is changed at each step between the check and the load. The library
// loaded must be the one checked, never the one that the path leads to now.
TEST_F(TrustedPath, TheLoadedLibraryIsTheCheckedOne) {
  enum class Swap { kExchangeDirectories, kDirectoryBecomesLink, kFileReplaced };
  const struct {
    LoadStep step;
    Swap swap;
  } cases[] = {
      {LoadStep::kDirectoryWalked, Swap::kExchangeDirectories},
      {LoadStep::kDirectoryWalked, Swap::kDirectoryBecomesLink},
      {LoadStep::kDirectoryWalked, Swap::kFileReplaced},
      {LoadStep::kLibraryOpened, Swap::kExchangeDirectories},
      {LoadStep::kLibraryOpened, Swap::kDirectoryBecomesLink},
      {LoadStep::kLibraryOpened, Swap::kFileReplaced},
  };
  int number = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE("case " + std::to_string(number));
    const fs::path base = Dir("race" + std::to_string(number++));
    const fs::path checked = base / "lib";
    const fs::path theirs = base / "theirs";
    fs::create_directory(checked);
    fs::create_directory(theirs);
    fs::copy_file(VELKIO_TEST_SIM_LIBRARY, checked / kName);
    fs::copy_file(VELKIO_TEST_MARKING_LIBRARY, theirs / kName);
    const fs::path mark = base / "mark";
    setenv("VELKIO_TEST_MARK", mark.c_str(), 1);

    bool swapped = false;
    auto swap = [&](LoadStep step) {
      if (step != c.step) return;
      swapped = true;
      switch (c.swap) {
        case Swap::kExchangeDirectories:
          ASSERT_EQ(renameat2(AT_FDCWD, checked.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE),
                    0);
          break;
        case Swap::kDirectoryBecomesLink:
          fs::rename(checked, base / "old");
          fs::create_directory_symlink(theirs, checked);
          break;
        case Swap::kFileReplaced:
          fs::rename(theirs / kName, checked / kName);
          break;
      }
    };
    void *handle = LoadTrustedLibrary(checked.string(), kName, swap);
    ASSERT_TRUE(swapped);
    ASSERT_NE(handle, nullptr);
    // The simulated library has the board's controls; the stand-in has none,
    // and would have left its mark when loaded.
    EXPECT_NE(dlsym(handle, "velk_sim_attach"), nullptr);
    EXPECT_FALSE(fs::exists(mark));
    // What the path leads to now is the stand-in: loading it by name leaves the mark.
    if (number == 1) {
      void *now = dlopen((checked / kName).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(now, nullptr) << dlerror();
      EXPECT_TRUE(fs::exists(mark));
    }
  }
}

TEST_F(TrustedPath, AnUntrustedLibraryIsRefusedInOneSentence) {
  const fs::path dir = Dir("lib", 0777);
  fs::copy_file(VELKIO_TEST_SIM_LIBRARY, dir / kName);
  try {
    LoadTrustedLibrary(dir.string(), kName);
    FAIL() << "loaded";
  } catch (const Failure &failure) {
    EXPECT_EQ(std::string(failure.what()),
              "refusing to load " + (dir / kName).string() +
                  " with more privilege than the caller has: " + dir.string() +
                  " may be changed by others than root (owner uid 0, group gid 0, mode 0777).");
  }
}

// The SONAME link to the file of the version, as installs make it, is
// followed in the directory checked; a link that leaves it is refused.
TEST_F(TrustedPath, OnlyALinkBesideTheLibraryIsFollowed) {
  const fs::path dir = Dir("lib");
  fs::copy_file(VELKIO_TEST_SIM_LIBRARY, dir / "libvelkio-sim.so.1.0.0");
  fs::create_symlink("libvelkio-sim.so.1.0.0", dir / kName);
  void *handle = LoadTrustedLibrary(dir.string(), kName);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(dlsym(handle, "velk_sim_attach"), nullptr);

  const fs::path elsewhere = Dir("elsewhere");
  fs::create_symlink("../lib/libvelkio-sim.so.1.0.0", elsewhere / kName);
  const fs::path chained = Dir("chained");
  fs::copy_file(VELKIO_TEST_SIM_LIBRARY, chained / "real");
  fs::create_symlink("real", chained / "middle");
  fs::create_symlink("middle", chained / kName);
  const std::pair<fs::path, std::string> refused[] = {
      {elsewhere, (elsewhere / kName).string() + " is a symbolic link to another directory"},
      {chained, (chained / "middle").string() + " is a symbolic link"},
  };
  for (const auto &[where, problem] : refused) {
    SCOPED_TRACE(where);
    try {
      LoadTrustedLibrary(where.string(), kName);
      ADD_FAILURE() << "loaded";
    } catch (const Failure &failure) {
      EXPECT_NE(std::string(failure.what()).find(problem), std::string::npos) << failure.what();
    }
  }
}

}  // namespace
}  // namespace velk::tool
