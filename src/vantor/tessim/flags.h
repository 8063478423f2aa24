// Command-line flags in the usual form of the programs: "-name value" or "-name=value"
// (two dashes work too); a switch given alone is on and takes "-name=false" to be off;
// "--" or the first argument that is no flag ends the flags. Values of switches: 1, 0, t, f,
// T, F, true, false, TRUE, FALSE, True, False; integers in decimal.
//
// Thread safety: one thread parses; the values are read afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/value.h"

namespace vantor::tessim {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The returned values live as long as the set.
  bool* Bool(std::string name, bool value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  int64_t* Int(std::string name, int64_t value, std::string usage);

  // Parses the arguments after the program name. Errors: "flag provided but not defined:
  // -name", "flag needs an argument: -name", "invalid value ..."; "-h" and "-help", when not
  // defined, give the error "help requested".
  std::optional<qarn::Error> Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and every flag in the order of declaration with its help text and
  // default.
  std::string Usage() const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name, usage, defaultText;
    Kind kind;
    bool* b = nullptr;
    std::string* s = nullptr;
    int64_t* i = nullptr;
  };
  Flag* find(std::string_view name);
  std::optional<qarn::Error> set(Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::vector<std::string> rest_;
};

}  // namespace vantor::tessim
