// Text forms of log line values: quoting and the caller's function name.
#pragma once

#include <string>
#include <string_view>

// "clog" is also the name of a C99 built-in (the complex logarithm); the
// first declaration of the namespace silences g++'s mismatch warning.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang does not know this warning and would warn of that
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
namespace clog {}
#pragma GCC diagnostic pop

namespace clog::internal {

// Appends v quoted as gofmt::Quote does.
void AppendQuoted(std::string& out, std::string_view v);

// The file form: v bare when it holds only ASCII letters, digits and
// - . _ / @ ^ +, else quoted as above; an empty value is written as nothing.
void AppendValueIfNeeded(std::string& out, std::string_view v);

// The qualified name of a function from its compiler text:
// "virtual void a::B::C(int) const" gives "a::B::C".
std::string FunctionName(std::string_view pretty);

}  // namespace clog::internal
