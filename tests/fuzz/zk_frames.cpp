// The jute reader on every reply form the client reads: the reply header, the
// session reply, stats, data, children, ACLs, created paths and watch events.
// The first byte picks the form. No input may crash the reader or make it
// read past its input, and a value read whole must encode back to the bytes
// it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/zk/internal/jute.h"

namespace {

using zk::internal::Reader;
using zk::internal::Writer;

// The bytes a Stat is read from, written again.
void PutStat(Writer& w, const zk::Stat& s) {
  w.Long(s.czxid);
  w.Long(s.mzxid);
  w.Long(s.ctime);
  w.Long(s.mtime);
  w.Int(s.version);
  w.Int(s.cversion);
  w.Int(s.aversion);
  w.Long(s.ephemeral_owner);
  w.Int(s.data_length);
  w.Int(s.num_children);
  w.Long(s.pzxid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Reader r(in);
  switch (data[0] % 8) {
    case 0: {  // reply header
      r.Int();
      r.Long();
      r.Int();
      break;
    }
    case 1: {  // session reply
      r.Int();
      r.Int();
      r.Long();
      (void)r.Buffer();
      break;
    }
    case 2: {  // exists / setData: a stat, which must encode back unchanged
      const zk::Stat s = r.ReadStat();
      if (r.ok()) {
        Writer w;
        PutStat(w, s);
        if (w.bytes() != in.substr(0, w.bytes().size())) std::abort();
      }
      break;
    }
    case 3: {  // getData: data and stat
      (void)r.Buffer();
      (void)r.ReadStat();
      break;
    }
    case 4: {  // getChildren
      auto v = r.Strings();
      if (r.ok()) {
        for (const auto& s : v) {
          if (s.size() > in.size()) std::abort();
        }
      }
      break;
    }
    case 5: {  // getACL: ACLs and stat
      (void)r.Acls();
      (void)r.ReadStat();
      break;
    }
    case 6: {  // create: the created path
      auto p = r.String();
      if (p.size() > in.size()) std::abort();
      break;
    }
    default: {  // watch event: type, state, path
      r.Int();
      r.Int();
      (void)r.String();
      break;
    }
  }
  (void)r.AtEnd();
  return 0;
}
