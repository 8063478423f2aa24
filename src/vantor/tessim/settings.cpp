/*
 * Turns qd.ini into Settings: LoadSettings loads the file and passes its graph to SettingsFrom,
 * which reads every key with a default. RiskConfig builds the risk graph that StartRisk hands to
 * fa::Init. A missing file is only logged and yields default Settings.
 */
#include "vantor/tessim/settings.h"

#include "qarn/logging.h"
#include "vantor/fa/fa.h"
#include "vantor/ini/ini.h"

namespace vantor::tessim {

Settings LoadSettings(const std::string& path) {
  Settings s;
  qarn::Result<qarn::Graph> ini = vantor::ini::Load(path);
  if (!ini.ok()) {
    // found stays unset and no key is read, so the program runs on the defaults of Settings.
    QLOGF("No qd.ini file: %s", ini.errorText());
    return s;
  }
  return SettingsFrom(ini.value);
}

Settings SettingsFrom(const qarn::Graph& g) {
  Settings s;
  s.found = true;
  // Get takes a section.key path; browser, embed and logging are top-level keys, read with Node.
  s.port = g.Get("server.port").Int64(80);
  s.database = g.Get("database.file").String("qd.db");
  s.userdb = g.Get("users.method").String("sqlite");
  s.browser = g.Node("browser").Bool(false);
  s.embed = g.Node("embed").Bool(false);
  s.user = g.Get("users.user").String();
  s.logging = g.Node("logging").Bool(true);
  s.httpTimeout = g.Get("server.timeout").Int64(30);
  s.sessionTimeout = g.Get("session.timeout").Int64(30);
  s.acmeDirectory = g.Get("acme.directory").String();
  s.acmeCa = g.Get("acme.ca").String();
  s.acmeHttpPort = g.Get("acme.http_port").Int64(80);
  s.acmeHttpsPort = g.Get("acme.https_port").Int64(443);
  // A size or time that is not a positive number keeps its default.
  auto positive = [&](const char* key, int64_t def) {
    int64_t v = g.Get(key).Int64(def);
    return v > 0 ? v : def;
  };
  qarn::RenderLimits d;
  s.render.valueBytes = static_cast<size_t>(positive("render.max_value_bytes", static_cast<int64_t>(d.valueBytes)));
  s.render.listItems = static_cast<size_t>(positive("render.max_list_items", static_cast<int64_t>(d.listItems)));
  s.render.outputBytes = static_cast<size_t>(positive("render.max_output_bytes", static_cast<int64_t>(d.outputBytes)));
  s.render.cpu = std::chrono::milliseconds(positive("render.max_cpu_ms", d.cpu.count()));
  s.risk = RiskConfig(g);
  return s;
}

qarn::Graph RiskConfig(const qarn::Graph& ini) {
  std::string scale = ini.Get("risk.scale").String("simple");
  qarn::Graph risk = qarn::Graph::New();
  risk.Add("scale").Add(scale);
  risk.Add("pmin").Add(ini.Get("risk.probability_min").Float64(1e-9));
  risk.Add("rmin").Add(ini.Get("risk.risk_min").Float64(1e-7));
  // The children of the section named after the scale, such as [risk-simple] with its severity
  // list, are added after scale, pmin and rmin.
  if (qarn::Graph section = ini.Node("risk-" + scale)) {
    for (const qarn::Graph& c : section.Out()) risk.MutableOut().push_back(c);
  }
  return risk;
}

void StartRisk(const qarn::Graph& riskConfig) {
  // An empty graph starts nothing and logs no scale.
  if (!riskConfig) return;
  vantor::fa::Init(riskConfig);
  QLOGF("Risk scale: %s\n", riskConfig.Node("scale").String());
}

}  // namespace vantor::tessim
