// The bare-stack arm of the end-to-end benchmark (bench/e2e/run.sh): the
// layer under the service and nothing else. Boost.Beast on one io_context
// run by THREADS threads, each request handled inline on the thread whose
// read completed it; unixODBC with the MariaDB driver, one connection per
// thread with its statements prepared once; nlohmann-json for the bodies.
// It answers get_metadata, get_chunkinfo, isalive, and the writes
// put_metadata, delete and upload_chunk/commit, with the service's SQL and
// reply bytes (run.sh compares them), and nothing else: no token, no log, no
// events (the put's metadata event and the commit's file event are left
// out), no pool. The writes answer the benchmark's requests (seeded rows);
// a failed statement answers 500.
//
//   e2e_bare PORT [THREADS]      (default 16 threads)
//
// The database comes from TAZU_DB_HOST/PORT/USER/PASS; E2E_BARE_ODBC adds
// attributes to the connection string (TLS, as the service has it).
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio 1.74, whose awaitable.hpp uses std::exchange unincluded
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// The service's texts for these routes.
constexpr char kSelectMetadata[] =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
constexpr char kSelectChunks[] = "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
constexpr char kCheckEntry[] = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
constexpr char kUpdateEntry[] =
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?";
constexpr char kWatchFile[] = "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)";
// The chunk-list inserts: one statement per power of two of rows, up to 64.
constexpr size_t kInsertSizes = 7;
constexpr size_t kMaxInsertRows = size_t{1} << (kInsertSizes - 1);
constexpr char kSessionInit[] =
    "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION', "
    "time_zone = '+00:00', NAMES utf8mb4 COLLATE utf8mb4_unicode_ci";
constexpr char kJSONType[] = "application/json; charset=UTF-8";
constexpr char kJSONTypeNoSpace[] = "application/json;charset=UTF-8";

using e2e::Die;
using e2e::Env;

SQLHENV Environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) Die("SQLAllocHandle(ENV)");
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {0}, text[512] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len);
  return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
}

