#include "vantor/tessim/assembly/assembly.h"

#include <malloc.h>

#include <filesystem>
#include <memory>

#include "qarn/logging.h"
#include "tessim/user_cookie.h"
#include "vantor/divore2/db.h"
#include "vantor/svn/svn.h"
#include "vantor/tessim/context/context.h"
#include "vantor/zarvoqd1/assets.h"

namespace vantor::assembly {

void Prepare(const std::string& home) {
  // Worksheets build and free graphs of a million small nodes; without fast bins glibc frees
  // them in about half the time (measured on the worksheet benchmark), at no cost elsewhere.
  mallopt(M_MXFAST, 0);
  // Pages build and drop buffers of a few hundred KB on every request: from the heap, and
  // kept there, instead of fresh pages from the kernel (an mmap or a trimmed heap) each time.
  // Measured on app_bench: a 100 KB page at 64 clients serves about 1.5 times the requests.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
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
