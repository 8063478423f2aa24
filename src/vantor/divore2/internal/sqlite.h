// The store reads and writes through the shared SQLite layer (vantor/sqlite).
#pragma once

#include "vantor/sqlite/sqlite.h"

namespace divore2::internal {

using vantor::sqlite::Connection;
using vantor::sqlite::FailStatementsFrom;
using vantor::sqlite::kBusyTimeoutMs;
using vantor::sqlite::kInjectedFailure;
using vantor::sqlite::StatementsRun;
using vantor::sqlite::Stmt;
using vantor::sqlite::Transaction;

}  // namespace divore2::internal
