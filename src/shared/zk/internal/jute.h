// The jute encoding of ZooKeeper packets: big-endian integers, length-prefixed
// buffers and strings (-1 for null), counted vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/zk/zk.h"

namespace zk::internal {

// Encodes values into wire bytes and decodes them again, field by field in call order. The bytes
// carry no field names or types, so both ends must agree on that order. Writer appends to one
// string, which bytes() hands out by reference. Reader moves a position over a borrowed view, and
// after its first overrun later reads yield zeros or empty values, so a caller can decode a whole
// record and check ok() once.
class Writer {
 public:
  void Int(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>((u >> s) & 0xff));
  }
  void Long(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<char>((u >> s) & 0xff));
  }
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Buffer(std::string_view b) {
    // An empty view is written as length 0; the null length -1 is never produced here.
    Int(static_cast<int32_t>(b.size()));
    out_.append(b);
  }
  void String(std::string_view s) { Buffer(s); }
  void Acls(const std::vector<ACL>& acl) {
    Int(static_cast<int32_t>(acl.size()));
    for (const ACL& a : acl) {
      Int(a.perms);
      String(a.scheme);
      String(a.id);
    }
  }
  void Strings(const std::vector<std::string>& v) {
    Int(static_cast<int32_t>(v.size()));
    for (const auto& s : v) String(s);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads from a view; any overrun sets ok() false and yields zeros.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int() {
    if (!Need(4)) return 0;
    uint32_t u = 0;
    // Without the unsigned cast, a byte such as 0xff could sign-extend and overwrite the higher
    // bits. Bytes 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(in_[pos_++]);
    return static_cast<int32_t>(u);
  }
  int64_t Long() {
    if (!Need(8)) return 0;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(in_[pos_++]);
    return static_cast<int64_t>(u);
  }
  bool Bool() {
    if (!Need(1)) return false;
    return in_[pos_++] != 0;
  }
  std::string Buffer() {
    const int32_t n = Int();
    // Null (-1), empty and other negative lengths all read as an empty string and leave ok() true.
    if (n <= 0) return {};
    if (!Need(static_cast<size_t>(n))) return {};
    std::string s(in_.substr(pos_, static_cast<size_t>(n)));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  std::string String() { return Buffer(); }
  // The read order is the wire layout: six longs and five ints, 68 bytes.
  Stat ReadStat() {
    Stat s;
    s.czxid = Long();
    s.mzxid = Long();
    s.ctime = Long();
    s.mtime = Long();
    s.version = Int();
    s.cversion = Int();
    s.aversion = Int();
    s.ephemeral_owner = Long();
    s.data_length = Int();
    s.num_children = Int();
    s.pzxid = Long();
    return s;
  }
  std::vector<ACL> Acls() {
    std::vector<ACL> v;
    const int32_t n = Int();
    // Testing ok_ ends the loop at the first overrun, however large the count; the last element
    // may then be partly filled.
    for (int32_t i = 0; i < n && ok_; ++i) {
      ACL a;
      a.perms = Int();
      a.scheme = String();
      a.id = String();
      v.push_back(std::move(a));
    }
    return v;
  }
  std::vector<std::string> Strings() {
    std::vector<std::string> v;
    const int32_t n = Int();
    for (int32_t i = 0; i < n && ok_; ++i) v.push_back(String());
    return v;
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ >= in_.size(); }

 private:
  bool Need(size_t n) {
    // pos_ never passes the size, so the subtraction cannot wrap, as pos_ + n could.
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Operation codes and the reserved xids of the protocol.
inline constexpr int32_t kOpCreate = 1, kOpDelete = 2, kOpExists = 3, kOpGetData = 4, kOpSetData = 5, kOpGetACL = 6,
                         kOpGetChildren = 8, kOpPing = 11, kOpAuth = 100, kOpSetWatches = 101, kOpClose = -11;
inline constexpr int32_t kXidWatchEvent = -1, kXidPing = -2, kXidAuth = -4, kXidSetWatches = -8;

}  // namespace zk::internal
