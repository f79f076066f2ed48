// Statement execution, parameter binding, typed reads, result sets,
// prepared statements and transactions.
#include <cstring>
#include <ctime>

#include "shared/sqldb/internal/odbc.h"
#include "shared/sqldb/sqldb.h"

namespace sqldb {
namespace detail {
namespace {

// Calendar fields in UTC, on the proleptic Gregorian calendar.
SQL_TIMESTAMP_STRUCT ToStruct(Time t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps times before 1970 right: one microsecond before the epoch
  // gives the day 1969-12-31 and a time of day of 23:59:59.999999, where truncation would leave a
  // negative time of day.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  ts.hour = static_cast<SQLUSMALLINT>(hms.hours().count());
  ts.minute = static_cast<SQLUSMALLINT>(hms.minutes().count());
  ts.second = static_cast<SQLUSMALLINT>(hms.seconds().count());
  ts.fraction = static_cast<SQLUINTEGER>(hms.subseconds().count() * 1000);  // nanoseconds
  return ts;
}

// The inverse of ToStruct for fields it filled. Digits below a microsecond are dropped: a fraction
// of 123456789 nanoseconds becomes 123456 microseconds.
Time FromStruct(const SQL_TIMESTAMP_STRUCT& ts) {
  using namespace std::chrono;
  const sys_days day{year{ts.year} / month{ts.month} / std::chrono::day{ts.day}};
  return Time(day) + hours(ts.hour) + minutes(ts.minute) + seconds(ts.second) +
         duration_cast<microseconds>(nanoseconds(ts.fraction));
}

void FreeOwned(SQLHSTMT h) { SQLFreeHandle(SQL_HANDLE_STMT, h); }

// Ends the use of a statement handle after an execution. A cached
// statement keeps its parameter bindings: they point into its own buffers.
void Finish(SQLHSTMT h, CachedStmt* cached) {
  if (cached) {
    // SQL_CLOSE drops the open cursor but keeps the prepared statement and its bindings, so the
    // next Run can execute the same handle again. Clearing busy is what lets Run pick it.
    SQLFreeStmt(h, SQL_CLOSE);
    cached->busy = false;
  } else {
    FreeOwned(h);
  }
}

bool IsBinaryType(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

// The type's name for ScanOne's message about a NULL read into a target that cannot hold one.
// Value and scanner targets take NULL themselves, so the default is a fallback.
std::string NullText(const Target& t) {
  switch (t.kind) {
    case Target::Kind::kString: return "string";
    case Target::Kind::kBytes: return "bytes";
    case Target::Kind::kI64: return "int64";
    case Target::Kind::kI32: return "int32";
    case Target::Kind::kU64: return "uint64";
    case Target::Kind::kBool: return "bool";
    case Target::Kind::kDouble: return "float64";
    case Target::Kind::kTime: return "time";
    default: return "value";
  }
}

}  // namespace

namespace {

// One SQLBindParameter, left out when kept buffers are bound just so already.
SQLRETURN Bind(SQLHSTMT h, SQLUSMALLINT n, ParamBufs::One& b, bool kept, SQLSMALLINT ctype, SQLSMALLINT sql_type,
               SQLULEN size, SQLSMALLINT digits, SQLPOINTER ptr, SQLLEN len, SQLLEN* ind) {
  // Every argument of the call is compared, because any difference (a longer text, a buffer that
  // moved, another type) makes the driver's binding stale. Equal arguments need no call: the
  // driver reads the buffer's current content at execution.
  if (kept) {
    if (b.bound && b.ctype == ctype && b.sql_type == sql_type && b.size == size && b.digits == digits && b.ptr == ptr &&
        b.len == len) {
      return SQL_SUCCESS;
    }
    // Cleared before the call, so that a failed bind is not taken for a valid one the next time.
    b.bound = false;
  }
  const SQLRETURN rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, ctype, sql_type, size, digits, ptr, len, ind);
  if (kept && Ok(rc)) {
    b.bound = true;
    b.ctype = ctype;
    b.sql_type = sql_type;
    b.size = size;
    b.digits = digits;
    b.ptr = ptr;
    b.len = len;
  }
  return rc;
}

}  // namespace

// Binds args to the markers of h in order. The driver keeps pointers, not values, so bufs must
// stay in place until the execution is over. With kept buffers (a cached statement) each value is
// copied into bufs, since the binding outlives the call; otherwise texts and bytes are bound
// straight from args, which must live as long.
tazuerr::Err BindParams(SQLHSTMT h, const Args& args, ParamBufs& bufs) {
  const bool kept = bufs.kept;
  if (bufs.v.size() != args.size()) {
    bufs.v.resize(args.size());
    for (auto& b : bufs.v) b.bound = false;  // the buffers may have moved
  }
  for (size_t i = 0; i < args.size(); ++i) {
    auto& b = bufs.v[i];
    const Value& v = args[i];
    // ODBC numbers parameters from 1.
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc = SQL_SUCCESS;
    if (std::holds_alternative<std::monostate>(v)) {
      // NULL is carried by the indicator alone; the character type and the size of 1 are there
      // because a binding has to name some type.
      b.ind = SQL_NULL_DATA;
      rc = Bind(h, n, b, kept, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &b.ind);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      const std::string* src = s;
      // The caller's string ends with the call while the binding stays on the cached handle, so
      // the text is copied. Assigning into the same buffer often keeps its address, which lets
      // Bind skip a text of equal length.
      if (kept) {
        b.text.assign(*s);
        src = &b.text;
      }
      b.ind = static_cast<SQLLEN>(src->size());
      // A text of 4000 bytes still goes as SQL_VARCHAR, one of 4001 as SQL_LONGVARCHAR.
      SQLSMALLINT type = src->size() > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
      // The column size is kept above 0 for an empty text; the indicator of 0 still makes the
      // value empty rather than NULL.
      rc = Bind(h, n, b, kept, SQL_C_CHAR, type, src->empty() ? 1 : src->size(), 0, (SQLPOINTER)src->data(), b.ind,
                &b.ind);
    } else if (auto* y = std::get_if<Bytes>(&v)) {
      const std::string* src = &y->data;
      if (kept) {
        b.text.assign(y->data);
        src = &b.text;
      }
      b.ind = static_cast<SQLLEN>(src->size());
      // Same scheme as for text, with the switch to the long type above 8000 bytes.
      SQLSMALLINT type = src->size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      rc = Bind(h, n, b, kept, SQL_C_BINARY, type, src->empty() ? 1 : src->size(), 0, (SQLPOINTER)src->data(), b.ind,
                &b.ind);
    } else if (auto* i64 = std::get_if<int64_t>(&v)) {
      // Numbers are copied into the parameter's own slot even when bufs is not kept. The slot's
      // address stays the same between runs, so a cached statement executed again with the same
      // types needs no new bind.
      b.i = *i64;
      rc = Bind(h, n, b, kept, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.i, 0, nullptr);
    } else if (auto* u64 = std::get_if<uint64_t>(&v)) {
      b.u = *u64;
      // The unsigned C type tells the driver how to read the eight bytes; as SQL_C_SBIGINT, values
      // above the int64 maximum would turn negative.
      rc = Bind(h, n, b, kept, SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &b.u, 0, nullptr);
    } else if (auto* bo = std::get_if<bool>(&v)) {
      b.b = *bo ? 1 : 0;
      rc = Bind(h, n, b, kept, SQL_C_BIT, SQL_BIT, 1, 0, &b.b, 0, nullptr);
    } else if (auto* d = std::get_if<double>(&v)) {
      b.d = *d;
      rc = Bind(h, n, b, kept, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &b.d, 0, nullptr);
    } else if (auto* t = std::get_if<Time>(&v)) {
      b.ts = ToStruct(*t);
      // 26 is the length of a timestamp written out with 6 fraction digits, as in 2024-01-02
      // 03:04:05.123456, which matches the microseconds of Time.
      rc = Bind(h, n, b, kept, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26, 6, &b.ts, 0, nullptr);
    }
    if (!Ok(rc)) return Diag(SQL_HANDLE_STMT, h, "binding a parameter");
  }
  return nullptr;
}

// Finds the statement in this connection's cache by its id, or prepares it here first: a handle
// belongs to one connection, so each connection that runs the statement prepares its own. The
// pointer leads into conn.cache, and an open RowsState holds it until CloseNow, so the entry must
// not go away before that.
tazuerr::Result<CachedStmt*> Prepared(Conn& conn, const std::shared_ptr<StmtState>& st) {
  auto it = conn.cache.find(st->id);
  if (it != conn.cache.end()) return &it->second;
  if (auto e = conn.Due()) return std::unexpected(e);
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &h))) {
    return std::unexpected(conn.Fail(Diag(SQL_HANDLE_DBC, conn.dbc, "allocating a statement")));
  }
  if (!Ok(SQLPrepare(h, (SQLCHAR*)st->text.data(), static_cast<SQLINTEGER>(st->text.size())))) {
    // The diagnostics live on the handle, so they are read before it is freed.
    auto e = conn.Fail(Diag(SQL_HANDLE_STMT, h, "preparing"));
    FreeOwned(h);
    return std::unexpected(e);
  }
  auto [ins, _] = conn.cache.emplace(st->id, CachedStmt{h, st, false, {}, {}});
  // Set once the entry sits in the cache: from here on BindParams copies values into these buffers
  // and remembers what is bound.
  ins->second.params.kept = true;
  return &ins->second;
}