// One thread's connection and its two prepared statements. Used only by the
// thread that made it; a failure ends the program (a benchmark, not a service).
class Db {
 public:
  Db() {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &dbc_))) Die("SQLAllocHandle(DBC)");
    const std::string conn = "DRIVER={MariaDB Unicode};SERVER=" + Env("TAZU_DB_HOST", "127.0.0.1") +
                             ";PORT=" + Env("TAZU_DB_PORT", "13306") + ";UID=" + Env("TAZU_DB_USER", "tazu") +
                             ";PWD={" + Env("TAZU_DB_PASS", "") + "};DATABASE=ORVEXCore;CHARSET={utf8mb4};" +
                             Env("E2E_BARE_ODBC", "");
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn.c_str())),
                                        SQL_NTS, out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT))) {
      Die("connect: " + Diag(SQL_HANDLE_DBC, dbc_));
    }
    SQLHSTMT init = Statement(kSessionInit, false);
    if (!SQL_SUCCEEDED(SQLExecDirect(init, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSessionInit)), SQL_NTS))) {
      Die("session init: " + Diag(SQL_HANDLE_STMT, init));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, init);
    meta_ = Statement(kSelectMetadata, true);
    chunks_ = Statement(kSelectChunks, true);
    check_ = Statement(kCheckEntry, true);
    update_ = Statement(kUpdateEntry, true);
    watch_ = Statement(kWatchFile, true);
    for (size_t rows = 1; rows <= kMaxInsertRows; rows <<= 1) {
      std::string q = "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
      for (size_t i = 1; i < rows; ++i) q += ", (?, ?, ?)";
      inserts_.push_back(Statement(q.c_str(), true));
    }
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The entry's reply body, nullopt when there is no such entry.
  std::optional<std::string> Metadata(const std::string& fileid) {
    Run(meta_, fileid);
    std::optional<std::string> out;
    if (SQLFetch(meta_) == SQL_SUCCESS) {
      const int64_t source = Int(meta_, 1);
      const std::string parent = Text(meta_, 2), name = Text(meta_, 3);
      const bool isfile = Int(meta_, 4) != 0;
      bool null = false;
      const std::string doc = Text(meta_, 5, &null);
      std::string body = "{\"fileid\":" + Json(fileid).dump();
      if (source != 0) body += ",\"source\":" + std::to_string(source);
      body += ",\"parentid\":" + Json(parent).dump() + ",\"name\":" + Json(name).dump() +
              ",\"isfile\":" + (isfile ? "true" : "false") +
              ",\"metadata\":" + (null ? "null" : Json::parse(doc, nullptr, false).dump()) + "}\n";
      out = std::move(body);
    }
    SQLFreeStmt(meta_, SQL_CLOSE);
    return out;
  }

  // A parameter of a write: text or integer.
  struct Param {
    std::string text;
    SQLBIGINT num = 0;
    bool is_num = false;
    SQLLEN len = 0;
  };
  static Param T(std::string v) { return Param{std::move(v)}; }
  static Param N(int64_t v) { return Param{{}, v, true}; }

  // put_metadata: the parent's and the entry's checks, then the update.
  bool Put(const std::string& fileid, int64_t tier, const std::string& parent, const std::string& name, bool isfile,
           const std::string& metadata) {
    std::vector<Param> one{T(parent)};
    if (!Exec(check_, one, true)) return false;
    one[0] = T(fileid);
    if (!Exec(check_, one, true)) return false;
    std::vector<Param> upd{N(tier), T(parent), T(name), N(isfile ? 1 : 0), T(metadata), T(fileid)};
    return Exec(update_, upd, false);
  }

  // delete: the file's cleanup mark.
  bool Watch(const std::string& fileid, const std::string& ttl) {
    std::vector<Param> two{T(fileid), T(ttl)};
    return Exec(watch_, two, false);
  }

  // commit: the chunk rows in batches of 64 and falling powers of two, in
  // one transaction when there is more than one row.
  bool Commit(const std::string& fileid, const std::vector<std::pair<std::string, int64_t>>& chunks) {
    const bool tx = chunks.size() > 1;
    if (tx && !SQL_SUCCEEDED(
                  SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
      return false;
    }
    bool ok = true;
    for (size_t from = 0; from < chunks.size() && ok;) {
      size_t n = kMaxInsertRows, size = kInsertSizes - 1;
      while (n > chunks.size() - from) n >>= 1, --size;
      std::vector<Param> args;
      args.reserve(3 * n);
      for (size_t i = 0; i < n; ++i) {
        args.push_back(T(fileid));
        args.push_back(T(chunks[from + i].first));
        args.push_back(N(chunks[from + i].second));
      }
      ok = Exec(inserts_[size], args, false);
      from += n;
    }
    if (tx) {
      if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, ok ? SQL_COMMIT : SQL_ROLLBACK))) ok = false;
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    return ok;
  }

  // The chunk list's reply body.
  std::string Chunks(const std::string& fileid) {
    Run(chunks_, fileid);
    std::string body = "[";
    while (SQLFetch(chunks_) == SQL_SUCCESS) {
      if (body.size() > 1) body += ",";
      body += "{\"chunkid\":" + Json(Text(chunks_, 1)).dump() + ",\"offset\":" + std::to_string(Int(chunks_, 2)) + "}";
    }
    SQLFreeStmt(chunks_, SQL_CLOSE);
    return body + "]\n";
  }

 private:
  SQLHSTMT Statement(const char* sql, bool prepare) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) Die("SQLAllocHandle(STMT)");
    if (prepare && !SQL_SUCCEEDED(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS))) {
      Die(std::string("prepare ") + sql + ": " + Diag(SQL_HANDLE_STMT, st));
    }
    return st;
  }

  // Binds and runs a write (or a read whose rows are only drained).
  bool Exec(SQLHSTMT st, std::vector<Param>& ps, bool rows) {
    for (size_t i = 0; i < ps.size(); ++i) {
      Param& p = ps[i];
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      if (p.is_num) {
        p.len = 0;
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.num, 0, &p.len);
      } else {
        p.len = static_cast<SQLLEN>(p.text.size());
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, p.text.size() + 1, 0, p.text.data(), p.len,
                         &p.len);
      }
    }
    const SQLRETURN rc = SQLExecute(st);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      std::fprintf(stderr, "e2e_bare: execute: %s\n", Diag(SQL_HANDLE_STMT, st).c_str());
      SQLFreeStmt(st, SQL_CLOSE);
      return false;
    }
    if (rows) {
      while (SQL_SUCCEEDED(SQLFetch(st))) {
      }
      SQLFreeStmt(st, SQL_CLOSE);
    }
    return true;
  }

  void Run(SQLHSTMT st, const std::string& arg) {
    arg_ = arg;
    arg_len_ = static_cast<SQLLEN>(arg_.size());
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, arg_.size() + 1, 0, arg_.data(),
                     static_cast<SQLLEN>(arg_.size()), &arg_len_);
    if (!SQL_SUCCEEDED(SQLExecute(st))) Die("execute: " + Diag(SQL_HANDLE_STMT, st));
  }

  static std::string Text(SQLHSTMT st, SQLUSMALLINT col, bool* null = nullptr) {
    std::string out;
    char buf[4096];
    SQLLEN len = 0;
    for (;;) {
      const SQLRETURN rc = SQLGetData(st, col, SQL_C_CHAR, buf, sizeof buf, &len);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) Die("read: " + Diag(SQL_HANDLE_STMT, st));
      if (len == SQL_NULL_DATA) {
        if (null) *null = true;
        break;
      }
      const size_t got =
          len == SQL_NO_TOTAL || len >= static_cast<SQLLEN>(sizeof buf) ? sizeof buf - 1 : static_cast<size_t>(len);
      out.append(buf, got);
      if (rc == SQL_SUCCESS) break;
    }
    return out;
  }

  static int64_t Int(SQLHSTMT st, SQLUSMALLINT col) {
    SQLBIGINT v = 0;
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_SBIGINT, &v, 0, &ind))) Die("read: " + Diag(SQL_HANDLE_STMT, st));
    return ind == SQL_NULL_DATA ? 0 : v;
  }

  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT meta_ = SQL_NULL_HSTMT, chunks_ = SQL_NULL_HSTMT, check_ = SQL_NULL_HSTMT, update_ = SQL_NULL_HSTMT,
           watch_ = SQL_NULL_HSTMT;
  std::vector<SQLHSTMT> inserts_;
  std::string arg_;
  SQLLEN arg_len_ = 0;
};

