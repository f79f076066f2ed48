// Small text helpers of the rest package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rest::internal {

bool EqualFold(std::string_view a, std::string_view b);
// Percent-decoding; plus_space turns '+' into ' ' (query and form values).
std::optional<std::string> Unescape(std::string_view s, bool plus_space);
// The first value under `name` in "a=1&b=2", decoded; pairs that fail to
// decode are skipped. Only the value found is copied.
std::optional<std::string> QueryValue(std::string_view q, std::string_view name);
// The query without its "access_token" parameters.
std::string RedactQuery(std::string_view q);
// The value of a parameter of a header like Content-Type ("boundary").
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name);
// The longest multipart boundary (RFC 2046).
inline constexpr std::size_t kMaxBoundary = 70;
// True for a request whose multipart form body would be read with a
// boundary that is empty or longer than kMaxBoundary: it is refused.
bool BoundaryOutOfBounds(std::string_view method, std::string_view content_type);
// Lower-cased copy.
std::string Lower(std::string_view s);
// Lexical path cleaning: repeated slashes and dot segments removed, rooted.
std::string CleanPath(std::string_view p);
// True when CleanPath leaves p as it is, but for a trailing slash.
bool IsCleanPath(std::string_view p);
// Percent-encoding of a URL path: letters, digits, "-_.~", "/" and
// "$&+,:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view p);

}  // namespace rest::internal
