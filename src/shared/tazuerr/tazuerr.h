// tazuerr: the error values of every component. An error value carries a code
// from the shared vocabulary, a message written where the failure happened and
// the lower-level errors that caused it. The REST layer turns one into an HTTP
// status and a JSON error body. No logging, no dependencies; values are
// immutable and may be shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/gofmt/gofmt.h"

namespace tazuerr {

// Anything that is an error: it has a text. Every error of the system derives
// from this, ErrorT and plain errors alike.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
};

// The handle through which errors travel; nullptr means "no error".
using Err = std::shared_ptr<const ErrorBase>;

// The result of an operation that yields a value or an error.
template <class T>
using Result = std::expected<T, Err>;

// An error code: a text of the vocabulary, compared exactly (case-sensitive).
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  ErrorCodeT(const char* code) : code_(code ? code : "") {}
  ErrorCodeT(std::string code) : code_(std::move(code)) {}
  ErrorCodeT(std::string_view code) : code_(code) {}

  const std::string& String() const { return code_; }
  // The HTTP status of the code: 400, 401, 403, 429, 503 for the codes that
  // have one, 500 for every other text.
  int GetHTTPError() const;

  friend bool operator==(const ErrorCodeT&, const ErrorCodeT&) = default;

 private:
  std::string code_;
};

// The vocabulary as constants: tazuerr::ErrDBAccessFailed and so on.
#define TAZU_CODE(name) inline constexpr const char name[] = #name;
#include "shared/tazuerr/codes.inc"
#undef TAZU_CODE

// The error record of REST replies.
struct RestErrorT {
  std::string Code;     // "code"
  std::string Message;  // "message"
  std::string Detail;   // "detail"
};

class IError;
using ErrPtr = std::shared_ptr<const IError>;

// The interface of coded error values (the vocabulary's "Error" interface).
class IError : public ErrorBase {
 public:
  // A new value: same code and causes, message "<new text> <-> <old message>".
  template <class... A>
  [[nodiscard]] ErrPtr AppendMessage(std::string_view format, const A&... args) const {
    return AppendText(gofmt::Sprintf(format, args...));
  }
  virtual ErrorCodeT Code() const = 0;
  virtual std::string Message() const = 0;
  virtual void PopulateRestError(RestErrorT& out) const = 0;
  virtual std::string String() const = 0;
  virtual ErrPtr AppendText(const std::string& text) const = 0;
};

// The error value. Never changed once made.
class ErrorT final : public IError {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::shared_ptr<const std::vector<Err>> causes);

  std::string Error() const override { return String(); }
  ErrorCodeT Code() const override { return code_; }
  std::string Message() const override { return message_; }
  void PopulateRestError(RestErrorT& out) const override;
  std::string String() const override;
  ErrPtr AppendText(const std::string& text) const override;

  const std::vector<Err>& Causes() const { return *orig_errs_; }
  // The causes' texts joined with nothing between them.
  std::string CausesText() const;

 private:
  ErrorCodeT code_;
  std::string message_;
  std::shared_ptr<const std::vector<Err>> orig_errs_;  // shared by AppendMessage
};

// New: an ErrorT with the code, the message and every present cause, in order.
template <class... E>
[[nodiscard]] ErrPtr New(ErrorCodeT code, std::string message, const E&... errs) {
  auto causes = std::make_shared<std::vector<Err>>();
  (
      [&] {
        if (errs) causes->push_back(errs);
      }(),
      ...);
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(causes));
}

// A plain error: a text and nothing else (not an IError).
class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

[[nodiscard]] inline Err Plain(std::string text) { return std::make_shared<const PlainError>(std::move(text)); }
template <class... A>
[[nodiscard]] Err Errorf(std::string_view format, const A&... args) {
  return Plain(gofmt::Sprintf(format, args...));
}

// An error relayed from a peer service. No type here implements it; the REST
// layer relays such errors as they are.
class PeerServiceError : public ErrorBase {
 public:
  virtual int GetHTTPError() const = 0;
  virtual std::string PeerError() const = 0;
};

// The coded interface of an error, or nullptr when it has none.
inline const IError* AsError(const Err& e) { return dynamic_cast<const IError*>(e.get()); }
inline const IError* AsError(const ErrorBase* e) { return dynamic_cast<const IError*>(e); }
// The code of an error; empty when it has none.
inline ErrorCodeT CodeOf(const Err& e) {
  const IError* x = AsError(e);
  return x ? x->Code() : ErrorCodeT();
}
// The text of an error, "" for none.
inline std::string Text(const Err& e) { return e ? e->Error() : std::string(); }

// The message table: the user-facing message of a code, if it has one.
std::optional<std::string_view> LookupMessage(std::string_view code);
size_t MessageTableSize();

}  // namespace tazuerr

// Propagates the error of a call that returns tazuerr::Err.
#define TAZU_RETURN_IF_ERROR(expr)           \
  do {                                       \
    if (::tazuerr::Err tazu_err_ = (expr)) { \
      return tazu_err_;                      \
    }                                        \
  } while (0)
