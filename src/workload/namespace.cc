/*
 * Resolves the pod's namespace from the environment first and from a file second. The file's path
 * is one process-wide string, which the scoped override swaps and the lookup without arguments
 * reads, with no lock around either.
 */
#include "workload/namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace workload {
namespace {

std::string& NamespaceFile() {
  // Never deleted, so the path stays usable while other statics are destroyed at exit.
  static std::string* path = new std::string(kNamespaceFile);
  return *path;
}

}  // namespace

ScopedNamespaceFile::ScopedNamespaceFile(std::string path)
    : previous_(std::exchange(NamespaceFile(), std::move(path))) {}

// Overrides nest, each restoring the path it replaced, so they must end in reverse order of
// creation.
ScopedNamespaceFile::~ScopedNamespaceFile() { NamespaceFile() = std::move(previous_); }

base::Result<std::string> GetPodNamespace() { return GetPodNamespace(NamespaceFile()); }

base::Result<std::string> GetPodNamespace(std::string_view namespace_file) {
  if (const char* env = std::getenv("POD_NAMESPACE"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  const std::string path(namespace_file);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    const base::Error err = base::ErrnoError(code, "stat", path);
    // Only a missing file yields the hint; a stat refused with EACCES, say, is reported as a
    // failed check.
    if (code == ENOENT) {
      return base::Fail(base::Wrap(
          err, "not running in-cluster, please set environment variable 'POD_NAMESPACE'"));
    }
    return base::Fail(base::Wrap(err, "check namespace file"));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno, "open", path), "read namespace file"));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return base::Fail(base::Wrap(base::ErrnoError(code, "read", path), "read namespace file"));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file succeeds with an empty string.
  return content;
}

}  // namespace workload
