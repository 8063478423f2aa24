// The settings file qd.ini of the home directory, as both programs read it.
//
// Keys (section.key; the first three stand before the first section):
//   browser, embed (false), logging (true), server.port (80), server.timeout (30),
//   session.timeout (30), database.file ("qd.db"), users.method ("sqlite"), users.user (""),
//   risk.scale ("simple"), risk.probability_min (1e-9), risk.risk_min (1e-7), and the
//   section "risk-" + scale with the scale's tables; for secure mode acme.directory (the ACME
//   directory URL; empty: a public authority's production directory), acme.ca (a PEM file of
//   the roots trusted for it; empty: the system's), acme.http_port (80), acme.https_port (443);
//   the caps of one page or document render: render.max_value_bytes (64 MiB, one text),
//   render.max_list_items (1,048,576, one list), render.max_output_bytes (64 MiB),
//   render.max_cpu_ms (10000).
//
// Thread safety: read once at start-up, before the server exists.
#pragma once

#include <cstdint>
#include <string>

#include "qarn/budget.h"
#include "qarn/graph.h"

namespace vantor::tessim {

struct Settings {
  bool found = false;  // the file was read; without it every field but two is zero
  bool browser = false;
  bool logging = false;
  bool embed = false;
  std::string database = "qd.db";
  int64_t port = 0;
  int64_t sessionTimeout = 0;
  int64_t httpTimeout = 0;
  std::string user;
  std::string userdb = "sqlite";
  std::string acmeDirectory;
  std::string acmeCa;
  int64_t acmeHttpPort = 80;
  int64_t acmeHttpsPort = 443;
  qarn::RenderLimits render;
  // The risk configuration graph: scale, pmin, rmin, then the children of "risk-" + scale
  // (the same nodes). Null without a settings file.
  qarn::Graph risk;
};

// Reads the settings file; when it cannot be read, logs "No qd.ini file: <error>" and gives
// the defaults of a missing file.
Settings LoadSettings(const std::string& path);
// The settings of the settings file's graph (found is true).
Settings SettingsFrom(const qarn::Graph& ini);

// The risk configuration graph of the settings file's graph.
qarn::Graph RiskConfig(const qarn::Graph& ini);

// The risk start-up of fa with the risk configuration graph (the option lists and the
// shared risk context, its rule listing printed); logs the scale. Nothing happens without
// a graph: pages then show no risk classes and empty option lists.
void StartRisk(const qarn::Graph& riskConfig);

}  // namespace vantor::tessim
