// Command-line parsing in the platform's own style (getopt_long): long
// options with two dashes, short ones with one, grouped short flags (-vv),
// a value in the next argument or after "=" (--device=X, -e X, -eX).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace mirlot::platform {

struct OptionSpec {
  const char* long_name;
  char short_name;
  bool takes_value;
};

struct ParsedOption {
  char short_name;  // which option, by its letter
  std::string value;
};

struct ParsedCommandLine {
  std::vector<ParsedOption> options;  // in command-line order, repeats kept
  std::string error;                  // empty on success
};

/// Parses argv[1..]. Writes nothing; a bad option or a missing value, or an
/// argument that is not an option, comes back as `error`.
ParsedCommandLine ParseCommandLine(int argc, char** argv, std::span<const OptionSpec> specs);

}  // namespace mirlot::platform