Db& ThreadDb() {
  thread_local Db db;
  return db;
}

// The text of the Date field, as the service writes it.
std::string HttpDate() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The cleanup mark's expiry: a day on, in UTC (the sessions' zone).
std::string DayLater() {
  std::time_t t = std::time(nullptr) + 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// A new random (version 4) file id, as the service's commit makes one.
std::string NewFileID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string Str(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}
int64_t Num(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_number_integer() ? o[key].get<int64_t>() : 0;
}

using Response = http::response<http::string_body>;

// The reply to one request, made on the calling (reading) thread.
void Handle(const http::request<http::string_body>& req, Response& res) {
  res.version(11);
  res.keep_alive(req.keep_alive());
  const std::string_view target(req.target().data(), req.target().size());
  const char* type = nullptr;
  if (target == "/api/v1/metadata/isalive") {
    res.result(http::status::ok);
  } else if (target == "/api/v1/objects/get_metadata" || target == "/api/v1/objects/get_chunkinfo") {
    Json in = Json::parse(req.body(), nullptr, false);
    const std::string fileid = in.is_object() && in.contains("fileid") && in["fileid"].is_string()
                                   ? in["fileid"].get<std::string>()
                                   : std::string();
    if (target == "/api/v1/objects/get_metadata") {
      auto body = ThreadDb().Metadata(fileid);
      res.result(body ? http::status::ok : http::status::not_found);
      if (body) res.body() = std::move(*body);
      type = kJSONTypeNoSpace;
    } else {
      res.result(http::status::ok);
      res.body() = ThreadDb().Chunks(fileid);
      type = kJSONType;
    }
  } else if (target == "/api/v1/objects/put_metadata") {
    const Json in = Json::parse(req.body(), nullptr, false);
    const Json entry = in.is_object() && in.contains("entry") ? in["entry"] : Json();
    const std::string fileid = Str(entry, "fileid");
    const bool isfile =
        entry.is_object() && entry.contains("isfile") && entry["isfile"].is_boolean() && entry["isfile"].get<bool>();
    const std::string metadata = entry.is_object() && entry.contains("metadata") ? entry["metadata"].dump() : "null";
    if (ThreadDb().Put(fileid, Num(in, "tierid"), Str(entry, "parentid"), Str(entry, "name"), isfile, metadata)) {
      res.result(http::status::ok);
      res.body() = "{\"fileid\":" + Json(fileid).dump() + "}\n";
      type = kJSONType;
    } else {
      res.result(http::status::internal_server_error);
    }
  } else if (target == "/api/v1/objects/delete") {
    const Json in = Json::parse(req.body(), nullptr, false);
    res.result(ThreadDb().Watch(Str(in, "fileid"), DayLater()) ? http::status::ok
                                                               : http::status::internal_server_error);
  } else if (target == "/api/v1/objects/upload_chunk/commit") {
    const Json in = Json::parse(req.body(), nullptr, false);
    std::vector<std::pair<std::string, int64_t>> chunks;
    if (in.is_object() && in.contains("entries") && in["entries"].is_array()) {
      for (const Json& e : in["entries"]) chunks.emplace_back(Str(e, "chunkid"), Num(e, "offset"));
    }
    const std::string fileid = NewFileID();
    if (ThreadDb().Commit(fileid, chunks)) {
      res.result(http::status::ok);
      res.body() = "{\"fileid\":" + Json(fileid).dump() + "}\n";
      type = kJSONType;
    } else {
      res.result(http::status::internal_server_error);
    }
  } else {
    res.result(http::status::not_found);
  }
  if (type) res.set(http::field::content_type, type);
  res.set(http::field::date, HttpDate());
  res.content_length(res.body().size());
}

// One kept-alive connection: read, handle inline, write, read again.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : socket_(std::move(s)) {}
  void Read() {
    req_ = {};
    http::async_read(socket_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->res_ = {};
      try {
        Handle(self->req_, self->res_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_bare: %s; closing the connection\n", e.what());
        return;
      }
      http::async_write(self->socket_, self->res_, [self](beast::error_code ec2, size_t) {
        if (ec2 || !self->res_.keep_alive()) return;
        self->Read();
      });
    });
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  Response res_;
};

void Accept(tcp::acceptor& a) {
  a.async_accept([&a](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Read();
    }
    Accept(a);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: e2e_bare PORT [THREADS]");
  const int port = std::atoi(argv[1]);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  asio::io_context ioc(threads);
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  Accept(acceptor);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&ioc] {
      // Connect before the first request, so that no timed request pays it.
      (void)ThreadDb();
      ioc.run();
    });
  }
  std::fprintf(stderr, "e2e_bare: listening on 127.0.0.1:%d with %d threads\n", port, threads);
  for (auto& t : pool) t.join();
  return 0;
}
