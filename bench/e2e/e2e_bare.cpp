// The bare-stack arm of the end-to-end benchmark (bench/e2e/run.sh): the
// layer under the service and nothing else. Boost.Beast on one io_context
// run by THREADS threads, each request handled inline on the thread whose
// read completed it; unixODBC with the MariaDB driver, one connection per
// thread with its statements prepared once; nlohmann-json for the bodies.
// It answers get_metadata, get_chunkinfo and isalive with the service's SQL
// and reply bytes (run.sh compares them), and nothing else: no token, no
// log, no events, no pool.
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
  SQLHSTMT meta_ = SQL_NULL_HSTMT, chunks_ = SQL_NULL_HSTMT;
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
