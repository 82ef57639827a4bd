// Crash-safe replacement of the configuration file and bounded reading.

#include "core/config/config_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/unit/config/config_test_support.hpp"

namespace kestrix {
namespace {

using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises the replacement of a configuration file's contents, and reading one back, on real
// files in a temporary directory that each test creates for itself. The replacement tests look
// past the text at the permission bits and at the number of directory entries, because a forgotten
// temporary file shows up as one entry too many. Failures come from real conditions of the system:
// a file-size limit, a read-only mode, a missing path, a FIFO.
std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(ReplaceFileContents, KeepsPermissionBitsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string p = dir.file("config.toml");
    // 0664 has a group-write bit that the common umask 022 clears at creation, so a new file that
    // relied on its creation mode alone would come out as 0644.
    for (unsigned mode : {0600u, 0640u, 0664u}) {
        write_file(p, "old content that is longer than the new one\n");
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        ASSERT_TRUE(replace_file_contents(p, "new\n"));
        EXPECT_EQ(read_file(p), "new\n");
        EXPECT_EQ(mode_of(p), mode);
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

TEST(ReplaceFileContents, ASymbolicLinkStaysALink) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "dotfiles");
    const std::string target = dir.file("dotfiles/config.toml");
    const std::string link = dir.file("config.toml");
    write_file(target, "old\n");
    ::chmod(target.c_str(), 0640);
    // The link text is relative and resolves against the directory holding the link, not the
    // working directory of the test.
    std::filesystem::create_symlink("dotfiles/config.toml", link);

    ASSERT_TRUE(replace_file_contents(link, "new\n"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(entries_in(dir.path() / "dotfiles"), 1u);
}

TEST(ReplaceFileContents, FailureLeavesTheOldFileUntouched) {
    TempDir dir;
    const std::string p = dir.file("config.toml");
    const std::string old = "[broker]\nbase_url = \"u\"\nusername = \"a\"\npassword = \"b\"\n";
    write_file(p, old);

    // Not a regular file, or missing.
    EXPECT_FALSE(replace_file_contents(dir.path().string(), "x"));
    EXPECT_FALSE(replace_file_contents(dir.file("missing.toml"), "x"));

    // The disk fills up while the new content is written: simulated with a file-size limit.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default; once ignored, the oversized write fails with EFBIG
    // instead, the error expected below.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is checked only after limit and handler are back, since a failing ASSERT returns
    // at once and would leave both changed for later tests.
    auto r = replace_file_contents(p, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large");

    EXPECT_EQ(read_file(p), old);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplaceFileContents, ReadOnlyFileIsNotReplaced) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir dir;
    const std::string p = dir.file("config.toml");
    write_file(p, "old\n");
    ::chmod(p.c_str(), 0444);
    // A rename needs write permission on the directory, not on the file, so the refusal has to
    // come from looking at the file's own permissions.
    EXPECT_FALSE(replace_file_contents(p, "new\n"));
    EXPECT_EQ(read_file(p), "old\n");
}

TEST(ReadTextFile, LimitAndEncoding) {
    TempDir dir;
    const std::string p = dir.file("f");
    write_file(p, "0123456789");
    // The limit is inclusive: ten bytes pass with 10 and fail with 9.
    EXPECT_EQ(read_text_file(p, 10), "0123456789");
    EXPECT_FALSE(read_text_file(p, 9));
    write_file(p, "ok \xc3\xa9");
    EXPECT_EQ(read_text_file(p), "ok \xc3\xa9");
    // 0xC3 opens a two-byte sequence whose second byte is absent.
    write_file(p, "bad \xc3");
    EXPECT_EQ(read_text_file(p).error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(dir.file("missing")).error(), "No such file or directory");
}

// Neither replacement writes into what is not a regular file, nor waits for a FIFO's reader.
TEST(ReplaceFileContents, AFifoIsNotWrittenInto) {
    TempDir dir;
    const std::string fifo = dir.file("config.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link.toml");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::string& path : {fifo, link}) {
        EXPECT_EQ(replace_file_contents(path, "x").error(), "not a regular file") << path;
        EXPECT_FALSE(rewrite_file_in_place(path, "x")) << path;
    }
    struct stat st {};
    // lstat does not follow links, so it shows what now sits at the path itself.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

}  // namespace
}  // namespace kestrix
