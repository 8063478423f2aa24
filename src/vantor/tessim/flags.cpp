/*
 * Registers typed command-line flags and parses argument lists into them. Bool, String and Int
 * each store the value in a deque, which keeps earlier elements in place as more are added. Each
 * also records a Flag with the name, the usage text, the default as text and a pointer to that
 * stored value. Parse walks the arguments, looks each name up with find and passes the value text
 * to set, which converts it by kind and writes through the pointer the caller also holds. Usage
 * reads the same flag list.
 */
#include "vantor/tessim/flags.h"

#include "qarn/format.h"

namespace vantor::tessim {

namespace {

// Only these six spellings count for each truth value. Anything else, including "yes" or an empty
// string, gives nullopt, which set reports as a parse error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  // emplace_back on a deque leaves earlier elements where they are, so pointers returned by
  // earlier calls stay valid as more flags are declared.
  bool* p = &bools_.emplace_back(value);
  flags_.push_back({std::move(name), std::move(usage), value ? "true" : "false", Kind::Bool, p});
  return p;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  std::string* p = &strings_.emplace_back(value);
  // The default is kept in quoted form, so Usage can recognise an empty default by comparing
  // against the two-character text "\"\"".
  Flag f{std::move(name), std::move(usage), qarn::Quote(value), Kind::String};
  f.s = p;
  flags_.push_back(std::move(f));
  return p;
}

int64_t* FlagSet::Int(std::string name, int64_t value, std::string usage) {
  int64_t* p = &ints_.emplace_back(value);
  Flag f{std::move(name), std::move(usage), std::to_string(value), Kind::Int};
  f.i = p;
  flags_.push_back(std::move(f));
  return p;
}

// This is a linear search in declaration order, so if a name is declared twice, the first
// declaration wins.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// On a parse error the target keeps its previous value. For example, "ten" for -t gives: invalid
// value "ten" for flag -t: parse error.
std::optional<qarn::Error> FlagSet::set(Flag& f, std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return qarn::Error{qarn::Sprintf("invalid value %q for flag -%s: %s", std::string(value), f.name,
                                     std::string(why))};
  };
  // The String case cannot fail. Any text, including an empty one, is accepted.
  switch (f.kind) {
    case Kind::Bool: {
      std::optional<bool> b = parseBool(value);
      if (!b) return invalid("parse error");
      *f.b = *b;
      break;
    }
    case Kind::String: *f.s = std::string(value); break;
    case Kind::Int: {
      int64_t x;
      if (!qarn::ParseInt64(value, &x)) return invalid("parse error");
      *f.i = x;
      break;
    }
  }
  return std::nullopt;
}

std::optional<qarn::Error> FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first so a second Parse starts fresh. After an error return, rest_ stays empty.
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument without a leading dash stops flag parsing, and it goes to rest_
    // with everything after it. For example, {"-", "-bu"} leaves both in rest_ and sets nothing.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return std::nullopt;
    }
    std::string_view name = a.substr(1);
    // One extra dash is accepted, so "--bu" equals "-bu". "--" by itself ends the flags and is
    // itself dropped from rest_.
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the flags
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
        return std::nullopt;
      }
    }
    // Here at most two dashes have been removed. A third dash, or an empty name before '=', is
    // rejected: "---bu" and "-=x" both fail.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return qarn::Error{"bad flag syntax: " + std::string(a)};
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits the argument, so "-H=a=b" gives the value "a=b", and "-H=" gives
    // an empty value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = find(name);
    if (!f) {
      // The help names are checked only after lookup fails, so a flag actually declared as h or
      // help is parsed like any other.
      if (name == "h" || name == "help") return qarn::Error{"help requested"};
      return qarn::Error{"flag provided but not defined: -" + std::string(name)};
    }
    // A switch never consumes the next argument. Given "-bu false", bu becomes true and "false"
    // ends the flags.
    if (f->kind == Kind::Bool) {
      if (auto err = set(*f, value.value_or("true"))) return err;
      continue;
    }
    if (!value) {
      // The next argument is taken as the value even when it starts with a dash, which is how "-t
      // -5" sets -5.
      if (i + 1 >= args.size()) return qarn::Error{"flag needs an argument: -" + std::string(name)};
      value = args[++i];
    }
    if (auto err = set(*f, *value)) return err;
  }
  return std::nullopt;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.usage;
    // Defaults equal to the kind's zero (false, 0 or an empty string) are left out of the listing,
    // so -bu shows no "(default ...)" part.
    bool zero = f.kind == Kind::Bool ? f.defaultText == "false"
                : f.kind == Kind::Int ? f.defaultText == "0"
                                      : f.defaultText == "\"\"";
    if (!zero) out += " (default " + f.defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vantor::tessim
