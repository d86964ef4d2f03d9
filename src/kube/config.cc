/*
 * Builds a RestConfig from kubeconfig files or from a pod's service account. Kubeconfig text is
 * converted from YAML to JSON and merged into named clusters, users and contexts, with the first
 * definition of a name winning. Build then follows one context to its cluster and user, reads the
 * files they name and rejects contradictory settings. Because merging is finished before Build
 * runs, a context in one file may name a cluster or user from another. LoadRestConfig chooses the
 * source: KUBECONFIG, then the service account, then the file under HOME.
 */
#include "kube/config.h"

#include <errno.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/quote.h"
#include "kube/log.h"
#include "yaml/yaml.h"

namespace kube {
namespace {

using nlohmann::json;

// The errno of a failed open travels in the error, and LoadKubeconfigFiles depends on it to tell a
// file that is not there from one that cannot be opened.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError(errno, "open", path));
  std::ostringstream ss;
  // Inserting an empty file sets the fail bit on `ss`, not on `in`, so an empty file gives an
  // empty string and no error.
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::ErrnoError(EIO, "read", path));
  return ss.str();
}

// Tests by opening for reading, so a file that exists but may not be read counts as absent.
bool FileExists(const std::string& path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// Gives "." for "config", "/" for "/config" and "/etc/kube" for "/etc/kube/config", so the result
// can be joined with a relative name.
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Relative names in a kubeconfig are relative to the file that holds them.
std::string Resolve(const std::string& dir, const std::string& path) {
  // An empty name means "not set" to DataOrFile and Build and has to stay empty; joined with `dir`
  // it would look like a file to read.
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

// Used for token and namespace files, which often end in a newline that must not become part of
// the value. For " ab\n" the first and last kept positions are 1 and 2, so two characters are
// returned.
std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// One kubeconfig, reduced to what we use, with file names already resolved.
struct Cluster {
  std::string server;
  std::string ca_file;
  // Holds decoded bytes, not base64. When it is not empty, Build does not read `ca_file`.
  std::string ca_data;
  bool insecure = false;
  std::string tls_server_name;
  std::string proxy_url;
};

// What one user entry says, before any of its files is read. Conflicts between the members are
// judged in Build, and only for the user of the chosen context.
struct User {
  std::string client_cert_file, client_cert_data;
  std::string client_key_file, client_key_data;
  std::string token, token_file;
  std::string username, password;
  // Has a value only when the entry holds an exec mapping; absent and null both leave it unset.
  std::optional<ExecConfig> exec;
  Impersonation impersonate;
  std::string auth_provider;  // name of an unsupported auth-provider
};

// `cluster` and `user` are keys into the maps of Kubeconfig. They are not looked up while parsing,
// since a file merged later may define them.
struct Context {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

// The merged state of the files read so far. MergeDocument adds to it and leaves values that are
// already set alone, so the order of the files matters.
struct Kubeconfig {
  std::string current_context;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, User> users;
  std::map<std::string, Context> contexts;
};

// Typed field access that names the offending field.
class Fields {
 public:
  // Keeps a reference to `obj`, which must outlive this reader. `where` becomes the prefix of the
  // error texts.
  Fields(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // A missing key, a null and an empty string give the same result, so callers that require a
  // value test for empty.
  base::Result<std::string> String(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Bad(key, "a string");
    return it->get<std::string>();
  }
  // Accepts a real boolean only: a quoted "true" is an error and does not count as true.
  base::Result<bool> Bool(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return false;
    if (!it->is_boolean()) return Bad(key, "a boolean");
    return it->get<bool>();
  }
  // A "-data" field: base64 in the file, the decoded bytes here.
  base::Result<std::string> Data(const char* key) const {
    auto s = String(key);
    if (!s) return s;
    auto decoded = DecodeBase64(*s);
    if (!decoded) {
      return base::Fail(where_ + ": " + key + ": " + decoded.error().Message());
    }
    return decoded;
  }
  // Returns null both when the key is absent and when it has the wrong type; only the second sets
  // `err`. The caller must pass in an error with an empty message and test it after a null result.
  // The pointer refers into the parsed document and is valid only as long as that is.
  const json* Object(const char* key, base::Error* err) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      *err = base::Error(where_ + ": " + key + " must be a mapping");
      return nullptr;
    }
    return &*it;
  }
  // A single element that is not a string fails the whole list, so that nothing is dropped
  // silently.
  base::Result<std::vector<std::string>> StringList(const char* key) const {
    std::vector<std::string> out;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return out;
    if (!it->is_array()) return Bad(key, "a list of strings");
    for (const json& v : *it) {
      if (!v.is_string()) return Bad(key, "a list of strings");
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  const std::string& where() const { return where_; }

 private:
  // Returns the unexpected type itself, which converts to a Result of whatever value type the
  // calling reader has.
  std::unexpected<base::Error> Bad(const char* key, const char* what) const {
    return base::Fail(where_ + ": " + key + " must be " + what);
  }
  const json& obj_;
  std::string where_;
};

// Pasting takes two steps so that __LINE__ is expanded to its number first; a direct ## would
// paste the word __LINE__ itself.
#define QK_CONCAT_(a, b) a##b
#define QK_CONCAT(a, b) QK_CONCAT_(a, b)
// Assigns the value of `expr` to `dst`, or returns the error from the enclosing function. The
// temporary is named after the line, so uses may follow each other in one scope but not share a
// line.
#define QK_TRY(dst, expr) QK_TRY_(dst, expr, QK_CONCAT(qk_result_, __LINE__))
// Expands to several statements, so it must not be the unbraced body of an if or a loop. `dst` is
// evaluated only after the check has passed.
#define QK_TRY_(dst, expr, tmp)             \
  auto tmp = (expr);                        \
  if (!tmp) return base::Fail(tmp.error()); \
  dst = std::move(*tmp)

// `dir` is the directory of the kubeconfig that holds the entry. The fields are all read before
// the values are checked, so a field of the wrong type is reported ahead of an unsupported
// version.
base::Result<ExecConfig> ParseExec(const json& obj, const std::string& where,
                                   const std::string& dir) {
  Fields f(obj, where);
  ExecConfig exec;
  QK_TRY(exec.api_version, f.String("apiVersion"));
  QK_TRY(exec.command, f.String("command"));
  QK_TRY(exec.install_hint, f.String("installHint"));
  QK_TRY(exec.provide_cluster_info, f.Bool("provideClusterInfo"));
  std::string mode;
  QK_TRY(mode, f.String("interactiveMode"));
  if (exec.api_version != "client.authentication.k8s.io/v1" &&
      exec.api_version != "client.authentication.k8s.io/v1beta1") {
    return base::Fail(where + ": apiVersion " + base::GoQuote(exec.api_version) +
                      " is not supported (client.authentication.k8s.io/v1 or v1beta1)");
  }
  if (exec.command.empty()) return base::Fail(where + ": command is required");
  // The two accepted versions differ here: v1 has to state the mode, while v1beta1 may leave it
  // out and gets IfAvailable.
  if (mode.empty()) {
    if (exec.api_version == "client.authentication.k8s.io/v1") {
      return base::Fail(where + ": interactiveMode is required");
    }
    mode = "IfAvailable";
  }
  if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
    return base::Fail(where + ": invalid interactiveMode " + base::GoQuote(mode));
  }
  exec.interactive_mode = mode;
  // A bare program name is looked up on PATH; a relative path is the
  // kubeconfig's, like every other file it names.
  if (exec.command.find('/') != std::string::npos) {
    // With `dir` "/etc/kube", "bin/login" becomes "/etc/kube/bin/login", while "/bin/login" stays
    // as it is. A plain "login" does not get here.
    exec.command = Resolve(dir, exec.command);
  }
  if (auto it = obj.find("args"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(where + ": args must be a list");
    for (const json& a : *it) {
      if (!a.is_string()) return base::Fail(where + ": args must be strings");
      exec.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = obj.find("env"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(where + ": env must be a list");
    for (const json& e : *it) {
      if (!e.is_object()) return base::Fail(where + ": env entries must be mappings");
      Fields ef(e, where + ": env");
      std::string name, value;
      QK_TRY(name, ef.String("name"));
      QK_TRY(value, ef.String("value"));
      // Only the name is required; an entry without a value sets the variable to an empty string.
      if (name.empty()) return base::Fail(where + ": env entry without a name");
      exec.env.emplace_back(std::move(name), std::move(value));
    }
  }
  return exec;
}

// A missing server is not an error here. Build asks for it once a context selects the cluster, so
// an incomplete entry that is not in use does no harm.
base::Result<Cluster> ParseCluster(const json& obj, const std::string& where,
                                   const std::string& dir) {
  Fields f(obj, where);
  Cluster c;
  QK_TRY(c.server, f.String("server"));
  QK_TRY(c.ca_file, f.String("certificate-authority"));
  QK_TRY(c.ca_data, f.Data("certificate-authority-data"));
  QK_TRY(c.insecure, f.Bool("insecure-skip-tls-verify"));
  QK_TRY(c.tls_server_name, f.String("tls-server-name"));
  QK_TRY(c.proxy_url, f.String("proxy-url"));
  // Has to happen while this document is being parsed: after the merge nothing records which file
  // the name came from.
  c.ca_file = Resolve(dir, c.ca_file);
  return c;
}

// Checks the shape of the entry only. A field of the wrong type fails the whole load, even when
// the chosen context does not use this user.
base::Result<User> ParseUser(const json& obj, const std::string& where, const std::string& dir) {
  Fields f(obj, where);
  User u;
  QK_TRY(u.client_cert_file, f.String("client-certificate"));
  QK_TRY(u.client_cert_data, f.Data("client-certificate-data"));
  QK_TRY(u.client_key_file, f.String("client-key"));
  QK_TRY(u.client_key_data, f.Data("client-key-data"));
  QK_TRY(u.token, f.String("token"));
  QK_TRY(u.token_file, f.String("tokenFile"));
  QK_TRY(u.username, f.String("username"));
  QK_TRY(u.password, f.String("password"));
  QK_TRY(u.impersonate.user, f.String("as"));
  QK_TRY(u.impersonate.uid, f.String("as-uid"));
  QK_TRY(u.impersonate.groups, f.StringList("as-groups"));
  base::Error extra_err("");
  if (const json* extra = f.Object("as-user-extra", &extra_err)) {
    Fields ef(*extra, where + ": as-user-extra");
    for (const auto& [key, value] : extra->items()) {
      // The map entry is created only once the list has been read, since the macro evaluates its
      // target after the check.
      QK_TRY(u.impersonate.extra[key], ef.StringList(key.c_str()));
    }
  } else if (!extra_err.Message().empty()) {
    return base::Fail(extra_err);
  }
  u.client_cert_file = Resolve(dir, u.client_cert_file);
  u.client_key_file = Resolve(dir, u.client_key_file);
  u.token_file = Resolve(dir, u.token_file);
  // Shared by the two lookups below. The first returns as soon as the error is set, so the message
  // is still empty when the second one starts.
  base::Error err("");
  if (const json* exec = f.Object("exec", &err)) {
    auto e = ParseExec(*exec, where + ": exec", dir);
    if (!e) return base::Fail(e.error());
    u.exec = std::move(*e);
  } else if (!err.Message().empty()) {
    return base::Fail(err);
  }
  // Only recorded here; Build refuses it when the user is actually selected, so other contexts in
  // the same file keep working.
  if (const json* ap = f.Object("auth-provider", &err)) {
    // value() would throw on a name that is not a string.
    auto name = ap->find("name");
    // A missing, empty or non-string name becomes "unnamed", because Build takes an empty
    // `auth_provider` to mean that there is none.
    u.auth_provider = name != ap->end() && name->is_string() && !name->get<std::string>().empty()
                          ? name->get<std::string>()
                          : std::string("unnamed");
  } else if (!err.Message().empty()) {
    return base::Fail(err);
  }
  return u;
}

// Each of the three may be empty. Build needs a cluster that exists, but accepts a context without
// a user or a namespace.
base::Result<Context> ParseContext(const json& obj, const std::string& where) {
  Fields f(obj, where);
  Context c;
  QK_TRY(c.cluster, f.String("cluster"));
  QK_TRY(c.user, f.String("user"));
  QK_TRY(c.namespace_, f.String("namespace"));
  return c;
}

// Reads a named list ("clusters", "users", "contexts") into `out`, keeping
// entries already there: the first file to name an entry wins.
template <typename T, typename ParseFn>
base::Result<void> MergeNamed(const json& doc, const char* list, const char* inner,
                              const std::string& file, std::map<std::string, T>& out,
                              ParseFn parse) {
  auto it = doc.find(list);
  if (it == doc.end() || it->is_null()) return base::Ok();
  const std::string where = "kubeconfig " + base::GoQuote(file);
  if (!it->is_array()) return base::Fail(where + ": " + list + " must be a list");
  for (const json& entry : *it) {
    if (!entry.is_object()) {
      return base::Fail(where + ": " + list + " entries must be mappings");
    }
    auto name_it = entry.find("name");
    if (name_it == entry.end() || !name_it->is_string() || name_it->get<std::string>().empty()) {
      return base::Fail(where + ": " + list + " entry without a name");
    }
    const std::string name = name_it->get<std::string>();
    const std::string entry_where = where + ": " + list + " " + base::GoQuote(name);
    auto body_it = entry.find(inner);
    // An entry with a name but no body is kept with default fields, so Build can say what it lacks
    // instead of reporting the name as unknown.
    json body = json::object();
    if (body_it != entry.end() && !body_it->is_null()) {
      if (!body_it->is_object()) {
        return base::Fail(entry_where + ": " + inner + " must be a mapping");
      }
      body = *body_it;
    }
    // Parsed before looking for an earlier entry of that name, so a malformed duplicate fails the
    // load even though its values would not be used.
    auto parsed = parse(body, entry_where);
    if (!parsed) return base::Fail(parsed.error());
    out.emplace(name, std::move(*parsed));  // keeps an earlier entry
  }
  return base::Ok();
}

// Can stop halfway: on an error `into` may already hold entries from this document, so callers
// must give it up and not go on to Build.
base::Result<void> MergeDocument(std::string_view text, const std::string& file, Kubeconfig& into) {
  const std::string where = "kubeconfig " + base::GoQuote(file);
  auto doc = yaml::ToJson(text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "error loading " + where));
  if (doc->is_null()) return base::Ok();  // an empty file sets nothing
  if (!doc->is_object()) {
    return base::Fail("error loading " + where + ": not a kubeconfig (no mapping at the top)");
  }
  const std::string dir = Dir(file);
  if (auto it = doc->find("current-context"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(where + ": current-context must be a string");
    // The first file with a non-empty value wins: given "", "dev" and "prod" in that order, the
    // result is "dev".
    if (into.current_context.empty()) into.current_context = it->get<std::string>();
  }
  auto r = MergeNamed(*doc, "clusters", "cluster", file, into.clusters,
                      [&](const json& o, const std::string& w) { return ParseCluster(o, w, dir); });
  if (!r) return r;
  r = MergeNamed(*doc, "users", "user", file, into.users,
                 [&](const json& o, const std::string& w) { return ParseUser(o, w, dir); });
  if (!r) return r;
  return MergeNamed(*doc, "contexts", "context", file, into.contexts,
                    [&](const json& o, const std::string& w) { return ParseContext(o, w); });
}

// Data given inline wins over the file of the same thing.
base::Result<std::string> DataOrFile(const std::string& data, const std::string& file,
                                     const std::string& where, const char* what) {
  // Also covers the case where neither is given. The empty result then means "not set" to the
  // checks in Build.
  if (!data.empty() || file.empty()) return data;
  auto content = ReadFile(file);
  if (!content) {
    return base::Fail(base::Wrap(content.error(), where + ": " + what));
  }
  return content;
}

std::string NormalizeHost(std::string server) {
  if (server.find("://") == std::string::npos) server = "https://" + server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

// `files` is the quoted list of file names, used in error texts and in `cfg.source`. Only the
// selected context, its cluster and its user are validated, and only their files are read.
base::Result<RestConfig> Build(const Kubeconfig& kc, const std::string& files,
                               const std::string& context_override) {
  const std::string where = "kubeconfig " + files;
  // The caller's choice wins over the current-context of the files.
  const std::string context_name = context_override.empty() ? kc.current_context : context_override;
  if (context_name.empty()) {
    return base::Fail("invalid configuration: no current-context is set in " + where);
  }
  auto ctx = kc.contexts.find(context_name);
  if (ctx == kc.contexts.end()) {
    return base::Fail("invalid configuration: context " + base::GoQuote(context_name) +
                      " was not found in " + where);
  }
  const std::string cwhere = where + ": context " + base::GoQuote(context_name);
  auto cl = kc.clusters.find(ctx->second.cluster);
  if (cl == kc.clusters.end()) {
    return base::Fail("invalid configuration: " + cwhere + ": cluster " +
                      base::GoQuote(ctx->second.cluster) + " was not found");
  }
  const Cluster& cluster = cl->second;
  if (cluster.server.empty()) {
    return base::Fail("invalid configuration: " + cwhere + ": cluster " +
                      base::GoQuote(ctx->second.cluster) + " has no server defined");
  }
  // A context may name no user; the defaults then stand for a connection without credentials. A
  // user that is named but not defined is an error.
  User user;
  if (!ctx->second.user.empty()) {
    auto us = kc.users.find(ctx->second.user);
    if (us == kc.users.end()) {
      return base::Fail("invalid configuration: " + cwhere + ": user " +
                        base::GoQuote(ctx->second.user) + " was not found");
    }
    user = us->second;
  }
  const std::string uwhere = cwhere + ": user " + base::GoQuote(ctx->second.user);

  RestConfig cfg;
  cfg.source = where;
  cfg.host = NormalizeHost(cluster.server);
  cfg.insecure_skip_tls_verify = cluster.insecure;
  cfg.tls_server_name = cluster.tls_server_name;
  cfg.proxy_url = cluster.proxy_url;
  cfg.namespace_ = ctx->second.namespace_;
  auto ca = DataOrFile(cluster.ca_data, cluster.ca_file, cwhere, "certificate-authority");
  if (!ca) return base::Fail(ca.error());
  cfg.ca_data = std::move(*ca);
  // Tested after DataOrFile, so an authority from a file conflicts just as an inline one does.
  if (cfg.insecure_skip_tls_verify && !cfg.ca_data.empty()) {
    return base::Fail("invalid configuration: " + cwhere +
                      ": a certificate authority together with insecure-skip-tls-verify "
                      "is not allowed");
  }
  if (!user.auth_provider.empty()) {
    return base::Fail(uwhere + ": auth-provider " + base::GoQuote(user.auth_provider) +
                      " is not supported; use an exec credential plugin");
  }
  auto cert =
      DataOrFile(user.client_cert_data, user.client_cert_file, uwhere, "client-certificate");
  if (!cert) return base::Fail(cert.error());
  auto key = DataOrFile(user.client_key_data, user.client_key_file, uwhere, "client-key");
  if (!key) return base::Fail(key.error());
  cfg.client_cert_data = std::move(*cert);
  cfg.client_key_data = std::move(*key);
  // Unequal when exactly one of the two is empty. Both empty means no client certificate; a file
  // with no content counts as not given.
  if (cfg.client_cert_data.empty() != cfg.client_key_data.empty()) {
    return base::Fail("invalid configuration: " + uwhere +
                      ": client certificate and client key must be given together");
  }
  cfg.token = user.token;
  // A token given inline wins over the token file, once and for all: the
  // file is neither read nor watched.
  cfg.token_file = user.token.empty() ? user.token_file : std::string();
  // `cfg.token_file` stays set after the read, so whoever holds the configuration can still see
  // where the token came from.
  if (cfg.token.empty() && !cfg.token_file.empty()) {
    auto t = ReadFile(cfg.token_file);
    if (!t) return base::Fail(base::Wrap(t.error(), uwhere + ": tokenFile"));
    cfg.token = TrimSpace(std::move(*t));
  }
  cfg.username = user.username;
  cfg.password = user.password;
  // By now `cfg.token` holds the inline token or the content of the file, so both kinds conflict
  // with basic credentials.
  if (!cfg.token.empty() && (!cfg.username.empty() || !cfg.password.empty())) {
    return base::Fail("invalid configuration: " + uwhere +
                      ": username/password or bearer token may be set, but not both");
  }
  cfg.exec = user.exec;
  cfg.impersonate = user.impersonate;
  return cfg;
}

// Gives "a", "b" with the quotes, for messages and for the source of the configuration.
std::string FileList(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ", ";
    out += base::GoQuote(p);
  }
  return out;
}

// An unset variable and an empty one look the same, so setting KUBECONFIG to nothing selects the
// other sources. The value is copied, because a later change to the environment may invalidate the
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

// Decided at compile time and spelled the way Go names architectures, so x86-64 is "amd64". A
// target that is not in the list, such as big-endian PowerPC, gives "unknown".
std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// An explicit `user_agent` is returned untouched. Otherwise a program "tool" of version "1.2" on
// x86-64 gives "tool/1.2 (linux/amd64) kubeclient"; without a program name, the name the process
// was started under is used.
std::string RestConfig::UserAgent() const {
  if (!user_agent.empty()) return user_agent;
  std::string name = program_name;
  if (name.empty()) name = program_invocation_short_name;
  if (name.empty()) name = "unknown";
  return name + "/" + program_version + " (linux/" + std::string(Architecture()) + ") kubeclient";
}

// `path` is not opened: it names the text in errors and gives the directory for relative names.
// Files that the selected cluster and user refer to are still read.
base::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& path,
                                         const std::string& context) {
  Kubeconfig kc;
  auto r = MergeDocument(text, path, kc);
  if (!r) return base::Fail(r.error());
  return Build(kc, base::GoQuote(path), context);
}

// Unlike an entry in a list of files, a file that does not exist is an error here.
base::Result<RestConfig> LoadKubeconfigFile(const std::string& path, const std::string& context) {
  auto text = ReadFile(path);
  if (!text) {
    return base::Fail(base::Wrap(text.error(), "error loading kubeconfig " + base::GoQuote(path)));
  }
  return ParseKubeconfig(*text, path, context);
}

// Earlier paths take precedence over later ones, name by name.
base::Result<RestConfig> LoadKubeconfigFiles(const std::vector<std::string>& paths,
                                             const std::string& context) {
  Kubeconfig kc;
  std::vector<std::string> loaded;
  for (const std::string& path : paths) {
    // Empty elements come from values such as "a::b" or a trailing colon.
    if (path.empty()) continue;
    auto text = ReadFile(path);
    if (!text) {
      // A name in the list that has no file is skipped, as kubectl does.
      if (base::IsErrno(text.error(), ENOENT)) continue;
      return base::Fail(
          base::Wrap(text.error(), "error loading kubeconfig " + base::GoQuote(path)));
    }
    auto r = MergeDocument(*text, path, kc);
    if (!r) return base::Fail(r.error());
    loaded.push_back(path);
  }
  // Counts files that were found, not what they held. If the only file is empty, the load goes on
  // and Build reports the missing context instead.
  if (loaded.empty()) {
    return base::Fail("invalid configuration: no configuration has been provided: none of " +
                      FileList(paths) + " exists");
  }
  // Names only the files that were read, so that errors do not point to skipped ones.
  return Build(kc, FileList(loaded), context);
}

// The two variables and a non-empty token are required. The CA certificate and the namespace are
// optional, and a failure to read them does not fail the call.
base::Result<RestConfig> InClusterConfigFrom(const std::string& dir) {
  const std::string host = Env("KUBERNETES_SERVICE_HOST");
  const std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig cfg;
  cfg.source = "in-cluster service account";
  cfg.host = "https://" + JoinHostPort(host, port);
  // Recorded as well as read, so the configuration still names the token's file afterwards.
  cfg.token_file = dir + "/token";
  auto token = ReadFile(cfg.token_file);
  if (!token) {
    return base::Fail(base::Wrap(token.error(), "unable to load in-cluster configuration"));
  }
  cfg.token = TrimSpace(std::move(*token));
  if (cfg.token.empty()) {
    return base::Fail("unable to load in-cluster configuration: " + cfg.token_file + " is empty");
  }
  auto ca = ReadFile(dir + "/ca.crt");
  if (ca) {
    cfg.ca_data = std::move(*ca);
  } else {
    // Still verified, against the system's trust store.
    LogLine("Expected to load root CA config from " + dir +
            "/ca.crt, but got err: " + ca.error().Message());
  }
  // A failed read is ignored and leaves the namespace at its default.
  if (auto ns = ReadFile(dir + "/namespace")) cfg.namespace_ = TrimSpace(std::move(*ns));
  return cfg;
}

base::Result<RestConfig> InClusterConfig() { return InClusterConfigFrom(kServiceAccountDir); }

base::Result<RestConfig> LoadRestConfig() { return LoadRestConfig(LoadOptions()); }

// Once KUBECONFIG is set it decides alone: if those files cannot be used, the error is returned
// and the other sources are not tried.
base::Result<RestConfig> LoadRestConfig(const LoadOptions& options) {
  const std::string kubeconfig = Env("KUBECONFIG");
  if (!kubeconfig.empty()) {
    std::vector<std::string> paths;
    std::string_view rest = kubeconfig;
    // For "a:b" the first pass takes "a" and leaves "b"; the second finds no colon, takes the
    // whole rest and ends. The last element therefore needs no handling after the loop.
    while (true) {
      size_t colon = rest.find(':');
      paths.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return LoadKubeconfigFiles(paths, options.context);
  }
  // A failure here only means moving on, but its message is kept for the final error. The
  // requested context has no bearing on this source.
  auto in_cluster = InClusterConfigFrom(options.service_account_dir);
  if (in_cluster) return in_cluster;
  const std::string home = Env("HOME");
  const std::string home_config = home.empty() ? std::string() : home + "/.kube/config";
  if (!home_config.empty() && FileExists(home_config)) {
    return LoadKubeconfigFile(home_config, options.context);
  }
  return base::Fail(
      "could not locate a kubeconfig: KUBECONFIG is not set, " + in_cluster.error().Message() +
      ", and " +
      (home_config.empty() ? std::string("HOME is not set") : home_config + " does not exist"));
}

}  // namespace kube
