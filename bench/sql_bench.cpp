// The SQL object's queries against the bare driver APIs reading the same rows in the same
// run (100,000 rows of 5 columns, from SQLite and from a MariaDB server that the benchmark
// starts with the test fixture), with peak heap and the time the object's lock was held;
// and a version-40 QR symbol, encoding plus SVG, against encoding alone.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <qrencode.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "heap_meter.h"
#include "main.h"
#include "temp_dir.h"
#include "testing/paths.h"
#include "vantor/fa/symbols.h"
#include "vantor/sqlobj/sqlobj.h"

namespace {

constexpr int kRows = 100000;
using Rows = std::vector<std::vector<std::string>>;

struct Sqlite {
  bench::TempDir dir{"sql-bench"};
  std::string file = dir.path + "/bench.db";
  Sqlite() {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The inserts sit between begin and commit so all 100,000 rows commit as one transaction; row
    // i holds i, 'name i', i * 0.25, a fixed note and i % 7, so row 10 is 10, 'name 10', 2.5, the
    // note, 3.
    sqlite3_exec(db,
                 "create table t (id integer, name text, v real, note text, n integer);"
                 "begin;"
                 "with recursive s(i) as (select 1 union all select i + 1 from s where i < 100000)"
                 " insert into t select i, 'name ' || i, i * 0.25, 'a note of some length', i % 7"
                 " from s;"
                 "commit;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// The MariaDB server of the integration tests, started for this run.
struct Mariadb {
  bench::TempDir dir{"sql-bench"};
  // The fixture script is given this folder and writes an `env` file of key=value lines into it.
  std::string state = dir.path + "/state";
  std::map<std::string, std::string> env;
  bool up = false;
  Mariadb() {
    std::string script = testing_paths::Source("src/vantor/sqlobj/testing/mariadb_fixture.sh");
    // `up` is true only when the start script exits with 0.
    up = std::system(("bash " + script + " start " + state + " >/dev/null").c_str()) == 0;
    std::ifstream in(state + "/env");
    std::string line;
    // Each line is split at its first '=', so a value may itself hold '='; a line without '=' is
    // skipped.
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Mariadb() {
    std::string script = testing_paths::Source("src/vantor/sqlobj/testing/mariadb_fixture.sh");
    std::system(("bash " + script + " stop " + state).c_str());
  }
  std::string connection() {
    return env["user"] + ":" + env["password"] + "@tcp(127.0.0.1:" + env["port"] + ")/" +
           env["database"];
  }
  // TCP is forced so the client reaches the fixture's port rather than a local socket; on a failed
  // connect the handle is closed and null returned.
  MYSQL* connect() {
    MYSQL* m = mysql_init(nullptr);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    if (!mysql_real_connect(m, "127.0.0.1", env["user"].c_str(), env["password"].c_str(),
                            env["database"].c_str(), std::stoi(env["port"]), nullptr, 0)) {
      mysql_close(m);
      return nullptr;
    }
    return m;
  }
};

// A function-local static, so the 100,000-row file is written once, on first use, and both SQLite
// benchmarks read the same file; its folder lasts until the program exits.
Sqlite& sqliteData() {
  static Sqlite s;
  return s;
}
Mariadb& mariadb() {
  static Mariadb m;
  // The table is created and filled once per process; `false` when the server is down or Open
  // reports an error (a truthy result from Open is a failure here). seq_1_to_100000 is MariaDB's
  // sequence engine table of 1 to 100000.
  static bool filled = [] {
    if (!m.up) return false;
    vantor::sqlobj::Db db;
    if (db.Open("mysql", m.connection())) return false;
    db.Query("create table t (id int, name varchar(40), v double, note varchar(40), n int)");
    db.Query("insert into t select seq, concat('name ', seq), seq * 0.25, "
             "'a note of some length', seq % 7 from seq_1_to_100000");
    return true;
  }();
  (void)filled;
  return m;
}

// Runs `read` (one read of all rows, giving their count) under the heap meter; with the
// object, also the time its lock was held per read.
template <class Read>
void measure(benchmark::State& state, vantor::sqlobj::Db* db, Read read) {
  // LockHeld accumulates across runs, so only the growth during this benchmark is counted.
  int64_t lockBase = db ? db->LockHeld().count() : 0;
  size_t n = 0;
  {
    // The meter is scoped to the loop alone, so setting counters afterwards is not measured.
    bench::HeapMeter meter(state);
    for (auto _ : state) n = read();
  }
  // `rows` is the count from the last read, not a total.
  state.counters["rows"] = static_cast<double>(n);
  if (db) {
    // The growth divided by 1000 and by iterations: 5,000,000 over 10 reads gives 500 lock_us/op.
    state.counters["lock_us/op"] = static_cast<double>(db->LockHeld().count() - lockBase) /
                                   1000.0 / static_cast<double>(state.iterations());
  }
}

void objectQuery(benchmark::State& state, vantor::sqlobj::Db& db) {
  measure(state, &db, [&] {
    qarn::Graph g = db.Query("select * from t");
    benchmark::DoNotOptimize(g);
    // The row count is the number of out-edges of the graph's "rows" node.
    return g.Node("rows").Out().size();
  });
}

void BM_SqliteBare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(sqliteData().file.c_str(), &db);
  measure(state, nullptr, [&] {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    // The statement is prepared and finalized inside each read, so every iteration pays for
    // compiling it.
    sqlite3_prepare_v2(db, "select * from t", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& r = rows.emplace_back();
      for (int i = 0; i < 5; ++i) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        // sqlite3_column_text is called before sqlite3_column_bytes so the length is that of the
        // text form; a NULL column becomes an empty string.
        r.emplace_back(p ? p : "", sqlite3_column_bytes(st, i));
      }
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(rows);
    return rows.size();
  });
  sqlite3_close(db);
}

void BM_SqliteQuery(benchmark::State& state) {
  vantor::sqlobj::Db db;
  db.Open("sqlite", sqliteData().file);
  objectQuery(state, db);
}

void BM_MariadbBare(benchmark::State& state) {
  Mariadb& m = mariadb();
  MYSQL* c = m.up ? m.connect() : nullptr;
  if (!c) {
    state.SkipWithError("no MariaDB server");
    return;
  }
  measure(state, nullptr, [&] {
    Rows rows;
    // 15 is the length of "select * from t"; mysql_use_result streams rows from the server instead
    // of buffering the whole result.
    mysql_real_query(c, "select * from t", 15);
    MYSQL_RES* res = mysql_use_result(c);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      auto& row = rows.emplace_back();
      // A NULL column becomes an empty string of length 0.
      for (int i = 0; i < 5; ++i) row.emplace_back(r[i] ? r[i] : "", r[i] ? len[i] : 0);
    }
    mysql_free_result(res);
    benchmark::DoNotOptimize(rows);
    return rows.size();
  });
  mysql_close(c);
}

void BM_MariadbQuery(benchmark::State& state) {
  Mariadb& m = mariadb();
  vantor::sqlobj::Db db;
  // Skips when the fixture did not start or Open reports an error.
  if (!m.up || db.Open("mysql", m.connection())) {
    state.SkipWithError("no MariaDB server");
    return;
  }
  objectQuery(state, db);
}

// 1273 bytes: the most that version 40 holds at level H in 8-bit mode.
const std::string kV40Text(1273, 'q');

void BM_QrEncodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    // Version 0 lets libqrencode choose the smallest version that fits; 1273 bytes at level H
    // needs version 40.
    QRcode* c = QRcode_encodeString(kV40Text.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
    benchmark::DoNotOptimize(c);
    QRcode_free(c);
  }
}

void BM_QrSvgVersion40(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = vantor::fa::QRSvg(kV40Text);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg);
  }
  // The size of the last SVG in KiB.
  state.counters["svg_kB"] = static_cast<double>(bytes) / 1024.0;
}

BENCHMARK(BM_SqliteBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MariadbBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MariadbQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrEncodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrSvgVersion40)->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN()
