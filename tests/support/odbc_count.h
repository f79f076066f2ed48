// Counts of the ODBC driver-manager calls made by the thread that asks for
// them, by wrappers of the same names put in front of libodbc's. Include it
// in exactly one file of a test binary: it defines those functions itself.
#pragma once

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace odbccount {

// Each value indexes calls, call_mallocs and kNames, and the wrapper macro forms it by putting k
// in front of the function's name. A newly wrapped function therefore needs an entry here and its
// name at the same position in kNames. kCalls stays last because it sizes the arrays.
enum Call {
  kAllocHandle,
  kBindParameter,
  kColAttribute,
  kDescribeCol,
  kEndTran,
  kExecDirect,
  kExecute,
  kFetch,
  kFreeHandle,
  kFreeStmt,
  kGetConnectAttr,
  kGetData,
  kGetDiagRec,
  kMoreResults,
  kNumResultCols,
  kPrepare,
  kRowCount,
  kSetConnectAttr,
  kCalls,
};

// Must keep the order of Call, since Text looks names up by index. The size is fixed by kCalls, so
// a name left out compiles but shifts or nulls the entries after it.
inline constexpr const char* kNames[kCalls] = {
    "AllocHandle", "BindParameter", "ColAttribute",  "DescribeCol", "EndTran",        "ExecDirect",
    "Execute",     "Fetch",         "FreeHandle",    "FreeStmt",    "GetConnectAttr", "GetData",
    "GetDiagRec",  "MoreResults",   "NumResultCols", "Prepare",     "RowCount",       "SetConnectAttr",
};

// Only a thread that sets counting counts.
inline thread_local bool counting = false;
// Thread-local, so the wrappers need no lock; read the counts on the thread that made the calls.
inline thread_local long calls[kCalls] = {};
// With alloc_count.h included first: the allocations and locks made inside
// the calls (the driver manager's and the driver's own).
inline thread_local long driver_mallocs = 0;
inline thread_local long driver_locks = 0;
// The same allocations as driver_mallocs, split by the call they happened in.
inline thread_local long call_mallocs[kCalls] = {};

// Clears the calling thread's counters only and leaves counting as it was.
inline void Reset() {
  for (long& c : calls) c = 0;
  driver_mallocs = driver_locks = 0;
  for (long& c : call_mallocs) c = 0;
}

#ifdef ALLOC_COUNT_AVAILABLE
// Moves what alloccount counted during one call into the driver's share.
struct InDriver {
  // Lives for the length of one wrapper. The destructor runs after the wrapped function has
  // returned, so the differences cover what happened inside it.
  explicit InDriver(Call c) : call(c) {}
  Call call;
  // Starting values, taken at construction: with mallocs at 40 here and 43 at destruction, 3 are
  // added to both the call's share and the driver's total.
  long m0 = alloccount::mallocs, l0 = alloccount::locks;
  ~InDriver() {
    call_mallocs[call] += alloccount::mallocs - m0;
    driver_mallocs += alloccount::mallocs - m0;
    driver_locks += alloccount::locks - l0;
  }
};
#else
// Without alloc_count.h the macro still compiles against this empty form; the allocation counters
// then stay zero and Text leaves out the bracketed part.
struct InDriver {
  explicit InDriver(Call) {}
};
#endif
inline long Total() {
  long n = 0;
  for (long c : calls) n += c;
  return n;
}
// "Execute 1, Fetch 2, ..." per call of n rounds, the calls made only.
inline std::string Text(int n) {
  std::string out;
  for (int i = 0; i < kCalls; ++i) {
    // Skipping before the separator is added keeps stray commas out of the list.
    if (calls[i] == 0) continue;
    if (!out.empty()) out += ", ";
    char buf[96];
    // The cast makes this a fractional average: 6 fetches over 4 rounds print "Fetch 1.50".
    std::snprintf(buf, sizeof buf, "%s %.2f", kNames[i], static_cast<double>(calls[i]) / n);
    if (call_mallocs[i] != 0) {
      // Appends behind the text already in buf, passing only the room left, so a long entry would
      // be cut rather than overrun. 3 allocations over 4 rounds add " [0.75 allocations]".
      const size_t used = std::strlen(buf);
      std::snprintf(buf + used, sizeof buf - used, " [%.2f allocations]", static_cast<double>(call_mallocs[i]) / n);
    }
    out += buf;
  }
  return out;
}

}  // namespace odbccount

