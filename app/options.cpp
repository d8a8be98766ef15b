/*
 * Parses the command line against a single table of six options and their help texts, and maps
 * each recognised short name onto an Options record. Usage prints from that same table, so the
 * parser and the help text cannot drift apart.
 */
#include "app/options.h"

#include <array>
#include <filesystem>

#include "common/format.h"
#include "platform/cmdline.h"

namespace mirlot::app {
namespace {

struct OptionHelp {
  platform::OptionSpec spec;
  const char* help;
};

// The order here is the order of the usage lines; only "device" takes a value.
constexpr std::array<OptionHelp, 6> kOptions{{
    {{"admin", 'a', false}, "Start as admin"},
    {{"device", 'e', true}, "Device to use"},
    {{"help", 'h', false}, "Show help"},
    {{"minimize", 'm', false}, "Start application minimize"},
    {{"disabletray", 't', false}, "Disable tray icon"},
    {{"verbose", 'v', false}, "Be more verbose"},
}};

}  // namespace

ParsedOptions ParseOptions(int argc, char** argv) {
  std::array<platform::OptionSpec, kOptions.size()> specs;
  for (size_t i = 0; i < kOptions.size(); ++i) specs[i] = kOptions[i].spec;
  const auto parsed = platform::ParseCommandLine(argc, argv, specs);

  ParsedOptions out;
  out.error = parsed.error;
  // Options are matched by short name. A repeated flag just sets its field again, except -v, which
  // counts: -vv gives verbose 2. A later -e in the list overwrites an earlier one.
  for (const auto& o : parsed.options) {
    switch (o.short_name) {
      case 'a': out.options.admin = true; break;
      case 'e': out.options.device = o.value; break;
      case 'h': out.options.help = true; break;
      case 'm': out.options.minimize = true; break;
      case 't': out.options.disabletray = true; break;
      case 'v': ++out.options.verbose; break;
    }
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string out = Format("Usage: %s [-ahmtv] [-e value] [parameters ...]\n",
                           std::filesystem::path(program).filename().string());
  for (const auto& o : kOptions) {
    const std::string names = o.spec.takes_value ? Format("-%c, --%s=value", o.spec.short_name, o.spec.long_name)
                                                 : Format("-%c, --%s", o.spec.short_name, o.spec.long_name);
    // Names are padded to 24 columns; "-e, --device=value" has 18 characters and gets six spaces
    // before its help text.
    out += Format(" %-24s %s\n", names, o.help);
  }
  return out;
}

}  // namespace mirlot::app
