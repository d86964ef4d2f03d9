/*
 * Runs a credential program as a child process and turns its JSON answer into a credential that is
 * cached until it lapses. On a cache miss ExecAuthenticator::Get calls RunExecPlugin, which forks
 * the child, collects its output under a deadline and a size cap, reaps it and hands the text to
 * ParseExecCredential; that in turn uses ParseRFC3339 for the expiry. Failures come back as
 * base::Result errors and are not cached. Get and Invalidate share the cached credential under one
 * mutex.
 */
#include "kube/exec_credential.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/duration.h"
#include "base/quote.h"
#include "json/json.h"

extern char** environ;

namespace kube {
namespace {

using nlohmann::json;

// A credential answer is small; anything far larger is not one.
constexpr size_t kMaxOutput = 4 << 20;

// Owns one descriptor, so an early return in RunExecPlugin closes whatever is open by then. Close
// resets fd to -1, which makes a second Close, or the destructor after it, do nothing.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string ExecInfo(const ExecConfig& exec, const RestConfig& cluster) {
  // The child's standard input is /dev/null, so it is told not to prompt.
  json spec = {{"interactive", false}};
  if (exec.provide_cluster_info) {
    // Optional fields are added only when set, so the plugin sees an absent key rather than an
    // empty or false one.
    json c = {{"server", cluster.host}};
    if (!cluster.tls_server_name.empty()) c["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure_skip_tls_verify) c["insecure-skip-tls-verify"] = true;
    if (!cluster.ca_data.empty()) c["certificate-authority-data"] = EncodeBase64(cluster.ca_data);
    if (!cluster.proxy_url.empty()) c["proxy-url"] = cluster.proxy_url;
    spec["cluster"] = std::move(c);
  }
  json info = {{"kind", "ExecCredential"}, {"apiVersion", exec.api_version}, {"spec", spec}};
  return info.dump();
}

// Merges the inherited environment with the configured one. An inherited entry whose name is also
// configured is dropped: with PATH=/bin inherited and PATH=/opt configured, the child gets only
// PATH=/opt.
std::vector<std::string> Environment(const ExecConfig& exec, const RestConfig& cluster) {
  std::vector<std::pair<std::string, std::string>> set = exec.env;
  set.emplace_back("KUBERNETES_EXEC_INFO", ExecInfo(exec, cluster));
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' makes find return npos, and the whole entry then counts as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// Names the plugin in messages by its command alone; arguments and environment values stay out of
// errors.
std::string Describe(const ExecConfig& exec) { return base::GoQuote(exec.command); }

}  // namespace

base::Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const RestConfig& cluster) {
  if (exec.interactive_mode == "Always") {
    return base::Fail("exec plugin " + Describe(exec) +
                      " cannot run: it needs interactive mode, and standard input is not "
                      "a terminal");
  }
  // Everything the child needs is built before fork: only async-signal-safe
  // calls run between fork and exec.
  std::vector<std::string> args;
  args.push_back(exec.command);
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  // The pointers lead into the strings of args, so args must not change or go away before exec.
  // The same holds for envp and env.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // exec finds the end of the array by this null pointer.
  argv.push_back(nullptr);
  std::vector<std::string> env = Environment(exec, cluster);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both pipes are close-on-exec. dup2 gives the child a copy of the output end without that flag,
  // so descriptor 1 survives exec while the originals close.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  Fd devnull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (devnull.fd < 0) return base::Fail(base::ErrnoError(errno, "open", "/dev/null"));

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::ErrnoError(errno, "fork"));
  if (pid == 0) {
    // Its own process group, so that a timed-out plugin goes together with
    // everything it started (a helper still holding its output open).
    ::setpgid(0, 0);
    ::dup2(devnull.fd, 0);
    ::dup2(out_w.fd, 1);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Saved first, because write may itself change errno.
    int e = errno;
    ssize_t ignored = ::write(err_w.fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  // The parent must drop its own write ends: while it held them, neither pipe would reach end of
  // file and the reads below would wait on.
  out_w.Close();
  err_w.Close();

  // The exec error pipe closes at exec (or carries errno when exec
  // failed); it is read first, so a missing program is told apart from one
  // that runs.
  int exec_errno = 0;
  // Ends as 0 when exec succeeded and closed the pipe, or as sizeof exec_errno when the child sent
  // its error.
  ssize_t got;
  do {
    got = ::read(err_r.fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);

  // Real time: the plugin runs in the real world, whatever clock the
  // caller's retries use.
  const auto deadline = std::chrono::steady_clock::now() + exec.timeout;
  // Time left for one wait, held between 0 and 1000 ms. A negative value would make poll wait
  // without limit. With 2500 ms left it gives 1000, and the loops call it again.
  auto remaining_ms = [&deadline] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1000)));
  };
  std::string output;
  bool too_large = false;
  bool timed_out = false;
  char buf[8192];
  while (true) {
    pollfd p{out_r.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A wait that ran out may be just one slice of at most a second, so the deadline itself
      // decides.
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      continue;
    }
    ssize_t n = ::read(out_r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: no process holds the write end any more. A read error ends the loop as
    // well.
    if (n <= 0) break;
    // Tested before appending, so output never grows past the cap: exactly 4194304 bytes pass, one
    // more is refused.
    if (output.size() + static_cast<size_t>(n) > kMaxOutput) {
      too_large = true;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  out_r.Close();
  int status = 0;
  bool reaped = false;
  // A plugin that closed its output may still take its time to exit.
  while (!timed_out && !too_large) {
    // Without blocking, so the deadline still applies: 0 means the child is still running, its pid
    // means it has been reaped and status is set.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) {
      reaped = r == pid;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::poll(nullptr, 0, std::min(remaining_ms(), 10));
  }
  if (timed_out || too_large) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Collects a child that the loop above did not, such as one just killed, so that no zombie stays
  // behind.
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // Comes before the status checks, since a failed exec also exits with 127 and would otherwise be
  // reported as a plain exit code.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    std::string msg = "exec plugin: executable " + exec.command +
                      (exec_errno == ENOENT ? std::string(" not found")
                                            : std::string(": ") + ::strerror(exec_errno));
    if (!exec.install_hint.empty()) msg += "\n\n" + exec.install_hint;
    return base::Fail(base::Error(msg, base::ErrnoError(exec_errno)));
  }
  // This and the size check precede the signal check; otherwise our own SIGKILL would be reported
  // as the cause.
  if (timed_out) {
    return base::Fail("exec plugin " + Describe(exec) + " did not finish within " +
                      base::FormatDuration(exec.timeout) + " and was killed");
  }
  if (too_large) {
    return base::Fail("exec plugin " + Describe(exec) + " wrote more than " +
                      std::to_string(kMaxOutput) + " bytes");
  }
  if (WIFSIGNALED(status)) {
    return base::Fail("exec plugin " + Describe(exec) + " was killed by signal " +
                      std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Fail("exec plugin " + Describe(exec) + " failed with exit code " +
                      std::to_string(WEXITSTATUS(status)));
  }
  // Output is parsed only once the exit status has passed the checks above.
  auto cred = ParseExecCredential(output, exec.api_version);
  if (!cred) return base::Fail(base::Wrap(cred.error(), "exec plugin " + Describe(exec)));
  return cred;
}

base::Result<ExecCredential> ParseExecCredential(std::string_view output,
                                                 std::string_view api_version) {
  // The output holds the credential itself: no part of it goes into errors.
  auto parsed = ::json::Parse(output);
  // A parse failure becomes a JSON null, so the object check below covers both bad syntax and a
  // wrong top-level type.
  json doc = parsed ? std::move(*parsed) : json();
  if (!doc.is_object()) {
    return base::Fail("decoding stdout: the output is not a JSON object");
  }
  // value() would throw on a field of another type; such a field counts as absent.
  auto top = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string got_version = top("apiVersion");
  // Versions must match exactly. A missing apiVersion reads as an empty string and is quoted as
  // such in the error.
  if (got_version != api_version) {
    return base::Fail("plugin returned version " + base::GoQuote(got_version) +
                      ", but is configured to use " + base::GoQuote(api_version));
  }
  if (top("kind") != "ExecCredential") {
    return base::Fail("the output is not an ExecCredential");
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) {
    return base::Fail("exec plugin didn't return a status field");
  }
  auto str = [&](const char* key) -> std::string {
    auto it = status->find(key);
    return it != status->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ExecCredential cred;
  cred.token = str("token");
  cred.client_cert_data = str("clientCertificateData");
  cred.client_key_data = str("clientKeyData");
  // True when exactly one of the two is empty; a certificate is of no use without its key.
  if (cred.client_cert_data.empty() != cred.client_key_data.empty()) {
    return base::Fail("exec plugin returned only certificate or key, not both");
  }
  // The pair is both set or both empty by now, so testing the certificate covers the key too.
  if (cred.token.empty() && cred.client_cert_data.empty()) {
    return base::Fail("exec plugin didn't return a token or cert/key pair");
  }
  const std::string expiry = str("expirationTimestamp");
  if (!expiry.empty()) {
    cred.expiry = ParseRFC3339(expiry);
    // A malformed time fails the whole credential; leaving expiry unset would mean that it never
    // expires.
    if (!cred.expiry) {
      return base::Fail("invalid expirationTimestamp " + base::GoQuote(expiry));
    }
  }
  return cred;
}

std::optional<base::Time> ParseRFC3339(std::string_view s) {
  // Reads exactly n digits at pos into out. It checks the length first, so pos may lie beyond the
  // end of the text.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The size test comes before the first s[...] access, which keeps the fixed positions up to 18
  // within the text.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Weight of the first fraction digit in nanoseconds: ".25" gives 200000000 + 50000000. After
    // nine digits scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    // Seconds east of UTC, subtracted at the end: "+02:00" gives 7200, so 05:00:00+02:00 becomes
    // 03:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone is refused.
  if (pos != s.size()) return std::nullopt;
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so January 2024 is 124 and 0. timegm reads
  // the fields as UTC, whatever the local time zone.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t t = ::timegm(&tm);
  return base::Time(std::chrono::seconds(t - offset)) +
         std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(nanos));
}

base::Result<ExecCredential> ExecAuthenticator::Get() {
  // Held while the plugin runs, so concurrent callers wait and then share one answer instead of
  // each starting the plugin.
  std::lock_guard<std::mutex> lock(mu_);
  // A credential without an expiry stays until Invalidate drops it.
  if (cached_ && (!cached_->expiry || clock_.Now() < *cached_->expiry)) return *cached_;
  cached_.reset();
  auto cred = RunExecPlugin(exec_, cluster_);
  if (!cred) return cred;
  cached_ = *cred;
  return cred;
}

void ExecAuthenticator::Invalidate(const ExecCredential& used) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compares contents, so a late refusal of an old credential does not discard the newer one that
  // another caller has fetched.
  if (cached_ && cached_->token == used.token &&
      cached_->client_cert_data == used.client_cert_data) {
    cached_.reset();
  }
}

}  // namespace kube
