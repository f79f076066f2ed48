/*
 * Turns a coded error into an HTTP status, a log text and a REST body. String and
 * PopulateRestError both end with the joined causes, so nested errors surface in either form.
 */
#include "shared/tazuerr/tazuerr.h"

namespace tazuerr {

int ErrorCodeT::GetHTTPError() const {
  const std::string& c = code_;
  if (c == ErrInputError || c == ErrInvalidInput || c == ErrInvalidInputFormat || c == ErrInvalidRoleType ||
      c == ErrMarshallingFailed || c == ErrUnmarshallingFailed) {
    return 400;
  }
  if (c == ErrAccessDenied || c == ErrTokenInvalidOrExpired) return 401;
  if (c == ErrInvalidDN || c == ErrInvalidUser) return 403;
  if (c == ErrDBAccessFailed || c == ErrDBUpdateFailed || c == ErrS3ConnectionFailed) return 429;
  if (c == ErrObjectCorrupted) return 503;
  return 500;
}

ErrorT::ErrorT(ErrorCodeT code, std::string message, std::shared_ptr<const std::vector<Err>> causes)
    : code_(std::move(code)), message_(std::move(message)), orig_errs_(std::move(causes)) {
  // Causes and CausesText dereference the list unchecked, so null becomes an empty list.
  if (!orig_errs_) orig_errs_ = std::make_shared<const std::vector<Err>>();
}

std::string ErrorT::CausesText() const {
  std::string out;
  // Entries must be non-null, which New ensures; a cause that is an ErrorT brings its own causes
  // along through String.
  for (const Err& e : *orig_errs_) out += e->Error();
  return out;
}

std::string ErrorT::String() const {
  const std::string causes = CausesText();
  if (causes.empty()) return code_.String() + ": " + message_;
  return code_.String() + ": " + message_ + ", " + causes;
}

void ErrorT::PopulateRestError(RestErrorT& out) const {
  out.Code = code_.String();
  const auto msg = LookupMessage(code_.String());
  // A code without a table entry still gets a message; Code keeps its text.
  out.Message = msg ? std::string(*msg) : std::string("Unknown internal error occurred");
  const std::string causes = CausesText();
  out.Detail = causes.empty() ? message_ : message_ + ", " + causes;
}

ErrPtr ErrorT::AppendText(const std::string& text) const {
  // Text "a" on message "b" gives "a <-> b"; the cause list is shared, not copied.
  return std::make_shared<const ErrorT>(code_, text + " <-> " + message_, orig_errs_);
}

}  // namespace tazuerr
