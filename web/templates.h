// Page templates: the data the index page is rendered from (DataProvider), the
// template set parsed from the asset file system, and the rendering helpers.
//
// Templates are ctemplate files under "templates/" with contextual escaping:
// every value is escaped for the place it lands in (HTML text, quoted
// attribute, script string); only TitleAbout is trusted HTML and is written
// as {{TitleAbout:none}}. A template includes another with {{>NAME}}, which
// names "templates/NAME.html"; a file of "templates/process/" replaces the
// one of the same name. The six hooks "procerrordevice", "procasioreset",
// "procreloaddevice", "procheader", "procdeclaregeneral" and
// "procdeclareheader" exist as the empty comment "<!---->" until a file
// replaces them. Includes are resolved when the set is parsed (an unknown
// name or a cycle is a parse error), so an included template sees every
// value of the page.
//
// Values of the page (TemplateData):
//   Product Title TitleAbout Version JSONVars Theme ProductName
//   {{#IsWeb}}..{{/IsWeb}} external server   {{#NotWeb}}..{{/NotWeb}} desktop page
//   {{#IPAddr}}{{Addr}}{{/IPAddr}}
//   {{#Processes}}{{Name}} {{Version}}{{/Processes}}   {{#Plugins}}..same..{{/Plugins}}
//   {{#Top}} ID Title Type {{#Invert}} Variable VariableShow {{/Top}}
//   {{#Vu}} Type Variable VariablePeak VariableVu VariableGate VariableShow
//           InValueWarnth BypassVar Min Max Precision StepMinor StepMajor Dims Title {{/Vu}}
//   {{#Button}} ID Title Type LabelOn LabelOff {{#Invert}} Variable VariableShow {{/Button}}
//   TopJSON VuJSON ButtonJSON: the three lists as JSON text, for scripts
//   (JSON.parse("{{VuJSON}}") inside a script gets string escaping).
//   A section holding one entry of a list also has {{Index}} (from 0).
//
// Threads: a DataProvider and a TemplateSet are built once per server and are
// read-only afterwards; Render may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/config.h"
#include "app/product.h"
#include "common/error.h"
#include "web/webutils.h"

namespace mirlot::devices {
class MainProcess;
}
namespace mirlot::parameters {
class ParametersManager;
}

namespace mirlot::web {

class ProcessJSONServer;

inline constexpr std::string_view kErrInvalidDict = "invalid dict call";
inline constexpr std::string_view kErrDictKeys = "dict keys must be strings";
inline constexpr std::string_view kErrHTTPCodeFirst = "doHTML: http code must be first argument";
inline constexpr std::string_view kErrTemplateString =
    "doHTML: template string must be right after http code (or first if none)";

struct DataProviderProcess {
  std::string Name;  // upper-cased
  std::string Version;
};

struct DataProviderPlugin {
  std::string Name;  // "MIRLOT " removed
  std::string Version;
};

/// What the page templates show; built once per server, never refreshed.
struct DataProvider {
  app::ProcessDataProvider ProcessDataProvider;
  devices::MainProcess* MainProcess = nullptr;
  std::string Theme;
  std::vector<std::string> IPAddr;  // internal server only
  ProcessJSONServer* ProcJSONServer = nullptr;
  std::vector<DataProviderProcess> Processes;  // sorted by Name, byte order
  std::vector<DataProviderPlugin> Plugins;     // sorted by Name, byte order
};

/// Builds the data provider of one server: the product's description with the
/// configured title (line feeds -> spaces; TitleAbout: " - " -> "<br>"),
/// `IPAddr` only when `isWeb` is false, and the processing libraries and
/// plug-ins `parameters` can list (it may load them: not for the audio path).
DataProvider MakeDataProvider(const app::Config& config, bool isWeb, const std::vector<std::string>& ipaddr,
                              devices::MainProcess& mainprocess, ProcessJSONServer& json,
                              parameters::ParametersManager& parameters, std::string theme);

/// The value the index route renders: a view of its server's DataProvider.
struct TemplateData {
  const DataProvider& provider;
};

/// A value passed to a template by code.
using TemplateValue = std::variant<std::monostate, bool, int64_t, double, std::string>;
using Dict = std::map<std::string, TemplateValue, std::less<>>;

/// Pairs of (key, value) into a map: kErrInvalidDict for an odd count,
/// kErrDictKeys when a key is not text.
Result<Dict> dict(std::span<const TemplateValue> args);

/// The parsed templates of one server.
class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  /// Renders template `name` ("index.html") with the page's values and, when
  /// given, `extra` values that override them. Errors: unknown template, or
  /// the engine's failure text.
  Result<std::string> Render(std::string_view name, const TemplateData& data, const Dict* extra = nullptr) const;

  /// The names of the parsed templates ("index.html", "procheader", ...).
  std::vector<std::string> Names() const;

 private:
  friend Result<TemplateSet> setHTMLTemplates(const MemFS& fs, std::string_view dir);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Parses the six hooks (setupProcTemplates), every "<dir>/*.html", then every
/// "<dir>/process/*.html" over them. A parse error is logged at ERROR with its
/// text and returned.
Result<TemplateSet> setHTMLTemplates(const MemFS& fs, std::string_view dir);

/// Extra arguments of doHTML: an integer status code, a template name.
using HTMLArg = std::variant<int, std::string>;

struct HTMLPage {
  int status = 200;
  std::string body;
};

/// Renders `name` (or the name given in `extra`) with status 200 or the status
/// given in `extra`. The status must be the first extra argument
/// (kErrHTTPCodeFirst), a name right after it or first when there is none
/// (kErrTemplateString). A rendering error is logged at ERROR ("%v") and returned.
Result<HTMLPage> doHTML(const TemplateSet& set, std::string_view name, const TemplateData& data,
                        std::span<const HTMLArg> extra = {});

}  // namespace mirlot::web
