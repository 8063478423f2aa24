/*
 * Reliability formulas exposed by name through a method table: FIT conversions and capacitor
 * lifetime acceleration factors. The lifetime sums combine per-interval factors from the AF
 * helpers. Several of them print their intermediate values as lines on standard output while
 * computing. Mismatched vector sizes give NaN rather than an error, and a current above its rating
 * makes AFc NaN, which then carries into every sum it enters.
 */
#include "vantor/rel/rel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "qarn/format.h"
#include "qarn/guarded.h"

namespace vantor::rel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLowestTemperature = 40;

// One line of standard output ("%f": six decimals).
template <class... A>
void print(std::string_view format, A... a) {
  // Each call writes one whole line through fwrite to stdout.
  std::string line = qarn::Sprintf(format, a...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

double number(const std::string& s) {
  double f;
  // Unparseable text becomes 0, so ToFitStr with a bad rel computes -log(0) and gives an infinite
  // result.
  return qarn::ParseFloat64(s, &f) ? f : 0;
}

}  // namespace

const qarn::MethodTable& Reliability::methods() const {
  // A function-local static, built on the first call and shared by every Reliability; each entry
  // binds a member function under its own name.
  static const qarn::MethodTable t(qarn::Guarded("Reliability", {
      qarn::Bind<&Reliability::FitToProbability>("FitToProbability"),
      qarn::Bind<&Reliability::FitToMTTF>("FitToMTTF"),
      qarn::Bind<&Reliability::FitToReliability>("FitToReliability"),
      qarn::Bind<&Reliability::ToFit>("ToFit"),
      qarn::Bind<&Reliability::ToFitStr>("ToFitStr"),
      qarn::Bind<&Reliability::CapacitorLifetimeFactorEa>("CapacitorLifetimeFactorEa"),
      qarn::Bind<&Reliability::CapacitorLifetimeEa>("CapacitorLifetimeEa"),
      qarn::Bind<&Reliability::CapacitorLifetimeFactor>("CapacitorLifetimeFactor"),
      qarn::Bind<&Reliability::CapacitorLifetimeFactor2>("CapacitorLifetimeFactor2"),
      qarn::Bind<&Reliability::CapacitorLifetime>("CapacitorLifetime"),
      qarn::Bind<&Reliability::CapacitorLifetimeAFc>("CapacitorLifetimeAFc"),
      qarn::Bind<&Reliability::CapacitorLifetimeAFt>("CapacitorLifetimeAFt"),
      qarn::Bind<&Reliability::CapacitorLifetimeAFt2>("CapacitorLifetimeAFt2"),
      qarn::Bind<&Reliability::CapacitorLifetimeAFv>("CapacitorLifetimeAFv"),
      qarn::Bind<&Reliability::CapacitorAtVoltage>("CapacitorAtVoltage"),
  }));
  return t;
}

double Reliability::FitToProbability(double fit, double t) const { return 1 - std::exp(-fit * t); }

// A fit of 1000 gives 1e6; a fit of 0 gives infinity.
double Reliability::FitToMTTF(double fit) const { return 1e9 / fit; }

double Reliability::FitToReliability(double fit, double t) const { return std::exp(-fit * t); }

// The inverse of FitToReliability, scaled by 1e9: rel e^-1 over t 1e6 gives 1000.
double Reliability::ToFit(double rel, double t) const { return -std::log(rel) / t * 1e9; }

double Reliability::ToFitStr(const std::string& rel, const std::string& t) const {
  return ToFit(number(rel), number(t));
}

double Reliability::CapacitorLifetimeFactorEa(double v, double va, double vc, double t,
                                              double ta, double ea) const {
  // Equals 1 when v equals va and t equals ta.
  return std::pow(va / v, vc) * std::exp((1 / t - 1 / ta) * ea / kBoltzmann);
}

double Reliability::CapacitorLifetimeEa(const std::vector<double>& ti,
                                        const std::vector<double>& t, double v, double va,
                                        double vc, double ta, double ea) const {
  // Each interval ti[k] is weighted by the factor at its own temperature t[k]; an empty list gives
  // 0.
  if (ti.size() != t.size()) return kNaN;
  double sum = 0;
  for (size_t k = 0; k < ti.size(); ++k) {
    sum += ti[k] * CapacitorLifetimeFactorEa(v, va, vc, t[k], ta, ea);
  }
  return sum;
}

double Reliability::CapacitorLifetimeFactor(double v, double i, double t, double vr, double ir,
                                            double tr, double dt, double kt1, double kt2,
                                            double kv) const {
  // pow(vr/v, -kv) equals (v/vr)^kv. The current and temperature factors come from AFc and AFt,
  // which print as they go.
  return std::pow(vr / v, -kv) * CapacitorLifetimeAFc(i, ir, dt) *
         CapacitorLifetimeAFt(t, tr, kt1, kt2);
}

double Reliability::CapacitorLifetimeFactor2(double v, double i, double t, double vr, double ir,
                                             double tr, double dt, double kt1, double kt2,
                                             double kv) const {
  return std::pow(vr / v, -kv) * CapacitorLifetimeAFt2(t, tr, i, ir, dt, kt1, kt2);
}

double Reliability::CapacitorLifetime(const std::vector<double>& ti,
                                      const std::vector<double>& v,
                                      const std::vector<double>& i, double vr, double ir,
                                      double tr, double dt, double kt1, double kt2, double kv,
                                      const std::vector<double>& t) const {
  // v and i may be longer than ti; only their first ti.size() values are used.
  if (ti.size() != t.size() || v.size() < ti.size() || i.size() < ti.size()) return kNaN;
  double sum = 0;
  for (size_t k = 0; k < ti.size(); ++k) {
    double af = CapacitorLifetimeFactor(v[k], i[k], t[k], vr, ir, tr, dt, kt1, kt2, kv);
    print("AF = %f", af);
    // Each interval counts as ti[k]/af, so with a factor of 4, 100 units count as 25.
    sum += ti[k] / af;
  }
  return sum;
}

double Reliability::CapacitorLifetimeAFc(double i, double ir, double dt) const {
  if (i > ir) return kNaN;
  // With dt 20, i 0 gives 2^2 = 4 and i equal to ir gives 1.
  double r = std::pow(2, (1 - (i / ir) * (i / ir)) * dt / 10);
  print("AFc = %f", r);
  return r;
}

double Reliability::CapacitorLifetimeAFt(double t, double tr, double kt1, double kt2) const {
  // Temperatures below 40 count as 40. With kt1 2, kt2 10, tr 105 and t 85 the result is 2^2 = 4.
  double tt = std::max(t, kLowestTemperature);
  double r = std::pow(kt1, (tr - tt) / kt2);
  print("AFt = %f (delta t %f t %f)", r, tr - tt, tt);
  return r;
}

double Reliability::CapacitorLifetimeAFt2(double t, double tr, double i, double ir, double dt,
                                          double kt1, double kt2) const {
  // d is the same current-dependent term as in AFc, subtracted from t before the clamp at 40.
  // There is no NaN for i above ir; d becomes negative and raises the temperature used.
  double d = (1 - (i / ir) * (i / ir)) * dt;
  print("Temp increase %f %f", t, d);
  double tt = std::max(t - d, kLowestTemperature);
  double r = std::pow(kt1, (tr - tt) / kt2);
  print("AFt2 = %f (delta t %f)", r, tr - tt);
  return r;
}

double Reliability::CapacitorLifetimeAFv(double v, double vr, double kv) const {
  // (vr/v)^kv, the reciprocal of the voltage term in CapacitorLifetimeFactor.
  return std::pow(v / vr, -kv);
}

double Reliability::CapacitorAtVoltage(double vr, double k, double min) const {
  // A k·vr of 0 gives 1, 0.5 gives (1 + min)/2, and 1 or more gives min, since the angle is capped
  // at pi.
  return (std::cos(std::min(k * vr * std::numbers::pi, std::numbers::pi)) + 1) * 0.5 * (1 - min) +
         min;
}

}  // namespace vantor::rel
