// Sets environment variables for one test and restores them afterwards.
#ifndef QUILLON_TESTS_WORKLOAD_ENV_H_
#define QUILLON_TESTS_WORKLOAD_ENV_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace workload_testing {

class ScopedEnv {
 public:
  ScopedEnv& Set(const std::string& name, std::optional<std::string> value) {
    // Only the first Set of a name saves its value: after A=1 and then A=2, the destructor
    // restores what A held before both.
    if (!saved_.contains(name)) {
      // Copied into a string at once, since a later setenv may invalidate the pointer.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // An empty string sets the variable to empty; only nullopt removes it.
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt marks a variable that was unset before.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace workload_testing

#endif  // QUILLON_TESTS_WORKLOAD_ENV_H_
