// Body reading and reply writing shared by the handlers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "microservices/common/api/rest/rest.h"
#include "microservices/common/calmsg/calmsg.h"
#include "shared/tazuerr/tazuerr.h"

namespace mrest::internal {

inline constexpr char kJSONType[] = "application/json; charset=UTF-8";
inline constexpr char kJSONTypeNoSpace[] = "application/json;charset=UTF-8";

// The failure of a body that could not be read into its record.
[[nodiscard]] inline tazuerr::Err DecodeFailure(const tazuerr::Err& cause) {
  return tazuerr::New(tazuerr::ErrInvalidInputFormat, "Error decoding the input json", cause);
}

// Writes v as the JSON body, one line feed after it; the status is left at
// its default 200 (so the access log writes no status line). The text is
// made in full first: on failure nothing has been written.
template <class T>
[[nodiscard]] tazuerr::Err WriteJSONReply(rest::ResponseWriter& w, const T& v, const char* content_type) {
  tazuerr::Result<std::string> text = calmsg::Marshal(v);
  if (!text) return tazuerr::New(tazuerr::ErrMarshallingFailed, "Error in responding back", text.error());
  text->push_back('\n');
  w.Header().Set("Content-Type", content_type);
  w.WriteString(std::move(*text));
  return nullptr;
}

}  // namespace mrest::internal
