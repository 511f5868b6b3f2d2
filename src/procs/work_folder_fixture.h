// Test fixture: each test runs in a fresh working folder holding a DB subfolder, as the
// server does; the folder and everything in it go away afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace zr::procs {

class WorkFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/procs_work_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("DB");
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    // A test may have taken the rights on DB away to provoke failures.
    std::error_code ignored;
    std::filesystem::permissions(dir_ / "DB", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  static void touch(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The names in DB, sorted.
  static std::vector<std::string> listDB() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("DB"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_, oldCwd_;
};

}  // namespace zr::procs
