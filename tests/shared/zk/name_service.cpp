#include "shared/zk/name_service.h"

#include <netdb.h>

#include <thread>

#include "shared/zk/internal/resolve.h"

namespace zktest {

NameService::NameService(Kind kind, std::chrono::milliseconds delay, int failures) : state_(std::make_shared<State>()) {
  state_->kind = kind;
  state_->delay = delay;
  state_->failures = failures;
  zk::internal::SetNameServiceForTesting(
      [s = state_](const std::string&, const std::string& port, const addrinfo& hints, addrinfo** out) {
        // Each call takes its own number in one atomic step: with failures at 2, calls 1 and 2
        // fail and call 3 is answered.
        const int n = ++s->calls;
        if (s->kind == Kind::kBlocked) s->gate.wait();
        if (s->kind == Kind::kBlocked || s->kind == Kind::kNoSuchName || (s->kind == Kind::kAnswerThenFail && n > 1) ||
            (s->kind == Kind::kFailThenAnswer && n <= s->failures)) {
          return EAI_NONAME;
        }
        std::this_thread::sleep_for(s->delay);
        addrinfo h = hints;
        // A numeric host keeps getaddrinfo itself from asking a real name server.
        h.ai_flags |= AI_NUMERICHOST;
        return ::getaddrinfo("127.0.0.1", port.c_str(), &h, out);
      });
}

NameService::~NameService() {
  Release();
  zk::internal::SetNameServiceForTesting(nullptr);
}

void NameService::Release() {
  // A latch must not be counted below zero, and the destructor calls Release again after a test
  // has done so.
  std::call_once(state_->released, [this] { state_->gate.count_down(); });
}

}  // namespace zktest
