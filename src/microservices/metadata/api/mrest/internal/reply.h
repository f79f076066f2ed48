// Body reading and reply writing shared by the handlers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "microservices/common/api/rest/rest.h"
#include "microservices/common/calmsg/calmsg.h"
#include "shared/sqldb/sqldb.h"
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

// rest::AtGate for a route's store work: it runs under the request's work
// deadline, so that every store step (pool wait, statement, retry pause,
// outcome look-up) ends in time for the answer to be written.
template <class Work>
[[nodiscard]] tazuerr::Err AtStore(rest::ResponseWriter& w, rest::Request& r, Work&& work) {
  return rest::AtGate(w, r,
                      [deadline = r.WorkDeadline(),
                       work = std::forward<Work>(work)](rest::ResponseWriter& later_w) mutable -> tazuerr::Err {
                        sqldb::DeadlineScope scope(deadline);
                        return work(later_w);
                      });
}

}  // namespace mrest::internal
