/*
 * Turns the option specs into getopt_long's short-option string and long-option table, then walks
 * argv under a process-wide lock. Each option is collected by its letter, and parsing stops at the
 * first error.
 */
#include <getopt.h>

#include <mutex>

#include "common/format.h"
#include "platform/cmdline.h"

namespace mirlot::platform {

ParsedCommandLine ParseCommandLine(int argc, char** argv, std::span<const OptionSpec> specs) {
  // getopt keeps its state in globals.
  static std::mutex lock;
  std::lock_guard guard(lock);

  std::string shorts = ":";  // leading ':' reports a missing value as ':'
  std::vector<option> longs;
  for (const auto& s : specs) {
    shorts += s.short_name;
    // For specs {"verbose",'v',false} and {"device",'d',true}, shorts becomes ":vd:"; the letter
    // is also what getopt_long returns for the long name.
    if (s.takes_value) shorts += ':';
    longs.push_back({s.long_name, s.takes_value ? required_argument : no_argument, nullptr, s.short_name});
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  ParsedCommandLine result;
  opterr = 0;
  optind = 0;  // 0 also resets GNU getopt's internal state
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == '?' || c == ':') {
      // For a long option getopt has moved optind past it, so optind - 1 is the rejected argument;
      // "--devce=x" is then named "--devce".
      const char* arg = argv[optind - 1];
      const bool is_long = arg && arg[0] == '-' && arg[1] == '-';
      std::string name = is_long ? std::string(arg) : "-" + std::string(1, static_cast<char>(optopt));
      if (is_long) name = name.substr(0, name.find('='));
      result.error = c == '?' ? Format("unknown option %s", name) : Format("option %s needs a value", name);
      return result;
    }
    result.options.push_back({static_cast<char>(c), optarg ? optarg : ""});
  }
  // GNU getopt moves non-option arguments behind the options, so the first one left at optind is
  // reported.
  if (optind < argc) result.error = Format("unexpected argument %q", argv[optind]);
  return result;
}

}  // namespace mirlot::platform