// Runs one statement on a connection the caller holds exclusively, from stmt when given (sql is
// then ignored), else from sql directly. With want_rows the open handle passes to the caller in
// ExecOut, who must end it through Finish, as RowsState::CloseNow does. Without it every result is
// drained and the handle is finished here.
tazuerr::Result<ExecOut> Run(Pool& pool, Conn& conn, const std::shared_ptr<StmtState>& stmt, std::string_view sql,
                             const Args& args, bool want_rows, bool want_id) {
  if (auto e = conn.Due()) return std::unexpected(e);
  // Closing a statement raises the pool's generation. A connection that has not seen the current
  // value sweeps its cache once, on its own turn, so Stmt::Close need not touch connections that
  // others are using.
  const uint64_t gen = pool.stmt_gen.load();
  if (conn.seen_gen != gen) {
    conn.Sweep();
    conn.seen_gen = gen;
  }
  SQLHSTMT h = SQL_NULL_HSTMT;
  CachedStmt* cached = nullptr;
  bool prepared = false;
  if (stmt) {
    if (stmt->closed.load()) return std::unexpected(ErrClosed());
    auto p = Prepared(conn, stmt);
    if (!p) return std::unexpected(p.error());
    // A busy entry still has an open result, for example when the same statement is run again
    // inside a transaction while its rows are being read. Executing that handle would disturb the
    // result, so this run gets a handle of its own below.
    if (!(*p)->busy) {
      cached = *p;
      cached->busy = true;
      h = cached->h;
    }
    prepared = true;
    sql = stmt->text;
  }
  if (h == SQL_NULL_HSTMT) {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &h))) {
      return std::unexpected(conn.Fail(Diag(SQL_HANDLE_DBC, conn.dbc, "allocating a statement")));
    }
    // The extra handle for a busy statement is prepared like the cached one, but Finish frees it
    // after this use.
    if (prepared && !Ok(SQLPrepare(h, (SQLCHAR*)sql.data(), static_cast<SQLINTEGER>(sql.size())))) {
      auto e = conn.Fail(Diag(SQL_HANDLE_STMT, h, "preparing"));
      FreeOwned(h);
      return std::unexpected(e);
    }
  }
  // Every failure after the handle is ready goes through here. The argument, with the diagnostics
  // in it, is built before Finish closes or frees the handle; Fail turns the error into the
  // deadline's error when the watchdog abandoned the connection.
  auto fail = [&](tazuerr::Err e) -> tazuerr::Result<ExecOut> {
    e = conn.Fail(std::move(e));
    Finish(h, cached);
    return std::unexpected(std::move(e));
  };
  // Declared after the handle's setup and alive until Run returns, which covers the execution that
  // reads from it.
  ParamBufs own;
  ParamBufs& bufs = cached ? cached->params : own;
  if (auto e = BindParams(h, args, bufs)) return fail(e);
  // Lengths are passed explicitly because a string_view need not end in a null character.
  SQLRETURN rc = prepared ? SQLExecute(h) : SQLExecDirect(h, (SQLCHAR*)sql.data(), static_cast<SQLINTEGER>(sql.size()));
  // SQL_NO_DATA is how ODBC reports an update or delete that matched no row, so it counts as
  // success.
  if (!Ok(rc) && rc != SQL_NO_DATA) return fail(Diag(SQL_HANDLE_STMT, h, "executing"));
  ExecOut out;
  if (want_rows) {
    // Batches (an insert followed by a select) first report the insert's
    // row count: move on to the first result that has columns.
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(h, &ncols);
    while (ncols == 0) {
      rc = SQLMoreResults(h);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return fail(Diag(SQL_HANDLE_STMT, h, "reading results"));
      SQLNumResultCols(h, &ncols);
    }
    // Parameters bound to the caller's values are let go before those end.
    if (!cached) SQLFreeStmt(h, SQL_RESET_PARAMS);
    // The handle stays open and a cached entry stays busy. ncols of 0 means that no result had
    // columns; Rows::Next then ends at once.
    out.h = h;
    out.cached = cached;
    out.ncols = ncols;
    return out;
  }
  SQLLEN count = 0;
  // Drivers report -1 when the count is unknown; such a count leaves the result's initial value.
  // The count is that of the batch's first result.
  if (rc != SQL_NO_DATA && Ok(SQLRowCount(h, &count)) && count > 0) out.res.rows_affected = count;
  // Walks through the remaining results, since an error in a later statement of a batch shows up
  // just when its result is reached. Stopping early would report success for it.
  for (;;) {
    rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) return fail(Diag(SQL_HANDLE_STMT, h, "reading results"));
  }
  // The insert's handle is done with before the id is queried on the same connection.
  Finish(h, cached);
  if (want_id && !pool.opts.last_insert_id_query.empty()) {
    SQLHSTMT q = SQL_NULL_HSTMT;
    // A failed read of the id leaves it at 0: the insert itself succeeded.
    if (Ok(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &q))) {
      const std::string& text = pool.opts.last_insert_id_query;
      if (Ok(SQLExecDirect(q, (SQLCHAR*)text.data(), static_cast<SQLINTEGER>(text.size()))) && Ok(SQLFetch(q))) {
        SQLBIGINT id = 0;
        SQLLEN ind = 0;
        if (Ok(SQLGetData(q, 1, SQL_C_SBIGINT, &id, 0, &ind)) && ind != SQL_NULL_DATA) out.res.last_insert_id = id;
      }
      FreeOwned(q);
    }
  }
  return out;
}

