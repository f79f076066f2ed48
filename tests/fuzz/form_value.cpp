// The request values of a POST as the API reads them ("timeout",
// "access_token"): from a url-encoded or multipart form body and the query.
//
// Input: the Content-Type value up to the first line feed, the query up to
// the second, then the body. Large inputs are the point (scripts/fuzz gives
// this target a large -max_len and a short -timeout): the work must stay
// linear in the body, whatever its boundary or its pairs.
//
// Properties:
// - a request whose multipart boundary is empty or longer than 70
//   characters is one the server refuses, and no value comes from its body;
// - every value equals the one a plain reading finds: the first pair under
//   the name (url-encoded body, then query, then the multipart body's fields
//   that are not files), pairs with a ';' or a bad escape skipped;
// - the body is left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using rest::internal::EqualFold;

// The plain reading, all pairs at once: the query's grammar.
void PlainQuery(std::string_view q, Pairs& out) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = rest::internal::Unescape(pair.substr(0, eq), true);
    auto v = rest::internal::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
}

// The plain reading of a multipart body (a short boundary keeps its
// searches cheap).
void PlainMultipart(std::string_view body, const std::string& boundary, Pairs& out) {
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) != "\r\n") return;
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(pos, head_end - pos);
    const size_t data_start = head_end + 4;
    const size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return;
    std::optional<std::string> name;
    bool is_file = false;
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || !EqualFold(line.substr(0, colon), "Content-Disposition")) continue;
      name = rest::internal::HeaderParam(line.substr(colon + 1), "name");
      is_file = rest::internal::HeaderParam(line.substr(colon + 1), "filename").has_value();
    }
    if (name && !is_file) out.emplace_back(*name, std::string(body.substr(data_start, next - data_start)));
    pos = next + 2;
  }
}

[[noreturn]] void Fail(const char* what, std::string_view name, const std::optional<std::string>& got,
                       const std::optional<std::string>& want) {
  std::fprintf(stderr, "form_value: %s for %.*s\n  got:  %.200s\n  want: %.200s\n", what, static_cast<int>(name.size()),
               name.data(), got ? got->c_str() : "(none)", want ? want->c_str() : "(none)");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t first = in.find('\n');
  if (first == std::string_view::npos) return 0;
  const size_t second = in.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view content_type = in.substr(0, first);
  const std::string_view query = in.substr(first + 1, second - first - 1);

  rest::Request r;
  r.method = "POST";
  r.target = "/api/v1/objects/get_metadata";
  if (!query.empty()) r.target += "?" + std::string(query);
  r.headers.Set("Content-Type", content_type);
  r.body = std::string(in.substr(second + 1));
  const std::string body = r.body;

  // Which sources a plain reading takes, as the server sees the head.
  const std::string_view ct = r.headers.Value("Content-Type");
  std::string_view media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  const bool urlencoded = EqualFold(media, "application/x-www-form-urlencoded");
  std::optional<std::string> boundary;
  if (EqualFold(media, "multipart/form-data")) boundary = rest::internal::HeaderParam(ct, "boundary");
  const bool refused = rest::internal::BoundaryOutOfBounds(r.method, ct);
  if (refused != (boundary && (boundary->empty() || boundary->size() > rest::internal::kMaxBoundary))) {
    Fail("refusal differs", "boundary", boundary, std::nullopt);
  }

  Pairs plain;
  if (urlencoded) PlainQuery(body, plain);
  PlainQuery(query.substr(0, query.find('#')), plain);
  if (boundary && !refused) PlainMultipart(body, *boundary, plain);

  std::vector<std::string> names = {"timeout", "access_token", ""};
  if (!plain.empty()) names.push_back(plain.back().first);  // one that is there
  for (const std::string& name : names) {
    std::optional<std::string> want;
    for (const auto& [k, v] : plain) {
      if (k == name) {
        want = v;
        break;
      }
    }
    const std::optional<std::string> got = r.FormValue(name);
    if (got != want) Fail("value differs", name, got, want);
  }
  if (r.body != body) Fail("body changed", "", r.body, body);
  return 0;
}
