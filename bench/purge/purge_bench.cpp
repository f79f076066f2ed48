// Memory of a tier purge: fills a scratch database on the rig's MariaDB with
// one tier of N files (a metadata entry, one file row, one chunk and one
// object each), runs the purge the service's force-delete task runs
// (ForceDeleteFromAllJournals, then ForceDeleteFromObjectJournal) and prints
// the process's peak resident size, sampled every 50 ms, beside the size
// before the purge. The walks must not hold the tier in memory.
//   purge_bench [files, default 1000000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "support/db_fixture.h"
#include "support/scratch_journals.h"

namespace {

// VmRSS of this process in MiB.
double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

bool Exec(sqldb::DB& db, const std::string& q) {
  auto r = db.Exec(q);
  if (!r) std::fprintf(stderr, "%s: %s\n", q.c_str(), tazuerr::Text(r.error()).c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  clog::SetSinkForTesting([](std::string_view) {});
  auto scratch = benchsupport::OpenScratchJournals("purgebench", 16);
  if (!scratch) return 1;
  auto& pool = scratch->pool;
  tazusql::SqlDB& s = scratch->store;
  const auto fill_start = std::chrono::steady_clock::now();
  // Ids in the canonical form, numbered: 0000000X-0000-0000-0000-<12 digits>.
  auto id = [](char kind) { return std::string("CONCAT('0000000") + kind + "-0000-0000-0000-', LPAD(seq, 12, '0'))"; };
  const std::string range = " FROM seq_1_to_" + std::to_string(files);
  if (!Exec(*pool, "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) "
                   "SELECT " +
                       id('1') + ", 1, 1, 'b', 1, 'h', 0, 1" + range) ||
      !Exec(*pool, "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT " + id('2') + ", " + id('1') + range) ||
      !Exec(*pool, "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT " + id('3') + ", " + id('2') +
                       ", 0" + range) ||
      !Exec(*pool, "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT " +
                       id('3') + ", 1, 'root', CONCAT('f', seq), 1, '{}'" + range)) {
    return 1;
  }
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

  const double before = RssMiB();
  std::atomic<bool> done{false};
  std::atomic<double> peak{before};
  std::thread sampler([&] {
    while (!done) {
      const double r = RssMiB();
      if (r > peak) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  tazuerr::Err e = s.ForceDeleteFromAllJournals(1);
  if (!e) e = s.ForceDeleteFromObjectJournal(1);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  int64_t left = -1;
  (void)pool
      ->QueryRow("SELECT (SELECT COUNT(*) FROM core_metadata_journal) + (SELECT COUNT(*) FROM "
                 "core_file_journal) + (SELECT COUNT(*) FROM core_chunk_journal) + (SELECT COUNT(*) FROM "
                 "core_object_journal)")
      .Scan(&left);
  std::printf("files %ld  fill %.0f s  purge %.0f s  %s  rows left %lld\n", files, fill_s, secs,
              e ? tazuerr::Text(e).c_str() : "ok", static_cast<long long>(left));
  std::printf("RSS before purge %.1f MiB  peak during purge %.1f MiB\n", before, peak.load());
  return e || left != 0 ? 1 : 0;
}
