#include "workload/namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/scoped_env.h"

namespace workload {
namespace {

namespace fs = std::filesystem;

class PodNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("podns-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "namespace").string();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  void WriteFile(const std::string& content) { std::ofstream(file_) << content; }

  testing_support::ScopedEnv env_;
  fs::path dir_;
  std::string file_;
};

TEST_F(PodNamespaceTest, VariableWinsOverFile) {
  WriteFile("from-file");
  env_.Set("POD_NAMESPACE", "ns1");
  EXPECT_EQ(GetPodNamespace(file_), "ns1");
}

TEST_F(PodNamespaceTest, EmptyVariableReadsFileUnchanged) {
  for (const char* content : {"ns-file\n", "  spaced \r\n", ""}) {
    WriteFile(content);
    env_.Set("POD_NAMESPACE", "");
    EXPECT_EQ(GetPodNamespace(file_), content);
    env_.Set("POD_NAMESPACE", std::nullopt);
    EXPECT_EQ(GetPodNamespace(file_), content);
  }
}

TEST_F(PodNamespaceTest, Failures) {
  env_.Set("POD_NAMESPACE", std::nullopt);
  auto missing = GetPodNamespace(file_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat " +
                file_ + ": no such file or directory");
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));

  // A path through a regular file cannot be examined.
  WriteFile("x");
  auto not_dir = GetPodNamespace(file_ + "/sub");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(),
            "check namespace file: stat " + file_ + "/sub: not a directory");

  // A directory exists but cannot be read as a file.
  auto dir = GetPodNamespace(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "read namespace file: read " + dir_.string() + ": is a directory");
}

TEST_F(PodNamespaceTest, DefaultPathIsTheServiceAccountFileUnlessScoped) {
  EXPECT_EQ(kNamespaceFile, "/var/run/secrets/kubernetes.io/serviceaccount/namespace");
  env_.Set("POD_NAMESPACE", std::nullopt);
  WriteFile("from-scope");
  {
    ScopedNamespaceFile scoped(file_);
    EXPECT_EQ(GetPodNamespace(), "from-scope");
    {
      ScopedNamespaceFile inner(file_ + ".missing");
      auto missing = GetPodNamespace();
      ASSERT_FALSE(missing.has_value());
      EXPECT_NE(missing.error().Message().find(file_ + ".missing"), std::string::npos);
    }
    EXPECT_EQ(GetPodNamespace(), "from-scope");
  }
  // The service-account file again: a pod's namespace, or its absence,
  // whichever this machine has; either way the scoped file is no longer read.
  auto outside = GetPodNamespace();
  const std::string service_account_file(kNamespaceFile);
  std::error_code ec;
  if (fs::exists(service_account_file, ec)) {
    ASSERT_TRUE(outside.has_value()) << outside.error().Message();
    std::ifstream in(service_account_file);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(*outside, content);
  } else {
    ASSERT_FALSE(outside.has_value()) << "read " << *outside << " with no " << service_account_file;
    EXPECT_NE(outside.error().Message().find(service_account_file), std::string::npos)
        << outside.error().Message();
  }
}

}  // namespace
}  // namespace workload
