// The command-line parser of the tools and benchmarks: named options with
// or without a value ("--name value" or "--name=value"), repeatable ones,
// and positional arguments, with one usage text made from what was declared.
// "--help" (or "-h") prints the usage to standard output and asks the
// program to end with status 0; an unknown option, a missing value, a value
// that is not a number, a missing or surplus positional argument print a
// message and the usage to standard error and ask for status 2.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kestrilon_tools {

class Options {
 public:
  // What parse() tells the program to do.
  enum class Outcome { kRun, kExitSuccess, kExitError };

  Options(std::string program, std::string synopsis, std::string description)
      : program_(std::move(program)),
        synopsis_(std::move(synopsis)),
        description_(std::move(description)) {}

  // --name: sets *target to true.
  Options& flag(const std::string& name, bool* target, const std::string& help) {
    return add(Option{name, "", help, Kind::kFlag, target});
  }
  // --name VALUE: a text.
  Options& text(const std::string& name, std::string* target, const std::string& metavar,
                const std::string& help) {
    return add(Option{name, metavar, help, Kind::kText, target});
  }
  // --name VALUE, any number of times: every value in order.
  Options& texts(const std::string& name, std::vector<std::string>* target,
                 const std::string& metavar, const std::string& help) {
    return add(Option{name, metavar, help, Kind::kTexts, target});
  }
  // --name N: a whole number.
  Options& integer(const std::string& name, long* target, const std::string& metavar,
                   const std::string& help) {
    return add(Option{name, metavar, help, Kind::kInteger, target});
  }
  // --name X: a number.
  Options& number(const std::string& name, double* target, const std::string& metavar,
                  const std::string& help) {
    return add(Option{name, metavar, help, Kind::kNumber, target});
  }
  // A positional argument, in declaration order; optional ones come last.
  Options& positional(const std::string& name, std::string* target, const std::string& help,
                      bool required = true) {
    positionals_.push_back(Positional{name, help, target, required});
    return *this;
  }

  Outcome parse(int argc, char** argv) {
    size_t next = 0;
    bool onlyPositionals = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (!onlyPositionals && arg == "--") {
        onlyPositionals = true;
        continue;
      }
      if (!onlyPositionals && (arg == "--help" || arg == "-h")) {
        usage(stdout);
        return Outcome::kExitSuccess;
      }
      if (!onlyPositionals && arg.size() > 1 && arg[0] == '-') {
        std::string name = arg, value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
          name = arg.substr(0, eq);
          value = arg.substr(eq + 1);
          inlineValue = true;
        }
        const Option* option = find(name);
        if (option == nullptr) return fail("unknown option " + name);
        if (option->kind == Kind::kFlag) {
          if (inlineValue) return fail(name + " takes no value");
          *static_cast<bool*>(option->target) = true;
          continue;
        }
        if (!inlineValue) {
          if (i + 1 >= argc) return fail(name + " needs a value (" + option->metavar + ")");
          value = argv[++i];
        }
        if (!store(*option, value)) {
          return fail("bad value '" + value + "' for " + name + " (" + option->metavar + ")");
        }
        continue;
      }
      if (next >= positionals_.size()) return fail("unexpected argument '" + arg + "'");
      *positionals_[next++].target = arg;
    }
    if (next < positionals_.size() && positionals_[next].required) {
      return fail("missing argument " + positionals_[next].name);
    }
    return Outcome::kRun;
  }

  void usage(std::FILE* out) const {
    std::fprintf(out, "usage: %s %s\n\n%s\n", program_.c_str(), synopsis_.c_str(),
                 description_.c_str());
    if (!positionals_.empty()) std::fprintf(out, "\narguments:\n");
    for (const Positional& p : positionals_) {
      std::fprintf(out, "  %-26s %s%s\n", p.name.c_str(), p.help.c_str(),
                   p.required ? "" : " (optional)");
    }
    std::fprintf(out, "\noptions:\n");
    for (const Option& o : options_) {
      const std::string left = o.metavar.empty() ? o.name : o.name + " " + o.metavar;
      std::fprintf(out, "  %-26s %s\n", left.c_str(), o.help.c_str());
    }
    std::fprintf(out, "  %-26s %s\n", "--help", "print this text and exit");
  }

 private:
  enum class Kind { kFlag, kText, kTexts, kInteger, kNumber };
  struct Option {
    std::string name, metavar, help;
    Kind kind;
    void* target;
  };
  struct Positional {
    std::string name, help;
    std::string* target;
    bool required;
  };

  Options& add(Option option) {
    options_.push_back(std::move(option));
    return *this;
  }

  const Option* find(const std::string& name) const {
    for (const Option& o : options_) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }

  static bool store(const Option& o, const std::string& value) {
    char* end = nullptr;
    errno = 0;
    switch (o.kind) {
      case Kind::kText:
        *static_cast<std::string*>(o.target) = value;
        return true;
      case Kind::kTexts:
        static_cast<std::vector<std::string>*>(o.target)->push_back(value);
        return true;
      case Kind::kInteger: {
        const long v = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0) return false;
        *static_cast<long*>(o.target) = v;
        return true;
      }
      case Kind::kNumber: {
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || errno != 0) return false;
        *static_cast<double*>(o.target) = v;
        return true;
      }
      case Kind::kFlag:
        break;
    }
    return false;
  }

  Outcome fail(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), message.c_str());
    usage(stderr);
    return Outcome::kExitError;
  }

  std::string program_, synopsis_, description_;
  std::vector<Option> options_;
  std::vector<Positional> positionals_;
};

// The exit status for an outcome other than kRun.
inline int exitStatus(Options::Outcome outcome) {
  return outcome == Options::Outcome::kExitSuccess ? 0 : 2;
}

}  // namespace kestrilon_tools
