// Extensions that the schema of deploy/crds must refuse, each with the field
// it must name, and extensions it must keep taking (other owners' freedom,
// the forms the program itself relies on), together with the files of the
// tree that hold Extensions. One table serves the check against the API
// server and the offline check of quillon-render.
#ifndef QUILLON_TESTING_EXTENSION_FIXTURES_H_
#define QUILLON_TESTING_EXTENSION_FIXTURES_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "yaml/yaml.h"

namespace testing_support {

// An extension owned by quillon-workload that the schema takes, in the
// build's API group.
inline nlohmann::json OwnedExtension(const std::string& group, const std::string& name) {
  return {
      {"apiVersion", group + "/v1alpha1"},
      {"kind", "Extension"},
      {"metadata", {{"name", name}}},
      {"spec",
       {{"name", "hello"},
        {"version", "1.0.0"},
        {"objects", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: hello}\n"},
        {"deploymentStrategy", {{"type", "rolling"}, {"extensionLifecycleOwner", "quillon"}}}}}};
}

struct ExtensionCase {
  const char* name;
  // A JSON merge patch (RFC 7386) onto OwnedExtension: null removes a key.
  nlohmann::json change;
  // The field the refusal names; empty for an extension that must be taken.
  const char* field;
  // Only refused where unknown fields are refused (strict field validation
  // of Kubernetes 1.25 and later, kubectl's default there); older servers
  // drop the field and take the rest.
  bool unknown_field = false;
};

inline void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

// The case's extension: OwnedExtension with its change.
inline nlohmann::json CaseExtension(const ExtensionCase& c, const std::string& group,
                                    const std::string& name) {
  nlohmann::json ext = OwnedExtension(group, name);
  ext.merge_patch(c.change);
  return ext;
}

inline nlohmann::json Spec(nlohmann::json spec) { return {{"spec", std::move(spec)}}; }
inline nlohmann::json Owner(nlohmann::json owner) {
  return Spec({{"deploymentStrategy", {{"extensionLifecycleOwner", std::move(owner)}}}});
}

inline const std::vector<ExtensionCase>& InvalidExtensions() {
  static const std::vector<ExtensionCase> cases = {
      {"VersionMissing", Spec({{"version", nullptr}}), "spec.version"},
      {"ObjectsMissing", Spec({{"objects", nullptr}}), "spec.objects"},
      {"VersionEmpty", Spec({{"version", ""}}), "spec.version"},
      // YAML reads `version: 1.10` as a number.
      {"VersionANumber", Spec({{"version", 1.1}}), "spec.version"},
      // The version becomes a label value on every deployed object.
      {"VersionNotALabelValue", Spec({{"version", "1.0.0+build.5"}}), "spec.version"},
      {"VersionTooLong", Spec({{"version", std::string(64, '1')}}), "spec.version"},
      {"NameNotALabelValue", Spec({{"name", "hello world"}}), "spec.name"},
      {"TimeoutAsText", Spec({{"deploymentStrategy", {{"processingTimeout", "30s"}}}}),
       "spec.deploymentStrategy.processingTimeout"},
      {"OwnerKeyMisspelt",
       Spec({{"deploymentStrategy",
              {{"extensionLifecycleOwner", nullptr}, {"extensionLifeCycleOwner", "quillon"}}}}),
       "spec.deploymentStrategy.extensionLifeCycleOwner", /*unknown_field=*/true},
  };
  return cases;
}

// What the schema must keep taking.
inline const std::vector<ExtensionCase>& ValidExtensions() {
  static const std::vector<ExtensionCase> cases = {
      {"Owned", nlohmann::json::object(), ""},
      // A version without objects removes every object of the previous one.
      {"OwnedWithoutObjects", Spec({{"objects", ""}}), ""},
      // Other owners keep every freedom the resource had.
      {"OtherOwnerWithoutVersionOrObjects",
       {{"spec",
         {{"version", nullptr},
          {"objects", nullptr},
          {"name", "any name at all"},
          {"deploymentStrategy", {{"extensionLifecycleOwner", "corva"}}}}}},
       ""},
      {"OtherOwnerWithAnyVersion",
       Spec({{"version", "1.0.0+build.5"},
             {"deploymentStrategy", {{"extensionLifecycleOwner", "corva"}}}}),
       ""},
      // Every other owner value stays legal, even one that looks like a
      // misspelling: the program compares exactly, and writers rely on
      // that (the extension handler's test writes "Quillon").
      {"OwnerMisspelt", Owner("quilon"), ""},
      {"OwnerInCapitals", Owner("Quillon"), ""},
      {"NoOwner",
       Spec({{"version", nullptr}, {"objects", nullptr}, {"deploymentStrategy", nullptr}}), ""},
      {"AnyDeploymentType", Spec({{"deploymentStrategy", {{"type", "blue-green/canary 50%"}}}}),
       ""},
  };
  return cases;
}

// The files of the tree that hold one Extension each, relative to
// `source_dir`: every file of deploy/examples and of the testdata
// directories under tests/ that decodes to one object of kind Extension.
inline std::vector<std::string> ExtensionFiles(const std::string& source_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  const fs::path root(source_dir);
  for (const auto& e : fs::directory_iterator(root / "deploy" / "examples")) {
    candidates.push_back(e.path());
  }
  for (const auto& e : fs::recursive_directory_iterator(root / "tests")) {
    if (e.is_regular_file() && e.path().string().find("/testdata/") != std::string::npos) {
      candidates.push_back(e.path());
    }
  }
  std::vector<std::string> out;
  for (const fs::path& p : candidates) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    auto docs = yaml::ToJsonAll(text.str());
    if (docs && docs->size() == 1 && (*docs)[0].is_object() &&
        (*docs)[0].value("kind", "") == "Extension") {
      out.push_back(fs::relative(p, root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing_support

#endif  // QUILLON_TESTING_EXTENSION_FIXTURES_H_
