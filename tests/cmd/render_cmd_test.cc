// End-to-end runs of the quillon-render binary on small fixtures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary with `args` (shell words) and `stdin_file` as its input.
RunResult RunRender(const std::string& args, const std::string& stdin_file = "/dev/null") {
  // CTest runs the cases as parallel processes: each has files of its own.
  std::string base = testing::TempDir() + "render_" + std::to_string(getpid());
  std::string out = base + ".out";
  std::string err = base + ".err";
  std::string cmd =
      std::string(QUILLON_RENDER_BIN) + " " + args + " <" + stdin_file + " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  RunResult result{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return result;
}

std::string Data(const std::string& name) {
  return std::string(QUILLON_RENDER_TESTDATA) + "/" + name;
}

struct Case {
  std::string name;
  std::string args;
  std::string stdin_file;
  int status;
  std::string out;         // exact standard output
  std::string err_substr;  // part of standard error
};

// Cases print as their names, not as bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RenderCmdTest : public testing::TestWithParam<Case> {};

TEST_P(RenderCmdTest, Runs) {
  const Case& c = GetParam();
  RunResult r = RunRender(c.args, c.stdin_file.empty() ? "/dev/null" : c.stdin_file);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.err_substr.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err_substr), std::string::npos) << r.err;
  }
}

const std::string kObjectsOut =
    R"({"apiVersion":"v1","data":{"enabled":"on"},"kind":"ConfigMap","metadata":{"name":"settings","namespace":"ns1"}})"
    "\n"
    R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"agent","namespace":"ns1"},"spec":{"replicas":2,"template":{"spec":{"containers":[{"image":"registry.quillon.dev/agent:1.2","name":"agent"}]}}}})"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RenderCmdTest,
    testing::Values(
        Case{"ObjectsFile", "--namespace ns1 " + Data("objects.yaml"), "", 0, kObjectsOut, ""},
        Case{"ObjectsOnStandardInput", "--namespace=ns1 -", Data("objects.yaml"), 0, kObjectsOut,
             ""},
        Case{
            "ExtensionGivesRegistryAndNamespace", Data("extension.yaml"), "", 0,
            R"({"apiVersion":"v1","imagePullSecrets":[{"name":"mirror.example:5000"}],"kind":"ServiceAccount","metadata":{"name":"agent","namespace":"team-a"}})"
            "\n",
            ""},
        Case{
            "FlagsOverrideTheExtension",
            "--image-registry r.local --namespace other " + Data("extension.yaml"), "", 0,
            R"({"apiVersion":"v1","imagePullSecrets":[{"name":"r.local"}],"kind":"ServiceAccount","metadata":{"name":"agent","namespace":"other"}})"
            "\n",
            ""},
        Case{"ExtensionAsJson", "", Data("extension.json"), 0,
             R"({"kind":"Secret","metadata":{"namespace":"team-j"}})"
             "\n"
             R"({"image":"registry.quillon.dev/p","kind":"Pod"})"
             "\n",
             ""},
        Case{
            "TemplateError", Data("bad_field.yaml"), "", 1, "",
            "template execute: template: extension:3:11: executing \"extension\" at <.Name>: can't "
            "evaluate field Name"},
        // Rendered as in the workload, within the same bounds: five lines
        // that would render 100 MB stop at 2 MiB.
        Case{"RenderingIsBounded", Data("range_bomb.yaml"), "", 1, "",
             "quillon-render: template execute: template output exceeds the limit of 2097152 "
             "bytes\n"},
        Case{"MissingFile", Data("absent.yaml"), "", 1, "",
             "absent.yaml: no such file or directory"},
        Case{"UnknownFlag", "--registry x", "", 2, "", "Usage: quillon-render"},
        Case{"FlagWithoutValue", "--namespace", "", 2, "", "Usage: quillon-render"},
        Case{"TwoFiles", Data("objects.yaml") + " " + Data("extension.yaml"), "", 2, "",
             "Usage: quillon-render"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// --help is where an operator at a terminal learns the two modes, the exit
// statuses of each, whom the preview acts as and its output formats: each
// must be named, on standard output, with status 0.
TEST(RenderHelpTest, NamesModesExitStatusesImpersonationAndOutputs) {
  for (const char* flag : {"--help", "-h"}) {
    RunResult r = RunRender(flag);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    for (const char* part :
         {"Usage: quillon-render", "Render (offline", "Preview (--diff", "--image-registry HOST",
          "--extension NAME", "impersonates its ServiceAccount", "--as USER", "--as-group GROUP",
          "--as=", "--output diff|json", "json: one JSON object per line", "0 rendered",
          "1 invalid Extension", "2 command line", "0 nothing would change", "1 something would",
          "2 no preview", "3 the run would fail"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << flag << " does not say " << part;
    }
  }
}

}  // namespace
