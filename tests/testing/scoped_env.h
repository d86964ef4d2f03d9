// Environment variables and the time zone set for one scope: the values
// before are restored when the guard ends, also when an assertion ends the
// test early.
#ifndef QUILLON_TESTING_SCOPED_ENV_H_
#define QUILLON_TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`; nullptr unsets it.
  ScopedEnv(const char* name, const char* value) {
    Set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Put(name, value);
  }

  // Sets `name` to `value`; nullopt unsets it.
  ScopedEnv& Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Put(name, value);
    return *this;
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The local time zone for one scope. Use POSIX zone rules ("UTC0",
// "IST-5:30", "EST5EDT,M3.2.0,M11.1.0"): they need no time zone database, so
// tests pass on hosts and images without one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& rule) { Set(rule); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  void Set(const std::string& rule) {
    env_.Set("TZ", rule);
    ::tzset();
  }

 private:
  // Members end in reverse order: TZ is restored first, then re-read.
  struct Reload {
    ~Reload() { ::tzset(); }
  } reload_;
  ScopedEnv env_;
};

}  // namespace testing_support

#endif  // QUILLON_TESTING_SCOPED_ENV_H_