// The name is used three ways: for Fetch it gives the function SQLFetch, the index kFetch and the
// lookup string "SQLFetch". RTLD_NEXT searches the libraries after this one, so next is the driver
// manager's function and not this wrapper calling itself. The static does that lookup once per
// function. The count goes up before the call, so failing calls count too, and the result is
// passed on unchanged.
#define ODBCCOUNT_WRAP(name, params, args)                                      \
  SQLRETURN SQL_API SQL##name params {                                          \
    if (odbccount::counting) ++odbccount::calls[odbccount::k##name];            \
    odbccount::InDriver in_driver(odbccount::k##name);                          \
    using Fn = SQLRETURN(SQL_API*) params;                                      \
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SQL" #name)); \
    return next args;                                                           \
  }

extern "C" {
// C linkage gives these the plain symbol names that callers link to. The parameter types have to
// agree with the declarations in sql.h and sqlext.h, and the last list forwards them in the same
// order.
ODBCCOUNT_WRAP(AllocHandle, (SQLSMALLINT t, SQLHANDLE in, SQLHANDLE* out), (t, in, out))
ODBCCOUNT_WRAP(BindParameter,
               (SQLHSTMT h, SQLUSMALLINT i, SQLSMALLINT io, SQLSMALLINT ct, SQLSMALLINT st, SQLULEN size,
                SQLSMALLINT scale, SQLPOINTER v, SQLLEN max, SQLLEN* ind),
               (h, i, io, ct, st, size, scale, v, max, ind))
ODBCCOUNT_WRAP(ColAttribute,
               (SQLHSTMT h, SQLUSMALLINT c, SQLUSMALLINT f, SQLPOINTER p, SQLSMALLINT n, SQLSMALLINT* l, SQLLEN* v),
               (h, c, f, p, n, l, v))
ODBCCOUNT_WRAP(DescribeCol,
               (SQLHSTMT h, SQLUSMALLINT c, SQLCHAR* name, SQLSMALLINT n, SQLSMALLINT* nl, SQLSMALLINT* t,
                SQLULEN* size, SQLSMALLINT* dec, SQLSMALLINT* nullable),
               (h, c, name, n, nl, t, size, dec, nullable))
ODBCCOUNT_WRAP(EndTran, (SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT c), (t, h, c))
ODBCCOUNT_WRAP(ExecDirect, (SQLHSTMT h, SQLCHAR* s, SQLINTEGER n), (h, s, n))
ODBCCOUNT_WRAP(Execute, (SQLHSTMT h), (h))
ODBCCOUNT_WRAP(Fetch, (SQLHSTMT h), (h))
ODBCCOUNT_WRAP(FreeHandle, (SQLSMALLINT t, SQLHANDLE h), (t, h))
ODBCCOUNT_WRAP(FreeStmt, (SQLHSTMT h, SQLUSMALLINT o), (h, o))
ODBCCOUNT_WRAP(GetConnectAttr, (SQLHDBC h, SQLINTEGER a, SQLPOINTER v, SQLINTEGER n, SQLINTEGER* l), (h, a, v, n, l))
ODBCCOUNT_WRAP(GetData, (SQLHSTMT h, SQLUSMALLINT c, SQLSMALLINT t, SQLPOINTER v, SQLLEN n, SQLLEN* ind),
               (h, c, t, v, n, ind))
ODBCCOUNT_WRAP(GetDiagRec,
               (SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT r, SQLCHAR* st, SQLINTEGER* nat, SQLCHAR* m, SQLSMALLINT n,
                SQLSMALLINT* l),
               (t, h, r, st, nat, m, n, l))
ODBCCOUNT_WRAP(MoreResults, (SQLHSTMT h), (h))
ODBCCOUNT_WRAP(NumResultCols, (SQLHSTMT h, SQLSMALLINT* n), (h, n))
ODBCCOUNT_WRAP(Prepare, (SQLHSTMT h, SQLCHAR* s, SQLINTEGER n), (h, s, n))
ODBCCOUNT_WRAP(RowCount, (SQLHSTMT h, SQLLEN* n), (h, n))
ODBCCOUNT_WRAP(SetConnectAttr, (SQLHDBC h, SQLINTEGER a, SQLPOINTER v, SQLINTEGER n), (h, a, v, n))
}

#undef ODBCCOUNT_WRAP