// Runs a statement without parameters or results on one handle that is allocated at first use and
// kept for the connection's next calls. Any cursor it opened is closed before returning, so the
// handle is ready again after a failure too. Watch and FinishLocked use it for their own small
// statements.
tazuerr::Err Conn::Direct(std::string_view sql, std::string_view what) {
  if (auto e = Due()) return e;
  if (direct == SQL_NULL_HSTMT && !Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &direct))) {
    direct = SQL_NULL_HSTMT;
    return Fail(Diag(SQL_HANDLE_DBC, dbc, "allocating a statement"));
  }
  SQLRETURN rc = SQLExecDirect(direct, (SQLCHAR*)sql.data(), static_cast<SQLINTEGER>(sql.size()));
  tazuerr::Err e;
  if (!Ok(rc) && rc != SQL_NO_DATA) e = Fail(Diag(SQL_HANDLE_STMT, direct, what));
  SQLFreeStmt(direct, SQL_CLOSE);
  return e;
}

// ---------------------------------------------------------------------------
// Rows

RowsState::~RowsState() { (void)CloseNow(); }

// Ends the result once; later calls do nothing. The handle is finished before the lease is given
// up, because afterwards the connection may be serving someone else. Rows of a transaction have no
// lease, and their caller holds the transaction's mutex.
tazuerr::Err RowsState::CloseNow() {
  if (closed) return nullptr;
  closed = true;
  on_row = false;
  if (h != SQL_NULL_HSTMT) {
    Finish(h, cached);
    h = SQL_NULL_HSTMT;
    cached = nullptr;
  }
  lease.reset();  // gives the connection back
  return nullptr;
}

