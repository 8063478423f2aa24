#include "vantor/tessim/settings.h"

#include "qarn/logging.h"
#include "vantor/fa/fa.h"
#include "vantor/ini/ini.h"

namespace vantor::tessim {

Settings LoadSettings(const std::string& path) {
  Settings s;
  qarn::Result<qarn::Graph> ini = vantor::ini::Load(path);
  if (!ini.ok()) {
    QLOGF("No qd.ini file: %s", ini.errorText());
    return s;
  }
  return SettingsFrom(ini.value);
}

Settings SettingsFrom(const qarn::Graph& g) {
  Settings s;
  s.found = true;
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
  s.risk = RiskConfig(g);
  return s;
}

qarn::Graph RiskConfig(const qarn::Graph& ini) {
  std::string scale = ini.Get("risk.scale").String("simple");
  qarn::Graph risk = qarn::Graph::New();
  risk.Add("scale").Add(scale);
  risk.Add("pmin").Add(ini.Get("risk.probability_min").Float64(1e-9));
  risk.Add("rmin").Add(ini.Get("risk.risk_min").Float64(1e-7));
  if (qarn::Graph section = ini.Node("risk-" + scale)) {
    for (const qarn::Graph& c : section.Out()) risk.MutableOut().push_back(c);
  }
  return risk;
}

void StartRisk(const qarn::Graph& riskConfig) {
  if (!riskConfig) return;
  vantor::fa::Init(riskConfig);
  QLOGF("Risk scale: %s\n", riskConfig.Node("scale").String());
}

}  // namespace vantor::tessim
