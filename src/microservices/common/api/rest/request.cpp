// Requests, headers and request values (query, url-encoded and multipart
// form bodies).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"

namespace rest {

using internal::EqualFold;

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::string_view Headers::Value(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

namespace {
std::atomic<std::uint64_t> next_request_id{1};

std::string_view PathPart(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// Finds one pattern in linear time, whatever the text (Knuth-Morris-Pratt,
// skipping with memchr while nothing is matched).
class Finder {
 public:
  explicit Finder(std::string pat) : pat_(std::move(pat)), fail_(pat_.size() + 1, 0) {
    for (size_t i = 1, k = 0; i < pat_.size(); ++i) {
      while (k > 0 && pat_[i] != pat_[k]) k = fail_[k];
      if (pat_[i] == pat_[k]) ++k;
      fail_[i + 1] = k;
    }
  }

  // The first position at or after `from` where the pattern starts.
  size_t Find(std::string_view text, size_t from) const {
    const size_t m = pat_.size();
    size_t k = 0;
    for (size_t i = from; i < text.size(); ++i) {
      if (k == 0) {
        const void* at = std::memchr(text.data() + i, pat_[0], text.size() - i);
        if (at == nullptr) return std::string_view::npos;
        i = static_cast<size_t>(static_cast<const char*>(at) - text.data());
      }
      while (k > 0 && text[i] != pat_[k]) k = fail_[k];
      if (text[i] == pat_[k]) ++k;
      if (k == m) return i + 1 - m;
    }
    return std::string_view::npos;
  }

  size_t size() const { return pat_.size(); }

 private:
  std::string pat_;
  std::vector<size_t> fail_;
};

// The first form field of a multipart body that is not a file and has the
// name. Only that field's value is copied.
// The media type of a body whose form is read (that of a POST, PUT or
// PATCH), without its parameters and trailing spaces; empty for others.
std::string_view FormMediaType(std::string_view method, std::string_view content_type) {
  if (method != "POST" && method != "PUT" && method != "PATCH") return {};
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return media;
}

std::optional<std::string> MultipartValue(std::string_view body, std::string_view boundary, std::string_view name) {
  const Finder first("--" + std::string(boundary));
  const Finder next_delim("\r\n--" + std::string(boundary));
  size_t pos = first.Find(body, 0);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += first.size();
  for (;;) {
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;  // the closing delimiter, or broken
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    size_t next = next_delim.Find(body, data_start);
    if (next == std::string_view::npos) return std::nullopt;
    std::optional<std::string> field;
    bool is_file = false;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFold(line.substr(0, colon), "Content-Disposition")) continue;
      // "form-data; name=..." : HeaderParam expects the parameters after a ';'.
      std::string_view value = line.substr(colon + 1);
      field = internal::HeaderParam(value, "name");
      is_file = internal::HeaderParam(value, "filename").has_value();
    }
    if (field && !is_file && *field == name) return std::string(body.substr(data_start, next - data_start));
    pos = next + next_delim.size();
  }
}
}  // namespace

namespace internal {

bool BoundaryOutOfBounds(std::string_view method, std::string_view content_type) {
  if (!EqualFold(FormMediaType(method, content_type), "multipart/form-data")) return false;
  const std::optional<std::string> b = HeaderParam(content_type, "boundary");
  return b && (b->empty() || b->size() > kMaxBoundary);
}

}  // namespace internal

Request::Request() : id_(next_request_id.fetch_add(1, std::memory_order_relaxed)) {}

namespace internal {

namespace {
// Text storage a recycled request keeps for the next one, at most, in all:
// an idle connection holds no more, however large its last request's head.
constexpr std::size_t kKeepBytes = 8192;
constexpr std::size_t kKeepFields = 64;
}  // namespace

void RequestAccess::Recycle(Request& r) {
  r.id_ = next_request_id.fetch_add(1, std::memory_order_relaxed);
  r.ctx_.reset();
  r.step_ = nullptr;
  r.later_ = nullptr;
  r.work_deadline_ = std::chrono::steady_clock::time_point::max();
  r.expired_ = nullptr;
  std::string().swap(r.body);  // an idle connection holds no body
  if (r.target.capacity() > kKeepBytes) std::string().swap(r.target);
  auto& fields = r.headers.fields_;
  std::size_t kept = r.target.capacity();
  for (const auto& [k, v] : fields) kept += k.capacity() + v.capacity();
  if (fields.capacity() > kKeepFields || kept > kKeepBytes)
    std::vector<std::pair<std::string, std::string>>().swap(fields);
}

void RequestAccess::SetField(Headers& h, std::size_t i, std::string_view name, std::string_view value) {
  if (i < h.fields_.size()) {
    h.fields_[i].first.assign(name);
    h.fields_[i].second.assign(value);
  } else {
    h.fields_.emplace_back(std::string(name), std::string(value));
  }
}

void RequestAccess::TruncateFields(Headers& h, std::size_t n) {
  if (n < h.fields_.size()) h.fields_.resize(n);
}

}  // namespace internal

std::string Request::Path() const {
  std::string_view raw = PathPart(target);
  if (raw.empty()) return "/";
  if (raw.find('%') == std::string_view::npos) return std::string(raw);  // nothing to decode
  auto decoded = internal::Unescape(raw, false);
  std::string p = decoded ? std::move(*decoded) : std::string(raw);
  if (p.empty()) p = "/";
  return p;
}

std::string_view Request::PathView(std::string& scratch) const {
  std::string_view raw = PathPart(target);
  if (!raw.empty() && raw.find('%') == std::string_view::npos) return raw;
  scratch = Path();
  return scratch;
}

std::string Request::RawQuery() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = t.substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

std::optional<std::string> Request::FormValue(std::string_view name) const {
  // Each call reads the sources afresh, copying only the value it returns:
  // no body costs more than its size, however many fields it holds.
  const std::string_view ct = headers.Value("Content-Type");
  const std::string_view media = FormMediaType(method, ct);
  const bool urlencoded = EqualFold(media, "application/x-www-form-urlencoded");
  std::optional<std::string> boundary;
  if (EqualFold(media, "multipart/form-data")) boundary = internal::HeaderParam(ct, "boundary");
  // A url-encoded body's values come before the query's, a multipart
  // body's after them.
  if (urlencoded) {
    if (auto v = internal::QueryValue(body, name)) return v;
  }
  std::string_view t = target;
  const size_t q = t.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = t.substr(q + 1);
    if (auto v = internal::QueryValue(query.substr(0, query.find('#')), name)) return v;
  }
  // A boundary out of bounds is refused with its request; here it is none.
  if (boundary && !boundary->empty() && boundary->size() <= internal::kMaxBoundary) {
    return MultipartValue(body, *boundary, name);
  }
  return std::nullopt;
}

std::string Request::URLText() const {
  std::string out(PathPart(target));
  std::string q = RawQuery();
  if (!q.empty()) out += "?" + q;
  return out;
}

std::string_view Request::URLTextView(std::string& scratch) const {
  std::string_view t = target;
  if (t.find('#') == std::string_view::npos) {
    // Without a fragment the text is the target, less a "?" with nothing after it.
    const size_t q = t.find('?');
    return q != std::string_view::npos && q + 1 == t.size() ? t.substr(0, q) : t;
  }
  scratch = URLText();
  return scratch;
}

std::string Request::URLTextRedacted() const {
  std::string out(PathPart(target));
  std::string q = internal::RedactQuery(RawQuery());
  if (!q.empty()) out += "?" + q;
  return out;
}

std::string Request::TargetRedacted() const { return URLTextRedacted(); }

}  // namespace rest
