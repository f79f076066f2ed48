// The router: exact method and path, strict trailing slash, path cleaning,
// and the static files of a Dir.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"

namespace rest {

namespace {

// 64 MiB, or 67,108,864 bytes. ReadAll holds a whole file in memory, so a larger one is refused
// before any of it is read.
constexpr std::uint64_t kMaxStaticFile = 64ull << 20;

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// A 301 to the (decoded) path, written encoded, with the request's query.
void Redirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string loc = internal::EscapePath(path);
  std::string q = r.RawQuery();
  if (!q.empty()) loc += "?" + q;
  w.Header().Set("Location", loc);
  w.WriteHeader(301);
}

std::string ContentTypeOf(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : internal::Lower(name.substr(dot));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Opens rel (relative, cleaned) beneath the directory fd; no step may leave it.
int OpenBeneath(int dirfd, const std::string& rel) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels without openat2: open, then check where the file really is.
  int f = openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return -1;
  char dir_real[PATH_MAX], file_real[PATH_MAX];
  std::string dproc = "/proc/self/fd/" + std::to_string(dirfd);
  std::string fproc = "/proc/self/fd/" + std::to_string(f);
  ssize_t dn = readlink(dproc.c_str(), dir_real, sizeof dir_real - 1);
  ssize_t fn = readlink(fproc.c_str(), file_real, sizeof file_real - 1);
  if (dn <= 0 || fn <= 0) {
    close(f);
    errno = EACCES;
    return -1;
  }
  std::string_view d(dir_real, dn), p(file_real, fn);
  // A shared prefix is not enough: for the directory /srv/www, the file /srv/www2/a matches all 8
  // characters, but the next one is 2 rather than a slash, so it is refused.
  if (p.size() <= d.size() || p.substr(0, d.size()) != d || p[d.size()] != '/') {
    close(f);
    errno = EXDEV;
    return -1;
  }
  return f;
}

// Takes over fd and closes it on each return path. The check runs on the open descriptor, as a
// directory also opens read-only without error.
tazuerr::Result<std::string> ReadAll(int fd, const std::string& name) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxStaticFile) {
    close(fd);
    return std::unexpected(tazuerr::Errorf("open %s: not a regular file", name));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return std::unexpected(tazuerr::Errorf("read %s: %s", name, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

tazuerr::Result<std::string> Dir::Open(std::string_view name) const {
  // The name ends up as a C string, which would stop at the zero byte and open a different,
  // shorter name.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(tazuerr::Plain("http: invalid character in file path"));
  std::string dir = path_.empty() ? "." : path_;
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    return std::unexpected(tazuerr::Errorf("open %s: %s", dir, std::strerror(errno)));
  }
  // Cleaning a rooted name leaves no ".." in it; the leading "/" goes.
  std::string rel = internal::CleanPath("/" + std::string(name)).substr(1);
  if (rel.empty()) rel = ".";
  int fd = OpenBeneath(dirfd, rel);
  // Only a missing file falls back to the index.html at the top of the directory; a path refused
  // for leading outside keeps its error.
  if (fd < 0 && errno == ENOENT) {
    rel = "index.html";
    fd = OpenBeneath(dirfd, rel);
  }
  // Saved first because close may overwrite errno.
  int e = errno;
  close(dirfd);
  if (fd < 0) {
    return std::unexpected(tazuerr::Errorf("open %s: %s", rel, std::strerror(e)));
  }
  return ReadAll(fd, rel);
}

std::shared_ptr<const Router> NewRouter(const Routes& routes, bool serve_static, std::string dir) {
  auto r = std::shared_ptr<Router>(new Router());
  r->routes_ = routes;
  if (serve_static && !dir.empty()) r->static_dir_.emplace(std::move(dir));
  return r;
}

// Tries redirects for unclean paths, then exact routes, the toggled slash, 405, static files and
// 404, in that order. A known path thus never reaches the static files: with only POST /api
// registered, GET /api gets 405 even if a file named api exists.
void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string decoded;
  const std::string_view path = r.PathView(decoded);
  // The decoded path is cleaned, the one that is matched ("%2e%2e" is "..").
  if (r.method != "CONNECT" && !internal::IsCleanPath(path)) {
    std::string cleaned = internal::CleanPath(path);
    if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
    // Cleaning can give back the same text once the slash is restored; redirecting then would send
    // the client round in a loop.
    if (cleaned != path) {
      Redirect(w, r, cleaned);
      return;
    }
  }
  bool path_known = false;
  for (const Route& rt : routes_) {
    if (rt.Pattern != path) continue;
    // The scan goes on after a method mismatch, since a later entry may hold the same pattern for
    // another method.
    path_known = true;
    if (rt.Method == r.method) {
      if (rt.Handler) rt.Handler(w, r);
      return;
    }
  }
  // A lone / is left out, as removing its slash would leave an empty path. With GET /users
  // registered, GET /users/ is redirected to /users, while POST /users/ gets 405.
  if (!path_known && path.size() > 1) {
    // Strict slash: the same path with the trailing slash toggled.
    std::string alt = path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    for (const Route& rt : routes_) {
      if (rt.Pattern != alt) continue;
      path_known = true;
      if (rt.Method == r.method) {
        Redirect(w, r, alt);
        return;
      }
    }
  }
  if (path_known) {
    w.WriteHeader(405);
    return;
  }
  if (static_dir_) {
    auto file = static_dir_->Open(path.substr(1));
    if (file) {
      w.Header().Set("Content-Type", ContentTypeOf(path));
      w.WriteHeader(200);
      if (r.method != "HEAD") w.Write(*file);
      return;
    }
  }
  NotFound(w);
}

// The handler owns a reference, so the router lives as long as any copy of it. The router must
// already be held by a shared_ptr, as one from NewRouter is; otherwise shared_from_this throws.
HandlerFunc Router::AsHandler() const {
  std::shared_ptr<const Router> self = shared_from_this();
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

}  // namespace rest
