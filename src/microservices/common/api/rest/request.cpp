// Requests, headers and request values (query, url-encoded and multipart
// form bodies).
#include <algorithm>
#include <atomic>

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

// The form fields of a multipart body that are not files.
void ParseMultipart(std::string_view body, const std::string& boundary,
                    std::vector<std::pair<std::string, std::string>>& out) {
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return;
    std::string_view data = body.substr(data_start, next - data_start);
    std::optional<std::string> name;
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
      name = internal::HeaderParam(value, "name");
      is_file = internal::HeaderParam(value, "filename").has_value();
    }
    if (name && !is_file) out.emplace_back(*name, std::string(data));
    pos = next + 2;
  }
}
}  // namespace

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
  r.values_.reset();
  r.ctx_.reset();
  r.step_ = nullptr;
  r.later_ = nullptr;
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
  if (!values_) {
    std::vector<std::pair<std::string, std::string>> v;
    std::optional<std::string> b;
    bool urlencoded = false;
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      const std::string_view ct = headers.Value("Content-Type");
      std::string_view media = ct.substr(0, ct.find(';'));
      while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
      urlencoded = EqualFold(media, "application/x-www-form-urlencoded");
      if (EqualFold(media, "multipart/form-data")) b = internal::HeaderParam(ct, "boundary");
    }
    // A url-encoded body's values come before the query's, a multipart
    // body's after them.
    if (urlencoded) internal::ParseQuery(body, v);
    internal::ParseQuery(RawQuery(), v);
    if (b && !b->empty()) ParseMultipart(body, *b, v);
    values_ = std::move(v);
  }
  for (const auto& [k, v] : *values_)
    if (k == name) return v;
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
