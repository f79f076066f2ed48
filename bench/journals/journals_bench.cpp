// Data journal overhead: AddtoFileJournal with 1, 8 and 64 chunks and
// RetrievefromMetadataJournal from 8 threads, each beside the same SQL sent
// through sqldb directly, against the rig's MariaDB in a scratch database.
// Prints operations per second and the ratio journal / direct (goal >= 0.9).
//   journals_bench [seconds per round, default 2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "support/db_fixture.h"
#include "support/scratch_journals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each thread has its own generator, so the measured threads share no state here and pay for the
// seeding once.
tazusql::UUID NewUUID() {
  thread_local boost::uuids::random_generator gen;
  return gen();
}

// Runs op on `threads` threads for `secs` seconds; operations per second.
double Rate(int threads, double secs, const std::function<bool(int)>& op) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      // The count stays in a local and is added to done once at the end, so the threads do not
      // contend for one atomic while they are measured.
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t)) {
          // A failed operation ends only its own thread. The others run until stop, then the check
          // after the joins ends the program, so a round with a failure gives no rate.
          failed = true;
          break;
        }
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins: operations still running when stop was set are in both the count and
  // the time. 20000 operations in 2.5 s give 8000/s.
  double el = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "an operation failed\n");
    std::exit(1);
  }
  return done / el;
}

// Alternates direct and journal rounds and keeps the best of each.
void Compare(const char* name, int threads, double secs, const std::function<bool(int)>& direct,
             const std::function<bool(int)>& journal) {
  // Three rounds a side take about 6 * secs, 12 s at the default. Alternating spreads a slow
  // change in the database's speed over both sides.
  double best_d = 0, best_j = 0;
  for (int round = 0; round < 3; ++round) {
    best_d = std::max(best_d, Rate(threads, secs, direct));
    best_j = std::max(best_j, Rate(threads, secs, journal));
  }
  std::printf("%-40s direct %9.0f/s  journal %9.0f/s  ratio %.2f\n", name, best_d, best_j, best_j / best_d);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  // Log lines are dropped, so writing them is not part of what is measured.
  clog::SetSinkForTesting([](std::string_view) {});
  auto scratch = benchsupport::OpenScratchJournals("bench", 32);
  if (!scratch) return 1;
  auto& pool = scratch->pool;
  tazusql::SqlDB& s = scratch->store;
  // 64 chunks for the lists.
  std::vector<calmsg::FileChunkInfo> chunks;
  {
    // One transaction writes all 64 pairs, each object before the chunk that names it. The offsets
    // run from 0 to 63 * 4096 = 258048.
    auto tx = pool->Begin();
    if (!tx) return 1;
    for (int i = 0; i < 64; ++i) {
      auto o = NewUUID(), c = NewUUID();
      if (s.AddtoObjectJournalwithTx(*tx, o, 1, 1, "b", 1, "h", 0) || s.AddtoChunkJournalwithTx(*tx, c, o)) return 1;
      chunks.push_back({boost::uuids::to_string(c), i * 4096});
    }
    if (tx->Commit()) return 1;
  }

  constexpr char kInsert[] = "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
  for (size_t n : {1, 8, 64}) {
    std::vector<calmsg::FileChunkInfo> list(chunks.begin(), chunks.begin() + n);
    // Every call makes a new file id, so the rows of one operation never repeat those of an
    // earlier one.
    auto direct = [&](int) {
      const std::string file = boost::uuids::to_string(NewUUID());
      if (n == 1) return pool->Exec(kInsert, sqldb::MakeArgs(file, list[0].ChunkID, list[0].Offset)).has_value();
      // Several chunks go through one transaction and one prepared statement, so a file's rows are
      // committed together; a single chunk needs neither.
      auto tx = pool->Begin();
      if (!tx) return false;
      auto st = tx->Prepare(kInsert);
      if (!st) return false;
      for (const auto& c : list) {
        if (!st->Exec(sqldb::MakeArgs(file, c.ChunkID, c.Offset))) return false;
      }
      (void)st->Close();
      return tx->Commit() == nullptr;
    };
    auto journal = [&](int) { return s.AddtoFileJournal(NewUUID(), list) == nullptr; };
    Compare(("AddtoFileJournal, " + std::to_string(n) + " chunks, 1 thread").c_str(), 1, secs, direct, journal);
  }

  constexpr int kEntries = 1000;
  for (int i = 0; i < kEntries; ++i) {
    std::string id = "e" + std::to_string(i);
    if (s.AddtoMetadataJournal(id, 1, "root", id, true, R"({"mode":"0644","owner":"u1","size":4096})")) return 1;
  }
  auto select = pool->Prepare("SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE "
                              "fileid = ?");
  if (!select) return 1;
  // One counter per thread, used by both lambdas, so a round carries on where the thread's last
  // one stopped.
  std::vector<int> next(8, 0);
  auto direct = [&](int t) {
    // Thread t walks the ids t, t + 8, t + 16 and so on. As 8 divides 1000, thread 3 reads e3, e11
    // up to e995 and then e3 again: 125 ids that no other thread reads.
    std::string id = "e" + std::to_string((next[t]++ * 8 + t) % kEntries);
    uint64_t source = 0;
    bool isfile = false;
    std::string parent, name, doc;
    return select->QueryRow(sqldb::MakeArgs(id)).Scan(&source, &parent, &name, &isfile, &doc) == nullptr;
  };
  auto journal = [&](int t) {
    calmsg::MetadataInfo m;
    m.FileID = "e" + std::to_string((next[t]++ * 8 + t) % kEntries);
    return s.RetrievefromMetadataJournal(m) == nullptr;
  };
  Compare("RetrievefromMetadataJournal, 8 threads", 8, secs, direct, journal);
  (void)select->Close();
  s.finiObjectJournal();
  s.finiChunkJournal();
  s.finiFileJournal();
  s.finiMetadataJournal();
  (void)pool->Close();
  return 0;
}
