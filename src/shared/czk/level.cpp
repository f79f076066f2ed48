// The watched log level: GetLogLevelW and the task that follows the node.
#include <condition_variable>
#include <deque>
#include <optional>

#include "shared/czk/internal/state.h"

namespace czk {
namespace internal {

namespace {

// A hand-over without buffer: Send waits until Next has taken the text.
class LevelChan final : public LevelChannel {
 public:
  bool Next(std::string& level) override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return slot_.has_value() || stopped_; });
    if (stopped_) return false;
    level = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return true;
  }
  // False when the channel stopped before the text was taken.
  bool Send(std::string level) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !slot_.has_value() || stopped_; });
    if (stopped_) return false;
    slot_ = std::move(level);
    cv_.notify_all();
    cv_.wait(g, [&] { return !slot_.has_value() || stopped_; });
    return !stopped_ || !slot_.has_value();
  }
  void Stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

// Where the client's I/O thread drops watch notifications for the task. It
// outlives the task when a watch fires late, so watches hold it shared.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;      // guarded by mu
  bool stop = false;  // guarded by mu

  // Waits for a notification; false once stopped.
  bool Wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return fired > 0 || stop; });
    if (stop) return false;
    fired--;
    return true;
  }
  // Waits for the pause; false once stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(mu);
    return !cv.wait_for(g, d, [&] { return stop; });
  }
  void Stop() {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
    cv.notify_all();
  }
};

zk::Watcher WatcherFor(const std::shared_ptr<Inbox>& inbox) {
  return [inbox](const zk::Event&) {
    std::lock_guard<std::mutex> g(inbox->mu);
    inbox->fired++;
    inbox->cv.notify_all();
  };
}

// Failures that a later try may not see: the connection, not the node.
bool Transient(const tazuerr::Err& err) {
  switch (zk::CodeOf(err)) {
    case zk::kConnectionClosed:
    case zk::kConnectionLoss:
    case zk::kNoServer:
    case zk::kSessionExpired:
    case zk::kOperationTimeout: return true;
    default: return false;
  }
}

}  // namespace

class LevelTask {
 public:
  LevelTask(std::shared_ptr<zk::Client> client, std::string path, std::shared_ptr<Inbox> inbox,
            std::shared_ptr<LevelChan> ch)
      : client_(std::move(client)), path_(std::move(path)), inbox_(std::move(inbox)), ch_(std::move(ch)) {}
  ~LevelTask() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    inbox_->Stop();
    ch_->Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Each notification (a change, or an error that spent the watch) leads to
  // one re-read that sets the next watch. A failed re-read ends the task
  // unless it was the connection's fault; then it is tried again.
  void Run() {
    while (inbox_->Wait()) {
      while (true) {
        auto r = client_->Get(path_, WatcherFor(inbox_));
        if (r) {
          if (!ch_->Send(std::move(r->data))) return;
          break;
        }
        if (!Transient(r.error())) return;
        if (!inbox_->Pause(std::chrono::milliseconds(1000))) return;
      }
    }
  }

  std::shared_ptr<zk::Client> client_;
  std::string path_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<LevelChan> ch_;
  std::thread thread_;
};

namespace {
std::mutex tasks_mu;
std::vector<std::unique_ptr<LevelTask>>& Tasks() {  // guarded by tasks_mu
  static auto* t = new std::vector<std::unique_ptr<LevelTask>>;
  return *t;
}
}  // namespace

void AdoptLevelTask(std::unique_ptr<LevelTask> task) {
  task->Start();
  std::lock_guard<std::mutex> g(tasks_mu);
  Tasks().push_back(std::move(task));
}

void StopLevelTasks() {
  std::vector<std::unique_ptr<LevelTask>> tasks;
  {
    std::lock_guard<std::mutex> g(tasks_mu);
    tasks.swap(Tasks());
  }
  for (auto& t : tasks) t->Stop();
}

}  // namespace internal

tazuerr::Result<LevelWatchT> GetLogLevelW() {
  auto c = internal::Ensure();
  if (!c) return std::unexpected(c.error());
  const std::string path = internal::NodePaths().level;
  auto inbox = std::make_shared<internal::Inbox>();
  auto r = (*c)->client->Get(path, internal::WatcherFor(inbox));
  if (!r) return std::unexpected(r.error());
  auto ch = std::make_shared<internal::LevelChan>();
  internal::AdoptLevelTask(std::make_unique<internal::LevelTask>((*c)->client, path, inbox, ch));
  return LevelWatchT{std::move(r->data), ch};
}

}  // namespace czk
