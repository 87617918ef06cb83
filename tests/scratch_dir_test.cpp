// The tests' scratch folders: new under TMPDIR whatever ran before, and gone
// with all they hold however the test that made them ends.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"

namespace kavio::test {
namespace {

namespace fs = std::filesystem;

// TMPDIR pointed at a folder of this test's own for as long as it lives.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* was = ::getenv("TMPDIR")) saved_ = was;
        ::setenv("TMPDIR", root_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    static size_t entries(const fs::path& dir) { return size_t(std::distance(fs::directory_iterator(dir), {})); }
    // Makes a folder with a file and a subfolder in it, then ends as `how` says.
    static fs::path fill_and(const char* how)
    {
        ScratchDir d("kavio-scratch");
        fs::create_directories(d / "sub" / "deeper");
        std::ofstream(d / "sub" / "deeper" / "file.txt") << "left?";
        last_ = d.path();
        if (std::string(how) == "throws") throw std::runtime_error("thrown");
        if (std::string(how) == "fails") ADD_FAILURE() << "a failed assertion";
        return d.path();
    }

    ScratchDir root_{"kavio-scratch-root"};
    std::optional<std::string> saved_;
    static inline fs::path last_;
};

TEST_F(ScratchFolder, FoldersAreNewUnderTmpdirAndNeverShared)
{
    ScratchDir a("kavio-scratch"), b("kavio-scratch");
    for (const ScratchDir* d : {&a, &b}) {
        EXPECT_EQ(d->path().parent_path(), root_.path());
        EXPECT_EQ(d->path().filename().string().rfind("kavio-scratch-", 0), 0u) << d->path();
        EXPECT_TRUE(fs::is_directory(d->path()));
        EXPECT_EQ(entries(d->path()), 0u) << "it is empty";
    }
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a / "x.txt", a.path() / "x.txt");
    EXPECT_FALSE(fs::exists(a / "x.txt")) << "a name inside is only a name";
}

TEST_F(ScratchFolder, NothingStaysAfterAPassAFailedAssertionOrAnException)
{
    fs::path passed = fill_and("returns");
    EXPECT_FALSE(fs::exists(passed));

    EXPECT_NONFATAL_FAILURE(fill_and("fails"), "a failed assertion");
    EXPECT_FALSE(last_.empty());
    EXPECT_FALSE(fs::exists(last_));

    last_.clear();
    EXPECT_THROW(fill_and("throws"), std::runtime_error);
    EXPECT_FALSE(last_.empty());
    EXPECT_FALSE(fs::exists(last_));

    EXPECT_EQ(entries(root_.path()), 0u) << "TMPDIR holds nothing of them";
}

TEST_F(ScratchFolder, AnUnusableTemporaryFolderIsAnErrorNamingIt)
{
    ::setenv("TMPDIR", "/nonexistent-kavio-tmp", 1);
    try {
        ScratchDir d("kavio-scratch");
        ADD_FAILURE() << "made " << d.path();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-kavio-tmp"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kavio::test
