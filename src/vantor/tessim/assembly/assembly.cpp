#include "vantor/tessim/assembly/assembly.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "qarn/heap.h"
#include "qarn/logging.h"
#include "qarn/work_budget.h"
#include "tessim/user_cookie.h"
#include "vantor/divore2/db.h"
#include "vantor/svn/svn.h"
#include "vantor/tessim/context/context.h"
#include "vantor/zarvoqd1/assets.h"

namespace vantor::assembly {

namespace {

// Items of component subtrees that the store's views may hold at once: a worksheet holds
// about 35 KB an item while its page renders, so this keeps them near 200 MB (12,000 let 16
// worksheets of 1,000 items take 500 MB).
constexpr int64_t kWorkUnits = 6000;
// Trimming every arena flushes every core's address cache for each range it gives back: done
// on each page's own thread it cost a tenth of a worksheet page. A thread of its own trims
// at most this often, after the pages that asked for it.
constexpr auto kTrimEvery = std::chrono::seconds(1);
// What a trim gives back, the next heavy page takes from the kernel again, a fault for each
// 4 KB: trimmed after every page, a worksheet of 10,000 items spent half its time there. Each
// handler thread allocates from an arena of its own, so what a page freed serves only the
// next page on the same thread: the trim comes when heavy work runs or starts on another
// thread, or once no page has ended for this long and none runs: longer than what comes
// between two pages of one client (the last page sent, the next one's first reads), short
// enough that memory goes back soon after a burst.
constexpr auto kQuiet = std::chrono::seconds(2);

class Trimmer {
 public:
  // Never destroyed: its thread waits on it until the process ends.
  static Trimmer& get() {
    static Trimmer* t = new Trimmer;
    return *t;
  }

  // A page that held work units has ended on this thread (and given them back). Work that
  // holds or waits for units now runs on other threads.
  void ended() {
    const bool others = qarn::WorkInUse() > 0 || qarn::WorkWaiters() > 0;
    std::lock_guard<std::mutex> g(mu_);
    freed_ = true;
    now_ = now_ || others;
    thread_ = std::this_thread::get_id();
    last_ = Clock::now();
    asked_.notify_one();
  }

  // A page waits for units, having freed what it read.
  void waits() {
    std::lock_guard<std::mutex> g(mu_);
    freed_ = now_ = true;
    asked_.notify_one();
  }

  // Heavy work starts on this thread: what another thread freed is of no use to it.
  void started() {
    std::lock_guard<std::mutex> g(mu_);
    if (!freed_ || thread_ == std::this_thread::get_id()) return;
    now_ = true;
    asked_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;

  Trimmer() {
    std::thread([this] {
      for (;;) {
        {
          std::unique_lock<std::mutex> g(mu_);
          asked_.wait(g, [this] { return freed_; });
          while (!now_ && Clock::now() < last_ + kQuiet) asked_.wait_until(g, last_ + kQuiet);
          // A page running now, on the thread that freed the memory, trims when it ends.
          if (!now_ && qarn::WorkInUse() > 0) {
            const Clock::time_point seen = last_;
            asked_.wait(g, [&] { return now_ || last_ != seen; });
            continue;
          }
          now_ = freed_ = false;
        }
        malloc_trim(0);
        std::this_thread::sleep_for(kTrimEvery);
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable asked_;
  bool freed_ = false;  // a page ended since the last trim
  bool now_ = false;    // and heavy work started on another thread
  std::thread::id thread_;  // of the latest page's end
  Clock::time_point last_;
};

}  // namespace

void Prepare(const std::string& home) {
  qarn::SetServerHeap();
  // A worksheet of 10,000 items holds some hundred MB while its page renders: at most about
  // that many items' worth of views at once, and what a page freed goes back to the system
  // when it ends (each handler thread allocates from an arena of its own, which keeps its
  // peak otherwise: 16 worksheets at 1,000 items left 815 MB behind).
  qarn::SetWorkLimit(kWorkUnits);
  qarn::SetWorkDone([] { Trimmer::get().ended(); });
  qarn::SetWorkStart([] { Trimmer::get().started(); });
  // A page that waits for units has freed what it read of the store: given back at once.
  qarn::SetWorkWait([] { Trimmer::get().waits(); });
  if (auto err = ::tessim::LoadUserCookieKey(home + "/" + std::string(::tessim::kUserCookieKeyFile))) {
    QLOG("user cookie key:", err->text);
  }
  if (auto err = ::tessim::LoadUserCookieRevocations(
          home + "/" + std::string(::tessim::kUserCookieRevocationFile))) {
    QLOG("user cookie revocations:", err->text);
  }
  vantor::svn::Register();
}

vantor::tessim::CompiledIn CompiledIn() {
  return {vantor::zarvoqd1::StaticTree(), vantor::zarvoqd1::PagesTree()};
}

vantor::tessim::StartOptions Options() {
  vantor::tessim::StartOptions o;
  o.files = CompiledIn();
  o.contextService = std::make_shared<vantor::context::ContextService>();
  return o;
}

qarn::Result<std::string> OwnDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return qarn::Error{ec.message()};
  return exe.parent_path().string();
}

std::string NewAdminPassword() { return divore2::hexUUID().substr(0, 20); }

}  // namespace vantor::assembly