const Column& RowsState::Col(int i) {
  // A cached statement's columns are described once; a result of another
  // width (the table changed under it) is described again.
  std::vector<Column>& described = cached ? cached->cols : cols;
  const size_t n = ncols > 0 ? static_cast<size_t>(ncols) : 0;
  // A changed width throws all descriptions away. After that a type of 0 marks a column not
  // described yet, so columns nobody reads cost no driver call. i must be below ncols, which
  // ScanFrom checks.
  if (described.size() != n) described.assign(n, Column{});
  Column& c = described[i];
  if (c.type == 0) {
    // The name is not used, so a short buffer that cuts it off is enough.
    SQLCHAR name[8];
    SQLSMALLINT nlen = 0, type = 0, dec = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(h, static_cast<SQLUSMALLINT>(i + 1), name, sizeof name, &nlen, &type, &size, &dec, &nullable);
    SQLLEN uns = SQL_FALSE;
    SQLColAttribute(h, static_cast<SQLUSMALLINT>(i + 1), SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &uns);
    // A type the driver reports as 0 is stored as SQL_VARCHAR; kept as 0 it would be described
    // again on every read.
    c.type = type == 0 ? SQL_VARCHAR : type;
    c.is_unsigned = uns == SQL_TRUE;
  }
  return c;
}

namespace {

// Reads a whole character or binary column. null is set for NULL.
tazuerr::Err ReadLong(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, std::string& out, bool& null) {
  out.clear();
  null = false;
  char buf[4096];
  // Character reads lose one byte of the buffer to the terminating null. A text of 10000 bytes
  // therefore arrives as 4095, 4095 and 1810 bytes.
  const SQLLEN cap = ctype == SQL_C_CHAR ? sizeof buf - 1 : sizeof buf;
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, col, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!Ok(rc)) return Diag(SQL_HANDLE_STMT, h, "reading a column");
    if (ind == SQL_NULL_DATA) {
      null = true;
      return nullptr;
    }
    // ind is the length that was left before this call, or SQL_NO_TOTAL when the driver cannot
    // tell. Either way a piece that did not fit filled the buffer up to cap.
    const SQLLEN got = (ind == SQL_NO_TOTAL || ind > cap) ? cap : ind;
    out.append(buf, static_cast<size_t>(got));
    // SQL_SUCCESS means the rest fitted. SQL_SUCCESS_WITH_INFO signals a cut piece, so the loop
    // asks for more until that or SQL_NO_DATA.
    if (rc == SQL_SUCCESS) break;
  }
  return nullptr;
}

// Reads a column of fixed size in one call. T must have the layout that ctype names. For NULL,
// null is set and out holds no column value, so callers test null before using it.
template <class T>
tazuerr::Err ReadFixed(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, T& out, bool& null) {
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(h, col, ctype, &out, sizeof out, &ind);
  if (!Ok(rc)) return Diag(SQL_HANDLE_STMT, h, "reading a column");
  null = ind == SQL_NULL_DATA;
  return nullptr;
}

// The column's value in its natural type.
tazuerr::Err ReadNatural(RowsState& s, int i, const Options& o, Value& out) {
  const Column& c = s.Col(i);
  SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
  bool null = false;
  tazuerr::Err e;
  switch (c.type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
      // Just the unsigned 64-bit type needs uint64_t. The largest unsigned SQL_INTEGER,
      // 4294967295, still fits in int64_t.
      if (c.is_unsigned && c.type == SQL_BIGINT) {
        SQLUBIGINT v = 0;
        e = ReadFixed(s.h, col, SQL_C_UBIGINT, v, null);
        out = static_cast<uint64_t>(v);
      } else {
        SQLBIGINT v = 0;
        e = ReadFixed(s.h, col, SQL_C_SBIGINT, v, null);
        out = static_cast<int64_t>(v);
      }
      break;
    }
    case SQL_BIT: {
      unsigned char v = 0;
      e = ReadFixed(s.h, col, SQL_C_BIT, v, null);
      out = v != 0;
      break;
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double v = 0;
      e = ReadFixed(s.h, col, SQL_C_DOUBLE, v, null);
      out = v;
      break;
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIME:
      if (o.times_as_text) {
        std::string t;
        e = ReadLong(s.h, col, SQL_C_CHAR, t, null);
        out = Bytes{std::move(t)};
      } else {
        SQL_TIMESTAMP_STRUCT ts{};
        e = ReadFixed(s.h, col, SQL_C_TYPE_TIMESTAMP, ts, null);
        out = FromStruct(ts);
      }
      break;
    // Everything else comes as text, decimals included, which keeps their digits exact where a
    // double would round them.
    default: {
      std::string t;
      bool bin = IsBinaryType(c.type);
      e = ReadLong(s.h, col, bin ? SQL_C_BINARY : SQL_C_CHAR, t, null);
      if (bin) {
        out = Bytes{std::move(t)};
      } else {
        out = std::move(t);
      }
    }
  }
  if (e) return e;
  // NULL is settled last, for all types at once, and replaces whatever the branch above stored.
  if (null) out = std::monostate{};
  return nullptr;
}

// t.ptr is untyped, so T must be exactly the type that t.kind stands for, and t.optional must tell
// whether an std::optional<T> is behind it.
template <class T>
void Put(const Target& t, T v) {
  if (t.optional) {
    *static_cast<std::optional<T>*>(t.ptr) = std::move(v);
  } else {
    *static_cast<T*>(t.ptr) = std::move(v);
  }
}

