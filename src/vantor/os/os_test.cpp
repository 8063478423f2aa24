/*
 * Tests for file copying, mode rendering and path checking in a fresh temporary folder per
 * process. They cover copying large binary data into new and longer existing files, self-copies by
 * name and by hard link, refusals with their exact messages, and paths resolved through links in
 * two server folders without changing the process's directory.
 */
#include "vantor/os/os.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vantor::os {
namespace {

namespace fs = std::filesystem;

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("os_test_" + std::to_string(getpid()));
    // Removing first clears anything left by an earlier run with the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(CopyFileTest, CopiesBytes) {
  std::string bytes(300000, '\0');
  // Multiplying by 7 gives varied bytes, zeros included, so a copy that stopped at a zero byte or
  // altered any byte would differ.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write("src", bytes);
  // The destination "old" is longer than the source, so the comparison fails unless the copy
  // truncates it.
  write("old", std::string(500000, 'x'));

  for (const char* dest : {"new", "old"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(CopyFile(path("src"), path(dest)), std::nullopt);
    EXPECT_EQ(read(dest), bytes);  // an existing longer file is truncated
  }
  struct stat st;
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(CopyFileTest, SameFileIsLeftAlone) {
  write("src", "content");
  // A hard link has the source's device and inode under another name, so the copy is skipped by
  // identity, not by name.
  fs::create_hard_link(path("src"), path("link"));
  for (const char* dest : {"src", "link"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(CopyFile(path("src"), path(dest)), std::nullopt);
    EXPECT_EQ(read("src"), "content");
  }
}

TEST_F(CopyFileTest, Errors) {
  write("src", "content");
  fs::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ::chmod(path("dir").c_str(), 0755);

  struct Case {
    const char* source;
    const char* destination;
    std::string want;
  } cases[] = {
      {.source = "dir", .destination = "x",
       .want = "CopyFile: non-regular source file " + path("dir") + " (\"drwxr-xr-x\")"},
      {"src", "dir",
       "CopyFile: non-regular destination file " + path("dir") + " (\"drwxr-xr-x\")"},
      {"src", "fifo",
       "CopyFile: non-regular destination file " + path("fifo") + " (\"prw-------\")"},
      {"missing", "x", "stat " + path("missing") + ": No such file or directory"},
      {"src", "nodir/x", "open " + path("nodir/x") + ": No such file or directory"},
      {"src", "src/x", "stat " + path("src/x") + ": Not a directory"},
  };
  // For "nodir/x", stat fails with no such file, so the copy goes ahead and open fails. For
  // "src/x", stat itself fails because src is not a directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    auto err = CopyFile(path(c.source), path(c.destination));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, c.want);
  }
  // No case creates x: the directory source is refused before anything is opened.
  EXPECT_FALSE(fs::exists(path("x")));
}

TEST(ModeString, Forms) {
  struct Case {
    unsigned mode;
    const char* want;
  } cases[] = {
      {.mode = S_IFREG | 0644, .want = "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFIFO | 0600, "prw-------"},  {S_IFSOCK | 0777, "srwxrwxrwx"},
      {S_IFCHR | 0666, "crw-rw-rw-"},  {S_IFREG | S_ISUID | 0755, "-rwsr-xr-x"},
      {S_IFREG | S_ISGID | 0640, "-rw-r-S---"}, {S_IFDIR | S_ISVTX | 0777, "drwxrwxrwt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ModeString(c.mode), c.want);
  }
}

TEST_F(CopyFileTest, PathBelowWorkingDir) {
  fs::create_directories(dir_ / "app" / "logs");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "app" / "logs" / "a.log") << "x";
  std::ofstream(dir_ / "outside" / "secret.log") << "x";
  // out.log and outdir lead outside app through links; in.log is a relative link that stays
  // inside.
  fs::create_symlink(dir_ / "outside" / "secret.log", dir_ / "app" / "out.log");
  fs::create_symlink(dir_ / "outside", dir_ / "app" / "outdir");
  fs::create_symlink("logs/a.log", dir_ / "app" / "in.log");
  // The server's folder, not the process's: the test never changes directory.
  const std::string wd = (dir_ / "app").string();
  struct Case {
    const char* path;
    std::string want;  // the real path below app, or the start of the error
  };
  // The expected paths are canonical like the returned ones, so any link in the temporary folder's
  // own path is resolved on both sides.
  const std::string app = fs::canonical(dir_ / "app").string();
  const Case kCases[] = {
      {.path = "logs/a.log", .want = app + "/logs/a.log"},
      {"./logs//a.log", app + "/logs/a.log"},
      {"in.log", app + "/logs/a.log"},
      {"", "error: empty path"},
      {"/etc/passwd", "error: absolute path refused"},
      {"../outside/secret.log", "error: \"..\" in path refused"},
      {"logs/../logs/a.log", "error: \"..\" in path refused"},
      {"out.log", "error: path leads out of the working directory"},
      {"outdir/secret.log", "error: path leads out of the working directory"},
      {"missing.log", "error: missing.log: No such file or directory"},
      {".", "error: path leads out of the working directory"},
  };
  // The explicit length 12 keeps the zero byte and the "x" after it in the string.
  EXPECT_EQ(PathBelowWorkingDir(wd, std::string("logs/a.log\0x", 12)).errorText(),
            "path with a zero byte refused");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = PathBelowWorkingDir(wd, c.path);
    std::string got = r.ok() ? r.value : "error: " + r.errorText();
    // Only the prefix is compared, so an error text may carry more after the expected start.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

// Two servers' folders in one process: the same name is each one's own file.
TEST_F(CopyFileTest, PathBelowWorkingDirOfEachServer) {
  for (const char* app : {"one", "two"}) {
    fs::create_directories(dir_ / app / "logs");
    std::ofstream(dir_ / app / "logs" / "a.log") << app;
  }
  // The current directory is compared again at the end to show that the function never changes it.
  const fs::path cwd = fs::current_path();
  for (const char* app : {"one", "two"}) {
    SCOPED_TRACE(app);
    auto r = PathBelowWorkingDir((dir_ / app).string(), "logs/a.log");
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r.value, fs::canonical(dir_ / app / "logs" / "a.log").string());
  }
  EXPECT_EQ(PathBelowWorkingDir((dir_ / "gone").string(), "logs/a.log").errorText(),
            "working directory: No such file or directory");
  // An empty working directory fails in resolution with the system's invalid-argument text.
  EXPECT_EQ(PathBelowWorkingDir("", "logs/a.log").errorText(), "working directory: Invalid argument");
  EXPECT_EQ(fs::current_path(), cwd);
}

}  // namespace
}  // namespace vantor::os
