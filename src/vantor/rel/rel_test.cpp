/*
 * Checks the Reliability object in four ways. The first is the method table it publishes to
 * templates, with each method's argument kinds in declaration order. The second is the formulas,
 * against closed-form values. The third is the lines the capacitor methods print, captured from
 * standard output one call at a time. The last is calls rendered through templates against a graph
 * that holds the object under `reliability`.
 */
#include "vantor/rel/rel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qarn/testing.h"
#include "qarn/testing_objects.h"
#include "qarn/text.h"

namespace vantor::rel {
namespace {

using qarn::Kind;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Float64 stands for a number, Floats for a list and Text for a string, and the counts follow the
// declarations; for example, CapacitorLifetimeFactor takes ten numbers.
TEST(Reliability, PublishedKinds) {
  const std::vector<Kind> f1(1, Kind::Float64), f2(2, Kind::Float64), f3(3, Kind::Float64),
      f4(4, Kind::Float64), f6(6, Kind::Float64), f7(7, Kind::Float64), f10(10, Kind::Float64);
  // CapacitorLifetimeEa takes the lists ti and t, then v, va, vc, ta and ea.
  std::vector<Kind> ea{Kind::Floats, Kind::Floats};
  ea.insert(ea.end(), 5, Kind::Float64);
  // CapacitorLifetime takes ti, v and i as lists, then the seven numbers vr to kv, then the list t
  // last.
  std::vector<Kind> life{Kind::Floats, Kind::Floats, Kind::Floats};
  life.insert(life.end(), 7, Kind::Float64);
  life.push_back(Kind::Floats);
  const Kind F = Kind::Float64;
  const std::vector<qarn::testing::Published> methods = {
      {"FitToProbability", f2, F},
      {"FitToMTTF", f1, F},
      {"FitToReliability", f2, F},
      {"ToFit", f2, F},
      {"ToFitStr", {Kind::Text, Kind::Text}, F},
      {"CapacitorLifetimeFactorEa", f6, F},
      {"CapacitorLifetimeEa", ea, F},
      {"CapacitorLifetimeFactor", f10, F},
      {"CapacitorLifetimeFactor2", f10, F},
      {"CapacitorLifetime", life, F},
      {"CapacitorLifetimeAFc", f3, F},
      {"CapacitorLifetimeAFt", f4, F},
      {"CapacitorLifetimeAFt2", f7, F},
      {"CapacitorLifetimeAFv", f3, F},
      {"CapacitorAtVoltage", f3, F},
  };
  Reliability r;
  qarn::testing::ExpectPublished(r, methods);
  // In the order of their declaration, and no others.
  ASSERT_EQ(r.methods().methods().size(), methods.size());
  // The names are compared by index, so reordering either the declarations or this table fails
  // here.
  for (size_t k = 0; k < methods.size(); ++k) {
    EXPECT_EQ(r.methods().methods()[k].name, methods[k].name);
  }
}

// Some worked values. FitToMTTF(100) is 1e9 / 100 = 1e7. ToFit of exp(-1e-6) over 1000 is 1e-6 /
// 1000 * 1e9 = 1. The FactorEa voltage case halves the voltage at vc 2 and gives 4, so LifetimeEa
// over ti 1 and 2, both at that factor, gives 12. CapacitorAtVoltage falls from 1 towards min as
// vr * k grows and holds at min once that product reaches 1; for example, 0.25 * 2 gives 1 - 0.5 *
// 0.8 = 0.6.
TEST(Reliability, Formulas) {
  Reliability r;
  struct {
    const char* name;
    double got, want;
  } cases[] = {
      {"FitToMTTF", r.FitToMTTF(100), 1e7},
      {"FitToProbability", r.FitToProbability(2, 0.5), 1 - std::exp(-1.0)},
      {"FitToReliability", r.FitToReliability(2, 0.5), std::exp(-1.0)},
      {"ToFit", r.ToFit(std::exp(-1e-6), 1000), 1},
      {"ToFitStr", r.ToFitStr("0.5", "2"), -std::log(0.5) / 2 * 1e9},
      {"FactorEa at the rated point", r.CapacitorLifetimeFactorEa(10, 10, 3, 300, 300, 0.7), 1},
      {"FactorEa voltage", r.CapacitorLifetimeFactorEa(5, 10, 2, 300, 300, 0.7), 4},
      {"FactorEa temperature", r.CapacitorLifetimeFactorEa(10, 10, 3, 350, 300, 0.7),
       std::exp((1.0 / 350 - 1.0 / 300) * 0.7 / 8.617333e-5)},
      {"LifetimeEa", r.CapacitorLifetimeEa({1, 2}, {300, 300}, 5, 10, 2, 300, 0.7), 12},
      {"AFv", r.CapacitorLifetimeAFv(5, 10, 2), 4},
      {"AtVoltage at 0", r.CapacitorAtVoltage(0, 3, 0.2), 1},
      {"AtVoltage at 1", r.CapacitorAtVoltage(0.5, 2, 0.2), 0.2},
      {"AtVoltage beyond", r.CapacitorAtVoltage(5, 2, 0.2), 0.2},
      {"AtVoltage half", r.CapacitorAtVoltage(0.25, 2, 0.2), 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tolerance is 1e-9 relative but never tighter than 1e-9 absolute, so a value of 1e7
    // allows 0.01.
    EXPECT_NEAR(c.got, c.want, 1e-9 * std::max(1.0, std::fabs(c.want)));
  }
  // Refused inputs.
  EXPECT_TRUE(std::isnan(r.CapacitorLifetimeEa({1, 2}, {300}, 5, 10, 2, 300, 0.7)));
  // A v list or a t list shorter than ti is refused as lists of different lengths.
  EXPECT_TRUE(std::isnan(r.CapacitorLifetime({1}, {}, {1}, 10, 1, 105, 5, 2, 10, 1, {40})));
  EXPECT_TRUE(std::isnan(r.CapacitorLifetime({1}, {1}, {1}, 10, 1, 105, 5, 2, 10, 1, {})));
  EXPECT_TRUE(std::isinf(r.FitToMTTF(0)));
}

// Each call's printed lines must match exactly, with six decimals. The AFt cases fit a factor of
// kt1 per kt2 degrees below the rating: 2 ^ (20 / 10) = 4, with a temperature under 40 counting as
// 40. AFc is 1 at the rated current and 2 at zero current with dt 10. Factor multiplies a voltage
// term of 0.5 by AFc 2 and AFt 4, and Lifetime sums ti over each factor.
TEST(Reliability, StandardOutputLines) {
  Reliability r;
  struct {
    const char* name;
    std::function<double()> call;
    double want;
    std::string out;
  } cases[] = {
      {"AFc at the rating", [&] { return r.CapacitorLifetimeAFc(2, 2, 5); }, 1,
       "AFc = 1.000000\n"},
      {"AFc below", [&] { return r.CapacitorLifetimeAFc(0, 2, 10); }, 2, "AFc = 2.000000\n"},
      {"AFc above the rating prints nothing", [&] { return r.CapacitorLifetimeAFc(3, 2, 5); },
       NAN, ""},
      {"AFt below 40 counts 40", [&] { return r.CapacitorLifetimeAFt(20, 60, 2, 10); }, 4,
       "AFt = 4.000000 (delta t 20.000000 t 40.000000)\n"},
      {"AFt", [&] { return r.CapacitorLifetimeAFt(85, 105, 2, 10); }, 4,
       "AFt = 4.000000 (delta t 20.000000 t 85.000000)\n"},
      {"AFt2", [&] { return r.CapacitorLifetimeAFt2(95, 105, 0, 1, 10, 2, 10); }, 4,
       "Temp increase 95.000000 10.000000\nAFt2 = 4.000000 (delta t 20.000000)\n"},
      {"Factor2", [&] { return r.CapacitorLifetimeFactor2(10, 0, 95, 10, 1, 105, 10, 2, 10, 3); },
       4, "Temp increase 95.000000 10.000000\nAFt2 = 4.000000 (delta t 20.000000)\n"},
      {"Factor", [&] { return r.CapacitorLifetimeFactor(5, 0, 85, 10, 1, 105, 10, 2, 10, 1); },
       0.5 * 2 * 4, "AFc = 2.000000\nAFt = 4.000000 (delta t 20.000000 t 85.000000)\n"},
      {"Lifetime sums ti over each factor",
       [&] { return r.CapacitorLifetime({8, 4}, {10, 10}, {0, 0}, 10, 1, 105, 10, 2, 10, 1,
                                         {85, 105}); },
       8.0 / 8 + 4.0 / 2,
       "AFc = 2.000000\nAFt = 4.000000 (delta t 20.000000 t 85.000000)\nAF = 8.000000\n"
       "AFc = 2.000000\nAFt = 1.000000 (delta t 0.000000 t 105.000000)\nAF = 2.000000\n"},
      {"plain methods print nothing", [&] { return r.FitToMTTF(1e9); }, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    double got = c.call();
    EXPECT_EQ(GetCapturedStdout(), c.out);
    // NaN never equals itself, so a refused result is checked with isnan.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-12);
    }
  }
}

// Arguments may be node names, quoted texts or numbers, and "100" is read as the number. A call
// with no arguments gets empty lists and renders 0. Text nodes given where lists go render nothing
// between the brackets.
TEST(Reliability, ThroughTemplates) {
  qarn::Graph ctx = qarn::FromString("rate 100\nrel \"0.5\"\n");
  ctx.Add("reliability").Add(qarn::ObjectPtr(std::make_shared<Reliability>()));
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$reliability.FitToMTTF(rate)", "1e+07"},
      {"$reliability.FitToMTTF(\"100\")", "1e+07"},
      {"$reliability.FitToMTTF(100)", "1e+07"},
      {"$reliability.FitToMTTF(\"x\")", "+Inf"},
      {"$reliability.CapacitorAtVoltage(0,1,0.2)", "1"},
      // The lists cannot come from a template: left out, they are empty.
      {"$reliability.CapacitorLifetimeEa()", "0"},
      {"[$reliability.CapacitorLifetimeEa(rel,rel,1,1,1,1,1)]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(qarn::testing::Render(c.tmpl, ctx), c.want);
  }
}

}  // namespace
}  // namespace vantor::rel
