// Reliability: the calculator templates reach as `reliability`. Failure rates (FIT),
// reliabilities, probabilities, mean times to failure, and capacitor lifetimes under
// voltage, ripple current and temperature. It holds no state; the capacitor methods print
// their intermediate factors on standard output, so concurrent calls may interleave lines.
//
// Refused inputs (lists of different lengths, a current above its rating) give NaN;
// divisions by zero give the float infinities or NaN of the arithmetic.
#pragma once

#include <string>
#include <vector>

#include "qarn/calls.h"

namespace vantor::rel {

// The Boltzmann constant in electronvolts per kelvin.
inline constexpr double kBoltzmann = 8.617333e-5;

class Reliability final : public qarn::Object {
 public:
  std::string_view typeName() const override { return "Reliability"; }
  const qarn::MethodTable& methods() const override;

  double FitToProbability(double fit, double t) const;
  double FitToMTTF(double fit) const;
  double FitToReliability(double fit, double t) const;
  double ToFit(double rel, double t) const;
  // ToFit of two decimal texts; a text that is no number counts 0.
  double ToFitStr(const std::string& rel, const std::string& t) const;
  double CapacitorLifetimeFactorEa(double v, double va, double vc, double t, double ta,
                                   double ea) const;
  double CapacitorLifetimeEa(const std::vector<double>& ti, const std::vector<double>& t,
                             double v, double va, double vc, double ta, double ea) const;
  double CapacitorLifetimeFactor(double v, double i, double t, double vr, double ir, double tr,
                                 double dt, double kt1, double kt2, double kv) const;
  double CapacitorLifetimeFactor2(double v, double i, double t, double vr, double ir, double tr,
                                  double dt, double kt1, double kt2, double kv) const;
  double CapacitorLifetime(const std::vector<double>& ti, const std::vector<double>& v,
                           const std::vector<double>& i, double vr, double ir, double tr,
                           double dt, double kt1, double kt2, double kv,
                           const std::vector<double>& t) const;
  double CapacitorLifetimeAFc(double i, double ir, double dt) const;
  double CapacitorLifetimeAFt(double t, double tr, double kt1, double kt2) const;
  double CapacitorLifetimeAFt2(double t, double tr, double i, double ir, double dt, double kt1,
                               double kt2) const;
  double CapacitorLifetimeAFv(double v, double vr, double kv) const;
  double CapacitorAtVoltage(double vr, double k, double min) const;
};

}  // namespace vantor::rel