// Callers have checked t.optional first; a plain T cannot hold NULL.
template <class T>
void PutNull(const Target& t) {
  *static_cast<std::optional<T>*>(t.ptr) = std::nullopt;
}

// Reads column i (from 0) of the current row into one target. The target's kind, not the column's
// type, picks the C type, so the driver does the conversion. A NULL needs an optional, Value or
// scanner target; others get an error and stay unchanged.
tazuerr::Err ScanOne(RowsState& s, const Options& o, int i, const Target& t) {
  SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
  bool null = false;
  tazuerr::Err e;
  auto null_err = [&] {
    return tazuerr::Errorf("sql: Scan error on column index %d: converting NULL to %s is unsupported", i, NullText(t));
  };
  switch (t.kind) {
    case Target::Kind::kString:
    case Target::Kind::kBytes: {
      std::string v;
      // Binary columns are fetched as raw bytes even into a string target; asked for characters,
      // ODBC would deliver them as hexadecimal digits.
      bool bin = IsBinaryType(s.Col(i).type);
      e = ReadLong(s.h, col, bin ? SQL_C_BINARY : SQL_C_CHAR, v, null);
      if (e) return e;
      if (null) {
        if (!t.optional) return null_err();
        if (t.kind == Target::Kind::kString) {
          PutNull<std::string>(t);
        } else {
          PutNull<Bytes>(t);
        }
        return nullptr;
      }
      if (t.kind == Target::Kind::kString) {
        Put<std::string>(t, std::move(v));
      } else {
        Put<Bytes>(t, Bytes{std::move(v)});
      }
      return nullptr;
    }
    // All three are read as 64 bits and narrowed here, so that the range check is ours and not the
    // driver's.
    case Target::Kind::kI64:
    case Target::Kind::kI32:
    case Target::Kind::kBool: {
      SQLBIGINT v = 0;
      e = ReadFixed(s.h, col, SQL_C_SBIGINT, v, null);
      if (e) return e;
      if (null && !t.optional) return null_err();
      if (t.kind == Target::Kind::kI64) {
        null ? PutNull<int64_t>(t) : Put<int64_t>(t, v);
      } else if (t.kind == Target::Kind::kI32) {
        // 3000000000 is refused for an int32 target, being above 2147483647, rather than wrapped
        // to a negative number.
        if (!null && (v < INT32_MIN || v > INT32_MAX)) {
          return tazuerr::Errorf("sql: Scan error on column index %d: value %d out of range for int32", i, v);
        }
        null ? PutNull<int32_t>(t) : Put<int32_t>(t, static_cast<int32_t>(v));
      } else {
        null ? PutNull<bool>(t) : Put<bool>(t, v != 0);
      }
      return nullptr;
    }
    case Target::Kind::kU64: {
      SQLUBIGINT v = 0;
      e = ReadFixed(s.h, col, SQL_C_UBIGINT, v, null);
      if (e) return e;
      if (null && !t.optional) return null_err();
      null ? PutNull<uint64_t>(t) : Put<uint64_t>(t, v);
      return nullptr;
    }
    case Target::Kind::kDouble: {
      double v = 0;
      e = ReadFixed(s.h, col, SQL_C_DOUBLE, v, null);
      if (e) return e;
      if (null && !t.optional) return null_err();
      null ? PutNull<double>(t) : Put<double>(t, v);
      return nullptr;
    }
    case Target::Kind::kTime: {
      SQL_TIMESTAMP_STRUCT ts{};
      e = ReadFixed(s.h, col, SQL_C_TYPE_TIMESTAMP, ts, null);
      if (e) return e;
      if (null && !t.optional) return null_err();
      null ? PutNull<Time>(t) : Put<Time>(t, FromStruct(ts));
      return nullptr;
    }
    case Target::Kind::kValue: {
      Value v;
      if (auto err = ReadNatural(s, i, o, v)) return err;
      // NULL arrives as a Value holding std::monostate; an optional target is then set to that
      // Value, not emptied.
      if (t.optional) {
        *static_cast<std::optional<Value>*>(t.ptr) = std::move(v);
      } else {
        *static_cast<Value*>(t.ptr) = std::move(v);
      }
      return nullptr;
    }
    case Target::Kind::kScanner: {
      Value v;
      if (auto err = ReadNatural(s, i, o, v)) return err;
      if (auto err = t.scan(t.ptr, v)) {
        return tazuerr::Errorf("sql: Scan error on column index %d: %s", i, err);
      }
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace detail

Rows::Rows() = default;
Rows::~Rows() { (void)Close(); }
Rows::Rows(Rows&&) noexcept = default;
// Ends this object's own result first, which also takes it off its transaction's list. The
// RowsState itself does not move in memory, so a pointer to it in the other transaction's list
// stays valid.
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
// Registers the result with its transaction so that FinishLocked can close it. This takes the
// transaction's mutex, so the caller must have released it.
Rows::Rows(std::unique_ptr<detail::RowsState> s) : s_(std::move(s)) {
  if (s_->tx) {
    std::lock_guard<std::mutex> lk(s_->tx->mu);
    s_->tx->rows.push_back(s_.get());
  }
}

bool Rows::Next() {
  if (!s_ || s_->closed || s_->err) return false;
  std::unique_lock<std::mutex> lk;
  if (s_->tx) {
    lk = std::unique_lock<std::mutex>(s_->tx->mu);
    if (s_->closed) return false;  // the transaction ended
  }
  // Takes the result off the transaction's list before closing it; the mutex is already held here,
  // which is why Rows::Close cannot be called instead.
  auto finish = [&] {
    if (s_->tx) std::erase(s_->tx->rows, s_.get());
    (void)s_->CloseNow();
  };
  // A statement without any result columns, such as an update run through Query, has nothing to
  // fetch; calling SQLFetch on it would be an error.
  if (s_->ncols == 0) {
    finish();
    return false;
  }
  SQLRETURN rc = SQLFetch(s_->h);
  if (rc == SQL_NO_DATA) {
    finish();  // the end gives the cursor and the connection back at once
    return false;
  }
  if (!detail::Ok(rc)) {
    // Diagnostics and Fail come before finish, which gives up the handle and possibly the
    // connection that both need.
    s_->err = detail::Diag(SQL_HANDLE_STMT, s_->h, "fetching");
    if (s_->conn) s_->err = s_->conn->Fail(s_->err);
    finish();
    return false;
  }
  s_->on_row = true;
  return true;
}

tazuerr::Err Rows::ScanTargets(detail::Target* t, size_t n) { return ScanFrom(0, t, n); }

tazuerr::Err Rows::ScanColumnTarget(int index, detail::Target& t) {
  if (index < 0) return tazuerr::Errorf("sql: no column index %d", index);
  return ScanFrom(index, &t, 1);
}

tazuerr::Err Rows::ScanFrom(int first, detail::Target* t, size_t n) {
  if (!s_ || s_->closed) return ErrClosed();
  std::unique_lock<std::mutex> lk;
  if (s_->tx) {
    lk = std::unique_lock<std::mutex>(s_->tx->mu);
    if (s_->closed) return s_->tx->DoneError();
  }
  if (!s_->on_row) return tazuerr::Plain("sql: Scan called without calling Next");
  // With 3 columns, index 2 and one target pass (2 + 1 is not above 3), while index 3 fails. Index
  // 0 is left to the next check.
  if (first > 0 && first + static_cast<int>(n) > s_->ncols) return tazuerr::Errorf("sql: no column index %d", first);
  // Fewer targets than columns must pass, since ScanColumnTarget reads column 0 through here with
  // a single target.
  if (static_cast<int>(n) > s_->ncols) {
    return tazuerr::Errorf("sql: expected %d destination arguments in Scan, not %d", s_->ncols, n);
  }
  // Columns are read from left to right, the order in which every ODBC driver supports SQLGetData.
  // When one fails, the targets before it have already been written.
  for (size_t i = 0; i < n; ++i) {
    if (auto e = detail::ScanOne(*s_, s_->pool->opts, first + static_cast<int>(i), t[i])) return e;
  }
  return nullptr;
}

tazuerr::Err Rows::Err() const { return s_ ? s_->err : nullptr; }

tazuerr::Err Rows::Close() {
  if (!s_) return nullptr;
  if (s_->tx) {
    // This copy keeps the transaction's state, and the mutex in it, alive past the reset below.
    // The lock is declared later and so released first.
    std::shared_ptr<detail::TxState> tx = s_->tx;
    std::lock_guard<std::mutex> lk(tx->mu);
    std::erase(tx->rows, s_.get());
    (void)s_->CloseNow();
    s_->tx.reset();
    return nullptr;
  }
  return s_->CloseNow();
}

int Rows::ColumnCount() const { return s_ ? s_->ncols : 0; }

// Reads the first row and closes the result, so further rows are ignored and the connection is
// free again whatever the outcome. A fetch error takes precedence over ErrNoRows; without it a
// failed query would look like an empty one.
tazuerr::Err Row::ScanTargets(detail::Target* t, size_t n) {
  if (err_) return err_;
  if (!rows_.Next()) {
    tazuerr::Err e = rows_.Err();
    (void)rows_.Close();
    return e ? e : ErrNoRows();
  }
  tazuerr::Err e = rows_.ScanTargets(t, n);
  (void)rows_.Close();
  return e;
}

// ---------------------------------------------------------------------------
// Stmt

Stmt::Stmt(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::StmtState> st,
           std::shared_ptr<detail::TxState> tx)
    : pool_(std::move(pool)), st_(std::move(st)), tx_(std::move(tx)) {}

bool Stmt::Closed() const { return !st_ || st_->closed.load(); }

const std::string& Stmt::Text() const {
  static const std::string empty;
  return st_ ? st_->text : empty;
}

// Marks the shared state closed, which stops every copy of this statement from running again.
// exchange makes sure that repeated or concurrent calls raise the generation once. The handles
// themselves are left to the connections, which sweep in Run.
tazuerr::Err Stmt::Close() {
  if (st_ && !st_->closed.exchange(true) && pool_) pool_->stmt_gen.fetch_add(1);
  return nullptr;
}

namespace {
tazuerr::Result<ExecResult> StmtExec(const std::shared_ptr<detail::Pool>& pool,
                                     const std::shared_ptr<detail::StmtState>& st,
                                     const std::shared_ptr<detail::TxState>& tx, const Args& args, bool want_id) {
  if (!st) return std::unexpected(ErrClosed());
  if (tx) {
    // Held during the whole run: a transaction has one connection, and its statements must take
    // turns on it.
    std::lock_guard<std::mutex> lk(tx->mu);
    if (tx->done) return std::unexpected(tx->DoneError());
    if (st->closed.load()) return std::unexpected(ErrClosed());
    auto r = detail::Run(*pool, *tx->lease->conn, st, {}, args, false, want_id);
    if (!r) return std::unexpected(r.error());
    return r->res;
  }
  return detail::ExecOnPool(pool, st, {}, args, want_id);
}
}  // namespace

namespace detail {
tazuerr::Result<ExecResult> ExecOnPool(const std::shared_ptr<Pool>& p, const std::shared_ptr<StmtState>& stmt,
                                       std::string_view sql, const Args& args, bool want_id) {
  // Passed as a read just when no insert id is wanted and IsRead accepts the text that will really
  // run, the prepared one if there is a statement.
  return OnPool(p, !want_id && IsRead(stmt ? std::string_view(stmt->text) : sql),
                [&](std::unique_ptr<Conn> c) -> tazuerr::Result<ExecResult> {
                  // The lease lives for this one call, so the connection goes back on success and
                  // on failure alike.
                  Lease l(p, std::move(c));
                  auto r = Run(*p, *l.conn, stmt, sql, args, false, want_id);
                  if (!r) return std::unexpected(r.error());
                  return r->res;
                });
}

tazuerr::Result<Rows> QueryOnPool(const std::shared_ptr<Pool>& p, const std::shared_ptr<StmtState>& stmt,
                                  std::string_view sql, const Args& args) {
  return OnPool(p, IsRead(stmt ? std::string_view(stmt->text) : sql),
                [&](std::unique_ptr<Conn> c) -> tazuerr::Result<Rows> {
                  auto s = std::make_unique<RowsState>();
                  s->pool = p;
                  s->lease.emplace(p, std::move(c));  // a failure below gives it back with s
                  auto r = Run(*p, *s->lease->conn, stmt, sql, args, true, false);
                  if (!r) return std::unexpected(r.error());
                  // The lease stays inside the RowsState, so the connection remains taken until
                  // the rows are closed or read to their end.
                  s->conn = s->lease->conn.get();
                  s->h = r->h;
                  s->cached = r->cached;
                  s->ncols = r->ncols;
                  return Rows(std::move(s));
                });
}
}  // namespace detail

tazuerr::Result<ExecResult> Stmt::Exec(const Args& args) const { return StmtExec(pool_, st_, tx_, args, false); }
tazuerr::Result<ExecResult> Stmt::ExecInsert(const Args& args) const { return StmtExec(pool_, st_, tx_, args, true); }

tazuerr::Result<Rows> Stmt::Query(const Args& args) const {
  if (!st_) return std::unexpected(ErrClosed());
  if (tx_) {
    auto s = std::make_unique<detail::RowsState>();
    s->pool = pool_;
    std::unique_lock<std::mutex> lk(tx_->mu);
    if (tx_->done) return std::unexpected(tx_->DoneError());
    if (st_->closed.load()) return std::unexpected(ErrClosed());
    auto r = detail::Run(*pool_, *tx_->lease->conn, st_, {}, args, true, false);
    if (!r) return std::unexpected(r.error());
    // No lease is stored here: the connection belongs to the transaction, and closing the rows
    // must not give it back.
    s->tx = tx_;
    s->conn = tx_->lease->conn.get();
    s->h = r->h;
    s->cached = r->cached;
    s->ncols = r->ncols;
    // The Rows constructor locks the same mutex, which is not recursive, so keeping it would
    // deadlock.
    lk.unlock();
    return Rows(std::move(s));
  }
  return detail::QueryOnPool(pool_, st_, {}, args);
}

Row Stmt::QueryRow(const Args& args) const {
  auto r = Query(args);
  // The error waits in the Row and comes out of its ScanTargets.
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

// ---------------------------------------------------------------------------
// Tx

namespace detail {

// A transaction dropped without an end is rolled back, so its connection does not return to the
// pool with the work still open.
TxState::~TxState() {
  std::lock_guard<std::mutex> lk(mu);
  if (!done) (void)FinishLocked(false);
}

// Ends the transaction or held connection; mu must be held and done still false. Results are
// closed and statements retired first, then the server is told, and the lease goes last.
tazuerr::Err TxState::FinishLocked(bool commit) {
  done = true;
  // Open results hold handles of the connection, so they are closed before it is passed on. The
  // error set on each lets a reader tell this end from the end of the data.
  for (RowsState* r : rows) {
    (void)r->CloseNow();
    r->err = DoneError();
  }
  rows.clear();
  for (auto& st : prepared) st->closed = true;
  // One step for all of them is enough, as Run compares just for a difference.
  if (!prepared.empty()) pool->stmt_gen.fetch_add(1);
  prepared.clear();
  Conn& c = *lease->conn;
  tazuerr::Err err;
  // A held connection has no transaction of its own to end, so commit has no meaning here.
  if (held) {
    lease.reset();
    return nullptr;
  }
  if (by_statement) {
    // While this is set, Fail reports a statement abandoned at the deadline as one that may have
    // applied: a COMMIT cut off on its way may have reached the server.
    c.committing = commit;
    err = c.Direct(commit ? "COMMIT" : "ROLLBACK", commit ? "committing" : "rolling back");
    c.committing = false;
    c.in_tx = false;
    if (err) {
      // A refused commit applied nothing and leaves the connection serving
      // once the rollback went through.
      const bool rolled_back = commit && !c.Direct("ROLLBACK", "rolling back");
      if (!(rolled_back && IsRefused(err))) c.broken = true;
    }
    lease.reset();
    return err;
  }
  c.in_tx = false;
  if (tazuerr::Err due = c.Due()) {
    // Past the deadline nothing more is sent: no COMMIT, so the server
    // rolls the transaction back once the connection is gone.
    err = commit ? due : nullptr;
    c.broken = true;
    lease.reset();
    return err;
  }
  c.committing = commit;
  if (!Ok(SQLEndTran(SQL_HANDLE_DBC, c.dbc, commit ? SQL_COMMIT : SQL_ROLLBACK))) {
    err = c.Fail(Diag(SQL_HANDLE_DBC, c.dbc, commit ? "committing" : "rolling back"));
    // After a failed commit the work may still be open, so a rollback is tried. An aborted
    // connection is skipped, as its socket is already shut down.
    if (commit && !c.aborted.load()) SQLEndTran(SQL_HANDLE_DBC, c.dbc, SQL_ROLLBACK);
    // The connection's transaction state is unknown now.
    c.broken = true;
  }
  c.committing = false;
  // Without autocommit the next user's statements would silently gather in a transaction; if it
  // cannot be restored, the connection is marked broken.
  if (!Ok(SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0))) c.broken = true;
  // Comes after the last use of c, which refers to the connection inside the lease.
  lease.reset();
  return err;
}

}  // namespace detail

namespace detail {

LeasedConn::LeasedConn(std::shared_ptr<TxState> s, bool held) : s_(std::move(s)), held_(held) {}
LeasedConn::~LeasedConn() { (void)Finish(false); }
LeasedConn::LeasedConn(LeasedConn&&) noexcept = default;
// Assigning over an open transaction rolls it back first, as destroying it would.
LeasedConn& LeasedConn::operator=(LeasedConn&& o) noexcept {
  if (this != &o) {
    (void)Finish(false);
    s_ = std::move(o.s_);
    held_ = o.held_;
  }
  return *this;
}

const tazuerr::Err& LeasedConn::Ended() const { return held_ ? ErrClosed() : ErrTxDone(); }

// Safe to repeat: after the first end, or on an object that was moved from, it just returns the
// Ended error, so the destructor's call after a Commit does nothing.
tazuerr::Err LeasedConn::Finish(bool commit) {
  if (!s_) return Ended();
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->done) return Ended();
  return s_->FinishLocked(commit);
}

bool LeasedConn::Finished() const {
  if (!s_) return true;
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->done;
}

namespace {
// Shared by Exec and ExecInsert. ended is the error for this kind of owner, closed for a held
// connection and finished for a transaction.
tazuerr::Result<ExecResult> HeldExec(const std::shared_ptr<TxState>& s, const tazuerr::Err& ended, std::string_view sql,
                                     const Args& args, bool want_id) {
  if (!s) return std::unexpected(ended);
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->done) return std::unexpected(ended);
  auto r = Run(*s->pool, *s->lease->conn, nullptr, sql, args, false, want_id);
  if (!r) return std::unexpected(r.error());
  return r->res;
}
}  // namespace

tazuerr::Result<ExecResult> LeasedConn::Exec(std::string_view sql, const Args& args) {
  return HeldExec(s_, Ended(), sql, args, false);
}

tazuerr::Result<Rows> LeasedConn::Query(std::string_view sql, const Args& args) {
  if (!s_) return std::unexpected(Ended());
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->done) return std::unexpected(Ended());
  auto r = Run(*s_->pool, *s_->lease->conn, nullptr, sql, args, true, false);
  if (!r) return std::unexpected(r.error());
  auto st = std::make_unique<RowsState>();
  st->pool = s_->pool;
  // Ties the rows to this owner: they lock its mutex for each fetch, and FinishLocked closes them
  // when it ends.
  st->tx = s_;
  st->conn = s_->lease->conn.get();
  st->h = r->h;
  st->cached = r->cached;
  st->ncols = r->ncols;
  lk.unlock();
  return Rows(std::move(st));
}

Row LeasedConn::QueryRow(std::string_view sql, const Args& args) {
  auto r = Query(sql, args);
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

// The result shares the pool statement's state, so closing either closes both, and the connection
// prepares the text once under the shared id.
Stmt LeasedConn::Use(const Stmt& pool_stmt) { return Stmt(pool_stmt.pool_, pool_stmt.st_, s_); }

}  // namespace detail

Tx::Tx() : LeasedConn(nullptr, false) {}
Tx::Tx(std::shared_ptr<detail::TxState> s) : LeasedConn(std::move(s), false) {}

bool Tx::Done() const { return Finished(); }

tazuerr::Result<ExecResult> Tx::ExecInsert(std::string_view sql, const Args& args) {
  return detail::HeldExec(s_, Ended(), sql, args, true);
}

tazuerr::Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (!s_) return std::unexpected(ErrTxDone());
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->done) return std::unexpected(ErrTxDone());
  // A fresh id from the pool's counter gives the statement its own cache entry, even when the same
  // text was prepared before.
  auto st = std::make_shared<detail::StmtState>(s_->pool, s_->pool->next_stmt_id.fetch_add(1), std::string(sql));
  // Prepared right away rather than at first use, so that an error in the text is reported here.
  auto p = detail::Prepared(*s_->lease->conn, st);
  if (!p) return std::unexpected(p.error());
  // Listed so that FinishLocked closes it together with the transaction.
  s_->prepared.push_back(st);
  return Stmt(s_->pool, st, s_);
}

tazuerr::Err Tx::Commit() { return Finish(true); }
tazuerr::Err Tx::Rollback() { return Finish(false); }

// The true marks a held connection: ended use reports ErrClosed instead of ErrTxDone.
Conn::Conn() : LeasedConn(nullptr, true) {}
Conn::Conn(std::shared_ptr<detail::TxState> s) : LeasedConn(std::move(s), true) {}
// Closes open results and gives the connection back; a second call has no effect.
void Conn::Release() { (void)Finish(false); }
bool Conn::Released() const { return Finished(); }

}  // namespace sqldb
