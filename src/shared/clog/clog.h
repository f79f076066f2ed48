// clog: the process-wide logging facade. One text logger writes whole lines to
// standard output under one lock; the level comes from the configuration
// store on the first log call and follows its changes. Every call carries a
// module tag, an operation tag and an optional status error, none of which is
// written into the line. Any thread may log at any time; nothing here throws
// (but Panicf).
//
// Lines to standard output go into the log's own buffer (256 KiB, beside
// as much again being written), which one flusher thread writes, outside the log's lock: a warning or worse at
// once, info and debug lines within about 10 ms. A thread that logs never
// writes to standard output itself, so a reader who stops reading stalls no
// caller until the buffer is full (then callers wait for room: no line is
// lost or reordered). The first line to standard output also arranges that
// the buffer is written once at exit (then later lines are written
// unbuffered) and that a fatal signal (abort, std::terminate, SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) writes what is buffered before the process dies.
//
// A line: level="info" msg="..." then, at level debug only,
// source="file.cpp:ns::Function:42"; every value in double quotes with
// backslash escapes (\" \\ \n \t \xHH \uHHHH ...), no time stamp.
#pragma once

#include <atomic>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "shared/gofmt/gofmt.h"
#include "shared/tazuerr/tazuerr.h"

// "clog" is also the name of a C99 built-in (the complex logarithm); the
// first declaration of the namespace silences g++'s mismatch warning.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang does not know this warning and would warn of that
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
namespace clog {}
#pragma GCC diagnostic pop

namespace clog {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

using mname = std::string;
using Clogop = std::string;

// The text of a level as written in lines ("warning", ...).
std::string_view LevelName(int level);
// Parses a level name without regard to case ("warn" and "warning" both
// name warning); an unknown name is an error.
[[nodiscard]] tazuerr::Result<int> ParseLevel(std::string_view name);

namespace detail {
// The current level; 5 (debug) before the first set-up. Read by every call.
extern std::atomic<int> current_level;
extern std::atomic<bool> setup_done;
// The gate: true when a line of this level is to be built at all.
inline bool Enabled(int level) {
  return !setup_done.load(std::memory_order_acquire) || level <= current_level.load(std::memory_order_relaxed);
}
// A format text with the position of the code that wrote it.
struct Fmt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};
// The first value of a list-form call, with the caller's position.
struct First {
  template <class T>
  First(const T& v, std::source_location l = std::source_location::current()) : arg(v), loc(l) {}
  gofmt::Arg arg;
  std::source_location loc;
};
void Write(int level, const std::source_location& loc, std::string msg);
[[noreturn]] void WriteFatal(const std::source_location& loc, std::string msg);
void WritePanic(const std::source_location& loc, std::string msg);
std::string ListText(const First& first, const gofmt::Arg* rest, size_t n);
template <class... A>
std::string List(const First& first, const A&... rest) {
  if constexpr (sizeof...(A) == 0) {
    return ListText(first, nullptr, 0);
  } else {
    const gofmt::Arg list[] = {gofmt::Arg(rest)...};
    return ListText(first, list, sizeof...(A));
  }
}
}  // namespace detail

// The handle of one log call. Build it at the call; it is not written.
struct LogFields {
  mname Mname;
  Clogop Op;
  tazuerr::Err Status;

  template <class... A>
  void Debugf(detail::Fmt f, const A&... a) const {
    Emitf(kDebug, f, a...);
  }
  template <class... A>
  void Infof(detail::Fmt f, const A&... a) const {
    Emitf(kInfo, f, a...);
  }
  template <class... A>
  void Warnf(detail::Fmt f, const A&... a) const {
    Emitf(kWarning, f, a...);
  }
  template <class... A>
  void Errorf(detail::Fmt f, const A&... a) const {
    Emitf(kError, f, a...);
  }
  // Writes the line (when the level lets it through) and always ends the
  // process with status 1 after flushing.
  template <class... A>
  [[noreturn]] void Fatalf(detail::Fmt f, const A&... a) const {
    detail::WriteFatal(f.loc, detail::Enabled(kFatal) ? gofmt::Sprintf(f.text, a...) : "");
  }
  // Writes the line, then throws std::runtime_error with the message.
  template <class... A>
  void Panicf(detail::Fmt f, const A&... a) const {
    detail::WritePanic(f.loc, gofmt::Sprintf(f.text, a...));
  }

  template <class... A>
  void Debug(detail::First first, const A&... rest) const {
    Emit(kDebug, first, rest...);
  }
  template <class... A>
  void Info(detail::First first, const A&... rest) const {
    Emit(kInfo, first, rest...);
  }
  template <class... A>
  void Error(detail::First first, const A&... rest) const {
    Emit(kError, first, rest...);
  }

 private:
  template <class... A>
  void Emitf(int level, const detail::Fmt& f, const A&... a) const {
    if (!detail::Enabled(level)) return;
    detail::Write(level, f.loc, gofmt::Sprintf(f.text, a...));
  }
  template <class... A>
  void Emit(int level, const detail::First& first, const A&... rest) const {
    if (!detail::Enabled(level)) return;
    detail::Write(level, first.loc, detail::List(first, rest...));
  }
};

// Package-level list-form calls without tags.
template <class... A>
void Error(detail::First first, const A&... rest) {
  if (!detail::Enabled(kError)) return;
  detail::Write(kError, first.loc, detail::List(first, rest...));
}
template <class... A>
void Debug(detail::First first, const A&... rest) {
  if (!detail::Enabled(kDebug)) return;
  detail::Write(kDebug, first.loc, detail::List(first, rest...));
}

// The set-up record. An empty LogLevel means: take it from the level source.
struct Logger {
  std::FILE* File = nullptr;  // unused by this service: lines go to stdout
  std::string LogLevel;
  std::string Cname;
};

// Sets logging up; never fails. Called by the first log call with an empty
// record. With a File, lines go there with a time stamp and values quoted
// only where needed (the service never passes one).
[[nodiscard]] tazuerr::Err ClogInit(const Logger& l);
// Applies a level by name; an unknown name sets error and logs one line.
[[nodiscard]] tazuerr::Err SetLogLevel(std::string_view name);
void SetCompName(std::string name);
std::string CompName();

// Where the set-up reads the level: returns the current text and a function
// that blocks for the next level text (returning false when it never will).
// The configuration store plugs GetLogLevelW in here; without a source, or
// when it fails, the set-up counts as failed (level debug, retried by the
// next call). The source runs under the set-up lock and must not log through
// this facade. `next` runs on the facade's watcher thread, which applies each
// text with SetLogLevel; the thread is detached and ends when `next` returns
// false, otherwise it lives as long as the process.
struct LevelWatch {
  std::string level;
  std::function<bool(std::string&)> next;
};
using LevelSource = std::function<tazuerr::Result<LevelWatch>()>;
void SetLevelSource(LevelSource source);

// Returns once every line logged to standard output so far is written to
// it (the flusher's write in progress included). May block on the reader of
// standard output; any thread.
void Flush();

// Redirects lines into a sink instead of stdout (tests). Pass nullptr to go
// back to stdout. The sink is called under the write lock with whole lines.
void SetSinkForTesting(std::function<void(std::string_view)> sink);
// Forgets the set-up so the next call runs it again, back to level debug and
// standard output (tests). A watcher goes on until its channel ends.
void ResetForTesting();

}  // namespace clog
