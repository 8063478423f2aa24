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

void trimSoon() {
  struct Trimmer {
    std::mutex mu;
    std::condition_variable asked;
    bool wanted = false;
  };
  // Never destroyed: its thread waits on it until the process ends.
  static Trimmer* t = [] {
    auto* made = new Trimmer;
    std::thread([made] {
      for (;;) {
        {
          std::unique_lock<std::mutex> g(made->mu);
          made->asked.wait(g, [made] { return made->wanted; });
          made->wanted = false;
        }
        malloc_trim(0);
        std::this_thread::sleep_for(kTrimEvery);
      }
    }).detach();
    return made;
  }();
  std::lock_guard<std::mutex> g(t->mu);
  t->wanted = true;
  t->asked.notify_one();
}

}  // namespace

void Prepare(const std::string& home) {
  qarn::SetServerHeap();
  // A worksheet of 10,000 items holds some hundred MB while its page renders: at most about
  // that many items' worth of views at once, and what a page freed goes back to the system
  // when it ends (each handler thread allocates from an arena of its own, which keeps its
  // peak otherwise: 16 worksheets at 1,000 items left 815 MB behind).
  qarn::SetWorkLimit(kWorkUnits);
  qarn::SetWorkDone(trimSoon);
  // A page that waits for units has freed what it read of the store: given back too.
  qarn::SetWorkWait(trimSoon);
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
